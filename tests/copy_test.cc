// The built command, run for real in a scratch folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "wrappers/file_stream.h"
#include "zelba.h"

namespace {

using CopyTest = ScratchDirTest;

TEST_F(CopyTest, CopiesEverySizeIntoANewFileAndInPlace) {
  ExpectEveryCopy({
      {"new file", "in/src.bin", nullptr, 0, 0},
      {"new file over an old one", "in/src.bin", nullptr, 0, 3 * BLOCK_SIZE},
      {"in place at 0", "in/src.bin", "0", 0, 3 * BLOCK_SIZE},
      {"in place at 1000", "in/src.bin", "1000", 1000, 3 * BLOCK_SIZE},
      {"in place, destination grows", "in/src.bin", "1000", 1000, 2000},
      {"in place on the 4 KiB grid, destination grows", "in/src.bin", "4096", 4096, 2000},
      {"in place past the end", "in/src.bin", "5000", 5000, 10},
      {"offset after white space and a sign", "in/src.bin", " \t+1000", 1000, 100},
  });
}

TEST_F(CopyTest, ReportsEachFailureWithItsTextAndStatus) {
  WriteFile("data", Pattern(5000));
  WriteFile("name\\", Pattern(10));  // a backslash is part of a name
  ASSERT_EQ(mkdir("empty", 0777), 0);
  struct {
    const char* name;
    const char* cwd;
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      // Run without a terminal, so the key wait returns at once.
      {"no arguments", ".", {}, SJIS_PROMPT, USAGE},
      {"three arguments", ".", {"data", "0", "x"}, SJIS_PROMPT, USAGE},
      {"missing source", ".", {"nosuch"}, "",
       "Error: file open (nosuch)\nnosuch: No such file or directory\n"},
      {"a name that ends in a backslash is that file", ".", {"name\\"}, "",
       "Error: source and destination are the same file (name\\)\n"},
      {"offset without a destination", "empty", {"../data", "0"}, "",
       "Error: file open (data)\ndata: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(chdir(c.cwd), 0) << c.name;
    RunResult r = RunZelba(c.args);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    EXPECT_EQ(r.status, 255) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  EXPECT_FALSE(Exists("empty/data"));
  EXPECT_EQ(ReadFile("data"), Pattern(5000));
}

// The answer is all that --help and --version do: one that is lost is a
// failure, not a quiet success.
TEST_F(CopyTest, AnAnswerThatCannotBeShownIsAFailure) {
  RunOptions options;
  options.broken_pipe_stdout = true;
  for (const char* option : {"--help", "--version"}) {
    RunResult r = RunZelba({option}, options);
    EXPECT_EQ(r.status, 255) << option;
    EXPECT_EQ(r.out, "") << option;
    EXPECT_EQ(r.err, "") << option;
  }
}

TEST_F(CopyTest, KeyPromptIsShownInTheLocalesCharacterSet) {
  struct {
    const char* locale;
    std::string prompt;
  } cases[] = {
      {"C.UTF-8", "何かキーを押してください\n"},
      {"C", SJIS_PROMPT},      // ASCII cannot show it: the original bytes
      {"POSIX", SJIS_PROMPT},
      {"xx_XX.NOSUCH", SJIS_PROMPT},  // a locale that is not there acts as C
  };
  // zelba's C library is this program's: whether it has a converter from
  // Shift_JIS shows here (a cross C library may ship without converters).
  iconv_t converter = iconv_open("UTF-8", "CP932");
  const bool can_convert = converter != reinterpret_cast<iconv_t>(-1);
  if (can_convert) iconv_close(converter);
  for (const auto& c : cases) {
    if (!can_convert && c.prompt != SJIS_PROMPT) {
      printf("skipped \"%s\": the C library here cannot convert from CP932\n", c.locale);
      continue;
    }
    RunOptions options;
    options.env = {std::string("LC_ALL=") + c.locale};
    RunResult r = RunZelba({}, options);
    EXPECT_EQ(r.status, 255) << c.locale;
    EXPECT_EQ(r.out, c.prompt) << c.locale;
    EXPECT_EQ(r.err, USAGE) << c.locale;
  }
}

TEST_F(CopyTest, MemoryShortageIsReportedOnOneLine) {
  if (const char* why = AddressLimitSkip()) GTEST_SKIP() << why;
  WriteFile("data", "x");
  ASSERT_EQ(mkdir("out", 0777), 0);
  ASSERT_EQ(chdir("out"), 0);
  const uint64_t cap = MemoryShortageLimit({"../data"});
  ASSERT_NE(cap, NO_LIMIT) << "no address-space limit makes the work memory fail";
  RunOptions options;
  options.address_space_limit = cap;
  RunResult r = RunZelba({"../data"}, options);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "memory allocate (size=4194304)Error: Can't allocated work memory.\n");
  EXPECT_FALSE(Exists("data"));
}

struct Piece {
  size_t at;
  size_t size;
  int byte = -1;  // what every byte of the piece holds, or -1 for bytes of Pattern
};

// Makes a file of size bytes that holds the pieces' bytes and holes
// everywhere else, as a disk image does, and returns its bytes.
std::string MakeSparseFile(const std::string& path, size_t size,
                           const std::vector<Piece>& pieces) {
  std::string bytes(size, '\0');
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0) << path;
  unsigned seed = 7;
  for (const Piece& p : pieces) {
    const std::string data =
        p.byte < 0 ? Pattern(p.size, seed++) : std::string(p.size, static_cast<char>(p.byte));
    bytes.replace(p.at, p.size, data);
    EXPECT_EQ(pwrite(fd, data.data(), p.size, static_cast<off_t>(p.at)),
              static_cast<ssize_t>(p.size));
  }
  close(fd);
  return bytes;
}

// Space the file takes on its file system, in KiB.
int64_t AllocatedKib(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) / 2 : -1;
}

