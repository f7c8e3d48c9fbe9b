// Shared by the tests: a scratch folder per test, files of known bytes, and
// a way to run the built command and collect what it did.
#ifndef ZELBA_TESTS_TEST_UTIL_H_
#define ZELBA_TESTS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Makes a fresh temporary folder, enters it, and removes it afterwards.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dir_;  // absolute path of the scratch folder

 private:
  std::string previous_;
};

// size bytes that differ from block to block and from seed to seed, so that
// a block written to the wrong place or a stale buffer does not compare.
std::string Pattern(size_t size, unsigned seed = 1);

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);  // "" when it is missing
bool Exists(const std::string& path);

constexpr uint64_t NO_LIMIT = UINT64_MAX;

// Built with the sanitizers, whose shadow memory needs far more address
// space than any limit that leaves the work memory short.
#ifdef ZELBA_SANITIZED
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// The words that start binary on POSIX systems: on a cross build the
// emulator that runs the tests, then the binary.
std::vector<std::string> ZelbaCommand(const std::string& binary = ZELBA_BINARY);

// True when zelba and these tests run under qemu-user.
bool Emulated();

// True where zelba reads a copy in the current folder back past the
// system's cache at once, and so writes each block while the one before it
// is proved.  POSIX systems only.
bool WritesAhead();

// Why no address-space limit can leave just zelba's work memory short in
// this build, or null when one can.  POSIX systems only.
const char* AddressLimitSkip();

// Why a test that forks this program cannot run here, or null.
const char* ForkSkip();

struct RunOptions {
  uint64_t file_size_limit = NO_LIMIT;      // RLIMIT_FSIZE, SIGXFSZ at its default
  uint64_t address_space_limit = NO_LIMIT;  // RLIMIT_AS
  std::vector<std::string> env;     // "NAME=value" set for the child
  std::vector<std::string> prefix;  // a command to run zelba under
  std::string binary;               // another copy of zelba to run (POSIX)
  bool no_standard_streams = false;  // Windows: started without any
  std::function<void()> during;     // done by the test while zelba runs
  bool broken_pipe_stdout = false;  // stdout is a pipe that nobody reads
  bool merge_stderr = false;        // stderr goes to stdout, in one stream
};

struct RunResult {
  int status;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs the built zelba with args in the current folder, without a terminal
// or console (so the key wait returns at once), standard input from the
// null device and LC_ALL=C unless env says otherwise.  The limits, the
// prefix and the stream options are for POSIX systems only; the prefix
// comes before the emulator, and the loader's LD_ variables go to zelba
// rather than to the emulator.
RunResult RunZelba(const std::vector<std::string>& args,
                   const RunOptions& options = RunOptions());

// As RunZelba, with arguments given as the raw command line after the
// program's name, which may hold what no UTF-8 text can spell (an
// unpaired surrogate).  Windows only.
RunResult RunZelbaWide(const std::wstring& arguments);

// The usage text on standard error and the key prompt, in Shift_JIS, as
// the command writes them where it cannot convert the prompt.
constexpr char USAGE[] =
    "Usage: zelba srcfile [dst-offs]\n\t copy srcfile to current-directory\n\n";
constexpr char SJIS_PROMPT[] =
    "\x89\xBD\x82\xA9\x83\x4C\x81\x5B\x82\xF0\x89\x9F\x82\xB5\x82\xC4"
    "\x82\xAD\x82\xBE\x82\xB3\x82\xA2\n";

// What standard output shows for one block that compared at once, and for
// one that failed both attempts.
constexpr char OK_BLOCK[] = "Reading...\nWriting...\nCompare...\n";
constexpr char FAILED_BLOCK[] =
    "Reading...\nWriting...\nCompare...\nX X X X X\nWriting...\nCompare...\nX X X X X\n";

// What standard output shows for ok blocks that compared at once, then,
// when failed, one block that failed both attempts.
std::string Blocks(int ok, bool failed);

// The line that names the source's byte range of a block that failed.
std::string Range(const char* range);

// dest with source laid over it from offset on, as a copy in place leaves
// it; an empty source leaves it as it was.
std::string Overlay(std::string dest, const std::string& source, size_t offset);

// What standard output shows for a clean copy of size bytes.
std::string CleanProgress(uint64_t size);

// Text as the command writes it: "\n" ends a line on POSIX systems, "\r\n"
// on Windows, where console programs write in text mode.
std::string TextLines(const std::string& text);

// One way of running a copy of the file in/src.bin to ./src.bin.
struct CopyMode {
  const char* name;
  const char* path;        // the source as given on the command line
  const char* offset_arg;  // null: no offset, a new file
  size_t offset;           // what offset_arg means
  size_t existing;         // size of the destination before the run
};

// Runs every mode on sources of every size from empty to two blocks and a
// bit, and checks status, output and both files byte for byte.
void ExpectEveryCopy(const std::vector<CopyMode>& modes);

// Returns an address-space limit under which zelba, run with args, starts
// but cannot have its work memory, or NO_LIMIT when none does.  Whether the
// program even starts under a given limit depends on the libraries it
// loads, so limits are tried upwards.  POSIX systems only.
uint64_t MemoryShortageLimit(const std::vector<std::string>& args);

// Returns the n bytes of path at offset, fewer where the file ends, or ""
// when it cannot be read.  POSIX systems only.
std::string ReadAt(const std::string& path, uint64_t offset, size_t n);

// The words that run zelba under strace with these options (where its
// output goes, which calls it traces or changes).  POSIX systems only.
std::vector<std::string> StraceCommand(const std::vector<std::string>& options);

// The words that run zelba under strace with faults put on path's system
// calls, one injection each for different calls (strace's inject= syntax).
// POSIX systems only.
std::vector<std::string> StraceInjecting(const std::string& path,
                                         const std::vector<std::string>& injections);

// The environment that preloads the fault library so that it fails the
// first call of one kind ("read", "end", "seek", "tell", "lock", "close",
// "lose", "direct") on file, a full path, with error ("EIO", "ENOLCK",
// "EINVAL", or "" for none), at offset where the kind has one (see
// fault_inject.cc).  POSIX systems only.
std::vector<std::string> FailingCall(const std::string& kind, const std::string& file,
                                     const std::string& error, int64_t offset = -1);

// A loop device over a scratch file, with sectors of sector_size bytes
// (0: the system's default), reading and writing the file past the cache
// when direct_io is set, with a node for each partition of the table the
// file holds when partitioned is set (DEVp1, ...), detached again at the
// end; path() is empty when none could be attached (no root, no loop
// devices).  POSIX systems only.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& file, int sector_size = 0, bool direct_io = false,
                      bool partitioned = false);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Returns true when the program can be found on PATH.
bool HaveTool(const char* name);

// The first line a shell command printed on failing, or "" when it
// succeeded.  POSIX systems only.
std::string Refusal(const std::string& command);

// What a row that mounts in a mount namespace of its own (`unshare -m`)
// lacks here, said as "a mount namespace of its own (<the system's words>)"
// with what would give it, or "" when it can be had.  POSIX systems only.
std::string PrivateMountsMissing();

#endif  // ZELBA_TESTS_TEST_UTIL_H_
