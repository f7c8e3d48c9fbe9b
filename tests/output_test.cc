// A destination named with -o: a file anywhere, or a block device, run
// for real on the built command from a folder that must stay as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"
#include "zelba.h"

namespace {

namespace fs = std::filesystem;

using OutputTest = ScratchDirTest;

// Sizes below are built from this: a source of 2 * B + 1000 ends in a partly filled third block,
// and a destination of 3 * B reaches past its end.
constexpr size_t B = BLOCK_SIZE;

// Looks at one level and at names only, not at contents. Being a set, it compares equal whatever
// order the folder is read in.
std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Builds the two lines expected when a destination cannot be opened; the name stands in both,
// spelled just as it was given to -o.
std::string OpenError(const std::string& name, const std::string& reason) {
  return "Error: file open (" + name + ")\n" + name + ": " + reason + "\n";
}

// A loop device that refuses writes, as a write-protected card does.  Its
// read-only flag goes with it when it is detached, unlike one that
// blockdev --setro would leave on the device for whoever attaches next.
class ReadOnlyLoop {
 public:
  // Attaches the file and learns the device's path from what losetup prints. A failure leaves
  // path_ empty instead of failing the test. The file name goes into a shell command unquoted, so
  // it must hold no spaces or shell characters.
  explicit ReadOnlyLoop(const std::string& file) {
    FILE* p = popen(("losetup -r -f --show " + file + " 2>/dev/null").c_str(), "r");
    char line[256] = "";
    if (p != nullptr && fgets(line, sizeof(line), p) != nullptr) path_ = line;
    if (p != nullptr) pclose(p);
    // The line read ends in a newline, which would otherwise become part of the name given to -o
    // and of the command that detaches the device.
    if (!path_.empty() && path_.back() == '\n') path_.pop_back();
  }
  // An empty path means nothing was attached, so there is nothing to detach. A failed detach is
  // only printed.
  ~ReadOnlyLoop() {
    if (!path_.empty() && system(("losetup -d " + path_).c_str()) != 0)
      fprintf(stderr, "could not detach %s\n", path_.c_str());
  }
  // A copy would detach the same device a second time.
  ReadOnlyLoop(const ReadOnlyLoop&) = delete;
  ReadOnlyLoop& operator=(const ReadOnlyLoop&) = delete;
  const std::string& path() const { return path_; }

