#include "platform/storage.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

// <linux/fs.h>, for a device's zeroing, also names the kernel's own 1 KiB
// unit so.
#undef BLOCK_SIZE
#include "platform/posix_fd.h"
#include "zelba.h"

static int64_t PageSize() { return sysconf(_SC_PAGESIZE); }

// A file system that has no holes says so in one of these ways.
static bool HasNoHoles(int error) { return error == EOPNOTSUPP || error == ENOSYS; }

// A device is told to zero whole sectors itself, where it can without
// giving them up (a discard could leave them reading as anything); the
// system writes the zeros where it cannot.  Only whole sectors are zeroed
// so: an unaligned run is left to the caller to write.  The zeroing drops
// the device's cached pages of the range, and through a descriptor that
// does not hold the device's claim it cannot drop one still dirty (EBUSY):
// a page the range shares with bytes just written beside it, where the run
// starts or ends inside a page.  Those are written back first.  A zeroing
// the device refuses for any reason is left to the caller to write as
// zeros, so that the refusal is no fault of the medium; a medium that
// fails then fails that write.
static int ZeroOut(int fd, int64_t start, int64_t length) {
  const int sector = SectorSize(fd);
  if (sector < 0) return -1;
  if (sector == 0 || start % sector != 0 || length % sector != 0) return 0;
  const AlignedRange pages = CoverAligned(start, length, static_cast<uint32_t>(PageSize()));
  if (sync_file_range(fd, pages.start, pages.length,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                          SYNC_FILE_RANGE_WAIT_AFTER) != 0)
    return 0;
  uint64_t range[2] = {static_cast<uint64_t>(start), static_cast<uint64_t>(length)};
  return ioctl(fd, BLKZEROOUT, range) == 0 ? 1 : 0;
}

int LayHole(FILE* fp, int64_t start, int64_t length) {
  // Block devices are never punched, which would discard what is on the
  // medium, but zeroed; other files that are not regular hold no holes.
  int fd = fileno(fp);
  struct stat st;
  if (fflush(fp) != 0 || fstat(fd, &st) != 0) return -1;
  if (S_ISBLK(st.st_mode)) return ZeroOut(fd, start, length);
  if (!S_ISREG(st.st_mode)) return 0;
  const off_t end = static_cast<off_t>(start + length);
  if (start < st.st_size) {
    const off_t inside = (end < st.st_size ? end : st.st_size) - static_cast<off_t>(start);
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
                  inside) != 0)
      return HasNoHoles(errno) ? 0 : -1;
  }
  if (end <= st.st_size) return 1;
  // Only a longer file makes a hole at the end read back: a seek alone
  // leaves the file where it ended.  Its last byte is written rather than
  // the size set, since another program may have made the file longer
  // meanwhile, and a smaller size would cut what it wrote.  The block that
  // byte took is then given back; the punch stays inside the stretch being
  // laid, so it cannot cut another program's bytes either.
  static const char zero = 0;
  if (pwrite(fd, &zero, 1, end - 1) != 1) return -1;
  const off_t tail = start > st.st_size ? static_cast<off_t>(start) : st.st_size;
  if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, tail, end - tail) != 0 &&
      !HasNoHoles(errno))
    return -1;
  return 1;
}

// What the stream holds goes to the system first, then the range goes on
// to the storage as flags say.
static int SyncRange(FILE* fp, int64_t start, int64_t length, unsigned int flags) {
  if (fflush(fp) != 0) return -1;
  if (length == 0) return 0;
  return sync_file_range(fileno(fp), static_cast<off_t>(start), static_cast<off_t>(length),
                         flags);
}

int WriteBack(FILE* fp, int64_t start, int64_t length) {
  // Waits for a write-back of the range already under way, then writes
  // all of it back and waits again: an error of the storage comes back
  // here, on the descriptor that wrote the block.
  return SyncRange(fp, start, length,
                   SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                       SYNC_FILE_RANGE_WAIT_AFTER);
}

