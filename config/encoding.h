// The start of every XML load: the encoding a document declares and the
// locale it selects; and the conversion of the reader's UTF-16 text into the
// narrow strings that nodes hold.
#ifndef NODUS_CONFIG_ENCODING_H
#define NODUS_CONFIG_ENCODING_H

#include <cstddef>
#include <cstdint>

#include "platform/crt/codepage.h"
#include "platform/sax/utf16.h"

namespace nodus {

// What the head of a document declares: whether a load may go on, and
// whether its encoding is ISO-8859-1.
struct DeclaredEncoding {
  // 0 when the load may go on, -1 when the file cannot be opened (or no
  // source is given), -2 when the declared value is not closed by a double
  // quote within the first 1024 bytes.
  int32_t status;
  // The name (`encoding="..."` in the first 63 bytes) is ISO-8859-1 in any
  // letter case. A head without a declaration declares anything else.
  bool latin1;
};

// Reads the encoding that a document declares from the file at `path`, or,
// when `path` is null, from the `length` bytes at `buffer`. Changes nothing.
DeclaredEncoding ReadDeclaredEncoding(const char* path, const char* buffer, std::size_t length);
// The bytes ReadDeclaredEncoding looks at, at most: a head of this size holds them.
constexpr std::size_t kSniffHeadBytes = 1024;
// ReadDeclaredEncoding of the file open at `fd`, whose first bytes it reads
// into `head` (room for `capacity` >= kSniffHeadBytes; `*n` of them, fewer
// only at the end of the file or on a read error), so that the parse that
// follows takes them from there and reads on from the descriptor: the file
// is read once. `*ended`, when `ended` is not null, tells whether a read
// found the end of the file. Status -2 as above; 0 otherwise.
DeclaredEncoding ReadDeclaredEncodingOfHead(int fd, char* head, std::size_t capacity,
                                            std::size_t* n, bool* ended = nullptr);

// The locale step of an XML load, after reading its declaration: unless the
// document declares ISO-8859-1, GBK becomes the process's narrow code page
// (crt::SelectChineseLocale); a status other than 0 leaves the locale
// untouched. Returns the status, so that a load reads, selects and decides
// whether to go on in one expression.
int32_t SelectLocaleFor(DeclaredEncoding declared);

// Converts `count` UTF-16 units (not NUL-terminated) into `out` in the narrow
// code page in force, whole: out->length is the number of bytes produced and
// a NUL follows them. A character the code page lacks becomes '?'. False only
// when `out` cannot grow. Allocation-free once `out` is large enough.
bool WideToNarrow(const char16_t* units, std::size_t count, crt::NarrowBuffer* out);

// WideToNarrow with the choice of code page made once: a load selects its
// locale before it parses and converts its whole tree under the code page in
// force as it starts, whatever another thread's load selects meanwhile. (And
// asking the locale for every string would cost more than converting it.)
class NarrowConverter {
 public:
  // Takes the code page in force now, by name: a locale selected later does
  // not change what this converter writes.
  void Capture();
  bool Convert(const char16_t* units, std::size_t count, crt::NarrowBuffer* out) const;
  // The same for `n` bytes of well-formed UTF-8; `scratch` holds the UTF-16
  // form on the way when the text is not plain ASCII and the code page is
  // not GBK.
  bool ConvertUtf8(const char* text, std::size_t n, sax::Utf16Buffer* scratch,
                   crt::NarrowBuffer* out) const {
    // Both captured conversions copy ASCII as it is.
    if (captured_) {
      crt::AsciiCopy copied = crt::CopyAsciiToNarrow(text, n, out);
      if (copied != crt::AsciiCopy::kNotAscii) return copied == crt::AsciiCopy::kCopied;
    }
    return ConvertNonAscii(text, n, scratch, out);
  }
  // The narrow form of the `n` bytes of UTF-8 at `text`: `text` itself
  // (terminated as it was, or not) when it is already that, else converted
  // into `out` (out->length bytes and a NUL); null when `out` cannot grow.
  // For names and attribute values, which are short and mostly ASCII.
  const char* NarrowName(const char* text, std::size_t n, sax::Utf16Buffer* scratch,
                         crt::NarrowBuffer* out) const {
    if (IsNarrowAlready(text, n)) return text;
    return ConvertUtf8(text, n, scratch, out) ? out->bytes : nullptr;
  }
  // Whether the `n` bytes of UTF-8 at `text` are their own narrow form
  // (ASCII under a captured code page), so that they need no copy at all.
  bool IsNarrowAlready(const char* text, std::size_t n) const {
    return captured_ && crt::IsAsciiText(text, n);
  }

 private:
  // Code set names are short ("ANSI_X3.4-1968", "ISO-8859-15"); a longer
  // one is converted as if it had no characters beyond ASCII.
  static constexpr std::size_t kMaxCodesetName = 64;

  // ConvertUtf8 of text that is not plain ASCII.
  bool ConvertNonAscii(const char* text, std::size_t n, sax::Utf16Buffer* scratch,
                       crt::NarrowBuffer* out) const;

  bool gbk_ = false;
  bool captured_ = false;
  char codeset_[kMaxCodesetName] = {};
};

}  // namespace nodus

#endif  // NODUS_CONFIG_ENCODING_H
