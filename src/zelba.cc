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
