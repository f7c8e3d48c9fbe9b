#include "platform/devices.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stddef.h>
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

// A volume is opened by its name without the backslash that ends it:
// with it, the name is of the root folder of its file system.
static HANDLE OpenVolume(const std::string& name, DWORD access) {
  std::wstring device = Widen(name.c_str());
  if (!device.empty() && device.back() == L'\\') device.pop_back();
  return CreateFileW(device.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

// A volume spread over several disks has an extent on each: the answer
// is asked again with room for all of them.
static std::vector<uint32_t> DisksUnder(const std::string& name) {
  std::vector<uint32_t> disks;
  // Telling the extents reads and changes nothing: no access is asked.
  HANDLE volume = OpenVolume(name, 0);
  if (volume == INVALID_HANDLE_VALUE) return disks;
  DWORD room = 1;
  for (;;) {
    std::vector<unsigned char> answer(offsetof(VOLUME_DISK_EXTENTS, Extents) +
                                      room * sizeof(DISK_EXTENT));
    auto* extents = reinterpret_cast<VOLUME_DISK_EXTENTS*>(answer.data());
    DWORD got;
    if (DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, extents,
                        static_cast<DWORD>(answer.size()), &got, nullptr)) {
      for (DWORD i = 0; i < extents->NumberOfDiskExtents && i < room; ++i)
        disks.push_back(extents->Extents[i].DiskNumber);
      break;
    }
    if (GetLastError() != ERROR_MORE_DATA || extents->NumberOfDiskExtents <= room) break;
    room = extents->NumberOfDiskExtents;
  }
  CloseHandle(volume);
  return disks;
}

// The places come as a list of names, each ended by a null, the list by
// one more.
static std::string FirstPlaceOf(const wchar_t* name) {
  DWORD length = 0;
  GetVolumePathNamesForVolumeNameW(name, nullptr, 0, &length);
  std::vector<wchar_t> places(length + 1);
  if (!GetVolumePathNamesForVolumeNameW(name, places.data(), static_cast<DWORD>(places.size()),
                                        &length))
    return "";
  return Narrow(places.data());
}

std::vector<Volume> ListVolumes() {
  std::vector<Volume> volumes;
  wchar_t name[MAX_PATH];
  HANDLE search = FindFirstVolumeW(name, MAX_PATH);
  if (search == INVALID_HANDLE_VALUE) return volumes;
  do {
    const std::string narrow = Narrow(name);
    volumes.push_back({narrow, FirstPlaceOf(name), DisksUnder(narrow)});
  } while (FindNextVolumeW(search, name, MAX_PATH));
  FindVolumeClose(search);
  return volumes;
}

std::vector<Volume> VolumesOnDisk(const std::vector<Volume>& volumes, uint32_t disk) {
  std::vector<Volume> on_disk;
  for (const Volume& volume : volumes)
    for (uint32_t on : volume.disks)
      if (on == disk) {
        on_disk.push_back(volume);
        break;
      }
  return on_disk;
}

std::vector<std::string> TakeVolumes(const std::vector<Volume>& volumes) {
  std::vector<HANDLE> locked;
  std::vector<std::string> refused;
  DWORD got;
  for (const Volume& v : volumes) {
    HANDLE volume = OpenVolume(v.name, GENERIC_READ | GENERIC_WRITE);
    if (volume != INVALID_HANDLE_VALUE &&
        DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr)) {
      locked.push_back(volume);
      continue;
    }
    if (volume != INVALID_HANDLE_VALUE) CloseHandle(volume);
    refused.push_back(v.name);
  }
  // A file system that kept its picture of a volume written over would
  // write it back once the lock goes: it is made to forget the volume.
  // Only when every volume is locked, so that a disk one of whose volumes
  // is in use is left mounted as it was.
  if (refused.empty())
    for (size_t i = 0; i < locked.size(); ++i)
      if (!DeviceIoControl(locked[i], FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &got,
                           nullptr))
        refused.push_back(volumes[i].name);
  // Kept, the handles hold the locks until the process ends.
  if (!refused.empty())
    for (HANDLE volume : locked) CloseHandle(volume);
  return refused;
}

// A disk opened whole tells its number among the system's disks; a volume
// tells its extents instead.
static bool WholeDisk(HANDLE h, DWORD* number) {
  STORAGE_DEVICE_NUMBER device;
  VOLUME_DISK_EXTENTS extents;
  DWORD got;
  if (!DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &device,
                       sizeof(device), &got, nullptr) ||
      device.DeviceType != FILE_DEVICE_DISK ||
      DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents,
                      sizeof(extents), &got, nullptr) ||
      GetLastError() == ERROR_MORE_DATA)
    return false;
  *number = device.DeviceNumber;
  return true;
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
  const bool device = Capacity(fp) != INT64_MAX;
  DWORD disk = 0;
  const bool whole_disk = device && WholeDisk(held, &disk);
  if (device && !whole_disk && VolumeInUse(held)) {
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
  // Taken only once the disk is this copy's: another copy of it holds its
  // volumes already, and is named as such.
  if (whole_disk && !TakeVolumes(VolumesOnDisk(ListVolumes(), disk)).empty()) {
    CloseHandle(held);
    errno = EBUSY;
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

// Windows has no mount table: each volume tells its places itself.
std::vector<DeviceMount> MountsOn(FILE* fp) {
  std::vector<DeviceMount> mounts;
  DWORD disk;
  if (Capacity(fp) == INT64_MAX || !WholeDisk(HandleOf(fp), &disk)) return mounts;
  for (const Volume& volume : VolumesOnDisk(ListVolumes(), disk))
    if (!volume.place.empty()) mounts.push_back({volume.name, volume.place});
  return mounts;
}

bool SharesStorage(FILE* a, FILE* b) { return SameFile(a, b); }
