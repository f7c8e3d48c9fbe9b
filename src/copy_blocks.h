// The road of the blocks: each block of the source is read, written to the
// copy and proved on its storage in turn, and rewritten once when it does
// not compare.  Where the proof reads past the system's cache, the next
// block goes to the storage while this one is read back.
#ifndef ZELBA_COPY_BLOCKS_H_
#define ZELBA_COPY_BLOCKS_H_

#include <cstdint>

#include "source.h"
#include "witness_blocks.h"
#include "wrappers/file_stream.h"

// Writes the line that names the source's bytes of a block that could not
// be proved: "COMPARE ERROR!! [<first>-<last>]", in hexadecimal.
void PrintFailedRange(int64_t source_pos, uint32_t length);

// Writes "Error: destination is too small (<dest>)" and "<dest>: holds
// <room> bytes, the copy needs <end>", and ends the process with
// FAILURE_STATUS.
[[noreturn]] void ExitTooSmall(const FileStream& dest, int64_t room, int64_t end);

// Ends the run when an interrupt (see interrupts.h) came: writes
// "Error: interrupted (<dest>)" and "<dest>: the first <proved> bytes of
// the source are proved there; nothing past <written> was written", both
// counted in the source's bytes, and ends the process by that signal.
// Nothing is cut and no mode is given.
void CheckNotInterrupted(const FileStream& dest, int64_t proved, int64_t written);

// Copies the blocks of source, one after the other, to dest from offset
// on, which holds room bytes from its start, and proves each block on the
// storage before the next block's turn, writing each block's trail to
// standard output in block order.  Keeps each proved block in witnesses,
// and tells them how many blocks there were; returns how many bytes were
// copied.  buffers are two work buffers of BLOCK_SIZE bytes.  A block that
// does not compare is written once more; an interrupt between two blocks
// (see CheckNotInterrupted; the block on its way ahead lands first), a
// second failure, a source that cannot be read, changes, ends early or is
// damaged, a block that would pass room, or a destination that cannot be
// written,
// ends the process with its message and FAILURE_STATUS.  The copy then
// holds the blocks before the failed one and may hold the block after it
// too, which was on its way to the storage meanwhile; nothing past that.
int64_t CopyBlocks(Source& source, FileStream& dest, int64_t offset, int64_t room,
                   unsigned char* const buffers[2], WitnessBlocks* witnesses);

#endif  // ZELBA_COPY_BLOCKS_H_
