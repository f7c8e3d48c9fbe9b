#include "test_util.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "zelba.h"

static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

void ScratchDirTest::SetUp() {
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
  previous_ = here;
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/zelba-test-XXXXXX";
  ASSERT_NE(mkdtemp(&templ[0]), nullptr);
  dir_ = templ;
  ASSERT_EQ(chdir(dir_.c_str()), 0);
}

void ScratchDirTest::TearDown() {
  ASSERT_EQ(chdir(previous_.c_str()), 0);
  // Tests may leave read-only folders behind; open them up to remove them.
  nftw(dir_.c_str(), [](const char* p, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_D) chmod(p, st->st_mode | S_IRWXU);
    return 0;
  }, 16, FTW_PHYS);
  nftw(dir_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t x = 2463534242u ^ (seed * 0x9E3779B9u);
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<char>(x);
  }
  return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

static std::string Slurp(FILE* f) {
  std::string text;
  rewind(f);
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) text.append(chunk, n);
  fclose(f);
  return text;
}

RunResult RunZelba(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> words = options.prefix;
  words.push_back(ZELBA_BINARY);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);

  FILE* out = tmpfile();
  FILE* err = tmpfile();
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    setenv("LC_ALL", "C", 1);
    for (const std::string& kv : options.env) putenv(strdup(kv.c_str()));
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit fsize = {options.file_size_limit, options.file_size_limit};
    setrlimit(RLIMIT_FSIZE, &fsize);
    struct rlimit as = {options.address_space_limit, options.address_space_limit};
    setrlimit(RLIMIT_AS, &as);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  RunResult result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = Slurp(out);
  result.err = Slurp(err);
  return result;
}

std::string Overlay(std::string dest, const std::string& source, size_t offset) {
  if (source.empty()) return dest;
  if (dest.size() < offset + source.size()) dest.resize(offset + source.size(), '\0');
  dest.replace(offset, source.size(), source);
  return dest;
}

std::string CleanProgress(uint64_t size) {
  std::string lines;
  for (uint64_t done = 0; done < size; done += BLOCK_SIZE) lines += OK_BLOCK;
  return lines;
}

bool HaveTool(const char* name) {
  std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
  return system(probe.c_str()) == 0;
}
