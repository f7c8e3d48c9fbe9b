// What the Windows files of the platform layer share: names between UTF-8
// and the system's UTF-16, the handle behind a stream, and the C library's
// error for a system error.
#ifndef ZELBA_PLATFORM_WINDOWS_NAMES_H_
#define ZELBA_PLATFORM_WINDOWS_NAMES_H_

#include <cstddef>
#include <cstdio>
#include <string>

#include <windows.h>

// Returns the UTF-8 spelling of a UTF-16 name, unpaired surrogates kept.
std::string Narrow(const wchar_t* wide);

// Returns the UTF-16 name that the first n bytes of text spell, as Narrow
// would give them back.
std::wstring Widen(const char* text, size_t n);
std::wstring Widen(const char* text);

// The system's handle of the file behind fp.
HANDLE HandleOf(FILE* fp);

// The C library's error for what a flush or a read of the storage reports.
int ErrnoOf(DWORD error);

#endif  // ZELBA_PLATFORM_WINDOWS_NAMES_H_
