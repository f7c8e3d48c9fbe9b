#include "copy_blocks.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/interrupts.h"
#include "platform/storage.h"
#include "progress.h"
#include "verify_block.h"
#include "zelba.h"

void PrintFailedRange(int64_t source_pos, uint32_t length) {
  fprintf(stderr, "COMPARE ERROR!! [%08" PRIX64 "-%08" PRIX64 "]\n", source_pos,
          source_pos + length - 1);
}

// What every block of one run shares.
struct Road {
  Source& source;
  FileStream& dest;
  int64_t offset;  // where the copy of the source's first byte lands
  int64_t room;    // how many bytes dest holds from its start, offset at least
};

void ExitTooSmall(const FileStream& dest, int64_t room, int64_t end) {
  fprintf(stderr, "Error: destination is too small (%s)\n", dest.path.c_str());
  fprintf(stderr, "%s: holds %" PRId64 " bytes, the copy needs %" PRId64 "\n",
          dest.path.c_str(), room, end);
  exit(FAILURE_STATUS);
}

// Where the source's size was not known before the copy began, a block
// that would pass the end of the destination is refused before it is
// written.
static bool Fits(const Road& road, const SourceBlock& block) {
  return block.start + block.length <= road.room - road.offset;
}

// A block goes down in pieces of this size, each sent on its way to the
// storage once written, so that the storage takes one while the next is
// written.  Whole pieces of zeros stay whole granules of holes.  A block
// that is a hole goes down at once: nothing is sent on, and a device
// zeroes it in one request.
constexpr uint32_t WRITE_PIECE = 1024 * 1024;
static_assert(WRITE_PIECE % HOLE_GRANULE == 0, "a piece holds whole granules");

// Writes block at offset, with its zeros as holes when sparse.  Stops at
// the first piece the system refused, so that nothing lands beyond it; why
// is kept in dest.error.  The position is set each time, since the block
// before may have been written again after this one went down.
static void WriteBlock(FileStream& dest, const SourceBlock& block, int64_t offset,
                       bool sparse) {
  if (!dest.Seek(offset, SEEK_SET)) ExitWithFileError("seek", dest.path.c_str());
  const uint32_t whole = sparse && block.hole ? block.length : WRITE_PIECE;
  for (uint32_t at = 0; at < block.length; at += whole) {
    const uint32_t piece = block.length - at < whole ? block.length - at : whole;
    const int64_t written = sparse ? dest.WriteSparse(block.data + at, piece)
                                   : dest.Write(block.data + at, piece);
    if (written < 0) ExitWithFileError("seek", dest.path.c_str());
    if (written != piece) return;
    if (StartWriteBack(dest.fp, offset + at, piece) != 0) {
      dest.error = errno;
      return;
    }
  }
}

// The next block goes to the storage while this one, at offset, is read
// back, where that cannot touch the proof: this block went down whole,
// the next one was read whole from the source as it was at the start, and
// this block is read back past the system's cache, so that the next one's
// pages, on their way to the storage, cannot answer for it.  Anything
// that went wrong with the next block is its own, told at its turn.
// Returns true when the next block went down.
static bool WriteAhead(Road& road, const SourceBlock& block, int64_t offset,
                       SourceBlock* next) {
  FileStream& dest = road.dest;
  // The source's version is asked last: on a network or FUSE source it is
  // a round trip to the server, not worth paying where nothing goes ahead.
  if (next == nullptr || dest.error != 0) return false;
  road.source.Wait(next);
  if (next->got != next->length || next->length == 0 || next->error != 0 ||
      next->failure != nullptr || !Fits(road, *next) ||
      !ReadBackPassesCache(dest.fp, offset, block.length) || !road.source.Unchanged())
    return false;
  const int64_t at = road.offset + next->start;
  next->written = true;
  // A block of data goes down past the cache where the copy takes that:
  // nothing is copied into the cache, and nothing is let go of after.  Its
  // zeros would be written there rather than left as holes, so a block
  // that holds some goes the cache's way.
  if (!HoldsZeroGranule(next->data, next->length) &&
      StartDirectWrite(dest.fp, next->data, at, next->length)) {
    next->flight = {at, next->length, 0};
    return true;
  }
  WriteBlock(dest, *next, at, true);
  next->flight = {at, next->length, dest.error};
  dest.error = 0;
  return true;
}

// Waits until block, written ahead, has reached the storage, and keeps in
// block->flight what it met on its way.
static void Land(FileStream& dest, SourceBlock* block) {
  const int direct = FinishDirectWrite();
  if (block->flight.fault == 0) block->flight.fault = direct;
  WaitForInFlight(dest, &block->flight);
}