int StartWriteBack(FILE* fp, int64_t start, int64_t length) {
  return SyncRange(fp, start, length, SYNC_FILE_RANGE_WRITE);
}

// The largest folio the page cache keeps a file in, with 4 KiB pages.
constexpr uint32_t DROP_GRANULE = 2 * 1024 * 1024;

// The pages of one mincore call; a block spans a few more than this.
constexpr size_t RESIDENCY_WINDOW = 1024;

// The system's count of a file's pages in its cache (Linux 6.5 and
// later), by its number, which the C library and the headers here do not
// name yet.
constexpr long CACHESTAT_CALL = 451;
struct CachestatRange {
  uint64_t off;
  uint64_t len;
};
struct Cachestat {
  uint64_t nr_cache;
  uint64_t nr_dirty;
  uint64_t nr_writeback;
  uint64_t nr_evicted;
  uint64_t nr_recently_evicted;
};

// Sets *cached when the system counts any page of the length bytes at
// start in its cache.  Returns false where it cannot count.
static bool CountCached(int fd, int64_t start, int64_t length, bool* cached) {
  CachestatRange range = {static_cast<uint64_t>(start), static_cast<uint64_t>(length)};
  Cachestat counted = {};
  if (syscall(CACHESTAT_CALL, fd, &range, &counted, 0) != 0) return false;
  *cached = counted.nr_cache != 0;
  return true;
}

// The last page below the largest position cannot be mapped, by this
// program or any other: the count of the cache tells whether it stayed.
// A system that cannot count counts it as stayed.
static bool TailStayed(int fd, int64_t at, int64_t length) {
  bool cached = true;
  return !CountCached(fd, at, length, &cached) || cached;
}

// Sets *stayed when any page of the range is still in the system's cache.
// A range that cannot be mapped cannot be looked at, and counts as stayed.
static int PagesStayed(int fd, const AlignedRange& pages, bool* stayed) {
  const int64_t page = PageSize();
  *stayed = false;
  // Counted by what is left rather than by where it ends: a range that
  // reaches the largest position ends in a part of a page, and a page's
  // end past it cannot be held.
  int64_t at = pages.start;
  for (int64_t left = pages.length; left > 0 && !*stayed;) {
    size_t count = static_cast<size_t>(left / page + (left % page != 0 ? 1 : 0));
    if (count > RESIDENCY_WINDOW) count = RESIDENCY_WINDOW;
    const size_t span = count * static_cast<size_t>(page);
    void* map = mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(at));
    if (map == MAP_FAILED) {
      *stayed = errno != EOVERFLOW || TailStayed(fd, at, left);
      return 0;
    }
    unsigned char resident[RESIDENCY_WINDOW];
    const int looked = mincore(map, span, resident);
    const int saved = errno;
    munmap(map, span);
    if (looked != 0) {
      errno = saved;
      return -1;
    }
    for (size_t i = 0; i < count; ++i)
      if (resident[i] & 1) *stayed = true;
    const int64_t looked_at = left < static_cast<int64_t>(span) ? left : static_cast<int64_t>(span);
    at += looked_at;
    left -= looked_at;
  }
  return 0;
}

// The alignment that reads past the cache need on the storage of fd: a
// device's sector, or what its file system tells (the larger of its offset
// and memory alignments).  0 where the file system tells that it has no
// such reads (ext4 with data=journal reports an offset alignment of 0),
// ALIGNMENT_UNTOLD where it tells nothing (FUSE, network file systems),
// -1 when the system failed (errno set).
constexpr int64_t ALIGNMENT_UNTOLD = -2;

static int64_t DirectAlignment(int fd, const struct stat& st) {
  if (S_ISBLK(st.st_mode)) return SectorSize(fd);
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) != 0 ||
      (sx.stx_mask & STATX_DIOALIGN) == 0)
    return ALIGNMENT_UNTOLD;
  if (sx.stx_dio_offset_align == 0) return 0;
  return sx.stx_dio_offset_align > sx.stx_dio_mem_align ? sx.stx_dio_offset_align
                                                         : sx.stx_dio_mem_align;
}

