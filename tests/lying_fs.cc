// A storage that lies: a FUSE file system of one folder, held in memory,
// that stores the byte at one offset of a file inverted on the first few
// writes that cover it, and still answers those writes as done.  The
// kernel keeps what was written in its cache (kernel_cache, write-through,
// nothing invalidated when the file changes), so only a read that reaches
// this daemon sees the lie.  Once unmounted, it writes what it stores into
// a folder, each file under its own name, for the test to compare.
//
// Usage: lying_fs [OPTION]... OFFSET LIES DUMP-FOLDER MOUNTPOINT
//
// Options make it misbehave in other ways as well:
//   --zero-writes  files are opened with direct_io, and every write takes
//                  no byte and says so (answers 0)
//   --unopenable   a file's name is found, but opening it answers ENOENT,
//                  as on a network file system whose server lost it
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fuse.h>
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
};

std::map<std::string, File> files;  // by name, without the leading slash
off_t lie_at;
long lies_left;
bool zero_writes = false;
bool unopenable = false;

File* Find(const char* path) {
  auto it = files.find(path + 1);
  return it == files.end() ? nullptr : &it->second;
}

void* Init(fuse_conn_info* conn, fuse_config* config) {
  // The cache must keep what the writes said, not what is stored.
  conn->want &= ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_AUTO_INVAL_DATA);
  config->kernel_cache = 1;
  config->direct_io = zero_writes ? 1 : 0;
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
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
  st->st_size = static_cast<off_t>(f->bytes.size());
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

int Open(const char* path, fuse_file_info*) { return Find(path) && !unopenable ? 0 : -ENOENT; }

int Read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info*) {
  File* f = Find(path);
  if (f == nullptr) return -ENOENT;
  if (static_cast<size_t>(offset) >= f->bytes.size()) return 0;
  size_t n = f->bytes.size() - offset < size ? f->bytes.size() - offset : size;
  memcpy(buf, f->bytes.data() + offset, n);
  return static_cast<int>(n);
}

int Write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info*) {
  File* f = Find(path);
  if (f == nullptr) return -ENOENT;
  if (zero_writes) return 0;
  if (f->bytes.size() < offset + size) f->bytes.resize(offset + size);
  memcpy(&f->bytes[offset], buf, size);
  if (lie_at >= offset && lie_at < static_cast<off_t>(offset + size) && lies_left > 0) {
    --lies_left;
    f->bytes[lie_at] = static_cast<char>(~f->bytes[lie_at]);
  }
  return static_cast<int>(size);
}

int Truncate(const char* path, off_t size, fuse_file_info*) {
  File* f = Find(path);
  if (f == nullptr) return -ENOENT;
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

}  // namespace

int main(int argc, char** argv) {
  char* program = argv[0];
  while (argc > 1 && strncmp(argv[1], "--", 2) == 0) {
    if (strcmp(argv[1], "--zero-writes") == 0) {
      zero_writes = true;
    } else if (strcmp(argv[1], "--unopenable") == 0) {
      unopenable = true;
    } else {
      fprintf(stderr, "lying_fs: unknown option %s\n", argv[1]);
      return 2;
    }
    ++argv;
    --argc;
  }
  if (argc != 5) {
    fprintf(stderr, "usage: lying_fs [OPTION]... OFFSET LIES DUMP-FOLDER MOUNTPOINT\n");
    return 2;
  }
  lie_at = strtoll(argv[1], nullptr, 10);
  lies_left = strtol(argv[2], nullptr, 10);
  const std::string dump = argv[3];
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
  char* args[] = {program, const_cast<char*>("-f"), const_cast<char*>("-s"),
                  const_cast<char*>("-o"), const_cast<char*>("kernel_cache,fsname=lying_fs"),
                  argv[4], nullptr};
  int status = fuse_main(6, args, &ops, nullptr);
  for (auto& [name, file] : files) {
    std::ofstream out(dump + "/" + name, std::ios::binary);
    out.write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
    if (!out) status = 1;
  }
  return status;
}
