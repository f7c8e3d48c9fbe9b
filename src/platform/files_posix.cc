#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/posix_fd.h"

static_assert(sizeof(off_t) == 8, "64-bit file positions are required");

const char PATH_SEPARATORS[] = "/";

// Streams hold no data of their own (the file streams are unbuffered),
// so the position is the descriptor's: data goes down through it with
// write(), which the C library's fwrite would retry without end when it
// answers that it took nothing.
int64_t TellPosition(FILE* fp) {
  if (fflush(fp) != 0) return -1;
  return lseek(fileno(fp), 0, SEEK_CUR);
}

int SeekPosition(FILE* fp, int64_t offset, int origin) {
  if (fflush(fp) != 0) return -1;
  return lseek(fileno(fp), static_cast<off_t>(offset), origin) < 0 ? -1 : 0;
}

size_t WriteStream(FILE* fp, const void* data, size_t count) {
  if (fflush(fp) != 0) return 0;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = write(fileno(fp), bytes + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Opens the object that path names, and only after its kind was told from
// that very object: a name that leads to a character device, FIFO or
// socket is refused without being opened at all, since opening some
// devices does something by itself (a watchdog starts counting, a tape
// rewinds, a blocked FIFO writer is let go).  A path-only descriptor holds
// the object while its kind is looked at, so a name swapped meanwhile
// cannot slip another object in.  Reads and writes block as usual.
static int OpenChecked(const char* path, int flags) {
  int held = open(path, O_PATH | O_CLOEXEC);
  if (held < 0) return -1;
  struct stat st;
  if (fstat(held, &st) != 0) {
    CloseKeepingErrno(held);
    return -1;
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISDIR(st.st_mode)) {
    close(held);
    errno = ESPIPE;
    return -1;
  }
  // A lease another program holds on the file is waited for, as the
  // system lets its holder finish: an open that would not wait breaks the
  // lease all the same, and then fails.
  int fd = open(PathOf(held).text, flags | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && access("/proc/self/fd", F_OK) != 0)
    fd = OpenByNameAsHeld(path, flags, st);
  CloseKeepingErrno(held);
  if (fd < 0) return -1;
  // A device set read-only (a card's write-protect switch, losetup -r)
  // opens for writing and then refuses every write: it is refused here,
  // as a read-only file system is, before anything is tried.
  if (S_ISBLK(st.st_mode) && (flags & O_ACCMODE) != O_RDONLY && KeptReadOnly(fd)) {
    close(fd);
    errno = EROFS;
    return -1;
  }
  return fd;
}

// A new file is created exclusively, so that a symbolic link is never
// followed to create the file it points to, wherever that is; being new,
// it is a regular file, and nothing was there to be opened.
static int CreateNew(const char* path, int flags, mode_t mode) {
  return open(path, flags | O_CREAT | O_EXCL | O_CLOEXEC, mode);
}

FILE* OpenStream(const char* path, const char* mode) {
  int flags;
  if (strcmp(mode, "rb") == 0) {
    flags = O_RDONLY;
  } else if (strcmp(mode, "rb+") == 0) {
    flags = O_RDWR;
  } else if (strcmp(mode, "wb") == 0) {
    flags = O_WRONLY | O_TRUNC;
  } else {
    errno = EINVAL;
    return nullptr;
  }
  int fd = OpenChecked(path, flags);
  if (fd < 0 && errno == ENOENT && mode[0] == 'w') fd = CreateNew(path, flags, 0666);
  return StreamOf(fd, mode);
}

constexpr mode_t PERMISSION_BITS = 0777;
constexpr mode_t OWNER_READ_WRITE = S_IRUSR | S_IWUSR;

// How often the copy's name is tried when an open finds nothing there and
// the create finds something: another program made the file in between,
// or a file system (FUSE, a network one) finds a name it cannot open.
constexpr int CREATE_TRIES = 3;

FILE* OpenForCreate(const char* path, FILE* like, int* created_mode) {
  *created_mode = -1;
  struct stat source;
  if (fstat(fileno(like), &source) != 0) return nullptr;
  for (int tries = 1;; ++tries) {
    // For update, as the copy is opened again after each block: a file
    // that cannot be read back is refused before anything in it is lost.
    int fd = OpenChecked(path, O_RDWR);
    if (fd >= 0) return StreamOf(fd, "wb");
    if (errno != ENOENT || tries == CREATE_TRIES) return nullptr;
    // No more open than the source, as cp makes its copies.
    fd = CreateNew(path, O_RDWR, source.st_mode & PERMISSION_BITS);
    if (fd >= 0) {
      // The mode the umask, or a default ACL of the folder, gave it.  A
      // mode that takes the owner's rights away must not make the run fail
      // at its own re-open; it is given back at the end.
      struct stat st;
      if (fstat(fd, &st) == 0) {
        *created_mode = static_cast<int>(st.st_mode & 07777);
        if ((st.st_mode & OWNER_READ_WRITE) == OWNER_READ_WRITE ||
            fchmod(fd, (st.st_mode & 07777) | OWNER_READ_WRITE) == 0)
          return StreamOf(fd, "wb");
      }
      CloseKeepingErrno(fd);
      return nullptr;
    }
    if (errno != EEXIST) return nullptr;
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && stat(path, &st) != 0 &&
        errno == ENOENT) {
      errno = EEXIST;
      return nullptr;
    }
    // Another program made the file in between: open what is there now.
  }
}

int GiveCreatedMode(FILE* fp, int mode) {
  struct stat st;
  if (fstat(fileno(fp), &st) != 0) return -1;
  if (static_cast<int>(st.st_mode & 07777) == mode) return 0;
  return fchmod(fileno(fp), static_cast<mode_t>(mode));
}

int TruncateFile(FILE* fp, int64_t length) {
  struct stat st;
  if (fstat(fileno(fp), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) return 0;
  return ftruncate(fileno(fp), static_cast<off_t>(length));
}

static int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

static int64_t Nanoseconds(const struct statx_timestamp& t) {
  return t.tv_sec * 1000000000 + t.tv_nsec;
}

int TellVersion(FILE* fp, FileVersion* version) {
  // Asked of the file's server, not of what the kernel keeps of a FUSE or
  // network file: an older answer would differ from a later one though
  // nothing changed meanwhile.
  struct statx sx;
  if (statx(fileno(fp), "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC,
            STATX_SIZE | STATX_MTIME | STATX_CTIME, &sx) == 0) {
    version->size = static_cast<int64_t>(sx.stx_size);
    version->modified = Nanoseconds(sx.stx_mtime);
    version->changed = Nanoseconds(sx.stx_ctime);
    return 0;
  }
  // A system without statx (an emulator, an older kernel).
  struct stat st;
  if (errno != ENOSYS || fstat(fileno(fp), &st) != 0) return -1;
  version->size = st.st_size;
  version->modified = Nanoseconds(st.st_mtim);
  version->changed = Nanoseconds(st.st_ctim);
  return 0;
}

bool SameFile(FILE* a, FILE* b) {
  struct stat sa, sb;
  if (fstat(fileno(a), &sa) != 0 || fstat(fileno(b), &sb) != 0) return false;
  // Two device nodes of one disk are two inodes, but one medium.
  if (S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool NameLeadsElsewhere(const char* path, FILE* fp) {
  struct stat named, held;
  if (stat(path, &named) != 0 || fstat(fileno(fp), &held) != 0) return false;
  if (S_ISBLK(named.st_mode) && S_ISBLK(held.st_mode)) return named.st_rdev != held.st_rdev;
  return named.st_dev != held.st_dev || named.st_ino != held.st_ino;
}

int UnmeasurableReason(FILE* fp) {
  struct stat st;
  int fd = fileno(fp);
  if (fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return ESPIPE;
  // Some files (the seq files of /proc) look regular and empty but cannot
  // be sought to their end: their size says nothing.
  off_t here = lseek(fd, 0, SEEK_CUR);
  if (here < 0 || lseek(fd, 0, SEEK_END) < 0) return errno;
  if (lseek(fd, here, SEEK_SET) < 0) return errno;
  return 0;
}
