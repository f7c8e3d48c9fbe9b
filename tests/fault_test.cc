// Real faults on the real binary: what was reported as copied is in the
// copy, what failed says so and keeps what was written, and the source and
// every other file are never harmed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "zelba.h"

namespace {

enum class After {
  kAbsent,     // no destination afterwards
  kUntouched,  // the destination is what it was before the run
  kCopy,       // the source laid over `before` at `offset`, cut to `kept`
  kChecked,    // only the row's own check looks at it
};

constexpr size_t ALL = std::string::npos;
constexpr long SOURCE_SAME = -1;
constexpr long SOURCE_GONE = -2;
constexpr uint64_t B = BLOCK_SIZE;

// ahead where each block goes down while the one before it is proved
// (the copy then holds the next block too, and the stream stands after
// it), serial where blocks go down one after another.
size_t WhereAhead(size_t ahead, size_t serial) { return WritesAhead() ? ahead : serial; }

struct Fault {
  const char* name;
  const char* needs = nullptr;  // null, or what Available knows, joined by "+"
  uint64_t size = 10;           // of the source, made from Pattern()
  std::string content = {};     // the source's bytes instead, when not empty
  std::string src = "in/img";   // where the source is made, in the case folder
  std::string dest = "img";     // the name the copy gets
  std::function<void()> setup = {};
  std::vector<std::string> args = {};    // {src} when empty
  std::vector<std::string> prefix = {};  // "@/" stands for the case folder
  std::vector<std::string> env = {};     // likewise
  uint64_t file_size_limit = NO_LIMIT;
  bool as_user = false;      // run as an ordinary user who owns the case folder
  bool broken_pipe = false;  // standard output is a pipe that nobody reads
  bool merged = false;       // standard error goes to standard output
  std::function<void()> during = {};  // done while the copy runs
  std::string appended = {};          // appended to the source once the copy began
  int status = 255;
  std::string out = {};
  std::string err = {};
  After after = After::kUntouched;
  std::string before = {};  // the destination before the run, when not empty
  size_t offset = 0;
  size_t kept = ALL;
  long source_kept = SOURCE_SAME;  // SOURCE_SAME, SOURCE_GONE, or the size it is cut to
  std::string source_after = {};   // when not empty, what `during` rewrote the source to
  int mode = -1;                   // permission bits of the copy afterwards
  std::function<void(const std::string& tag)> check = {};  // anything else to look at
};

std::string OpenError(const std::string& name, const std::string& reason) {
  return "Error: file open (" + name + ")\n" + name + ": " + reason + "\n";
}

std::string SeekError(const std::string& reason) {
  return "Error: file seek (img)\nimg: " + reason + "\n";
}

std::vector<std::string> Strace(const std::string& path, const std::string& inject) {
  return StraceInjecting("@/" + path, {inject});
}

// The fault library failing the first call of one kind on a file of the
// case folder (see FailingCall).
std::vector<std::string> Failing(const std::string& kind, const std::string& path,
                                 const std::string& error, int64_t offset = -1) {
  return FailingCall(kind, "@/" + path, error, offset);
}

// Holds back zelba's opens of the source by a second, under a timeout
// that ends a run whose open would wait for ever.
std::vector<std::string> FifoSwapWindow() {
  std::vector<std::string> words = StraceCommand(
      // The name as zelba spells it, so that strace matches its open; the
      // quiet option keeps strace from saying what the name resolved to.
      {"-f", "--quiet=all", "-o", "/dev/null", "-P", "in/img", "-e",
       "inject=openat:delay_enter=1000000"});
  words.insert(words.end(), {"timeout", "-s", "KILL", "10"});
  return words;
}

// Holds back the first read of the copy's read-back by a second.
std::vector<std::string> SlowReadBack() { return Strace("img", "pread64:delay_enter=1000000:when=1"); }

// Runs zelba under strace, which writes every open of the run, with the
// file each opened descriptor leads to, into the file opens in the case
// folder.
std::vector<std::string> RecordingOpens() {
  return StraceCommand({"-f", "-qq", "-y", "-o", "@/opens", "-e", "trace=open,openat,openat2"});
}

// A check that the run never opened device other than with O_PATH, which
// opens nothing but the name: neither by its name nor through a link.
std::function<void(const std::string&)> NeverOpened(const std::string& device) {
  return [device](const std::string& tag) {
    const std::string opens = ReadFile("opens");
    EXPECT_NE(opens.find("open"), std::string::npos) << tag << ": no opens recorded";
    std::istringstream lines(opens);
    for (std::string line; std::getline(lines, line);) {
      const bool reaches = line.find("\"" + device + "\"") != std::string::npos ||
                           line.find("<" + device + ">") != std::string::npos;
      EXPECT_FALSE(reaches && line.find("O_PATH") == std::string::npos) << tag << ": " << line;
    }
  };
}

// Runs zelba under strace, which writes the names of the calls it makes on
// the copy that cut it, give it its mode or sync its data, in their order,
// into the file calls in the case folder.
std::vector<std::string> RecordingTheEnd() {
  return StraceCommand({"-f", "-qq", "-o", "@/calls", "-P", "@/img", "-e",
                        "trace=ftruncate,fchmod,fdatasync"});
}

// The calls RecordingTheEnd wrote, by name.
std::vector<std::string> CallsAtTheEnd() {
  std::vector<std::string> calls;
  std::istringstream lines(ReadFile("calls"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string pid, call;
    if (words >> pid >> call && call.find('(') != std::string::npos)
      calls.push_back(call.substr(0, call.find('(')));
  }
  return calls;
}

// Runs zelba under sh with the script in front; the script ends by running
// zelba with `"$@"`.
std::vector<std::string> Shell(const std::string& script) { return {"sh", "-c", script, "sh"}; }

// One prefix run under another: outer's command is inner with zelba.
std::vector<std::string> Then(std::vector<std::string> outer,
                              const std::vector<std::string>& inner) {
  outer.insert(outer.end(), inner.begin(), inner.end());
  return outer;
}

// Runs zelba inside a private mount namespace after the shell script has
// set up a mount.
std::vector<std::string> InMountNamespace(const std::string& script) {
  std::vector<std::string> words = {"unshare", "-Urm"};
  for (const std::string& w : Shell(script)) words.push_back(w);
  return words;
}

// Space the file takes on its file system, in KiB.
int64_t AllocatedKib(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) / 2 : -1;
}

// What a row needs and this machine lacks, said as its real cause, or ""
// when all is here.
std::string Missing(const std::string& what) {
  size_t plus = what.find('+');
  if (plus != std::string::npos) {
    std::string first = Missing(what.substr(0, plus));
    return first.empty() ? Missing(what.substr(plus + 1)) : first;
  }
  std::string refusal;
  if (what == "strace") {
    if (!HaveTool("strace")) return "strace (not installed)";
    refusal = Refusal("strace -o /dev/null true");
    return refusal.empty() ? "" : "strace to trace here (" + refusal + ")";
  }
  if (what == "unshare") {
    refusal = Refusal("unshare -Urm true");
    return refusal.empty() ? "" : "a user and mount namespace (" + refusal + ")";
  }
  if (what == "setpriv") {
    if (geteuid() != 0) return "";
    refusal = Refusal("setpriv --reuid=65534 --regid=65534 --clear-groups true");
    return refusal.empty() ? "" : "an ordinary user through setpriv (" + refusal + ")";
  }
  if (what == "loop") {
    if (geteuid() != 0) return "loop devices (losetup, as root)";
    refusal = Refusal("losetup -f");
    return refusal.empty() ? "" : "loop devices (" + refusal + ")";
  }
  if (what == "mkfs.ext4" || what == "mkfs.xfs") {
    std::string loop = Missing("loop");
    if (!loop.empty()) return loop;
    if (!HaveTool(what.c_str()))
      return what + (what == "mkfs.ext4" ? " (e2fsprogs)" : " (xfsprogs)");
    return PrivateMountsMissing();
  }
  if (what == "partx") {
    std::string loop = Missing("loop");
    if (!loop.empty()) return loop;
    return HaveTool("partx") ? "" : "partx (util-linux)";
  }
  if (what == "mount") return PrivateMountsMissing();
  if (what == "ahead") {
    return WritesAhead() ? "" : "a folder whose copy is read back past the cache, where the next "
                                "block goes down while one is read back";
  }
  if (what == "native") {
    // An emulator makes threads of its own, which a refusal stops first.
    return Emulated() ? "zelba run without an emulator, whose own threads need making" : "";
  }
  if (what == "no-proc") {
    // The sanitizers' runtime reads /proc for itself, and fails without it.
    return SANITIZED ? "a build without the sanitizers, whose runtime needs /proc" : "";
  }
  if (what == "holes") {
    FILE* probe = fopen("probe", "wb");
    const bool sparse = probe != nullptr && ftruncate(fileno(probe), 1 << 20) == 0 &&
                        fclose(probe) == 0 && AllocatedKib("probe") == 0;
    remove("probe");
    return sparse ? "" : "a file system that makes holes";
  }
  return "something this test does not know: " + what;
}

bool Available(const std::string& what) { return Missing(what).empty(); }

bool Available(const char* needs) { return needs == nullptr || Available(std::string(needs)); }

std::string Expand(const std::string& word, const std::string& here) {
  size_t at = word.find("@/");
  return at == std::string::npos ? word : word.substr(0, at) + here + word.substr(at + 1);
}

// The destination as a test can compare it: a link by where it points,
// a folder or FIFO by its kind (reading a FIFO would wait), anything else
// by its bytes.
std::string Snapshot(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "(absent)";
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof(target));
    return "link to " + std::string(target, n > 0 ? n : 0);
  }
  if (S_ISDIR(st.st_mode)) return "(folder)";
  if (S_ISFIFO(st.st_mode)) return "(fifo)";
  return ReadFile(path);
}

void WaitUntilExists(const std::string& path) {
  for (int i = 0; i < 500 && !Exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void WaitUntilSize(const std::string& path, uint64_t size) {
  struct stat st;
  for (int i = 0; i < 500; ++i) {
    if (stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= size) return;
    Pause(10);
  }
}

// Writes bytes over path from its start, in the same file, as an editor
// that saves in place or a program updating an image does.
void RewriteInPlace(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr) << path;
  EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size()) << path;
  EXPECT_EQ(fclose(f), 0) << path;
}

// Takes a record lock of length bytes of path from start (0: to the end
// of any file) as another program does (this process is not zelba) and
// returns the descriptor that holds it.  The lock is the open file's, so
// that the test's own reads of path leave it in place.
int LockBytes(const std::string& path, short type, off_t start, off_t length) {
  int fd = open(path.c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR);
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  if (fd >= 0 && fcntl(fd, F_OFD_SETLK, &range) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A check that the whole-file lock of type that holder took is still
// there after the run, and then lets it go.
std::function<void(const std::string&)> StillLocked(const int& holder, short type) {
  return [&holder, type](const std::string& tag) {
    int fd = open("img", O_RDWR);
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(fd, F_OFD_GETLK, &probe), 0) << tag;
    EXPECT_EQ(probe.l_type, type) << tag << ": the other program's lock is gone";
    close(fd);
    close(holder);
  };
}

// Another program's read lease on a file, given up as the system asks
// when someone opens the file for writing: the holder is signalled and
// lets go at once.
volatile sig_atomic_t lease_fd = -1;
volatile sig_atomic_t lease_broken = 0;

void LetTheLeaseGo(int) {
  lease_broken = 1;
  fcntl(lease_fd, F_SETLEASE, F_UNLCK);
}

void HoldReadLease(const char* path) {
  struct sigaction on_break = {};
  on_break.sa_handler = LetTheLeaseGo;
  on_break.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGIO, &on_break, nullptr), 0);
  lease_broken = 0;
  lease_fd = open(path, O_RDONLY);
  ASSERT_GE(lease_fd, 0);
  ASSERT_EQ(fcntl(lease_fd, F_SETLEASE, F_RDLCK), 0);
}

// Gives folder a minimal default ACL with these permission bits for the
// owner, the group and others, as setfacl -d would.
bool SetDefaultAcl(const char* folder, uint16_t owner, uint16_t group, uint16_t other) {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  struct {
    uint32_t version = 2;
    Entry entries[3];
  } acl;
  acl.entries[0] = {0x01, owner, UINT32_MAX};  // the owner
  acl.entries[1] = {0x04, group, UINT32_MAX};  // the owning group
  acl.entries[2] = {0x20, other, UINT32_MAX};  // everyone else
  return setxattr(folder, "system.posix_acl_default", &acl, sizeof(acl), 0) == 0;
}

