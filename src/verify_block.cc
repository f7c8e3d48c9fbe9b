#include "verify_block.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "digest.h"
#include "platform/files.h"
#include "platform/storage.h"
#include "progress.h"
#include "zelba.h"

// Through the cache the storage is asked for the whole block at once, and
// the read-back takes it in pieces small enough to stay in the processor's
// cache next to the work buffer while they are compared.  Past the cache
// each read waits for the storage, which takes one large read in parts at
// once: the block is read whole.
constexpr size_t COMPARE_CHUNK = 256 * 1024;

alignas(MAX_STORAGE_ALIGNMENT) static unsigned char
    read_back[BLOCK_SIZE + 2 * MAX_STORAGE_ALIGNMENT];

// Nothing is read or written through the new stream before it is known to
// be the file the run began with.
static void ReopenOrExit(FileStream& file, const char* mode) {
  const bool opened = file.Reopen(mode);
  if (!file.Replaced()) {
    if (!opened) ExitWithSystemError(file.path.c_str());
    return;
  }
  fprintf(stderr, "Error: destination was replaced (%s)\n", file.path.c_str());
  exit(FAILURE_STATUS);
}

static void SeekOrExit(FileStream& file, int64_t position) {
  if (!file.Seek(position, SEEK_SET)) ExitWithFileError("seek", file.path.c_str());
}

[[noreturn]] static void ExitWithNoWayToStorage(const FileStream& file) {
  fprintf(stderr, "Error: the copy cannot be read back from its storage (%s)\n",
          file.path.c_str());
  exit(FAILURE_STATUS);
}

// A proof read from a cache would prove nothing about the storage.
static StorageRead ReachStorageOrExit(FileStream& file, int64_t offset, uint32_t length) {
  StorageRead how;
  const int reached = ReachStorage(file.fp, offset, length, &how);
  if (reached < 0) file.error = errno;
  if (reached == 0) ExitWithNoWayToStorage(file);
  return how;
}

// Reads the length bytes at offset back from the storage and hands them
// to take piece by piece, until take returns false.  Returns true when
// every piece arrived and was taken; end of file or a read error first
// counts as a difference, and a read error is kept in file.error.
template <typename Take>
static bool ReadBack(FileStream& file, int64_t offset, uint32_t length, Take take) {
  if (length == 0) return true;
  const StorageRead how = ReachStorageOrExit(file, offset, length);
  if (file.error != 0) return false;
  bool whole = true;
  for (uint32_t done = 0; done < length && whole;) {
    const size_t chunk = how.direct ? BLOCK_SIZE : COMPARE_CHUNK;
    size_t want = length - done < chunk ? length - done : chunk;
    size_t got;
    const unsigned char* bytes = ReadStorage(file.fp, how, offset + done, want, read_back, &got);
    // Some file systems take the turn to reads past the cache and then
    // refuse each such read (an overlay over ramfs; the last page below
    // the largest position): there is no read that reaches the storage.
    if (bytes == nullptr && how.direct && errno == EINVAL) ExitWithNoWayToStorage(file);
    if (bytes == nullptr) file.error = errno;
    whole = bytes != nullptr && got == want && take(bytes, done, want);
    done += static_cast<uint32_t>(want);
  }
  // Whatever the outcome, the storage holds what was read back: a cache
  // of it would only push out what other programs keep there.
  LetCacheGo(file.fp, offset, length);
  return whole;
}

// Returns true when the storage holds exactly data[0, length) at offset.
static bool StorageMatches(FileStream& file, const unsigned char* data, uint32_t length,
                           int64_t offset) {
  return ReadBack(file, offset, length,
                  [data](const unsigned char* bytes, uint32_t at, size_t n) {
                    return memcmp(bytes, data + at, n) == 0;
                  });
}

void HandOver(FileStream& file, int64_t offset, uint32_t length) {
  if (file.error == 0 && WriteBack(file.fp, offset, length) != 0) file.error = errno;
}

bool WaitForInFlight(FileStream& file, InFlight* ahead) {
  if (WriteBack(file.fp, ahead->offset, ahead->length) == 0) return false;
  if (ahead->fault == 0) ahead->fault = errno;
  return true;
}

int VerifyBlock(const unsigned char* data, FileStream& file, uint32_t length,
                int64_t offset, InFlight* ahead) {
  int64_t resume = TellPosition(file.fp);
  if (resume < 0) ExitWithFileError("seek", file.path.c_str());
  int result = 1;
  // Closing the copy hands the block only to the system's cache, and
  // HandOver made the storage take it before it is read back from there.
  ReopenOrExit(file, "rb");
  ShowStep("Compare...\n");
  // What the system refused to take, in the write, its write-back or the
  // close that handed the block over, is not proved by what it reads back.
  const bool handed_over = file.error == 0;
  bool matches = handed_over && StorageMatches(file, data, length, offset);
  if (!matches && handed_over && file.error != 0 && ahead != nullptr &&
      WaitForInFlight(file, ahead)) {
    file.error = 0;
    matches = StorageMatches(file, data, length, offset);
  }
  if (!matches) {
    ShowStep("X X X X X\n");
    result = 0;
    resume = offset;
  }
  ReopenOrExit(file, "rb+");
  SeekOrExit(file, resume);
  return result;
}

int StillOnStorage(FileStream& file, uint32_t length, int64_t offset, uint64_t digest) {
  ReopenOrExit(file, "rb");
  Digest read;
  const bool whole = ReadBack(file, offset, length,
                              [&read](const unsigned char* bytes, uint32_t, size_t n) {
                                read.Add(bytes, n);
                                return true;
                              });
  ReopenOrExit(file, "rb+");
  return whole && read.Value() == digest ? 1 : 0;
}