// True where the file's storage is known to take reads past the cache at
// MAX_STORAGE_ALIGNMENT: a block device, or a regular file whose file
// system tells its alignment for them (ext4, xfs, btrfs; not tmpfs, FUSE,
// or ext4 with data=journal).
static bool TakesDirect(int fd, const struct stat& st) {
  if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) return false;
  const int64_t alignment = DirectAlignment(fd, st);
  return alignment > 0 && alignment <= MAX_STORAGE_ALIGNMENT;
}

// Turns reads through fd into reads that pass the cache, aligned as the
// storage asks, also where the file system does not tell how.  Returns 1;
// 0 where the file system has no such reads or asks for more alignment
// than they get; -1 when the system failed (errno set).
static int ReadDirect(int fd, const struct stat& st, StorageRead* how) {
  const int64_t alignment = DirectAlignment(fd, st);
  if (alignment == -1) return -1;
  if (alignment == 0 || alignment > MAX_STORAGE_ALIGNMENT) return 0;
  const int status = fcntl(fd, F_GETFL);
  if (status == -1) return -1;
  if (fcntl(fd, F_SETFL, status | O_DIRECT) != 0) return errno == EINVAL ? 0 : -1;
  how->direct = true;
  how->alignment = MAX_STORAGE_ALIGNMENT;
  return 1;
}

// posix_fadvise's way of failing: the error is the result, not errno.
static int Advise(int fd, const AlignedRange& range, int advice) {
  const int advised = posix_fadvise(fd, range.start, range.length, advice);
  if (advised == 0) return 0;
  errno = advised;
  return -1;
}

// These keep their files in memory: memory is their storage, and what the
// cache holds is the proof.  A device's node lives on one (/dev is a
// tmpfs), but its storage is the device.  Returns -1 when the system
// cannot tell (errno set).
static int InMemory(int fd, const struct stat& st) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return -1;
  // Magic numbers are 32 bits, which a 32-bit system's signed field holds
  // as negative numbers.
  const uint32_t type = static_cast<uint32_t>(fs.f_type);
  return !S_ISBLK(st.st_mode) && (type == TMPFS_MAGIC || type == RAMFS_MAGIC) ? 1 : 0;
}

// The extents of one FIEMAP call; a block holds more only where the file
// system cuts it finely (btrfs compresses 128 KiB at a time), and the
// calls then go on from the last one.
constexpr uint32_t EXTENT_BATCH = 64;

// Returns 1 when some of the length bytes at start are kept transformed
// on the storage (compressed, encrypted) or inside the file system's own
// records (an inline extent): a read past the cache of those is served
// through the cache all the same (btrfs), and only a cache that let them
// go has them read from the storage.  0 when none are, or the file system
// cannot tell; -1 when the system failed (errno set).
static int KeptEncoded(int fd, const struct stat& st, int64_t start, int64_t length) {
  if (!S_ISREG(st.st_mode)) return 0;
  alignas(struct fiemap) unsigned char ask[sizeof(struct fiemap) +
                                           EXTENT_BATCH * sizeof(struct fiemap_extent)];
  struct fiemap* map = reinterpret_cast<struct fiemap*>(ask);
  for (uint64_t at = static_cast<uint64_t>(start), end = at + static_cast<uint64_t>(length);
       at < end;) {
    memset(ask, 0, sizeof(ask));
    map->fm_start = at;
    map->fm_length = end - at;
    map->fm_extent_count = EXTENT_BATCH;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) return errno == EOPNOTSUPP || errno == ENOTTY ? 0 : -1;
    for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const struct fiemap_extent& e = map->fm_extents[i];
      if ((e.fe_flags & (FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_DATA_INLINE)) != 0) return 1;
      if ((e.fe_flags & FIEMAP_EXTENT_LAST) != 0) return 0;
      at = e.fe_logical + e.fe_length;
    }
    if (map->fm_mapped_extents < EXTENT_BATCH) return 0;
  }
  return 0;
}

