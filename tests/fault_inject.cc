// Loaded into zelba with LD_PRELOAD by the fault tests: on the Nth call to
// open (ZELBA_FAULT_AT) it changes the source behind zelba's back, as
// another program could, before the open goes ahead.
//   ZELBA_FAULT_DO=truncate  cut ZELBA_FAULT_PATH to ZELBA_FAULT_SIZE bytes
//   ZELBA_FAULT_DO=unlink    remove ZELBA_FAULT_PATH
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

static void Strike() {
  const char* what = getenv("ZELBA_FAULT_DO");
  const char* path = getenv("ZELBA_FAULT_PATH");
  if (what == nullptr || path == nullptr) return;
  if (strcmp(what, "truncate") == 0) {
    const char* size = getenv("ZELBA_FAULT_SIZE");
    if (truncate(path, size != nullptr ? atoll(size) : 0) != 0) abort();
  } else if (strcmp(what, "unlink") == 0) {
    if (unlink(path) != 0) abort();
  }
}

static void Count() {
  static int calls = 0;
  const char* at = getenv("ZELBA_FAULT_AT");
  if (at != nullptr && ++calls == atoi(at)) Strike();
}

using Open = int (*)(const char*, int, ...);

static int Forward(const char* name, const char* path, int flags, va_list args) {
  static Open real = nullptr;
  if (real == nullptr) real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, name));
  Count();
  mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
  return real(path, flags, mode);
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
