// Loaded into zelba with LD_PRELOAD by the fault tests, to do at one call,
// picked by what it is rather than by how many calls came before it, what
// another program or a failing system could do.
//
// Changing the source behind zelba's back, as another program could, when
// zelba first opens the name ZELBA_FAULT_OPENING (spelled as zelba spells
// it), before that open goes ahead, or with ZELBA_FAULT_WHEN=after just
// after it:
//   ZELBA_FAULT_DO=truncate  cut ZELBA_FAULT_PATH to ZELBA_FAULT_SIZE bytes
//   ZELBA_FAULT_DO=unlink    remove ZELBA_FAULT_PATH
//   ZELBA_FAULT_DO=rename    rename ZELBA_FAULT_FROM to ZELBA_FAULT_PATH
//
// Failing the first call of one kind on the file ZELBA_FAIL_FILE with the
// error ZELBA_FAIL_ERRNO (EIO, ENOLCK or EINVAL), as the system would refuse it:
//   ZELBA_FAIL=read   a read of a stream at byte ZELBA_FAIL_OFFSET
//   ZELBA_FAIL=end    likewise, but it finds the end of the file there
//                     (no error)
//   ZELBA_FAIL=lose   a write to a stream at byte ZELBA_FAIL_OFFSET, or
//                     one past the cache to that byte, claims to have
//                     stored everything but stores nothing (no error)
//   ZELBA_FAIL=seek   a seek of a stream to byte ZELBA_FAIL_OFFSET
//   ZELBA_FAIL=tell   a look at a stream's position that would answer
//                     ZELBA_FAIL_OFFSET
//   ZELBA_FAIL=lock   a lock taken on it
//   ZELBA_FAIL=direct a turn of its reads to ones that pass the system's
//                     cache (O_DIRECT)
//   ZELBA_FAIL=close  a close of a stream (the close itself is done)
//   ZELBA_FAIL=zero   a device's zeroing (BLKZEROOUT) of a range that starts
//                     at byte ZELBA_FAIL_OFFSET (EBUSY may be chosen too)
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

template <typename Function>
static Function Real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

static void Strike() {
  const char* what = getenv("ZELBA_FAULT_DO");
  const char* path = getenv("ZELBA_FAULT_PATH");
  if (what == nullptr || path == nullptr) return;
  if (strcmp(what, "truncate") == 0) {
    const char* size = getenv("ZELBA_FAULT_SIZE");
    if (truncate(path, size != nullptr ? atoll(size) : 0) != 0) abort();
  } else if (strcmp(what, "unlink") == 0) {
    if (unlink(path) != 0) abort();
  } else if (strcmp(what, "rename") == 0) {
    const char* from = getenv("ZELBA_FAULT_FROM");
    if (from == nullptr || rename(from, path) != 0) abort();
  }
}

// Strikes at the first open of the chosen name, before it or after it as
// chosen.
static void Opening(const char* path, bool done) {
  static bool struck = false;
  const char* name = getenv("ZELBA_FAULT_OPENING");
  const char* when = getenv("ZELBA_FAULT_WHEN");
  const bool after = when != nullptr && strcmp(when, "after") == 0;
  if (struck || name == nullptr || strcmp(name, path) != 0 || done != after) return;
  struck = true;
  Strike();
}

using Open = int (*)(const char*, int, ...);

static int Forward(const char* name, const char* path, int flags, va_list args) {
  static Open real = nullptr;
  if (real == nullptr) real = Real<Open>(name);
  Opening(path, false);
  mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
  const int fd = real(path, flags, mode);
  const int error = errno;
  Opening(path, true);
  errno = error;
  return fd;
}

// With 64-bit file positions the headers send open calls to open64.
extern "C" int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = Forward("open64", path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = Forward("open", path, flags, args);
  va_end(args);
  return fd;
}

static std::string PathOf(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof(target));
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

static int ErrorNumber(const char* name) {
  if (strcmp(name, "EIO") == 0) return EIO;
  if (strcmp(name, "ENOLCK") == 0) return ENOLCK;
  if (strcmp(name, "EINVAL") == 0) return EINVAL;
  if (strcmp(name, "EBUSY") == 0) return EBUSY;
  abort();
}

static bool Chosen(const char* kind) {
  const char* chosen = getenv("ZELBA_FAIL");
  return chosen != nullptr && strcmp(chosen, kind) == 0;
}

