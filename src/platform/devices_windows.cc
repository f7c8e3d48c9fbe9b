#include "platform/devices.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include "platform/files.h"
#include "platform/windows_names.h"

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

// Windows keeps no device nodes among files.
bool AmongDeviceNodes(const char*, const char*) { return false; }

std::vector<DeviceMount> MountsOn(FILE*) { return {}; }

bool SharesStorage(FILE* a, FILE* b) { return SameFile(a, b); }