// Starts `sh -c 'printf secret > fifo'` and waits until it is blocked in
// its open of the FIFO, waiting for a reader.
pid_t StartBlockedWriter(const char* fifo) {
  const std::string script = std::string("printf secret > ") + fifo;
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                  const_cast<char*>(script.c_str()), nullptr};
  pid_t pid;
  EXPECT_EQ(posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ), 0);
  const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
  for (int i = 0; i < 500 && ReadFile(wchan) != "wait_for_partner"; ++i) Pause(10);
  return pid;
}

// Expects the writer StartBlockedWriter started to be still blocked, and
// what it writes to be there for a reader of name, then ends it.  One still
// blocked, where a row failed before anything read the FIFO, would
// otherwise be waited for without end.
void ExpectWriterWaitedThenEnd(pid_t writer, const std::string& name, const std::string& tag) {
  int status;
  const bool blocked = waitpid(writer, &status, WNOHANG) == 0;
  EXPECT_TRUE(blocked) << tag << ": the writer was let go";
  // Read only with the writer there: an open for reading would wait.
  if (blocked) {
    EXPECT_EQ(ReadFile(name), "secret") << tag << ": the writer's data was taken";
  }
  kill(writer, SIGKILL);
  waitpid(writer, &status, 0);
}

// While zelba is held back in an open of name (the given strace injection
// delays it), a FIFO whose writer waits for a reader is renamed to that
// name.  The open must refuse the FIFO without opening it: the writer is
// still blocked afterwards, and what it writes is still there for a
// reader.  name is the source in/swapped or the new copy img; it is absent
// when the run starts, as strace then takes the name as it is given.
Fault SwappedForAFifo(const char* what, const std::string& name, const std::string& when,
                      const std::string& out, pid_t* writer) {
  Fault f = {.name = what, .needs = "strace",
             .prefix = StraceInjecting(name, {"openat:delay_enter=1500000" + when}), .out = out,
             .err = OpenError(name, "Illegal seek"), .after = After::kChecked};
  if (name != "img") {
    f.dest = "swapped";
    f.args = {name};
    f.after = After::kAbsent;
  }
  f.during = [name, when, writer] {
    ASSERT_EQ(mkfifo("fifo", 0666), 0);
    *writer = StartBlockedWriter("fifo");
    // A later open comes once the copy holds its block, however slowly
    // zelba started (under an emulator).
    if (!when.empty()) WaitUntilSize(name, 10);
    Pause(300);  // zelba has looked at the name and is in its held-back open
    ASSERT_EQ(rename("fifo", name.c_str()), 0);
  };
  f.check = [name, writer](const std::string& tag) {
    ExpectWriterWaitedThenEnd(*writer, name, tag);
  };
  return f;
}

// How many descriptors of other processes have path open.
int OpenedElsewhere(const std::string& path) {
  // By the object, not by the name the link shows: a program in a mount
  // namespace of its own, in a chroot whose root is no mount point, shows
  // its files under names from outside the chroot.
  struct stat want;
  if (stat(path.c_str(), &want) != 0) return 0;
  int count = 0;
  DIR* procs = opendir("/proc");
  while (dirent* p = procs != nullptr ? readdir(procs) : nullptr) {
    if (p->d_name[0] < '1' || p->d_name[0] > '9' || atoi(p->d_name) == getpid()) continue;
    const std::string fds = std::string("/proc/") + p->d_name + "/fd";
    DIR* d = opendir(fds.c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
      struct stat st;
      if (e->d_name[0] != '.' && stat((fds + "/" + e->d_name).c_str(), &st) == 0 &&
          st.st_dev == want.st_dev && st.st_ino == want.st_ino)
        ++count;
    }
    if (d != nullptr) closedir(d);
  }
  if (procs != nullptr) closedir(procs);
  return count;
}

// True when some program holds a flock on the file at path, as a copy
// does from the moment it has claimed its destination.
bool FlockHeld(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  char id[64];
  snprintf(id, sizeof(id), " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
           static_cast<unsigned long long>(st.st_ino));
  std::istringstream locks(ReadFile("/proc/locks"));
  for (std::string line; std::getline(locks, line);)
    if (line.find("FLOCK") != std::string::npos && line.find(id) != std::string::npos)
      return true;
  return false;
}

// Makes a sparse file of size bytes that holds 64 KiB of Pattern at each
// of the offsets and holes everywhere else, as a disk image does.
void MakeSparseFile(const std::string& path, uint64_t size, const std::vector<uint64_t>& at) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0) << path;
  unsigned seed = 30;
  for (uint64_t offset : at) {
    const std::string data = Pattern(64 * 1024, seed++);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(data.size()));
  }
  close(fd);
}

// A copy of the sparse image in/sparse: it is the image byte for byte,
// takes no more than the image does plus slack_kib, and the image is as it
// was (the reference copy made beside it by the row's setup).
std::function<void(const std::string&)> SparseCopyCheck(int64_t slack_kib) {
  return [slack_kib](const std::string& tag) {
    EXPECT_EQ(system("cmp -s sparse ref && cmp -s in/sparse ref"), 0) << tag;
    EXPECT_LE(AllocatedKib("sparse"), AllocatedKib("ref") + slack_kib) << tag;
  };
}

// A disk image of size bytes with a partition table of one partition,
// from 1 MiB on to 1 MiB before the end, as a stick comes.
constexpr uint32_t PART_START = 2048;  // in 512-byte sectors
void MakePartitionedDisk(const std::string& path, uint32_t size) {
  std::string disk(size, '\0');
  const uint32_t count = size / 512 - 2 * PART_START;
  unsigned char* entry = reinterpret_cast<unsigned char*>(&disk[446]);
  entry[4] = 0x83;  // a Linux file system
  for (int i = 0; i < 4; ++i) {
    entry[8 + i] = static_cast<unsigned char>(PART_START >> (8 * i));
    entry[12 + i] = static_cast<unsigned char>(count >> (8 * i));
  }
  disk[510] = '\x55';
  disk[511] = '\xAA';
  WriteFile(path, disk);
}

// Runs zelba in a mount namespace of its own, in a devtmpfs mounted on the
// folder dv, the device nodes' own file system.  The folder is the
// system's /dev seen anew, so whatever the run leaves there is told in
// ./left and removed.
std::vector<std::string> InDeviceNodes(const std::string& name, const std::string& make) {
  return {"unshare", "-m", "sh", "-c",
          "mkdir dv && mount -t devtmpfs none dv && cd dv || exit 99; " + make + " \"$@\"; "
          "s=$?; if [ -e " + name + " ]; then wc -c < " + name + " > ../left; fi; rm -f " +
              name + "; exit $s",
          "sh"};
}

std::vector<Fault> InvalidOffsets() {
  std::vector<Fault> rows;
  for (const char* text : {"-1", " -5x", "99999999999999999999", "12abc", "abc", "", "1M",
                           "0x100000", "/backup/", "7 ", "9223372036854775800"}) {
    rows.push_back({.name = "invalid offset", .args = {"in/img", text},
                    .err = std::string("Error: invalid offset (") + text + ")\n",
                    .before = "bytes that must stay"});
  }
  return rows;
}

// Runs zelba in the merged folder of an overlay whose upper folder holds
// the source; what the source holds afterwards is kept in ./after.
constexpr char SOURCE_UNDER_AN_OVERLAY[] =
    "mount -t tmpfs t x && mkdir x/lo x/up x/wk x/mg && cp in/img x/up/img && "
    "mount -t overlay o -o lowerdir=x/lo,upperdir=x/up,workdir=x/wk x/mg && "
    "cd x/mg || exit 99; \"$@\"; s=$?; cp ../up/img ../../after; exit $s";

// Runs zelba in a mount namespace of its own without /proc, as in a
// chroot or an early-boot shell.
const std::vector<std::string> WITHOUT_PROC = {"unshare", "-m", "sh", "-c",
                                               "umount -l /proc || exit 99; exec \"$@\"", "sh"};

// Another source for a second copy into the same img.
void MakeSecondSource() {
  mkdir("in2", 0777);
  WriteFile("in2/img", Pattern(3 * B, 77));
}

// Runs that second copy while the first holds img: it is refused, and its
// source stays as it was.
void ExpectSecondCopyKeptOut() {
  RunResult second = RunZelba({"in2/img"});
  EXPECT_EQ(second.status, 255) << "second copy";
  EXPECT_EQ(second.out, "") << "second copy";
  EXPECT_EQ(second.err, "Error: destination is in use by another copy (img)\n")
      << "second copy";
  EXPECT_TRUE(ReadFile("in2/img") == Pattern(3 * B, 77)) << "second copy";
}

using FaultTest = ScratchDirTest;

