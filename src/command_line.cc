#include "command_line.h"

#include <cstring>

#include "platform.h"

Request TakeOptions(int* argc, char*** argv) {
  if (*argc < 2) return Request::COPY;
  char** args = *argv;
  if (strcmp(args[1], "--help") == 0) return Request::HELP;
  if (strcmp(args[1], "--version") == 0) return Request::VERSION;
  if (strcmp(args[1], "--") == 0) {
    // The program's name moves up into the place of "--".
    args[1] = args[0];
    ++*argv;
    --*argc;
  }
  return Request::COPY;
}

bool ParseOffset(const char* text, int64_t* offset) {
  const char* p = text;
  while (*p != '\0' && strchr(" \t\n\v\f\r", *p) != nullptr) ++p;
  bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  // Anything but digits to the end is refused: "1M" or a folder given as
  // by habit from cp must not quietly become a position in the file.
  if (*p < '0' || *p > '9') return false;
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    int digit = *p - '0';
    if (value > (INT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (*p != '\0' || (negative && value != 0)) return false;
  *offset = value;
  return true;
}

const char* DestinationName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p)
    if (strchr(PATH_SEPARATORS, *p) != nullptr) name = p + 1;
  return name;
}
