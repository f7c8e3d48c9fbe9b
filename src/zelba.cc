#include "zelba.h"

#include <cstdio>
#include <cstdlib>

void ExitWithSystemError(const char* text) {
  perror(text);
  exit(FAILURE_STATUS);
}
