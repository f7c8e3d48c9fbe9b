// Real faults on the real binary: what was reported as copied is in the
// copy, what failed says so and keeps what was written, and the source is
// never harmed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "test_util.h"
#include "zelba.h"

namespace {

enum class After {
  kAbsent,     // no destination afterwards
  kUntouched,  // the destination is what it was before the run
  kCopy,       // the source laid over `before` at `offset`, cut to `kept`
};

constexpr size_t ALL = std::string::npos;
constexpr long SOURCE_SAME = -1;
constexpr long SOURCE_GONE = -2;

struct Fault {
  const char* name;
  const char* needs;  // "strace", "unshare", "non-root" or null
  uint64_t size;      // of the source, made from Pattern()
  std::string src;    // where the source is made, relative to the case folder
  std::function<void()> setup;
  std::vector<std::string> args;
  std::vector<std::string> prefix;  // "@/" stands for the case folder
  std::vector<std::string> env;     // likewise
  uint64_t file_size_limit;
  int status;
  std::string out;
  std::string err;
  After after;
  std::string before;  // the destination "img" before the run, when not empty
  size_t offset;
  size_t kept;
  long source_kept;  // SOURCE_SAME, SOURCE_GONE, or the size it is cut to
};

std::string Range(const char* range) { return std::string("COMPARE ERROR!! ") + range + "\n"; }

std::string Blocks(int ok, bool failed) {
  std::string out;
  for (int i = 0; i < ok; ++i) out += OK_BLOCK;
  return failed ? out + FAILED_BLOCK : out;
}

std::vector<std::string> Strace(const std::string& path, const std::string& inject) {
  return {"strace", "-qq", "-o", "/dev/null", "-P", "@/" + path, "-e", "inject=" + inject};
}

// Runs zelba inside a private mount namespace after the shell script has
// set up a mount; the script ends with `"$@"` running zelba.
std::vector<std::string> InMountNamespace(const std::string& script) {
  return {"unshare", "-Urm", "sh", "-c", script, "sh"};
}

bool Available(const char* needs) {
  if (needs == nullptr) return true;
  std::string what = needs;
  if (what == "non-root") return geteuid() != 0;
  if (what == "strace") return HaveTool("strace") && system("strace -o /dev/null true") == 0;
  if (what == "unshare") return system("unshare -Urm true >/dev/null 2>&1") == 0;
  return false;
}

std::string Expand(const std::string& word, const std::string& here) {
  size_t at = word.find("@/");
  return at == std::string::npos ? word : word.substr(0, at) + here + word.substr(at + 1);
}

// The destination as a test can compare it: a link by where it points,
// anything else by its bytes.
std::string Snapshot(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "(absent)";
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof(target));
    return "link to " + std::string(target, n > 0 ? n : 0);
  }
  return ReadFile(path);
}

using FaultTest = ScratchDirTest;

