#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "platform/devices.h"
#include "platform/windows_names.h"

const char PATH_SEPARATORS[] = "/\\";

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
