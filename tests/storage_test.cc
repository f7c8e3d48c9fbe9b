// Storage that does not hold what the system's cache says it holds: a file
// system that stores a byte wrong, write-back that the storage loses, a
// device that another program holds open.  A read-back from the cache
// passes over every one of them, so each case looks at what the storage
// itself holds, or counts what was fetched from it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
// The kernel's own 1 KiB unit, which sys/mount.h defines: not the copy's.
#undef BLOCK_SIZE
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "witness_blocks.h"
#include "zelba.h"

namespace {

constexpr uint64_t B = BLOCK_SIZE;
constexpr size_t ALL = std::string::npos;
constexpr long FUSE_MAGIC = 0x65735546;
constexpr size_t PAGE = 4096;
constexpr uint64_t MiB = 1 << 20;

// A block whose first attempt did not compare and whose rewrite did.
constexpr char REWRITTEN_BLOCK[] =
    "Reading...\nWriting...\nCompare...\nX X X X X\nWriting...\nCompare...\n";

// Bytes that all children the test waited for so far fetched from block
// devices: counted where the reads were handed to a device, so pages
// the cache answered count nothing.
uint64_t BytesFetchedByChildren() {
  struct rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<uint64_t>(usage.ru_inblock) * 512;
}

// The n bytes of path at offset, past every cache of the system.  offset
// and n are multiples of the page size.
std::string ReadDirect(const std::string& path, uint64_t offset, size_t n) {
  void* memory = nullptr;
  if (posix_memalign(&memory, PAGE, n) != 0) return "";
  int fd = open(path.c_str(), O_RDONLY | O_DIRECT);
  ssize_t got = fd < 0 ? -1 : pread(fd, memory, n, static_cast<off_t>(offset));
  if (fd >= 0) close(fd);
  std::string bytes(static_cast<char*>(memory), got < 0 ? 0 : static_cast<size_t>(got));
  free(memory);
  return bytes;
}

// A mount in the test's own mount namespace, taken down at the end.
class Mounted {
 public:
  Mounted(const std::string& source, const std::string& target, const char* type,
          const char* options) {
    mkdir(target.c_str(), 0777);
    if (!source.empty() && mount(source.c_str(), target.c_str(), type, 0, options) == 0)
      target_ = target;
  }
  ~Mounted() {
    if (!target_.empty() && umount2(target_.c_str(), 0) != 0)
      umount2(target_.c_str(), MNT_DETACH);
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  bool ok() const { return !target_.empty(); }

 private:
  std::string target_;
};

// ext4 made on a loop device over a sparse file of size bytes, mounted at
// folder with the mount options given.  Every table and the journal are
// written when it is made, so that later only the files' own data takes
// room in the backing file.
class Ext4OnLoop {
 public:
  Ext4OnLoop(const std::string& backing, uint64_t size, const std::string& folder,
             const char* options = "") {
    if (truncate(backing.c_str(), static_cast<off_t>(size)) != 0) {
      int fd = open(backing.c_str(), O_CREAT | O_WRONLY, 0600);
      if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return;
      close(fd);
    }
    loop_ = std::make_unique<LoopDevice>(backing);
    const std::string mkfs = "mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " +
                             loop_->path() + " >/dev/null 2>&1";
    if (loop_->path().empty() || system(mkfs.c_str()) != 0) return;
    mounted_ = std::make_unique<Mounted>(loop_->path(), folder, "ext4", options);
  }
  bool ok() const { return mounted_ && mounted_->ok(); }

 private:
  std::unique_ptr<LoopDevice> loop_;
  std::unique_ptr<Mounted> mounted_;  // taken down before the device is detached
};

// The lying file system (lying_fs.cc) mounted at folder by a daemon that
// is a child of the test; it stores the byte at lie_at of a file inverted
// on its first `lies` writes, and misbehaves as its options say.
class LyingFs {
 public:
  LyingFs(const std::string& folder, uint64_t lie_at, int lies,
          const std::vector<std::string>& options = {})
      : folder_(folder), dump_(folder + ".stored") {
#ifdef ZELBA_LYING_FS
    mkdir(folder_.c_str(), 0777);
    mkdir(dump_.c_str(), 0777);
    std::vector<std::string> words = {ZELBA_LYING_FS};
    words.insert(words.end(), options.begin(), options.end());
    words.insert(words.end(), {std::to_string(lie_at), std::to_string(lies), dump_, folder_});
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; pid_ > 0 && i < 500; ++i) {
      struct statfs st;
      if (statfs(folder_.c_str(), &st) == 0 && st.f_type == FUSE_MAGIC) {
        mounted_ = true;
        break;
      }
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
#else
    (void)lie_at, (void)lies, (void)options;
#endif
  }
  ~LyingFs() { Stop(); }
  LyingFs(const LyingFs&) = delete;
  LyingFs& operator=(const LyingFs&) = delete;

  // Why no lying file system could be had here, or null.
  const char* skip() const {
#ifdef ZELBA_LYING_FS
    return mounted_ ? nullptr : "needs FUSE (/dev/fuse and the right to mount it)";
#else
    return "the tests were built without the FUSE file system (libfuse3-dev, found by "
           "pkg-config, and no cross build)";
#endif
  }

  // Has the daemon touch every file in its store, as its server's other
  // clients would, without telling the kernel.
  void Touch() {
    if (pid_ > 0) kill(pid_, SIGUSR1);
  }

  // Unmounts the file system and returns what it stores under name.
  std::string Stored(const std::string& name) {
    Stop();
    return ReadFile(dump_ + "/" + name);
  }