TEST_F(FaultTest, EveryFaultKeepsTheSourceAndReportsWhatHappened) {
  const uint64_t B = BLOCK_SIZE;
  const std::string keep = "bytes that must stay";
  const std::string d = "in/img";
  const Fault cases[] = {
      // Nothing beyond a fixed byte lands: a file-size limit.
      {"size limit inside the first block", nullptr, 3 * B, d, {}, {d}, {}, {}, 100, 255,
       Blocks(0, true), Range("[00000000-003FFFFF]"), After::kCopy, "", 0, 100, SOURCE_SAME},
      {"size limit at a block boundary", nullptr, 2 * B, d, {}, {d}, {}, {}, B, 255,
       Blocks(1, true), Range("[00400000-007FFFFF]"), After::kCopy, "", 0, B, SOURCE_SAME},
      {"size limit in the third block, at an offset", nullptr, 3 * B, d, {}, {d, "1000"}, {}, {},
       1000 + 2 * B + 10, 255, Blocks(2, true), Range("[00800000-00BFFFFF]"), After::kCopy,
       std::string(1000, 'o'), 1000, 1000 + 2 * B + 10, SOURCE_SAME},
      {"size limit in a one-byte remainder", nullptr, B + 1, d, {}, {d}, {}, {}, B, 255,
       Blocks(1, true), Range("[00400000-00400000]"), After::kCopy, "", 0, B, SOURCE_SAME},
      // Full media.
      {"full file system", "unshare", 2 * B + 5, d, [] { mkdir("mnt", 0777); }, {"../" + d},
       InMountNamespace("mount -t tmpfs -o size=6m zelba mnt && cd mnt || exit 99; \"$@\"; "
                        "s=$?; cp img ../img; exit $s"),
       {}, NO_LIMIT, 255, Blocks(1, true), Range("[00400000-007FFFFF]"), After::kCopy, "",
       0, 6 << 20, SOURCE_SAME},
      {"destination is a link to /dev/full", nullptr, 5000, d,
       [] { ASSERT_EQ(symlink("/dev/full", "img"), 0); }, {d}, {}, {}, NO_LIMIT, 255,
       Blocks(0, true), Range("[00000000-00001387]"), After::kUntouched, "", 0, 0, SOURCE_SAME},
      {"write fails once with ENOSPC, then succeeds", "strace", B + 9, d, {}, {d},
       Strace("img", "write:error=ENOSPC:when=1"), {}, NO_LIMIT, 0,
       "Reading...\nWriting...\nCompare...\nX X X X X\nWriting...\nCompare...\n" + Blocks(1, false),
       "", After::kCopy, "", 0, ALL, SOURCE_SAME},
      {"write claims success once but stores nothing", "strace", 2 * B + 7, d, {}, {d},
       Strace("img", "write:retval=4194304:when=2"), {}, NO_LIMIT, 0,
       Blocks(1, false) + "Reading...\nWriting...\nCompare...\nX X X X X\nWriting...\nCompare...\n" +
           Blocks(1, false),
       "", After::kCopy, "", 0, ALL, SOURCE_SAME},
      {"every write claims success but stores nothing", "strace", B, d, {}, {d},
       Strace("img", "write:retval=4194304:when=1+"), {}, NO_LIMIT, 255, Blocks(0, true),
       Range("[00000000-003FFFFF]"), After::kCopy, "", 0, 0, SOURCE_SAME},
      // Destinations that cannot be written.
      {"read-only destination file", "non-root", 10, d, [] { chmod("img", 0444); }, {d, "0"}, {},
       {}, NO_LIMIT, 255, "", "Error: file open (img)\nimg: Permission denied\n",
       After::kUntouched, keep, 0, 0, SOURCE_SAME},
      {"read-only folder", "non-root", 10, d, [] { chmod(".", 0555); }, {d}, {}, {},
       NO_LIMIT, 255, "", "Error: file open (img)\nimg: Permission denied\n",
       After::kAbsent, "", 0, 0, SOURCE_SAME},
      {"read-only file system", "unshare", 10, d, [] { mkdir("ro", 0777); }, {"../" + d},
       InMountNamespace("mount --bind ro ro && mount -o remount,bind,ro ro && cd ro || exit 99; "
                        "exec \"$@\""),
       {}, NO_LIMIT, 255, "", "Error: file open (img)\nimg: Read-only file system\n",
       After::kAbsent, "", 0, 0, SOURCE_SAME},
      // The source changes or fails while it is copied.
      {"source shrinks after it was measured", nullptr, 3 * B, d, {}, {d}, {"env", "LD_PRELOAD=" ZELBA_FAULT_LIB},
       {"ZELBA_FAULT_AT=2", "ZELBA_FAULT_DO=truncate", "ZELBA_FAULT_SIZE=4194404",
        "ZELBA_FAULT_PATH=@/in/img"},
       NO_LIMIT, 255, Blocks(1, false), "in/img: unexpected end of file\n", After::kCopy,
       "", 0, B, static_cast<long>(B + 100)},
      {"source disappears after it was measured", nullptr, 2 * B + 1, d, {}, {d},
       {"env", "LD_PRELOAD=" ZELBA_FAULT_LIB},
       {"ZELBA_FAULT_AT=2", "ZELBA_FAULT_DO=unlink", "ZELBA_FAULT_PATH=@/in/img"}, NO_LIMIT, 0,
       Blocks(3, false), "", After::kCopy, "", 0, ALL, SOURCE_GONE},
      // Read 1 is the C library's look at the end while the size is measured.
      {"source read fails", "strace", 2 * B + 1, d, {}, {d}, Strace(d, "read:error=EIO:when=3"),
       {}, NO_LIMIT, 255, Blocks(1, false),
       "Error: file read (in/img)\nin/img: Input/output error\n", After::kCopy, "", 0, B,
       SOURCE_SAME},
      {"source ends early", "strace", 2 * B + 1, d, {}, {d}, Strace(d, "read:retval=0:when=3"), {},
       NO_LIMIT, 255, Blocks(1, false), "in/img: unexpected end of file\n", After::kCopy, "",
       0, B, SOURCE_SAME},
      // The destination is the source itself.
      {"source in the current folder", nullptr, 5000, "img", {}, {"img"}, {}, {}, NO_LIMIT,
       255, "", "Error: source and destination are the same file (img)\n", After::kUntouched, "",
       0, 0, SOURCE_SAME},
      {"source in the current folder, at an offset", nullptr, 5000, "img", {}, {"./img", "0"}, {},
       {}, NO_LIMIT, 255, "", "Error: source and destination are the same file (img)\n",
       After::kUntouched, "", 0, 0, SOURCE_SAME},
      {"destination is a hard link to the source", nullptr, 5000, d,
       [] { ASSERT_EQ(link("in/img", "img"), 0); }, {d}, {}, {}, NO_LIMIT, 255, "",
       "Error: source and destination are the same file (img)\n", After::kUntouched, "", 0, 0,
       SOURCE_SAME},
      {"destination is a symbolic link to the source", nullptr, 5000, d,
       [] { ASSERT_EQ(symlink("in/img", "img"), 0); }, {d}, {}, {}, NO_LIMIT, 255, "",
       "Error: source and destination are the same file (img)\n", After::kUntouched, "", 0, 0,
       SOURCE_SAME},
      // Offsets that are no file position.
      {"negative offset", nullptr, 10, d, {}, {d, "-1"}, {}, {}, NO_LIMIT, 255, "",
       "Error: invalid offset (-1)\n", After::kUntouched, keep, 0, 0, SOURCE_SAME},
      {"negative offset after white space", nullptr, 10, d, {}, {d, " -5x"}, {}, {}, NO_LIMIT,
       255, "", "Error: invalid offset ( -5x)\n", After::kUntouched, keep, 0, 0, SOURCE_SAME},
      {"offset past the largest position", nullptr, 10, d, {}, {d, "99999999999999999999"}, {}, {},
       NO_LIMIT, 255, "", "Error: invalid offset (99999999999999999999)\n",
       After::kUntouched, keep, 0, 0, SOURCE_SAME},
      {"offset -0 is 0", nullptr, 10, d, {}, {d, "-0"}, {}, {}, NO_LIMIT, 0, Blocks(1, false),
       "", After::kCopy, keep, 0, ALL, SOURCE_SAME},
      // Sources that have no size to copy.
      {"source is a folder", nullptr, 10, d, [] { mkdir("dir", 0777); }, {"dir"}, {}, {},
       NO_LIMIT, 255, "", "Error: file open (dir)\ndir: Is a directory\n", After::kAbsent, "",
       0, 0, SOURCE_SAME},
      {"source is a character device", nullptr, 10, d, {}, {"/dev/zero"}, {}, {}, NO_LIMIT,
       255, "", "Error: file open (/dev/zero)\n/dev/zero: Illegal seek\n", After::kAbsent, "", 0,
       0, SOURCE_SAME},
      // Paths to a source in another folder.
      {"slash path", nullptr, B + 3, "sub/in/img", {}, {"sub/in/img"}, {}, {}, NO_LIMIT, 0,
       Blocks(2, false), "", After::kCopy, "", 0, ALL, SOURCE_SAME},
      {"backslash path", nullptr, 5000, "in\\img", {}, {"in\\img"}, {}, {}, NO_LIMIT, 0,
       Blocks(1, false), "", After::kCopy, "", 0, ALL, SOURCE_SAME},
  };
  int index = 0;
  for (const Fault& c : cases) {
    if (!Available(c.needs)) {
      printf("skipped \"%s\": needs %s\n", c.name, c.needs);
      continue;
    }
    const std::string here = dir_ + "/case" + std::to_string(index++);
    ASSERT_EQ(mkdir(here.c_str(), 0777), 0);
    ASSERT_EQ(chdir(here.c_str()), 0);
    const std::string source = Pattern(c.size, index);
    ASSERT_EQ(system(("mkdir -p \"$(dirname '" + c.src + "')\"").c_str()), 0);
    WriteFile(c.src, source);
    if (!c.before.empty()) WriteFile("img", c.before);
    if (c.setup) c.setup();
    const std::string dest_before = Snapshot("img");

    RunOptions options;
    for (const std::string& w : c.prefix) options.prefix.push_back(Expand(w, here));
    for (const std::string& e : c.env) options.env.push_back(Expand(e, here));
    options.file_size_limit = c.file_size_limit;
    RunResult r = RunZelba(c.args, options);
    chmod(".", 0777);
    chmod("img", 0666);

    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    switch (c.after) {
      case After::kAbsent:
        EXPECT_FALSE(Exists("img")) << c.name;
        break;
      case After::kUntouched:
        EXPECT_TRUE(Snapshot("img") == dest_before) << c.name;
        break;
      case After::kCopy: {
        const std::string expected = Overlay(c.before, source, c.offset).substr(0, c.kept);
        const std::string got = ReadFile("img");
        EXPECT_EQ(got.size(), expected.size()) << c.name;
        EXPECT_TRUE(got == expected) << c.name;
        break;
      }
    }
    if (c.source_kept == SOURCE_GONE)
      EXPECT_FALSE(Exists(c.src)) << c.name;
    else if (c.source_kept == SOURCE_SAME)
      EXPECT_TRUE(ReadFile(c.src) == source) << c.name << ": the source changed";
    else
      EXPECT_TRUE(ReadFile(c.src) == source.substr(0, c.source_kept)) << c.name;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
}

}  // namespace
