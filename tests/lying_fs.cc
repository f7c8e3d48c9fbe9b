// A storage that lies: a FUSE file system of one folder, held in memory,
// that stores the byte at one offset of a file inverted on the first few
// writes that cover it, and still answers those writes as done.  The
// kernel keeps what was written in its cache (kernel_cache, write-through,
// nothing invalidated when the file changes), so only a read that reaches
// this daemon sees the lie.  Once unmounted, it writes what it stores into
// a folder, each file under its own name, for the test to compare.
//
// With --wrap=NAME:CLAIMED:REAL it also holds one file, NAME, that says it
// is CLAIMED bytes long but stores only REAL bytes, byte a at a mod REAL,
// as a counterfeit stick does; it starts as zeros, and the dump holds
// the REAL bytes it stores.  With --fail-read=OFFSET:AFTER a read that
// covers byte OFFSET fails with EIO once a write has reached byte AFTER
// of the same file.  With --fail-write=OFFSET a write that covers byte
// OFFSET stores nothing and fails with EIO, every time, as a medium with
// a dead sector does.  With --direct-io the kernel keeps no cache
// of any file: every read and write reaches the daemon.  With
// --zero-writes every write takes no byte and says so (answers 0).  With
// --unopenable a file's name is found, but opening it answers ENOENT, as
// on a network file system whose server lost it.  With --attr-timeout=S
// the kernel keeps what it was told of a file for S seconds; on SIGUSR1
// every file is touched in the store (its time of last change moves on),
// as another client of a server would, without the kernel being told.
//
// Usage: lying_fs [--wrap=NAME:CLAIMED:REAL] [--fail-read=OFFSET:AFTER]
//                 [--fail-write=OFFSET] [--direct-io]
//                 [--zero-writes] [--unopenable] [--attr-timeout=S] OFFSET LIES DUMP-FOLDER MOUNTPOINT
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fuse.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace {

struct File {
  std::string bytes;
  mode_t mode;
  off_t claimed = -1;  // the size a wrapping file says it has, or -1
  bool reads_fail = false;
};

// Where byte offset of f is stored.
size_t Place(const File& f, off_t offset) {
  return static_cast<size_t>(f.claimed < 0 ? offset : offset % f.bytes.size());
}

off_t SizeOf(const File& f) {
  return f.claimed < 0 ? static_cast<off_t>(f.bytes.size()) : f.claimed;
}

std::map<std::string, File> files;  // by name, without the leading slash
off_t lie_at;
long lies_left;
bool direct_io = false;
bool zero_writes = false;
bool unopenable = false;
double attr_timeout = -1;  // the kernel's default, when negative
long touches = 0;          // how often every file was touched
volatile sig_atomic_t touch_asked = 0;

void AskTouch(int) { touch_asked = 1; }

// Takes a touch asked for by the signal, on the loop's one thread.
void TakeTouch() {
  if (touch_asked == 0) return;
  touch_asked = 0;
  ++touches;
}
off_t fail_read_at = -1;
off_t fail_read_after = -1;
off_t fail_write_at = -1;

File* Find(const char* path) {
  auto it = files.find(path + 1);
  return it == files.end() ? nullptr : &it->second;
}

void* Init(fuse_conn_info* conn, fuse_config* config) {
  // The cache must keep what the writes said, not what is stored.
  conn->want &= ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_AUTO_INVAL_DATA);
  config->kernel_cache = 1;
  config->direct_io = direct_io;
  if (attr_timeout >= 0) config->attr_timeout = config->entry_timeout = attr_timeout;
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  TakeTouch();
  memset(st, 0, sizeof(*st));
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  File* f = Find(path);
  if (f == nullptr) return -ENOENT;
  st->st_mode = S_IFREG | f->mode;
  st->st_nlink = 1;
  st->st_size = SizeOf(*f);
  st->st_ctim.tv_sec = touches;
  return 0;
}

int ReadDir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (auto& [name, file] : files) fill(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info*) {
  files[path + 1] = {"", mode & 07777};
  return 0;
}

int Open(const char* path, fuse_file_info*) {
  TakeTouch();
  return Find(path) && !unopenable ? 0 : -ENOENT;
}

int Read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info*) {
  File* f = Find(path);
  if (f == nullptr) return -ENOENT;
  if (f->reads_fail && fail_read_at >= offset && fail_read_at < offset + static_cast<off_t>(size))
    return -EIO;
  if (offset >= SizeOf(*f)) return 0;
  size_t n = static_cast<size_t>(SizeOf(*f) - offset) < size ? SizeOf(*f) - offset : size;
  for (size_t i = 0; i < n;) {
    const size_t at = Place(*f, offset + static_cast<off_t>(i));
    const size_t run = n - i < f->bytes.size() - at ? n - i : f->bytes.size() - at;
    memcpy(buf + i, &f->bytes[at], run);
    i += run;
  }
  return static_cast<int>(n);
}

