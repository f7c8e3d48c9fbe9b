// Everything that depends on the operating system: the terminal, file
// identity, 64-bit positions, and how a file is created without losing
// what it holds.  The driver and the verification only see these calls.
#ifndef ZELBA_PLATFORM_H_
#define ZELBA_PLATFORM_H_

#include <cstdint>
#include <cstdio>

// Replaces the arguments by the command line in UTF-8 where the system
// hands them over in another character set (Windows' ANSI code page, which
// cannot hold every name); elsewhere leaves them as they are.  The texts
// live until the process ends.
void ArgumentsInUtf8(int* argc, char*** argv);

// The characters that end a folder's name in a path, as the system reads
// paths: on POSIX systems only the slash, so that a backslash is part of a
// name; on Windows the slash and the backslash.
extern const char PATH_SEPARATORS[];

// Returns the stream's position, or -1 when the system cannot tell it.
int64_t TellPosition(FILE* fp);

// Writes count bytes at the stream's position and moves the position past
// what was written.  A write the system answers with no byte taken ends
// the call as a refused one does, rather than being tried again for ever.
// Returns how many bytes were written; fewer than count leaves errno set
// (EIO where the system gave no cause).
size_t WriteStream(FILE* fp, const void* data, size_t count);

// Moves the stream to offset relative to origin (SEEK_SET, SEEK_CUR,
// SEEK_END).  Returns 0 on success, -1 on failure (errno is set).
int SeekPosition(FILE* fp, int64_t offset, int origin);

// Opens path with a C library mode ("rb", "rb+", "wb").  What the name
// leads to is told from the object itself before it is opened for data: a
// character device, FIFO or socket fails with ESPIPE without being opened,
// and a name swapped meanwhile cannot put another object in its place.
// A block device the system keeps read-only is refused for writing with
// EROFS before anything is written.  The open waits for another program's
// lease on the file to be let go, as the system allows it.  Reads and
// writes through the stream block as usual.  Returns a stream
// the caller owns, or null (errno set).
FILE* OpenStream(const char* path, const char* mode);

// Opens path for writing as OpenStream does, creating it when it does not
// exist but keeping what an existing file holds, so that the caller can
// look at what it opened before anything is lost.  An existing file is
// opened for reading too, since it must be read back.  A file it creates
// gets the permission bits of the file behind like (less the umask, or as
// the folder's default ACL says), and is readable and writable by its
// owner while it is open whatever those are, so that it can be opened
// again; *created_mode is the mode the create itself gave it, or -1 when
// the file existed.  A symbolic link to nothing is not followed: that
// fails with EEXIST.  Returns a stream the caller owns, or null (errno
// set).
FILE* OpenForCreate(const char* path, FILE* like, int* created_mode);

// Gives a file that OpenForCreate created the mode its create gave it.
// Returns 0 on success, -1 (errno set).
int GiveCreatedMode(FILE* fp, int mode);

// Cuts the file behind fp to length bytes when it is a regular file; other
// kinds of file (devices) are left as they are.  Returns 0 on success, -1
// on failure (errno set).
int TruncateFile(FILE* fp, int64_t length);

// Makes the length bytes of fp at start read as zeros without writing
// them: inside the file the range is punched out, past its end the file is
// made longer; on a block device, where the range is whole sectors, the
// device zeroes it (BLKZEROOUT on Linux).  What the stream still buffers
// reaches the system first; the stream's position is neither used nor
// moved.  Returns 1 when done; 0 when the file cannot hold holes (it is no
// regular file, or its file system has none) and the device cannot zero
// the range, with nothing changed, so that the caller writes the zeros
// itself; -1 when the flush, punch, lengthening or zeroing failed (errno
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

// Returns how many bytes the file behind fp can hold from its start: the
// size of a block device or disk, or INT64_MAX for a file that grows as it
// is written.  Returns -1 when the system cannot tell (errno set).
int64_t Capacity(FILE* fp);

// What changes whenever a file's bytes do: its size, and the times of its
// last write and of its last change of any kind, in nanoseconds (units of
// 100 ns on Windows).
struct FileVersion {
  int64_t size;
  int64_t modified;
  int64_t changed;
};

// Tells the version of the file behind fp as it is now.  Returns 0 with
// *version set, or -1 (errno set).
int TellVersion(FILE* fp, FileVersion* version);

// Returns true when both streams are open on the same file.
bool SameFile(FILE* a, FILE* b);

// Returns true when path, as an open would follow it, now leads to an
// object other than the file behind fp, without opening it (a FIFO or
// device that took the name is not touched); false when it leads to that
// file or nothing can be told (the name is gone).
bool NameLeadsElsewhere(const char* path, FILE* fp);

// Returns 0 when fp is a regular file or a block device whose end can be
// sought, so that its size can be told; otherwise the error number that
// says why not: EISDIR for a directory, ESPIPE for a pipe, socket or
// character device, or the error of the seek to the end.
int UnmeasurableReason(FILE* fp);

// The one byte HoldExclusive locks on Windows: past the largest position
// any copy can reach, so that the lock meets no lock another program takes
// on data and holds back no read or write of it (a locked byte cannot be
// read or written there).
constexpr uint64_t LOCKED_BYTE = INT64_MAX;

// Takes an exclusive lock of the file behind fp, without waiting, through
// a second stream on the same open file, so that the lock outlives fp
// being closed and opened again.  Only another copy meets the lock: on
// POSIX systems it is a flock of the whole file, which record locks
// (fcntl, lockf) never meet, so that only a program asking for the whole
// file with flock is kept out too; on Windows it is LOCKED_BYTE.  Reads,
// writes and other programs' locks of the data go on, this process's own
// through other streams included.  Where the file system has no locks,
// the stream is returned unlocked.  Returns the new stream, which the
// caller owns and keeps open for as long as the lock must hold, or null
// with errno EWOULDBLOCK when another holds the lock (another errno on
// other failures).
// A block device is moreover claimed for the stream's life: on Linux the
// second stream is a new, exclusive open of the device (by path where
// /proc is missing, and then only if it opens the same device); on
// Windows a volume in use is refused.  One that is mounted, or that
// another program holds so, fails with EBUSY.
FILE* HoldExclusive(FILE* fp, const char* path);

// Opens each of the standard descriptors that is not open on the null
// device, so that no file the program opens can take its place; makes a
// write to a closed pipe, or past the file-size limit, fail instead of
// ending the process; and makes every progress line reach standard output
// when it is written, also through a pipe or into a log, not only on a
// terminal.  Returns false when a missing descriptor could not be opened.
bool GuardStandardStreams();

// Returns true when standard output is a terminal or console, where a
// line can be redrawn in place.
bool OutputIsTerminal();

// Writes the key prompt (given in Shift_JIS, len bytes) to standard
// output in the character set of the user's locale.  Falls back to the
// Shift_JIS bytes when the locale cannot show it or conversion fails.
void WritePrompt(const char* sjis, size_t len);

// Waits for one key on the terminal or console itself (not standard input),
// read raw so that Ctrl+C counts as a key; the rest of a multi-byte key is
// swallowed, modifier keys alone do not count, and the previous input mode
// is restored.  Returns at once when there is no terminal or console.
void WaitForKey();

#endif  // ZELBA_PLATFORM_H_