TEST_F(CopyTest, RunsOfZerosBecomeHolesAndReadBackAsZeros) {
  ASSERT_EQ(mkdir("in", 0777), 0);
  MakeSparseFile("in/probe", BLOCK_SIZE, {});
  if (AllocatedKib("in/probe") != 0) GTEST_SKIP() << "the temporary folder has no holes";
  const size_t B = BLOCK_SIZE;
  const size_t G = HOLE_GRANULE;
  const int64_t OLD_KIB = 3 * B / 1024;  // a fully written old copy
  const std::string retried = "Reading...\nWriting...\nCompare...\nX X X X X\nWriting...\nCompare...\n";
  struct Case {
    const char* name;
    size_t size;
    std::vector<Piece> pieces;       // data in the source; the rest is holes
    size_t existing = 0;             // bytes of an old copy, 0 for none
    bool old_copy_is_source = false;  // the old copy holds the source's bytes already
    const char* offset_arg = nullptr;  // null: a new copy
    size_t offset = 0;
    std::vector<std::string> inject = {};  // faults for strace to put on the copy
    std::vector<std::string> env = {};     // for the preloaded fault library
    int status = 0;
    std::string out = "";     // empty: a clean run
    std::string err = "";
    size_t kept = std::string::npos;  // how much of the copy is there afterwards
    size_t landed = std::string::npos;  // how much of the source reached the copy
    bool old_copy_kept = false;       // nothing of the source landed
    int64_t min_kib = 0;              // space the copy takes afterwards
    int64_t max_kib;
  };
  const Case cases[] = {
      // Each piece of data costs at most the 64 KiB piece or two it falls in;
      // the 5000-byte remainder is too short for a hole and is written.
      {.name = "disk image, new copy", .size = 3 * B + 5000,
       .pieces = {{0, 4096}, {B + B / 2 + 3, 100}, {3 * B - 10, 10}},
       .max_kib = 3 * 64 + 8 + 56},
      // Each block ends in a hole past the copy's end, which costs nothing.
      {.name = "last block ends in a hole", .size = 2 * B, .pieces = {{G - 50, 100}},
       .max_kib = 2 * 64},
      {.name = "holes inside an old copy, at an offset", .size = 2 * B,
       .pieces = {{0, 5000}, {2 * B - 5000, 5000}}, .existing = 3 * B, .offset_arg = "1000",
       .offset = 1000, .min_kib = OLD_KIB - 2 * B / 1024, .max_kib = OLD_KIB - 2 * B / 1024 + 200},
      // A block whose only zeros fill its last granule goes down the
      // cache's way, which lays them as a hole; past the cache they would
      // be written.  Data in many extents takes a few blocks of the file
      // system's own index, never a granule.
      {.name = "zeros only in the last 64 KiB of block 2", .size = 2 * B,
       .pieces = {{0, 2 * B - G}}, .min_kib = (2 * B - G) / 1024,
       .max_kib = (2 * B - G) / 1024 + 16},
      {.name = "hole across the end of an old copy", .size = B, .pieces = {{0, 100}},
       .existing = 1 << 20, .offset_arg = "1000", .offset = 1000, .max_kib = 64 + 64},
      // The zeros end where the old copy does: all of them are punched.
      {.name = "in place at 0 over an old copy of the source's size that ends in zeros",
       .size = B, .pieces = {{0, G}}, .existing = B, .offset_arg = "0", .min_kib = G / 1024,
       .max_kib = G / 1024},
      {.name = "file system that cannot punch", .size = 2 * B, .pieces = {{0, 100}},
       .existing = 3 * B, .offset_arg = "0", .inject = {"fallocate:error=EOPNOTSUPP"},
       .min_kib = OLD_KIB, .max_kib = OLD_KIB + 64},
      // A rewrite must not lean on what just failed: it writes the zeros.
      {.name = "punch fails, the rewrite writes zeros", .size = 2 * B,
       .pieces = {{0, 100}, {B, 100}}, .existing = 3 * B, .offset_arg = "0",
       .inject = {"fallocate:error=EIO"}, .out = retried + retried, .min_kib = OLD_KIB,
       .max_kib = OLD_KIB + 64},
      // What reads back proves nothing when the system refused the punch.
      {.name = "punch fails over an old copy that is the source already", .size = B,
       .pieces = {{0, 100}}, .existing = B, .old_copy_is_source = true, .offset_arg = "0",
       .inject = {"fallocate:error=EIO"}, .out = retried, .min_kib = B / 1024,
       .max_kib = B / 1024 + 64},
      // The second attempt fails without a cause: the first one's is told.
      // Its last piece is lost.
      {.name = "punch fails, then the rewrite is lost without an error", .size = B, .pieces = {},
       .existing = 3 * B, .offset_arg = "0", .inject = {"fallocate:error=EIO"},
       .env = FailingCall("lose", dir_ + "/img", "", 3 << 20), .status = 255, .out = FAILED_BLOCK,
       .err = "COMPARE ERROR!! [00000000-003FFFFF]\nimg: Input/output error\n",
       .landed = 3 << 20, .min_kib = OLD_KIB, .max_kib = OLD_KIB},
      // A run of one other byte value, as in an erased flash image, is data.
      {.name = "runs of 0xFF are written", .size = 2 * B, .pieces = {{0, B + G, 0xFF}},
       .min_kib = (B + G) / 1024, .max_kib = (B + G) / 1024 + 64},
      // The new copy is lengthened over the hole by writing its last byte,
      // whose block is then punched back.
      {.name = "lengthening fails, the rewrite writes zeros", .size = B, .pieces = {{0, 100}},
       .inject = {"pwrite64:error=EIO"}, .out = retried, .min_kib = B / 1024,
       .max_kib = B / 1024 + 64},
      {.name = "giving back the lengthening byte fails, the rewrite writes zeros", .size = B,
       .pieces = {{0, 100}}, .inject = {"fallocate:error=EIO"}, .out = retried,
       .min_kib = B / 1024, .max_kib = B / 1024 + 64},
      {.name = "seek past a hole fails", .size = 2 * B, .pieces = {{0, 100}},
       .env = FailingCall("seek", dir_ + "/img", "EIO", B), .status = 255, .out = "Reading...\n",
       .err = "Error: file seek (img)\nimg: Input/output error\n", .kept = B,
       .max_kib = 2 * 64},
  };
  const bool have_strace = HaveTool("strace") && system("strace -o /dev/null true") == 0;
  for (const auto& c : cases) {
    if (!c.inject.empty() && !have_strace) {
      printf("skipped \"%s\": needs strace\n", c.name);
      continue;
    }
    const std::string source = MakeSparseFile("in/img", c.size, c.pieces);
    const std::string before = c.old_copy_is_source ? source : Pattern(c.existing, 3);
    remove("img");
    if (c.existing != 0) WriteFile("img", before);
    RunOptions options;
    if (!c.inject.empty()) options.prefix = StraceInjecting(dir_ + "/img", c.inject);
    options.env = c.env;
    std::vector<std::string> args = {"in/img"};
    if (c.offset_arg != nullptr) args.push_back(c.offset_arg);
    RunResult r = RunZelba(args, options);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out.empty() ? CleanProgress(c.size) : c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    const std::string expected =
        c.old_copy_kept ? before
                        : (c.offset_arg == nullptr
                               ? source
                               : Overlay(before, source.substr(0, c.landed), c.offset))
                              .substr(0, c.kept);
    const std::string got = ReadFile("img");
    EXPECT_EQ(got.size(), expected.size()) << c.name;
    EXPECT_TRUE(got == expected) << c.name;
    EXPECT_TRUE(ReadFile("in/img") == source) << c.name;
    EXPECT_GE(AllocatedKib("img"), c.min_kib) << c.name;
    EXPECT_LE(AllocatedKib("img"), c.max_kib) << c.name;
  }
}