TEST_F(FaultTest, EveryFaultKeepsTheSourceAndReportsWhatHappened) {
  const std::string keep = "bytes that must stay";
  const std::string rewritten =
      "Reading...\nWriting...\nCompare...\nX X X X X\nWriting...\nCompare...\n";
  // Two blocks, the second data and then zeros, which go down as a hole.
  std::string data_then_zeros = Pattern(B + 100, 48);
  data_then_zeros.resize(2 * B, '\0');
  const std::string fsize = "img: File too large\n";
  const std::string busy = OpenError("img", "Device or resource busy");
  const std::string too_small = "Error: destination is too small (img)\n";
  const std::string held_by_another = busy + "img is held by another program\n";
  // Names made, if at all, in the system's own /dev: this run's alone.
  const std::string no_stick = "zelba-no-such-stick-" + std::to_string(getpid());
  const std::string not_stick = "zelba-not-a-stick-" + std::to_string(getpid());
  pid_t writer = -1;
  // Block devices for the rows that need them, each over a file of its own
  // here; a row's setup makes "img" a link to its device.
  std::vector<std::unique_ptr<LoopDevice>> devices;
  auto device = [&](const char* file, const std::string& bytes,
                    int sector = 0) -> const LoopDevice& {
    if (Available("loop")) WriteFile(file, bytes);
    devices.push_back(
        std::make_unique<LoopDevice>(Available("loop") ? file : "/nonexistent", sector));
    return *devices.back();
  };
  if (Available("mkfs.ext4")) {
    WriteFile("ext4", std::string(8 << 20, '\0'));
    ASSERT_EQ(system("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 ext4"), 0);
  }
  const LoopDevice& mounted = device("ext4", ReadFile("ext4"));
  const LoopDevice& held = device("held", Pattern(B, 41));
  const LoopDevice& small = device("small", Pattern(6 << 20, 42));
  const LoopDevice& exact = device("exact", Pattern(3 * B, 43));
  const LoopDevice& shared = device("shared", Pattern(3 * B, 44));
  const LoopDevice& bare = device("bare", Pattern(2 * B, 46));
  const LoopDevice& wide = device("wide", Pattern(2 * B, 47), 4096);
  const LoopDevice& fine = device("fine", Pattern(3 * B, 47));
  // A stick with a partition table and an ext4 in its one partition.
  if (Available("partx")) MakePartitionedDisk("stick", 12 << 20);
  devices.push_back(std::make_unique<LoopDevice>(Available("partx") ? "stick" : "/nonexistent",
                                                 0, false, true));
  const LoopDevice& stick = *devices.back();
  const std::string stick_part = stick.path() + "p1";
  if (Available("partx") && Available("mkfs.ext4")) {
    ASSERT_EQ(system(("mkfs.ext4 -q -F " + stick_part).c_str()), 0);
  }
  // Mount points the mount table names, by their whole path.
  const std::string whole_mnt = dir_ + "/mnt-whole";
  const std::string part_mnt = dir_ + "/mnt-part";
  mkdir(whole_mnt.c_str(), 0777);
  mkdir(part_mnt.c_str(), 0777);
  // Loop devices a row attaches over a file of its case folder.
  std::unique_ptr<LoopDevice> over;
  auto loop_over = [&over](const char* file) {
    return [&over, file] {
      over = std::make_unique<LoopDevice>(file);
      ASSERT_FALSE(over->path().empty());
    };
  };
  auto drop_loop = [&over](const std::string&) { over.reset(); };
  // Standard output or error by the node the row's setup named in ./node.
  const std::vector<std::string> out_to_node = Shell("exec \"$@\" > \"$(cat node)\"");
  const std::vector<std::string> err_to_node = Shell("exec \"$@\" 2> \"$(cat node)\"");
  auto name_node = [](const std::string& node) { WriteFile("node", node); };
  auto name_over = [&over, &loop_over, &name_node](const char* file) {
    return [&over, &loop_over, &name_node, file] {
      loop_over(file)();
      name_node(over->path());
    };
  };
  std::string device_before;  // what the row's device held before the run
  int held_fd = -1;
  auto onto = [&device_before](const LoopDevice& d) {
    return [&d, &device_before] {
      device_before = ReadFile(d.path());
      ASSERT_EQ(symlink(d.path().c_str(), "img"), 0);
    };
  };
  auto device_now = [&device_before](const LoopDevice& d, size_t offset) {
    return [&d, &device_before, offset](const std::string& tag) {
      EXPECT_TRUE(ReadFile(d.path()) == Overlay(device_before, ReadFile("in/img"), offset))
          << tag << ": the device";
    };
  };
  auto device_unchanged = [&device_before](const LoopDevice& d) {
    return [&d, &device_before](const std::string& tag) {
      EXPECT_TRUE(ReadFile(d.path()) == device_before) << tag << ": the device changed";
    };
  };
  int reader = -1;  // another program's descriptor, holding its lock
  std::vector<Fault> cases = {
      // Nothing beyond a fixed byte lands: a file-size limit.  The cause
      // follows the range.
      {.name = "size limit inside the first block", .size = 3 * B, .file_size_limit = 100,
       .out = Blocks(0, true), .err = Range("[00000000-003FFFFF]") + fsize,
       .after = After::kCopy, .kept = 100},
      {.name = "size limit at a block boundary", .size = 2 * B, .file_size_limit = B,
       .out = Blocks(1, true), .err = Range("[00400000-007FFFFF]") + fsize,
       .after = After::kCopy, .kept = B},
      {.name = "size limit in the third block, at an offset", .size = 3 * B,
       .args = {"in/img", "1000"}, .file_size_limit = 1000 + 2 * B + 10, .out = Blocks(2, true),
       .err = Range("[00800000-00BFFFFF]") + fsize, .after = After::kCopy,
       .before = std::string(1000, 'o'), .offset = 1000, .kept = 1000 + 2 * B + 10},
      {.name = "size limit in a one-byte remainder", .size = B + 1, .file_size_limit = B,
       .out = Blocks(1, true), .err = Range("[00400000-00400000]") + fsize,
       .after = After::kCopy, .kept = B},
      {.name = "size limit in a remainder, at an offset: the range is the source's",
       .size = B + 10, .args = {"in/img", "1000"}, .file_size_limit = 1000 + B + 5,
       .out = Blocks(1, true), .err = Range("[00400000-00400009]") + fsize,
       .after = After::kCopy, .before = std::string(1000, 'o'), .offset = 1000,
       .kept = 1000 + B + 5},
      {.name = "a shell's file-size limit, its signal at the default", .size = 2 * B,
       .prefix = Shell("ulimit -f 8192 && exec \"$@\""), .out = Blocks(1, true),
       .err = Range("[00400000-007FFFFF]") + fsize, .after = After::kCopy, .kept = B},
      {.name = "progress comes before the error in one stream", .size = 2 * B,
       .file_size_limit = B, .merged = true,
       .out = Blocks(1, true) + Range("[00400000-007FFFFF]") + fsize, .after = After::kCopy,
       .kept = B},
      // Full media.
      {.name = "full file system", .needs = "unshare", .size = 2 * B + 5,
       .setup = [] { mkdir("mnt", 0777); }, .args = {"../in/img"},
       .prefix = InMountNamespace(
           "mount -t tmpfs -o size=6m zelba mnt && cd mnt || exit 99; \"$@\"; "
           "s=$?; cp img ../img; exit $s"),
       .out = Blocks(1, true),
       .err = Range("[00400000-007FFFFF]") + "img: No space left on device\n",
       .after = After::kCopy, .kept = 6 << 20},
      {.name = "write fails once with ENOSPC, then succeeds", .needs = "strace", .size = B + 9,
       .prefix = Strace("img", "write:error=ENOSPC:when=1"), .status = 0,
       .out = "Reading...\nWriting...\nCompare...\nX X X X X\nWriting...\nCompare...\n" +
              Blocks(1, false),
       .after = After::kCopy},
      {.name = "the first write of block 2 claims success but stores nothing",
       .size = 2 * B + 7, .env = Failing("lose", "img", "", B), .status = 0,
       .out = Blocks(1, false) +
              "Reading...\nWriting...\nCompare...\nX X X X X\nWriting...\nCompare...\n" +
              Blocks(1, false),
       .after = After::kCopy},
      // Each byte of block 2 is the one before it: its last piece lost
      // leaves the copy short, but not otherwise different.  On a tmpfs the
      // block is read back in pieces, and the one past the end finds none.
      {.name = "a lost write of block 2 of a source of 0xFF bytes: a short copy is no proof",
       .needs = "unshare", .content = std::string(2 * B, '\xFF'),
       .setup = [] { mkdir("mnt", 0777); }, .args = {"../in/img"},
       .prefix = InMountNamespace("mount -t tmpfs t mnt && cd mnt || exit 99; \"$@\"; s=$?; "
                                  "cp img ../img; exit $s"),
       .env = Failing("lose", "mnt/img", "", 2 * B - (1 << 20)), .status = 0,
       .out = Blocks(1, false) +
              "Reading...\nWriting...\nCompare...\nX X X X X\nWriting...\nCompare...\n",
       .after = After::kCopy},
      {.name = "the close that hands a block over fails once", .size = B,
       .env = Failing("close", "img", "EIO"), .status = 0,
       .out = "Reading...\nWriting...\nCompare...\nX X X X X\nWriting...\nCompare...\n",
       .after = After::kCopy},
      {.name = "every close fails, though the data reads back", .needs = "strace", .size = B,
       .prefix = Strace("img", "close:error=EIO"), .out = Blocks(0, true),
       .err = Range("[00000000-003FFFFF]") + "img: Input/output error\n",
       .after = After::kCopy},
      // The next block, on its way meanwhile where it may be, stays.
      {.name = "reading the copy back fails", .needs = "strace", .size = B + 1,
       .prefix = Strace("img", "pread64:error=EIO"), .out = Blocks(0, true),
       .err = Range("[00000000-003FFFFF]") + "img: Input/output error\n",
       .after = After::kCopy, .kept = WhereAhead(B + 1, B)},
      // Where the next block cannot be given a thread of its own, it goes
      // down at its turn, the cache's way, as on storage without direct
      // writes.
      {.name = "no thread can be had: each block goes down at its turn, and all are proved",
       .needs = "strace+native", .size = 4 * B + 5,
       .prefix = StraceCommand({"--quiet=all", "-o", "/dev/null", "-e",
                                "inject=clone3:error=EAGAIN"}),
       .status = 0, .out = Blocks(5, false), .after = After::kCopy},
      // Nothing lands beyond a piece the system refused.
      {.name = "the second piece of each attempt refused: the copy ends before it",
       .needs = "strace", .size = B, .prefix = Strace("img", "write:error=EIO:when=2+2"),
       .out = Blocks(0, true), .err = Range("[00000000-003FFFFF]") + "img: Input/output error\n",
       .after = After::kCopy, .kept = 1 << 20},
      {.name = "every write claims success but stores nothing: no cause to name",
       .needs = "strace", .size = B, .prefix = Strace("img", "write:retval=1048576:when=1+"),
       .out = Blocks(0, true), .err = Range("[00000000-003FFFFF]"), .after = After::kCopy,
       .kept = 0},
      // Destinations that cannot be written.
      {.name = "read-only destination file", .needs = "setpriv",
       .setup = [] { chmod("img", 0444); }, .args = {"in/img", "0"}, .as_user = true,
       .err = OpenError("img", "Permission denied"), .before = keep},
      {.name = "write-only destination file", .needs = "setpriv", .size = B + 1,
       .setup = [] { chmod("img", 0200); }, .as_user = true,
       .err = OpenError("img", "Permission denied"), .before = keep},
      {.name = "read-only folder", .needs = "setpriv", .setup = [] { chmod(".", 0555); },
       .as_user = true, .err = OpenError("img", "Permission denied"), .after = After::kAbsent},
      {.name = "read-only file system", .needs = "unshare", .setup = [] { mkdir("ro", 0777); },
       .args = {"../in/img"},
       .prefix = InMountNamespace(
           "mount --bind ro ro && mount -o remount,bind,ro ro && cd ro || exit 99; "
           "exec \"$@\""),
       .err = OpenError("img", "Read-only file system"), .after = After::kAbsent},
      // The umask decides the copy's final mode, not whether it can be proved.
      {.name = "umask 0277 as an ordinary user", .needs = "setpriv", .size = B + 1,
       .prefix = Shell("umask 0277; exec \"$@\""), .as_user = true, .status = 0,
       .out = Blocks(2, false), .after = After::kCopy, .mode = 0400},
      {.name = "umask 0777 as an ordinary user: the copy ends with no rights at all",
       .needs = "setpriv", .size = B + 1, .prefix = Shell("umask 0777; exec \"$@\""),
       .as_user = true, .status = 0, .out = Blocks(2, false), .after = After::kChecked, .mode = 0,
       .check =
           [](const std::string& tag) {
             ASSERT_EQ(chmod("img", 0600), 0) << tag;
             EXPECT_TRUE(ReadFile("img") == ReadFile("in/img")) << tag;
           }},
      {.name = "umask 0022 as an ordinary user", .needs = "setpriv", .size = 10,
       .prefix = Shell("umask 0022; exec \"$@\""), .as_user = true, .status = 0,
       .out = Blocks(1, false), .after = After::kCopy, .mode = 0644},
      {.name = "the folder's default ACL decides the mode, not the umask", .size = 10,
       .setup = [] { ASSERT_TRUE(SetDefaultAcl(".", 6, 4, 0)); },
       .prefix = Shell("umask 0022; exec \"$@\""), .status = 0, .out = Blocks(1, false),
       .after = After::kCopy, .mode = 0640},
      // A new copy is no more open than its source.
      {.name = "source 0600, umask 0022", .setup = [] { chmod("in/img", 0600); },
       .prefix = Shell("umask 0022; exec \"$@\""), .status = 0, .out = Blocks(1, false),
       .after = After::kCopy, .mode = 0600},
      {.name = "source 0640, umask 0022", .setup = [] { chmod("in/img", 0640); },
       .prefix = Shell("umask 0022; exec \"$@\""), .status = 0, .out = Blocks(1, false),
       .after = After::kCopy, .mode = 0640},
      {.name = "source 0644, umask 0022", .setup = [] { chmod("in/img", 0644); },
       .prefix = Shell("umask 0022; exec \"$@\""), .status = 0, .out = Blocks(1, false),
       .after = After::kCopy, .mode = 0644},
      {.name = "source 0757, umask 0022: what the umask takes stays taken",
       .setup = [] { chmod("in/img", 0757); }, .prefix = Shell("umask 0022; exec \"$@\""),
       .status = 0, .out = Blocks(1, false), .after = After::kCopy, .mode = 0755},
      {.name = "source 4755, umask 0022: the copy is no set-user-ID program",
       .setup = [] { chmod("in/img", 04755); }, .prefix = Shell("umask 0022; exec \"$@\""),
       .status = 0, .out = Blocks(1, false), .after = After::kCopy, .mode = 0755},
      {.name = "source 0444, umask 0022: the copy is read-only too, once proved",
       .setup = [] { chmod("in/img", 0444); }, .prefix = Shell("umask 0022; exec \"$@\""),
       .status = 0, .out = Blocks(1, false), .after = After::kCopy, .mode = 0444},
      {.name = "an existing copy keeps its mode", .setup = [] { chmod("img", 0640); },
       .prefix = Shell("umask 0022; exec \"$@\""), .status = 0, .out = Blocks(1, false),
       .after = After::kCopy, .before = keep, .kept = 10, .mode = 0640},
      // The way to the storage.  A refused write-back stops the block at the
      // piece it refused.
      {.name = "the storage refuses a block's write-back once", .needs = "strace", .size = B + 1,
       .prefix = Strace("img", "sync_file_range:error=EIO:when=1"), .status = 0,
       .out = "Reading...\nWriting...\nCompare...\nX X X X X\nWriting...\nCompare...\n" +
              Blocks(1, false),
       .after = After::kCopy},
      // A refused start of a write-back is the block's failure, also where,
      // in a block of one piece, nothing is left unwritten for the read-back
      // to miss.
      {.name = "the start of a block's write-back refused once, in a block of one piece",
       .needs = "strace", .prefix = Strace("img", "sync_file_range:error=EIO:when=1"),
       .status = 0, .out = rewritten, .after = After::kCopy},
      // The system tells a failed write-back to the next wait for the
      // storage of the file, whatever its range: here block 1's read-back,
      // which is tried again once block 2, on its way meanwhile, has met
      // the refusal that is its own.
      {.name = "block 1's first read-back fails, and block 2's write-back is refused once",
       .needs = "strace+ahead", .size = 2 * B, .prefix = Strace("img", "pread64:error=EIO:when=1"),
       .env = Failing("writeback", "img", "EIO", B), .status = 0,
       .out = Blocks(1, false) + rewritten, .after = After::kCopy},
      // What the system refused is not read back, even where a retry after
      // block 2's wait would find it there.
      {.name = "the close that hands block 1 over fails, and block 2's write-back is refused once",
       .needs = "ahead", .size = 2 * B, .env = Failing("close,writeback", "img", "EIO", B),
       .status = 0, .out = rewritten + rewritten, .after = After::kCopy},
      // Block 2 lands before block 1 is written again: the wait for the
      // rewrite must not be the first to hear of block 2's failure.
      {.name = "block 1 does not compare, and block 2's write-back fails after that read-back",
       .needs = "ahead", .size = 2 * B, .env = Failing("lose,late", "img", "EIO", 0),
       .status = 0, .out = rewritten + rewritten, .after = After::kCopy},
      // Block 2's refused hole, on its way while block 1 goes down again,
      // is still its own at its turn, though the old copy it was to lie over
      // holds the same bytes.
      {.name = "the close that hands block 1 over fails, and block 2's hole is refused, over an "
               "old copy that is the source already",
       .needs = "strace+ahead", .content = data_then_zeros, .args = {"in/img", "0"},
       .prefix = Strace("img", "fallocate:error=EIO:when=1"),
       .env = Failing("close", "img", "EIO"), .status = 0, .out = rewritten + rewritten,
       .after = After::kCopy, .before = data_then_zeros},
      {.name = "the storage refuses every write-back", .needs = "strace", .size = B,
       .prefix = Strace("img", "sync_file_range:error=EIO"), .out = Blocks(0, true),
       .err = Range("[00000000-003FFFFF]") + "img: Input/output error\n", .after = After::kCopy,
       .kept = 1 << 20},
      {.name = "the copy's last data sync fails", .needs = "strace",
       .prefix = Strace("img", "fdatasync:error=EIO"), .out = Blocks(1, false),
       .err = "Error: file sync (img)\nimg: Input/output error\n", .after = After::kCopy},
      // The folder is not the user's, so that it cannot be read; the
      // source is reached through a link to this case's own.
      {.name = "a folder its user may write but not list", .needs = "setpriv",
       .setup =
           [] {
             char here[4096];
             ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
             ASSERT_EQ(mkdir("../write-only", 0777), 0);
             ASSERT_EQ(symlink((std::string(here) + "/in").c_str(), "../write-only/in"), 0);
             ASSERT_EQ(chmod("../write-only", 0733), 0);
           },
       .prefix = Shell("cd ../write-only && exec \"$@\""), .as_user = true, .status = 0,
       .out = Blocks(1, false), .after = After::kChecked,
       .check =
           [](const std::string& tag) {
             EXPECT_TRUE(ReadFile("../write-only/img") == ReadFile("in/img")) << tag;
           }},
      {.name = "the folder of a new copy cannot be synced", .needs = "strace",
       .prefix = Strace(".", "fsync:error=EIO"), .out = Blocks(1, false),
       .err = "Error: file sync (img)\nimg: Input/output error\n", .after = After::kCopy},
      {.name = "the folder of a new copy answers its sync with EINVAL: there is none to sync",
       .needs = "strace", .prefix = Strace(".", "fsync:error=EINVAL"), .status = 0,
       .out = Blocks(1, false), .after = After::kCopy},
      // The size and the mode are only in memory until the data sync.
      {.name = "the copy is cut and given its mode before its last data sync",
       .needs = "strace",
       .prefix = Then(Shell("umask 0277; exec \"$@\""), RecordingTheEnd()), .status = 0,
       .out = Blocks(1, false), .after = After::kCopy, .mode = 0400,
       .check =
           [](const std::string& tag) {
             const std::vector<std::string> calls = CallsAtTheEnd();
             ASSERT_FALSE(calls.empty()) << tag;
             EXPECT_EQ(calls.back(), "fdatasync") << tag << ": " << ReadFile("calls");
             EXPECT_EQ(std::count(calls.begin(), calls.end(), "ftruncate"), 1) << tag;
           }},
      {.name = "an existing copy needs no folder sync", .needs = "strace",
       .prefix = Strace(".", "fsync:error=EIO"), .status = 0, .out = Blocks(1, false),
       .after = After::kCopy, .before = keep, .kept = 10},
      // The steps after the proof.
      {.name = "the final cut fails", .needs = "strace",
       .prefix = Strace("img", "ftruncate:error=EIO"), .out = Blocks(1, false),
       .err = "Error: file truncate (img)\nimg: Input/output error\n", .after = After::kCopy,
       .before = keep},
      // The first fchmod lends the owner the rights the umask took, the
      // second gives the created mode back.
      {.name = "giving the created mode back fails", .needs = "strace",
       .prefix = Then(Shell("umask 0277; exec \"$@\""),
                      Strace("img", "fchmod:error=EPERM:when=2")),
       .out = Blocks(1, false), .err = "Error: file mode (img)\nimg: Operation not permitted\n",
       .after = After::kCopy, .mode = 0600},
      // The source changes or fails while it is copied: no block read
      // after the change is written.  The copy is opened after the
      // source was measured.
      {.name = "source shrinks after it was measured", .size = 3 * B,
       .env = {"LD_PRELOAD=" ZELBA_FAULT_LIB, "ZELBA_FAULT_OPENING=img", "ZELBA_FAULT_DO=truncate",
               "ZELBA_FAULT_SIZE=4194404", "ZELBA_FAULT_PATH=@/in/img"},
       .err = "in/img: file changed while it was copied\n", .after = After::kCopy, .kept = 0,
       .source_kept = static_cast<long>(B + 100)},
      // Read short, but changed first: the change is what happened.
      {.name = "source cut to 100 bytes after it was measured: it changed, it did not end",
       .size = 3 * B,
       .env = {"LD_PRELOAD=" ZELBA_FAULT_LIB, "ZELBA_FAULT_OPENING=img", "ZELBA_FAULT_DO=truncate",
               "ZELBA_FAULT_SIZE=100", "ZELBA_FAULT_PATH=@/in/img"},
       .err = "in/img: file changed while it was copied\n", .after = After::kCopy, .kept = 0,
       .source_kept = 100},
      {.name = "source loses its last name after it was measured", .size = 2 * B + 1,
       .env = {"LD_PRELOAD=" ZELBA_FAULT_LIB, "ZELBA_FAULT_OPENING=img", "ZELBA_FAULT_DO=unlink",
               "ZELBA_FAULT_PATH=@/in/img"},
       .err = "in/img: file changed while it was copied\n", .after = After::kCopy, .kept = 0,
       .source_kept = SOURCE_GONE},
      {.name = "source grows while it is copied", .needs = "strace", .size = B + 5,
       .prefix = Strace("in/img", "read:delay_enter=300000"), .appended = "more",
       .err = "in/img: file changed while it was copied\n", .after = After::kCopy, .kept = 0},
      {.name = "source rewritten at its size between two blocks", .needs = "strace",
       .size = 2 * B + 5, .prefix = Strace("in/img", "read:delay_enter=300000"),
       .during =
           [] {
             WaitUntilSize("img", B);
             RewriteInPlace("in/img", Pattern(2 * B + 5, 1000));
           },
       .out = Blocks(1, false), .err = "in/img: file changed while it was copied\n",
       .after = After::kCopy, .kept = B, .source_after = Pattern(2 * B + 5, 1000)},
      {.name = "source rewritten at its size after its last block was read",
       .needs = "strace", .size = 10, .prefix = Strace("img", "write:delay_enter=300000"),
       .during =
           [] {
             WaitUntilExists("img");
             Pause(100);
             RewriteInPlace("in/img", Pattern(10, 1000));
           },
       .out = Blocks(1, false), .err = "in/img: file changed while it was copied\n",
       .after = After::kCopy, .source_after = Pattern(10, 1000)},
      // The source's first look at its version after the one the copy
      // starts from is at its first block's turn.
      {.name = "the source's version cannot be told at its block's turn",
       .env = Failing("version", "in/img", "EIO"),
       .err = "Error: file read (in/img)\nin/img: Input/output error\n", .after = After::kCopy,
       .kept = 0},
      {.name = "reading block 2 of the source fails", .size = 2 * B + 1,
       .env = Failing("read", "in/img", "EIO", B), .out = Blocks(1, false),
       .err = "Error: file read (in/img)\nin/img: Input/output error\n", .after = After::kCopy,
       .kept = B},
      // Block 2 is read while block 1 goes to the storage; the wait for
      // block 1's write-back then fails with another cause.  Block 1's four
      // pieces are each started on their way first: the count is the
      // point, the fifth call is the wait, after the read.
      {.name = "reading block 2 fails, then block 1's write-back is refused once",
       .needs = "strace", .size = 2 * B + 1,
       .prefix = Strace("img", "sync_file_range:error=ENOSPC:when=5"),
       .env = Failing("read", "in/img", "EIO", B),
       .out = "Reading...\nWriting...\nCompare...\nX X X X X\nWriting...\nCompare...\n",
       .err = "Error: file read (in/img)\nin/img: Input/output error\n", .after = After::kCopy,
       .kept = B},
      {.name = "the source ends where block 2 begins", .size = 2 * B + 1,
       .env = Failing("end", "in/img", "", B), .out = Blocks(1, false),
       .err = "in/img: unexpected end of file\n", .after = After::kCopy, .kept = B},
      {.name = "the read that looks past the last block fails", .size = B,
       .env = Failing("read", "in/img", "EIO", B), .out = Blocks(1, false),
       .err = "Error: file read (in/img)\nin/img: Input/output error\n", .after = After::kCopy},
      // The destination is the source itself.
      {.name = "source in the current folder", .size = 5000, .src = "img",
       .err = "Error: source and destination are the same file (img)\n"},
      {.name = "source in the current folder, at an offset", .size = 5000, .src = "img",
       .args = {"./img", "0"}, .err = "Error: source and destination are the same file (img)\n"},
      {.name = "destination is a hard link to the source", .size = 5000,
       .setup = [] { ASSERT_EQ(link("in/img", "img"), 0); },
       .err = "Error: source and destination are the same file (img)\n"},
      {.name = "destination is a symbolic link to the source", .size = 5000,
       .setup = [] { ASSERT_EQ(symlink("in/img", "img"), 0); },
       .err = "Error: source and destination are the same file (img)\n"},
      {.name = "same inode number on two file systems is no same file", .needs = "unshare",
       .size = B + 3, .setup = [] { mkdir("a", 0777), mkdir("b", 0777); },
       .args = {"../a/img"},
       .prefix = InMountNamespace(
           "mount -t tmpfs t a && mount -t tmpfs t b && cp in/img a/img && cd b || exit 99; "
           "\"$@\"; s=$?; [ \"$(stat -c %i ../a/img)\" = \"$(stat -c %i img)\" ] || exit 98; "
           "cp img ../img; exit $s"),
       .status = 0, .out = Blocks(2, false), .after = After::kCopy},
      // The upper and merged names of one overlay file are two files to the
      // identity check: the first block written changes the source, and the
      // run stops there.
      {.name = "the source seen through an overlay mount", .needs = "unshare", .size = B + 3,
       .setup = [] { mkdir("x", 0777); }, .args = {"../up/img"},
       .prefix = InMountNamespace(SOURCE_UNDER_AN_OVERLAY),
       .out = Blocks(1, false), .err = "../up/img: file changed while it was copied\n",
       .after = After::kChecked,
       .check =
           [](const std::string& tag) {
             EXPECT_TRUE(ReadFile("after") == ReadFile("in/img")) << tag << ": source lost";
           }},
      {.name = "the source seen through an overlay mount, at an offset", .needs = "unshare",
       .size = 2 * B + 3, .setup = [] { mkdir("x", 0777); }, .args = {"../up/img", "1000"},
       .prefix = InMountNamespace(SOURCE_UNDER_AN_OVERLAY),
       .out = Blocks(1, false), .err = "../up/img: file changed while it was copied\n",
       .after = After::kChecked,
       .check =
           [](const std::string& tag) {
             const std::string source = ReadFile("in/img");
             EXPECT_TRUE(ReadFile("after") == Overlay(source, source.substr(0, B), 1000))
                 << tag << ": more than the first block landed on the source";
           }},
      // A file system that takes the turn to reads past its cache, then
      // refuses every such read.
      {.name = "the copy on an overlay over ramfs", .needs = "unshare",
       .setup = [] { mkdir("x", 0777); }, .args = {"../../in/img"},
       .prefix = InMountNamespace(
           "mount -t ramfs r x && mkdir x/lo x/up x/wk x/mg && "
           "mount -t overlay o -o lowerdir=x/lo,upperdir=x/up,workdir=x/wk x/mg && "
           "cd x/mg || exit 99; \"$@\"; s=$?; cp img ../../img; exit $s"),
       .out = "Reading...\nWriting...\nCompare...\n",
       .err = "Error: the copy cannot be read back from its storage (img)\n",
       .after = After::kCopy},
      // Without /proc an open is made by the name again, and what it
      // opened must be what the name led to when it was looked at.
      {.name = "no /proc: the copy is opened by its name", .needs = "mount+no-proc",
       .size = B + 1,
       .prefix = WITHOUT_PROC, .status = 0, .out = Blocks(2, false), .after = After::kCopy},
      {.name = "no /proc: an existing copy, at an offset", .needs = "mount+no-proc", .size = 5000,
       .args = {"in/img", "3"}, .prefix = WITHOUT_PROC, .status = 0, .out = Blocks(1, false),
       .after = After::kCopy, .before = keep, .offset = 3},
      {.name = "no /proc: onto a device through a link, claimed by its name",
       .needs = "mount+loop+no-proc", .size = B + 1, .setup = onto(bare), .prefix = WITHOUT_PROC,
       .status = 0, .out = Blocks(2, false), .after = After::kChecked,
       .check = device_now(bare, 0)},
      {.name = "no /proc: the source's name given to another file between the look and the open",
       .needs = "mount+strace+no-proc",
       .prefix = Then(StraceInjecting("in/img", {"openat:delay_enter=1000000:when=2"}),
                      WITHOUT_PROC),
       .during =
           [] {
             // Once zelba holds the name's object, its second open is
             // held back; however slowly it started (under an emulator).
             char here[4096];
             ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
             const std::string held = std::string(here) + "/in/img";
             for (int i = 0; i < 1000 && OpenedElsewhere(held) == 0; ++i) Pause(10);
             Pause(200);
             ASSERT_EQ(link("in/img", "in/was"), 0);
             WriteFile("in/other", "another file");
             ASSERT_EQ(rename("in/other", "in/img"), 0);
           },
       .err = OpenError("in/img", "Resource temporarily unavailable"), .after = After::kAbsent,
       .check = [](const std::string& tag) { ASSERT_EQ(rename("in/was", "in/img"), 0) << tag; }},
      // The open by name does not wait for a FIFO's writer; one that would
      // is ended by the timeout.
      {.name = "no /proc: a FIFO renamed over the source after its path-only open is refused "
               "at once",
       .needs = "mount+no-proc",
       .setup =
           [] {
             ASSERT_EQ(link("in/img", "in/was"), 0);
             ASSERT_EQ(mkfifo("fifo", 0666), 0);
           },
       .prefix = Then(WITHOUT_PROC, {"timeout", "-s", "KILL", "10"}),
       .env = {"LD_PRELOAD=" ZELBA_FAULT_LIB, "ZELBA_FAULT_OPENING=in/img",
               "ZELBA_FAULT_WHEN=after", "ZELBA_FAULT_DO=rename", "ZELBA_FAULT_FROM=@/fifo",
               "ZELBA_FAULT_PATH=@/in/img"},
       .err = OpenError("in/img", "Illegal seek"), .after = After::kAbsent,
       .check = [](const std::string& tag) { ASSERT_EQ(rename("in/was", "in/img"), 0) << tag; }},
      // Offsets.
      {.name = "offset -0 is 0", .args = {"in/img", "-0"}, .status = 0, .out = Blocks(1, false),
       .after = After::kCopy, .before = keep},
      {.name = "offset and size past the largest position, where the seek would work",
       .needs = "unshare", .setup = [] { mkdir("mnt", 0777); },
       .args = {"../in/img", "9223372036854775798"},
       .prefix = InMountNamespace("mount -t tmpfs t mnt && cd mnt && echo x > img || exit 99; "
                                  "\"$@\"; s=$?; cp img ../img; exit $s"),
       .err = "Error: invalid offset (9223372036854775798)\n", .before = "x\n"},
      {.name = "offset and size reach exactly the largest position", .needs = "unshare",
       .setup = [] { mkdir("mnt", 0777); }, .args = {"../in/img", "9223372036854775797"},
       .prefix = InMountNamespace("mount -t tmpfs t mnt && cd mnt && : > img || exit 99; "
                                  "\"$@\"; s=$?; stat -c %s img > ../size; "
                                  "tail -c 10 img > ../tail; exit $s"),
       .status = 0, .out = Blocks(1, false), .after = After::kChecked,
       .check =
           [](const std::string& tag) {
             EXPECT_EQ(ReadFile("size"), "9223372036854775807\n") << tag;
             EXPECT_TRUE(ReadFile("tail") == ReadFile("in/img")) << tag;
           }},
      // Sources that have no size to copy, or say a wrong one.
      {.name = "source is a folder", .dest = "dir", .setup = [] { mkdir("dir", 0777); },
       .args = {"dir"}, .err = OpenError("dir", "Is a directory"), .after = After::kUntouched},
      {.name = "source is a character device", .dest = "zero", .args = {"/dev/zero"},
       .err = OpenError("/dev/zero", "Illegal seek"), .after = After::kAbsent},
      {.name = "a character device as the source is never opened", .needs = "strace",
       .dest = "zero", .args = {"/dev/zero"}, .prefix = RecordingOpens(),
       .err = OpenError("/dev/zero", "Illegal seek"), .after = After::kAbsent,
       .check = NeverOpened("/dev/zero")},
      {.name = "source is a FIFO nobody writes to", .dest = "fifo",
       .setup = [] { ASSERT_EQ(mkfifo("in/fifo", 0666), 0); }, .args = {"in/fifo"},
       .err = OpenError("in/fifo", "Illegal seek"), .after = After::kAbsent},
      // The name is checked before the open; a FIFO put in its place
      // between the two must not make the open wait for a writer.
      {.name = "a FIFO swapped in after the name was checked is refused at once",
       .needs = "strace", .prefix = FifoSwapWindow(),
       .during =
           [] {
             Pause(400);
             ASSERT_EQ(mkfifo("in/fifo", 0666), 0);
             ASSERT_EQ(link("in/img", "in/was"), 0);
             ASSERT_EQ(rename("in/fifo", "in/img"), 0);
           },
       .err = OpenError("in/img", "Illegal seek"), .after = After::kAbsent,
       .check =
           [](const std::string& tag) {
             // The file the name first led to is the source the row checks.
             ASSERT_EQ(rename("in/was", "in/img"), 0) << tag;
           }},
      // The second open of the source goes through the object the first
      // one holds, not through the name again.
      {.name = "a FIFO renamed over the source between its two opens: the file is copied",
       .setup =
           [&writer] {
             ASSERT_EQ(link("in/img", "in/was"), 0);
             ASSERT_EQ(mkfifo("fifo", 0666), 0);
             writer = StartBlockedWriter("fifo");
           },
       .env = {"LD_PRELOAD=" ZELBA_FAULT_LIB, "ZELBA_FAULT_OPENING=in/img",
               "ZELBA_FAULT_WHEN=after", "ZELBA_FAULT_DO=rename", "ZELBA_FAULT_FROM=@/fifo",
               "ZELBA_FAULT_PATH=@/in/img"},
       .status = 0, .out = Blocks(1, false), .after = After::kCopy,
       .check =
           [&writer](const std::string& tag) {
             ExpectWriterWaitedThenEnd(writer, "in/img", tag);
             ASSERT_EQ(rename("in/was", "in/img"), 0) << tag;
           }},
      {.name = "source is a /proc file that cannot be sought", .dest = "cpuinfo",
       .args = {"/proc/cpuinfo"}, .err = OpenError("/proc/cpuinfo", "Invalid argument"),
       .after = After::kAbsent},
      {.name = "source is a /proc file that says it is empty", .size = 0, .dest = "hostname",
       .args = {"/proc/sys/kernel/hostname"},
       .err = "/proc/sys/kernel/hostname: file is longer than its measured size\n",
       .after = After::kCopy},
      // Destinations that are no file to copy into.
      {.name = "destination is a folder", .setup = [] { mkdir("img", 0777); },
       .err = OpenError("img", "Is a directory")},
      {.name = "destination is a FIFO nobody reads", .setup = [] { mkfifo("img", 0666); },
       .err = OpenError("img", "Illegal seek")},
      {.name = "destination is a FIFO, at an offset", .setup = [] { mkfifo("img", 0666); },
       .args = {"in/img", "0"}, .err = OpenError("img", "Illegal seek")},
      {.name = "destination is a link to /dev/null",
       .setup = [] { ASSERT_EQ(symlink("/dev/null", "img"), 0); },
       .err = OpenError("img", "Illegal seek")},
      {.name = "a link named like the copy to /dev/null is never opened", .needs = "strace",
       .setup = [] { ASSERT_EQ(symlink("/dev/null", "img"), 0); }, .prefix = RecordingOpens(),
       .err = OpenError("img", "Illegal seek"), .check = NeverOpened("/dev/null")},
      {.name = "destination is a link to /dev/zero",
       .setup = [] { ASSERT_EQ(symlink("/dev/zero", "img"), 0); }, .args = {"in/img", "0"},
       .err = OpenError("img", "Illegal seek")},
      {.name = "destination is a link to /dev/full", .size = 5000,
       .setup = [] { ASSERT_EQ(symlink("/dev/full", "img"), 0); },
       .err = OpenError("img", "Illegal seek")},
      {.name = "destination is a link to /proc/self/comm, at an offset",
       .setup = [] { ASSERT_EQ(symlink("/proc/self/comm", "img"), 0); }, .args = {"in/img", "0"},
       .err = OpenError("img", "Invalid argument")},
      {.name = "destination is a link to nothing",
       .setup = [] { ASSERT_EQ(symlink("other/disk", "img"), 0); },
       .err = "Error: file open (img)\nimg: not writing through a dangling symbolic link\n",
       .check = [](const std::string& tag) { EXPECT_FALSE(Exists("other/disk")) << tag; }},
      {.name = "destination is a link to nothing, at an offset",
       .setup = [] { ASSERT_EQ(symlink("other/disk", "img"), 0); }, .args = {"in/img", "0"},
       .err = OpenError("img", "No such file or directory")},
      {.name = "destination is a link to a file elsewhere", .size = B + 1,
       .setup =
           [] {
             mkdir("other", 0777);
             WriteFile("other/disk", "old");
             ASSERT_EQ(symlink("other/disk", "img"), 0);
           },
       .status = 0, .out = Blocks(2, false), .after = After::kCopy},
      // Another program acts on the names while the copy runs.
      {.name = "destination replaced by a link to another file", .needs = "strace",
       .size = 2 * B,
       .setup =
           [] {
             mkdir("other", 0777);
             WriteFile("other/disk", "precious");
           },
       .prefix = Strace("in/img", "read:delay_enter=300000"),
       .during =
           [] {
             WaitUntilExists("img");
             Pause(100);
             symlink("other/disk", "new");
             rename("new", "img");
           },
       .out = "Reading...\nWriting...\n", .err = "Error: destination was replaced (img)\n",
       .after = After::kChecked,
       .check =
           [](const std::string& tag) {
             EXPECT_EQ(Snapshot("img"), "link to other/disk") << tag;
             EXPECT_EQ(ReadFile("other/disk"), "precious") << tag;
           }},
      {.name = "destination replaced while a block is read back", .needs = "strace", .size = B,
       .setup =
           [] {
             mkdir("other", 0777);
             WriteFile("other/disk", "precious");
           },
       .prefix = SlowReadBack(),
       .during =
           [] {
             WaitUntilSize("img", B);
             Pause(300);
             symlink("other/disk", "new");
             rename("new", "img");
           },
       .out = "Reading...\nWriting...\nCompare...\n",
       .err = "Error: destination was replaced (img)\n", .after = After::kChecked,
       .check =
           [](const std::string& tag) {
             EXPECT_EQ(Snapshot("img"), "link to other/disk") << tag;
             EXPECT_EQ(ReadFile("other/disk"), "precious") << tag;
           }},
      {.name = "a second copy into the same file waits for nothing and touches nothing",
       .needs = "strace", .size = 2 * B,
       .setup = MakeSecondSource,
       .prefix = Strace("img", "write:delay_enter=150000"),
       .during =
           [] {
             WaitUntilExists("img");
             Pause(50);
             ExpectSecondCopyKeptOut();
           },
       .status = 0, .out = Blocks(2, false), .after = After::kCopy},
      // A process's lock would be gone once the copy was closed after its
      // first block.
      {.name = "a second copy started while the first reads a block back is kept out",
       .needs = "strace", .size = 2 * B,
       .setup = MakeSecondSource,
       .prefix = SlowReadBack(),
       .during =
           [] {
             WaitUntilSize("img", B);
             Pause(300);
             ExpectSecondCopyKeptOut();
           },
       .status = 0, .out = Blocks(2, false), .after = After::kCopy},
      {.name = "a file system without locks lets the copy go on", .size = B + 1,
       .env = Failing("lock", "img", "ENOLCK"), .status = 0, .out = Blocks(2, false),
       .after = After::kCopy},
      {.name = "no descriptor left for the lock", .prefix = {"prlimit", "--nofile=5:5"},
       .err = OpenError("img", "Too many open files"), .before = keep},
      // Other programs' locks of the data are theirs: only a copy meets
      // the copy's lock.
      {.name = "another program's lockf of one byte while the copy runs", .needs = "strace",
       .size = B, .prefix = Strace("img", "write:delay_enter=150000"),
       .during =
           [] {
             WaitUntilExists("img");
             Pause(50);
             int fd = open("img", O_RDWR);
             EXPECT_EQ(lockf(fd, F_TLOCK, 1), 0) << "lockf";
             close(fd);
           },
       .status = 0, .out = Blocks(1, false), .after = After::kCopy},
      {.name = "another program's lockf of the whole file while the copy runs is granted at once",
       .needs = "strace", .size = B, .prefix = Strace("img", "write:delay_enter=150000"),
       .during =
           [] {
             WaitUntilExists("img");
             Pause(50);
             int fd = open("img", O_RDWR);
             EXPECT_EQ(lockf(fd, F_TLOCK, 0), 0) << "lockf";
             close(fd);
           },
       .status = 0, .out = Blocks(1, false), .after = After::kCopy},
      {.name = "a reader holds a shared lock of the whole file", .size = 5000,
       .setup = [&reader] { reader = LockBytes("img", F_RDLCK, 0, 0); ASSERT_GE(reader, 0); },
       .status = 0, .out = Blocks(1, false), .after = After::kCopy, .before = keep,
       .check = StillLocked(reader, F_RDLCK)},
      {.name = "a writer holds an exclusive lock of the whole file", .size = 5000,
       .setup = [&reader] { reader = LockBytes("img", F_WRLCK, 0, 0); ASSERT_GE(reader, 0); },
       .status = 0, .out = Blocks(1, false), .after = After::kCopy, .before = keep,
       .check = StillLocked(reader, F_WRLCK)},
      {.name = "a program that holds the whole file with flock -x keeps the copy out",
       .setup =
           [&reader] {
             reader = open("img", O_RDONLY);
             ASSERT_EQ(flock(reader, LOCK_EX | LOCK_NB), 0);
           },
       .err = "Error: destination is in use by another copy (img)\n", .before = keep,
       .check = [&reader](const std::string&) { close(reader); }},
      {.name = "another program's read lease is waited for until it lets go",
       .setup = [] { HoldReadLease("img"); }, .status = 0, .out = Blocks(1, false),
       .after = After::kCopy, .before = keep, .kept = 10,
       .check =
           [](const std::string& tag) {
             EXPECT_EQ(lease_broken, 1) << tag << ": the holder was never asked";
             close(lease_fd);
             signal(SIGIO, SIG_DFL);
           }},
      {.name = "a reader holds a shared lock on byte 100", .size = 5000,
       .setup = [&reader] { reader = LockBytes("img", F_RDLCK, 100, 1); ASSERT_GE(reader, 0); },
       .status = 0, .out = Blocks(1, false), .after = After::kCopy,
       .before = std::string(4096, 'o'),
       .check = [&reader](const std::string&) { close(reader); }},
      // A name swapped for a FIFO between the look at it and the open.
      SwappedForAFifo("source swapped for a FIFO while it is opened", "in/swapped", "", "",
                      &writer),
      SwappedForAFifo("copy swapped for a FIFO while it is created", "img", "", "", &writer),
      // Opens 1 and 2 of img find nothing and create it.  Once the copy
      // runs, any other object under its name is a replaced copy.
      [&writer] {
        Fault f = SwappedForAFifo("copy swapped for a FIFO while it is opened again to be read back",
                                  "img", ":when=3", "Reading...\nWriting...\n", &writer);
        f.err = "Error: destination was replaced (img)\n";
        return f;
      }(),
      {.name = "copy swapped for a folder while it is opened again to be written",
       // The name as zelba spells it, which strace's match of an open needs.
       .needs = "strace", .prefix = StraceInjecting("img", {"openat:delay_enter=1000000:when=4"}),
       .during =
           [] {
             WaitUntilExists("img");
             Pause(600);
             ASSERT_EQ(mkdir("folder", 0777), 0);
             ASSERT_EQ(rename("img", "was"), 0);
             ASSERT_EQ(rename("folder", "img"), 0);
           },
       .out = "Reading...\nWriting...\nCompare...\n",
       .err = "Error: destination was replaced (img)\n", .after = After::kChecked,
       .check = [](const std::string& tag) { EXPECT_EQ(Snapshot("img"), "(folder)") << tag; }},
      // Block devices: claimed for the whole run, and never written past.
      {.name = "destination is a mounted device: its mount point is named", .needs = "mkfs.ext4",
       .setup = onto(mounted),
       .prefix = {"unshare", "-m", "sh", "-c",
                  "mount -o ro " + mounted.path() + " " + whole_mnt + " || exit 99; exec \"$@\"",
                  "sh"},
       .err = busy + mounted.path() + " is mounted on " + whole_mnt + "\n",
       .check = device_unchanged(mounted)},
      {.name = "destination is a stick whose partition is mounted: the partition is named",
       .needs = "partx+mkfs.ext4", .setup = [&] { onto(stick)(); },
       .prefix = {"unshare", "-m", "sh", "-c",
                  "mount -o ro " + stick_part + " " + part_mnt + " || exit 99; exec \"$@\"",
                  "sh"},
       .err = busy + stick_part + " is mounted on " + part_mnt + "\n",
       .check = device_unchanged(stick)},
      {.name = "destination is a device another program holds exclusively", .needs = "loop",
       .setup =
           [&] {
             onto(held)();
             held_fd = open(held.path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
             ASSERT_GE(held_fd, 0);
           },
       .err = held_by_another,
       .check =
           [&](const std::string& tag) {
             close(held_fd);
             device_unchanged(held)(tag);
           }},
      // Attached read-only, which the next attach of the device forgets.
      {.name = "destination is a device the system keeps read-only", .needs = "loop",
       .setup =
           [] {
             WriteFile("card", Pattern(B, 45));
             ASSERT_EQ(system("losetup -r -f --show card > attached"), 0);
             std::string node = ReadFile("attached");
             node.erase(node.find('\n'));
             ASSERT_EQ(symlink(node.c_str(), "img"), 0);
           },
       .err = OpenError("img", "Read-only file system"), .after = After::kChecked,
       .check =
           [](const std::string& tag) {
             EXPECT_TRUE(ReadFile("img") == Pattern(B, 45)) << tag << ": the device changed";
             EXPECT_EQ(system("losetup -d \"$(cat attached)\""), 0) << tag;
           }},
      {.name = "destination device is smaller than the source", .needs = "loop",
       .size = 2 * B + 5, .setup = onto(small),
       .err = too_small + "img: holds 6291456 bytes, the copy needs 8388613\n",
       .check = device_unchanged(small)},
      {.name = "offset and source end one byte past the device", .needs = "loop", .size = B,
       .setup = onto(exact), .args = {"in/img", std::to_string(2 * B + 1)},
       .err = too_small + "img: holds 12582912 bytes, the copy needs 12582913\n",
       .check = device_unchanged(exact)},
      // Sectors of a page are read past the cache too, so that the next
      // block goes down while one is read back, and stays.
      {.name = "every read-back of a device of 4096-byte sectors refused: it holds the next block",
       .needs = "loop+strace", .size = B + 1, .setup = onto(wide),
       .prefix = StraceInjecting(wide.path(), {"pread64:error=EIO"}), .out = Blocks(0, true),
       .err = Range("[00000000-003FFFFF]") + "img: Input/output error\n",
       .after = After::kChecked, .check = device_now(wide, 0)},
      {.name = "offset and source end at the device's last byte", .needs = "loop", .size = B,
       .setup = onto(exact), .args = {"in/img", std::to_string(2 * B)}, .status = 0,
       .out = Blocks(1, false), .after = After::kChecked, .check = device_now(exact, 2 * B)},
      {.name = "a second copy onto the device through another node is refused",
       .needs = "loop+strace", .size = 2 * B,
       .setup =
           [&] {
             onto(shared)();
             struct stat st;
             ASSERT_EQ(stat(shared.path().c_str(), &st), 0);
             ASSERT_EQ(mkdir("other", 0777), 0);
             ASSERT_EQ(mknod("other/node", S_IFBLK | 0600, st.st_rdev), 0);
             ASSERT_EQ(symlink("node", "other/img"), 0);
             mkdir("in2", 0777);
             WriteFile("in2/img", Pattern(3 * B, 77));
           },
       .prefix = StraceInjecting(shared.path(), {"write:delay_enter=300000"}),
       .during =
           [&] {
             // The first copy locks the device once it has claimed it.
             for (int i = 0; i < 500 && !FlockHeld(shared.path()); ++i) Pause(10);
             ASSERT_TRUE(FlockHeld(shared.path())) << "the first copy never claimed the device";
             ASSERT_EQ(chdir("other"), 0);
             RunResult second = RunZelba({"../in2/img"});
             ASSERT_EQ(chdir(".."), 0);
             EXPECT_EQ(second.status, 255) << "second copy";
             EXPECT_EQ(second.out, "") << "second copy";
             EXPECT_EQ(second.err, held_by_another) << "second copy";
           },
       .status = 0, .out = Blocks(2, false), .after = After::kChecked,
       .check = device_now(shared, 0)},
      // A name where the device nodes live that leads to no device.
      {.name = "onto a missing name among the device nodes", .needs = "mount",
       .args = {"-o", no_stick, "../in/img"}, .prefix = InDeviceNodes(no_stick, ""),
       .err = OpenError(no_stick, "No such device"), .after = After::kChecked,
       .check = [](const std::string& tag) { EXPECT_FALSE(Exists("left")) << tag; }},
      {.name = "onto a regular file among the device nodes", .needs = "mount",
       .args = {"-o", not_stick, "../in/img", "0"},
       .prefix = InDeviceNodes(not_stick, ": > " + not_stick + " &&"),
       .err = OpenError(not_stick, "No such device"), .after = After::kChecked,
       .check = [](const std::string& tag) { EXPECT_EQ(ReadFile("left"), "0\n") << tag; }},
      {.name = "onto a new name in a tmpfs: a copy as anywhere", .needs = "mount",
       .size = B + 1, .args = {"-o", "copy", "../in/img"},
       .prefix = {"unshare", "-m", "sh", "-c",
                  "mkdir t && mount -t tmpfs none t && cd t || exit 99; \"$@\"; s=$?; "
                  "cp copy ../img; exit $s",
                  "sh"},
       .status = 0, .out = Blocks(2, false), .after = After::kCopy},
      // The order of dd, destination last.
      {.name = "the offset names a file", .args = {"in/img", "in/img"},
       .err = "Error: invalid offset (in/img)\n"
              "in/img: to write onto it, name it with -o: zelba -o in/img in/img\n",
       .after = After::kAbsent},
      {.name = "the offset names a device", .needs = "loop",
       .setup = [&] { device_before = ReadFile(bare.path()); }, .args = {"in/img", bare.path()},
       .err = "Error: invalid offset (" + bare.path() + ")\n" + bare.path() +
              ": to write onto it, name it with -o: zelba -o " + bare.path() + " in/img\n",
       .after = After::kAbsent, .check = device_unchanged(bare)},
      {.name = "the offset names a folder: no hint", .args = {"in/img", "in"},
       .err = "Error: invalid offset (in)\n", .after = After::kAbsent},
      // A run of zeros at an offset inside a page of a device: the device
      // zeroes it beside the bytes just written, without refusing, and
      // with no rewrite.
      {.name = "zeros at offset 1024 onto a device of 512-byte sectors", .needs = "loop+strace",
       .content = Pattern(B / 4, 48) + std::string(3 * B / 4, '\0') + Pattern(100000, 49) +
                  std::string(B, '\0'),
       .setup = [&] { onto(fine)(); }, .args = {"in/img", "1024"},
       .prefix = StraceCommand({"-f", "-qq", "-o", "@/calls", "-e", "trace=ioctl"}), .status = 0,
       .out = Blocks(3, false), .after = After::kChecked,
       .check =
           [&](const std::string& tag) {
             device_now(fine, 1024)(tag);
             const std::string calls = ReadFile("calls");
             EXPECT_NE(calls.find("BLKZEROOUT"), std::string::npos) << tag;
             EXPECT_EQ(calls.find("EBUSY"), std::string::npos) << tag << ": " << calls;
           }},
      {.name = "a device refuses a zeroing: the zeros are written, with no rewrite",
       .needs = "loop", .content = Pattern(B / 4, 50) + std::string(3 * B / 4, '\0'),
       .setup = [&] { onto(fine)(); },
       .env = FailingCall("zero", fine.path(), "EBUSY", B / 4), .status = 0,
       .out = Blocks(1, false), .after = After::kChecked, .check = device_now(fine, 0)},
      // Output into the copy's storage by another node of it.
      {.name = "progress into a partition of the disk being written", .needs = "partx",
       .setup = [&] { onto(stick)(); name_node(stick_part); }, .prefix = out_to_node,
       .err = "Error: destination is also standard output (img)\n",
       .check = device_unchanged(stick)},
      {.name = "errors into a partition of the disk being written", .needs = "partx",
       .setup = [&] { onto(stick)(); name_node(stick_part); }, .prefix = err_to_node,
       .check = device_unchanged(stick)},
      {.name = "progress into the disk while its partition is written", .needs = "partx",
       .setup =
           [&] {
             device_before = ReadFile(stick.path());
             ASSERT_EQ(symlink(stick_part.c_str(), "img"), 0);
             name_node(stick.path());
           },
       .prefix = out_to_node, .err = "Error: destination is also standard output (img)\n",
       .check = device_unchanged(stick)},
      {.name = "progress into a loop device over the copy", .needs = "loop",
       .setup = name_over("img"), .args = {"in/img", "0"}, .prefix = out_to_node,
       .err = "Error: destination is also standard output (img)\n", .before = keep,
       .check = drop_loop},
      {.name = "errors into a loop device over the copy", .needs = "loop",
       .setup = name_over("img"), .args = {"in/img", "0"}, .prefix = err_to_node,
       .before = keep, .check = drop_loop},
      {.name = "progress into a loop device over the source", .needs = "loop",
       .size = 5000, .setup = name_over("in/img"), .prefix = out_to_node,
       .err = "Error: source is also standard output (in/img)\n", .after = After::kAbsent,
       .check = drop_loop},
      // The copy through a loop device over the source would be written
      // over the source itself.
      {.name = "the copy is a loop device over the source", .needs = "loop", .size = 8192,
       .setup =
           [&] {
             loop_over("in/img")();
             ASSERT_EQ(symlink(over->path().c_str(), "img"), 0);
           },
       .args = {"in/img", "0"},
       .err = "Error: source and destination are the same file (img)\n",
       .after = After::kChecked, .check = drop_loop},
      {.name = "progress into another device: a copy as always", .needs = "loop",
       .size = B + 1, .setup = [&] { name_node(bare.path()); }, .prefix = out_to_node,
       .status = 0, .after = After::kCopy,
       .check = [&](const std::string& tag) {
         EXPECT_EQ(ReadFile(bare.path()).substr(0, 2 * strlen(OK_BLOCK)), Blocks(2, false))
             << tag;
       }},
      // Runs of zeros take no space in the copy.
      {.name = "a 1 GiB image of zeros", .needs = "holes", .dest = "sparse",
       .setup =
           [] {
             MakeSparseFile("in/sparse", 1 << 30, {});
             ASSERT_EQ(system("cp --sparse=always in/sparse ref"), 0);
           },
       .args = {"in/sparse"}, .status = 0, .out = CleanProgress(1 << 30),
       .after = After::kChecked, .check = SparseCopyCheck(64)},
      {.name = "an image with 16 scattered 64 KiB extents", .needs = "holes", .dest = "sparse",
       .setup =
           [] {
             std::vector<uint64_t> at;
             for (uint64_t k = 0; k < 15; ++k) at.push_back(k * (17 << 20) + (k % 5) * (1 << 16));
             at.push_back((256 << 20) - (1 << 16));
             MakeSparseFile("in/sparse", 256 << 20, at);
             ASSERT_EQ(system("cp --sparse=always in/sparse ref"), 0);
           },
       .args = {"in/sparse"}, .status = 0, .out = CleanProgress(256 << 20),
       .after = After::kChecked, .check = SparseCopyCheck(64)},
      // Positions that cannot be told or set.
      {.name = "offset seek fails", .args = {"in/img", "1000"},
       .env = Failing("seek", "img", "EIO", 1000), .err = SeekError("Input/output error"),
       .before = keep},
      // Where the next block goes down while this one is proved, it is
      // written by its place, and the copy holds it too.
      {.name = "position after a block cannot be told", .size = 2 * B,
       .env = Failing("tell", "img", "EIO", B),
       .out = "Reading...\nWriting...\n", .err = SeekError("Input/output error"),
       .after = After::kCopy, .kept = WhereAhead(2 * B, B)},
      {.name = "seek to the next block fails", .size = 2 * B,
       .env = Failing("seek", "img", "EIO", B),
       .out = "Reading...\nWriting...\nCompare...\n", .err = SeekError("Input/output error"),
       .after = After::kCopy, .kept = WhereAhead(2 * B, B)},
      // What is around the copy cannot break it.
      {.name = "standard input and output closed", .size = B + 1,
       .prefix = Shell("exec \"$@\" <&- >&-"), .status = 0, .after = After::kCopy},
      {.name = "standard error closed", .size = B + 1, .prefix = Shell("exec \"$@\" 2>&-"),
       .status = 0, .out = Blocks(2, false), .after = After::kCopy},
      {.name = "standard input and error closed, copy onto the source", .size = 5000,
       .src = "img", .prefix = Shell("exec \"$@\" <&- 2>&-")},
      {.name = "progress into the source", .prefix = Shell("exec \"$@\" 1<>in/img"),
       .err = "Error: source is also standard output (in/img)\n", .after = After::kAbsent},
      {.name = "errors into the source", .prefix = Shell("exec \"$@\" 2<>in/img"),
       .after = After::kAbsent},
      {.name = "progress appended to the copy", .prefix = Shell("exec \"$@\" >> img"),
       .err = "Error: destination is also standard output (img)\n", .before = keep},
      {.name = "errors appended to the copy", .prefix = Shell("exec \"$@\" 2>> img"),
       .before = keep},
      {.name = "progress into a pipe nobody reads", .size = 2 * B + 1, .broken_pipe = true,
       .status = 0, .after = After::kCopy},
      // Paths to a source in another folder.
      {.name = "slash path", .size = B + 3, .src = "sub/in/img", .status = 0,
       .out = Blocks(2, false), .after = After::kCopy},
      // A backslash is part of a name here, as the system reads paths.
      {.name = "a name with a backslash is the whole name", .size = 5000,
       .src = "src/back\\slash.bin", .dest = "back\\slash.bin",
       .setup = [] { WriteFile("slash.bin", "unrelated"); },
       .status = 0, .out = Blocks(1, false), .after = After::kCopy,
       .check =
           [](const std::string& tag) { EXPECT_EQ(ReadFile("slash.bin"), "unrelated") << tag; }},
      {.name = "a name that is a backslash alone", .size = 5000, .src = "in/\\",
       .dest = "\\", .status = 0, .out = Blocks(1, false), .after = After::kCopy},
  };
  for (Fault& f : InvalidOffsets()) cases.push_back(f);

  int index = 0;
  for (const Fault& c : cases) {
    const std::string tag = c.name + (c.args.size() > 1 ? " '" + c.args[1] + "'" : "");
    const std::string missing = c.needs == nullptr ? "" : Missing(c.needs);
    if (!missing.empty()) {
      printf("skipped \"%s\": needs %s\n", c.name, missing.c_str());
      continue;
    }
    const std::string here = dir_ + "/case" + std::to_string(index++);
    ASSERT_EQ(mkdir(here.c_str(), 0777), 0);
    ASSERT_EQ(chdir(here.c_str()), 0);
    const std::string source = c.content.empty() ? Pattern(c.size, index) : c.content;
    ASSERT_EQ(system(("mkdir -p \"$(dirname '" + c.src + "')\"").c_str()), 0);
    WriteFile(c.src, source);
    if (!c.before.empty()) WriteFile(c.dest, c.before);
    if (c.setup) c.setup();
    const bool switch_user = c.as_user && geteuid() == 0;
    if (switch_user) {
      ASSERT_EQ(system("chown -R 65534:65534 ."), 0) << tag;
    }
    const std::string dest_before = Snapshot(c.dest);

    RunOptions options;
    if (switch_user) {
      options.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
      // The build folder may be closed to other users; the case folder is not.
      options.binary = here + "/zelba";
      std::filesystem::copy_file(ZELBA_BINARY, options.binary);
    }
    for (const std::string& w : c.prefix) options.prefix.push_back(Expand(w, here));
    for (const std::string& e : c.env) options.env.push_back(Expand(e, here));
    options.file_size_limit = c.file_size_limit;
    options.broken_pipe_stdout = c.broken_pipe;
    options.merge_stderr = c.merged;
    options.during = c.during;
    if (!c.appended.empty()) {
      options.during = [&c] {
        WaitUntilExists(c.dest);
        FILE* f = fopen(c.src.c_str(), "ab");
        ASSERT_NE(f, nullptr);
        fputs(c.appended.c_str(), f);
        fclose(f);
      };
    }
    RunResult r = RunZelba(c.args.empty() ? std::vector<std::string>{c.src} : c.args, options);
    chmod(".", 0777);

    EXPECT_EQ(r.status, c.status) << tag;
    EXPECT_EQ(r.out, c.out) << tag;
    EXPECT_EQ(r.err, c.err) << tag;
    switch (c.after) {
      case After::kAbsent:
        EXPECT_FALSE(Exists(c.dest)) << tag;
        break;
      case After::kChecked:
        break;
      case After::kUntouched:
        EXPECT_TRUE(Snapshot(c.dest) == dest_before) << tag;
        break;
      case After::kCopy: {
        const std::string expected = Overlay(c.before, source, c.offset).substr(0, c.kept);
        const std::string got = ReadFile(c.dest);
        EXPECT_EQ(got.size(), expected.size()) << tag;
        EXPECT_TRUE(got == expected) << tag;
        break;
      }
    }
    if (c.mode >= 0) {
      struct stat st;
      ASSERT_EQ(stat(c.dest.c_str(), &st), 0) << tag;
      EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.mode)) << tag;
    }
    if (c.check) c.check(tag);
    if (!c.source_after.empty())
      EXPECT_TRUE(ReadFile(c.src) == c.source_after) << tag << ": the source was not rewritten";
    else if (c.source_kept == SOURCE_GONE)
      EXPECT_FALSE(Exists(c.src)) << tag;
    else if (c.source_kept == SOURCE_SAME)
      EXPECT_TRUE(ReadFile(c.src) == source + c.appended) << tag << ": the source changed";
    else
      EXPECT_TRUE(ReadFile(c.src) == source.substr(0, c.source_kept)) << tag;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
}

