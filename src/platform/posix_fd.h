// What the POSIX files of the platform layer share: opening the object a
// descriptor holds afresh, and the device facts that opens and reads ask.
#ifndef ZELBA_PLATFORM_POSIX_FD_H_
#define ZELBA_PLATFORM_POSIX_FD_H_

#include <cstdio>

#include <sys/stat.h>

// Room for the /proc name of any descriptor.
struct FdPath {
  char text[32];
};

// Returns the name under which the system opens the object behind fd
// afresh, whatever its own name leads to now.
FdPath PathOf(int fd);

// Closes fd, leaving errno as the failure before it set it.
void CloseKeepingErrno(int fd);

// Opens path with flags when /proc is missing, and only if the name still
// leads to the object held was looked at; fails with ESPIPE when it now
// leads to a kind that holds no copy, EAGAIN when to another file.
int OpenByNameAsHeld(const char* path, int flags, const struct stat& held);

// Wraps fd in a stream of mode, closing fd when that fails.  Null when fd
// is negative or the stream cannot be had (errno set).
FILE* StreamOf(int fd, const char* mode);

// The logical sector size of the block device fd is open on, or -1 (errno
// set).
int SectorSize(int fd);

// True when the block device fd is open on is set read-only.
bool KeptReadOnly(int fd);

#endif  // ZELBA_PLATFORM_POSIX_FD_H_
