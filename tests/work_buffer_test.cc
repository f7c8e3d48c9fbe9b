#include "wrappers/work_buffer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "test_util.h"
#include "zelba.h"

TEST(WorkBufferTest, AllocateReplacesTheBlockAndReleaseIsIdempotent) {
  WorkBuffer b;
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.size, 0u);
  unsigned char* first = b.Allocate(16);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(b.size, 16u);
  first[15] = 1;
  ASSERT_NE(b.Allocate(BLOCK_SIZE), nullptr);
  EXPECT_EQ(b.size, BLOCK_SIZE);
  // A block that starts inside a page makes every copy into it split pages.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data) % BUFFER_ALIGNMENT, 0u);
  b.data[BLOCK_SIZE - 1] = 1;
  b.Release();
  EXPECT_EQ(b.data, nullptr);
  b.Release();  // a second free would abort here
  EXPECT_EQ(b.size, BLOCK_SIZE);
}

// Address space in use by this process, in bytes.
static rlim_t AddressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      rlim_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

TEST(WorkBufferTest, FailedAllocateReportsTheSizeAndHoldsNothing) {
  if (const char* why = AddressLimitSkip()) GTEST_SKIP() << why;
  // Run in a child: once the address space is capped the heap cannot grow.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 2);
    WorkBuffer b;
    struct rlimit cap = {AddressSpaceInUse() + (1 << 20), RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &cap);
    bool failed = b.Allocate(BLOCK_SIZE) == nullptr && b.data == nullptr && b.size == 0;
    _exit(failed ? 0 : 1);
  }
  close(pipe_fds[1]);
  std::string err;
  char chunk[256];
  ssize_t n;
  while ((n = read(pipe_fds[0], chunk, sizeof(chunk))) > 0) err.append(chunk, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(err, "memory allocate (size=4194304)");
}