struct LargestOffset {
  const char* name;
  uint64_t size;
  const char* offset_arg;
  std::vector<std::string> inject = {};  // strace's, on the copy's calls
  int status = 0;
  std::string out = Blocks(1, false);
  std::string err = {};
};

// xfs takes files up to the largest position; the copy's last page there
// is one that no program can map.
TEST_F(FaultTest, TheLastBytesAFileCanHoldAreProvedOnXfs) {
  const std::vector<LargestOffset> cases = {
      {.name = "one byte just before the largest position", .size = 1,
       .offset_arg = "9223372036854775806"},
      {.name = "ten bytes that end at the largest position", .size = 10,
       .offset_arg = "9223372036854775797"},
      {.name = "the system keeps the last page when asked to let it go", .size = 1,
       .offset_arg = "9223372036854775806", .inject = {"fadvise64:retval=0:when=1"},
       .status = 255, .out = "Reading...\nWriting...\nCompare...\n",
       .err = "Error: the copy cannot be read back from its storage (img)\n"},
  };
  if (Emulated()) GTEST_SKIP() << "qemu-user does not pass cachestat (Linux 6.5) on";
  if (!Available("mkfs.xfs")) GTEST_SKIP() << "needs " << Missing("mkfs.xfs");
  WriteFile("xfs", "");
  ASSERT_EQ(truncate("xfs", 320 << 20), 0);
  ASSERT_EQ(system("mkfs.xfs -q xfs"), 0);
  LoopDevice xfs("xfs");
  ASSERT_FALSE(xfs.path().empty());
  ASSERT_EQ(mkdir("mnt", 0777), 0);
  ASSERT_EQ(mkdir("in", 0777), 0);
  int index = 0;
  for (const LargestOffset& c : cases) {
    if (!c.inject.empty() && !Available("strace")) continue;
    const std::string source = Pattern(c.size, ++index);
    WriteFile("in/img", source);
    std::vector<std::string> prefix = {
        "unshare", "-m", "sh", "-c",
        "mount " + xfs.path() + " mnt && cd mnt && rm -f img && : > img || exit 99; \"$@\"; "
        "s=$?; stat -c %s img > ../size; tail -c " + std::to_string(c.size) +
            " img > ../tail; exit $s",
        "sh"};
    if (!c.inject.empty()) prefix = Then(prefix, StraceInjecting("img", c.inject));
    RunOptions options;
    options.prefix = prefix;
    RunResult r = RunZelba({"../in/img", c.offset_arg}, options);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(ReadFile("size"), "9223372036854775807\n") << c.name;
    EXPECT_TRUE(ReadFile("tail") == source) << c.name;
  }
}

