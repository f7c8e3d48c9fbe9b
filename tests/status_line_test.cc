// The status line of --progress, run for real: into a pipe, and on a real
// pseudo-terminal where it is redrawn in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"
#include "zelba.h"

namespace {

using StatusLineTest = ScratchDirTest;

constexpr size_t B = BLOCK_SIZE;

// The figures that depend on the clock, masked: rates, time left and the
// time taken, and the spaces that cover a longer line drawn before.
std::string Masked(const std::string& text) {
  std::string out = std::regex_replace(text, std::regex("[0-9]+\\.[0-9] MiB/s"), "R MiB/s");
  out = std::regex_replace(out, std::regex("R MiB/s, [0-9a-z ]+ left"), "R MiB/s, T left");
  out = std::regex_replace(out, std::regex("in [0-9]+\\.[0-9] s \\("), "in S s (");
  return std::regex_replace(out, std::regex(" +(?=\r|\n|$)"), "");
}

// A status line with its clock figures masked.
std::string Line(const char* done, const char* total, int percent) {
  return std::string("  ") + done + " of " + total + " (" + std::to_string(percent) +
         " %), R MiB/s, T left";
}

std::string Summary(const char* total) {
  return std::string(total) + " copied and proved in S s (R MiB/s)\n";
}

// Where a block needs its rewrite: the first hole punched in the copy
// fails once, so that the block's zeros are written the second time.
std::vector<std::string> FirstPunchFails(const std::string& path) {
  return StraceInjecting(path, {"fallocate:error=EIO:when=1"});
}

bool HaveStrace() { return HaveTool("strace") && system("strace -o /dev/null true") == 0; }

TEST_F(StatusLineTest, IntoAPipeALineAtEachWholeTenthAndTheSummary) {
  const std::string ten = Pattern(10 * B, 1);
  const std::string three = Pattern(3 * B, 2);
  std::string zeros(2 * B, '\0');
  zeros[0] = 'z';
  WriteFile("ten", ten);
  WriteFile("three", three);
  WriteFile("zeros", zeros);
  const std::string twenty = Pattern(20 * B, 7);
  WriteFile("twenty", twenty);
  std::string lines_of_ten;
  std::string lines_of_twenty;
  for (int k = 1; k <= 10; ++k) {
    lines_of_ten += Line((std::to_string(4 * k) + ".0 MiB").c_str(), "40.0 MiB", 10 * k) + "\n";
    lines_of_twenty += Line((std::to_string(8 * k) + ".0 MiB").c_str(), "80.0 MiB", 10 * k) + "\n";
  }
  struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> prefix = {};
    std::string before = "";  // what copy holds first
    std::string out;
    std::string source;
  } cases[] = {
      {"ten blocks, a line each", {"--progress", "-o", "copy", "ten"}, {}, "",
       lines_of_ten + Summary("40.0 MiB"), ten},
      {"twenty blocks, a line at each tenth, not at each block",
       {"--progress", "-o", "copy", "twenty"}, {}, "", lines_of_twenty + Summary("80.0 MiB"),
       twenty},
      {"three blocks, a line at each tenth passed", {"-o", "copy", "--progress", "three"}, {}, "",
       Line("4.0 MiB", "12.0 MiB", 33) + "\n" + Line("8.0 MiB", "12.0 MiB", 66) + "\n" +
           Line("12.0 MiB", "12.0 MiB", 100) + "\n" + Summary("12.0 MiB"),
       three},
      {"an empty source has only the summary", {"--progress", "-o", "copy", "empty"}, {}, "",
       Summary("0.0 MiB"), ""},
      {"a block rewritten has a line of its own",
       {"--progress", "-o", "copy", "zeros", "0"}, FirstPunchFails(dir_ + "/copy"),
       Pattern(3 * B, 3),
       "rewrote [00000000-003FFFFF]\n" + Line("4.0 MiB", "8.0 MiB", 50) + "\n" +
           Line("8.0 MiB", "8.0 MiB", 100) + "\n" + Summary("8.0 MiB"),
       zeros},
  };
  WriteFile("empty", "");
  for (const auto& c : cases) {
    if (!c.prefix.empty() && !HaveStrace()) {
      printf("skipped \"%s\": needs strace\n", c.name);
      continue;
    }
    remove("copy");
    if (!c.before.empty()) WriteFile("copy", c.before);
    RunOptions options;
    options.prefix = c.prefix;
    RunResult r = RunZelba(c.args, options);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(Masked(r.out), c.out) << c.name << "\n" << r.out;
    EXPECT_EQ(r.err, "") << c.name;
    const std::string expected = c.before.empty() ? c.source : Overlay(c.before, c.source, 0);
    EXPECT_TRUE(ReadFile("copy") == expected) << c.name;
  }
}

