// The least work a proved copy can do, for the benchmark to measure zelba
// against: one descriptor for the copy, a 4 MiB read of the source, a
// write, and the block read back with pread in 256 KiB pieces and compared.
// No stdio, no re-open, page-aligned buffers.
//
//   floor SRC DST     (DST is created if missing and never truncated)
//
// Exits 0 when every block compared, 1 on any failure or difference.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

constexpr size_t BLOCK = 4 << 20;
constexpr size_t PIECE = 256 << 10;
constexpr size_t PAGE = 4096;

// Returns count, or fewer bytes where the file ends, or -1 on a failure.
static ssize_t ReadFull(int fd, unsigned char* p, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = read(fd, p + done, count - done);
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

static bool WriteFull(int fd, const unsigned char* p, size_t count) {
  for (size_t done = 0; done < count;) {
    ssize_t n = write(fd, p + done, count - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

static bool Matches(int fd, const unsigned char* data, size_t count, off_t at,
                    unsigned char* back) {
  for (size_t done = 0; done < count;) {
    size_t want = count - done < PIECE ? count - done : PIECE;
    if (pread(fd, back, want, at + static_cast<off_t>(done)) != static_cast<ssize_t>(want) ||
        memcmp(back, data + done, want) != 0)
      return false;
    done += want;
  }
  return true;
}

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  int src = open(argv[1], O_RDONLY | O_CLOEXEC);
  int dst = open(argv[2], O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  auto* data = static_cast<unsigned char*>(aligned_alloc(PAGE, BLOCK));
  auto* back = static_cast<unsigned char*>(aligned_alloc(PAGE, PIECE));
  if (src < 0 || dst < 0 || data == nullptr || back == nullptr) return 1;
  off_t at = 0;
  for (;;) {
    ssize_t got = ReadFull(src, data, BLOCK);
    if (got < 0) return 1;
    if (got == 0) break;
    size_t n = static_cast<size_t>(got);
    if (!WriteFull(dst, data, n) || !Matches(dst, data, n, at, back)) return 1;
    at += static_cast<off_t>(n);
  }
  return close(dst) == 0 ? 0 : 1;
}