// Copies one block just taken, with one rewrite when the first copy does
// not compare.  While the first copy goes to the storage, next (when there
// is one) is read from the source, and, where it may, written after it.
static void CopyBlock(Road& road, const SourceBlock& block, SourceBlock* next) {
  FileStream& dest = road.dest;
  const int64_t offset = road.offset + block.start;
  int cause = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The next block, on its way, reaches the storage before this one is
    // written again, so that what it met is told to it, not to the rewrite.
    if (attempt == 1 && next != nullptr && next->written) Land(dest, next);
    dest.error = 0;
    // Zeros go down as holes the first time; a rewrite must not lean on
    // what just failed, and writes every byte.  A block written ahead past
    // the cache may still be on its way.
    if (attempt == 0 && block.written) {
      const int direct = FinishDirectWrite();
      dest.error = block.flight.fault != 0 ? block.flight.fault : direct;
    } else
      WriteBlock(dest, block, offset, attempt == 0);
    ShowStep("Writing...\n");
    if (attempt == 0 && next != nullptr && !next->asked) road.source.Ask(next);
    HandOver(dest, offset, block.length);
    // A rewrite goes down before anything further: the next block, when
    // it is on its way already, stays where it is, and none after it.
    const bool ahead = attempt == 0 && WriteAhead(road, block, offset, next);
    const int proved = VerifyBlock(block.data, dest, block.length, offset,
                                   ahead ? &next->flight : nullptr);
    if (proved) {
      if (attempt == 1) BlockRewritten(block.start, block.length);
      return;
    }
    if (dest.error != 0) cause = dest.error;
  }
  PrintFailedRange(block.start, block.length);
  // A block the system refused is not a faulty medium: say why.
  if (cause != 0) {
    errno = cause;
    perror(dest.path.c_str());
  }
  exit(FAILURE_STATUS);
}

void CheckNotInterrupted(const FileStream& dest, int64_t proved, int64_t written) {
  const int signal = PendingInterrupt();
  if (signal == 0) return;
  fprintf(stderr, "Error: interrupted (%s)\n", dest.path.c_str());
  fprintf(stderr,
          "%s: the first %" PRId64 " bytes of the source are proved there; nothing past %" PRId64
          " was written\n",
          dest.path.c_str(), proved, written);
  ExitByInterrupt(signal);
}

// Between two blocks: the one before now is proved, and now may be on its
// way already, written ahead; it lands before the run ends.
static void StopIfInterrupted(Road& road, SourceBlock* now) {
  if (PendingInterrupt() == 0) return;
  if (now->written) Land(road.dest, now);
  CheckNotInterrupted(road.dest, now->start, now->written ? now->start + now->length : now->start);
}

int64_t CopyBlocks(Source& source, FileStream& dest, int64_t offset, int64_t room,
                   unsigned char* const buffers[2], WitnessBlocks* witnesses) {
  Road road = {source, dest, offset, room};
  SourceBlock slot[2] = {};
  for (int i = 0; i < 2; ++i) {
    slot[i].data = buffers[i];
    slot[i].start = -1;
  }
  for (int64_t k = 0;; ++k) {
    SourceBlock& now = slot[k % 2];
    if (now.start != k * BLOCK_SIZE) source.Expect(&now, k);
    StopIfInterrupted(road, &now);
    if (!now.asked) source.Ask(&now);
    source.Wait(&now);
    source.Take(now);
    // Only an image whose end fell on a block's end ends with an empty
    // block.
    if (now.length == 0) {
      witnesses->End(k);
      return now.start;
    }
    if (!now.written && !Fits(road, now)) {
      const int64_t end = now.start + now.length;
      ExitTooSmall(dest, room, end > INT64_MAX - offset ? INT64_MAX : offset + end);
    }
    SourceBlock* next = nullptr;
    if (!now.last) {
      next = &slot[(k + 1) % 2];
      if (next->start != (k + 1) * BLOCK_SIZE) source.Expect(next, k + 1);
    }
    CopyBlock(road, now, next);
    witnesses->Keep(k, now.data, now.length);
    if (source.size() < 0) EstimateTotal(now.last ? now.start + now.length : source.Estimate(now));
    BlockProved(now.length);
    if (now.last) {
      witnesses->End(k + 1);
      return now.start + now.length;
    }
    // The next block is on its way already: this block's buffer takes the
    // one after it.
    if (next->written && !next->last) {
      source.Expect(&now, k + 2);
      source.Ask(&now);
    }
  }
}