// The option changes standard output only: every failure says the same on
// standard error, with the same status.
TEST_F(StatusLineTest, StandardErrorAndStatusAreTheSameWithAndWithout) {
  WriteFile("src", Pattern(2 * B, 4));
  struct {
    const char* name;
    std::vector<std::string> args;
    uint64_t file_size_limit = NO_LIMIT;
    std::string out;  // with the option, masked
  } cases[] = {
      {"a clean copy", {"-o", "copy", "src"}, NO_LIMIT,
       Line("4.0 MiB", "8.0 MiB", 50) + "\n" + Line("8.0 MiB", "8.0 MiB", 100) + "\n" +
           Summary("8.0 MiB")},
      {"the second block fails", {"-o", "copy", "src"}, B + 100,
       Line("4.0 MiB", "8.0 MiB", 50) + "\n"},
      {"the destination cannot be opened", {"-o", "nosuch/copy", "src"}, NO_LIMIT, ""},
      {"a bad offset", {"-o", "copy", "src", "x"}, NO_LIMIT, ""},
      {"the destination named twice", {"-o", "copy", "-o", "copy", "src"}, NO_LIMIT,
       SJIS_PROMPT},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.file_size_limit = c.file_size_limit;
    remove("copy");
    RunResult plain = RunZelba(c.args, options);
    const std::string plain_copy = ReadFile("copy");
    remove("copy");
    std::vector<std::string> args = {"--progress"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult shown = RunZelba(args, options);
    EXPECT_EQ(shown.status, plain.status) << c.name;
    EXPECT_EQ(shown.err, plain.err) << c.name;
    EXPECT_EQ(Masked(shown.out), c.out) << c.name << "\n" << shown.out;
    EXPECT_TRUE(ReadFile("copy") == plain_copy) << c.name;
  }
}

// What a terminal was sent during one run of zelba that had it as its
// controlling terminal, standard output and standard error.
struct TerminalRun {
  int status = -1;
  std::string shown;
  double seconds = 0;
};

// env is set for zelba on top of this program's environment.
TerminalRun RunOnTerminal(const std::vector<std::string>& args,
                          const std::vector<std::string>& prefix = {},
                          uint64_t file_size_limit = NO_LIMIT,
                          const std::vector<std::string>& env = {}) {
  TerminalRun run;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
  const std::string slave_name = ptsname(master);
  // Bytes reach the other end as written: no "\r" put before each "\n".
  int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
  struct termios t;
  if (slave < 0 || tcgetattr(slave, &t) != 0) return run;
  t.c_oflag &= ~OPOST;
  tcsetattr(slave, TCSANOW, &t);
  std::vector<std::string> words = prefix;
  const std::vector<std::string> zelba = ZelbaCommand();
  words.insert(words.end(), zelba.begin(), zelba.end() - 1);
  // The first of two values of a name counts; as in RunZelba, the
  // loader's variables reach zelba through the emulator, not the emulator.
  std::vector<std::string> vars;
  for (const std::string& kv : env) {
    if (Emulated() && kv.compare(0, 3, "LD_") == 0)
      words.insert(words.end(), {"-E", kv});
    else
      vars.push_back(kv);
  }
  for (char** e = environ; *e != nullptr; ++e) vars.push_back(*e);
  words.push_back(zelba.back());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(&v[0]);
  envp.push_back(nullptr);
  const struct rlimit fsize = {file_size_limit == NO_LIMIT ? RLIM_INFINITY : file_size_limit,
                               file_size_limit == NO_LIMIT ? RLIM_INFINITY : file_size_limit};
  const int null_fd = open("/dev/null", O_RDONLY);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = vfork();  // as in RunZelba
  if (pid == 0) {
    setsid();
    int tty = open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
    dup2(null_fd, 0);
    dup2(tty, 1);
    dup2(tty, 2);
    close_range(3, ~0U, 0);
    signal(SIGXFSZ, SIG_DFL);
    setrlimit(RLIMIT_FSIZE, &fsize);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(null_fd);
  close(slave);
  char chunk[4096];
  for (ssize_t n; (n = read(master, chunk, sizeof(chunk))) > 0;) run.shown.append(chunk, n);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  close(master);
  return run;
}

// The lines drawn in place, in the order drawn: each begins with "\r".
std::vector<std::string> Draws(const std::string& masked) {
  std::vector<std::string> draws;
  for (size_t at = masked.find('\r'); at != std::string::npos;) {
    size_t next = masked.find('\r', at + 1);
    draws.push_back(masked.substr(at + 1, next == std::string::npos ? next : next - at - 1));
    at = next;
  }
  return draws;
}

// One line drawn in place, and what the terminal's line shows once it is
// drawn: the draw overwrites the line from its start, and what a longer
// line drawn before it left past its end shows unless it is covered.
struct Drawn {
  std::string draw;
  std::string shown;
};

std::vector<Drawn> Replay(const std::string& raw) {
  std::vector<Drawn> drawn;
  std::string line;
  size_t column = 0;
  bool in_place = false;
  for (char c : raw) {
    if ((c == '\r' || c == '\n') && in_place) drawn.back().shown = line;
    if (c == '\r') {
      drawn.push_back({});
      in_place = true;
      column = 0;
    } else if (c == '\n') {
      in_place = false;
      line.clear();
      column = 0;
    } else {
      if (column < line.size())
        line[column] = c;
      else
        line += c;
      ++column;
      if (in_place) drawn.back().draw += c;
    }
  }
  if (in_place) drawn.back().shown = line;
  return drawn;
}

// Expects each line drawn in place to be all that its line shows.
void ExpectEachDrawCoversTheLineBefore(const std::string& raw, const std::string& tag) {
  for (const Drawn& d : Replay(raw))
    EXPECT_EQ(d.shown, d.draw) << tag << ": a longer line shows past this one";
}

std::string WithoutTrailingSpaces(std::string text) {
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

TEST_F(StatusLineTest, OnATerminalTheLineIsRedrawnInPlaceAndClearedForAMessage) {
  const std::string forty = Pattern(40 * B, 5);
  WriteFile("forty", forty);
  // A clean copy: the line is redrawn, at most 4 times a second, and ended
  // with a line end before the summary.
  TerminalRun clean = RunOnTerminal({"--progress", "-o", "copy", "forty"});
  EXPECT_EQ(clean.status, 0);
  EXPECT_TRUE(ReadFile("copy") == forty);
  const std::vector<std::string> draws = Draws(Masked(clean.shown));
  ASSERT_FALSE(draws.empty()) << clean.shown;
  EXPECT_EQ(clean.shown[0], '\r');
  EXPECT_LE(draws.size(), 4 * clean.seconds + 2) << clean.shown;
  const std::regex drawn("  [0-9]+\\.[0-9] MiB of 160\\.0 MiB \\([0-9]+ %\\), R MiB/s, T left");
  for (size_t i = 0; i + 1 < draws.size(); ++i)
    EXPECT_TRUE(std::regex_match(draws[i], drawn)) << draws[i];
  EXPECT_EQ(draws.back(), Line("160.0 MiB", "160.0 MiB", 100) + "\n" + Summary("160.0 MiB"));
  ExpectEachDrawCoversTheLineBefore(clean.shown, "clean copy");

  // The second block fails: the line drawn for the first is wiped off
  // before the message.
  remove("copy");
  TerminalRun failed = RunOnTerminal({"--progress", "-o", "copy", "forty"}, {}, B + 100);
  EXPECT_EQ(failed.status, 255);
  std::string wiped = "\r";
  wiped += Line("4.0 MiB", "160.0 MiB", 2);
  wiped += "\r\rCOMPARE ERROR!! [00400000-007FFFFF]\ncopy: File too large\n";
  EXPECT_EQ(Masked(failed.shown), wiped);
  EXPECT_EQ(ReadFile("copy").size(), B + 100);

  // Block 2 rewritten after block 1 was drawn: the line wiped for its
  // message is drawn again at once, however soon after the last one.
  const std::string three = Pattern(3 * B, 7);
  WriteFile("three", three);
  remove("copy");
  TerminalRun redrawn = RunOnTerminal({"--progress", "-o", "copy", "three"}, {}, NO_LIMIT,
                                      FailingCall("lose", dir_ + "/copy", "", B));
  EXPECT_EQ(redrawn.status, 0);
  std::string redrawn_shown = "\r";
  redrawn_shown += Line("4.0 MiB", "12.0 MiB", 33);
  redrawn_shown += "\r\rrewrote [00400000-007FFFFF]\n\r" + Line("8.0 MiB", "12.0 MiB", 66) +
                   "\r" + Line("12.0 MiB", "12.0 MiB", 100) + "\n" + Summary("12.0 MiB");
  EXPECT_EQ(Masked(redrawn.shown), redrawn_shown);
  EXPECT_TRUE(ReadFile("copy") == three);

  // A block rewritten: its line starts clean and the status line follows.
  if (!HaveStrace()) GTEST_SKIP() << "the rewrite needs strace";
  std::string zeros(2 * B, '\0');
  zeros[0] = 'z';
  WriteFile("zeros", zeros);
  WriteFile("copy", Pattern(3 * B, 6));
  TerminalRun rewrote =
      RunOnTerminal({"--progress", "-o", "copy", "zeros", "0"}, FirstPunchFails(dir_ + "/copy"));
  EXPECT_EQ(rewrote.status, 0);
  EXPECT_EQ(Masked(rewrote.shown),
            "rewrote [00000000-003FFFFF]\n\r" + Line("4.0 MiB", "8.0 MiB", 50) + "\r" +
                Line("8.0 MiB", "8.0 MiB", 100) + "\n" + Summary("8.0 MiB"));
  EXPECT_TRUE(ReadFile("copy") == Overlay(Pattern(3 * B, 6), zeros, 0));

  // The first read held back for 2 s: the first line tells of minutes
  // left, the next of seconds, and is shorter.  The spaces after it cover
  // the rest of the longer line.
  remove("copy");
  TerminalRun slowed = RunOnTerminal(
      {"--progress", "-o", "copy", "forty"},
      StraceInjecting(dir_ + "/forty", {"read:delay_enter=2000000:when=1"}));
  EXPECT_EQ(slowed.status, 0);
  EXPECT_TRUE(ReadFile("copy") == forty);
  const std::vector<Drawn> slow_draws = Replay(slowed.shown);
  ASSERT_GE(slow_draws.size(), 2u) << slowed.shown;
  EXPECT_LT(WithoutTrailingSpaces(slow_draws[1].draw).size(),
            WithoutTrailingSpaces(slow_draws[0].draw).size())
      << "no shorter line came:\n" << slowed.shown;
  ExpectEachDrawCoversTheLineBefore(slowed.shown, "a shorter line after a longer one");
}

// A decoded image's total is exact where the file records its size (xz),
// and estimated from the share of the file decoded, marked "~", where it
// does not (gzip); the summary gives what was written.
TEST_F(StatusLineTest, ADecodedImageShowsItsRecordedTotalOrAnEstimate) {
  if (!HaveTool("xz") || !HaveTool("gzip")) GTEST_SKIP() << "needs xz (xz-utils) and gzip";
  std::string image = Pattern(3 * B + 5, 8);
  image.replace(B, B, std::string(B, '\0'));
  WriteFile("image", image);
  ASSERT_EQ(system("xz -1 -k image && gzip -1 -k image"), 0);
  const std::regex estimated("  [0-9]+\\.[0-9] MiB of ~[0-9]+\\.[0-9] MiB \\([0-9]+ %\\), R MiB/s, T left");
  const std::string exact = Line("4.0 MiB", "12.0 MiB", 33) + "\n" +
                            Line("8.0 MiB", "12.0 MiB", 66) + "\n" +
                            Line("12.0 MiB", "12.0 MiB", 99) + "\n" +
                            Line("12.0 MiB", "12.0 MiB", 100) + "\n" + Summary("12.0 MiB");
  remove("copy");
  RunResult xz = RunZelba({"-d", "--progress", "-o", "copy", "image.xz"});
  EXPECT_EQ(xz.status, 0);
  EXPECT_EQ(Masked(xz.out), exact) << xz.out;
  EXPECT_TRUE(ReadFile("copy") == image);

  remove("copy");
  RunResult gz = RunZelba({"-d", "--progress", "-o", "copy", "image.gz"});
  EXPECT_EQ(gz.status, 0);
  const std::string masked = Masked(gz.out);
  const size_t summary = masked.rfind(Summary("12.0 MiB"));
  ASSERT_NE(summary, std::string::npos) << gz.out;
  EXPECT_EQ(summary + Summary("12.0 MiB").size(), masked.size()) << gz.out;
  std::istringstream lines(masked.substr(0, summary));
  int shown = 0;
  for (std::string line; std::getline(lines, line); ++shown)
    EXPECT_TRUE(std::regex_match(line, estimated)) << line;
  EXPECT_GE(shown, 1) << gz.out;
  EXPECT_TRUE(ReadFile("copy") == image);

  // On a terminal, each line redrawn in place; the last one, of the last
  // block, has reached the end.
  remove("copy");
  TerminalRun drawn = RunOnTerminal({"-d", "--progress", "-o", "copy", "image.gz"});
  EXPECT_EQ(drawn.status, 0);
  const std::vector<std::string> draws = Draws(Masked(drawn.shown));
  ASSERT_FALSE(draws.empty()) << drawn.shown;
  for (size_t i = 0; i + 1 < draws.size(); ++i)
    EXPECT_TRUE(std::regex_match(draws[i], estimated)) << draws[i];
  EXPECT_EQ(draws.back(), "  12.0 MiB of ~12.0 MiB (100 %), R MiB/s, T left\n" +
                              Summary("12.0 MiB"));
  EXPECT_TRUE(ReadFile("copy") == image);
}

}  // namespace
