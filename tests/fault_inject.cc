// Loaded into zelba with LD_PRELOAD by the fault tests: on the Nth call to
// fopen (ZELBA_FAULT_AT) it changes the source behind zelba's back, as
// another program could, before the open goes ahead.
//   ZELBA_FAULT_DO=truncate  cut ZELBA_FAULT_PATH to ZELBA_FAULT_SIZE bytes
//   ZELBA_FAULT_DO=unlink    remove ZELBA_FAULT_PATH
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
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

using Fopen = FILE* (*)(const char*, const char*);

// With 64-bit file positions the headers send fopen calls to fopen64.
extern "C" FILE* fopen64(const char* path, const char* mode) {
  static Fopen real = reinterpret_cast<Fopen>(dlsym(RTLD_NEXT, "fopen64"));
  Count();
  return real(path, mode);
}

extern "C" FILE* fopen(const char* path, const char* mode) {
  static Fopen real = reinterpret_cast<Fopen>(dlsym(RTLD_NEXT, "fopen"));
  Count();
  return real(path, mode);
}
