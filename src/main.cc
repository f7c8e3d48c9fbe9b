// zelba: copy one file into the current directory and prove every block of
// the copy by reading it back from the file.

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "command_line.h"
#include "platform.h"
#include "verify_block.h"
#include "wrappers/file_stream.h"
#include "wrappers/work_buffer.h"
#include "zelba.h"

struct AppInfo {
  AppInfo() : usage(nullptr) {}
  const char* usage;
};

static AppInfo app_info;

// "Please press any key", in Shift_JIS, the encoding of the consoles the
// command was first written for.
static const char KEY_PROMPT[] =
    "\x89\xBD\x82\xA9\x83\x4C\x81\x5B\x82\xF0\x89\x9F\x82\xB5\x82\xC4"
    "\x82\xAD\x82\xBE\x82\xB3\x82\xA2\n";

[[noreturn]] static void ExitWithUsage() {
  fprintf(stderr, "Usage: %s\n", app_info.usage);
  WritePrompt(KEY_PROMPT, sizeof(KEY_PROMPT) - 1);
  WaitForKey();
  exit(FAILURE_STATUS);
}

// Refuses a file opened fine but whose size cannot be told or that cannot
// hold a copy (a folder, pipe, socket or character device), in the same
// words as a failed open.
static void CheckMeasurable(const FileStream& file) {
  int reason = UnmeasurableReason(file.fp);
  if (reason == 0) return;
  errno = reason;
  ExitWithFileError("open", file.path.c_str());
}

// Fills the work buffer with the next length bytes of the source; a
// source that fails or ends early ends the run, since a block that was not
// read must not be written.
static void ReadBlock(FileStream& source, unsigned char* data, uint32_t length) {
  if (source.Read(data, length) == length) return;
  if (ferror(source.fp)) ExitWithFileError("read", source.path.c_str());
  fprintf(stderr, "%s: unexpected end of file\n", source.path.c_str());
  exit(FAILURE_STATUS);
}

// Copies one block of the source, which starts at source_pos, to offset in
// the destination, with one rewrite when the first copy does not compare.
static void CopyBlock(FileStream& source, FileStream& dest, unsigned char* data,
                      uint32_t length, int64_t source_pos, int64_t offset) {
  ReadBlock(source, data, length);
  fputs("Reading...\n", stdout);
  int cause = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    dest.error = 0;
    // Zeros go down as holes the first time; a rewrite writes every byte.
    if (attempt > 0)
      dest.Write(data, length);
    else if (dest.WriteSparse(data, length) < 0)
      ExitWithFileError("seek", dest.path.c_str());
    fputs("Writing...\n", stdout);
    if (VerifyBlock(data, dest, length, offset)) return;
    if (dest.error != 0) cause = dest.error;
  }
  fprintf(stderr, "COMPARE ERROR!! [%08" PRIX64 "-%08" PRIX64 "]\n", source_pos,
          source_pos + length - 1);
  // A block the system refused is not a faulty medium: say why.
  if (cause != 0) {
    errno = cause;
    perror(dest.path.c_str());
  }
  exit(FAILURE_STATUS);
}

[[noreturn]] static void ExitWithBadOffset(const char* text) {
  fprintf(stderr, "Error: invalid offset (%s)\n", text);
  exit(FAILURE_STATUS);
}

// The last block must have reached the end of the source: a file that
// held more than its size said (a /proc file, or one that grew while it
// was copied) has not been copied whole.
static void CheckSourceEnded(FileStream& source) {
  unsigned char extra;
  const bool more = source.Read(&extra, 1) != 0;
  if (ferror(source.fp)) ExitWithFileError("read", source.path.c_str());
  if (!more) return;
  fprintf(stderr, "%s: file is longer than its measured size\n", source.path.c_str());
  exit(FAILURE_STATUS);
}

// Checked on the open files, before anything is truncated or written:
// copying a file onto itself would destroy it.
static void CheckNotSource(const FileStream& source, const FileStream& dest) {
  if (!SameFile(source.fp, dest.fp)) return;
  fprintf(stderr, "Error: source and destination are the same file (%s)\n",
          dest.path.c_str());
  exit(FAILURE_STATUS);
}

