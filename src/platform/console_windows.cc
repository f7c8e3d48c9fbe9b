#include "platform/console.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/windows_names.h"

extern "C" {
// msvcrt's own parser of the command line, which also gives the narrow
// arguments; mingw-w64 declares it in no public header.
struct StartupInfo {
  int new_mode;
};
int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int glob,
                   StartupInfo* info);
}

void ArgumentsInUtf8(int* argc, char*** argv) {
  int count = 0;
  wchar_t** wide = nullptr;
  wchar_t** env = nullptr;
  StartupInfo info = {0};
  if (__wgetmainargs(&count, &wide, &env, 0, &info) != 0 || wide == nullptr) return;
  static std::vector<std::string> texts;
  static std::vector<char*> pointers;
  for (int i = 0; i < count; ++i) texts.push_back(Narrow(wide[i]));
  for (std::string& t : texts) pointers.push_back(&t[0]);
  pointers.push_back(nullptr);
  *argc = count;
  *argv = pointers.data();
}

// Text bound for the console goes through a pipe to this thread, which
// shows it with the console's wide output: names then show as the
// characters they are on any console code page.  Standard output and
// standard error share the pipe, so their lines keep their order.
static HANDLE console;
static HANDLE console_thread;
static bool stdout_to_console;
static bool stderr_to_console;

// Length of the longest start of bytes[0, n) that cuts no UTF-8 sequence.
static size_t WholeSequences(const char* bytes, size_t n) {
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;
    size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? n - back : n;
  }
  return n;
}

static DWORD WINAPI ShowOnConsole(void* pipe) {
  char bytes[4096];
  size_t kept = 0;
  DWORD got;
  while (ReadFile(pipe, bytes + kept, sizeof(bytes) - kept, &got, nullptr) && got > 0) {
    size_t n = kept + got;
    size_t whole = WholeSequences(bytes, n);
    std::wstring wide = Widen(bytes, whole);
    DWORD written;
    WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    memmove(bytes, bytes + whole, n - whole);
    kept = n - whole;
  }
  CloseHandle(pipe);
  return 0;
}

// Runs at exit: whatever is still in the pipe reaches the console first.
static void DrainConsole() {
  fflush(stdout);
  fflush(stderr);
  if (stdout_to_console) _close(1);
  if (stderr_to_console) _close(2);
  WaitForSingleObject(console_thread, INFINITE);
}

static bool IsConsole(int fd) {
  DWORD mode;
  return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &mode) != 0;
}

static void ShowOutputOnConsole() {
  stdout_to_console = IsConsole(1);
  stderr_to_console = IsConsole(2);
  if (!stdout_to_console && !stderr_to_console) return;
  HANDLE self = GetCurrentProcess();
  HANDLE shown = reinterpret_cast<HANDLE>(_get_osfhandle(stderr_to_console ? 2 : 1));
  HANDLE read_end, write_end;
  if (!DuplicateHandle(self, shown, self, &console, 0, FALSE, DUPLICATE_SAME_ACCESS) ||
      !CreatePipe(&read_end, &write_end, nullptr, 0)) {
    stdout_to_console = stderr_to_console = false;
    return;
  }
  console_thread = CreateThread(nullptr, 0, ShowOnConsole, read_end, 0, nullptr);
  int fd = console_thread == nullptr
               ? -1
               : _open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_TEXT);
  if (fd < 0) {
    // Output then goes to the console as it did, bytes as they are.
    stdout_to_console = stderr_to_console = false;
    return;
  }
  if (stdout_to_console) _dup2(fd, 1);
  if (stderr_to_console) _dup2(fd, 2);
  _close(fd);
  atexit(DrainConsole);
}

// The C runtime marks a standard stream that the process was started
// without by this handle.
static const HANDLE NO_STREAM = reinterpret_cast<HANDLE>(-2);

bool GuardStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h != INVALID_HANDLE_VALUE && h != NO_STREAM && h != nullptr) continue;
    int null = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (null < 0) return false;
    if (null != fd) {
      int moved = _dup2(null, fd);
      _close(null);
      if (moved != 0) return false;
    }
  }
  // A write to a closed pipe fails with EPIPE here; there is no signal.
  // The C runtime has no line buffering: unbuffered output is the nearest.
  setvbuf(stdout, nullptr, _IONBF, 0);
  ShowOutputOnConsole();
  return true;
}

// Standard output was found a console before it was turned into the pipe
// that shows it there.
bool OutputIsTerminal() { return stdout_to_console; }

constexpr UINT SHIFT_JIS_CODE_PAGE = 932;

void WritePrompt(const char* sjis, size_t len) {
  if (stdout_to_console) {
    // The console is reached through the UTF-8 pipe above.
    wchar_t wide[64];
    int n = MultiByteToWideChar(SHIFT_JIS_CODE_PAGE, MB_ERR_INVALID_CHARS, sjis,
                                static_cast<int>(len), wide, 63);
    if (n > 0) {
      wide[n] = 0;
      fputs(Narrow(wide).c_str(), stdout);
      fflush(stdout);
      return;
    }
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
