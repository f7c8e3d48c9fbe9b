#include "verify_block.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "wrappers/work_buffer.h"
#include "zelba.h"

// Big enough that each read-back call moves a good stretch of the block,
// small enough to stay in the processor's cache next to the work buffer.
constexpr size_t COMPARE_CHUNK = 256 * 1024;

alignas(BUFFER_ALIGNMENT) static unsigned char read_back[COMPARE_CHUNK];

// Nothing is read or written through the new stream before it is known to
// be the file the run began with.
static void ReopenOrExit(FileStream& file, const char* mode) {
  if (!file.Reopen(mode)) ExitWithSystemError(file.path.c_str());
  if (!file.Replaced()) return;
  fprintf(stderr, "Error: destination was replaced (%s)\n", file.path.c_str());
  exit(FAILURE_STATUS);
}

static void SeekOrExit(FileStream& file, int64_t position) {
  if (!file.Seek(position, SEEK_SET)) ExitWithFileError("seek", file.path.c_str());
}

// Returns true when the file holds exactly data[0, length) from its current
// position on; end of file or a read error first counts as a difference,
// and a read error is kept in file.error.
static bool FileMatches(FileStream& file, const unsigned char* data, uint32_t length) {
  for (uint32_t done = 0; done < length;) {
    size_t want = length - done < COMPARE_CHUNK ? length - done : COMPARE_CHUNK;
    if (fread(read_back, 1, want, file.fp) != want) {
      if (ferror(file.fp)) file.error = errno;
      return false;
    }
    if (memcmp(read_back, data + done, want) != 0) return false;
    done += static_cast<uint32_t>(want);
  }
  return true;
}

int VerifyBlock(const unsigned char* data, FileStream& file, uint32_t length,
                int64_t offset) {
  int64_t resume = TellPosition(file.fp);
  if (resume < 0) ExitWithFileError("seek", file.path.c_str());
  int result = 1;
  ReopenOrExit(file, "rb");
  // Read back exactly what was asked: a buffer of the C library's own
  // would read ahead, which fails near the largest file position, and is
  // one more copy of every byte.
  setvbuf(file.fp, nullptr, _IONBF, 0);
  SeekOrExit(file, offset);
  fputs("Compare...\n", stdout);
  // What the system refused to take, in the write or in the close that
  // handed the block over, is not proved by what it reads back.
  if (file.error != 0 || !FileMatches(file, data, length)) {
    fputs("X X X X X\n", stdout);
    result = 0;
    resume = offset;
  }
  ReopenOrExit(file, "rb+");
  SeekOrExit(file, resume);
  return result;
}
