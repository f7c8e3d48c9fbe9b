#include "zelba.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

void ExitWithSystemError(const char* text) {
  perror(text);
  exit(FAILURE_STATUS);
}

void ExitWithSeekError(const char* path) {
  int saved = errno;
  fprintf(stderr, "Error: file seek (%s)\n", path);
  errno = saved;
  ExitWithSystemError(path);
}

void ExitIfReplaced(const FileStream& file) {
  if (!file.Replaced()) return;
  fprintf(stderr, "Error: destination was replaced (%s)\n", file.path.c_str());
  exit(FAILURE_STATUS);
}
