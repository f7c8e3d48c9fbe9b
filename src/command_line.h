// How the command's arguments are understood.
#ifndef ZELBA_COMMAND_LINE_H_
#define ZELBA_COMMAND_LINE_H_

#include <cstdint>
#include <string>

// What the options ask for: a copy, the usage text, the version, or
// nothing that can be done (the usage error).
enum class Request { COPY, HELP, VERSION, USAGE };

// What the options before the source change in a copy.
struct Options {
  Options() : output(nullptr), progress(false), decompress(false) {}
  const char* output;  // the destination named with -o, or null
  bool progress;       // a status line instead of the per-block trail
  bool decompress;     // the source is a compressed image, written decoded
};

// Reads the options, which come before the source: "--help" and
// "--version" ask for what they name, whatever follows; "-o DEST",
// "--output=DEST" and "--output DEST" name the destination,
// "--progress" asks for the status line, and "-d" and "--decompress" for
// the source to be decoded; "--" ends the options.  The first
// argument that is none of these, "-x" too, is the source, and it and all
// after it are taken as they are.  A destination named twice, or as an
// empty text, or with no text after it, is a USAGE error.  For a COPY the
// options are taken out of *argc and *argv, so that argv[1] is the source;
// otherwise both are left as they are.
Request TakeOptions(int* argc, char*** argv, Options* options);

// Converts a destination offset written as a decimal number: leading white
// space, one optional sign, then one or more digits up to the end of the
// text.  Returns false for any other text and for a value below 0 or above
// the largest file position, true with *offset set otherwise.
bool ParseOffset(const char* text, int64_t* offset);

// Returns the part of path after its last separator, one of the
// system's PATH_SEPARATORS (possibly empty), or path itself when it has
// none.  Points into path.
const char* DestinationName(const char* path);

// Returns name less the suffix of a compressed file (".gz", ".xz", ".zst",
// ".bz2"), or name itself where it has none or is nothing but one.
std::string ImageName(const char* name);

// Returns the folder that holds the entry path names: path up to and
// including its last separator, or "." when it has none.
std::string FolderOf(const char* path);

#endif  // ZELBA_COMMAND_LINE_H_
