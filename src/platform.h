// Everything that depends on the operating system: the terminal, file
// identity, 64-bit positions, and how a file is created without losing
// what it holds.  The driver and the verification only see these calls.
#ifndef ZELBA_PLATFORM_H_
#define ZELBA_PLATFORM_H_

#include <cstdint>
#include <cstdio>

// Returns the stream's position, or -1 when the system cannot tell it.
int64_t TellPosition(FILE* fp);

// Moves the stream to offset relative to origin (SEEK_SET, SEEK_CUR,
// SEEK_END).  Returns 0 on success, -1 on failure (errno is set).
int SeekPosition(FILE* fp, int64_t offset, int origin);

// Opens path for writing, creating it when it does not exist but keeping
// what an existing file holds, so that the caller can look at what it
// opened before anything is lost.  Returns a stream the caller owns, or
// null (errno set).
FILE* OpenForCreate(const char* path);

// Empties the file behind fp when it is a regular file; other kinds of
// file (devices, pipes) are left as they are, as a truncating open would.
// Returns 0 on success, -1 on failure (errno set).
int TruncateFile(FILE* fp);

// Returns true when both streams are open on the same file.
bool SameFile(FILE* a, FILE* b);

// Returns 0 when seeking to the end of fp tells its size (a regular file or
// a block device); otherwise the error number that says why not (EISDIR
// for a directory, ESPIPE for a pipe, socket or character device).
int UnmeasurableReason(FILE* fp);

// Makes every progress line reach standard output when it is written, also
// through a pipe or into a log file, not only on a terminal.
void ShowOutputPromptly();

// Writes the key prompt (given in Shift_JIS, len bytes) to standard
// output in the character set of the user's locale.  Falls back to the
// Shift_JIS bytes when the locale cannot show it or conversion fails.
void WritePrompt(const char* sjis, size_t len);

// Waits for one key on the terminal or console itself (not standard input),
// read raw so that Ctrl+C counts as a key; the rest of a multi-byte key is
// swallowed, modifier keys alone do not count, and the previous input mode
// is restored.  Returns at once when there is no terminal or console.
void WaitForKey();

#endif  // ZELBA_PLATFORM_H_
