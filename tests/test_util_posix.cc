// Running the command on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_util.h"

static rlim_t Limit(uint64_t bytes) {
  return bytes == NO_LIMIT ? RLIM_INFINITY : static_cast<rlim_t>(bytes);
}

std::string TextLines(const std::string& text) { return text; }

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
  words.push_back(options.binary.empty() ? ZELBA_BINARY : options.binary);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);

  FILE* out = tmpfile();
  FILE* err = tmpfile();
  int unread[2] = {-1, -1};
  if (options.broken_pipe_stdout && pipe(unread) == 0) close(unread[0]);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(options.broken_pipe_stdout ? unread[1] : fileno(out), 1);
    dup2(options.merge_stderr ? 1 : fileno(err), 2);
    signal(SIGPIPE, SIG_DFL);
    setenv("LC_ALL", "C", 1);
    for (const std::string& kv : options.env) putenv(strdup(kv.c_str()));
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit fsize = {Limit(options.file_size_limit), Limit(options.file_size_limit)};
    setrlimit(RLIMIT_FSIZE, &fsize);
    struct rlimit as = {Limit(options.address_space_limit), Limit(options.address_space_limit)};
    setrlimit(RLIMIT_AS, &as);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (unread[1] >= 0) close(unread[1]);
  if (options.during) options.during();
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  RunResult result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = Slurp(out);
  result.err = Slurp(err);
  return result;
}

uint64_t MemoryShortageLimit(const std::vector<std::string>& args) {
  for (uint64_t cap = 2 << 20; cap < (256 << 20); cap += 256 << 10) {
    RunOptions options;
    options.address_space_limit = cap;
    RunResult r = RunZelba(args, options);
    if (r.status == 0) break;
    if (r.err.find("memory allocate") != std::string::npos) return cap;
  }
  return NO_LIMIT;
}

bool HaveTool(const char* name) {
  std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
  return system(probe.c_str()) == 0;
}
