#include "source.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/storage.h"
#include "progress.h"
#include "zelba.h"

int64_t BlockCount(int64_t n) { return (n + BLOCK_SIZE - 1) / BLOCK_SIZE; }

uint32_t BlockLength(int64_t n, int64_t k) {
  const int64_t left = n - k * BLOCK_SIZE;
  return static_cast<uint32_t>(left < BLOCK_SIZE ? left : BLOCK_SIZE);
}

// 1 when file is still at version start, 0 when it changed, -1 when its
// version cannot be told (errno set).
static int FileAt(const FileStream& file, const FileVersion& start) {
  FileVersion now;
  if (TellVersion(file.fp, &now) != 0) return -1;
  return now.size == start.size && now.modified == start.modified &&
         now.changed == start.changed;
}

// A source rewritten, cut, grown or touched while it is copied would leave
// a copy of no version of it: old blocks followed by new ones.  Where the
// copy is the source under a name the identity check cannot see through
// (an overlay mount), the first block written changes it, and the run
// stops before another lands.
void CheckSourceUnchanged(const FileStream& file, const FileVersion& start) {
  const int unchanged = FileAt(file, start);
  if (unchanged < 0) ExitWithFileError("read", file.path.c_str());
  if (unchanged) return;
  fprintf(stderr, "%s: file changed while it was copied\n", file.path.c_str());
  exit(FAILURE_STATUS);
}

Source::Source(FileStream& file, const FileVersion& version, int64_t size)
    : file_(file), version_(version), size_(size) {
  const int64_t blocks = BlockCount(size);
  cold_.resize(static_cast<size_t>(blocks));
  for (int64_t k = 0; k < blocks; ++k)
    cold_[static_cast<size_t>(k)] = !InCache(file.fp, k * BLOCK_SIZE, BlockLength(size, k));
}

Source::~Source() {}

void Source::Expect(SourceBlock* block, int64_t k) const {
  block->start = k * BLOCK_SIZE;
  block->length = BlockLength(size_, k);
  block->asked = false;
  block->filled = false;
  block->last = k + 1 == BlockCount(size_);
  block->written = false;
  block->flight = {};
}

void Source::Ask(SourceBlock* block) {
  block->asked = true;
  block->filled = true;
  block->hole = false;
  // A block that the file holds as a hole is zeros that the system would
  // only make up, in pages of its cache, to be read: they are laid here.
  const int64_t end = block->start + block->length;
  if (NextData(file_.fp, block->start, end) == end && file_.Seek(end, SEEK_SET)) {
    memset(block->data, 0, block->length);
    block->hole = true;
    block->got = block->length;
    block->error = 0;
    return;
  }
  block->got = file_.Read(block->data, block->length);
  block->error = block->got == block->length ? 0 : errno;
  if (block->got > 0 && cold_[static_cast<size_t>(block->start / BLOCK_SIZE)])
    LetCacheGo(file_.fp, block->start, block->got);
}

void Source::Wait(SourceBlock*) {}

void Source::Take(const SourceBlock& block) const {
  const bool whole = block.got == block.length;
  if (!whole && ferror(file_.fp)) {
    errno = block.error;
    ExitWithFileError("read", file_.path.c_str());
  }
  CheckSourceUnchanged(file_, version_);
  if (!whole) {
    fprintf(stderr, "%s: unexpected end of file\n", file_.path.c_str());
    exit(FAILURE_STATUS);
  }
  ShowStep("Reading...\n");
}

bool Source::Unchanged() const { return FileAt(file_, version_) == 1; }

void Source::CheckEnded() {
  unsigned char extra;
  const bool more = file_.Read(&extra, 1) != 0;
  if (ferror(file_.fp)) ExitWithFileError("read", file_.path.c_str());
  if (!more) return;
  fprintf(stderr, "%s: file is longer than its measured size\n", file_.path.c_str());
  exit(FAILURE_STATUS);
}
