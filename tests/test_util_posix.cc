// Running the command on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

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

#ifndef ZELBA_EMULATOR
#define ZELBA_EMULATOR ""
#endif

std::vector<std::string> ZelbaCommand(const std::string& binary) {
  std::vector<std::string> words;
  std::istringstream emulator(ZELBA_EMULATOR);
  for (std::string w; emulator >> w;) words.push_back(w);
  words.push_back(binary);
  return words;
}

bool Emulated() { return ZelbaCommand().size() > 1; }

bool WritesAhead() {
  // A folder tells no alignment: only a file of it does.
  const char* probe = "writes-ahead-probe";
  const int fd = open(probe, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct statfs fs;
  struct statx sx;
  // Magic numbers are 32 bits, held as negative numbers by the signed
  // field of a 32-bit system.
  const bool told = fstatfs(fd, &fs) == 0 &&
                    static_cast<uint32_t>(fs.f_type) != TMPFS_MAGIC &&
                    static_cast<uint32_t>(fs.f_type) != RAMFS_MAGIC &&
                    statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 &&
                    (sx.stx_mask & STATX_DIOALIGN) != 0;
  close(fd);
  unlink(probe);
  return told && sx.stx_dio_offset_align > 0 && sx.stx_dio_offset_align <= 4096 &&
         sx.stx_dio_mem_align <= 4096;
}

const char* AddressLimitSkip() {
  if (SANITIZED) return "the sanitizers' shadow memory does not fit under an address-space limit";
  if (Emulated()) return "under qemu-user an address-space limit caps the emulator's own mappings";
  return nullptr;
}

const char* ForkSkip() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return nullptr;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return "a fork()ed child of this program hangs here (as under qemu-i386 with a C library "
         "of another build than its loader)";
}

static bool ForTheLoader(const std::string& kv) { return kv.compare(0, 3, "LD_") == 0; }

