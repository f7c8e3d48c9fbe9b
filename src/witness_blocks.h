// Blocks of the copy that are read back from the storage once more after
// the last block was proved.  A medium that claims more room than it has
// and wraps its addresses (counterfeit sticks and cards) lays later blocks
// over earlier ones after those were proved, and each block's own proof
// passes; the witnesses see it.
#ifndef ZELBA_WITNESS_BLOCKS_H_
#define ZELBA_WITNESS_BLOCKS_H_

#include <cstdint>

// Returns true when block k of a copy of blocks blocks is a witness: block
// 0, where every wrap of a medium smaller than the copy lands first, and
// every block whose index is a power of two, where a lost high address
// bit lands, up to but not including the last block, which was proved
// after everything else.
bool IsWitness(int64_t k, int64_t blocks);

// What each witness held when it was proved, as a digest, so that neither
// the source nor the block needs to be read again.
class WitnessBlocks {
 public:
  // A copy of blocks blocks, or of -1 where that is known only at its end.
  explicit WitnessBlocks(int64_t blocks);

  // Tells, once the copy ended, that it took blocks blocks.
  void End(int64_t blocks) { blocks_ = blocks; }

  // Keeps the digest of block k, the length bytes at data, when it is a
  // witness, or may be one where the count is not known yet; does nothing
  // for other blocks.
  void Keep(int64_t k, const unsigned char* data, uint32_t length);

  // The witnesses in turn, lowest first: Next(-1) is the first, Next(k)
  // the one after k, and -1 past the last.
  int64_t Next(int64_t k) const;

  // The digest kept for witness k.
  uint64_t DigestOf(int64_t k) const;

 private:
  // Block 0 and one power of two per bit of a block index.
  static constexpr int SLOTS = 64;
  static int SlotOf(int64_t k);

  int64_t blocks_;
  uint64_t digest_[SLOTS];
};

#endif  // ZELBA_WITNESS_BLOCKS_H_