// True, once, for the call of the chosen kind on the chosen file, with
// errno set to the chosen error; at tells where the call reads, writes,
// seeks or answers, and is -1 for calls that have no position.
static bool Fails(const char* kind, int fd, off64_t at = -1) {
  static bool failed = false;
  const char* file = getenv("ZELBA_FAIL_FILE");
  if (failed || !Chosen(kind) || file == nullptr) return false;
  const char* offset = getenv("ZELBA_FAIL_OFFSET");
  if (at >= 0 && (offset == nullptr || atoll(offset) != at)) return false;
  char wanted[PATH_MAX];
  if (realpath(file, wanted) == nullptr || PathOf(fd) != wanted) return false;
  failed = true;
  const char* error = getenv("ZELBA_FAIL_ERRNO");
  errno = error != nullptr ? ErrorNumber(error) : 0;
  return true;
}

static off64_t RealSeek(int fd, off64_t offset, int origin) {
  static auto real = Real<off64_t (*)(int, off64_t, int)>("lseek64");
  return real(fd, offset, origin);
}

static off64_t Position(FILE* fp) { return RealSeek(fileno(fp), 0, SEEK_CUR); }

extern "C" size_t fread(void* data, size_t size, size_t count, FILE* fp) {
  static auto real = Real<size_t (*)(void*, size_t, size_t, FILE*)>("fread");
  if (Chosen("end") && Fails("end", fileno(fp), Position(fp))) return 0;
  if (Chosen("read") && Fails("read", fileno(fp), Position(fp))) {
    // A write to a stream open for reading only is refused and sets the
    // stream's error indicator, as the failed read would.
    const int error = errno;
    fputc(0, fp);
    errno = error;
    return 0;
  }
  return real(data, size, count, fp);
}

// zelba writes its streams through their descriptors.
extern "C" ssize_t write(int fd, const void* data, size_t count) {
  static auto real = Real<ssize_t (*)(int, const void*, size_t)>("write");
  if (Chosen("lose") && Fails("lose", fd, RealSeek(fd, 0, SEEK_CUR))) {
    RealSeek(fd, static_cast<off64_t>(count), SEEK_CUR);
    return static_cast<ssize_t>(count);
  }
  return real(fd, data, count);
}

// Blocks that go down past the cache are written by their place, on a
// descriptor of their own.  With 64-bit file positions the headers send
// pwrite calls to pwrite64 where off_t is narrower.
extern "C" ssize_t pwrite64(int fd, const void* data, size_t count, off64_t at) {
  static auto real = Real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  if (Chosen("lose") && Fails("lose", fd, at)) return static_cast<ssize_t>(count);
  return real(fd, data, count, at);
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t count, off_t at) {
  return pwrite64(fd, data, count, at);
}

// A stream's position is its descriptor's: a tell is a seek by nothing
// from where it is.  With 64-bit file positions the headers send lseek
// calls to lseek64.
extern "C" off64_t lseek64(int fd, off64_t offset, int origin) {
  if (origin == SEEK_SET && Fails("seek", fd, offset)) return -1;
  const off64_t at = RealSeek(fd, offset, origin);
  if (origin == SEEK_CUR && offset == 0 && at >= 0 && Fails("tell", fd, at)) return -1;
  return at;
}

extern "C" off_t lseek(int fd, off_t offset, int origin) {
  return static_cast<off_t>(lseek64(fd, offset, origin));
}

extern "C" int flock(int fd, int operation) {
  static auto real = Real<int (*)(int, int)>("flock");
  if ((operation & (LOCK_SH | LOCK_EX)) != 0 && Fails("lock", fd)) return -1;
  return real(fd, operation);
}

// With 64-bit file positions the headers send fcntl calls to fcntl64.
extern "C" int fcntl64(int fd, int command, ...) {
  static auto real = Real<int (*)(int, int, ...)>("fcntl64");
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (command == F_SETFL && (reinterpret_cast<intptr_t>(argument) & O_DIRECT) != 0 &&
      Fails("direct", fd))
    return -1;
  return real(fd, command, argument);
}

extern "C" int fclose(FILE* fp) {
  static auto real = Real<int (*)(FILE*)>("fclose");
  const bool fails = Fails("close", fileno(fp));
  const int error = errno;
  const int closed = real(fp);
  if (!fails) return closed;
  errno = error;
  return EOF;
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
  static auto real = Real<int (*)(int, unsigned long, ...)>("ioctl");
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (request == BLKZEROOUT &&
      Fails("zero", fd, static_cast<off64_t>(static_cast<const uint64_t*>(argument)[0])))
    return -1;
  return real(fd, request, argument);
}
