// -d, run for real on files that the formats' own tools made: the copy is
// what the tool itself decodes, or the run fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "zelba.h"

namespace {

using DecompressTest = ScratchDirTest;

constexpr size_t B = BLOCK_SIZE;

// Each format by its suffix and the tool that makes its files.
struct Tool {
  const char* suffix;
  const char* compress;  // reads the file named after it, writes standard output
};
const Tool TOOLS[] = {
    {".xz", "xz -T0 -1 -c"},
    {".gz", "gzip -1 -c"},
    {".zst", "zstd -q -1 -c"},
    {".bz2", "bzip2 -1 -c"},
};

const char* MissingTools() {
  for (const char* tool : {"xz", "gzip", "zstd", "bzip2"})
    if (!HaveTool(tool)) return "xz, gzip, zstd and bzip2 (xz-utils, gzip, zstd, bzip2)";
  return nullptr;
}

// size bytes as a disk image holds them: data, text and a run of zeros.
std::string Image(size_t size, unsigned seed = 1) {
  std::string image = Pattern(size, seed);
  for (size_t at = size / 3; at < size / 2; ++at) image[at] = "some text\n"[at % 10];
  for (size_t at = size / 2; at < size * 5 / 6; ++at) image[at] = '\0';
  return image;
}

// What command (a tool, reading the file named after it) makes of bytes.
std::string Compressed(const std::string& command, const std::string& bytes) {
  WriteFile("raw.tmp", bytes);
  EXPECT_EQ(system((command + " raw.tmp > out.tmp").c_str()), 0) << command;
  std::string out = ReadFile("out.tmp");
  remove("raw.tmp");
  remove("out.tmp");
  return out;
}

// Space the file takes on its file system, in KiB.
int64_t AllocatedKib(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) / 2 : -1;
}

std::string ReadError(const std::string& path, const std::string& words) {
  return "Error: file read (" + path + ")\n" + path + ": " + words + "\n";
}

TEST_F(DecompressTest, EachFormatIsWrittenAsItsToolDecodesIt) {
  if (const char* missing = MissingTools()) GTEST_SKIP() << missing;
  ASSERT_EQ(mkdir("in", 0777), 0);
  const std::string one = Image(2 * B + 5, 1);
  const std::string two = Image(B + 77, 2);
  struct {
    const char* name;
    std::vector<std::string> streams;  // decoded, each compressed on its own
    const char* only = nullptr;        // the one format's suffix, else every one
    const char* command = nullptr;     // its tool, where not the usual one
    const char* source = "in/img";     // less the suffix
    const char* copy = "img";
  } cases[] = {
      {.name = "an image of two blocks and a bit", .streams = {one}},
      {.name = "an image of one whole block", .streams = {Image(B, 3)}},
      {.name = "an empty image", .streams = {""}},
      {.name = "streams one after another", .streams = {one, two}},
      {.name = "an empty stream between two", .streams = {two, "", two}},
      {.name = "many small streams", .streams = {"a", "bc", Image(100000, 4), "d"}},
      {.name = "an xz file of many blocks, decoded side by side",
       .streams = {Image(5 * B + 3, 5)}, .only = ".xz",
       .command = "xz -T4 --block-size=1MiB -1 -c"},
      {.name = "zstd frames that leave their size out", .streams = {one, two}, .only = ".zst",
       .command = "zstd -q -1 -c <"},
      {.name = "a name without a suffix is kept", .streams = {two}, .source = "in/plainname",
       .copy = "plainname"},
  };
  for (const auto& c : cases) {
    for (const Tool& tool : TOOLS) {
      if (c.only != nullptr && std::string(c.only) != tool.suffix) continue;
      const std::string tag = std::string(c.name) + " (" + tool.suffix + ")";
      std::string file, image;
      for (const std::string& stream : c.streams) {
        file += Compressed(c.command != nullptr ? c.command : tool.compress, stream);
        image += stream;
      }
      const std::string source =
          std::string(c.source) + (std::string(c.source) == "in/img" ? tool.suffix : "");
      WriteFile(source, file);
      remove(c.copy);
      RunResult r = RunZelba({"-d", source});
      EXPECT_EQ(r.status, 0) << tag;
      EXPECT_EQ(r.out, Blocks(static_cast<int>((image.size() + B - 1) / B), false)) << tag;
      EXPECT_EQ(r.err, "") << tag;
      EXPECT_TRUE(ReadFile(c.copy) == image) << tag;
      EXPECT_TRUE(ReadFile(source) == file) << tag;
      remove(source.c_str());
    }
  }
}

