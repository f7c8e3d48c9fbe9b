/*
 * Checks the text of the progress report against fixed tables of byte counts, rates and expected
 * strings, with no copy run and no clock read. Sizes are tested alone first, then inside the
 * status line and the closing summary, which both print them in the same form.
 */
#include "progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

constexpr int64_t MiB = 1 << 20;
// The shift is done in int before widening; 30 is the largest shift of 1 that a 32-bit int holds.
constexpr int64_t GiB = 1 << 30;

// The unit follows the rounded figure: GiB - MiB / 20 is about 1023.95 MiB, which would round to
// 1024.0, so GiB is expected already.
TEST(ProgressTextTest, SizesInMibBelowAGibAndInGibFromThere) {
  struct {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0.0 MiB"},
      {MiB / 20, "0.0 MiB"},  // 52428 bytes, just under 0.05 MiB
      {MiB / 20 + 1, "0.1 MiB"},
      {148 * MiB, "148.0 MiB"},
      {1023 * MiB + 9 * MiB / 10, "1023.9 MiB"},
      {GiB - MiB / 20, "1.0 GiB"},  // never "1024.0 MiB"
      {GiB, "1.0 GiB"},
      {5 * GiB / 2, "2.5 GiB"},
      {5120 * GiB, "5120.0 GiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(SizeText(c.bytes), c.text) << c.bytes;
}

// Rounding down keeps 100 % for a finished copy. Near INT64_MAX, done * 100 would overflow and a
// double cannot tell the last byte. Time rounds up to whole seconds, then drops them from hours
// on: 7168 s gives 1 h 59 min.
TEST(ProgressTextTest, StatusLineRoundsTheShareDownAndTheTimeUp) {
  const double rate = 85.3 * MiB;
  struct {
    const char* name;
    int64_t done;
    int64_t total;
    double rate;
    const char* line;
  } cases[] = {
      {"half way", 148 * MiB, 300 * MiB, rate,
       "  148.0 MiB of 300.0 MiB (49 %), 85.3 MiB/s, 2 s left"},
      {"one byte short is not all", 300 * MiB - 1, 300 * MiB, rate,
       "  300.0 MiB of 300.0 MiB (99 %), 85.3 MiB/s, 1 s left"},
      {"all", 300 * MiB, 300 * MiB, rate,
       "  300.0 MiB of 300.0 MiB (100 %), 85.3 MiB/s, 0 s left"},
      {"minutes", 0, 90 * MiB, 1.0 * MiB, "  0.0 MiB of 90.0 MiB (0 %), 1.0 MiB/s, 1 min 30 s left"},
      {"hours", GiB, 8 * GiB, 1.0 * MiB,
       "  1.0 GiB of 8.0 GiB (12 %), 1.0 MiB/s, 1 h 59 min left"},
      {"the largest source, one byte short", INT64_MAX - 1, INT64_MAX, 1e12,
       "  8589934592.0 GiB of 8589934592.0 GiB (99 %), 953674.3 MiB/s, 1 s left"},
      {"the largest source, a third", INT64_MAX / 3, INT64_MAX, 1e18,
       "  2863311530.7 GiB of 8589934592.0 GiB (33 %), 953674316406.2 MiB/s, 7 s left"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusLine(c.done, c.total, c.rate), c.line) << c.name;
}

TEST(ProgressTextTest, SummaryTellsTheSizeTheTimeAndTheRate) {
  EXPECT_EQ(SummaryLine(300 * MiB, 3.5), "300.0 MiB copied and proved in 3.5 s (85.7 MiB/s)");
  EXPECT_EQ(SummaryLine(3 * GiB, 30.0), "3.0 GiB copied and proved in 30.0 s (102.4 MiB/s)");
  // Zero seconds must give a rate of 0.0, not the result of 0 / 0.
  EXPECT_EQ(SummaryLine(0, 0.0), "0.0 MiB copied and proved in 0.0 s (0.0 MiB/s)");
}

}  // namespace
