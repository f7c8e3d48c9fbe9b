/*
 * Runs FileStream on real files and checks return values together with the public fields left
 * behind, such as fp, path, mode and size. Opening, seeking and truncating answer 1 for success
 * and 0 for failure, while Read and Write give a byte count, or -1 on a closed stream. Some tests
 * change a file by name while the stream still holds it, to tell stored state from fresh state.
 */
#include "wrappers/file_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "test_util.h"

using FileStreamTest = ScratchDirTest;

TEST_F(FileStreamTest, ClosedStreamDoesNothing) {
  FileStream s;
  char byte = 0;
  EXPECT_EQ(s.fp, nullptr);
  EXPECT_EQ(s.path, "");
  EXPECT_EQ(s.size, 0);
  EXPECT_EQ(s.Size(), -1);
  EXPECT_EQ(s.Seek(0, SEEK_SET), 0);
  EXPECT_EQ(s.Read(&byte, 1), -1);
  EXPECT_EQ(s.Write(&byte, 1), -1);
  EXPECT_EQ(s.Truncate(0), 0);
}

TEST_F(FileStreamTest, FailedOpenReportsAndKeepsThePreviousPath) {
  WriteFile("a", "x");
  FileStream s;
  ASSERT_EQ(s.Open("a", "rb"), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(s.Open("missing", "rb"), 0);
  // Saved before GetCapturedStderr, whose own file work may change errno.
  int open_errno = errno;  // kept for the caller's error text
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: file open (missing)\n");
  EXPECT_EQ(open_errno, ENOENT);
  EXPECT_EQ(s.fp, nullptr);
  EXPECT_EQ(s.path, "a");
  EXPECT_STREQ(s.mode, "rb");
}

TEST_F(FileStreamTest, ReopenHandsBufferedDataToTheSystemFirst) {
  FileStream s;
  ASSERT_EQ(s.Open("f", "wb"), 1);
  // No flush or close follows, so the bytes may still sit in the stream's buffer when Reopen is
  // called.
  ASSERT_EQ(s.Write("hello", 5), 5);
  ASSERT_EQ(s.Reopen("rb"), 1);
  EXPECT_STREQ(s.mode, "rb");
  EXPECT_EQ(s.path, "f");
  char back[6] = {};
  EXPECT_EQ(s.Read(back, 5), 5);
  EXPECT_STREQ(back, "hello");
}

TEST_F(FileStreamTest, FailedReopenLeavesItClosedAndNamesTheStoredPath) {
  FileStream s;
  ASSERT_EQ(s.Open("f", "wb"), 1);
  // With the name gone, "rb" has nothing to open and cannot create it.
  ASSERT_EQ(remove("f"), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(s.Reopen("rb"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: file open (f)\n");
  EXPECT_EQ(s.fp, nullptr);
  EXPECT_EQ(s.path, "f");
  EXPECT_STREQ(s.mode, "wb");
}

TEST_F(FileStreamTest, LongPathIsKeptWhole) {
  // A cut path would make Reopen open some other file than the one written.
  std::string name(250, 'n');
  // 501 characters in all, with each part below the usual 255-byte limit on a single name.
  std::string path = name + "/" + name;
  ASSERT_EQ(mkdir(name.c_str(), 0777), 0);
  FileStream s;
  ASSERT_EQ(s.Open(path.c_str(), "wb"), 1);
  EXPECT_EQ(s.path, path);
  // "rb+" does not create a file, so this succeeds only if the stored path still leads to the one
  // written.
  EXPECT_EQ(s.Reopen("rb+"), 1);
}

TEST_F(FileStreamTest, SizeIsMeasuredWithoutMovingAndRemeasuredWhileZero) {
  WriteFile("f", "");
  FileStream s;
  ASSERT_EQ(s.Open("f", "rb+"), 1);
  EXPECT_EQ(s.Size(), 0);
  ASSERT_EQ(s.Write("abcdef", 6), 6);
  EXPECT_EQ(s.Size(), 6);  // 0 meant "not measured", so it looked again
  ASSERT_EQ(s.Seek(2, SEEK_SET), 1);
  // The file is now 22 bytes long, so a fresh measurement would not give 6.
  WriteFile("f", "abcdef, and longer now");
  EXPECT_EQ(s.Size(), 6);  // cached
  char c = 0;
  ASSERT_EQ(s.Read(&c, 1), 1);
  EXPECT_EQ(c, 'c');  // the measurement left the position at 2
  s.Close();
  EXPECT_EQ(s.size, 0);
}

TEST_F(FileStreamTest, SeekAndSizePastFourGigabytes) {
  FileStream s;
  ASSERT_EQ(s.Open("sparse", "wb"), 1);
  // 5368709123, which would shrink to 1073741827 if cut to 32 bits.
  const int64_t far = (int64_t{5} << 30) + 3;
  ASSERT_EQ(s.Seek(far, SEEK_SET), 1);
  ASSERT_EQ(s.Write("z", 1), 1);
  ASSERT_EQ(s.Reopen("rb"), 1);
  EXPECT_EQ(s.Size(), far + 1);
  EXPECT_EQ(s.Seek(-1, SEEK_SET), 0);
}

TEST_F(FileStreamTest, CreateKeepsContentsUntilTruncate) {
  WriteFile("f", "precious");
  FileStream like;
  ASSERT_EQ(like.Open("f", "rb"), 1);
  FileStream s;
  ASSERT_EQ(s.Create("f", like), 1);
  EXPECT_STREQ(s.mode, "wb");
  EXPECT_EQ(ReadFile("f"), "precious");
  // -1 marks a file that already existed; a file made by Create gives a value of 0 or more.
  EXPECT_EQ(s.created_mode, -1);
  ASSERT_EQ(s.Truncate(3), 1);
  EXPECT_EQ(ReadFile("f"), "pre");
  ASSERT_EQ(s.Create("new", like), 1);
  EXPECT_TRUE(Exists("new"));
  EXPECT_GE(s.created_mode, 0);
}