// Where the storage takes direct reads the block is read past the cache
// at once: nothing needs to be dropped first, and nothing is brought in.
// Only the last page below the largest position has no whole aligned
// cover, and goes the cache's way, as do blocks kept encoded.
static bool DirectAtOnce(int fd, const struct stat& st, int64_t start, int64_t length,
                         int encoded) {
  const AlignedRange cover = CoverAligned(start, length, MAX_STORAGE_ALIGNMENT);
  return encoded == 0 && cover.length % MAX_STORAGE_ALIGNMENT == 0 && TakesDirect(fd, st);
}

bool ReadBackPassesCache(FILE* fp, int64_t start, int64_t length) {
  const int fd = fileno(fp);
  struct stat st;
  return fstat(fd, &st) == 0 && InMemory(fd, st) == 0 &&
         DirectAtOnce(fd, st, start, length, KeptEncoded(fd, st, start, length));
}

int ReachStorage(FILE* fp, int64_t start, int64_t length, StorageRead* how) {
  const int fd = fileno(fp);
  how->direct = false;
  how->alignment = 1;
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  const int in_memory = InMemory(fd, st);
  if (in_memory != 0) return in_memory;
  const int encoded = KeptEncoded(fd, st, start, length);
  if (encoded < 0) return -1;
  if (DirectAtOnce(fd, st, start, length, encoded)) return ReadDirect(fd, st, how);
  // The block was written back, so its pages are clean and can go; what
  // is read next then comes from the storage.  The system drops only
  // whole folios, and one written in a single large write spans up to
  // DROP_GRANULE around the block's edges, so that much around it goes
  // too: it is only cache.  Reading ahead would fetch what nothing
  // compares.
  const AlignedRange around = CoverAligned(start, length, DROP_GRANULE);
  const AlignedRange pages = CoverAligned(start, length, static_cast<uint32_t>(PageSize()));
  if (Advise(fd, around, POSIX_FADV_DONTNEED) != 0 ||
      Advise(fd, {0, 0}, POSIX_FADV_RANDOM) != 0)
    return -1;
  // The drop says nothing of what it kept: pages that another program
  // maps, a large folio across the block's edge, pages the range's
  // write-back never reached (overlayfs hands it to no file).  Those are
  // read past the cache, where such a read reaches the storage.
  bool stayed;
  if (PagesStayed(fd, pages, &stayed) != 0) return -1;
  if (stayed) return encoded != 0 ? 0 : ReadDirect(fd, st, how);
  // Asks for the whole block at once, so that the storage delivers it
  // while the first pieces are compared.
  return Advise(fd, pages, POSIX_FADV_WILLNEED) == 0 ? 1 : -1;
}

