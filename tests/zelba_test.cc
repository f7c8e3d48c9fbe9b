#include "zelba.h"

#include <gtest/gtest.h>

#include <cstdint>

// Reads past the cache are only ever as aligned as this arithmetic makes
// them; Wine does not refuse a misaligned one, so this is where it shows.
TEST(CoverAlignedTest, CoversTheRangeWithWholeUnits) {
  constexpr int64_t GIB4 = int64_t{1} << 32;
  struct {
    const char* name;
    int64_t start;
    int64_t length;
    uint32_t alignment;
    int64_t covering_start;
    int64_t covering_length;
  } cases[] = {
      {"aligned start and length", 8192, 4096, 4096, 8192, 4096},
      {"aligned start, length inside one unit", 4096, 100, 4096, 4096, 4096},
      {"unaligned start 1000", 1000, 4194304, 4096, 0, 4198400},
      {"unaligned start 1000 in 512 units", 1000, 4194304, 512, 512, 4194816},
      {"range ending on a boundary", 1000, 7192, 4096, 0, 8192},
      {"range ending one past a boundary", 1000, 7193, 4096, 0, 12288},
      {"length 0 on a boundary", 8192, 0, 4096, 8192, 0},
      {"length 0 inside a unit", 1000, 0, 4096, 0, 4096},
      {"one byte before a boundary", 4095, 1, 4096, 0, 4096},
      {"one byte on a boundary", 4096, 1, 512, 4096, 512},
      {"past 4 GiB, unaligned", GIB4 + 1000, 4194304, 4096, GIB4, 4198400},
      {"past 4 GiB in 512 units", GIB4 + 4095, 1, 512, GIB4 + 3584, 512},
      {"crossing 4 GiB", GIB4 - 10, 20, 4096, GIB4 - 4096, 8192},
      {"unit of 1 leaves the range as it is", 1000, 77, 1, 1000, 77},
      // No position lies past the largest one: the last unit is cut there.
      {"the byte before the largest position", INT64_MAX - 1, 1, 4096, INT64_MAX - 4095, 4095},
      {"a block that ends at the largest position", INT64_MAX - 4194304, 4194304, 2097152,
       INT64_MAX - 6291455, 6291455},
  };
  for (const auto& c : cases) {
    const AlignedRange got = CoverAligned(c.start, c.length, c.alignment);
    EXPECT_EQ(got.start, c.covering_start) << c.name;
    EXPECT_EQ(got.length, c.covering_length) << c.name;
    // What the storage is asked for: whole units that hold the range.
    EXPECT_EQ(got.start % c.alignment, 0) << c.name;
    const bool cut = got.start + got.length == INT64_MAX;
    EXPECT_TRUE(got.length % c.alignment == 0 || cut) << c.name;
    EXPECT_LE(got.start, c.start) << c.name;
    EXPECT_GE(got.start + got.length, c.start + c.length) << c.name;
  }
}