TEST_F(FaultTest, BlockDevicesAreCopiedFromAndWrittenThroughALink) {
  const std::string image = Pattern(2 * B + 1536, 5);
  WriteFile("disk", image);
  WriteFile("card", std::string(3 * B, '\0'));
  LoopDevice source("disk");
  LoopDevice card("card");
  if (source.path().empty() || card.path().empty())
    GTEST_SKIP() << "needs loop devices (losetup, as root)";
  const std::string name = source.path().substr(source.path().rfind('/') + 1);
  ASSERT_EQ(mkdir("out", 0777), 0);
  ASSERT_EQ(chdir("out"), 0);

  RunResult r = RunZelba({source.path()});
  EXPECT_EQ(r.status, 0) << "from a device";
  EXPECT_EQ(r.out, CleanProgress(image.size())) << "from a device";
  EXPECT_EQ(r.err, "") << "from a device";
  EXPECT_TRUE(ReadFile(name) == image) << "from a device";
  EXPECT_TRUE(ReadFile(source.path()) == image) << "from a device: the source changed";

  // An image onto a card: the link named like the source leads to it.
  const std::string boot = Pattern(B + 100, 6);
  WriteFile("../boot.bin", boot);
  ASSERT_EQ(symlink(card.path().c_str(), "boot.bin"), 0);
  r = RunZelba({"../boot.bin"});
  EXPECT_EQ(r.status, 0) << "onto a device";
  EXPECT_EQ(r.out, CleanProgress(boot.size())) << "onto a device";
  EXPECT_EQ(r.err, "") << "onto a device";
  EXPECT_TRUE(ReadFile(card.path()) == Overlay(std::string(3 * B, '\0'), boot, 0))
      << "onto a device";
  EXPECT_TRUE(ReadFile("../boot.bin") == boot) << "onto a device: the source changed";

  // A second node of the same disk is the same medium, not another file.
  struct stat st;
  ASSERT_EQ(stat(source.path().c_str(), &st), 0);
  ASSERT_EQ(mknod("../alias", S_IFBLK | 0600, st.st_rdev), 0);
  ASSERT_EQ(symlink(source.path().c_str(), "alias"), 0);
  r = RunZelba({"../alias"});
  EXPECT_EQ(r.status, 255) << "a second node";
  EXPECT_EQ(r.out, "") << "a second node";
  EXPECT_EQ(r.err, "Error: source and destination are the same file (alias)\n")
      << "a second node";
  EXPECT_TRUE(ReadFile(source.path()) == image) << "a second node: the device changed";
}

}  // namespace

