// The program's own arguments, standard streams and terminal.
#ifndef ZELBA_PLATFORM_CONSOLE_H_
#define ZELBA_PLATFORM_CONSOLE_H_

#include <cstddef>

// Replaces the arguments by the command line in UTF-8 where the system
// hands them over in another character set (Windows' ANSI code page, which
// cannot hold every name); elsewhere leaves them as they are.  The texts
// live until the process ends.
void ArgumentsInUtf8(int* argc, char*** argv);

// Opens each of the standard descriptors that is not open on the null
// device, so that no file the program opens can take its place; makes a
// write to a closed pipe, or past the file-size limit, fail instead of
// ending the process; and makes every progress line reach standard output
// when it is written, also through a pipe or into a log, not only on a
// terminal.  Returns false when a missing descriptor could not be opened.
bool GuardStandardStreams();

// Returns true when standard output is a terminal or console, where a
// line can be redrawn in place.
bool OutputIsTerminal();

// Writes the key prompt (given in Shift_JIS, len bytes) to standard
// output in the character set of the user's locale.  Falls back to the
// Shift_JIS bytes when the locale cannot show it or conversion fails.
void WritePrompt(const char* sjis, size_t len);

// Waits for one key on the terminal or console itself (not standard input),
// read raw so that Ctrl+C counts as a key; the rest of a multi-byte key is
// swallowed, modifier keys alone do not count, and the previous input mode
// is restored.  Returns at once when there is no terminal or console.
void WaitForKey();

#endif  // ZELBA_PLATFORM_CONSOLE_H_
