// Files past 4 GiB, where a 32-bit size, position or range would wrap: a
// whole copy, the range of a block that fails there, and a copy in place
// far into a file.  The files are sparse, so only what zelba writes takes
// room on the disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_util.h"
#include "zelba.h"

namespace {

constexpr uint64_t GiB = uint64_t{1} << 30;
constexpr uint64_t FOUR_GIB = 4 * GiB;

// Writes bytes at offset, leaving a hole wherever nothing was written.
void WriteAt(const std::string& path, uint64_t offset, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()))
      << path;
  close(fd);
}

uint64_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// cmp from the build machine: a test under an emulator would take minutes
// to read gigabytes itself.  limit 0 compares the whole files.
bool SameBytes(const std::string& a, const std::string& b, uint64_t limit = 0) {
  std::string command = "cmp -s ";
  if (limit != 0) command += "-n " + std::to_string(limit) + " ";
  return system((command + a + " " + b).c_str()) == 0;
}

struct Piece {
  uint64_t at;
  std::string bytes;
};

// A source of size bytes that is zero except for data at its start, across
// the 4 GiB line and at its very end.
std::vector<Piece> MakeSparseSource(const std::string& path, uint64_t size) {
  std::vector<Piece> pieces = {{0, Pattern(100, 1)},
                               {FOUR_GIB - 50, Pattern(100, 2)},
                               {size - 1000, Pattern(1000, 3)}};
  for (const Piece& p : pieces) WriteAt(path, p.at, p.bytes);
  EXPECT_EQ(SizeOf(path), size);
  return pieces;
}

void ExpectPieces(const std::string& path, uint64_t size, const std::vector<Piece>& pieces) {
  EXPECT_EQ(SizeOf(path), size) << path;
  for (const Piece& p : pieces)
    EXPECT_TRUE(ReadAt(path, p.at, p.bytes.size()) == p.bytes) << path << " at " << p.at;
}

class LargeFileTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // qemu-user 7.2 maps a file from a position past 4 GiB at that position
    // less 4 GiB for a 32-bit program, so the look at which pages of a
    // block stayed in the cache sees other pages.
    if (Emulated() && sizeof(void*) == 4)
      GTEST_SKIP() << "qemu-user maps the wrong part of a file past 4 GiB for a 32-bit program";
  }

  // zelba writes every byte of a source, holes included.
  void NeedFreeSpace(uint64_t bytes) {
    struct statvfs fs;
    ASSERT_EQ(statvfs(".", &fs), 0);
    ASSERT_GE(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize, bytes)
        << "needs " << bytes / GiB + 1 << " GiB free in " << dir_;
  }
};

TEST_F(LargeFileTest, CopiesAFileLargerThan4GiBByteForByte) {
  const uint64_t size = 5 * GiB + 12345;
  NeedFreeSpace(size);
  ASSERT_EQ(mkdir("in", 0777), 0);
  const std::vector<Piece> pieces = MakeSparseSource("in/big", size);

  RunResult r = RunZelba({"in/big"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, CleanProgress(size));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(SizeOf("big"), size);
  EXPECT_TRUE(SameBytes("in/big", "big"));
  ExpectPieces("in/big", size, pieces);
}

TEST_F(LargeFileTest, BlockFailingPast4GiBReportsItsFullRange) {
  const uint64_t size = FOUR_GIB + 3 * BLOCK_SIZE;
  const uint64_t limit = FOUR_GIB + 2 * BLOCK_SIZE + 10;
  NeedFreeSpace(limit);
  ASSERT_EQ(mkdir("in", 0777), 0);
  const std::vector<Piece> pieces = MakeSparseSource("in/big", size);

  RunOptions options;
  options.file_size_limit = limit;
  RunResult r = RunZelba({"in/big"}, options);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, CleanProgress(FOUR_GIB + 2 * BLOCK_SIZE) + FAILED_BLOCK);
  EXPECT_EQ(r.err, "COMPARE ERROR!! [100800000-100BFFFFF]\nbig: File too large\n");
  EXPECT_EQ(SizeOf("big"), limit);
  EXPECT_TRUE(SameBytes("in/big", "big", limit));
  ExpectPieces("in/big", size, pieces);
}

TEST_F(LargeFileTest, CopiesInPlaceAtAnOffsetPast4GiB) {
  // The copy starts inside the last block of the destination and grows it.
  const uint64_t old_size = 5 * GiB;
  const uint64_t offset = old_size - 4096;
  const std::string source = Pattern(2 * BLOCK_SIZE + 12345, 7);
  ASSERT_EQ(mkdir("in", 0777), 0);
  WriteFile("in/src.bin", source);
  // Where the copy would land if the offset wrapped at 4 GiB, and the bytes
  // on either side of where it belongs.
  const std::vector<Piece> kept = {{0, Pattern(100, 4)},
                                   {offset - FOUR_GIB, Pattern(8192, 5)},
                                   {offset - 100, Pattern(100, 6)}};
  for (const Piece& p : kept) WriteAt("src.bin", p.at, p.bytes);
  WriteAt("src.bin", old_size - 1, "e");

  RunResult r = RunZelba({"in/src.bin", std::to_string(offset)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, CleanProgress(source.size()));
  EXPECT_EQ(r.err, "");
  ExpectPieces("src.bin", offset + source.size(), kept);
  EXPECT_TRUE(ReadAt("src.bin", offset, source.size()) == source);
  EXPECT_TRUE(ReadFile("in/src.bin") == source);
}

}  // namespace
