#include "wrappers/file_stream.h"

#include <errno.h>
#include <cstring>

#include "platform.h"

FileStream::FileStream() : fp(nullptr), mode(), size(0) {}

FileStream::~FileStream() { Close(); }

// Shared by Open and Create once the system has answered the open.
static int Adopt(FileStream* stream, FILE* opened, const char* path,
                 const char* mode) {
  if (opened == nullptr) {
    int saved = errno;
    fprintf(stderr, "Error: file open (%s)\n", path);
    errno = saved;
    return 0;
  }
  stream->fp = opened;
  snprintf(stream->mode, sizeof(stream->mode), "%s", mode);
  return stream->SetPath(path);
}

int FileStream::Open(const char* new_path, const char* new_mode) {
  Close();
  return Adopt(this, fopen(new_path, new_mode), new_path, new_mode);
}

int FileStream::Create(const char* new_path) {
  Close();
  return Adopt(this, OpenForCreate(new_path), new_path, "wb");
}

int FileStream::Reopen(const char* new_mode) {
  // Open may replace path, so it must not read from it while doing so.
  std::string same = path;
  return Open(same.c_str(), new_mode);
}

void FileStream::Close() {
  if (fp != nullptr) {
    fclose(fp);
    fp = nullptr;
  }
  size = 0;
}

int FileStream::Truncate() {
  if (fp == nullptr || fflush(fp) != 0) return 0;
  return TruncateFile(fp) == 0 ? 1 : 0;
}

int FileStream::Seek(int64_t offset, int origin) {
  if (fp == nullptr) return 0;
  return SeekPosition(fp, offset, origin) == 0 ? 1 : 0;
}

int64_t FileStream::Read(void* dst, int64_t count) {
  if (fp == nullptr) return -1;
  return static_cast<int64_t>(fread(dst, 1, static_cast<size_t>(count), fp));
}

int64_t FileStream::Write(const void* src, int64_t count) {
  if (fp == nullptr) return -1;
  return static_cast<int64_t>(fwrite(src, 1, static_cast<size_t>(count), fp));
}

int64_t FileStream::Size() {
  if (fp == nullptr) return -1;
  if (size != 0) return size;
  int64_t here = TellPosition(fp);
  SeekPosition(fp, 0, SEEK_END);
  int64_t end = TellPosition(fp);
  SeekPosition(fp, here, SEEK_SET);
  size = end < 0 ? 0 : end;
  return size;
}

int FileStream::SetPath(const char* new_path) {
  path = new_path;
  return 1;
}
