#include "source.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/storage.h"
#include "progress.h"
#include "zelba.h"

// Counted without n + BLOCK_SIZE - 1, which a size near the largest
// position would overflow.
int64_t BlockCount(int64_t n) { return n / BLOCK_SIZE + (n % BLOCK_SIZE != 0 ? 1 : 0); }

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

[[noreturn]] static void ExitWithDamage(const char* path, const char* words) {
  fprintf(stderr, "Error: file read (%s)\n%s: %s\n", path, path, words);
  exit(FAILURE_STATUS);
}

Format LookAtImage(FileStream& file, int64_t* size) {
  Format format = Format::GZIP;
  const int known = TellFormat(file, &format);
  if (known < 0) ExitWithFileError("read", file.path.c_str());
  if (known == 0) ExitWithDamage(file.path.c_str(), "not a gzip, xz, zstd or bzip2 file");
  const char* failure = nullptr;
  if (RecordedSize(file, format, size, &failure)) return format;
  if (failure == nullptr) ExitWithFileError("read", file.path.c_str());
  ExitWithDamage(file.path.c_str(), failure);
}

Decoder* DecoderOrExit(Format format, FileStream& file) {
  Decoder* decoder = Decoder::New(format, file);
  if (decoder == nullptr) ExitWithDamage(file.path.c_str(), NO_MEMORY);
  return decoder;
}

Source::Source(FileStream& file, const FileVersion& version, int64_t size, Decoder* decoder)
    : file_(file), version_(version), size_(size), cold_(), looked_(0), decoder_(decoder),
      thread_(nullptr), asked_{}, waiting_(0), stopping_(false) {
  if (decoder_ != nullptr) {
    // The compressed file is looked at once, as a whole: its pieces are
    // not the image's blocks.
    if (!InCache(file.fp, 0, version.size)) decoder_->LetReadGo();
    thread_ = StartThread(Work, this);
    // A failure is told at the first block's turn.
    if (thread_ == nullptr) decoder_->WithoutThreads();
    return;
  }
  LookAhead(0);
}

void Source::LookAhead(int64_t k) {
  const int64_t blocks = BlockCount(size_);
  for (; looked_ < blocks && looked_ < k + COLD_WINDOW; ++looked_)
    cold_[static_cast<size_t>(looked_ % COLD_WINDOW)] =
        !InCache(file_.fp, looked_ * BLOCK_SIZE, BlockLength(size_, looked_));
}

Source::~Source() {
  if (thread_ != nullptr) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    JoinThread(thread_);
  }
  delete decoder_;
}

void Source::Expect(SourceBlock* block, int64_t k) const {
  block->start = k * BLOCK_SIZE;
  // An image whose size is told only by its end may hold a whole block
  // more.
  block->length = size_ < 0 ? BLOCK_SIZE : BlockLength(size_, k);
  block->asked = false;
  block->filled = false;
  block->last = size_ >= 0 && k + 1 >= BlockCount(size_);
  block->written = false;
  block->flight = {};
}

void Source::Ask(SourceBlock* block) {
  block->asked = true;
  if (thread_ == nullptr) {
    Fill(block);
    block->filled = true;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_[waiting_++] = block;
  }
  changed_.notify_all();
}

void Source::Wait(SourceBlock* block) {
  if (thread_ == nullptr) return;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [block] { return block->filled; });
}

void Source::Work(void* source) {
  Source& s = *static_cast<Source*>(source);
  std::unique_lock<std::mutex> lock(s.mutex_);
  for (;;) {
    // With no block to fill, the decoder is handed more of the file, so
    // that its own threads go on meanwhile.
    while (s.waiting_ == 0 && !s.stopping_) {
      lock.unlock();
      const bool took = s.decoder_->Prime();
      lock.lock();
      if (!took) s.changed_.wait(lock, [&s] { return s.waiting_ > 0 || s.stopping_; });
    }
    if (s.stopping_) return;
    SourceBlock* block = s.asked_[0];
    lock.unlock();
    s.Fill(block);
    lock.lock();
    s.asked_[0] = s.asked_[1];
    --s.waiting_;
    block->filled = true;
    s.changed_.notify_all();
  }
}

void Source::Fill(SourceBlock* block) {
  block->hole = false;
  block->error = 0;
  block->failure = nullptr;
  if (decoder_ != nullptr) {
    Decode(block);
    return;
  }
  const int64_t k = block->start / BLOCK_SIZE;
  LookAhead(k);
  // A block that the file holds as a hole is zeros that the system would
  // only make up, in pages of its cache, to be read: they are laid here.
  const int64_t end = block->start + block->length;
  if (NextData(file_.fp, block->start, end) == end && file_.Seek(end, SEEK_SET)) {
    memset(block->data, 0, block->length);
    block->hole = true;
    block->got = block->length;
    return;
  }
  block->got = file_.Read(block->data, block->length);
  block->error = block->got == block->length ? 0 : errno;
  if (block->got > 0 && cold_[static_cast<size_t>(k % COLD_WINDOW)])
    LetCacheGo(file_.fp, block->start, block->got);
}

void Source::Decode(SourceBlock* block) {
  const size_t made = decoder_->Decode(block->data, block->length);
  // The last block of a recorded size is the image's end only once the
  // decoder has checked what follows it: the last check, and that no more
  // comes.
  bool longer = false;
  if (block->last && made == block->length && !decoder_->ended()) {
    unsigned char extra;
    longer = decoder_->Decode(&extra, 1) != 0;
  }
  block->got = static_cast<int64_t>(made);
  block->consumed = decoder_->consumed();
  if (size_ < 0 && decoder_->ended()) {
    block->length = static_cast<uint32_t>(made);
    block->last = true;
  }
  block->error = decoder_->read_error();
  block->failure = decoder_->failure();
  if (block->error != 0 || block->failure != nullptr) return;
  if (longer)
    block->failure = "the image is longer than its recorded size";
  else if (made < block->length || (block->last && !decoder_->ended()))
    block->failure = "the image is shorter than its recorded size";
}

void Source::Take(const SourceBlock& block) const {
  if (decoder_ != nullptr) {
    // A compressed file that changed makes a damaged stream of it: the
    // change is what tells.
    CheckSourceUnchanged(file_, version_);
    if (block.error != 0) {
      errno = block.error;
      ExitWithFileError("read", file_.path.c_str());
    }
    if (block.failure != nullptr) ExitWithDamage(file_.path.c_str(), block.failure);
    if (block.length > 0) ShowStep("Reading...\n");
    return;
  }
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
  if (block.length > 0) ShowStep("Reading...\n");
}

int64_t Source::Estimate(const SourceBlock& block) const {
  const int64_t made = block.start + block.length;
  if (block.consumed <= 0) return made;
  const double share = static_cast<double>(block.consumed) / static_cast<double>(version_.size);
  const int64_t estimate = static_cast<int64_t>(static_cast<double>(made) / share);
  // More is to come: the block was not the last.
  return estimate > made ? estimate : made + 1;
}

bool Source::Unchanged() const { return FileAt(file_, version_) == 1; }

void Source::CheckEnded() {
  if (decoder_ != nullptr) return;
  unsigned char extra;
  const bool more = file_.Read(&extra, 1) != 0;
  if (ferror(file_.fp)) ExitWithFileError("read", file_.path.c_str());
  if (!more) return;
  fprintf(stderr, "%s: file is longer than its measured size\n", file_.path.c_str());
  exit(FAILURE_STATUS);
}
