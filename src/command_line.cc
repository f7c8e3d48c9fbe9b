#include "command_line.h"

#include <cstring>

#include "platform/files.h"

// A destination is named once, and never as nothing.
static bool SetOutput(const char* value, Options* options) {
  if (options->output != nullptr || *value == '\0') return false;
  options->output = value;
  return true;
}

Request TakeOptions(int* argc, char*** argv, Options* options) {
  char** args = *argv;
  int i = 1;
  for (; i < *argc; ++i) {
    const char* arg = args[i];
    if (strcmp(arg, "--help") == 0) return Request::HELP;
    if (strcmp(arg, "--version") == 0) return Request::VERSION;
    if (strcmp(arg, "--progress") == 0) {
      options->progress = true;
    } else if (strcmp(arg, "-d") == 0 || strcmp(arg, "--decompress") == 0) {
      options->decompress = true;
    } else if (strcmp(arg, "-o") == 0 || strcmp(arg, "--output") == 0) {
      if (++i == *argc || !SetOutput(args[i], options)) return Request::USAGE;
    } else if (strncmp(arg, "--output=", 9) == 0) {
      if (!SetOutput(arg + strlen("--output="), options)) return Request::USAGE;
    } else {
      if (strcmp(arg, "--") == 0) ++i;
      break;
    }
  }
  // The program's name moves up into the place of the last option.
  args[i - 1] = args[0];
  *argv += i - 1;
  *argc -= i - 1;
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

std::string ImageName(const char* name) {
  const size_t length = strlen(name);
  for (const char* suffix : {".gz", ".xz", ".zst", ".bz2"}) {
    const size_t cut = strlen(suffix);
    if (length > cut && strcmp(name + length - cut, suffix) == 0)
      return std::string(name, length - cut);
  }
  return name;
}

std::string FolderOf(const char* path) {
  const char* name = DestinationName(path);
  if (name == path) return ".";
  return std::string(path, name);
}
