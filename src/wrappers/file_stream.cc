/*
 * Wraps an unbuffered C stream that can be closed and opened again by path while a separate lock
 * handle stays open. Open, Create and Reopen close the old stream first and pass the new one
 * through Adopt. The lock outlives these changes, so Replaced can tell whether the path still
 * leads to the locked file. Failed closes and short writes leave their system error in error,
 * which nothing here clears after construction.
 */
#include "wrappers/file_stream.h"

#include <errno.h>
#include <cstring>

#include "platform/devices.h"
#include "platform/files.h"
#include "platform/storage.h"

FileStream::FileStream()
    : fp(nullptr), mode(), size(0), lock(nullptr), created_mode(-1), error(0) {}

FileStream::~FileStream() {
  Close();
  if (lock != nullptr) fclose(lock);
}

// Shared by Open and Create once the system has answered the open.
static int Adopt(FileStream* stream, FILE* opened, const char* path,
                 const char* mode) {
  if (opened == nullptr) {
    // Printing the message may change errno, which callers still read.
    int saved = errno;
    fprintf(stderr, "Error: file open (%s)\n", path);
    errno = saved;
    return 0;
  }
  // Data moves in pieces of a megabyte or more: a buffer of the C library
  // would only split each write in two and copy a part of it once more.
  setvbuf(opened, nullptr, _IONBF, 0);
  stream->fp = opened;
  snprintf(stream->mode, sizeof(stream->mode), "%s", mode);
  return stream->SetPath(path);
}

int FileStream::Open(const char* new_path, const char* new_mode) {
  Close();
  return Adopt(this, OpenStream(new_path, new_mode), new_path, new_mode);
}

int FileStream::Create(const char* new_path, const FileStream& like) {
  Close();
  return Adopt(this, OpenForCreate(new_path, like.fp, &created_mode), new_path, "wb");
}

int FileStream::Lock() {
  if (fp == nullptr || lock != nullptr) {
    errno = EINVAL;
    return 0;
  }
  lock = HoldExclusive(fp, path.c_str());
  return lock != nullptr ? 1 : 0;
}

// Without a lock there is nothing to compare with, so the answer is false. An open stream is
// compared itself, a closed one by its path.
bool FileStream::Replaced() const {
  if (lock == nullptr) return false;
  return fp != nullptr ? !SameFile(fp, lock) : NameLeadsElsewhere(path.c_str(), lock);
}

int FileStream::GiveCreatedMode() {
  if (fp == nullptr) {
    errno = EINVAL;
    return 0;
  }
  return ::GiveCreatedMode(fp, created_mode) == 0 ? 1 : 0;
}

int FileStream::Reopen(const char* new_mode) {
  // Open may replace path, so it must not read from it while doing so.
  std::string same = path;
  Close();
  FILE* opened = OpenStream(same.c_str(), new_mode);
  if (opened == nullptr) {
    const int saved = errno;
    // The stream is closed here, so this check goes by name. A replaced file returns 0 without the
    // open message, which leaves the report to the caller.
    const bool replaced = Replaced();
    errno = saved;
    if (replaced) return 0;
  }
  return Adopt(this, opened, same.c_str(), new_mode);
}

void FileStream::Close() {
  if (fp != nullptr) {
    // A close can be the first to tell of a failed write. VerifyBlock looks at error after its
    // Reopen for this reason.
    if (fclose(fp) != 0) error = errno;
    fp = nullptr;
  }
  size = 0;
}

int FileStream::Truncate(int64_t length) {
  if (fp == nullptr || fflush(fp) != 0) return 0;
  return TruncateFile(fp, length) == 0 ? 1 : 0;
}

int FileStream::Seek(int64_t offset, int origin) {
  if (fp == nullptr) return 0;
  return SeekPosition(fp, offset, origin) == 0 ? 1 : 0;
}

int64_t FileStream::Read(void* dst, int64_t count) {
  if (fp == nullptr) return -1;
  return static_cast<int64_t>(fread(dst, 1, static_cast<size_t>(count), fp));
}

int64_t FileStream::Write(const void* src, int64_t count) {
  if (fp == nullptr) return -1;
  size_t done = WriteStream(fp, src, static_cast<size_t>(count));
  if (done != static_cast<size_t>(count)) error = errno;
  return static_cast<int64_t>(done);
}

// Returns true when the HOLE_GRANULE bytes at bytes + at, all inside
// count, are zeros.
static bool ZeroGranule(const unsigned char* bytes, int64_t at, int64_t count) {
  if (at + HOLE_GRANULE > count) return false;
  const unsigned char* p = bytes + at;
  // With the first byte zero and each byte equal to the one after it, the whole granule is zero.
  return p[0] == 0 && memcmp(p, p + 1, static_cast<size_t>(HOLE_GRANULE - 1)) == 0;
}

bool HoldsZeroGranule(const void* src, int64_t count) {
  const unsigned char* bytes = static_cast<const unsigned char*>(src);
  for (int64_t at = 0; at + HOLE_GRANULE <= count; at += HOLE_GRANULE)
    if (ZeroGranule(bytes, at, count)) return true;
  return false;
}

// Alternates runs of data with runs of zero granules. With granule G, a count of 3G + 10 and only
// the second granule zero, it writes G, lays a hole of G, then writes G + 10: a tail shorter than
// a granule counts as data.
int64_t FileStream::WriteSparse(const void* src, int64_t count) {
  if (fp == nullptr) return -1;
  const unsigned char* bytes = static_cast<const unsigned char*>(src);
  int64_t at = 0;
  while (at < count) {
    int64_t end = at;
    while (end < count && !ZeroGranule(bytes, end, count))
      end = end + HOLE_GRANULE < count ? end + HOLE_GRANULE : count;
    if (end > at) {
      int64_t written = Write(bytes + at, end - at);
      if (written != end - at) return at + written;
      at = end;
    }
    while (ZeroGranule(bytes, end, count)) end += HOLE_GRANULE;
    if (end > at) {
      const int64_t start = TellPosition(fp);
      if (start < 0) return -1;
      const int laid = LayHole(fp, start, end - at);
      if (laid < 0) {
        error = errno;
        return at;
      }
      // No hole was laid, so the zeros are written out. Otherwise the position is set past the
      // hole, where the next run belongs.
      if (laid == 0) {
        int64_t written = Write(bytes + at, end - at);
        if (written != end - at) return at + written;
      } else if (SeekPosition(fp, start + (end - at), SEEK_SET) != 0) {
        return -1;
      }
      at = end;
    }
  }
  return count;
}

int64_t FileStream::Size() {
  if (fp == nullptr) return -1;
  // Zero stands for not yet measured, so an empty file is measured at each call; another size is
  // kept until Close.
  if (size != 0) return size;
  int64_t here = TellPosition(fp);
  if (here < 0 || SeekPosition(fp, 0, SEEK_END) != 0) return -1;
  int64_t end = TellPosition(fp);
  if (end < 0 || SeekPosition(fp, here, SEEK_SET) != 0) return -1;
  size = end;
  return size;
}

int FileStream::SetPath(const char* new_path) {
  path = new_path;
  return 1;
}