// A block the source holds as a hole is zeros the system would make up
// in its cache only to be read: it is not read, and the copy holds it all
// the same.  Blocks with any data are read whole.
TEST_F(CopyTest, BlocksTheSourceHoldsAsHolesAreNotRead) {
  if (!HaveTool("strace") || system("strace -o /dev/null true") != 0)
    GTEST_SKIP() << "needs strace";
  ASSERT_EQ(mkdir("in", 0777), 0);
  MakeSparseFile("in/probe", BLOCK_SIZE, {});
  if (AllocatedKib("in/probe") != 0) GTEST_SKIP() << "the temporary folder has no holes";
  const size_t B = BLOCK_SIZE;
  const struct {
    const char* name;
    size_t size;
    std::vector<Piece> pieces;  // data in the source; the rest is holes
    uint64_t read;              // bytes read from the source
  } cases[] = {
      {"data in two of six blocks: only those two are read", 5 * B + 1000,
       {{2 * B + B / 2, 100}, {5 * B + 900, 100}}, B + 1000},
      // From the second block on, the system finds no more data in the file.
      {"one block of data, then two of hole: the first is read", 3 * B, {{0, B}}, B},
  };
  for (const auto& c : cases) {
    const std::string source = MakeSparseFile("in/img", c.size, c.pieces);
    remove("img");
    RunOptions options;
    options.prefix = StraceCommand({"-qq", "-o", "reads", "-e", "trace=read", "-P",
                                    dir_ + "/in/img"});
    RunResult r = RunZelba({"in/img"}, options);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, CleanProgress(source.size())) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_TRUE(ReadFile("img") == source) << c.name;
    EXPECT_TRUE(ReadFile("in/img") == source) << c.name;
    std::istringstream trace(ReadFile("reads"));
    uint64_t read_bytes = 0;
    for (std::string line; std::getline(trace, line);) {
      const size_t equals = line.rfind("= ");
      if (line.rfind("read(", 0) == 0 && equals != std::string::npos)
        read_bytes += std::stoull(line.substr(equals + 2));
    }
    EXPECT_EQ(read_bytes, c.read) << c.name;
  }
}

