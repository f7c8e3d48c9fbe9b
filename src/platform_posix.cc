/*
 * Does file, prompt and key handling through POSIX calls. The file functions take a stdio stream
 * and mostly query or change the descriptor beneath it. OpenForCreate keeps the old contents and
 * TruncateFile drops them, so a caller can check SameFile in between, before anything is lost.
 */
#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

static_assert(sizeof(off_t) == 8, "64-bit file positions are required");

int64_t TellPosition(FILE* fp) { return ftello(fp); }

int SeekPosition(FILE* fp, int64_t offset, int origin) {
  return fseeko(fp, static_cast<off_t>(offset), origin);
}

FILE* OpenForCreate(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  // "w" here does not truncate: fdopen never changes the file itself.
  FILE* fp = fdopen(fd, "wb");
  // The descriptor is still ours when fdopen fails; close may overwrite errno, so the cause is
  // kept across it.
  if (fp == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
  return fp;
}

int TruncateFile(FILE* fp) {
  struct stat st;
  if (fstat(fileno(fp), &st) != 0) return -1;
  // Devices and pipes have no length to cut, so they count as success.
  if (!S_ISREG(st.st_mode)) return 0;
  return ftruncate(fileno(fp), 0);
}

// False also when either fstat fails, so it does not prove that the files differ.
bool SameFile(FILE* a, FILE* b) {
  struct stat sa, sb;
  if (fstat(fileno(a), &sa) != 0 || fstat(fileno(b), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The error code is the return value; 0 means a regular file or block device.
int UnmeasurableReason(FILE* fp) {
  struct stat st;
  if (fstat(fileno(fp), &st) != 0) return errno;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return 0;
  return S_ISDIR(st.st_mode) ? EISDIR : ESPIPE;
}

void ShowOutputPromptly() { setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

static bool IsShiftJis(const char* codeset) {
  static const char* const names[] = {"SHIFT_JIS", "SHIFT-JIS", "SJIS",
                                      "CP932", "WINDOWS-31J", "MS_KANJI"};
  for (const char* name : names)
    if (strcasecmp(codeset, name) == 0) return true;
  return false;
}

// Returns true when the whole text went out converted to the locale's
// character set; false leaves standard output untouched.
static bool WriteConverted(const char* sjis, size_t len, const char* codeset) {
  iconv_t cd = iconv_open(codeset, "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char out[256];
  char* in_p = const_cast<char*>(sjis);
  size_t in_left = len;
  char* out_p = out;
  size_t out_left = sizeof(out);
  // The second iconv call writes the closing shift sequence that stateful character sets need.
  // Text that outgrows the 256 bytes fails here, before anything is written.
  bool ok = iconv(cd, &in_p, &in_left, &out_p, &out_left) != static_cast<size_t>(-1) &&
            in_left == 0 &&
            iconv(cd, nullptr, nullptr, &out_p, &out_left) != static_cast<size_t>(-1);
  iconv_close(cd);
  if (ok) fwrite(out, 1, sizeof(out) - out_left, stdout);
  return ok;
}

void WritePrompt(const char* sjis, size_t len) {
  // Without this, nl_langinfo would describe the "C" locale, not the user's.
  setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  if (IsShiftJis(codeset) || !WriteConverted(sjis, len, codeset))
    fwrite(sjis, 1, len, stdout);
  fflush(stdout);
}

void WaitForKey() {
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct termios saved;
  if (tcgetattr(fd, &saved) != 0) {
    close(fd);
    return;
  }
  struct termios raw = saved;
  // Raw mode also turns off signal keys, so Ctrl-C arrives as a byte and ends the wait.
  cfmakeraw(&raw);
  raw.c_oflag = saved.c_oflag;  // only input goes raw; output is processed as before
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSAFLUSH, &raw) == 0) {
    unsigned char key;
    while (read(fd, &key, 1) < 0 && errno == EINTR) {
    }
    // A function or cursor key sends several bytes at once; take the rest
    // of them so that none is left for the shell.
    raw.c_cc[VMIN] = 0;
    // Reads now give up after a tenth of a second: of ESC [ A, the first read took ESC, and this
    // loop takes the other two bytes, then times out.
    raw.c_cc[VTIME] = 1;
    tcsetattr(fd, TCSANOW, &raw);
    while (read(fd, &key, 1) > 0) {
    }
  }
  tcsetattr(fd, TCSAFLUSH, &saved);
  close(fd);
}