RunResult RunZelba(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> words = options.prefix;
  std::vector<std::string> command =
      ZelbaCommand(options.binary.empty() ? ZELBA_BINARY : options.binary);
  words.insert(words.end(), command.begin(), command.end() - 1);
  // Set in the emulator's own environment, a preload would be loaded into
  // the emulator (of another architecture) instead of into zelba.
  std::vector<std::string> env;
  for (const std::string& kv : options.env) {
    if (Emulated() && ForTheLoader(kv))
      words.insert(words.end(), {"-E", kv});
    else
      env.push_back(kv);
  }
  words.push_back(command.back());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);

  // The child's environment: this one, then LC_ALL=C, then env on top.
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) vars.push_back(*e);
  auto set = [&vars](const std::string& kv) {
    const std::string name = kv.substr(0, kv.find('=') + 1);
    vars.erase(std::remove_if(vars.begin(), vars.end(),
                              [&name](const std::string& v) { return v.compare(0, name.size(), name) == 0; }),
               vars.end());
    vars.push_back(kv);
  };
  set("LC_ALL=C");
  for (const std::string& kv : env) set(kv);
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(&v[0]);
  envp.push_back(nullptr);

  FILE* out = tmpfile();
  FILE* err = tmpfile();
  int unread[2] = {-1, -1};
  if (options.broken_pipe_stdout && pipe(unread) == 0) close(unread[0]);
  const int null_fd = open("/dev/null", O_RDONLY);
  const struct rlimit fsize = {Limit(options.file_size_limit), Limit(options.file_size_limit)};
  const struct rlimit as = {Limit(options.address_space_limit),
                            Limit(options.address_space_limit)};
  // vfork, so the child only makes system calls before the exec, and no
  // copy of this program's memory (large under the sanitizers or an
  // emulator) is made for it.  Everything it needs was made above.
  pid_t pid = vfork();
  if (pid == 0) {
    setsid();
    dup2(null_fd, 0);
    dup2(options.broken_pipe_stdout ? unread[1] : fileno(out), 1);
    dup2(options.merge_stderr ? 1 : fileno(err), 2);
    // Nothing of this program's but the three streams, as from a shell:
    // a limit on descriptors then counts zelba's own.
    close_range(3, ~0U, 0);
    // As a shell leaves them, whatever this program was started with.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    setrlimit(RLIMIT_FSIZE, &fsize);
    setrlimit(RLIMIT_AS, &as);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(null_fd);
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

std::string ReadAt(const std::string& path, uint64_t offset, size_t n) {
  std::string bytes(n, '\0');
  int fd = open(path.c_str(), O_RDONLY);
  ssize_t got = fd < 0 ? -1 : pread(fd, &bytes[0], n, static_cast<off_t>(offset));
  if (fd >= 0) close(fd);
  bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return bytes;
}

std::vector<std::string> StraceCommand(const std::vector<std::string>& options) {
  std::vector<std::string> words;
  if (SANITIZED) {
    // The leak check cannot run under a tracer; everything else still does.
    const char* asan = getenv("ASAN_OPTIONS");
    words = {"env", std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0"};
  }
  words.push_back("strace");
  words.insert(words.end(), options.begin(), options.end());
  return words;
}

std::vector<std::string> StraceInjecting(const std::string& path,
                                         const std::vector<std::string>& injections) {
  // Quiet also about how a path that names a folder as "dir/." resolved.
  std::vector<std::string> options = {"--quiet=all", "-o", "/dev/null", "-P", path};
  for (const std::string& inject : injections) options.insert(options.end(), {"-e", "inject=" + inject});
  return StraceCommand(options);
}

std::vector<std::string> FailingCall(const std::string& kind, const std::string& file,
                                     const std::string& error, int64_t offset) {
  std::vector<std::string> env = {"LD_PRELOAD=" ZELBA_FAULT_LIB, "ZELBA_FAIL=" + kind,
                                  "ZELBA_FAIL_FILE=" + file};
  if (!error.empty()) env.push_back("ZELBA_FAIL_ERRNO=" + error);
  if (offset >= 0) env.push_back("ZELBA_FAIL_OFFSET=" + std::to_string(offset));
  return env;
}

LoopDevice::LoopDevice(const std::string& file, int sector_size, bool direct_io,
                       bool partitioned) {
  const std::string sectors =
      sector_size > 0 ? "--sector-size " + std::to_string(sector_size) + " " : "";
  const std::string io = direct_io ? "--direct-io=on " : "";
  const std::string parts = partitioned ? "-P " : "";
  FILE* p = popen(("losetup -f --show " + sectors + io + parts + file + " 2>/dev/null").c_str(),
                  "r");
  char line[256] = "";
  if (p != nullptr && fgets(line, sizeof(line), p) != nullptr) path_ = line;
  if (p != nullptr) pclose(p);
  if (!path_.empty() && path_.back() == '\n') path_.pop_back();
  // Some kernels do not read a loop device's partition table by
  // themselves: partx makes the nodes where they are missing.
  if (partitioned && !path_.empty() && access((path_ + "p1").c_str(), F_OK) != 0 &&
      system(("partx -a " + path_ + " 2>/dev/null").c_str()) != 0)
    fprintf(stderr, "could not add the partitions of %s\n", path_.c_str());
}

LoopDevice::~LoopDevice() {
  // A device a row set read-only stays so through the detach, for the
  // next test that is given the same device: it goes back writable.
  if (!path_.empty() && system(("blockdev --setrw " + path_ + " 2>/dev/null").c_str()) != 0)
    fprintf(stderr, "could not make %s writable again\n", path_.c_str());
  if (!path_.empty() && system(("losetup -d " + path_).c_str()) != 0)
    fprintf(stderr, "could not detach %s\n", path_.c_str());
}

bool HaveTool(const char* name) {
  std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
  return system(probe.c_str()) == 0;
}

std::string Refusal(const std::string& command) {
  FILE* out = popen((command + " 2>&1").c_str(), "r");
  if (out == nullptr) return "cannot start " + command;
  char line[512] = "";
  if (fgets(line, sizeof(line), out) == nullptr) line[0] = '\0';
  while (fgetc(out) != EOF) {
  }
  if (pclose(out) == 0) return "";
  std::string text = line;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text.empty() ? command + " failed" : text;
}

std::string PrivateMountsMissing() {
  const std::string refusal = Refusal("unshare -m true");
  if (refusal.empty()) return "";
  // The namespace itself can be had where only its mounts cannot be made
  // private: in a chroot whose root is no mount point, whose fix is the
  // root's, not this machine's rights.
  const char* hint = Refusal("unshare -m --propagation unchanged true").empty()
                         ? "; in a chroot the root must be a mount point"
                     : geteuid() != 0 ? "; it needs root"
                                      : "";
  return "a mount namespace of its own (" + refusal + hint + ")";
}