// Another program may make the copy longer while a hole is laid at its
// end: what it wrote past the copied stretch must still be there.
TEST_F(CopyTest, AHoleAtTheEndKeepsWhatAnotherProgramAddedMeanwhile) {
  if (!HaveTool("strace") || system("strace -o /dev/null true") != 0)
    GTEST_SKIP() << "needs strace";
  ASSERT_EQ(mkdir("in", 0777), 0);
  const std::string zeros(BLOCK_SIZE, '\0');
  const std::string before = Pattern(1 << 20, 8);
  const std::string other = "OTHERWRITER";
  const size_t far = 20 << 20;
  WriteFile("in/img", zeros);
  WriteFile("img", before);
  RunOptions options;
  // Hold back whatever makes the hole reach the end of the copy.
  options.prefix = StraceInjecting(dir_ + "/img", {"pwrite64,ftruncate:delay_enter=1000000"});
  options.during = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int fd = open("img", O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, other.data(), other.size(), far), static_cast<ssize_t>(other.size()));
    close(fd);
  };
  RunResult r = RunZelba({"in/img", "1048576"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, CleanProgress(BLOCK_SIZE));
  EXPECT_EQ(r.err, "");
  std::string expected = Overlay(before, zeros, 1 << 20);
  expected.resize(far, '\0');
  EXPECT_TRUE(ReadFile("img") == expected + other);
  EXPECT_TRUE(ReadFile("in/img") == zeros);
}

// On a device a punch would discard what the medium holds: a loop device
// over an old copy shows whether the zeros were written.
TEST_F(CopyTest, ZerosOnABlockDeviceAreWrittenNotPunched) {
  ASSERT_EQ(mkdir("in", 0777), 0);
  const std::string source = MakeSparseFile("in/img", 2 * BLOCK_SIZE, {{0, 100}});
  WriteFile("backing", Pattern(2 * BLOCK_SIZE, 3));
  LoopDevice device("backing");
  if (device.path().empty()) GTEST_SKIP() << "no loop device";
  ASSERT_EQ(symlink(device.path().c_str(), "img"), 0);
  RunResult r = RunZelba({"in/img", "0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, CleanProgress(2 * BLOCK_SIZE));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ReadFile(device.path()) == source);
  // Another program (udev's probe) may hold the device as zelba closes it,
  // so that its close leaves the device's cache unwritten: flushed here,
  // the backing file holds what the device does.
  const int fd = open(device.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fsync(fd), 0);
  close(fd);
  EXPECT_TRUE(ReadFile("backing") == source);
  EXPECT_TRUE(ReadFile("in/img") == source);
  EXPECT_GE(AllocatedKib("backing"), 2 * BLOCK_SIZE / 1024);
}

}  // namespace