 private:
  void Stop() {
    if (pid_ <= 0) return;
    if (!mounted_ || umount2(folder_.c_str(), 0) != 0) kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string folder_, dump_;
  pid_t pid_ = -1;
  bool mounted_ = false;
};

// Another program that holds path open for reading, as an automounter
// holds a device it watches, until the end.
class Holder {
 public:
  explicit Holder(const std::string& path) : path_(path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, path.c_str(), O_RDONLY, 0);
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
    if (posix_spawnp(&pid_, "sleep", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Holder() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // True once the program holds path open.
  bool holding() const {
    for (int i = 0; pid_ > 0 && i < 500; ++i) {
      char link[64];
      char target[4096];
      snprintf(link, sizeof(link), "/proc/%d/fd/0", static_cast<int>(pid_));
      ssize_t n = readlink(link, target, sizeof(target));
      if (n > 0 && path_.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

// Runs zelba with args in folder and comes back.
RunResult RunIn(const std::string& folder, const std::vector<std::string>& args,
                const RunOptions& options = RunOptions()) {
  char back[4096];
  if (getcwd(back, sizeof(back)) == nullptr || chdir(folder.c_str()) != 0) return {-1, "", ""};
  RunResult r = RunZelba(args, options);
  if (chdir(back) != 0) r.status = -1;
  return r;
}

struct Lie {
  const char* name;
  uint64_t size = 2 * B + 100;
  const char* offset_arg = nullptr;  // null: a new copy
  uint64_t existing = 0;  // zeros the copy holds before, when written in place
  uint64_t lie_at;        // the offset in the copy of the byte stored wrong
  int lies;               // on this many writes of it
  bool mapped = false;    // another program maps the page that holds it
  std::vector<std::string> inject = {};  // faults strace puts on the copy's calls
  const char* failing = nullptr;         // the fault library fails this call on the copy
  int status;
  std::string out;
  std::string err = {};
  bool lie_kept = false;  // the storage still holds the wrong byte afterwards
  size_t written = ALL;   // how much of the source reached the copy
};

// Each test mounts in a mount namespace of its own, which goes with its
// process: a test that stops half-way leaves no mount behind.
class StorageTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    const std::string missing = PrivateMountsMissing();
    if (!missing.empty()) {
      no_mounts_ = "needs " + missing;
      return;
    }
    // What `unshare -m` does, in this process.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  }

  // Runs each case into the lying file system and checks status, output,
  // what the storage holds and the source.
  void ExpectLies(const std::vector<Lie>& cases);

  std::string no_mounts_;  // why this test cannot mount, or "" when it can
};

void StorageTest::ExpectLies(const std::vector<Lie>& cases) {
  if (!no_mounts_.empty()) GTEST_SKIP() << no_mounts_;
  const bool have_strace = HaveTool("strace") && system("strace -o /dev/null true") == 0;
  int index = 0;
  for (const Lie& c : cases) {
    if (!c.inject.empty() && !have_strace) {
      printf("skipped \"%s\": needs strace\n", c.name);
      continue;
    }
    const std::string row = dir_ + "/row" + std::to_string(index++);
    ASSERT_EQ(mkdir(row.c_str(), 0777), 0) << c.name;
    ASSERT_EQ(mkdir((row + "/in").c_str(), 0777), 0) << c.name;
    const std::string source = Pattern(c.size, index);
    WriteFile(row + "/in/img", source);
    LyingFs fs(row + "/mnt", c.lie_at, c.lies);
    if (fs.skip()) GTEST_SKIP() << fs.skip();
    const std::string copy = row + "/mnt/img";
    if (c.existing != 0) {
      // Sized, not written: a write would be one of the lies.
      int fd = open(copy.c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0) << c.name;
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.existing)), 0) << c.name;
      close(fd);
    }
    void* map = MAP_FAILED;
    if (c.mapped) {
      int fd = open(copy.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0) << c.name;
      map = mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, fd, c.lie_at / PAGE * PAGE);
      close(fd);
      ASSERT_NE(map, MAP_FAILED) << c.name;
      EXPECT_EQ(*static_cast<volatile char*>(map), 0) << c.name;
    }
    std::vector<std::string> args = {"../in/img"};
    if (c.offset_arg != nullptr) args.push_back(c.offset_arg);
    RunOptions options;
    if (!c.inject.empty()) options.prefix = StraceInjecting(copy, c.inject);
    if (c.failing != nullptr) options.env = FailingCall(c.failing, copy, "EINVAL");
    RunResult r = RunIn(row + "/mnt", args, options);
    if (map != MAP_FAILED) munmap(map, PAGE);

    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    const size_t offset = c.offset_arg == nullptr ? 0 : strtoul(c.offset_arg, nullptr, 10);
    std::string expected =
        Overlay(std::string(c.existing, '\0'), source.substr(0, c.written), offset);
    if (c.lie_kept) expected[c.lie_at] = static_cast<char>(~expected[c.lie_at]);
    const std::string stored = fs.Stored("img");
    EXPECT_EQ(stored.size(), expected.size()) << c.name;
    EXPECT_TRUE(stored == expected) << c.name << ": the storage holds other bytes";
    EXPECT_TRUE(ReadFile(row + "/in/img") == source) << c.name << ": the source changed";
  }
}

struct Misbehaving {
  const char* name;
  std::vector<std::string> options;  // of the lying file system
  bool existing = false;             // the copy's name is there before the run
  std::string err;
  std::string out = Blocks(0, true);
};

// A medium whose answers would make a loop that retries them spin: each
// ends the run, with the cause, in a few tries.
TEST_F(StorageTest, AMediumThatNeverMovesOnEndsTheRun) {
  const std::vector<Misbehaving> cases = {
      {.name = "every write takes nothing", .options = {"--direct-io", "--zero-writes"},
       .err = Range("[00000000-003FFFFF]") + "img: Input/output error\n"},
      {.name = "the copy's name is found but cannot be opened", .options = {"--unopenable"},
       .existing = true, .err = "Error: file open (img)\nimg: No such file or directory\n",
       .out = ""},
  };
  if (!no_mounts_.empty()) GTEST_SKIP() << no_mounts_;
  int index = 0;
  for (const Misbehaving& c : cases) {
    const std::string row = dir_ + "/row" + std::to_string(index++);
    ASSERT_EQ(mkdir(row.c_str(), 0777), 0) << c.name;
    ASSERT_EQ(mkdir((row + "/in").c_str(), 0777), 0) << c.name;
    const std::string source = Pattern(B + 100, index);
    WriteFile(row + "/in/img", source);
    LyingFs fs(row + "/mnt", 0, 0, c.options);
    if (fs.skip()) GTEST_SKIP() << fs.skip();
    if (c.existing) WriteFile(row + "/mnt/img", "");
    RunOptions bounded;
    // A run that would spin for ever is stopped, and shows as killed.
    bounded.prefix = {"timeout", "-s", "KILL", "20"};
    RunResult r = RunIn(row + "/mnt", {"../in/img"}, bounded);

    EXPECT_EQ(r.status, 255) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(fs.Stored("img"), "") << c.name << ": the storage holds bytes";
    EXPECT_TRUE(ReadFile(row + "/in/img") == source) << c.name << ": the source changed";
  }
}

TEST_F(StorageTest, StorageThatLiesIsCaughtByTheReadBack) {
  const uint64_t in_block_1 = B + 4321;
  ExpectLies({
      {.name = "stored wrong once: the rewrite stores it", .lie_at = in_block_1, .lies = 1,
       .status = 0, .out = Blocks(1, false) + REWRITTEN_BLOCK + Blocks(1, false)},
      {.name = "stored wrong twice: the block's range", .lie_at = in_block_1, .lies = 2,
       .status = 255, .out = Blocks(1, true), .err = Range("[00400000-007FFFFF]"),
       .lie_kept = true, .written = 2 * B},
      // The drop leaves a page in the cache that another program maps.
      {.name = "stored wrong once in a page another program maps, at an unaligned offset",
       .offset_arg = "1000", .existing = 3 * B, .lie_at = 1000 + in_block_1, .lies = 1,
       .mapped = true, .status = 0,
       .out = Blocks(1, false) + REWRITTEN_BLOCK + Blocks(1, false)},
      {.name = "stored wrong twice in a page another program maps", .offset_arg = "0",
       .existing = 3 * B, .lie_at = in_block_1, .lies = 2, .mapped = true, .status = 255,
       .out = Blocks(1, true), .err = Range("[00400000-007FFFFF]"), .lie_kept = true,
       .written = 2 * B},
      {.name = "stored wrong once in the last page of a block, that page mapped",
       .offset_arg = "0", .existing = 3 * B, .lie_at = 2 * B - 1, .lies = 1, .mapped = true,
       .status = 0, .out = Blocks(1, false) + REWRITTEN_BLOCK + Blocks(1, false)},
  });
}

// The read-back's own ways past the cache, refused by the system: a block
// is never proved from what the cache kept.
TEST_F(StorageTest, TheWayPastTheCacheRefusedProvesNothingFromTheCache) {
  const uint64_t in_block_1 = B + 4321;
  ExpectLies({
      {.name = "the cache drop fails once: the block is written again", .lie_at = 4321,
       .lies = 1, .inject = {"fadvise64:error=EIO:when=1"}, .status = 0,
       .out = REWRITTEN_BLOCK + Blocks(2, false)},
      {.name = "the cache drop fails every time: the range and the system's reason",
       .lie_at = 0, .lies = 0, .inject = {"fadvise64:error=EIO"}, .status = 255,
       .out = Blocks(0, true), .err = Range("[00000000-003FFFFF]") + "img: Input/output error\n",
       .written = B},
      {.name = "reads past the cache refused, the lie in a page another program maps",
       .offset_arg = "0", .existing = 3 * B, .lie_at = in_block_1, .lies = 1, .mapped = true,
       .failing = "direct", .status = 255, .out = Blocks(1, false) + OK_BLOCK,
       .err = "Error: the copy cannot be read back from its storage (img)\n",
       .lie_kept = true, .written = 2 * B},
      // A range that cannot be looked at may still be in the cache.
      {.name = "the copy cannot be mapped to look at its cache, the lie in a mapped page",
       .offset_arg = "0", .existing = 3 * B, .lie_at = in_block_1, .lies = 1, .mapped = true,
       .inject = {"mmap:error=ENOMEM"}, .status = 0,
       .out = Blocks(1, false) + REWRITTEN_BLOCK + Blocks(1, false)},
  });
}

constexpr char CHANGED_AFTER_PROOF[] =
    "Error: the copy changed on its storage after it was proved (img)\n";

struct Wrap {
  const char* name;
  uint64_t real;              // bytes the medium stores, at a mod real
  bool direct_io = false;     // the kernel keeps no cache of the medium
  bool device = false;        // a loop device over it, written through a link
  uint64_t size = 5 * B + 100;
  const char* offset_arg = nullptr;
  bool reads_fail = false;  // reading the first block fails once the last was written
  const char* decode = nullptr;  // the source as this tool compressed it, written with -d
  int status = 255;
  std::string err = Range("[00000000-003FFFFF]") + CHANGED_AFTER_PROOF;
};

// A counterfeit stick: a medium that claims 64 MiB, stores fewer bytes and
// wraps its addresses.  Every block passes its own proof, since it is read
// back before a later one lands on its place.
TEST_F(StorageTest, AMediumThatWrapsIsCaughtByTheWitnessBlocks) {
  constexpr uint64_t CLAIMED = 64 * MiB;
  const std::vector<Wrap> cases = {
      {.name = "8 MiB behind the kernel's cache: the third block lands on the first",
       .real = 8 * MiB},
      {.name = "8 MiB without a cache", .real = 8 * MiB, .direct_io = true},
      {.name = "6 MiB and 1000 bytes behind the cache: the second block's tail lands on the "
               "first", .real = 6 * MiB + 1000},
      {.name = "6 MiB and 1000 bytes without a cache", .real = 6 * MiB + 1000,
       .direct_io = true},
      {.name = "a fake stick of 8 MiB, written as a device through a link", .real = 8 * MiB,
       .direct_io = true, .device = true},
      {.name = "a medium that holds more than the copy", .real = 32 * MiB, .status = 0,
       .err = ""},
      // Where the image's size is told only by its end, the witnesses are
      // known only then.
      {.name = "8 MiB behind the cache, a gzip image decoded", .real = 8 * MiB,
       .decode = "gzip"},
      {.name = "8 MiB behind the cache, an xz image decoded", .real = 8 * MiB, .decode = "xz"},
      {.name = "an honest medium, written in place at 4096", .real = CLAIMED,
       .offset_arg = "4096", .status = 0, .err = ""},
      {.name = "an honest medium that cannot read the first block once the last is written",
       .real = CLAIMED, .reads_fail = true,
       .err = Range("[00000000-003FFFFF]") + "img: Input/output error\n"},
  };
  if (!no_mounts_.empty()) GTEST_SKIP() << no_mounts_;
  int index = 0;
  for (const Wrap& c : cases) {
    const std::string row = dir_ + "/row" + std::to_string(index++);
    ASSERT_EQ(mkdir(row.c_str(), 0777), 0) << c.name;
    ASSERT_EQ(mkdir((row + "/in").c_str(), 0777), 0) << c.name;
    ASSERT_EQ(mkdir((row + "/out").c_str(), 0777), 0) << c.name;
    const std::string source = Pattern(c.size, index);
    WriteFile(row + "/in/img", source);
    const std::string name = c.device ? "stick" : "img";
    std::vector<std::string> options = {"--wrap=" + name + ":" + std::to_string(CLAIMED) +
                                        ":" + std::to_string(c.real)};
    if (c.direct_io) options.push_back("--direct-io");
    if (c.reads_fail) options.push_back("--fail-read=0:" + std::to_string(c.size - 1));
    LyingFs fs(row + "/mnt", 0, 0, options);
    if (fs.skip()) GTEST_SKIP() << fs.skip();
    const std::string medium = row + "/mnt/" + name;
    const size_t offset = c.offset_arg == nullptr ? 0 : strtoul(c.offset_arg, nullptr, 10);
    // What the medium stores before the run, and after one pass of the
    // source over it: nothing was written twice.
    std::string expected(c.real, '\0');
    if (c.offset_arg != nullptr) {
      expected = Pattern(c.real, 99);
      WriteFile(medium, expected);
    }
    for (size_t a = 0; a < source.size(); ++a) expected[(offset + a) % c.real] = source[a];
    std::unique_ptr<LoopDevice> device;
    std::string folder = row + "/mnt";
    std::vector<std::string> args = {"../in/img"};
    if (c.device) {
      device = std::make_unique<LoopDevice>(medium);
      ASSERT_FALSE(device->path().empty()) << c.name;
      folder = row + "/out";
      ASSERT_EQ(symlink(device->path().c_str(), (folder + "/img").c_str()), 0) << c.name;
    }
    if (c.offset_arg != nullptr) args.push_back(c.offset_arg);
    if (c.decode != nullptr) {
      ASSERT_EQ(system((std::string(c.decode) + " -1 -k " + row + "/in/img").c_str()), 0)
          << c.name;
      args = {"-d", std::string("../in/img.") + (std::string(c.decode) == "gzip" ? "gz" : "xz")};
    }
    RunResult r = RunIn(folder, args);
    device.reset();

    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, CleanProgress(c.size)) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    const std::string stored = fs.Stored(name);
    EXPECT_EQ(stored.size(), expected.size()) << c.name;
    EXPECT_TRUE(stored == expected) << c.name << ": the medium holds other bytes";
    EXPECT_TRUE(ReadFile(row + "/in/img") == source) << c.name << ": the source changed";
  }
}

struct Compressed {
  const char* name;
  uint64_t size = 2 * B + 100;  // of the source, and of the copy before when smaller
  bool text = true;  // the source is text, which compresses; otherwise bytes that do not
  bool mapped;       // another program maps the copy's first page meanwhile
  int status;
  std::string out;
  std::string err = {};
};

// btrfs serves a read past the cache of a compressed extent through the
// cache, and of an extent kept inline in its own records (a small file
// that does not compress): only a cache that let the block go has it read
// from the storage.
TEST_F(StorageTest, ACompressedOrInlineCopyIsProvedOnlyWhereTheCacheLetItGo) {
  if (!no_mounts_.empty()) GTEST_SKIP() << no_mounts_;
  if (!HaveTool("mkfs.btrfs")) GTEST_SKIP() << "needs mkfs.btrfs (btrfs-progs)";
  WriteFile("btrfs.img", "");
  ASSERT_EQ(truncate("btrfs.img", 256 * MiB), 0);
  LoopDevice device("btrfs.img");
  if (device.path().empty()) GTEST_SKIP() << "needs loop devices (losetup, as root)";
  ASSERT_EQ(system(("mkfs.btrfs -q -f " + device.path() + " >/dev/null 2>&1").c_str()), 0);
  Mounted btrfs(device.path(), "btrfs", "btrfs", "compress-force=zstd");
  ASSERT_TRUE(btrfs.ok());
  const std::vector<Compressed> cases = {
      {.name = "a copy the cache lets go", .mapped = false, .status = 0,
       .out = CleanProgress(2 * B + 100)},
      {.name = "a copy another program maps", .mapped = true, .status = 255,
       .out = "Reading...\nWriting...\nCompare...\n",
       .err = "Error: the copy cannot be read back from its storage (img)\n"},
      {.name = "a copy of 100 bytes kept inline, which the cache lets go", .size = 100,
       .text = false, .mapped = false, .status = 0, .out = CleanProgress(100)},
      {.name = "a copy of 100 bytes kept inline, which another program maps", .size = 100,
       .text = false, .mapped = true, .status = 255,
       .out = "Reading...\nWriting...\nCompare...\n",
       .err = "Error: the copy cannot be read back from its storage (img)\n"},
  };
  int index = 0;
  for (const Compressed& c : cases) {
    const std::string row = "row" + std::to_string(index++);
    ASSERT_EQ(mkdir(row.c_str(), 0777), 0) << c.name;
    // Text compresses, so that every extent is kept compressed; the
    // pattern does not.
    std::string source = Pattern(c.size, index);
    if (c.text) {
      for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<char>('a' + (i / 4096 + index) % 26);
    }
    WriteFile(row + "/img", source);
    const std::string folder = "btrfs/" + row;
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0) << c.name;
    const std::string before(c.size < B ? c.size : 3 * B, 'o');
    WriteFile(folder + "/img", before);
    void* map = MAP_FAILED;
    if (c.mapped) {
      int fd = open((folder + "/img").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0) << c.name;
      map = mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, fd, 0);
      close(fd);
      ASSERT_NE(map, MAP_FAILED) << c.name;
      EXPECT_EQ(*static_cast<volatile char*>(map), 'o') << c.name;
    }
    RunResult r = RunIn(folder, {"../../" + row + "/img", "0"});
    if (map != MAP_FAILED) munmap(map, PAGE);

    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    const std::string expected =
        c.status == 0 ? Overlay(before, source, 0) : Overlay(before, source.substr(0, B), 0);
    EXPECT_TRUE(ReadFile(folder + "/img") == expected) << c.name;
    EXPECT_TRUE(ReadFile(row + "/img") == source) << c.name << ": the source changed";
  }
}

// What the kernel keeps of a FUSE or network file's attributes may be
// older than the run: the version the copy starts from is the server's.
TEST_F(StorageTest, ASourceChangedBeforeTheRunIsNoSourceChangedDuringIt) {
  if (!no_mounts_.empty()) GTEST_SKIP() << no_mounts_;
  if (!HaveTool("strace") || system("strace -o /dev/null true") != 0)
    GTEST_SKIP() << "needs strace to trace here";
  LyingFs fs(dir_ + "/mnt", 0, 0, {"--attr-timeout=3"});
  if (fs.skip()) GTEST_SKIP() << fs.skip();
  const std::string source = Pattern(B + 100, 7);
  WriteFile("mnt/img", source);
  struct stat st;
  ASSERT_EQ(stat("mnt/img", &st), 0);  // now kept by the kernel for 3 s
  fs.Touch();
  ASSERT_EQ(mkdir("out", 0777), 0);
  RunOptions options;
  // Past the time the kernel keeps the attributes, before the source is
  // looked at again.
  options.prefix = StraceInjecting(dir_ + "/mnt/img", {"read:delay_enter=3500000:when=1"});
  RunResult r = RunIn("out", {"../mnt/img"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, CleanProgress(source.size()));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ReadFile("out/img") == source);
}

struct LostWriteBack {
  const char* name;
  std::vector<std::string> prefix;  // a command to run zelba under
  // Over a copy of one block that is there already, whose first piece is
  // lost the first time, so that block 0 is rewritten where it was, in
  // place of a new copy.
  bool over_lost_write = false;
};

TEST_F(StorageTest, WriteBackTheStorageLosesEndsTheRun) {
  if (!no_mounts_.empty()) GTEST_SKIP() << no_mounts_;
  if (!HaveTool("mkfs.ext4")) GTEST_SKIP() << "needs mkfs.ext4 (e2fsprogs)";
  std::vector<LostWriteBack> cases = {
      {.name = "as it comes", .prefix = {}},
      // Block 1 is still on its way when block 0 is written again: what
      // its write-back met is its own, not the rewrite's.
      {.name = "while the block before is rewritten", .prefix = {}, .over_lost_write = true},
  };
  // Block 1 goes down while block 0 is read back, and its refusal reaches
  // the file meanwhile; the system tells it to the next wait for the
  // storage, which is block 0's read.
  if (WritesAhead() && HaveTool("strace"))
    cases.push_back({.name = "while the block before is read back",
                     .prefix = StraceInjecting("img", {"pread64:delay_enter=300000"})});
  const std::string source = Pattern(4 * B, 3);
  ASSERT_EQ(mkdir("in", 0777), 0);
  WriteFile("in/img", source);
  int index = 0;
  for (const LostWriteBack& c : cases) {
    // ext4 on a loop device over a file on a tmpfs with room for only one
    // and a half blocks of data.
    const std::string row = "row" + std::to_string(index++);
    ASSERT_EQ(mkdir(row.c_str(), 0777), 0) << c.name;
    Mounted thin(row + "/thin", row + "/thin", "tmpfs", "size=32m");
    ASSERT_TRUE(thin.ok()) << c.name;
    Ext4OnLoop ext4(row + "/thin/backing", 64 * MiB, row + "/mnt");
    if (!ext4.ok()) GTEST_SKIP() << "needs loop devices (losetup, as root)";
    struct statvfs room;
    ASSERT_EQ(statvfs((row + "/thin").c_str(), &room), 0) << c.name;
    uint64_t free_bytes = static_cast<uint64_t>(room.f_bavail) * room.f_frsize;
    ASSERT_GT(free_bytes, 6 * MiB) << c.name;
    // The old copy's block takes 4 of the 6 MiB left for the new one.
    uint64_t left = 6 * MiB;
    if (c.over_lost_write) {
      WriteFile(row + "/mnt/img", Pattern(B, 8));
      sync();
      ASSERT_EQ(statvfs((row + "/thin").c_str(), &room), 0) << c.name;
      free_bytes = static_cast<uint64_t>(room.f_bavail) * room.f_frsize;
      left = 2 * MiB;
    }
    int filler = open((row + "/thin/filler").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(filler, 0) << c.name;
    ASSERT_EQ(posix_fallocate(filler, 0, static_cast<off_t>(free_bytes - left)), 0);
    close(filler);

    RunOptions options;
    options.prefix = c.prefix;
    std::vector<std::string> args = {"../../in/img"};
    if (c.over_lost_write) {
      options.env = FailingCall("lose", dir_ + "/" + row + "/mnt/img", "", 0);
      args.push_back("0");
    }
    RunResult r = RunIn(row + "/mnt", args, options);
    EXPECT_EQ(r.status, 255) << c.name;
    EXPECT_EQ(r.out, c.over_lost_write ? REWRITTEN_BLOCK + Blocks(0, true) : Blocks(1, true))
        << c.name;
    // The loop device hands the backing file's refusal on as it is, and
    // it lands on the block whose write-back it was.
    EXPECT_EQ(r.err, Range("[00400000-007FFFFF]") + "img: No space left on device\n")
        << c.name;
    // Both blocks were written; the one that was proved is on the storage.
    struct stat st;
    ASSERT_EQ(stat((row + "/mnt/img").c_str(), &st), 0) << c.name;
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 2 * B) << c.name;
    EXPECT_TRUE(ReadDirect(row + "/mnt/img", 0, B) == source.substr(0, B))
        << c.name << ": the proved block";
  }
  EXPECT_TRUE(ReadFile("in/img") == source) << "the source changed";
}

struct DeviceLie {
  const char* name;
  uint64_t lie_at;  // on the device
  int lies;
};

// A loop device that reads and writes its backing file past the cache,
// over the lying file system: what the device's storage holds is what the
// daemon stores.  At offset 1000 a block's first and last pages are
// shared with its neighbours, and its read-back is aligned around them.
TEST_F(StorageTest, ADeviceThatLiesIsCaughtAtAnUnalignedOffset) {
  const uint64_t offset = 1000;
  const std::vector<DeviceLie> cases = {
      // Block 0's tail shares the page: its write-back takes the first lie.
      {.name = "in the head of block 1, in a page it shares with block 0",
       .lie_at = B + 2000, .lies = 2},
      {.name = "in the middle of block 1", .lie_at = B + 900000, .lies = 1},
  };
  if (!no_mounts_.empty()) GTEST_SKIP() << no_mounts_;
  const std::string source = Pattern(2 * B + 5000, 9);
  WriteFile("img", source);
  int index = 0;
  for (const DeviceLie& c : cases) {
    const std::string row = dir_ + "/row" + std::to_string(index++);
    ASSERT_EQ(mkdir(row.c_str(), 0777), 0) << c.name;
    LyingFs fs(row + "/mnt", c.lie_at, c.lies);
    if (fs.skip()) GTEST_SKIP() << fs.skip();
    int fd = open((row + "/mnt/card").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(3 * B)), 0) << c.name;
    close(fd);
    std::string stored;
    {
      LoopDevice device(row + "/mnt/card", 0, true);
      ASSERT_FALSE(device.path().empty()) << c.name;
      ASSERT_EQ(mkdir((row + "/out").c_str(), 0777), 0) << c.name;
      ASSERT_EQ(symlink(device.path().c_str(), (row + "/out/img").c_str()), 0) << c.name;
      RunResult r = RunIn(row + "/out", {dir_ + "/img", std::to_string(offset)});
      EXPECT_EQ(r.status, 0) << c.name;
      EXPECT_EQ(r.out, Blocks(1, false) + REWRITTEN_BLOCK + Blocks(1, false)) << c.name;
      EXPECT_EQ(r.err, "") << c.name;
    }
    stored = fs.Stored("card");
    EXPECT_TRUE(stored == Overlay(std::string(3 * B, '\0'), source, offset))
        << c.name << ": the storage holds other bytes";
  }
}