const unsigned char* ReadStorage(FILE* fp, const StorageRead& how, int64_t start,
                                 size_t length, unsigned char* buffer, size_t* got) {
  const AlignedRange span = how.direct ? CoverAligned(start, static_cast<int64_t>(length),
                                                      how.alignment)
                                       : AlignedRange{start, static_cast<int64_t>(length)};
  size_t done = 0;
  while (done < static_cast<size_t>(span.length)) {
    ssize_t n = pread(fileno(fp), buffer + done, static_cast<size_t>(span.length) - done,
                      static_cast<off_t>(span.start) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return nullptr;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  const size_t skip = static_cast<size_t>(start - span.start);
  *got = done <= skip ? 0 : done - skip < length ? done - skip : length;
  return buffer + skip;
}

// The one write past the cache on its way, on its own descriptor of the
// file, so that the stream's descriptor and its position stay the caller's.
struct DirectWrite {
  pthread_t thread;
  int fd;
  const unsigned char* data;
  int64_t start;
  uint32_t length;
  int error;
  bool running;
};
static DirectWrite direct_write = {};

static void* WriteDirect(void*) {
  DirectWrite& w = direct_write;
  uint32_t done = 0;
  while (done < w.length) {
    const ssize_t n = pwrite(w.fd, w.data + done, w.length - done,
                             static_cast<off_t>(w.start) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      w.error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<uint32_t>(n);
  }
  return nullptr;
}

// A run that ends while a block goes down ends after it: what the copy
// holds then is what the write did, not how far it got when the process
// was torn down.
static void FinishOnExit() { FinishDirectWrite(); }

bool StartDirectWrite(FILE* fp, const unsigned char* data, int64_t start, uint32_t length) {
  static const bool finished_on_exit = atexit(FinishOnExit) == 0;
  if (reinterpret_cast<uintptr_t>(data) % MAX_STORAGE_ALIGNMENT != 0 ||
      start % MAX_STORAGE_ALIGNMENT != 0 || length % MAX_STORAGE_ALIGNMENT != 0 ||
      !finished_on_exit || direct_write.running || !ReadBackPassesCache(fp, start, length))
    return false;
  struct stat st;
  if (fstat(fileno(fp), &st) != 0) return false;
  // Opened afresh through the stream's own descriptor: the object the run
  // holds, whatever its name leads to now.
  const int fd = open(PathOf(fileno(fp)).text, O_WRONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return false;
  // A direct write that lengthens a file holds the file against every
  // other access until it is done, the read-back of the block before it
  // included; one into room the file already has does not.  The room is
  // given here, before the write's thread, since giving it waits for every
  // direct read or write of the file on its way.  Where none can be given,
  // the write itself tells why.
  if (S_ISREG(st.st_mode) && start + length > st.st_size)
    fallocate(fd, 0, static_cast<off_t>(start), static_cast<off_t>(length));
  direct_write = {{}, fd, data, start, length, 0, true};
  if (pthread_create(&direct_write.thread, nullptr, WriteDirect, nullptr) != 0) {
    close(fd);
    direct_write.running = false;
    return false;
  }
  return true;
}

int FinishDirectWrite() {
  if (!direct_write.running) return 0;
  pthread_join(direct_write.thread, nullptr);
  direct_write.running = false;
  if (close(direct_write.fd) != 0 && direct_write.error == 0) direct_write.error = errno;
  return direct_write.error;
}

int64_t NextData(FILE* fp, int64_t start, int64_t end) {
  // The look moves the descriptor, whose position is the stream's.
  const int fd = fileno(fp);
  const off_t here = lseek(fd, 0, SEEK_CUR);
  if (here < 0) return start;
  // ENXIO: nothing but holes from start to the file's end.
  const off_t data = lseek(fd, static_cast<off_t>(start), SEEK_DATA);
  const int64_t next = data >= 0 ? (data < end ? data : end) : errno == ENXIO ? end : start;
  return lseek(fd, here, SEEK_SET) == here ? next : start;
}

bool InCache(FILE* fp, int64_t start, int64_t length) {
  // Counted in one call, where a look page by page maps the range first.
  bool stayed = true;
  if (length > 0 && CountCached(fileno(fp), start, length, &stayed)) return stayed;
  if (length > 0 &&
      PagesStayed(fileno(fp), CoverAligned(start, length, static_cast<uint32_t>(PageSize())),
                  &stayed) != 0)
    return true;
  return stayed;
}

void LetCacheGo(FILE* fp, int64_t start, int64_t length) {
  const int fd = fileno(fp);
  struct stat st;
  if (length == 0 || fstat(fd, &st) != 0 || InMemory(fd, st) != 0) return;
  // The pages of a folio that reaches past the range go with it, or the
  // folio stays: as in ReachStorage, a granule around the range goes.
  Advise(fd, CoverAligned(start, length, DROP_GRANULE), POSIX_FADV_DONTNEED);
}

int SyncFile(FILE* fp) {
  if (fflush(fp) != 0) return -1;
  return fdatasync(fileno(fp));
}

int SyncFolder(const char* path, FILE* fp) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) return syncfs(fileno(fp));
  if (fd < 0) return -1;
  // EINVAL: the file system keeps no folder of its own to make durable.
  int synced = fsync(fd) == 0 || errno == EINVAL ? 0 : -1;
  CloseKeepingErrno(fd);
  return synced;
}
