// Files and their names: how a name is opened or created without losing
// what it holds, 64-bit positions, and what tells one file, or one version
// of it, from another.
#ifndef ZELBA_PLATFORM_FILES_H_
#define ZELBA_PLATFORM_FILES_H_

#include <cstdint>
#include <cstdio>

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

#endif  // ZELBA_PLATFORM_FILES_H_
