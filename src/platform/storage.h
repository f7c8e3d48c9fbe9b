// How written bytes reach the storage and how they are read back from it
// rather than from a cache of the system; holes, zeroing and the cache.
#ifndef ZELBA_PLATFORM_STORAGE_H_
#define ZELBA_PLATFORM_STORAGE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Makes the length bytes of fp at start read as zeros without writing
// them: inside the file the range is punched out, past its end the file is
// made longer; on a block device, where the range is whole sectors, the
// device zeroes it (BLKZEROOUT on Linux).  What the stream still buffers
// reaches the system first; the stream's position is neither used nor
// moved.  Returns 1 when done; 0 when the file cannot hold holes (it is no
// regular file, or its file system has none) and the device does not
// zero the range (it cannot, or it refused), so that the caller writes the
// zeros itself; -1 when the flush, punch, lengthening or zeroing failed (errno
// set).
int LayHole(FILE* fp, int64_t start, int64_t length);

// Hands the length bytes at start that were written through fp to the
// storage and waits until the storage has them: what the stream buffers
// goes to the system, and the system's cache of the range is written back.
// Returns 0 when the storage has them, -1 when it refused them (errno set,
// such as EIO or ENOSPC).
int WriteBack(FILE* fp, int64_t start, int64_t length);

// Starts handing the length bytes at start that were written through fp to
// the storage, without waiting, so that other work can go on meanwhile;
// WriteBack then waits for them.  Returns 0, or -1 (errno set) when the
// start itself was refused.
int StartWriteBack(FILE* fp, int64_t start, int64_t length);

// Starts writing the length bytes at data to the file behind fp at start
// past the system's cache, on a thread of its own, so that the caller can
// read another range of the file back meanwhile; the stream's position is
// neither used nor moved.  Only one such write is on its way at a time,
// and data must stay as it is until FinishDirectWrite.  A write that
// lengthens a regular file gives it its room first, so that the file stays
// open to reads of what it held; should the write fail, the file may keep
// that room, reading as zeros.  Returns true when the write was started;
// false where it cannot be, with nothing written: data, start or length is
// not a multiple of MAX_STORAGE_ALIGNMENT, the file's storage takes no
// writes past the cache (as ReadBackPassesCache tells of reads), the file
// cannot be opened so, or no thread can be had.
bool StartDirectWrite(FILE* fp, const unsigned char* data, int64_t start, uint32_t length);

// Waits for the write StartDirectWrite started, and returns 0 when the
// storage took every byte, or the system error the write met (EIO where
// it took fewer without one).  Returns 0 when no write is on its way.
int FinishDirectWrite();

// How reads of one written range reach the storage, as ReachStorage found.
struct StorageRead {
  bool direct;         // reads pass the system's cache and must be aligned
  uint32_t alignment;  // of each direct read's offset, length and memory
};

// Reads of a direct range are aligned to at most this, the page size,
// which also satisfies every smaller sector; storage that asks for more
// cannot be read back.
constexpr uint32_t MAX_STORAGE_ALIGNMENT = 4096;

// Makes reads of the length bytes at start through fp, a stream opened for
// reading only after WriteBack, come from the file's storage rather than
// from a cache of the system.  Returns 1 with *how set; 0 when no way
// reaches the storage, so that no proof can be had; -1 when the system
// failed (errno set).
int ReachStorage(FILE* fp, int64_t start, int64_t length, StorageRead* how);

// Returns true when ReachStorage will read the length bytes at start of
// the file behind fp past the system's cache, at once and whatever the
// cache holds, so that writes elsewhere in the file, still on their way
// to the storage, cannot answer for them.  False where the read-back goes
// the cache's way, or where that cannot be told.
bool ReadBackPassesCache(FILE* fp, int64_t start, int64_t length);

// Reads the length bytes at start through fp as how says.  buffer holds
// length + 2 * MAX_STORAGE_ALIGNMENT bytes and starts at a multiple of
// MAX_STORAGE_ALIGNMENT; a direct read fills it from the aligned range that
// covers the bytes.  Returns where the byte at start landed in buffer, with
// *got set to how many of the length bytes arrived (fewer where the file
// ends), or null (errno set) when the read failed.
const unsigned char* ReadStorage(FILE* fp, const StorageRead& how, int64_t start,
                                 size_t length, unsigned char* buffer, size_t* got);

// Returns where the first byte at or after start that the file behind fp
// holds as data lies: past a hole, which reads as zeros without being
// stored; end when nothing but holes lie between start and end.  Returns
// start where the system cannot tell, so that the caller reads it.  The
// stream's position is not moved.
int64_t NextData(FILE* fp, int64_t start, int64_t end);

// Returns true when any page of the length bytes at start of the file
// behind fp is in the system's cache, and also where that cannot be
// looked at (a file that cannot be mapped, a system that does not tell),
// so that a caller that drops only what was not there drops nothing.
bool InCache(FILE* fp, int64_t start, int64_t length);

// Lets the system's cache of the length bytes at start of the file behind
// fp go, pages that another program maps and pages not yet written back
// excepted: a copy's proved block is on its storage, and a source's block
// that was not in the cache before it was read is not needed again.
// Where memory is the file's storage (tmpfs) nothing is let go.  Only
// advice: nothing is reported.
void LetCacheGo(FILE* fp, int64_t start, int64_t length);

// Makes the file behind fp, data and size, durable on its storage, and
// for a block device empties the device's own write cache.  Returns 0 on
// success, -1 (errno set).
int SyncFile(FILE* fp);

// Makes the entry of the file behind fp, just created in the folder at
// path, durable.  A folder its user may write but not read (mode 0733)
// cannot be opened to be synced: the whole file system that holds fp is
// synced instead.  Returns 0 on success, -1 (errno set).
int SyncFolder(const char* path, FILE* fp);

#endif  // ZELBA_PLATFORM_STORAGE_H_
