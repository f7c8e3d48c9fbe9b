// How the command's arguments are understood.
#ifndef ZELBA_COMMAND_LINE_H_
#define ZELBA_COMMAND_LINE_H_

#include <cstdint>

// What the first argument asks for: a copy, the usage text, or the version.
enum class Request { COPY, HELP, VERSION };

// Reads the options, which only a first argument can give: "--help" and
// "--version" ask for what they name, whatever follows; "--" asks for a copy
// and is taken out of *argc and *argv, so that the names after it are taken
// as they are.  Any other argument, "-x" too, is left as a name.
Request TakeOptions(int* argc, char*** argv);

// Converts a destination offset written as a decimal number: leading white
// space, one optional sign, then one or more digits up to the end of the
// text.  Returns false for any other text and for a value below 0 or above
// the largest file position, true with *offset set otherwise.
bool ParseOffset(const char* text, int64_t* offset);

// Returns the part of path after its last separator, one of the
// system's PATH_SEPARATORS (possibly empty), or path itself when it has
// none.  Points into path.
const char* DestinationName(const char* path);

#endif  // ZELBA_COMMAND_LINE_H_