TEST_F(DecompressTest, WithoutTheOptionACompressedFileIsCopiedAsItIs) {
  if (const char* missing = MissingTools()) GTEST_SKIP() << missing;
  ASSERT_EQ(mkdir("in", 0777), 0);
  const std::string file = Compressed("xz -1 -c", Image(B + 9));
  WriteFile("in/img.xz", file);
  RunResult r = RunZelba({"in/img.xz"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ReadFile("img.xz") == file);
  EXPECT_FALSE(Exists("img"));
}

// Nothing is made or touched for a file no decoder knows.
TEST_F(DecompressTest, AFileInNoKnownFormatIsRefusedBeforeTheDestinationIsOpened) {
  ASSERT_EQ(mkdir("in", 0777), 0);
  WriteFile("in/plain.gz", Pattern(B, 1));
  WriteFile("in/short", "\x1F");
  WriteFile("old", Pattern(1000, 2));
  struct {
    const char* name;
    std::vector<std::string> args;
    const char* source;
  } cases[] = {
      {"a plain file named as gzip", {"-d", "in/plain.gz"}, "in/plain.gz"},
      {"one byte of a magic", {"-d", "in/short"}, "in/short"},
      {"onto an existing file", {"-d", "-o", "old", "in/plain.gz"}, "in/plain.gz"},
      {"into an existing file at an offset", {"-d", "-o", "old", "in/plain.gz", "10"},
       "in/plain.gz"},
  };
  for (const auto& c : cases) {
    RunResult r = RunZelba(c.args);
    EXPECT_EQ(r.status, 255) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, ReadError(c.source, "not a gzip, xz, zstd or bzip2 file")) << c.name;
    EXPECT_FALSE(Exists("plain")) << c.name;
    EXPECT_FALSE(Exists("short")) << c.name;
    EXPECT_TRUE(ReadFile("old") == Pattern(1000, 2)) << c.name;
  }
}

// A file damaged anywhere, or cut short, never ends with status 0, and
// says what its decoder found.
TEST_F(DecompressTest, DamagedAndCutStreamsEndTheRunWithWhatTheDecoderFound) {
  if (const char* missing = MissingTools()) GTEST_SKIP() << missing;
  ASSERT_EQ(mkdir("in", 0777), 0);
  struct Damage {
    const char* name;
    std::function<std::string(std::string)> change;
    const char* words[4];  // xz, gz, zst, bz2
    size_t size = 3 * B + 11;  // of the image
  } cases[] = {
      {"cut short by a few bytes",
       [](std::string f) { return f.substr(0, f.size() - 3); },
       {"compressed data is corrupt", "unexpected end of input", "unexpected end of input",
        "unexpected end of input"}},
      {"cut in the middle", [](std::string f) { return f.substr(0, f.size() / 2); },
       {"compressed data is corrupt", "unexpected end of input", "unexpected end of input",
        "unexpected end of input"}},
      // The stored check of the last stream, or the data it covers.
      {"a byte of its last check changed",
       [](std::string f) {
         f[f.size() - 5] ^= 0x40;
         return f;
       },
       {"compressed data is corrupt", "invalid compressed data--crc error",
        "Restored data doesn't match checksum", "compressed data is corrupt"}},
      // The last block is whole: only the check after it tells.
      {"a byte of its last check changed, after a whole block",
       [](std::string f) {
         f[f.size() - 5] ^= 0x40;
         return f;
       },
       {"compressed data is corrupt", "invalid compressed data--crc error",
        "Restored data doesn't match checksum", "compressed data is corrupt"},
       3 * B},
      {"bytes in the middle changed",
       [](std::string f) {
         f[f.size() / 2] ^= 0x01;
         f[f.size() / 2 + 1] ^= 0x80;
         return f;
       },
       {"compressed data is corrupt", "invalid compressed data--crc error",
        "Restored data doesn't match checksum", "compressed data is corrupt"}},
      {"something else after the last stream",
       [](std::string f) { return f + "bytes that are no stream"; },
       {"compressed data is corrupt", "not in gzip format", "Unknown frame descriptor",
        "not a bzip2 stream where one should follow"}},
  };
  for (const auto& c : cases) {
    for (size_t t = 0; t < 4; ++t) {
      const Tool& tool = TOOLS[t];
      const std::string tag = std::string(c.name) + " (" + tool.suffix + ")";
      const std::string source = std::string("in/img") + tool.suffix;
      WriteFile(source, c.change(Compressed(tool.compress, Image(c.size))));
      remove("img");
      RunResult r = RunZelba({"-d", source});
      EXPECT_EQ(r.status, 255) << tag;
      EXPECT_EQ(r.err, ReadError(source, c.words[t])) << tag;
      // Only blocks proved whole came before, each with its trail, and
      // nothing of the block in hand, nor past it, was written.
      EXPECT_EQ(r.out.size() % (sizeof(OK_BLOCK) - 1), 0u) << tag << "\n" << r.out;
      const size_t proved = r.out.size() / (sizeof(OK_BLOCK) - 1);
      EXPECT_LE(ReadFile("img").size(), proved * B) << tag;
    }
  }
}

