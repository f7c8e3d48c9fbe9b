/*
 * Checks which blocks of a copy serve as witnesses and that their digests can be fetched by block
 * number. Walking with Next and asking IsWitness must give the same set: block 0 and the powers of
 * two below the last block.
 */
#include "witness_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "digest.h"
#include "test_util.h"

namespace {

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

uint64_t DigestOf(const std::string& s) {
  Digest d;
  d.Add(Bytes(s), s.size());
  return d.Value();
}

TEST(WitnessBlocksTest, TheFirstBlockAndPowersOfTwoBeforeTheLast) {
  const struct {
    const char* name;
    int64_t blocks;
    std::vector<int64_t> witnesses;
  } cases[] = {
      {"no block", 0, {}},
      {"one block, which is the last", 1, {}},
      {"two blocks: the first", 2, {0}},
      {"three blocks", 3, {0, 1}},
      {"five blocks: 4 is the last", 5, {0, 1, 2}},
      {"six blocks", 6, {0, 1, 2, 4}},
      {"1 GiB: 256 blocks", 256, {0, 1, 2, 4, 8, 16, 32, 64, 128}},
      {"257 blocks: 256 is the last", 257, {0, 1, 2, 4, 8, 16, 32, 64, 128}},
      {"8 EiB less a block: every power of two", INT64_MAX / 0x400000,
       [] {
         std::vector<int64_t> all = {0};
         // The count is 2^41 - 1, so the last power listed is 2^40, and doubling it once more
         // stays far from overflow.
         for (int64_t k = 1; k < INT64_MAX / 0x400000 - 1; k *= 2) all.push_back(k);
         return all;
       }()},
  };
  for (const auto& c : cases) {
    WitnessBlocks witnesses(c.blocks);
    std::vector<int64_t> seen;
    // Next starts from -1 and returns a negative number when no witness is left.
    for (int64_t k = witnesses.Next(-1); k >= 0; k = witnesses.Next(k)) seen.push_back(k);
    EXPECT_EQ(seen, c.witnesses) << c.name;
    // The cap keeps the largest case from looping about 2^41 times.
    for (int64_t k = 0; k < c.blocks && k < 300; ++k) {
      const bool listed = std::find(seen.begin(), seen.end(), k) != seen.end();
      EXPECT_EQ(IsWitness(k, c.blocks), listed) << c.name << ", block " << k;
    }
  }
}

TEST(WitnessBlocksTest, KeepsADigestOfEachWitnessOnly) {
  const std::string first = Pattern(1000, 1), second = Pattern(1000, 2);
  WitnessBlocks witnesses(6);
  witnesses.Keep(0, Bytes(first), 1000);
  witnesses.Keep(3, Bytes(second), 1000);  // not a witness: kept nowhere
  witnesses.Keep(4, Bytes(second), 1000);
  EXPECT_EQ(witnesses.DigestOf(0), DigestOf(first));
  EXPECT_EQ(witnesses.DigestOf(4), DigestOf(second));
  // Block 2 is a witness of six blocks, yet reads as 0 until it is kept.
  EXPECT_EQ(witnesses.DigestOf(2), 0u) << "block 2 was never kept";
}

}  // namespace
