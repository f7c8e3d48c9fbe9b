/*
 * Keeps one digest per witness as the blocks go by and lists the witnesses afterwards. Where the
 * count starts as -1, End must come before Next, which otherwise returns -1 at once.
 */
#include "witness_blocks.h"

#include "digest.h"

bool IsWitness(int64_t k, int64_t blocks) {
  return k >= 0 && k < blocks - 1 && (k & (k - 1)) == 0;
}

WitnessBlocks::WitnessBlocks(int64_t blocks) : blocks_(blocks), digest_{} {}

// The bit length of k: 0 gives slot 0, 1 gives 1, 8 gives 4.
int WitnessBlocks::SlotOf(int64_t k) {
  int slot = 0;
  for (; k > 0; k >>= 1) ++slot;
  return slot;
}

void WitnessBlocks::Keep(int64_t k, const unsigned char* data, uint32_t length) {
  if (!IsWitness(k, blocks_ < 0 ? INT64_MAX : blocks_)) return;
  Digest digest;
  digest.Add(data, length);
  digest_[SlotOf(k)] = digest.Value();
}

int64_t WitnessBlocks::Next(int64_t k) const {
  const int64_t next = k < 1 ? k + 1 : 2 * k;
  return IsWitness(next, blocks_) ? next : -1;
}

uint64_t WitnessBlocks::DigestOf(int64_t k) const { return digest_[SlotOf(k)]; }