 private:
  // Empty when no device could be attached.
  std::string path_;
};

// The user is checked first, so losetup runs for root only. With -f alone it looks for a free
// device and attaches nothing.
bool HaveLoopDevices() { return geteuid() == 0 && system("losetup -f >/dev/null 2>&1") == 0; }

TEST_F(OutputTest, WritesTheNamedDestinationAndNothingInTheCurrentFolder) {
  const std::string source = Pattern(2 * B + 1000, 1);
  const std::string old = Pattern(3 * B, 2);
  const bool loops = HaveLoopDevices();
  fs::create_directories("in");
  fs::create_directories("here");
  WriteFile("in/img", source);
  // Block devices, each over a file of its own: one to write, one too
  // small, one mounted, one another program claims, one read-only.
  std::vector<std::unique_ptr<LoopDevice>> devices;
  // Returns an empty path when there are no loop devices, which the loop over the rows takes as
  // the sign to skip. Otherwise the file is written before it is attached, and the vector keeps
  // the device until the test ends, so its contents carry over from row to row.
  auto device = [&](const char* file, const std::string& bytes) -> std::string {
    if (!loops) return "";
    WriteFile(file, bytes);
    devices.push_back(std::make_unique<LoopDevice>(file));
    return devices.back()->path();
  };
  // The source is B - 1000 bytes shorter than this device, so the end of the old bytes must
  // survive a copy from 0.
  const std::string disk = device("disk", old);
  const std::string small = device("small", Pattern(B, 3));
  std::string mounted;
  if (loops && HaveTool("mkfs.ext4")) {
    WriteFile("ext4", std::string(8 << 20, '\0'));
    // The image is made in a plain file, then read and written back unchanged by device(). If mkfs
    // fails, mounted stays empty and its row is skipped.
    if (system("mkfs.ext4 -q -F ext4 >/dev/null 2>&1") == 0) mounted = device("ext4", ReadFile("ext4"));
  }
  const std::string held = device("held", Pattern(3 * B, 4));
  if (loops) WriteFile("locked", Pattern(3 * B, 5));
  // Without loop devices the name given does not lead to a device, so the path stays empty and
  // both read-only rows are skipped.
  ReadOnlyLoop read_only(loops ? "locked" : "/nonexistent");
  const std::string locked = read_only.path();
  // Declared ahead of the table because a row's setup stores the descriptor here by reference, and
  // the loop closes it after the run.
  int held_fd = -1;
  // Empty when mounting in a private namespace works, else the reason printed for a skipped row.
  const std::string no_mounts = PrivateMountsMissing();

  // The defaults describe a full copy to out/copy that succeeds, so a row names only what differs.
  // Designated initializers must follow the order of declaration, so moving a field here breaks
  // rows that name it.
  struct Case {
    std::string name;
    // Paths here start from here/, while before, setup, dest and expected work from the scratch
    // folder. A row with on_device must have the device as its second word, since the loop looks
    // there to see whether it exists.
    std::vector<std::string> args;  // run in here/
    std::string before = "";        // what out/copy holds first; empty: nothing
    bool on_device = false;         // the row needs a loop device
    bool mounts = false;            // the row mounts in a mount namespace of its own
    // Words put before the command. In the mounted row the final "sh" becomes $0 of the script, so
    // "$@" is the zelba command itself; exit 99 keeps a failed mount apart from zelba's own 255.
    std::vector<std::string> prefix = {};
    std::function<void()> setup = nullptr;
    int status = 0;
    std::string out = CleanProgress(2 * B + 1000);
    std::string err = "";
    std::string dest = "out/copy";  // what is compared afterwards
    std::string expected = "";      // its bytes then; empty: absent
  };
  const std::string usage_out = SJIS_PROMPT;
  // The order of the rows matters for disk: the second row expects the first copy up to B / 2,
  // then the source again from there to 2 * B + B / 2 + 1000, then old bytes. The expected bytes
  // of the mounted device are read while this table is built, before any run.
  const std::vector<Case> cases = {
      {.name = "-o names a new file in another folder",
       .args = {"-o", "../out/copy", "../in/img"}, .expected = source},
      {.name = "--output=DEST replaces an existing file and cuts it",
       .args = {"--output=../out/copy", "../in/img"}, .before = old, .expected = source},
      {.name = "--output DEST with dst-offs writes into the file from there",
       .args = {"--output", "../out/copy", "../in/img", "1000"}, .before = old,
       .expected = Overlay(old, source, 1000)},
      {.name = "a name with spaces", .args = {"-o", "../out/a copy of img", "../in/img"},
       .dest = "out/a copy of img", .expected = source},
      {.name = "-o then -- then a source that looks like an option",
       .args = {"-o", "../out/copy", "--", "-x"},
       .setup = [&] { WriteFile("here/-x", source); }, .expected = source},
      {.name = "-o into a folder that is not there",
       .args = {"-o", "../nosuch/copy", "../in/img"}, .status = 255, .out = "",
       .err = OpenError("../nosuch/copy", "No such file or directory"),
       .dest = "nosuch/copy"},
      {.name = "-o with dst-offs onto a file that is not there",
       .args = {"-o", "../out/copy", "../in/img", "0"}, .status = 255, .out = "",
       .err = OpenError("../out/copy", "No such file or directory")},
      {.name = "-o at a folder is no copy into it", .args = {"-o", "../out/", "../in/img"},
       .status = 255, .out = "", .err = OpenError("../out/", "Is a directory")},
      {.name = "-o at a symbolic link to nothing is not followed",
       .args = {"-o", "../out/copy", "../in/img"},
       .setup = [] { ASSERT_EQ(symlink("../elsewhere", "out/copy"), 0); }, .status = 255,
       .out = "",
       .err = "Error: file open (../out/copy)\n"
              "../out/copy: not writing through a dangling symbolic link\n",
       .dest = "elsewhere"},
      {.name = "-o at the source is the same file",
       .args = {"-o", "../in/img", "../in/img"}, .status = 255, .out = "",
       .err = "Error: source and destination are the same file (../in/img)\n",
       .dest = "in/img", .expected = source},
      {.name = "-o given twice", .args = {"-o", "../out/a", "-o", "../out/copy", "../in/img"},
       .status = 255, .out = usage_out, .err = USAGE},
      {.name = "-o given empty", .args = {"-o", "", "../in/img"}, .status = 255,
       .out = usage_out, .err = USAGE},
      {.name = "--output= given empty", .args = {"--output=", "../in/img"}, .status = 255,
       .out = usage_out, .err = USAGE},
      {.name = "-o without its value", .args = {"../in/img", "-o"}, .status = 255,
       .out = "", .err = "Error: invalid offset (-o)\n"},
      {.name = "a device is written from 0 and never cut", .args = {"-o", disk, "../in/img"},
       .on_device = true, .dest = disk, .expected = Overlay(old, source, 0)},
      {.name = "a device with dst-offs is written from there, over the row before's copy",
       .args = {"-o", disk, "../in/img", std::to_string(B / 2)}, .on_device = true,
       .dest = disk, .expected = Overlay(Overlay(old, source, 0), source, B / 2)},
      {.name = "a device too small for the source", .args = {"-o", small, "../in/img"},
       .on_device = true, .status = 255, .out = "",
       .err = "Error: destination is too small (" + small + ")\n" + small + ": holds " +
              std::to_string(B) + " bytes, the copy needs " + std::to_string(2 * B + 1000) +
              "\n",
       .dest = small,
       .expected = Pattern(B, 3)},
      {.name = "a mounted device", .args = {"-o", mounted, "../in/img"}, .on_device = true,
       .mounts = true,
       .prefix = {"unshare", "-m", "sh", "-c",
                  "mount -o ro " + mounted + " ../mnt || exit 99; exec \"$@\"", "sh"},
       .setup = [] { fs::create_directories("mnt"); }, .status = 255, .out = "",
       .err = OpenError(mounted, "Device or resource busy") + mounted + " is mounted on " +
              dir_ + "/mnt\n",
       .dest = mounted,
       .expected = ReadFile(mounted)},
      {.name = "a device another program claims", .args = {"-o", held, "../in/img"},
       .on_device = true,
       .setup =
           [&] {
             // On a block device O_EXCL without O_CREAT claims it, even when opened for reading.
             // O_CLOEXEC keeps the descriptor out of the programs started, so the claim stays with
             // the test alone.
             held_fd = open(held.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
             ASSERT_GE(held_fd, 0);
           },
       .status = 255, .out = "",
       .err = OpenError(held, "Device or resource busy") + held + " is held by another program\n",
       .dest = held, .expected = Pattern(3 * B, 4)},
      {.name = "a read-only device", .args = {"-o", locked, "../in/img"},
       .on_device = true, .status = 255, .out = "",
       .err = OpenError(locked, "Read-only file system"), .dest = locked,
       .expected = Pattern(3 * B, 5)},
      {.name = "a read-only device, with dst-offs", .args = {"-o", locked, "../in/img", "0"},
       .on_device = true, .status = 255, .out = "",
       .err = OpenError(locked, "Read-only file system"), .dest = locked,
       .expected = Pattern(3 * B, 5)},
  };
  for (const auto& c : cases) {
    // Without this check the row would run with an empty -o and get the usage text instead.
    if (c.on_device && c.args[1].empty()) {
      printf("skipped \"%s\": needs loop devices (and mkfs.ext4)\n", c.name.c_str());
      continue;
    }
    if (c.mounts && !no_mounts.empty()) {
      printf("skipped \"%s\": needs %s\n", c.name.c_str(), no_mounts.c_str());
      continue;
    }
    // Only the folder out starts afresh; the devices keep what earlier rows wrote.
    fs::remove_all("out");
    fs::create_directories("out");
    if (!c.before.empty()) WriteFile("out/copy", c.before);
    fs::remove("here/-x");
    if (c.setup) c.setup();
    // Taken after setup, so that a here/-x made for the row counts as there before the run.
    const std::set<std::string> here_before = Entries("here");
    ASSERT_EQ(chdir("here"), 0);
    RunOptions options;
    options.prefix = c.prefix;
    RunResult r = RunZelba(c.args, options);
    // Back to the scratch folder before the checks, whose paths start there.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // The claim has to last through the run. Setting -1 keeps later rows from closing a number
    // that may by then belong to another file.
    if (held_fd >= 0) close(held_fd);
    held_fd = -1;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    // For the dangling link, out/copy points to ../elsewhere, which is resolved from out/, so dest
    // is elsewhere in the scratch folder: it must not have come into being.
    if (c.expected.empty())
      EXPECT_FALSE(Exists(c.dest)) << c.name;
    else
      EXPECT_TRUE(ReadFile(c.dest) == c.expected) << c.name << ": " << c.dest;
    EXPECT_TRUE(ReadFile("in/img") == source) << c.name;
    EXPECT_EQ(Entries("here"), here_before) << c.name << ": the current folder changed";
    // Nor anything where the copy would have gone by another name.
    if (c.before.empty() && !c.setup && c.dest != "out/copy") {
      // Rows with before or setup are left out because they may put something at out/copy
      // themselves. The name with spaces is one that is checked: cut at its first space, it would
      // not arrive whole.
      EXPECT_FALSE(Exists("out/copy")) << c.name;
    }
  }
}

// A new file's entry is made durable in the folder it was made in, not in
// the current one.
TEST_F(OutputTest, SyncsTheFolderOfANewDestination) {
  // Having strace is not enough, as a system may forbid tracing, so it is tried on a harmless
  // command first.
  if (!HaveTool("strace") || system("strace -o /dev/null true") != 0)
    GTEST_SKIP() << "needs strace";
  fs::create_directories("here");
  fs::create_directories("out");
  WriteFile("src", Pattern(5000));
  ASSERT_EQ(chdir("here"), 0);
  RunOptions options;
  // The trace path starts from here/, so the file lands in the scratch folder and is read below as
  // "trace".
  options.prefix = StraceCommand({"-o", "../trace", "-e", "trace=openat"});
  RunResult r = RunZelba({"-o", "../out/copy", "../src"}, options);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ReadFile("out/copy") == Pattern(5000));
  const std::string trace = ReadFile("trace");
  // Only openat is traced, so the evidence is the folder being opened as a directory. The text
  // must match strace's output exactly, with the trailing slash and the order of the flags.
  EXPECT_NE(trace.find("\"../out/\", O_RDONLY|O_CLOEXEC|O_DIRECTORY"), std::string::npos)
      << trace;
  EXPECT_EQ(trace.find("\".\", O_RDONLY|O_CLOEXEC|O_DIRECTORY"), std::string::npos) << trace;
}

}  // namespace
