// One open file of the C library's buffered streams, with the path it was
// opened by, so that the same file can be opened again in another mode.
#ifndef ZELBA_WRAPPERS_FILE_STREAM_H_
#define ZELBA_WRAPPERS_FILE_STREAM_H_

#include <cstdint>
#include <cstdio>
#include <string>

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
  // contents until Truncate, so the caller can check what it opened first.
  int Create(const char* path);

  // Open again with the stored path and a new mode; data still buffered for
  // writing reaches the system before the file is opened again.
  int Reopen(const char* new_mode);

  // Closes the stream if one is open and forgets the cached size.
  void Close();

  // Empties a regular file opened by Create.  Returns 1 on success, 0 on
  // failure (errno set).
  int Truncate();

  // Returns 1 when the stream is open and the seek succeeded, else 0.
  int Seek(int64_t offset, int origin);

  // Return the bytes transferred at the current position, or -1 when no
  // file is open.
  int64_t Read(void* dst, int64_t count);
  int64_t Write(const void* src, int64_t count);

  // Returns the file's size, measured once and cached (0 is measured again
  // each time), without moving the position; -1 when no file is open.
  int64_t Size();

  // Stores path as the stream's path; always returns 1.
  int SetPath(const char* new_path);

  std::string path;
  FILE* fp;
  char mode[4];
  int64_t size;
};

#endif  // ZELBA_WRAPPERS_FILE_STREAM_H_
