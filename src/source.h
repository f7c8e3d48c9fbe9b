// Where the blocks of a copy come from, one after the other: a plain file,
// read as it is, or the image a compressed file decodes to.  The block
// pipeline asks for each block into a work buffer it has freed, and takes
// it at the block's turn.
#ifndef ZELBA_SOURCE_H_
#define ZELBA_SOURCE_H_

#include <condition_variable>
#include <cstdint>
#include <bitset>
#include <mutex>

#include "decoders/decoder.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "verify_block.h"
#include "wrappers/file_stream.h"

// One block of the source, what filling it gave, and whether it went down
// ahead of its turn.  A block is asked for while the one before it goes to
// the storage, and judged at its turn, so that the run reads and reports as
// if it had been read then.
struct SourceBlock {
  unsigned char* data;
  int64_t start;    // where it begins in the source, or -1 for none yet
  uint32_t length;  // what it should hold; what it holds once filled
  bool asked;       // handed to the source to be filled
  bool filled;      // the source is done with it
  bool hole;        // the source holds it as a hole: zeros, not read
  int64_t got;      // bytes the fill delivered
  int error;        // the read's system error, when it fell short
  const char* failure;  // what decoding it found wrong, in words, or null
  int64_t consumed;     // bytes of the compressed file decoded by its end
  bool last;        // the source ends with it (it may be empty then)
  bool written;     // written, and handed to the storage, ahead of its turn
  InFlight flight;  // where it went then, and what that met
};

// How many blocks a source of n bytes takes: the last one may be short.
int64_t BlockCount(int64_t n);

// The length of block k of a source of n bytes: whole blocks, then what
// remains.
uint32_t BlockLength(int64_t n, int64_t k);

// Ends the process with "<path>: file changed while it was copied" and
// FAILURE_STATUS when file is no longer at version start (its size or
// times changed), and with the read error when that cannot be told.
void CheckSourceUnchanged(const FileStream& file, const FileVersion& start);

// Ends the run, before anything is written, when file is in none of the
// formats a decoder knows ("<path>: not a gzip, xz, zstd or bzip2 file"),
// cannot be read, or is damaged where its recorded size lies.  Returns its
// format, and sets *size to the image's size where the file records it,
// else to -1.
Format LookAtImage(FileStream& file, int64_t* size);

// The decoder of format for file, from its start; ends the run when its
// memory cannot be had.
Decoder* DecoderOrExit(Format format, FileStream& file);

class Source {
 public:
  // Without a decoder, the bytes of file, a plain file of size bytes at
  // version, as they are.  With one, which the source takes over, the
  // image it decodes file to, of size bytes where the file records that,
  // else -1: decoded on a thread of its own, into each block as soon as it
  // is asked for, ahead of the blocks' turns, or where no thread can be
  // had, when it is asked for.
  Source(FileStream& file, const FileVersion& version, int64_t size, Decoder* decoder);
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // How many bytes the source holds, or -1 when that is told only by its
  // end.
  int64_t size() const { return size_; }

  // Readies block to be asked for as block k: where it starts and the most
  // it can hold.
  void Expect(SourceBlock* block, int64_t k) const;

  // Asks for block, readied by Expect, to be filled.  Blocks are asked for
  // in their order.  A plain file is read at once; what the read met is
  // kept in block and told at its turn.
  void Ask(SourceBlock* block);

  // Waits until the source is done with block, asked for before.
  void Wait(SourceBlock* block);

  // At the block's turn, once waited for: the source must still be as it
  // was at the start, and a source that failed or ended early ends the
  // run with its message and FAILURE_STATUS, since a block that was not
  // read must not be written.
  void Take(const SourceBlock& block) const;

  // The image's size as far as block, filled, tells it: the share of the
  // compressed file decoded by the block's end.
  int64_t Estimate(const SourceBlock& block) const;

  // Returns true when the file is still at its version; false when it
  // changed or that cannot be told.
  bool Unchanged() const;

  // After the last block: the file must have ended there.  A file that
  // holds more than its size says, while its size and times stay as they
  // were (a /proc file), has not been copied whole: the run ends with
  // "<path>: file is longer than its measured size".  A decoded image
  // ended with its last block already, its last stream checked.
  void CheckEnded();

 private:
  // Reads or decodes block.
  void Fill(SourceBlock* block);
  void Decode(SourceBlock* block);
  // Looks at the cache of the blocks up to COLD_WINDOW past block k, the
  // next to be read.
  void LookAhead(int64_t k);
  // The decoder's thread: fills the blocks asked for, in turn.
  static void Work(void* source);

  FileStream& file_;
  const FileVersion& version_;
  int64_t size_;
  // The file's pages are left in the system's cache as the run found
  // them: a block none of whose pages were there before the first read is
  // let go once read.  Each block is looked at while the read of the
  // block COLD_WINDOW - 1 before it is still to come, since the system
  // reads ahead of each read into the pages of the blocks that follow
  // (8 MiB on a virtio disk, far less than the window); so the look keeps
  // no more and waits no longer for a source of any size.  Cold blocks
  // are told by index modulo COLD_WINDOW.
  static constexpr int64_t COLD_WINDOW = 16;
  std::bitset<COLD_WINDOW> cold_;
  int64_t looked_;  // the blocks before this one were looked at
  Decoder* decoder_;
  // The blocks asked for and not yet filled, oldest first, between the
  // pipeline and the decoder's thread.
  Thread* thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  SourceBlock* asked_[2];
  int waiting_;
  bool stopping_;
};

#endif  // ZELBA_SOURCE_H_