namespace {

// The pid of the one zelba this test process started, however deep
// below it (under a shell, strace or a namespace of its own), or -1.
pid_t ZelbaStarted() {
  auto parent_of = [](pid_t pid) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.rfind("PPid:", 0) == 0) return static_cast<pid_t>(atoi(line.c_str() + 5));
    return static_cast<pid_t>(0);
  };
  pid_t found = -1;
  DIR* procs = opendir("/proc");
  while (dirent* p = procs != nullptr ? readdir(procs) : nullptr) {
    if (p->d_name[0] < '1' || p->d_name[0] > '9') continue;
    // Told by its name rather than by its program's path, which a process
    // in a mount namespace of its own shows from that namespace's root
    // when this one is in a chroot.
    if (ReadFile("/proc/" + std::string(p->d_name) + "/comm") != "zelba\n") continue;
    pid_t up = atoi(p->d_name);
    while (up > 1 && up != getpid()) up = parent_of(up);
    if (up == getpid()) found = atoi(p->d_name);
  }
  if (procs != nullptr) closedir(procs);
  return found;
}

// Reads how far an interrupted copy of name got from its two lines, which
// must be all that err holds.
::testing::AssertionResult InterruptedLines(const std::string& err, const std::string& name,
                                            uint64_t* proved, uint64_t* written) {
  const std::string first = "Error: interrupted (" + name + ")\n" + name + ": the first ";
  const std::string form = first + "%" SCNu64
                           " bytes of the source are proved there; nothing past %" SCNu64
                           " was written\n";
  if (sscanf(err.c_str(), form.c_str(), proved, written) == 2 &&
      err == first + std::to_string(*proved) + " bytes of the source are proved there; " +
                 "nothing past " + std::to_string(*written) + " was written\n")
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not the interrupted lines: " << err;
}

