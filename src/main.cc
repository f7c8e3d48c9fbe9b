// zelba: copy one file into the current directory and prove every block of
// the copy by reading it back from its storage.

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.h"
#include "copy_blocks.h"
#include "platform/console.h"
#include "platform/devices.h"
#include "platform/files.h"
#include "platform/interrupts.h"
#include "platform/storage.h"
#include "progress.h"
#include "source.h"
#include "verify_block.h"
#include "witness_blocks.h"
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

// Every form of the command and every option, one line each.
static const char HELP[] =
    "Usage: zelba [-d] [--progress] [-o DEST] [--] srcfile [dst-offs]\n"
    "       zelba --help\n"
    "       zelba --version\n"
    "Copies srcfile and proves every block by reading it back from the storage.\n"
    "  srcfile              the file to copy, to ./<its name> unless -o names DEST\n"
    "  dst-offs             write into the existing destination from this byte on\n"
    "  -o, --output DEST    the destination: a file, new or existing, or a device\n"
    "  --output=DEST        the same\n"
    "  -d, --decompress     write the image a .xz, .gz, .zst or .bz2 srcfile holds,\n"
    "                       to ./<its name less the suffix> unless -o names DEST\n"
    "  --progress           one status line instead of the trail of each block\n"
    "  --                   ends the options: what follows is srcfile [dst-offs]\n"
    "  --help               show this text\n"
    "  --version            show the version\n";

