#include "platform/posix_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

FdPath PathOf(int fd) {
  FdPath path;
  snprintf(path.text, sizeof(path.text), "/proc/self/fd/%d", fd);
  return path;
}

void CloseKeepingErrno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// Without /proc (a chroot, an early-boot shell) the object held cannot be
// opened through the held descriptor, only by its name again, so the name
// may lead elsewhere by then.  The open does not wait, so that a FIFO put
// in its place does not hold the run; what it opened must be the object
// that was looked at, or the open is refused: ESPIPE when it is of a kind
// that holds no copy, EAGAIN when it is another file.
int OpenByNameAsHeld(const char* path, int flags, const struct stat& held) {
  int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  int status = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
    CloseKeepingErrno(fd);
    return -1;
  }
  if (st.st_dev == held.st_dev && st.st_ino == held.st_ino &&
      (st.st_mode & S_IFMT) == (held.st_mode & S_IFMT))
    return fd;
  close(fd);
  errno = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISDIR(st.st_mode) ? EAGAIN : ESPIPE;
  return -1;
}

FILE* StreamOf(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  FILE* fp = fdopen(fd, mode);
  if (fp == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
  return fp;
}
