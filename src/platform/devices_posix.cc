#include "platform/devices.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/posix_fd.h"

int SectorSize(int fd) {
  int sector = 0;
  return ioctl(fd, BLKSSZGET, &sector) == 0 ? sector : -1;
}

bool KeptReadOnly(int fd) {
  int read_only = 0;
  return ioctl(fd, BLKROGET, &read_only) == 0 && read_only != 0;
}

// A second open file of what fd has open, to be kept for the whole run.
// A block device is opened anew and claimed (O_EXCL): while the claim
// holds, no file system mounts it and no other program that claims it (a
// partitioner, another copy through another node) opens it; one mounted
// or claimed already fails with EBUSY.  Opens that do not claim, such as
// the copy's own re-opens, are not held back.
static int KeptDescriptor(int fd, const char* path) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (!S_ISBLK(st.st_mode)) return fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int status = fcntl(fd, F_GETFL);
  if (status < 0) return -1;
  const int flags = (status & O_ACCMODE) | O_EXCL;
  int kept = open(PathOf(fd).text, flags | O_CLOEXEC);
  if (kept < 0 && errno == ENOENT && access("/proc/self/fd", F_OK) != 0)
    kept = OpenByNameAsHeld(path, flags, st);
  return kept;
}

int64_t Capacity(FILE* fp) {
  struct stat st;
  if (fstat(fileno(fp), &st) != 0) return -1;
  if (!S_ISBLK(st.st_mode)) return INT64_MAX;
  uint64_t bytes;
  if (ioctl(fileno(fp), BLKGETSIZE64, &bytes) != 0) return -1;
  return static_cast<int64_t>(bytes);
}

FILE* HoldExclusive(FILE* fp, const char* path) {
  // A lock of the open file description itself: closing and opening the
  // copy again by its name does not drop it.  The kept descriptor keeps
  // the description open until the process ends.  flock locks never meet
  // record locks (fcntl, lockf), so other programs' locks of the data,
  // whole-file ones included, neither stop the copy nor are stopped by
  // it; over NFS flock is a record lock of the whole file, and meets them.
  int fd = KeptDescriptor(fileno(fp), path);
  if (fd < 0) return nullptr;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    close(fd);
    errno = EWOULDBLOCK;
    return nullptr;
  }
  int access = fcntl(fd, F_GETFL) & O_ACCMODE;
  return StreamOf(fd, access == O_RDONLY ? "rb" : access == O_WRONLY ? "wb" : "rb+");
}

// One line of the mount table, as far as it is asked here.
struct MountLine {
  dev_t dev;           // the file system's own device number
  std::string point;   // where it is mounted, unescaped
  std::string type;    // its file system's name
  std::string source;  // what it was mounted from
};

