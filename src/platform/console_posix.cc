#include "platform/console.h"

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

// Arguments are the bytes of the names as they are.
void ArgumentsInUtf8(int*, char***) {}

bool GuardStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open, so the null device takes this very number.
    if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return false;
  }
  signal(SIGPIPE, SIG_IGN);
  // Past the limit a write then fails with EFBIG, which is reported.
  signal(SIGXFSZ, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  return true;
}

bool OutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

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
  bool ok = iconv(cd, &in_p, &in_left, &out_p, &out_left) != static_cast<size_t>(-1) &&
            in_left == 0 &&
            iconv(cd, nullptr, nullptr, &out_p, &out_left) != static_cast<size_t>(-1);
  iconv_close(cd);
  if (ok) fwrite(out, 1, sizeof(out) - out_left, stdout);
  return ok;
}

void WritePrompt(const char* sjis, size_t len) {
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
    raw.c_cc[VTIME] = 1;
    tcsetattr(fd, TCSANOW, &raw);
    while (read(fd, &key, 1) > 0) {
    }
  }
  tcsetattr(fd, TCSAFLUSH, &saved);
  close(fd);
}
