#include "platform/devices.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix_fd.h"

int SectorSize(int fd) {
  int sector = 0;
  return ioctl(fd, BLKSSZGET, &sector) == 0 ? sector : -1;
}

bool KeptReadOnly(int fd) {
  int read_only = 0;
  return ioctl(fd, BLKROGET, &read_only) == 0 && read_only != 0;
}

// A second open file of what fd has open, to be kept for the whole run.
// A block device is opened anew and claimed (O_EXCL): while the claim
// holds, no file system mounts it and no other program that claims it (a
// partitioner, another copy through another node) opens it; one mounted
// or claimed already fails with EBUSY.  Opens that do not claim, such as
// the copy's own re-opens, are not held back.
static int KeptDescriptor(int fd, const char* path) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (!S_ISBLK(st.st_mode)) return fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int status = fcntl(fd, F_GETFL);
  if (status < 0) return -1;
  const int flags = (status & O_ACCMODE) | O_EXCL;
  int kept = open(PathOf(fd).text, flags | O_CLOEXEC);
  if (kept < 0 && errno == ENOENT && access("/proc/self/fd", F_OK) != 0)
    kept = OpenByNameAsHeld(path, flags, st);
  return kept;
}

int64_t Capacity(FILE* fp) {
  struct stat st;
  if (fstat(fileno(fp), &st) != 0) return -1;
  if (!S_ISBLK(st.st_mode)) return INT64_MAX;
  uint64_t bytes;
  if (ioctl(fileno(fp), BLKGETSIZE64, &bytes) != 0) return -1;
  return static_cast<int64_t>(bytes);
}

FILE* HoldExclusive(FILE* fp, const char* path) {
  // A lock of the open file description itself: closing and opening the
  // copy again by its name does not drop it.  The kept descriptor keeps
  // the description open until the process ends.  flock locks never meet
  // record locks (fcntl, lockf), so other programs' locks of the data,
  // whole-file ones included, neither stop the copy nor are stopped by
  // it; over NFS flock is a record lock of the whole file, and meets them.
  int fd = KeptDescriptor(fileno(fp), path);
  if (fd < 0) return nullptr;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    close(fd);
    errno = EWOULDBLOCK;
    return nullptr;
  }
  int access = fcntl(fd, F_GETFL) & O_ACCMODE;
  return StreamOf(fd, access == O_RDONLY ? "rb" : access == O_WRONLY ? "wb" : "rb+");
}
