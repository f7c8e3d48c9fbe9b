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
  // Unsigned, so that the end of a range reaching the largest position
  // can be rounded up past it without overflow.
  const uint64_t mask = static_cast<uint64_t>(alignment) - 1;
  const uint64_t begin = static_cast<uint64_t>(start) & ~mask;
  uint64_t end = (static_cast<uint64_t>(start) + static_cast<uint64_t>(length) + mask) & ~mask;
  if (end > static_cast<uint64_t>(INT64_MAX)) end = INT64_MAX;
  return {static_cast<int64_t>(begin), static_cast<int64_t>(end - begin)};
}