struct RefusedWrite {
  const char* name;
  uint64_t dead_at;  // the byte of the device that no write can store
  std::vector<std::string> inject;  // faults for strace to put on the device
  int proved;  // blocks proved before the one that fails
};

// A device with a dead spot: every write that covers it fails.  The block
// that holds it fails twice, with the device's own cause, and nothing past
// the block after it is written.
TEST_F(StorageTest, ADeviceThatRefusesABlockEndsTheRunWithItsCause) {
  std::vector<RefusedWrite> cases = {
      {.name = "in block 0", .dead_at = 1000, .inject = {}, .proved = 0},
      {.name = "in block 1, as it comes", .dead_at = B + 1000, .inject = {}, .proved = 1},
  };
  // Block 1 goes down while block 0 is read back; held back, that read
  // is the first wait for the device that the refusal reaches, and must
  // not take it for block 0's.
  if (HaveTool("strace"))
    cases.push_back({.name = "in block 1, refused while block 0 is read back",
                     .dead_at = B + 1000, .inject = {"pread64:delay_enter=300000"},
                     .proved = 1});
  if (!no_mounts_.empty()) GTEST_SKIP() << no_mounts_;
  const std::string source = Pattern(3 * B, 5);
  WriteFile("img", source);
  int index = 0;
  for (const RefusedWrite& c : cases) {
    const std::string row = dir_ + "/row" + std::to_string(index++);
    ASSERT_EQ(mkdir(row.c_str(), 0777), 0) << c.name;
    LyingFs fs(row + "/mnt", 0, 0, {"--fail-write=" + std::to_string(c.dead_at)});
    if (fs.skip()) GTEST_SKIP() << fs.skip();
    int fd = open((row + "/mnt/card").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(4 * B)), 0) << c.name;
    close(fd);
    {
      LoopDevice device(row + "/mnt/card", 0, true);
      ASSERT_FALSE(device.path().empty()) << c.name;
      ASSERT_EQ(mkdir((row + "/out").c_str(), 0777), 0) << c.name;
      ASSERT_EQ(symlink(device.path().c_str(), (row + "/out/img").c_str()), 0) << c.name;
      RunOptions options;
      if (!c.inject.empty()) options.prefix = StraceInjecting(device.path(), c.inject);
      RunResult r = RunIn(row + "/out", {dir_ + "/img", "0"}, options);
      EXPECT_EQ(r.status, 255) << c.name;
      EXPECT_EQ(r.out, Blocks(c.proved, true)) << c.name;
      const std::string range = c.proved == 0 ? "[00000000-003FFFFF]" : "[00400000-007FFFFF]";
      EXPECT_EQ(r.err, Range(range.c_str()) + "img: Input/output error\n") << c.name;
    }
    const std::string stored = fs.Stored("card");
    ASSERT_EQ(stored.size(), 4 * B) << c.name;
    EXPECT_TRUE(stored.substr(0, c.proved * B) == source.substr(0, c.proved * B))
        << c.name << ": the proved blocks";
    EXPECT_TRUE(stored.substr((c.proved + 2) * B) == std::string((2 - c.proved) * B, '\0'))
        << c.name << ": past the block after the failed one";
  }
}