// --help and --version answer on standard output and end the run there,
// without a key wait: nothing went wrong.  The status is 0 only when the
// answer could be written.
static void AnswerHelpOrVersion(Request request) {
  if (request == Request::COPY || request == Request::USAGE) return;
  if (request == Request::HELP)
    fputs(HELP, stdout);
  else
    puts("zelba " ZELBA_VERSION);
  exit(fflush(stdout) == 0 && !ferror(stdout) ? 0 : FAILURE_STATUS);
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

// A medium that holds less than it claims and wraps its addresses lays
// later blocks over earlier ones once those were proved.  The witnesses
// are read back from the storage once more; one that changed is not
// rewritten, since the rewrite would land on the same place and destroy
// the block that lies there now.
static void CheckWitnessesHeld(FileStream& dest, const WitnessBlocks& witnesses,
                               int64_t start, int64_t n) {
  for (int64_t k = witnesses.Next(-1); k >= 0; k = witnesses.Next(k)) {
    dest.error = 0;
    const uint32_t length = BlockLength(n, k);
    if (StillOnStorage(dest, length, start + k * BLOCK_SIZE, witnesses.DigestOf(k))) continue;
    PrintFailedRange(k * BLOCK_SIZE, length);
    if (dest.error != 0) {
      errno = dest.error;
      ExitWithSystemError(dest.path.c_str());
    }
    fprintf(stderr, "Error: the copy changed on its storage after it was proved (%s)\n",
            dest.path.c_str());
    exit(FAILURE_STATUS);
  }
}

// An offset that names a file or device is the order of dd, destination
// last: the refusal says how this command names it.
[[noreturn]] static void ExitWithBadOffset(const char* text, const char* srcfile) {
  fprintf(stderr, "Error: invalid offset (%s)\n", text);
  FILE* named = OpenStream(text, "rb");
  if (named != nullptr && UnmeasurableReason(named) == 0)
    fprintf(stderr, "%s: to write onto it, name it with -o: zelba -o %s %s\n", text, text,
            srcfile);
  if (named != nullptr) fclose(named);
  exit(FAILURE_STATUS);
}

// A name among the device nodes that leads to no device (a mistyped
// /dev/sdy, a partition not made yet) would become a file in memory: the
// run would end well, and the stick would hold nothing.
static void CheckNamesDevice(const char* name) {
  if (!AmongDeviceNodes(name, FolderOf(name).c_str())) return;
  errno = ENODEV;
  ExitWithFileError("open", name);
}

// Checked on the open files, before anything is truncated or written:
// copying a file onto itself, or onto a device whose storage holds it,
// would destroy it.
static void CheckNotSource(const FileStream& source, const FileStream& dest) {
  if (!SharesStorage(source.fp, dest.fp)) return;
  fprintf(stderr, "Error: source and destination are the same file (%s)\n",
          dest.path.c_str());
  exit(FAILURE_STATUS);
}

// Progress or a message written into the source or the copy would change
// it, so a file whose storage is also where the output goes, by whatever
// node (a partition of the disk, a loop device over the file), is
// refused.  When it is
// standard error even the refusal would land in it, so the status alone
// tells.
static void CheckNotOutput(const FileStream& file, const char* role) {
  if (SharesStorage(stderr, file.fp)) exit(FAILURE_STATUS);
  if (!SharesStorage(stdout, file.fp)) return;
  fprintf(stderr, "Error: %s is also standard output (%s)\n", role, file.path.c_str());
  exit(FAILURE_STATUS);
}

// A device that is mounted, or that another program claimed, is named
// with what holds it, as far as the system tells.
[[noreturn]] static void ExitWithHolders(const FileStream& dest) {
  fprintf(stderr, "Error: file open (%s)\n", dest.path.c_str());
  perror(dest.path.c_str());
  const std::vector<DeviceMount> mounts = MountsOn(dest.fp);
  for (const DeviceMount& m : mounts)
    fprintf(stderr, "%s is mounted on %s\n", m.device.c_str(), m.point.c_str());
  if (mounts.empty()) fprintf(stderr, "%s is held by another program\n", dest.path.c_str());
  exit(FAILURE_STATUS);
}

// Two copies into one file at once would leave it matching neither.
static void LockOrExit(FileStream& dest) {
  if (dest.Lock()) return;
  // The lock is held through a second handle on the copy: its failure
  // reads as a failed open.
  if (errno == EBUSY) ExitWithHolders(dest);
  if (errno != EWOULDBLOCK) ExitWithFileError("open", dest.path.c_str());
  fprintf(stderr, "Error: destination is in use by another copy (%s)\n",
          dest.path.c_str());
  exit(FAILURE_STATUS);
}

// A device holds no more than its size: a copy that would run past its
// end is refused before anything is written.  Returns the room.
static int64_t CheckRoom(const FileStream& dest, int64_t end) {
  const int64_t room = Capacity(dest.fp);
  if (room < 0) ExitWithFileError("seek", dest.path.c_str());
  if (end > room) ExitTooSmall(dest, room, end);
  return room;
}

// Each proved block is on the storage, but the copy's size, and for a new
// copy its entry in its folder, may still be only in the system's memory.
static void MakeDurable(FileStream& dest) {
  if (SyncFile(dest.fp) == 0 &&
      (dest.created_mode < 0 || SyncFolder(FolderOf(dest.path.c_str()).c_str(), dest.fp) == 0))
    return;
  ExitWithFileError("sync", dest.path.c_str());
}

int main(int argc, char** argv) {
  app_info.usage = "zelba srcfile [dst-offs]\n\t copy srcfile to current-directory\n";
  if (!GuardStandardStreams()) exit(FAILURE_STATUS);
  ArgumentsInUtf8(&argc, &argv);
  Options options;
  const Request request = TakeOptions(&argc, &argv, &options);
  AnswerHelpOrVersion(request);
  if (request == Request::USAGE || (argc != 2 && argc != 3)) ExitWithUsage();

  // The second buffer holds the next block, read, and where it may
  // written, while this one goes to the storage.
  WorkBuffer buffer;
  WorkBuffer ahead;
  if (buffer.Allocate(BLOCK_SIZE) == nullptr || ahead.Allocate(BLOCK_SIZE) == nullptr) {
    fputs("Error: ", stderr);
    fputs("Can't allocated work memory.\n", stderr);
    WaitForKey();
    exit(FAILURE_STATUS);
  }

  FileStream source;
  if (!source.Open(argv[1], "rb")) ExitWithSystemError(argv[1]);
  CheckMeasurable(source);
  CheckNotOutput(source, "source");
  // Told before the size is measured, so that no change after it goes
  // unseen.
  FileVersion version;
  if (TellVersion(source.fp, &version) != 0) ExitWithFileError("read", argv[1]);
  int64_t n = source.Size();
  if (n < 0) ExitWithFileError("seek", argv[1]);
  // What is copied is the image the file decodes to: of a size it may
  // record, and otherwise told only by its end (-1).
  Format format = Format::GZIP;
  if (options.decompress) format = LookAtImage(source, &n);
  const int64_t known = n < 0 ? 0 : n;

  const bool in_place = argc == 3;
  int64_t offset = 0;
  if (in_place && (!ParseOffset(argv[2], &offset) || offset > INT64_MAX - known))
    ExitWithBadOffset(argv[2], argv[1]);

  // Unless named, the copy lands in the current folder under the source's
  // own name, less the compressed file's suffix for its image.
  const std::string own_name = options.decompress ? ImageName(DestinationName(argv[1]))
                                                  : DestinationName(argv[1]);
  const char* name = options.output != nullptr ? options.output : own_name.c_str();
  CheckNamesDevice(name);
  FileStream dest;
  if (!(in_place ? dest.Open(name, "rb+") : dest.Create(name, source))) {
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
  const int64_t room = CheckRoom(dest, offset + known);
  if (in_place && !dest.Seek(offset, SEEK_SET)) ExitWithFileError("seek", name);

  // Held from before the status line, whose clearing at the exit must
  // come before the end by a signal.
  HoldInterrupts();
  if (options.progress) StartProgress(n, OutputIsTerminal());
  WitnessBlocks witnesses(n < 0 ? -1 : BlockCount(n));
  unsigned char* const buffers[2] = {buffer.data, ahead.data};
  Source blocks(source, version, n, options.decompress ? DecoderOrExit(format, source) : nullptr);
  n = CopyBlocks(blocks, dest, offset, room, buffers, &witnesses);
  CheckSourceUnchanged(source, version);
  blocks.CheckEnded();
  CheckWitnessesHeld(dest, witnesses, offset, n);
  CheckNotInterrupted(dest, n, n);
  // Cut only now, after the copy was proved: a copy that is the source
  // under a name the identity check cannot see through (an overlay mount)
  // has then only had its own bytes written over it.
  if (!in_place && !dest.Truncate(n)) ExitWithFileError("truncate", name);
  if (dest.created_mode >= 0 && !dest.GiveCreatedMode()) ExitWithFileError("mode", name);
  MakeDurable(dest);
  FinishProgress();

  dest.Close();
  source.Close();
  ahead.Release();
  buffer.Release();
  return 0;
}
