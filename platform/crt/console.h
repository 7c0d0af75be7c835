// Printing to standard output so that every piece appears in the order it
// was made, whatever orientation the host gave stdout.
#ifndef NODUS_PLATFORM_CRT_CONSOLE_H
#define NODUS_PLATFORM_CRT_CONSOLE_H

#include <cstddef>

namespace nodus::crt {

// Writes `length` narrow bytes (in the narrow code page in force) to stdout.
// On a byte-oriented or unoriented stream the bytes go out as they are; on a
// stream the host made wide-oriented, where glibc refuses bytes, they are
// decoded under the current locale and written as wide characters.
void PrintToStdout(const char* bytes, std::size_t length);
// The same for a NUL-terminated text.
void PrintToStdout(const char* text);

}  // namespace nodus::crt

#endif  // NODUS_PLATFORM_CRT_CONSOLE_H