struct Zeros {
  const char* name;
  const char* offset_arg;
  size_t offset;
  int sector;   // bytes in each of the device's sectors
  bool zeroed;  // the device is asked to zero them (BLKZEROOUT)
};

// A sparse image onto a device that holds other bytes: the device is told
// to zero the runs of zeros, which then read back as zeros like any block.
TEST_F(StorageTest, ZerosOnADeviceAreZeroedThere) {
  const std::vector<Zeros> cases = {
      {.name = "whole sectors of zeros", .offset_arg = "0", .offset = 0, .sector = 512,
       .zeroed = true},
      {.name = "whole sectors of zeros on 4096-byte sectors", .offset_arg = "0", .offset = 0,
       .sector = 4096, .zeroed = true},
      {.name = "zeros at an unaligned offset, written", .offset_arg = "1000", .offset = 1000,
       .sector = 512, .zeroed = false},
  };
  // The device's bytes would be the same had the zeros been written: the
  // calls tell which way they went.
  const bool traced = HaveTool("strace") && system("strace -o /dev/null true") == 0;
  std::string source(2 * B + 5000, '\0');
  const std::string data = Pattern(300000, 4);
  source.replace(B + 70000, data.size(), data);
  WriteFile("img", source);
  int index = 0;
  for (const Zeros& c : cases) {
    const std::string row = dir_ + "/row" + std::to_string(index++);
    ASSERT_EQ(mkdir(row.c_str(), 0777), 0) << c.name;
    const std::string before = Pattern(3 * B, 20 + index);
    WriteFile(row + "/card", before);
    LoopDevice device(row + "/card", c.sector);
    if (device.path().empty()) GTEST_SKIP() << "needs loop devices (losetup, as root)";
    ASSERT_EQ(symlink(device.path().c_str(), (row + "/img").c_str()), 0) << c.name;
    RunOptions options;
    if (traced)
      options.prefix = StraceCommand({"-qq", "-o", row + "/calls", "-e", "trace=ioctl", "-P",
                                      device.path()});
    RunResult r = RunIn(row, {dir_ + "/img", c.offset_arg}, options);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, CleanProgress(source.size())) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_TRUE(ReadDirect(device.path(), 0, 3 * B) == Overlay(before, source, c.offset))
        << c.name << ": the device holds other bytes";
    if (!traced) {
      printf("\"%s\": the zeroing calls not looked at: needs strace\n", c.name);
      continue;
    }
    const std::string calls = ReadFile(row + "/calls");
    EXPECT_EQ(calls.find("BLKZEROOUT") != std::string::npos, c.zeroed) << c.name << "\n" << calls;
  }
}