// Waits until the zelba this test process started runs, and returns its
// pid, or -1.
pid_t WaitForZelba() {
  pid_t zelba = -1;
  for (int i = 0; i < 500 && zelba < 0; ++i, Pause(10)) zelba = ZelbaStarted();
  return zelba;
}

// Sends signal to pid, and SIGKILL when it has not ended within five
// seconds: a run that does not take the signal would go on for ever.
void SignalOrKill(pid_t pid, int signal) {
  kill(pid, signal);
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  for (int i = 0; i < 100; ++i, Pause(50)) {
    const std::string text = ReadFile(stat);
    const size_t end = text.rfind(')');
    if (end == std::string::npos || text.compare(end, 3, ") Z") == 0) return;
  }
  kill(pid, SIGKILL);
}

// The resident memory of process pid, in KiB, or -1.
int64_t ResidentKib(pid_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return atoll(line.c_str() + 6);
  return -1;
}

struct Interrupt {
  const char* name;
  int signal;
  std::vector<std::string> options = {};  // before the source
  uint64_t size = 40 * B + 7;             // of the source
  std::string before = {};                // the copy before the run, when not empty
  const char* offset = nullptr;           // dst-offs, or none
  const char* shell = "exec \"$@\"";      // runs zelba
  // Held back by strace: each read of the source, or each read-back of the
  // copy, so that the signal comes in the midst of the run.
  bool slow_read_back = false;
  bool ignored = false;  // the caller ignores the signal: the run goes on
  int mode = -1;         // permission bits of the copy afterwards
};

}  // namespace

