#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <windows.h>
#include <winioctl.h>

#include <string>
#include <vector>

#include "zelba.h"

// Names travel inside the program as UTF-8 and reach the system as UTF-16,
// so that any name works whatever the ANSI code page.  Windows names may
// hold unpaired surrogates, which UTF-8 cannot spell; they are carried as
// the three bytes UTF-8 would give that code point, so that every name
// comes back to the system exactly as it was given, and never as another.
static std::string Narrow(const wchar_t* wide) {
  std::string out;
  for (const wchar_t* p = wide; *p != 0; ++p) {
    uint32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (*++p - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The reverse of Narrow.  A byte that starts no sequence, or a sequence
// cut short, stands for itself as a code unit; the system then finds no
// such name rather than another.
static std::wstring Widen(const char* text, size_t n) {
  std::wstring out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + n;
  while (p < end) {
    int extra = *p >= 0xF8 ? 0 : *p >= 0xF0 ? 3 : *p >= 0xE0 ? 2 : *p >= 0xC0 ? 1 : 0;
    uint32_t c = extra == 0 ? *p : *p & (0x3F >> extra);
    int i = 1;
    for (; i <= extra && p + i < end && (p[i] & 0xC0) == 0x80; ++i) c = c << 6 | (p[i] & 0x3F);
    if (i <= extra) c = *p, i = 1;
    p += i;
    if (c >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

static std::wstring Widen(const char* text) { return Widen(text, strlen(text)); }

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

const char PATH_SEPARATORS[] = "/\\";

static HANDLE HandleOf(FILE* fp) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fp)));
}

// Windows cannot open a folder as a file and says "access denied"; the
// caller is told what the name really is.
static void NameFolder(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (errno == EACCES && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    errno = EISDIR;
}

FILE* OpenStream(const char* path, const char* mode) {
  const std::wstring wide = Widen(path);
  FILE* fp = _wfopen(wide.c_str(), Widen(mode).c_str());
  if (fp == nullptr) NameFolder(wide);
  return fp;
}

int64_t TellPosition(FILE* fp) { return _ftelli64(fp); }

int SeekPosition(FILE* fp, int64_t offset, int origin) {
  return _fseeki64(fp, offset, origin);
}

size_t WriteStream(FILE* fp, const void* data, size_t count) {
  errno = 0;
  const size_t done = fwrite(data, 1, count, fp);
  if (done < count && errno == 0) errno = EIO;
  return done;
}

FILE* OpenForCreate(const char* path, FILE*, int* created_mode) {
  const std::wstring wide = Widen(path);
  const int flags = _O_BINARY | _O_NOINHERIT;
  *created_mode = -1;
  int fd;
  for (;;) {
    // What exists is opened for reading too, as it must be read back: one
    // that cannot be is refused before anything in it is lost.  A disk or
    // volume (\\.\PhysicalDrive1, \\.\E:) opens only so: it cannot be
    // created.
    fd = _wopen(wide.c_str(), flags | _O_RDWR);
    if (fd >= 0 || errno != ENOENT) break;
    fd = _wopen(wide.c_str(), flags | _O_WRONLY | _O_CREAT | _O_EXCL, _S_IREAD | _S_IWRITE);
    // Windows gives new files the folder's permissions, not the source's:
    // nothing to give back.
    if (fd >= 0) *created_mode = 0;
    if (fd >= 0 || errno != EEXIST) break;
    // Another program made the file in between: open what is there now.
  }
  if (fd < 0) {
    NameFolder(wide);
    return nullptr;
  }
  // _fdopen never changes the file: "w" here does not truncate.
  FILE* fp = _fdopen(fd, "wb");
  if (fp == nullptr) {
    int saved = errno;
    _close(fd);
    errno = saved;
  }
  return fp;
}

int GiveCreatedMode(FILE*, int) { return 0; }

int TruncateFile(FILE* fp, int64_t length) {
  // A disk or volume is of the same type as a file, but has a fixed size.
  if (GetFileType(HandleOf(fp)) != FILE_TYPE_DISK || Capacity(fp) != INT64_MAX) return 0;
  errno = _chsize_s(_fileno(fp), length);
  return errno == 0 ? 0 : -1;
}

// Sparse files are left out here: the zeros are written.
int LayHole(FILE*, int64_t, int64_t) { return 0; }

// The C library's errors for what a flush or a read of the storage
// reports, so that the message names the cause.
static int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    default:
      // The device's own failures come in many codes (not ready, CRC,
      // gone, I/O device error): to the user each is a failed transfer.
      return EIO;
  }
}

// Waits until the storage has what was written through fp, and asks the
// device to empty its own write cache.
static int FlushToStorage(FILE* fp) {
  if (fflush(fp) != 0) return -1;
  if (FlushFileBuffers(HandleOf(fp))) return 0;
  errno = ErrnoOf(GetLastError());
  return -1;
}

// Windows flushes whole files only.  Every earlier block was flushed after
// its own write, so this block is all that waits.
int WriteBack(FILE* fp, int64_t, int64_t) { return FlushToStorage(fp); }

// Windows has no flush that does not wait: the block only reaches the
// system here, and WriteBack takes it to the storage.
int StartWriteBack(FILE* fp, int64_t, int64_t) { return fflush(fp) == 0 ? 0 : -1; }

// No read-back here passes the cache at once (ReadBackPassesCache), so
// nothing is written ahead past it either.
bool StartDirectWrite(FILE*, const unsigned char*, int64_t, uint32_t) { return false; }

int FinishDirectWrite() { return 0; }

// A second handle on the same file whose reads pass the system's cache.
// It shares everything, as it stands beside the copy's own handles.
static HANDLE OpenUnbuffered(FILE* fp) {
  return ReOpenFile(HandleOf(fp), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    FILE_FLAG_NO_BUFFERING);
}

// The sector size that reads past the cache must keep to, or 0 where the
// system does not tell it (Windows before 8 for files).
static DWORD SectorSize(HANDLE h) {
  FILE_STORAGE_INFO storage;
  if (GetFileInformationByHandleEx(h, FileStorageInfo, &storage, sizeof(storage)))
    return storage.LogicalBytesPerSector;
  // A disk or volume opened itself has no file system to ask.
  DISK_GEOMETRY geometry;
  DWORD got;
  if (DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                      sizeof(geometry), &got, nullptr))
    return geometry.BytesPerSector;
  return 0;
}