enum class Onto {
  kExt4,    // a file on ext4 on a loop device
  kDevice,  // a loop device itself, through a link named like the source
};

struct Reach {
  const char* name;
  Onto onto;
  const char* offset_arg = nullptr;  // null: a new copy
  uint64_t existing = 0;  // bytes of the copy before, when written in place
  uint64_t size;
  bool held_open = false;  // another program holds the device open
  int sector = 0;          // bytes in each of the device's sectors; 0: the default
  bool mapped = false;     // another program maps a page of the copy's second block
};

TEST_F(StorageTest, TheReadBackFetchesEveryBlockFromTheDevice) {
  if (!no_mounts_.empty()) GTEST_SKIP() << no_mounts_;
  if (!HaveTool("mkfs.ext4")) GTEST_SKIP() << "needs mkfs.ext4 (e2fsprogs)";
  Ext4OnLoop ext4("ext4.img", 64 * MiB, "ext4");
  if (!ext4.ok()) GTEST_SKIP() << "needs loop devices (losetup, as root)";
  const std::vector<Reach> cases = {
      {.name = "a new copy on ext4", .onto = Onto::kExt4, .size = 3 * B + 1000},
      {.name = "in place on ext4 at an unaligned offset", .onto = Onto::kExt4,
       .offset_arg = "1000", .existing = 4 * B, .size = 3 * B + 1000},
      {.name = "onto a loop device", .onto = Onto::kDevice, .size = 2 * B + 1000},
      {.name = "onto a loop device that another program holds open", .onto = Onto::kDevice,
       .size = 2 * B + 1000, .held_open = true},
      // The mapped page stays in the cache and is read past it, in units
      // of the device's sector.
      {.name = "onto a loop device of 4096-byte sectors at 1000, a page of it mapped",
       .onto = Onto::kDevice, .offset_arg = "1000", .size = 2 * B + 1000, .sector = 4096,
       .mapped = true},
  };
  int index = 0;
  for (const Reach& c : cases) {
    const std::string row = "row" + std::to_string(index++);
    ASSERT_EQ(mkdir(row.c_str(), 0777), 0) << c.name;
    const std::string source = Pattern(c.size, index);
    WriteFile(row + "/img", source);
    const std::string before = Pattern(c.existing, 50 + index);
    std::string folder = "ext4/" + row;
    std::unique_ptr<LoopDevice> device;
    std::unique_ptr<Holder> holder;
    const std::string backing = row + "/card";
    if (c.onto == Onto::kExt4) {
      ASSERT_EQ(mkdir(folder.c_str(), 0777), 0) << c.name;
      if (c.existing != 0) WriteFile(folder + "/img", before);
    } else {
      folder = row + "/out";
      ASSERT_EQ(mkdir(folder.c_str(), 0777), 0) << c.name;
      WriteFile(backing, std::string(3 * B, '\0'));
      device = std::make_unique<LoopDevice>(backing, c.sector);
      ASSERT_FALSE(device->path().empty()) << c.name;
      ASSERT_EQ(symlink(device->path().c_str(), (folder + "/img").c_str()), 0) << c.name;
      if (c.held_open) {
        holder = std::make_unique<Holder>(device->path());
        ASSERT_TRUE(holder->holding()) << c.name;
      }
    }
    // A hot source: whatever is fetched is the copy's.
    ASSERT_TRUE(ReadFile(row + "/img") == source) << c.name;
    std::vector<std::string> args = {"../img"};
    if (c.offset_arg != nullptr) args.push_back(c.offset_arg);
    if (c.onto == Onto::kExt4) args[0] = "../../" + row + "/img";
    const uint64_t fetched_before = BytesFetchedByChildren();
    void* map = MAP_FAILED;
    if (c.mapped) {
      int fd = open((folder + "/img").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0) << c.name;
      map = mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(B + 8 * PAGE));
      close(fd);
      ASSERT_NE(map, MAP_FAILED) << c.name;
      EXPECT_EQ(*static_cast<volatile char*>(map), c.existing == 0 ? 0 : before[B + 8 * PAGE])
          << c.name;
    }
    RunResult r = RunIn(folder, args);
    if (map != MAP_FAILED) munmap(map, PAGE);
    const uint64_t fetched = BytesFetchedByChildren() - fetched_before;

    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, CleanProgress(c.size)) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    // Each block for its proof, and the witnesses once more at the end:
    // the next block's pages, let go with this one's, cannot make up for
    // a block read from the cache.
    const int64_t blocks = static_cast<int64_t>((c.size + B - 1) / B);
    uint64_t witnessed = 0;
    for (int64_t k = 0; k < blocks; ++k)
      if (IsWitness(k, blocks)) witnessed += std::min<uint64_t>(B, c.size - k * B);
    EXPECT_GE(fetched, c.size + witnessed) << c.name << ": bytes fetched from the device";
    const size_t offset = c.offset_arg == nullptr ? 0 : strtoul(c.offset_arg, nullptr, 10);
    if (c.onto == Onto::kExt4) {
      EXPECT_TRUE(ReadFile(folder + "/img") == Overlay(before, source, offset)) << c.name;
    } else {
      // What the device holds, read from its backing file while the other
      // program still holds it open, so that no last close flushed it.
      EXPECT_TRUE(ReadFile(backing) == Overlay(std::string(3 * B, '\0'), source, offset))
          << c.name << ": the device does not hold the copy";
    }
    EXPECT_TRUE(ReadFile(row + "/img") == source) << c.name << ": the source changed";
  }
}

