#include "platform/windows_names.h"

#include <errno.h>
#include <io.h>
#include <string.h>

// Names travel inside the program as UTF-8 and reach the system as UTF-16,
// so that any name works whatever the ANSI code page.  Windows names may
// hold unpaired surrogates, which UTF-8 cannot spell; they are carried as
// the three bytes UTF-8 would give that code point, so that every name
// comes back to the system exactly as it was given, and never as another.
std::string Narrow(const wchar_t* wide) {
  std::string out;
  for (const wchar_t* p = wide; *p != 0; ++p) {
    uint32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (*++p - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The reverse of Narrow.  A byte that starts no sequence, or a sequence
// cut short, stands for itself as a code unit; the system then finds no
// such name rather than another.
std::wstring Widen(const char* text, size_t n) {
  std::wstring out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + n;
  while (p < end) {
    int extra = *p >= 0xF8 ? 0 : *p >= 0xF0 ? 3 : *p >= 0xE0 ? 2 : *p >= 0xC0 ? 1 : 0;
    uint32_t c = extra == 0 ? *p : *p & (0x3F >> extra);
    int i = 1;
    for (; i <= extra && p + i < end && (p[i] & 0xC0) == 0x80; ++i) c = c << 6 | (p[i] & 0x3F);
    if (i <= extra) c = *p, i = 1;
    p += i;
    if (c >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

std::wstring Widen(const char* text) { return Widen(text, strlen(text)); }

HANDLE HandleOf(FILE* fp) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fp)));
}

// The C library's errors for what a flush or a read of the storage
// reports, so that the message names the cause.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    default:
      // The device's own failures come in many codes (not ready, CRC,
      // gone, I/O device error): to the user each is a failed transfer.
      return EIO;
  }
}
