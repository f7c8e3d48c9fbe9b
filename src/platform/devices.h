// Disks and block devices: what they hold, and the claim that keeps
// other programs and file systems off them for the run.
#ifndef ZELBA_PLATFORM_DEVICES_H_
#define ZELBA_PLATFORM_DEVICES_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Returns how many bytes the file behind fp can hold from its start: the
// size of a block device or disk, or INT64_MAX for a file that grows as it
// is written.  Returns -1 when the system cannot tell (errno set).
int64_t Capacity(FILE* fp);

// The one byte HoldExclusive locks on Windows: past the largest position
// any copy can reach, so that the lock meets no lock another program takes
// on data and holds back no read or write of it (a locked byte cannot be
// read or written there).
constexpr uint64_t LOCKED_BYTE = INT64_MAX;

// Takes an exclusive lock of the file behind fp, without waiting, through
// a second stream on the same open file, so that the lock outlives fp
// being closed and opened again.  Only another copy meets the lock: on
// POSIX systems it is a flock of the whole file, which record locks
// (fcntl, lockf) never meet, so that only a program asking for the whole
// file with flock is kept out too; on Windows it is LOCKED_BYTE.  Reads,
// writes and other programs' locks of the data go on, this process's own
// through other streams included.  Where the file system has no locks,
// the stream is returned unlocked.  Returns the new stream, which the
// caller owns and keeps open for as long as the lock must hold, or null
// with errno EWOULDBLOCK when another holds the lock (another errno on
// other failures).
// A block device is moreover claimed for the stream's life: on Linux the
// second stream is a new, exclusive open of the device (by path where
// /proc is missing, and then only if it opens the same device); on
// Windows a volume in use is refused, and each volume of a whole disk
// (\\.\PhysicalDriveN) is locked and taken from its file system
// (TakeVolumes), since Windows refuses writes into a mounted volume.  One
// that is mounted, or that another program holds so, fails with EBUSY.
FILE* HoldExclusive(FILE* fp, const char* path);

// Returns true when path, as an open would follow it, leads to a regular
// file, or to nothing, on a file system that holds the
// system's device nodes (devtmpfs on Linux, told from the mount table): a
// file made there lives in memory, under a name that looks like a
// device's, and is gone at the next boot.  A missing name is judged by
// folder, the folder it would be made in.  False where the system cannot
// tell.
bool AmongDeviceNodes(const char* path, const char* folder);

// A file system mounted on a device.
struct DeviceMount {
  std::string device;  // as the mount table names it
  std::string point;   // where it is mounted
};

// Returns what is mounted, as this process's mount table shows it, on the
// block device behind fp or on any of its partitions: one entry for each
// such device, with the first place it is mounted on; on Windows, each
// volume of the whole disk behind fp that has a place (a drive letter or
// a folder), by its volume name.  Empty when nothing is, for a file that
// is no device, or where the system cannot tell.
std::vector<DeviceMount> MountsOn(FILE* fp);

// Returns true when writing through one stream can change what the other
// holds: both are open on one file, on one device through two nodes, on a
// disk and one of its partitions, on two stretches of one disk that
// overlap, or on a loop device and the file it keeps its bytes in (or
// another loop device over that file).  Told from the storage itself
// (partitions' places and loop devices' files as the system gives them),
// not from names.
bool SharesStorage(FILE* a, FILE* b);

// The rest is Windows', whose disks hold volumes that its file systems
// mount by themselves.

// A volume as Windows lists it.
struct Volume {
  std::string name;             // "\\?\Volume{...}\"
  std::string place;            // the first place it is mounted on ("E:\"), or ""
  std::vector<uint32_t> disks;  // the number of the disk each of its extents lies on
};

// Returns every volume the system lists, with its place and its extents'
// disks (none for a volume that tells none, such as a drive without its
// medium).
std::vector<Volume> ListVolumes();

// Returns the volumes that lie, whole or in part, on disk number disk, in
// the order given: those a write of the whole disk must first take from
// their file systems.
std::vector<Volume> VolumesOnDisk(const std::vector<Volume>& volumes, uint32_t disk);

// Locks each volume and then takes it from its file system
// (FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME), without waiting, and keeps
// it so until the process ends, when the system lets it go and mounts it
// again at its next use.  Returns the names of those that could not be
// locked (a file open there, a program holding it) or taken; then none of
// them is kept, and none is taken unless all could be locked.
std::vector<std::string> TakeVolumes(const std::vector<Volume>& volumes);

#endif  // ZELBA_PLATFORM_DEVICES_H_
