#include "platform/storage.h"

#include <errno.h>
#include <windows.h>
#include <winioctl.h>

#include "platform/windows_names.h"
#include "zelba.h"

// Sparse files are left out here: the zeros are written.
int LayHole(FILE*, int64_t, int64_t) { return 0; }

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