TEST_F(DecompressTest, AnImageGoesIntoAnExistingFileAtAnOffset) {
  if (const char* missing = MissingTools()) GTEST_SKIP() << missing;
  ASSERT_EQ(mkdir("in", 0777), 0);
  const std::string image = Image(B + 300);
  const std::string old = Pattern(3 * B, 7);
  for (const Tool& tool : TOOLS) {
    for (size_t offset : {size_t{0}, size_t{1000}, 2 * B + 4096, 3 * B - 5}) {
      const std::string tag = std::string(tool.suffix) + " at " + std::to_string(offset);
      const std::string source = std::string("in/img") + tool.suffix;
      WriteFile(source, Compressed(tool.compress, image));
      WriteFile("img", old);
      RunResult r = RunZelba({"-d", source, std::to_string(offset)});
      EXPECT_EQ(r.status, 0) << tag;
      EXPECT_EQ(r.out, Blocks(2, false)) << tag;
      EXPECT_EQ(r.err, "") << tag;
      EXPECT_TRUE(ReadFile("img") == Overlay(old, image, offset)) << tag;
    }
  }
}

TEST_F(DecompressTest, ZerosOfTheImageTakeNoSpace) {
  if (const char* missing = MissingTools()) GTEST_SKIP() << missing;
  ASSERT_EQ(mkdir("in", 0777), 0);
  WriteFile("in/probe", "");
  ASSERT_EQ(truncate("in/probe", B), 0);
  if (AllocatedKib("in/probe") != 0) GTEST_SKIP() << "the temporary folder has no holes";
  std::string image(4 * B, '\0');
  image.replace(0, 100, Pattern(100, 1));
  image.replace(3 * B, 100, Pattern(100, 2));
  for (const Tool& tool : TOOLS) {
    const std::string source = std::string("in/img") + tool.suffix;
    WriteFile(source, Compressed(tool.compress, image));
    remove("img");
    RunResult r = RunZelba({"-d", source});
    EXPECT_EQ(r.status, 0) << tool.suffix;
    EXPECT_TRUE(ReadFile("img") == image) << tool.suffix;
    // Two granules of data.
    EXPECT_LE(AllocatedKib("img"), 2 * 64) << tool.suffix;
  }
}

// The copy's block that does not compare the first time is written again
// from the decoded bytes in memory.
TEST_F(DecompressTest, ABlockLostOnItsWayIsRewrittenFromTheDecodedBytes) {
  if (const char* missing = MissingTools()) GTEST_SKIP() << missing;
  ASSERT_EQ(mkdir("in", 0777), 0);
  const std::string image = Image(3 * B + 1);
  const std::string retried =
      "Reading...\nWriting...\nCompare...\nX X X X X\nWriting...\nCompare...\n";
  for (const Tool& tool : TOOLS) {
    for (size_t lost : {size_t{0}, B, 3 * B}) {
      const std::string tag = std::string(tool.suffix) + " block at " + std::to_string(lost);
      const std::string source = std::string("in/img") + tool.suffix;
      WriteFile(source, Compressed(tool.compress, image));
      remove("img");
      RunOptions options;
      options.env = FailingCall("lose", dir_ + "/img", "", static_cast<int64_t>(lost));
      RunResult r = RunZelba({"-d", source}, options);
      const int before = static_cast<int>(lost / B);
      EXPECT_EQ(r.status, 0) << tag;
      EXPECT_EQ(r.out, Blocks(before, false) + retried + Blocks(3 - before, false)) << tag;
      EXPECT_EQ(r.err, "") << tag;
      EXPECT_TRUE(ReadFile("img") == image) << tag;
    }
  }
}

// Where the run cannot have a thread, the image is decoded at each
// block's turn, and the threaded xz decoder gives way to a single one.
TEST_F(DecompressTest, WithoutAThreadEachBlockIsDecodedAtItsTurn) {
  if (const char* missing = MissingTools()) GTEST_SKIP() << missing;
  if (!HaveTool("strace") || system("strace -o /dev/null true") != 0)
    GTEST_SKIP() << "needs strace";
  if (Emulated()) GTEST_SKIP() << "an emulator makes threads of its own, which a refusal stops first";
  ASSERT_EQ(mkdir("in", 0777), 0);
  const std::string image = Image(3 * B + 2);
  for (const Tool& tool : TOOLS) {
    const std::string source = std::string("in/img") + tool.suffix;
    WriteFile(source, Compressed(tool.compress, image));
    remove("img");
    RunOptions options;
    options.prefix = StraceCommand({"--quiet=all", "-f", "-o", "/dev/null", "-e",
                                    "inject=clone3,clone:error=EAGAIN"});
    RunResult r = RunZelba({"-d", source}, options);
    EXPECT_EQ(r.status, 0) << tool.suffix;
    EXPECT_EQ(r.out, Blocks(4, false)) << tool.suffix;
    EXPECT_EQ(r.err, "") << tool.suffix;
    EXPECT_TRUE(ReadFile("img") == image) << tool.suffix;
  }
}