// ext4 that journals the data itself serves every read of a page from its
// cache, even one that asks to pass it: a page another program maps stays
// there, and the block that holds it cannot be proved.
TEST_F(StorageTest, APageThatStaysInTheCacheOfAJournalledCopyIsNotProved) {
  if (!no_mounts_.empty()) GTEST_SKIP() << no_mounts_;
  if (!HaveTool("mkfs.ext4")) GTEST_SKIP() << "needs mkfs.ext4 (e2fsprogs)";
  Ext4OnLoop ext4("ext4.img", 64 * MiB, "ext4", "data=journal");
  if (!ext4.ok()) GTEST_SKIP() << "needs loop devices (losetup, as root)";
  const std::string source = Pattern(2 * B, 3);
  const std::string before = Pattern(2 * B, 4);
  WriteFile("img", source);
  WriteFile("ext4/img", before);
  int fd = open("ext4/img", O_RDONLY);
  ASSERT_GE(fd, 0);
  void* map = mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(B + 8 * PAGE));
  close(fd);
  ASSERT_NE(map, MAP_FAILED);
  EXPECT_EQ(*static_cast<volatile char*>(map), before[B + 8 * PAGE]);
  RunResult r = RunIn("ext4", {"../img", "0"});
  munmap(map, PAGE);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, Blocks(1, false) + OK_BLOCK);
  EXPECT_EQ(r.err, "Error: the copy cannot be read back from its storage (img)\n");
  EXPECT_TRUE(ReadFile("ext4/img") == source) << "both blocks were written";
  EXPECT_TRUE(ReadFile("img") == source) << "the source changed";
}