int Write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info*) {
  File* f = Find(path);
  if (f == nullptr) return -ENOENT;
  if (zero_writes) return 0;
  if (fail_write_at >= offset && fail_write_at < offset + static_cast<off_t>(size)) return -EIO;
  if (f->claimed < 0 && f->bytes.size() < offset + size) f->bytes.resize(offset + size);
  if (f->claimed >= 0 && offset + static_cast<off_t>(size) > f->claimed) return -ENOSPC;
  if (fail_read_after >= 0 && offset + static_cast<off_t>(size) > fail_read_after)
    f->reads_fail = true;
  for (size_t i = 0; i < size;) {
    const size_t at = Place(*f, offset + static_cast<off_t>(i));
    const size_t run = size - i < f->bytes.size() - at ? size - i : f->bytes.size() - at;
    memcpy(&f->bytes[at], buf + i, run);
    i += run;
  }
  if (lie_at >= offset && lie_at < static_cast<off_t>(offset + size) && lies_left > 0) {
    --lies_left;
    f->bytes[Place(*f, lie_at)] = static_cast<char>(~f->bytes[Place(*f, lie_at)]);
  }
  return static_cast<int>(size);
}

int Truncate(const char* path, off_t size, fuse_file_info*) {
  File* f = Find(path);
  if (f == nullptr) return -ENOENT;
  if (f->claimed >= 0)
    f->claimed = size;
  else
    f->bytes.resize(size);
  return 0;
}

int Chmod(const char* path, mode_t mode, fuse_file_info*) {
  File* f = Find(path);
  if (f == nullptr) return -ENOENT;
  f->mode = mode & 07777;
  return 0;
}

int Unlink(const char* path) { return files.erase(path + 1) ? 0 : -ENOENT; }

// Takes "NAME:CLAIMED:REAL" and makes that file.
bool AddWrapping(const char* spec) {
  const char* colon = strchr(spec, ':');
  if (colon == nullptr) return false;
  char* rest;
  const long long claimed = strtoll(colon + 1, &rest, 10);
  const long long real = *rest == ':' ? strtoll(rest + 1, nullptr, 10) : 0;
  if (claimed < 0 || real <= 0) return false;
  File f = {std::string(static_cast<size_t>(real), '\0'), 0644, claimed};
  files[std::string(spec, colon)] = f;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  long long fail_at, fail_after;
  for (; first < argc && strncmp(argv[first], "--", 2) == 0; ++first) {
    if (strncmp(argv[first], "--wrap=", 7) == 0 && AddWrapping(argv[first] + 7)) continue;
    if (sscanf(argv[first], "--fail-read=%lld:%lld", &fail_at, &fail_after) == 2) {
      fail_read_at = static_cast<off_t>(fail_at);
      fail_read_after = static_cast<off_t>(fail_after);
      continue;
    }
    if (sscanf(argv[first], "--fail-write=%lld", &fail_at) == 1) {
      fail_write_at = static_cast<off_t>(fail_at);
      continue;
    }
    if (strcmp(argv[first], "--direct-io") == 0) {
      direct_io = true;
      continue;
    }
    if (strcmp(argv[first], "--zero-writes") == 0) {
      zero_writes = true;
      continue;
    }
    if (strcmp(argv[first], "--unopenable") == 0) {
      unopenable = true;
      continue;
    }
    if (sscanf(argv[first], "--attr-timeout=%lf", &attr_timeout) == 1) continue;
    break;
  }
  if (argc - first != 4) {
    fprintf(stderr,
            "usage: lying_fs [--wrap=NAME:CLAIMED:REAL] [--fail-read=OFFSET:AFTER] "
            "[--fail-write=OFFSET] [--direct-io] [--zero-writes] [--unopenable] "
            "[--attr-timeout=S] OFFSET LIES DUMP-FOLDER MOUNTPOINT\n");
    return 2;
  }
  lie_at = strtoll(argv[first], nullptr, 10);
  lies_left = strtol(argv[first + 1], nullptr, 10);
  const std::string dump = argv[first + 2];
  signal(SIGUSR1, AskTouch);
  fuse_operations ops = {};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.create = Create;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.truncate = Truncate;
  ops.chmod = Chmod;
  ops.unlink = Unlink;
  // In the foreground and on one thread, so that the test can wait for it
  // and the store needs no lock.
  char* args[] = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-s"),
                  const_cast<char*>("-o"), const_cast<char*>("kernel_cache,fsname=lying_fs"),
                  argv[first + 3], nullptr};
  int status = fuse_main(6, args, &ops, nullptr);
  for (auto& [name, file] : files) {
    std::ofstream out(dump + "/" + name, std::ios::binary);
    out.write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
    if (!out) status = 1;
  }
  return status;
}
