// One open file of the C library's buffered streams, with the path it was
// opened by, so that the same file can be opened again in another mode.
#ifndef ZELBA_WRAPPERS_FILE_STREAM_H_
#define ZELBA_WRAPPERS_FILE_STREAM_H_

#include <cstdint>
#include <cstdio>
#include <string>

// A run of zeros is laid as a hole by WriteSparse only in whole pieces of
// this size, counted from the start of what is written.
constexpr int64_t HOLE_GRANULE = 64 * 1024;

// True when some whole HOLE_GRANULE of the count bytes at src, counted
// from src, is zeros: what WriteSparse lays as a hole rather than writes.
bool HoldsZeroGranule(const void* src, int64_t count);

class FileStream {
 public:
  FileStream();
  ~FileStream();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  // Closes what is open, then opens path with a C library mode ("rb",
  // "rb+", "wb").  Returns 1 on success.  On failure writes
  // "Error: file open (<path>)" to standard error, leaves the stream closed
  // with path and mode unchanged, keeps errno from the failed open and
  // returns 0.
  int Open(const char* path, const char* mode);

  // As Open with mode "wb", except that an existing file keeps its
  // contents until Truncate, so the caller can check what it opened first,
  // and that a symbolic link to nothing is not followed (errno EEXIST).
  // A new file gets the permission bits of the file that like, an open
  // stream, has open (less the umask), and sets created_mode.
  int Create(const char* path, const FileStream& like);

  // Locks the open file against other copies for the rest of the stream's
  // life, through a second stream that Close leaves open; a block device
  // is claimed against mounts and other exclusive openers as well.
  // Returns 1 on success, 0 with errno EWOULDBLOCK when another copy holds
  // the lock, or 0 with another errno on failure (EBUSY for a device that
  // is mounted or claimed).
  int Lock();

  // Returns true when a lock is held and the open file, or when none is
  // open the object the path leads to now, is not the locked one: the name
  // was given to another file, folder, FIFO or device since.
  bool Replaced() const;

  // Gives a file that Create made the mode its create gave it (Create
  // lends its owner the rights to read it back meanwhile).  Returns 1 on
  // success, 0 (errno set).
  int GiveCreatedMode();

  // Open again with the stored path and a new mode; data still buffered for
  // writing reaches the system before the file is opened again.  An open
  // that fails because the name now leads to another object (Replaced) is
  // not reported here: the caller says it was replaced.
  int Reopen(const char* new_mode);

  // Closes the stream if one is open and forgets the cached size.  A
  // failure of the close is kept in error.
  void Close();

  // Cuts a regular file to length bytes; devices keep their size.  Returns
  // 1 on success, 0 on failure (errno set).
  int Truncate(int64_t length);

  // Returns 1 when the stream is open and the seek succeeded, else 0.
  int Seek(int64_t offset, int origin);

  // Return the bytes transferred at the current position, or -1 when no
  // file is open.  A short write keeps its system error in error.
  int64_t Read(void* dst, int64_t count);
  int64_t Write(const void* src, int64_t count);

  // As Write, except that each run of whole HOLE_GRANULE pieces of zeros
  // is laid as a hole where the file can hold one (LayHole), and written
  // where it cannot.  Stops at the first failure, so nothing lands beyond
  // it.  Returns count when all of it is in place; fewer when a write,
  // punch or lengthening failed, with its system error kept in error as
  // Write does; -1 when no file is open, or when the position could not be
  // told or set (errno set): where the stream stands is then unknown, and
  // nothing more may be written through it.
  int64_t WriteSparse(const void* src, int64_t count);

  // Returns the file's size, measured once and cached (0 is measured again
  // each time), without moving the position; -1 when no file is open or
  // the size could not be told (errno set).
  int64_t Size();

  // Stores path as the stream's path; always returns 1.
  int SetPath(const char* new_path);

  std::string path;
  FILE* fp;
  char mode[4];
  int64_t size;
  FILE* lock;        // second stream holding the lock, or null
  int created_mode;  // the mode Create's create gave the file, or -1
  int error;         // system error of the last failed write, close or read-back, or 0
};

#endif  // ZELBA_WRAPPERS_FILE_STREAM_H_