// Bytes of the first size bytes of path that are in the system's cache.
uint64_t Resident(const std::string& path, uint64_t size) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return UINT64_MAX;
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return UINT64_MAX;
  std::vector<unsigned char> pages(size / PAGE);
  uint64_t resident = UINT64_MAX;
  if (mincore(map, size, pages.data()) == 0) {
    resident = 0;
    for (unsigned char p : pages) resident += (p & 1) * PAGE;
  }
  munmap(map, size);
  return resident;
}

enum class Into {
  kExt4,    // a file on ext4 on a loop device
  kDevice,  // a loop device itself, held open by another program so that
            // the copy's last close does not empty its cache
  kFuse,    // a FUSE file system that takes no direct I/O
};

struct Residue {
  const char* name;
  Into into;
  bool hot_source;  // the source was in the cache before the run
};

TEST_F(StorageTest, NothingOfTheCopyStaysInTheCache) {
  const uint64_t size = 64 * MiB;
  const uint64_t in_flight = 16 * MiB;
  const std::vector<Residue> cases = {
      {.name = "a new copy on ext4 of a source that was not in the cache",
       .into = Into::kExt4, .hot_source = false},
      {.name = "a new copy on ext4 of a source that was", .into = Into::kExt4,
       .hot_source = true},
      {.name = "onto a loop device", .into = Into::kDevice, .hot_source = false},
      {.name = "a file system without direct I/O", .into = Into::kFuse, .hot_source = false},
  };
  if (!no_mounts_.empty()) GTEST_SKIP() << no_mounts_;
  if (!HaveTool("mkfs.ext4")) GTEST_SKIP() << "needs mkfs.ext4 (e2fsprogs)";
  Ext4OnLoop ext4("ext4.img", 256 * MiB, "ext4");
  if (!ext4.ok()) GTEST_SKIP() << "needs loop devices (losetup, as root)";
  const std::string source = Pattern(size, 7);
  WriteFile("ext4/img", source);
  const std::string source_path = dir_ + "/ext4/img";
  int index = 0;
  for (const Residue& c : cases) {
    const std::string name = "row" + std::to_string(index++);
    const std::string row = dir_ + "/" + name;
    ASSERT_EQ(mkdir(row.c_str(), 0777), 0) << c.name;
    std::string folder = row + "/out";
    std::unique_ptr<LoopDevice> device;
    std::unique_ptr<Holder> holder;
    std::unique_ptr<LyingFs> fs;
    if (c.into == Into::kExt4) {
      folder = dir_ + "/ext4/" + name;
      ASSERT_EQ(mkdir(folder.c_str(), 0777), 0) << c.name;
    } else if (c.into == Into::kDevice) {
      ASSERT_EQ(mkdir(folder.c_str(), 0777), 0) << c.name;
      WriteFile(row + "/card", std::string(size, '\0'));
      device = std::make_unique<LoopDevice>(row + "/card");
      ASSERT_FALSE(device->path().empty()) << c.name;
      ASSERT_EQ(symlink(device->path().c_str(), (folder + "/img").c_str()), 0) << c.name;
      holder = std::make_unique<Holder>(device->path());
      ASSERT_TRUE(holder->holding()) << c.name;
    } else {
      fs = std::make_unique<LyingFs>(folder, 0, 0);
      if (fs->skip()) GTEST_SKIP() << fs->skip();
    }
    const std::string copy = folder + "/img";
    // Written back first: dirty pages stay whatever the advice.
    int fd = open(source_path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(fdatasync(fd), 0) << c.name;
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0) << c.name;
    close(fd);
    if (c.hot_source) {
      ASSERT_TRUE(ReadFile(source_path) == source) << c.name;
    } else {
      ASSERT_EQ(Resident(source_path, size), 0u) << c.name;
    }

    RunResult r = RunIn(folder, {source_path});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, CleanProgress(size)) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_LE(Resident(copy, size), in_flight) << c.name << ": the copy stayed in the cache";
    // How much of a hot source stays is up to the other programs that
    // share the machine's memory; a cold one must stay cold.
    if (!c.hot_source) {
      EXPECT_EQ(Resident(source_path, size), 0u) << c.name << ": the source stayed in the cache";
    }
    const std::string stored = c.into == Into::kFuse ? fs->Stored("img") : ReadDirect(copy, 0, size);
    EXPECT_TRUE(stored == source) << c.name << ": the storage holds other bytes";
  }
}

