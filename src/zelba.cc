#include "zelba.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

void ExitWithSystemError(const char* text) {
  perror(text);
  exit(FAILURE_STATUS);
}

void ExitWithFileError(const char* operation, const char* path) {
  int saved = errno;
  fprintf(stderr, "Error: file %s (%s)\n", operation, path);
  errno = saved;
  ExitWithSystemError(path);
}

AlignedRange CoverAligned(int64_t start, int64_t length, uint32_t alignment) {
  const int64_t mask = static_cast<int64_t>(alignment) - 1;
  const int64_t begin = start & ~mask;
  const int64_t end = (start + length + mask) & ~mask;
  return {begin, end - begin};
}
