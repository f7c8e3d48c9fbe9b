// What the driver and the block verification share.
#ifndef ZELBA_ZELBA_H_
#define ZELBA_ZELBA_H_

#include <cstdint>

// Data moves, and is proved, in blocks of this many bytes.
constexpr uint32_t BLOCK_SIZE = 0x400000;

// The status of every failed run; the shell sees it as 255.
constexpr int FAILURE_STATUS = -1;

// Writes "<text>: <system message for errno>" to standard error and ends
// the process with FAILURE_STATUS.  Streams are flushed by the exit, so
// whatever was written to a file so far stays there.
[[noreturn]] void ExitWithSystemError(const char* text);

// Writes "Error: file <operation> (<path>)" and then the system error as
// above, for an open, read, seek, sync, truncate or mode change of path
// that failed.
[[noreturn]] void ExitWithFileError(const char* operation, const char* path);

// The stretch of whole units of alignment bytes (a power of two) that
// covers the length bytes at start: reads that pass the system's cache
// must start and end on such boundaries.  No position lies past
// INT64_MAX, so a last unit that would reach beyond it ends there.
struct AlignedRange {
  int64_t start;
  int64_t length;
};
AlignedRange CoverAligned(int64_t start, int64_t length, uint32_t alignment);

#endif  // ZELBA_ZELBA_H_