int ReachStorage(FILE* fp, int64_t, int64_t, StorageRead* how) {
  HANDLE h = OpenUnbuffered(fp);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // The file system has no reads that pass its cache.
    if (error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED) return 0;
    errno = ErrnoOf(error);
    return -1;
  }
  const DWORD sector = SectorSize(h);
  CloseHandle(h);
  // Whole pages are whole sectors of every size that divides a page.
  // Where the size is not told, a sector larger than a page would fail the
  // read, never pass it.
  if (sector != 0 && MAX_STORAGE_ALIGNMENT % sector != 0) return 0;
  how->direct = true;
  how->alignment = MAX_STORAGE_ALIGNMENT;
  return 1;
}

// Holes are not looked for: every byte is read.
int64_t NextData(FILE*, int64_t start, int64_t) { return start; }

// FlushFileBuffers, the wait for the storage here, takes the whole file:
// a later block on its way would be waited for with the one proved, so
// blocks go one after another.
bool ReadBackPassesCache(FILE*, int64_t, int64_t) { return false; }

// Every read here passes the cache, as ReachStorage gives no other.  The
// handle lives for one read, so that none outlives the stream it came from.
const unsigned char* ReadStorage(FILE* fp, const StorageRead& how, int64_t start,
                                 size_t length, unsigned char* buffer, size_t* got) {
  const AlignedRange span = CoverAligned(start, static_cast<int64_t>(length), how.alignment);
  HANDLE h = OpenUnbuffered(fp);
  if (h == INVALID_HANDLE_VALUE) {
    errno = ErrnoOf(GetLastError());
    return nullptr;
  }
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(span.start);
  at.OffsetHigh = static_cast<DWORD>(span.start >> 32);
  // A read of a file on disk returns fewer bytes than asked only where the
  // file ends; at or past its end it fails with ERROR_HANDLE_EOF.
  DWORD done = 0;
  const bool read = ReadFile(h, buffer, static_cast<DWORD>(span.length), &done, &at) ||
                    GetLastError() == ERROR_HANDLE_EOF;
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (!read) {
    errno = ErrnoOf(error);
    return nullptr;
  }
  const size_t skip = static_cast<size_t>(start - span.start);
  *got = done <= skip ? 0 : done - skip < length ? done - skip : length;
  return buffer + skip;
}

