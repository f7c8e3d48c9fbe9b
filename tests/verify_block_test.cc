/*
 * Runs VerifyBlock and StillOnStorage against real files in a scratch folder and checks four
 * things: the result, the printed text, the stream's mode and its position. VerifyBlock compares
 * the bytes in memory with those in the file, then leaves the stream where the caller's next write
 * belongs. StillOnStorage has no bytes to compare, only a digest taken earlier, and reports a
 * difference through its result alone. A reopen that fails ends the process, so that case runs in
 * a child.
 */
#include "verify_block.h"

#include <gtest/gtest.h>

#include <string>

#include "digest.h"
#include "platform/files.h"
#include "platform/storage.h"
#include "test_util.h"
#include "zelba.h"

using VerifyBlockTest = ScratchDirTest;

TEST_F(VerifyBlockTest, ComparesAndLeavesTheStreamWhereTheNextWriteGoes) {
  const std::string block = Pattern(300000);
  std::string last_byte_off = block;
  last_byte_off.back() ^= 1;
  std::string first_byte_off = block;
  first_byte_off.front() ^= 1;
  std::string ends_early = block.substr(0, 299999);
  std::string ff_block = block;
  // With ends_early written, byte 299999 is absent while the expected one is 0xFF. An end-of-file
  // value of -1 cut down to a byte is also 0xFF, so a comparison that ignored the short read would
  // wrongly match here.
  ff_block.back() = '\xFF';
  struct {
    const char* name;
    std::string meant;    // what VerifyBlock is told was written
    std::string written;  // what really is in the file at the offset
    int64_t offset;
    int result;
  } cases[] = {
      {"match at 0", block, block, 0, 1},
      {"match at an offset", block, block, 1000, 1},
      {"last byte differs", block, last_byte_off, 1000, 0},
      {"first byte differs", block, first_byte_off, 0, 0},
      {"file ends before the block", block, ends_early, 5, 0},
      {"missing byte expected as 0xFF", ff_block, ends_early, 0, 0},
      {"nothing arrived", block, "", 0, 0},
  };
  for (const auto& c : cases) {
    remove("dest");
    FileStream dest;
    ASSERT_EQ(dest.Open("dest", "wb"), 1) << c.name;
    ASSERT_EQ(dest.Seek(c.offset, SEEK_SET), 1) << c.name;
    dest.Write(c.written.data(), static_cast<int64_t>(c.written.size()));
    // The driver's stream sits after what it meant to write.
    ASSERT_EQ(dest.Seek(c.offset + static_cast<int64_t>(c.meant.size()), SEEK_SET), 1);
    HandOver(dest, c.offset, static_cast<uint32_t>(c.meant.size()));
    testing::internal::CaptureStdout();
    int result = VerifyBlock(reinterpret_cast<const unsigned char*>(c.meant.data()), dest,
                             static_cast<uint32_t>(c.meant.size()), c.offset, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result) << c.name;
    // Both outcomes print the heading; only a mismatch adds the row of X marks.
    EXPECT_EQ(out, c.result ? "Compare...\n" : "Compare...\nX X X X X\n") << c.name;
    // The stream was opened with "wb", which can't read. "rb+" allows reading and keeps the
    // contents, where a second "wb" would empty the file.
    EXPECT_STREQ(dest.mode, "rb+") << c.name;
    // After a match at 1000 the stream stands at 1000 + 300000 = 301000, ready for the next block;
    // after a mismatch there it is back at 1000, ready for the same block again.
    const int64_t resume = c.result ? c.offset + static_cast<int64_t>(c.meant.size()) : c.offset;
    EXPECT_EQ(TellPosition(dest.fp), resume) << c.name;
    // The driver's retry then overwrites the very same bytes.
    dest.Write("R", 1);
    dest.Close();
    EXPECT_EQ(ReadFile("dest")[resume], 'R') << c.name;
  }
}

TEST_F(VerifyBlockTest, EmptyBlockComparesAndKeepsThePosition) {
  WriteFile("dest", "0123456789");
  FileStream dest;
  ASSERT_EQ(dest.Open("dest", "rb+"), 1);
  ASSERT_EQ(dest.Seek(7, SEEK_SET), 1);
  testing::internal::CaptureStdout();
  // The position stays at 7, where the stream stood before the call, and doesn't move to offset 3.
  // With a size of 0 the null data pointer is never read.
  EXPECT_EQ(VerifyBlock(nullptr, dest, 0, 3, nullptr), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Compare...\n");
  EXPECT_STREQ(dest.mode, "rb+");
  EXPECT_EQ(TellPosition(dest.fp), 7);
}

TEST_F(VerifyBlockTest, FailedReopenEndsTheRunWithTheOpenError) {
  if (const char* why = ForkSkip()) GTEST_SKIP() << why;
  FileStream dest;
  ASSERT_EQ(dest.Open("dest", "wb"), 1);
  dest.SetPath("gone/dest");  // as if its folder had been removed meanwhile
  // The shell sees the status as 255; Windows keeps it whole, as -1.
  auto failed = [](int status) {
    return testing::ExitedWithCode(FAILURE_STATUS & 0xFF)(status) ||
           testing::ExitedWithCode(FAILURE_STATUS)(status);
  };
  EXPECT_EXIT(VerifyBlock(nullptr, dest, 0, 0, nullptr), failed,
              "Error: file open \\(gone/dest\\)\r?\ngone/dest: ");
}

TEST_F(VerifyBlockTest, ProvesAgainWhatWasProvedAndSeesAnyChange) {
  const std::string block = Pattern(300000, 7);
  Digest digest;
  // Only this digest of the original bytes reaches StillOnStorage, so every case is judged against
  // the unchanged block.
  digest.Add(reinterpret_cast<const unsigned char*>(block.data()), block.size());
  std::string changed = block;
  changed[123456] ^= 1;
  const struct {
    const char* name;
    std::string now;  // what the file holds at the offset when proved again
    int64_t offset;
    int result;
  } cases[] = {
      {"unchanged, at an offset", block, 5000, 1},
      {"unchanged, at 0", block, 0, 1},
      {"one byte changed", changed, 5000, 0},
      {"the file ends in the block", block.substr(0, 299999), 5000, 0},
  };
  for (const auto& c : cases) {
    // At offset 5000 the file is 5000 filler bytes followed by the case's bytes. The cut case
    // therefore ends at 304999, one byte short of the 305000 the check has to reach.
    WriteFile("dest", Overlay(std::string(c.offset, 'x'), c.now, c.offset));
    FileStream dest;
    ASSERT_EQ(dest.Open("dest", "rb+"), 1) << c.name;
    // On the storage, as a block proved earlier is.
    ASSERT_EQ(SyncFile(dest.fp), 0) << c.name;
    testing::internal::CaptureStdout();
    EXPECT_EQ(StillOnStorage(dest, static_cast<uint32_t>(block.size()), c.offset,
                             digest.Value()),
              c.result)
        << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
    // A file that ends too soon counts as a changed block, not as a stream error.
    EXPECT_EQ(dest.error, 0) << c.name;
    EXPECT_STREQ(dest.mode, "rb+") << c.name;
  }
}
