// The key wait after a usage or memory error, on a real pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

using KeyWaitTest = ScratchDirTest;

bool IsRaw(const struct termios& t) {
  return (t.c_lflag & (ECHO | ICANON | ISIG)) == 0;
}

// A pseudo-terminal, both its ends open, and its settings before the run.
struct Terminal {
  int master = -1;
  int slave = -1;
  std::string slave_name;
  struct termios before = {};
};

void OpenTerminal(Terminal* t) {
  t->master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(t->master, 0);
  ASSERT_EQ(grantpt(t->master), 0);
  ASSERT_EQ(unlockpt(t->master), 0);
  t->slave_name = ptsname(t->master);
  t->slave = open(t->slave_name.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(t->slave, 0);
  ASSERT_EQ(tcgetattr(t->slave, &t->before), 0);
}

// Starts zelba with args on the terminal slave_name as its controlling
// terminal, with every standard stream on the null device.
pid_t StartOnTerminal(const std::string& slave_name, const std::vector<std::string>& args,
                      uint64_t address_space_limit = NO_LIMIT) {
  std::vector<std::string> words = ZelbaCommand();
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  const struct rlimit as = {address_space_limit, address_space_limit};
  pid_t pid = vfork();  // as in RunZelba
  if (pid == 0) {
    setsid();
    int tty = open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);  // standard input redirected: the wait must not use it
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    close(tty);
    if (address_space_limit != NO_LIMIT) setrlimit(RLIMIT_AS, &as);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

TEST_F(KeyWaitTest, WaitsForOneKeyInRawModeAndRestoresTheTerminal) {
  WriteFile("data", "x");
  ASSERT_EQ(mkdir("out", 0777), 0);
  ASSERT_EQ(chdir("out"), 0);
  const char* no_shortage = AddressLimitSkip();
  const uint64_t shortage = no_shortage ? NO_LIMIT : MemoryShortageLimit({"../data"});
  ASSERT_TRUE(no_shortage || shortage != NO_LIMIT) << "no limit makes the work memory fail";
  struct {
    const char* name;
    std::string keys;
    std::vector<std::string> args = {};
    uint64_t address_space_limit = NO_LIMIT;
  } cases[] = {
      {"letter", "a"},
      {"Ctrl+C is a key, not a signal", "\x03"},
      {"cursor key", "\x1b[A"},
      {"function key", "\x1b[15~"},
      {"multi-byte character", "\xc3\xa9"},
      {"after a memory shortage", "a", {"../data"}, shortage},
  };
  for (const auto& c : cases) {
    if (c.address_space_limit == NO_LIMIT && !c.args.empty()) {
      printf("skipped \"%s\": %s\n", c.name, no_shortage);
      continue;
    }
    Terminal t;
    ASSERT_NO_FATAL_FAILURE(OpenTerminal(&t));
    ASSERT_FALSE(IsRaw(t.before));

    pid_t pid = StartOnTerminal(t.slave_name, c.args, c.address_space_limit);
    // Wait until the command has put the terminal in raw mode.
    struct termios during = t.before;
    for (int i = 0; i < 500 && !IsRaw(during); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      tcgetattr(t.slave, &during);
    }
    EXPECT_TRUE(IsRaw(during)) << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << c.name << ": did not wait";

    ASSERT_EQ(write(t.master, c.keys.data(), c.keys.size()),
              static_cast<ssize_t>(c.keys.size()));
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.name << ": ended by signal";
    EXPECT_EQ(WEXITSTATUS(status), 255) << c.name;

    struct termios after;
    ASSERT_EQ(tcgetattr(t.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, t.before.c_lflag) << c.name;
    EXPECT_EQ(after.c_iflag, t.before.c_iflag) << c.name;
    int left = -1;
    ASSERT_EQ(ioctl(t.slave, FIONREAD, &left), 0);
    EXPECT_EQ(left, 0) << c.name << ": key bytes left for the shell";
    close(t.slave);
    close(t.master);
  }
}

// Asked for, the usage text and the version are no error to be read before
// a window closes: the command ends at once, on a terminal too.
TEST_F(KeyWaitTest, HelpAndVersionEndWithoutWaiting) {
  for (const char* option : {"--help", "--version"}) {
    Terminal t;
    ASSERT_NO_FATAL_FAILURE(OpenTerminal(&t));

    pid_t pid = StartOnTerminal(t.slave_name, {option});
    int status = 0;
    bool went_raw = false;
    pid_t ended = 0;
    for (int i = 0; i < 500 && ended == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      struct termios during;
      went_raw |= tcgetattr(t.slave, &during) == 0 && IsRaw(during);
      ended = waitpid(pid, &status, WNOHANG);
    }
    if (ended == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    EXPECT_EQ(ended, pid) << option << ": still running after 5 s without a key";
    EXPECT_FALSE(went_raw) << option << ": the terminal went raw for a key";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << option << ": status " << status;
    struct termios after;
    ASSERT_EQ(tcgetattr(t.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, t.before.c_lflag) << option;
    close(t.slave);
    close(t.master);
  }
}

}  // namespace