// The system's cache cannot be looked at from here: nothing is let go.
bool InCache(FILE*, int64_t, int64_t) { return true; }

// The read-back passes the cache, and what the writes leave there the
// system lets go under pressure: there is no advice to give.
void LetCacheGo(FILE*, int64_t, int64_t) {}

int SyncFile(FILE* fp) { return FlushToStorage(fp); }

// Windows has no flush of a folder.  Its file systems write a file's entry
// with the file when the file is flushed: NTFS commits its log, FAT writes
// the file's directory entry.
int SyncFolder(const char*, FILE*) { return 0; }

int64_t Capacity(FILE* fp) {
  // A file has information of its own; a disk or volume opened whole has
  // none, and tells its length instead.
  HANDLE h = HandleOf(fp);
  BY_HANDLE_FILE_INFORMATION info;
  GET_LENGTH_INFORMATION length;
  DWORD got;
  if (GetFileInformationByHandle(h, &info) ||
      !DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof(length),
                       &got, nullptr))
    return INT64_MAX;
  return length.Length.QuadPart;
}

// A volume that a file system has in use cannot be locked.  The lock is
// let go at once: a locked volume refuses every other open, the copy's own
// re-opens included.
static bool VolumeInUse(HANDLE h) {
  DWORD got;
  if (DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr)) {
    DeviceIoControl(h, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr);
    return false;
  }
  return GetLastError() == ERROR_ACCESS_DENIED;
}

int TellVersion(FILE* fp, FileVersion* version) {
  FILE_BASIC_INFO times;
  FILE_STANDARD_INFO sizes;
  HANDLE h = HandleOf(fp);
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &times, sizeof(times)) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &sizes, sizeof(sizes))) {
    errno = EACCES;
    return -1;
  }
  version->size = sizes.EndOfFile.QuadPart;
  version->modified = times.LastWriteTime.QuadPart;
  version->changed = times.ChangeTime.QuadPart;
  return 0;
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

bool NameLeadsElsewhere(const char* path, FILE* fp) {
  // Opened for no access at all, which reads and changes nothing, and
  // which a folder allows with backup semantics.
  HANDLE named = CreateFileW(Widen(path).c_str(), 0,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION in, ih;
  const bool told = GetFileInformationByHandle(named, &in) &&
                    GetFileInformationByHandle(HandleOf(fp), &ih);
  CloseHandle(named);
  return told && (in.dwVolumeSerialNumber != ih.dwVolumeSerialNumber ||
                  in.nFileIndexHigh != ih.nFileIndexHigh || in.nFileIndexLow != ih.nFileIndexLow);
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

// Windows locks bytes, and a locked byte cannot be read or written by any
// other handle, this process's own included: LOCKED_BYTE is no data.
FILE* HoldExclusive(FILE* fp, const char*) {
  // A duplicate shares the open file that the lock belongs to, so the lock
  // lives as long as the duplicate does, whatever happens to fp.
  HANDLE self = GetCurrentProcess();
  HANDLE held;
  if (!DuplicateHandle(self, HandleOf(fp), self, &held, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    errno = EACCES;
    return nullptr;
  }
  if (Capacity(fp) != INT64_MAX && VolumeInUse(held)) {
    CloseHandle(held);
    errno = EBUSY;
    return nullptr;
  }
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(LOCKED_BYTE);
  at.OffsetHigh = static_cast<DWORD>(LOCKED_BYTE >> 32);
  if (!LockFileEx(held, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                  &at)) {
    errno = GetLastError() == ERROR_LOCK_VIOLATION ? EWOULDBLOCK : EACCES;
    CloseHandle(held);
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(held), _O_RDONLY | _O_BINARY);
  FILE* stream = fd < 0 ? nullptr : _fdopen(fd, "rb");
  if (stream == nullptr) {
    int saved = errno;
    if (fd < 0) CloseHandle(held); else _close(fd);
    errno = saved;
  }
  return stream;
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