// Progress or a message written into the source or the copy would change
// it, so a file that is also where the output goes is refused.  When it is
// standard error even the refusal would land in it, so the status alone
// tells.
static void CheckNotOutput(const FileStream& file, const char* role) {
  if (SameFile(stderr, file.fp)) exit(FAILURE_STATUS);
  if (!SameFile(stdout, file.fp)) return;
  fprintf(stderr, "Error: %s is also standard output (%s)\n", role, file.path.c_str());
  exit(FAILURE_STATUS);
}

// Two copies into one file at once would leave it matching neither.
static void LockOrExit(FileStream& dest) {
  if (dest.Lock()) return;
  // The lock is held through a second handle on the copy: its failure
  // reads as a failed open.
  if (errno != EWOULDBLOCK) ExitWithFileError("open", dest.path.c_str());
  fprintf(stderr, "Error: destination is in use by another copy (%s)\n",
          dest.path.c_str());
  exit(FAILURE_STATUS);
}

// Each proved block is on the storage, but the copy's size, and for a new
// copy its entry in the folder, may still be only in the system's memory.
static void MakeDurable(FileStream& dest) {
  if (SyncFile(dest.fp) == 0 && (dest.created_mode < 0 || SyncCurrentFolder() == 0)) return;
  ExitWithFileError("sync", dest.path.c_str());
}

int main(int argc, char** argv) {
  app_info.usage = "zelba srcfile [dst-offs]\n\t copy srcfile to current-directory\n";
  if (!GuardStandardStreams()) exit(FAILURE_STATUS);
  ArgumentsInUtf8(&argc, &argv);
  if (argc != 2 && argc != 3) ExitWithUsage();

  WorkBuffer buffer;
  if (buffer.Allocate(BLOCK_SIZE) == nullptr) {
    fputs("Error: ", stderr);
    fputs("Can't allocated work memory.\n", stderr);
    WaitForKey();
    exit(FAILURE_STATUS);
  }

  FileStream source;
  if (!source.Open(argv[1], "rb")) ExitWithSystemError(argv[1]);
  CheckMeasurable(source);
  CheckNotOutput(source, "source");
  const int64_t n = source.Size();
  if (n < 0) ExitWithFileError("seek", argv[1]);

  const bool in_place = argc == 3;
  int64_t offset = 0;
  if (in_place && (!ParseOffset(argv[2], &offset) || offset > INT64_MAX - n))
    ExitWithBadOffset(argv[2]);

  // The name has no directory part, so the copy lands in the current one.
  const char* name = DestinationName(argv[1]);
  FileStream dest;
  if (!(in_place ? dest.Open(name, "rb+") : dest.Create(name))) {
    if (!in_place && errno == EEXIST) {
      fprintf(stderr, "%s: not writing through a dangling symbolic link\n", name);
      exit(FAILURE_STATUS);
    }
    ExitWithSystemError(name);
  }
  CheckMeasurable(dest);
  CheckNotSource(source, dest);
  CheckNotOutput(dest, "destination");
  LockOrExit(dest);
  if (in_place && !dest.Seek(offset, SEEK_SET)) ExitWithFileError("seek", name);

  const int64_t whole_blocks = n / BLOCK_SIZE;
  const uint32_t remainder = static_cast<uint32_t>(n % BLOCK_SIZE);
  for (int64_t k = 0; k < whole_blocks; ++k) {
    CopyBlock(source, dest, buffer.data, BLOCK_SIZE, k * BLOCK_SIZE, offset);
    offset += BLOCK_SIZE;
  }
  if (remainder != 0)
    CopyBlock(source, dest, buffer.data, remainder, whole_blocks * BLOCK_SIZE,
              offset);
  CheckSourceEnded(source);
  // Cut only now, after the copy was proved: a copy that is the source
  // under a name the identity check cannot see through (an overlay mount)
  // has then only had its own bytes written over it.
  if (!in_place && !dest.Truncate(n)) ExitWithSystemError(name);
  if (dest.created_mode >= 0 && !dest.GiveCreatedMode()) ExitWithSystemError(name);
  MakeDurable(dest);

  dest.Close();
  source.Close();
  buffer.Release();
  return 0;
}
