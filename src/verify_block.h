// Proof that a block just written is really on the storage of the file.
#ifndef ZELBA_VERIFY_BLOCK_H_
#define ZELBA_VERIFY_BLOCK_H_

#include <cstdint>

#include "wrappers/file_stream.h"

// A block written after the one being proved, on its way to the storage
// while that one is read back.  fault is the system error its write or
// write-back met, or 0.
struct InFlight {
  int64_t offset;
  uint32_t length;
  int fault;
};

// Waits until ahead, written through file, has reached the storage.
// Returns true when its write-back failed; ahead->fault then tells why,
// unless it tells already of the write itself failing.  The system tells
// a failed write-back to the next wait for the storage of the file,
// whatever its range, so that a block on its way is waited for before
// another one's outcome is taken from such a wait.
bool WaitForInFlight(FileStream& file, InFlight* ahead);

// Waits until the storage has the length bytes at offset that were just
// written through file.  A failed write-back is kept in file.error, and
// when file.error already tells of a failed write nothing is waited for.
void HandOver(FileStream& file, int64_t offset, uint32_t length);

// Proves a block that HandOver handed to the storage: closes file, opens
// its path again read-only, and compares the length bytes at offset as
// the storage holds them, past the system's cache, with data, writing
// "Compare...\n" (and "X X X X X\n" at a mismatch; a short file is a
// mismatch) to standard output.  Returns 1 when the block compared, 0 when
// not.  A block is taken as not compared, without reading it, when
// file.error says that its write, its write-back or the close that handed
// it over failed; a failed read-back sets file.error.  ahead, when not
// null, is a later block still on its way to the storage: a read that
// fails is tried once more after ahead has reached the storage, and when
// that fails, ahead->fault keeps why, since the system tells a failed
// write-back to whichever wait for the storage comes next, a read of this
// block included.  file is borrowed and is handed back open in mode "rb+",
// at the position it had when the block compared and at offset when not,
// so that a rewrite lands on the same bytes.  When either re-open fails,
// opens another file than the one file has locked, or a position cannot
// be told or set, the process ends with that message and FAILURE_STATUS;
// when no read reaches the storage, with "Error: the copy cannot be read
// back from its storage (<path>)".
int VerifyBlock(const unsigned char* data, FileStream& file, uint32_t length,
                int64_t offset, InFlight* ahead);

// Proves again a block that VerifyBlock proved earlier: opens file's path
// again read-only, reads the length bytes at offset as the storage holds
// them, past the system's cache and in the same way, and returns 1 when
// their digest (see digest.h) is digest, 0 when not, or when the file
// ends first, or a read failed (its system error then in file.error).
// Writes nothing to standard output.  file is handed back open in mode
// "rb+"; the position is not kept.  Ends the process as VerifyBlock does
// when a re-open fails or finds another file, or no read reaches the
// storage.
int StillOnStorage(FileStream& file, uint32_t length, int64_t offset, uint64_t digest);

#endif  // ZELBA_VERIFY_BLOCK_H_
