// The declared encoding of a document, the locale it selects, and
// wide-to-narrow conversion.
#include "config/encoding.h"

#include <unistd.h>

#include <cstring>

#include "platform/crt/locale.h"
#include "platform/crt/readfile.h"

namespace nodus {
namespace {

// The declaration is looked for in this many leading bytes.
constexpr std::size_t kHeadBytes = 63;
// A declared value opened in the head is read on to its closing quote up to
// here, so that a well-formed declaration is never refused for its length.
constexpr std::size_t kQuoteSearchBytes = kSniffHeadBytes;
constexpr char kMarker[] = "encoding=\"";
constexpr std::size_t kMarkerLength = sizeof kMarker - 1;
constexpr char kLatin1[] = "ISO-8859-1";
constexpr std::size_t kLatin1Length = sizeof kLatin1 - 1;

// The first `limit` bytes as text: they end at the first NUL.
std::size_t TextLength(const char* bytes, std::size_t limit) {
  const void* nul = std::memchr(bytes, '\0', limit);
  return nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes) : limit;
}

// Upper-cases a to z only; every other byte is compared as it is.
bool IsLatin1Name(const char* name, std::size_t length) {
  if (length != kLatin1Length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kLatin1[i]) return false;
  }
  return true;
}

// The declaration in `available` leading bytes of a document.
DeclaredEncoding DeclarationIn(const char* bytes, std::size_t available) {
  std::size_t head = TextLength(bytes, available < kHeadBytes ? available : kHeadBytes);
  const char* marker = nullptr;
  // Only where its first byte is: a call per position would cost a small
  // load more than the rest of its head.
  for (std::size_t at = 0; at + kMarkerLength <= head && !marker; ++at) {
    if (bytes[at] == kMarker[0] && std::memcmp(bytes + at, kMarker, kMarkerLength) == 0) {
      marker = bytes + at;
    }
  }
  if (marker) {
    const char* name = marker + kMarkerLength;
    std::size_t start = static_cast<std::size_t>(name - bytes);
    std::size_t searchable = available < kQuoteSearchBytes ? available : kQuoteSearchBytes;
    std::size_t rest = start < searchable ? TextLength(name, searchable - start) : 0;
    const void* quote = std::memchr(name, '"', rest);
    if (!quote) return DeclaredEncoding{-2, false};
    std::size_t nameLength = static_cast<std::size_t>(static_cast<const char*>(quote) - name);
    return DeclaredEncoding{0, IsLatin1Name(name, nameLength)};
  }
  // No declaration in the head counts as a declaration of anything else.
  return DeclaredEncoding{0, false};
}

}  // namespace

DeclaredEncoding ReadDeclaredEncoding(const char* path, const char* buffer, std::size_t length) {
  if (path) {
    // A plain descriptor: a stream would add a buffer and a status call to
    // every load for a single read.
    int fd = crt::OpenForReading(path);
    if (fd < 0) return DeclaredEncoding{-1, false};
    char head[kSniffHeadBytes];
    std::size_t n = 0;
    DeclaredEncoding declared = ReadDeclaredEncodingOfHead(fd, head, sizeof head, &n);
    ::close(fd);
    return declared;
  }
  if (!buffer) return DeclaredEncoding{-1, false};
  return DeclarationIn(buffer, length);
}

DeclaredEncoding ReadDeclaredEncodingOfHead(int fd, char* head, std::size_t capacity,
                                            std::size_t* n, bool* ended) {
  std::size_t available = 0;
  bool atEnd = false;
  // One read serves any file at least as long as the head; a shorter one
  // needs a second to see its end.
  while (available < kSniffHeadBytes) {
    ssize_t got = crt::ReadSome(fd, head + available, capacity - available);
    atEnd = got == 0;
    if (got <= 0) break;
    available += static_cast<std::size_t>(got);
  }
  *n = available;
  if (ended) *ended = atEnd;
  return DeclarationIn(head, available);
}

int32_t SelectLocaleFor(DeclaredEncoding declared) {
  if (declared.status == 0 && !declared.latin1) crt::SelectChineseLocale();
  return declared.status;
}

bool WideToNarrow(const char16_t* units, std::size_t count, crt::NarrowBuffer* out) {
  if (crt::CurrentNarrowCodePage() == crt::NarrowCodePage::kGbk) {
    return crt::WideToGbk(units, count, out);
  }
  return crt::WideToCodeset(units, count, crt::CurrentCodeset(), out);
}

void NarrowConverter::Capture() {
  gbk_ = crt::CurrentNarrowCodePage() == crt::NarrowCodePage::kGbk;
  const char* codeset = crt::CurrentCodeset();
  std::size_t n = std::strlen(codeset);
  if (n >= kMaxCodesetName) n = 0;
  std::memcpy(codeset_, codeset, n);
  codeset_[n] = '\0';
  captured_ = true;
}

bool NarrowConverter::Convert(const char16_t* units, std::size_t count,
                              crt::NarrowBuffer* out) const {
  if (!captured_) return WideToNarrow(units, count, out);
  if (gbk_) return crt::WideToGbk(units, count, out);
  return crt::WideToCodeset(units, count, codeset_[0] ? codeset_ : nullptr, out);
}

bool NarrowConverter::ConvertNonAscii(const char* text, std::size_t n, sax::Utf16Buffer* scratch,
                                      crt::NarrowBuffer* out) const {
  // GBK straight from UTF-8; any other code page through iconv, from UTF-16.
  if (captured_ && gbk_) return crt::Utf8ToGbk(text, n, out);
  scratch->Clear();
  if (!scratch->AppendUtf8(text, n)) {
    out->length = 0;
    if (out->bytes) out->bytes[0] = '\0';
    return false;
  }
  return Convert(scratch->data(), scratch->size(), out);
}

}  // namespace nodus