// The mount table escapes a space, tab, newline and backslash in a name
// as a backslash and three octal digits.
static std::string Unescaped(const std::string& field) {
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      text += static_cast<char>(strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

// This process's mount table; empty where /proc is missing.  Read with
// the C library alone: the table is asked also when the process has no
// descriptor to spare, where nothing else may go wrong.
static std::vector<MountLine> MountTable() {
  std::vector<MountLine> table;
  FILE* in = fopen("/proc/self/mountinfo", "re");
  if (in == nullptr) return table;
  char* line = nullptr;
  size_t room = 0;
  while (getline(&line, &room, in) > 0) {
    // Names are escaped (a space is \040), so the dash that ends the
    // optional fields is the only one standing alone.
    char point[PATH_MAX], type[256], source[PATH_MAX];
    unsigned int major_number = 0, minor_number = 0;
    const char* rest = strstr(line, " - ");
    if (sscanf(line, "%*s %*s %u:%u %*s %4095s", &major_number, &minor_number, point) != 3 ||
        rest == nullptr || sscanf(rest, " - %255s %4095s", type, source) != 2)
      continue;
    MountLine m;
    m.dev = makedev(major_number, minor_number);
    m.point = Unescaped(point);
    m.type = type;
    m.source = Unescaped(source);
    table.push_back(m);
  }
  free(line);
  fclose(in);
  return table;
}

bool AmongDeviceNodes(const char* path, const char* folder) {
  struct stat st;
  if (stat(path, &st) == 0) {
    if (!S_ISREG(st.st_mode)) return false;
  } else if (errno != ENOENT || stat(folder, &st) != 0) {
    return false;
  }
  // The device nodes' file system keeps its files in memory, and says so
  // as tmpfs (or ramfs) does: only then is the mount table read.
  struct statfs fs;
  const char* judged = S_ISREG(st.st_mode) ? path : folder;
  if (statfs(judged, &fs) != 0 || (static_cast<uint32_t>(fs.f_type) != TMPFS_MAGIC &&
                                   static_cast<uint32_t>(fs.f_type) != RAMFS_MAGIC))
    return false;
  for (const MountLine& m : MountTable())
    if (m.dev == st.st_dev && m.type == "devtmpfs") return true;
  return false;
}

// What the system tells of a block device, by its number, in sysfs: a
// partition's folder lies in its disk's.
static std::string SysfsOf(dev_t dev) {
  return "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

static std::string FirstLine(const std::string& path) {
  char line[256] = "";
  FILE* in = fopen(path.c_str(), "re");
  if (in == nullptr) return "";
  if (fgets(line, sizeof(line), in) == nullptr) line[0] = 0;
  fclose(in);
  line[strcspn(line, "\n")] = 0;
  return line;
}

// The device number written in a sysfs "dev" file, or 0.
static dev_t NumberIn(const std::string& path) {
  unsigned int major_number = 0, minor_number = 0;
  if (sscanf(FirstLine(path).c_str(), "%u:%u", &major_number, &minor_number) != 2) return 0;
  return makedev(major_number, minor_number);
}

// The device and its partitions, by number.
static std::vector<dev_t> DeviceAndPartitions(dev_t dev) {
  std::vector<dev_t> all = {dev};
  const std::string folder = SysfsOf(dev);
  DIR* d = opendir(folder.c_str());
  while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
    const std::string part = folder + "/" + e->d_name;
    if (e->d_name[0] != '.' && access((part + "/partition").c_str(), F_OK) == 0) {
      const dev_t number = NumberIn(part + "/dev");
      if (number != 0) all.push_back(number);
    }
  }
  if (d != nullptr) closedir(d);
  return all;
}

std::vector<DeviceMount> MountsOn(FILE* fp) {
  std::vector<DeviceMount> mounts;
  struct stat st;
  if (fstat(fileno(fp), &st) != 0 || !S_ISBLK(st.st_mode)) return mounts;
  const std::vector<MountLine> table = MountTable();
  for (dev_t dev : DeviceAndPartitions(st.st_rdev)) {
    // Some file systems (btrfs) number themselves anew: their source is
    // asked too.
    for (const MountLine& m : table) {
      struct stat source;
      if (m.dev == dev || (stat(m.source.c_str(), &source) == 0 && S_ISBLK(source.st_mode) &&
                           source.st_rdev == dev)) {
        mounts.push_back({m.source, m.point});
        break;
      }
    }
  }
  return mounts;
}

// A stretch of bytes of one object: a disk by its number, or a file by
// its file system and inode.
struct Stretch {
  bool known;
  uint64_t object[2];
  uint64_t start;
  uint64_t end;
};

static bool Overlap(const Stretch& a, const Stretch& b) {
  return a.known && b.known && a.object[0] == b.object[0] && a.object[1] == b.object[1] &&
         a.start < b.end && b.start < a.end;
}

constexpr uint64_t SYSFS_SECTOR = 512;

// Where the bytes of what fd has open lie: on a disk (a device, or a
// partition of one), and in a file (a regular file, or the file a loop
// device keeps its bytes in).
struct Storage {
  Stretch disk;
  Stretch file;
};

static bool StorageOf(int fd, Storage* s) {
  *s = {};
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    s->file = {true, {st.st_dev, st.st_ino}, 0, UINT64_MAX};
    return true;
  }
  if (!S_ISBLK(st.st_mode)) return false;
  const std::string folder = SysfsOf(st.st_rdev);
  dev_t disk = st.st_rdev;
  uint64_t start = 0, end = UINT64_MAX;
  if (access((folder + "/partition").c_str(), F_OK) == 0) {
    disk = NumberIn(folder + "/../dev");
    const uint64_t first = strtoull(FirstLine(folder + "/start").c_str(), nullptr, 10);
    const uint64_t size = strtoull(FirstLine(folder + "/size").c_str(), nullptr, 10);
    if (disk == 0 || size == 0) return false;
    start = first * SYSFS_SECTOR;
    end = start + size * SYSFS_SECTOR;
  }
  s->disk = {true, {major(disk), minor(disk)}, start, end};
  // A loop device's driver answers for its partitions too.
  struct loop_info64 loop;
  if (major(disk) == LOOP_MAJOR && ioctl(fd, LOOP_GET_STATUS64, &loop) == 0) {
    const uint64_t limit = loop.lo_sizelimit != 0 ? loop.lo_sizelimit : UINT64_MAX;
    const uint64_t in_end = end - start < limit ? end - start : limit;
    s->file = {true, {loop.lo_device, loop.lo_inode}, loop.lo_offset + start,
               in_end == UINT64_MAX ? UINT64_MAX : loop.lo_offset + in_end};
  }
  return true;
}

bool SharesStorage(FILE* a, FILE* b) {
  Storage sa, sb;
  if (!StorageOf(fileno(a), &sa) || !StorageOf(fileno(b), &sb)) return false;
  return Overlap(sa.disk, sb.disk) || Overlap(sa.file, sb.file);
}
