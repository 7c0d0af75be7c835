// Narrow and wide output to stdout through one stream.
#include "platform/crt/console.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace nodus::crt {

void PrintToStdout(const char* bytes, std::size_t length) {
  if (std::fwide(stdout, 0) <= 0) {
    std::fwrite(bytes, 1, length, stdout);
    return;
  }
  std::mbstate_t state{};
  for (std::size_t i = 0; i < length;) {
    wchar_t wide;
    std::size_t used = std::mbrtowc(&wide, bytes + i, length - i, &state);
    if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2)) {
      // Not decodable under this locale: show the byte as unknown.
      wide = L'?';
      used = 1;
      state = std::mbstate_t{};
    } else if (used == 0) {
      used = 1;  // an embedded NUL
    }
    std::fputwc(wide, stdout);
    i += used;
  }
}

void PrintToStdout(const char* text) { PrintToStdout(text, std::strlen(text)); }

}  // namespace nodus::crt
