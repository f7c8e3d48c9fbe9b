// What the driver and the block verification share.
#ifndef ZELBA_ZELBA_H_
#define ZELBA_ZELBA_H_

#include <cstdint>

#include "wrappers/file_stream.h"

// Data moves, and is proved, in blocks of this many bytes.
constexpr uint32_t BLOCK_SIZE = 0x400000;

// The status of every failed run; the shell sees it as 255.
constexpr int FAILURE_STATUS = -1;

// Writes "<text>: <system message for errno>" to standard error and ends
// the process with FAILURE_STATUS.  Streams are flushed by the exit, so
// whatever was written to a file so far stays there.
[[noreturn]] void ExitWithSystemError(const char* text);

// Writes "Error: file seek (<path>)" and then the system error as above,
// for a position of path that could not be told or set.
[[noreturn]] void ExitWithSeekError(const char* path);

// Ends the run when file, opened again by its name, is no longer the file
// the run locked: writing or reading through it would touch another file.
void ExitIfReplaced(const FileStream& file);

#endif  // ZELBA_ZELBA_H_
