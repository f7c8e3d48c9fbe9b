#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

static HANDLE HandleOf(FILE* fp) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fp)));
}

int64_t TellPosition(FILE* fp) { return _ftelli64(fp); }

int SeekPosition(FILE* fp, int64_t offset, int origin) {
  return _fseeki64(fp, offset, origin);
}

FILE* OpenForCreate(const char* path) {
  int fd = _open(path, _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  // _fdopen never changes the file: "w" here does not truncate.
  FILE* fp = _fdopen(fd, "wb");
  if (fp == nullptr) {
    int saved = errno;
    _close(fd);
    errno = saved;
  }
  return fp;
}

int TruncateFile(FILE* fp) {
  if (GetFileType(HandleOf(fp)) != FILE_TYPE_DISK) return 0;
  errno = _chsize_s(_fileno(fp), 0);
  return errno == 0 ? 0 : -1;
}

bool SameFile(FILE* a, FILE* b) {
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (!GetFileInformationByHandle(HandleOf(a), &ia) ||
      !GetFileInformationByHandle(HandleOf(b), &ib))
    return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh &&
         ia.nFileIndexLow == ib.nFileIndexLow;
}

int UnmeasurableReason(FILE* fp) {
  HANDLE h = HandleOf(fp);
  if (GetFileType(h) != FILE_TYPE_DISK) return ESPIPE;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return EISDIR;
  return 0;
}

// The C runtime has no line buffering: unbuffered output is the nearest.
void ShowOutputPromptly() { setvbuf(stdout, nullptr, _IONBF, 0); }

constexpr UINT SHIFT_JIS_CODE_PAGE = 932;

void WritePrompt(const char* sjis, size_t len) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD console_mode;
  if (GetConsoleMode(out, &console_mode) &&
      GetConsoleOutputCP() != SHIFT_JIS_CODE_PAGE) {
    // Another code page would show the bytes as other characters; the
    // console's wide output shows the text itself.
    wchar_t wide[64];
    int n = MultiByteToWideChar(SHIFT_JIS_CODE_PAGE, MB_ERR_INVALID_CHARS, sjis,
                                static_cast<int>(len), wide, 64);
    DWORD written;
    fflush(stdout);
    if (n > 0 && WriteConsoleW(out, wide, static_cast<DWORD>(n), &written, nullptr))
      return;
  }
  fwrite(sjis, 1, len, stdout);
  fflush(stdout);
}

// Keys that end the wait although they yield no character.
static bool IsFunctionOrEditingKey(WORD vk) {
  return (vk >= VK_F1 && vk <= VK_F24) || (vk >= VK_PRIOR && vk <= VK_DOWN) ||
         vk == VK_INSERT || vk == VK_DELETE || vk == VK_CLEAR;
}

void WaitForKey() {
  HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return;
  DWORD saved;
  if (!GetConsoleMode(in, &saved)) {
    CloseHandle(in);
    return;
  }
  SetConsoleMode(in, saved & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT |
                                                 ENABLE_LINE_INPUT |
                                                 ENABLE_ECHO_INPUT));
  for (;;) {
    INPUT_RECORD record;
    DWORD got = 0;
    if (!ReadConsoleInputW(in, &record, 1, &got)) break;
    if (got != 1 || record.EventType != KEY_EVENT) continue;
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    if (key.bKeyDown &&
        (key.uChar.UnicodeChar != 0 || IsFunctionOrEditingKey(key.wVirtualKeyCode)))
      break;
  }
  SetConsoleMode(in, saved);
  CloseHandle(in);
}