// The compressed file is the source whose version is watched: a change to
// it while the image is written ends the run.
TEST_F(DecompressTest, ACompressedSourceChangedDuringTheRunEndsIt) {
  if (const char* missing = MissingTools()) GTEST_SKIP() << missing;
  if (!HaveTool("strace") || system("strace -o /dev/null true") != 0)
    GTEST_SKIP() << "needs strace";
  ASSERT_EQ(mkdir("in", 0777), 0);
  const std::string image = Image(4 * B);
  for (const Tool& tool : TOOLS) {
    const std::string source = std::string("in/img") + tool.suffix;
    const std::string file = Compressed(tool.compress, image);
    WriteFile(source, file);
    remove("img");
    RunOptions options;
    // Each read-back of the copy is held back, so that the change lands
    // while the run goes on.
    options.prefix = StraceInjecting(dir_ + "/img", {"openat:delay_enter=300000"});
    options.during = [&] {
      struct stat st;
      for (int i = 0; i < 500 && (stat("img", &st) != 0 || st.st_size == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // The same bytes, written again in place: only the times tell.
      FILE* f = fopen(source.c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(fwrite(file.data(), 1, file.size(), f), file.size());
      EXPECT_EQ(fclose(f), 0);
    };
    RunResult r = RunZelba({"-d", source}, options);
    EXPECT_EQ(r.status, 255) << tool.suffix;
    EXPECT_EQ(r.err, source + ": file changed while it was copied\n") << tool.suffix;
  }
}

// A device holds no more than its size.  Where the file records the
// image's size, nothing is written to one too small; where it does not,
// the blocks that fit are written and proved, and the one that would pass
// the end is refused before it is written.
TEST_F(DecompressTest, ADeviceTooSmallIsRefusedBeforeTheBlockThatWouldPassItsEnd) {
  if (const char* missing = MissingTools()) GTEST_SKIP() << missing;
  ASSERT_EQ(mkdir("in", 0777), 0);
  const std::string image = Image(3 * B + 5);
  const std::string old = Pattern(2 * B + B / 2, 9);
  WriteFile("backing", old);
  LoopDevice device("backing");
  if (device.path().empty()) GTEST_SKIP() << "no loop device";
  struct {
    const char* name;
    const char* command;
    int blocks_written;
  } cases[] = {
      {"xz records the size", "xz -1 -c", 0},
      {"zstd frames that carry it", "zstd -q -1 -c", 0},
      {"gzip does not", "gzip -1 -c", 2},
      {"bzip2 does not", "bzip2 -1 -c", 2},
      {"a zstd frame that leaves it out", "zstd -q -1 -c <", 2},
  };
  for (const auto& c : cases) {
    WriteFile(device.path(), old);
    WriteFile("in/img", Compressed(c.command, image));
    RunResult r = RunZelba({"-d", "-o", device.path(), "in/img"});
    EXPECT_EQ(r.status, 255) << c.name;
    EXPECT_EQ(r.out, Blocks(c.blocks_written, false) + (c.blocks_written > 0 ? "Reading...\n" : ""))
        << c.name;
    // The image's size where recorded, else the end of the block refused.
    const size_t needs = c.blocks_written == 0 ? image.size() : 3 * B;
    EXPECT_EQ(r.err, "Error: destination is too small (" + device.path() + ")\n" +
                         device.path() + ": holds " + std::to_string(old.size()) +
                         " bytes, the copy needs " + std::to_string(needs) + "\n")
        << c.name;
    const size_t written = static_cast<size_t>(c.blocks_written) * B;
    EXPECT_TRUE(ReadFile(device.path()) == Overlay(old, image.substr(0, written), 0)) << c.name;
  }
}

TEST_F(DecompressTest, AnXzImageOfManyBlocksGoesOntoADevice) {
  if (const char* missing = MissingTools()) GTEST_SKIP() << missing;
  ASSERT_EQ(mkdir("in", 0777), 0);
  const std::string image = Image(6 * B + 4096, 3);
  WriteFile("in/img.xz", Compressed("xz -T0 --block-size=3MiB -1 -c", image));
  WriteFile("backing", Pattern(8 * B, 4));
  LoopDevice device("backing", 0, true);
  if (device.path().empty()) GTEST_SKIP() << "no loop device";
  RunResult r = RunZelba({"-d", "-o", device.path(), "in/img.xz"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Blocks(7, false));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ReadFile(device.path()) == Overlay(Pattern(8 * B, 4), image, 0));
}

}  // namespace