// An interrupt ends the run between two blocks: the copy holds every block
// the message says is proved, nothing lands past what it says was written,
// nothing is cut, no mode is given, and the process dies by the signal.
TEST_F(FaultTest, AnInterruptEndsTheRunBetweenBlocksAndSaysHowFar) {
  if (!Available("strace+native"))
    GTEST_SKIP() << "needs " << Missing("strace+native");
  const std::vector<Interrupt> cases = {
      {.name = "SIGINT into a new copy, whose created mode stays the run's own", .signal = SIGINT,
       .shell = "umask 0277; exec \"$@\"", .mode = 0600},
      {.name = "SIGTERM into a longer file at an offset", .signal = SIGTERM,
       .before = Pattern(50 * B, 9), .offset = "4096"},
      {.name = "SIGHUP with the status line", .signal = SIGHUP, .options = {"--progress"}},
      {.name = "SIGTERM while the last block is proved: all is proved, nothing is cut",
       .signal = SIGTERM, .size = B, .before = Pattern(2 * B, 10), .slow_read_back = true},
      {.name = "SIGTERM that the caller ignores: the copy goes on", .signal = SIGTERM,
       .size = 6 * B + 7, .shell = "trap '' TERM; exec \"$@\"", .ignored = true},
  };
  int index = 0;
  for (const Interrupt& c : cases) {
    const std::string here = dir_ + "/case" + std::to_string(index++);
    ASSERT_EQ(mkdir(here.c_str(), 0777), 0);
    ASSERT_EQ(chdir(here.c_str()), 0);
    ASSERT_EQ(mkdir("in", 0777), 0);
    const std::string source = Pattern(c.size, 8);
    WriteFile("in/img", source);
    if (!c.before.empty()) WriteFile("img", c.before);
    std::vector<std::string> args = c.options;
    args.push_back("in/img");
    if (c.offset != nullptr) args.push_back(c.offset);
    const size_t offset = c.offset != nullptr ? atoi(c.offset) : 0;
    RunOptions options;
    options.prefix = Then(Shell(c.shell),
                          c.slow_read_back
                              ? StraceInjecting(here + "/img", {"pread64:delay_enter=1500000"})
                              : StraceInjecting(here + "/in/img", {"read:delay_enter=100000"}));
    options.during = [&] {
      const pid_t zelba = WaitForZelba();
      Pause(600);
      ASSERT_GT(zelba, 0) << c.name;
      ASSERT_EQ(kill(zelba, c.signal), 0) << c.name;
    };
    RunResult r = RunZelba(args, options);
    if (c.ignored) {
      EXPECT_EQ(r.status, 0) << c.name;
      EXPECT_EQ(r.out, CleanProgress(c.size)) << c.name;
      EXPECT_EQ(r.err, "") << c.name;
      EXPECT_TRUE(ReadFile("img") == source) << c.name;
      ASSERT_EQ(chdir(dir_.c_str()), 0);
      continue;
    }
    // strace dies as its child did.
    EXPECT_EQ(r.status, 128 + c.signal) << c.name;
    uint64_t proved = 0, written = 0;
    ASSERT_TRUE(InterruptedLines(r.err, "img", &proved, &written)) << c.name;
    if (c.slow_read_back) {
      EXPECT_EQ(proved, c.size) << c.name;
      EXPECT_EQ(written, c.size) << c.name;
    } else {
      EXPECT_EQ(proved % B, 0u) << c.name;
      EXPECT_GE(proved, B) << c.name;
      EXPECT_LT(proved, c.size) << c.name;
      EXPECT_EQ(written, proved + WhereAhead(B, 0)) << c.name;
    }
    if (c.options.empty()) {
      EXPECT_EQ(r.out, Blocks(static_cast<int>(proved / B), false)) << c.name;
    } else {
      EXPECT_EQ(r.out.find("copied and proved"), std::string::npos) << c.name;
    }
    // The copy: what it held before, the written stretch of the source
    // over it, nothing cut.
    const std::string copy = ReadFile("img");
    const std::string expected = Overlay(c.before, source.substr(0, written), offset);
    EXPECT_EQ(copy.size(), expected.size()) << c.name;
    EXPECT_TRUE(copy == expected) << c.name;
    if (c.mode >= 0) {
      struct stat st;
      ASSERT_EQ(stat("img", &st), 0) << c.name;
      EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.mode)) << c.name;
    }
    EXPECT_TRUE(ReadFile("in/img") == source) << c.name << ": the source changed";
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
}

// A sparse source as large as the file system takes: nothing waits for a
// look at each of its blocks, and nothing is kept for each of them.  The
// first block is proved within two seconds, memory stays as it was while
// the blocks go by, and the run ends at a signal.
TEST_F(FaultTest, AHugeSparseSourceStartsAtOnceInFlatMemory) {
  if (!Available("mkfs.xfs+native"))
    GTEST_SKIP() << "needs " << Missing("mkfs.xfs+native");
  WriteFile("xfs", "");
  ASSERT_EQ(truncate("xfs", 320 << 20), 0);
  ASSERT_EQ(system("mkfs.xfs -q xfs"), 0);
  LoopDevice xfs("xfs");
  ASSERT_FALSE(xfs.path().empty());
  ASSERT_EQ(mkdir("mnt", 0777), 0);
  for (const char* size : {"1152921504606846976", "9223372036854775807"}) {
    const std::string tag = std::string("a sparse source of ") + size + " bytes";
    RunOptions options;
    options.prefix = {"unshare", "-m", "sh", "-c",
                      "mount " + xfs.path() + " mnt && cd mnt && rm -rf src out && "
                      "truncate -s " + size + " src && mkdir out && cd out || exit 99; "
                      "exec \"$@\"",
                      "sh"};
    // A build whose memory can be bounded is: a run that wanted memory for
    // each block would fail rather than take the machine's.
    if (AddressLimitSkip() == nullptr) options.address_space_limit = 2ull << 30;
    int64_t early = -1, late = -1;
    options.during = [&] {
      const pid_t zelba = WaitForZelba();
      ASSERT_GT(zelba, 0) << tag;
      Pause(1000);
      early = ResidentKib(zelba);
      Pause(1000);
      late = ResidentKib(zelba);
      SignalOrKill(zelba, SIGTERM);
    };
    RunResult r = RunZelba({"../src"}, options);
    EXPECT_EQ(r.status, 128 + SIGTERM) << tag;
    EXPECT_EQ(r.out.rfind(OK_BLOCK, 0), 0u) << tag;
    uint64_t proved = 0, written = 0;
    EXPECT_TRUE(InterruptedLines(r.err, "src", &proved, &written)) << tag;
    EXPECT_GE(proved, B) << tag;
    EXPECT_GT(early, 0) << tag;
    // The sanitizers' allocator keeps what was freed aside for a while:
    // that is its memory, which grows, not the run's.
    if (!SANITIZED) {
      EXPECT_LE(late, early + 2048) << tag << ": memory grew from " << early << " KiB";
    }
  }
}