class PrivateMountsTest : public ScratchDirTest {};

// In a chroot whose root is no mount point a mount namespace can be had
// but its mounts cannot be made private: a row that mounts says so, in
// unshare's words, with what the chroot needs, and where the root is one
// it says nothing.
TEST_F(PrivateMountsTest, ARowThatMountsSaysWhatAChrootWhoseRootIsNoMountPointLacks) {
  if (const char* skip = ForkSkip()) GTEST_SKIP() << skip;
  // The root holds this machine's programs, bound into it in the child's
  // own mount namespace, which goes with the child.
  const std::string root = dir_ + "/root";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  int answer[2];
  ASSERT_EQ(pipe(answer), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(answer[0]);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(2);
    for (const char* d : {"usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
      const std::string from = std::string("/") + d, to = root + from;
      char link[4096];
      const ssize_t n = readlink(from.c_str(), link, sizeof(link) - 1);
      if (n > 0) {
        link[n] = '\0';
        if (symlink(link, to.c_str()) != 0) _exit(3);
      } else if (access(from.c_str(), F_OK) == 0 &&
                 (mkdir(to.c_str(), 0755) != 0 ||
                  mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)) {
        _exit(4);
      }
    }
    if (chroot(root.c_str()) != 0 || chdir("/") != 0) _exit(5);
    const std::string missing = PrivateMountsMissing();
    _exit(write(answer[1], missing.data(), missing.size()) ==
                  static_cast<ssize_t>(missing.size())
              ? 0
              : 6);
  }
  close(answer[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(answer[0], buf, sizeof(buf))) > 0;) said.append(buf, n);
  close(answer[0]);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
    GTEST_SKIP() << "needs a private mount namespace to make the chroot in (as root, in a root "
                    "that is a mount point)";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the chroot: status " << status;
  EXPECT_EQ(PrivateMountsMissing(), "") << "outside the chroot";
  EXPECT_EQ(said,
            "a mount namespace of its own (unshare: cannot change root filesystem propagation: "
            "Invalid argument; in a chroot the root must be a mount point)")
      << "in the chroot";
}

}  // namespace
