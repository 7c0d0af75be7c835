// The scanner: one walk over the document that delivers each piece of
// markup once it is found whole, with the character run before it, so that
// where the walk stops, everything delivered is what the XML library's path
// delivers before that point too.
#include "platform/sax/xmlscanner.h"

#include <libxml/uri.h>

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/sax/xmlrules.h"

namespace nodus::sax {
namespace {

// Limits of the XML library's path that the scanner stays well clear of, so
// that a document near one is that path's to judge and report: names of
// 50,000 bytes, values, comments and instructions of 10,000,000, start tags
// its look-ahead cannot hold.
constexpr std::size_t kMaxScannedNameBytes = 1000;
constexpr std::size_t kMaxScannedValueBytes = 1000000;
constexpr std::size_t kMaxScannedTagBytes = 1000000;
// A start tag with more attributes goes to the XML library, whose check for
// repeated names holds for any number of them; ours compares pairs.
constexpr std::size_t kMaxScannedAttributes = 32;
// The XML library's path refuses a document of more distinct names than a
// load may bring; a document that has met this many, counting every name
// it holds, goes there to be judged.
constexpr std::size_t kMaxScannedNames = kMaxDistinctNames;

const char kXmlPrefix[] = "xml";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool IsNameByte(unsigned char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Bytes that end a plain stretch of character data: markup, references,
// line ends to normalise, the start of "]]>", controls, and the lead bytes
// of the only well-formed UTF-8 that is no XML character (U+FFFE, U+FFFF,
// surrogates, which the decoder refuses anyway).
struct ByteClasses {
  bool textStop[256];
  bool valueStop[256];
  bool nameByte[256];
  bool space[256];
};

constexpr ByteClasses MakeByteClasses() {
  ByteClasses t{};
  for (int c = 0; c < 0x20; ++c) {
    t.textStop[c] = c != '\t' && c != '\n';
    t.valueStop[c] = true;
  }
  for (int c : {int{'<'}, int{'&'}, int{']'}, 0xED, 0xEF}) t.textStop[c] = true;
  for (int c : {int{'<'}, int{'&'}, int{'"'}, int{'\''}, 0xED, 0xEF}) t.valueStop[c] = true;
  for (int c : {int{' '}, int{'\t'}, int{'\n'}, int{'\r'}}) t.space[c] = true;
  for (int c = 0; c < 256; ++c) {
    t.nameByte[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                    (c >= '0' && c <= '9') || c == '-' || c == '.';
  }
  return t;
}
constexpr ByteClasses kBytes = MakeByteClasses();

#if defined(__SSE2__)
// Sixteen bytes at a time from `p`, while there are that many: where the
// first block with a byte `hits` marks has it, else the start of the last,
// shorter, stretch. The byte it stops at is one the caller's table stops at
// too, so the byte-wise loop after it ends there at once.
template <class Hits>
inline const char* SkipBlocks(const char* p, const char* end, Hits hits) {
  while (end - p >= 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (int mask = _mm_movemask_epi8(hits(b))) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
  return p;
}

inline __m128i EqualTo(__m128i b, char c) { return _mm_cmpeq_epi8(b, _mm_set1_epi8(c)); }

// What stops both text and values: markup, references, and the lead bytes
// looked at closer.
inline __m128i MarkupOrLead(__m128i b) {
  return _mm_or_si128(_mm_or_si128(EqualTo(b, '<'), EqualTo(b, '&')),
                      _mm_or_si128(EqualTo(b, static_cast<char>(0xED)), EqualTo(b, static_cast<char>(0xEF))));
}

// Bytes below 0x20.
inline __m128i Control(__m128i b) {
  return _mm_cmpeq_epi8(_mm_min_epu8(b, _mm_set1_epi8(0x1F)), b);
}
#endif

// The first byte from `p` on that ends a plain stretch of content: one of
// kBytes.textStop.
inline const char* SkipText(const char* p, const char* end) {
#if defined(__SSE2__)
  p = SkipBlocks(p, end, [](__m128i b) {
    // Controls, but for the TAB and LF of indentation.
    __m128i control = _mm_andnot_si128(_mm_or_si128(EqualTo(b, '\t'), EqualTo(b, '\n')), Control(b));
    return _mm_or_si128(MarkupOrLead(b), _mm_or_si128(EqualTo(b, ']'), control));
  });
#endif
  while (p < end && !kBytes.textStop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The same for an attribute value in `quote`s: the quote, markup,
// references, white space to normalise, controls, and the lead bytes
// looked at closer (kBytes.valueStop, less the other quote).
inline const char* SkipValue(const char* p, const char* end, char quote) {
#if defined(__SSE2__)
  p = SkipBlocks(p, end, [quote](__m128i b) {
    return _mm_or_si128(MarkupOrLead(b), _mm_or_si128(EqualTo(b, quote), Control(b)));
  });
#endif
  while (p < end && !kBytes.valueStop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Whether the UTF-8 character at `p` (a lead byte 0xED or 0xEF, with `left`
// bytes from it to the end) is an XML character.
bool IsCharAt(const char* p, std::size_t left) {
  if (left < 3) return false;
  auto b1 = static_cast<unsigned char>(p[1]);
  auto b2 = static_cast<unsigned char>(p[2]);
  if (static_cast<unsigned char>(p[0]) == 0xED) return b1 < 0xA0;  // no surrogate
  return !(b1 == 0xBF && (b2 == 0xBE || b2 == 0xBF));              // no U+FFFE, U+FFFF
}

// Appends the UTF-8 form of `c`.
std::size_t EncodeUtf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Appends one character of `n` bytes (at most four: a reference's, a line
// end), byte by byte: a general copy is no quicker for so few.
bool AppendCharacter(Utf8Buffer& buffer, const char* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!buffer.Append(bytes + i, 1)) return false;
  }
  return true;
}

bool Is(const char* p, std::size_t n, const char* what) {
  return n == std::strlen(what) && std::memcmp(p, what, n) == 0;
}

// Whether the reader's parser takes `n` bytes at `value` as the namespace
// name of a default declaration without a word: a URI reference that is
// absolute (a relative one draws a warning), neither of the two reserved
// names. Values holding a '&' are left to it: it checks them as it keeps
// them, references written back.
bool IsPlainDefaultNamespace(const char* value, std::size_t n) {
  if (n == 0) return true;
  if (std::memchr(value, '&', n) || !IsNamespaceName(value, n, false)) return false;
  char small[256];
  char* text = n < sizeof small ? small : static_cast<char*>(crt::Allocate(n + 1));
  if (!text) return false;
  std::memcpy(text, value, n);
  text[n] = '\0';
  xmlURIPtr uri = xmlParseURI(text);
  bool absolute = uri && uri->scheme;
  if (uri) xmlFreeURI(uri);
  if (text != small) crt::Free(text);
  return absolute;
}

}  // namespace

// One call's walk over a part of the document, on the scan's state.
class ScanPass {
  // An attribute of the start tag being scanned, by where its parts are.
  struct Attr {
    const char* name;  // the local name
    std::size_t nameLength;
    bool inXml;  // "xml:" before it
    const char* raw;  // the value as written, between its quotes
    std::size_t rawLength;
    bool plain;  // no reference or white space to rework
  };

 public:
  ScanPass(XmlScanner& scan, const char* data, std::size_t n, bool last, ScanSink& sink)
      : start_(data),
        p_(data),
        end_(data + n),
        last_(last),
        resume_(data),
        sink_(&sink),
        s_(scan),
        run_(scan.run_),
        values_(scan.values_) {}

  // True when the whole document was delivered; else stopped() tells a
  // delivery that ended from a document that is not the scanner's, or, for
  // a part before the last, from one that goes on.
  bool Document();
  bool stopped() const { return stopped_; }
  bool outOfMemory() const { return oom_; }
  // The bytes of the part delivered whole, up to a point the next part's
  // scan can begin at.
  std::size_t consumed() const { return static_cast<std::size_t>(resume_ - start_); }

 private:
  std::size_t Left() const { return static_cast<std::size_t>(end_ - p_); }
  bool Starts(const char* what) const {
    std::size_t n = std::strlen(what);
    return Left() >= n && std::memcmp(p_, what, n) == 0;
  }
  std::size_t SkipSpaces() {
    const char* start = p_;
    while (p_ < end_ && kBytes.space[static_cast<unsigned char>(*p_)]) ++p_;
    return static_cast<std::size_t>(p_ - start);
  }
  // An ASCII name without a colon, counted; its length, 0 when there is
  // none (or when the part ends in it, and the next may go on with it).
  // `*kept` is where it stays readable until the scan ends.
  std::size_t Name(const char** kept) {
    const char* start = p_;
    std::size_t n = ScanName();
    return n && Intern(start, n, kept) ? n : 0;
  }
  // The same, the name not yet counted.
  std::size_t ScanName() {
    const char* start = p_;
    if (p_ == end_ || !IsNameStart(static_cast<unsigned char>(*p_))) return 0;
    ++p_;
    while (p_ < end_ && kBytes.nameByte[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_ && !last_) return 0;
    std::size_t n = static_cast<std::size_t>(p_ - start);
    return n <= kMaxScannedNameBytes ? n : 0;
  }
  // The name of attribute `i` of a start tag whose element's names are
  // kept in `shape`: counted only when it is not the one the last tag of
  // that element had there.
  std::size_t ShapedName(XmlScanner::Shape& shape, std::size_t i);
  std::size_t Name() {
    const char* kept;
    return Name(&kept);
  }
  // Counts a name the parser interns, and gives where it stays readable
  // until the scan ends: false once there are more than it takes (or
  // memory is short).
  __attribute__((always_inline)) bool Intern(const char* name, std::size_t n, const char** kept) {
    if (!s_.inParts_) {
      *kept = name;
      return ++s_.namesMet_ <= kMaxScannedNames;
    }
    return Keep(name, n, kept);
  }
  bool Keep(const char* name, std::size_t n, const char** kept) {
    return s_.names_.Intern(name, n, kept) && s_.names_.count() <= kMaxScannedNames;
  }
  // A point the next part's scan may begin at: after a piece of markup,
  // with no character data pending.
  void Resume() { resume_ = p_; }
  bool XmlDeclaration();
  // White space, comments and instructions, and in the prolog one document
  // type declaration; stops at an element (*sawElement) or the end.
  bool Misc(bool prolog, bool* sawElement);
  bool Doctype();
  bool Quoted(bool pubid);
  bool Comment();
  bool Instruction();
  bool StartTag(bool* empty);
  bool EndTag();
  // The end of an element whose start tag ended in "/>".
  bool CloseEmpty();
  bool Content();
  bool Reference(char* out, std::size_t* n);
  bool CharacterData(const char* stop);
  bool CData();
  bool Value(char quote, Attr* attr);

  // The character run of the content being scanned: a slice of the
  // document while it is one, else in run_.
  void RunSlice(const char* from, std::size_t n);
  void RunBytes(const char* bytes, std::size_t n);
  // A piece of markup was found whole: the document has begun (its start
  // goes first), and the character run before the markup is complete.
  // False when the delivery ended.
  bool Commit();
  // A sink's answer: false (which ends the delivery) stops the scan.
  bool Emit(bool ok) { return ok || Stop(false); }
  bool Stop(bool outOfMemory) {
    stopped_ = true;
    oom_ = oom_ || outOfMemory;
    return false;
  }

  const char* const start_;
  const char* p_;
  const char* end_;
  const bool last_;
  const char* resume_;
  ScanSink* sink_;
  XmlScanner& s_;
  Utf8Buffer& run_;
  Utf8Buffer& values_;
  bool stopped_ = false;
  bool oom_ = false;
  const char* slice_ = nullptr;
  std::size_t sliceLength_ = 0;
  bool buffered_ = false;
  // One more than a tag may have: the last is where a namespace
  // declaration, or the attribute past the most, is read.
  Attr attrs_[kMaxScannedAttributes + 1];
};

bool ScanPass::Document() {
  using Phase = XmlScanner::Phase;
  if (s_.phase_ == Phase::kStart) {
    // Enough of the document to tell its byte order mark and declaration.
    if (!last_ && Left() < 6) return false;
    if (Left() >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    if (Starts("<?xml") && Left() > 5 && IsSpace(p_[5]) && !XmlDeclaration()) return false;
    s_.phase_ = Phase::kProlog;
    Resume();
  }
  if (s_.phase_ == Phase::kProlog) {
    bool sawElement = false;
    if (!Misc(true, &sawElement) || !sawElement) return false;
    bool empty;
    if (!StartTag(&empty) || (empty && !CloseEmpty())) return false;
    s_.phase_ = empty ? Phase::kEpilog : Phase::kContent;
    Resume();
  }
  if (s_.phase_ == Phase::kContent) {
    // Iterative: a start tag opens a level, which its end tag closes; the
    // content of each level goes on until the end tag.
    while (s_.depth_ > 0) {
      if (!Content() || !EndTag()) return false;
      Resume();
    }
    s_.phase_ = Phase::kEpilog;
  }
  bool sawElement = false;
  if (!Misc(false, &sawElement) || sawElement || p_ != end_ || !last_) return false;
  return Commit() && Emit(sink_->ScanEndDocument());
}

bool ScanPass::XmlDeclaration() {
  p_ += 5;
  SkipSpaces();
  auto equals = [&] {
    SkipSpaces();
    if (p_ == end_ || *p_ != '=') return false;
    ++p_;
    SkipSpaces();
    return true;
  };
  // A quoted value; its text and length.
  auto quoted = [&](const char** text, std::size_t* n) {
    if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return false;
    char quote = *p_++;
    const char* start = p_;
    while (p_ < end_ && *p_ != quote && *p_ != '<' && *p_ != '>') ++p_;
    if (p_ == end_ || *p_ != quote) return false;
    *text = start;
    *n = static_cast<std::size_t>(p_ - start);
    ++p_;
    return true;
  };
  const char* text;
  std::size_t n;
  // Only version 1.0: any other draws a word from the parser.
  if (!Starts("version")) return false;
  p_ += 7;
  if (!equals() || !quoted(&text, &n) || !Is(text, n, "1.0")) return false;
  std::size_t blanks = SkipSpaces();
  if (blanks && Starts("encoding")) {
    p_ += 8;
    if (!equals() || !quoted(&text, &n) || n == 0 || !IsNameStart(static_cast<unsigned char>(text[0])) ||
        text[0] == '_') {
      return false;
    }
    for (std::size_t i = 1; i < n; ++i) {
      auto c = static_cast<unsigned char>(text[i]);
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '_' || c == '-')) {
        return false;
      }
    }
    blanks = SkipSpaces();
  }
  if (blanks && Starts("standalone")) {
    p_ += 10;
    if (!equals() || !quoted(&text, &n) || !(Is(text, n, "yes") || Is(text, n, "no"))) return false;
    SkipSpaces();
  }
  if (!Starts("?>")) return false;
  p_ += 2;
  return true;
}

bool ScanPass::Misc(bool prolog, bool* sawElement) {
  for (;;) {
    SkipSpaces();
    if (p_ == end_) return true;
    if (*p_ != '<') return false;
    if (Starts("<!--")) {
      if (!Comment()) return false;
    } else if (Starts("<?")) {
      if (!Instruction()) return false;
    } else if (Starts("<!DOCTYPE")) {
      if (!prolog || s_.sawDoctype_ || !Doctype()) return false;
      s_.sawDoctype_ = true;
    } else {
      *sawElement = true;
      return true;
    }
    Resume();
  }
}

bool ScanPass::Quoted(bool pubid) {
  if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return false;
  char quote = *p_++;
  while (p_ < end_ && *p_ != quote) {
    auto c = static_cast<unsigned char>(*p_);
    if (pubid) {
      bool ok = c == ' ' || c == '\r' || c == '\n' || (c >= 'a' && c <= 'z') ||
                (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("-'()+,./:=?;!*#@$_%", c);
      if (!ok || c == 0) return false;
    } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      return false;
    } else if ((c == 0xED || c == 0xEF) && !IsCharAt(p_, Left())) {
      return false;
    }
    ++p_;
  }
  if (p_ == end_) return false;
  ++p_;
  return true;
}

bool ScanPass::Doctype() {
  // Only an external identifier, never read: no event, no declaration.
  p_ += 9;
  if (!SkipSpaces() || !Name()) return false;
  std::size_t blanks = SkipSpaces();
  if (blanks && (Starts("SYSTEM") || Starts("PUBLIC"))) {
    bool isPublic = *p_ == 'P';
    p_ += 6;
    if (!SkipSpaces() || !Quoted(isPublic)) return false;
    if (isPublic && (!SkipSpaces() || !Quoted(false))) return false;
    SkipSpaces();
  }
  if (p_ == end_ || *p_ != '>') return false;
  ++p_;
  return true;
}

bool ScanPass::Comment() {
  p_ += 4;
  const char* start = p_;
  for (;;) {
    if (p_ == end_ || static_cast<std::size_t>(p_ - start) > kMaxScannedValueBytes) return false;
    auto c = static_cast<unsigned char>(*p_);
    if (c == '-') {
      if (Left() < 2 || p_[1] != '-') {
        ++p_;
        continue;
      }
      if (Left() < 3 || p_[2] != '>') return false;
      p_ += 3;
      // Markup: it ends the character run before it.
      return Commit();
    }
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    if ((c == 0xED || c == 0xEF) && !IsCharAt(p_, Left())) return false;
    ++p_;
  }
}

bool ScanPass::Instruction() {
    p_ += 2;
  const char* target = p_;
  std::size_t targetLength = Name();
  if (!targetLength || (p_ < end_ && (*p_ == ':' || static_cast<unsigned char>(*p_) >= 0x80))) {
    return false;
  }
  // Targets beginning with "xml" in any case are reserved; the parser knows
  // two of them by name and has a word for any other.
  if (targetLength >= 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
      (target[2] | 0x20) == 'l' && !Is(target, targetLength, "xml-stylesheet") &&
      !Is(target, targetLength, "xml-model")) {
    return false;
  }
  if (Starts("?>")) {
    p_ += 2;
    return Commit() && Emit(sink_->ScanInstruction(target, targetLength, "", 0));
  }
  if (!SkipSpaces()) return false;
  const char* data = p_;
  bool crs = false;
  for (;;) {
    if (p_ == end_ || static_cast<std::size_t>(p_ - data) > kMaxScannedValueBytes) return false;
    auto c = static_cast<unsigned char>(*p_);
    if (c == '?' && Left() >= 2 && p_[1] == '>') break;
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    if ((c == 0xED || c == 0xEF) && !IsCharAt(p_, Left())) return false;
    crs |= c == '\r';
    ++p_;
  }
  std::size_t dataLength = static_cast<std::size_t>(p_ - data);
  p_ += 2;
    if (!Commit()) return false;
  if (!crs) return Emit(sink_->ScanInstruction(target, targetLength, data, dataLength));
  // Line ends as the parser gives them: CR LF and a lone CR are one LF.
  values_.Clear();
  for (std::size_t i = 0; i < dataLength; ++i) {
    char c = data[i];
    if (c == '\r') {
      c = '\n';
      if (i + 1 < dataLength && data[i + 1] == '\n') ++i;
    }
    if (!values_.Append(&c, 1)) return Stop(true);
  }
  return Emit(sink_->ScanInstruction(target, targetLength, values_.data(), values_.size()));
}

void ScanPass::RunSlice(const char* from, std::size_t n) {
  if (n == 0) return;
  if (!buffered_) {
    if (!slice_) {
      slice_ = from;
      sliceLength_ = n;
      return;
    }
    if (slice_ + sliceLength_ == from) {
      sliceLength_ += n;
      return;
    }
    run_.Clear();
    if (!run_.Append(slice_, sliceLength_)) oom_ = true;
    buffered_ = true;
  }
  if (!run_.Append(from, n)) oom_ = true;
}

void ScanPass::RunBytes(const char* bytes, std::size_t n) {
  if (!buffered_) {
    run_.Clear();
    if (slice_ && !run_.Append(slice_, sliceLength_)) oom_ = true;
    buffered_ = true;
  }
  if (!AppendCharacter(run_, bytes, n)) oom_ = true;
}

bool ScanPass::Commit() {
  if (!s_.begun_) {
    s_.begun_ = true;
    if (!Emit(sink_->ScanStartDocument())) return false;
  }
  if (oom_) return Stop(true);
  bool ok = true;
  if (buffered_) {
    if (run_.size()) ok = sink_->ScanCharacters(run_.data(), run_.size());
  } else if (slice_) {
    ok = sink_->ScanCharacters(slice_, sliceLength_);
  }
  slice_ = nullptr;
  sliceLength_ = 0;
  buffered_ = false;
  return Emit(ok);
}

bool ScanPass::Reference(char* out, std::size_t* n) {
  // At '&': a predefined entity or a character reference; any other entity
  // is undeclared here, which is the parser's to report.
  ++p_;
  if (p_ < end_ && *p_ == '#') {
    ++p_;
    bool hex = p_ < end_ && *p_ == 'x';
    if (hex) ++p_;
    char32_t value = 0;
    std::size_t digits = 0;
    for (; p_ < end_ && *p_ != ';'; ++p_, ++digits) {
      auto c = static_cast<unsigned char>(*p_);
      int d = c >= '0' && c <= '9'                 ? c - '0'
              : hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                    : -1;
      if (d < 0) return false;
      value = value * (hex ? 16 : 10) + static_cast<char32_t>(d);
      if (value > 0x10FFFF) return false;
    }
    if (p_ == end_ || digits == 0 || !IsXmlChar(value)) return false;
    ++p_;
    *n = EncodeUtf8(value, out);
    return true;
  }
  static const struct {
    const char* name;
    char c;
  } kPredefined[] = {{"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"quot;", '"'}, {"apos;", '\''}};
  for (const auto& e : kPredefined) {
    if (Starts(e.name)) {
      // The parser interns the entity's name.
      std::size_t length = std::strlen(e.name);
      const char* kept;
      if (!Intern(p_, length - 1, &kept)) return false;
      p_ += length;
      out[0] = e.c;
      *n = 1;
      return true;
    }
  }
  return false;
}

bool ScanPass::Content() {
  for (;;) {
    const char* start = p_;
    p_ = SkipText(p_, end_);
    RunSlice(start, static_cast<std::size_t>(p_ - start));
    if (p_ == end_) return false;
    auto c = static_cast<unsigned char>(*p_);
    if (c == '<') {
      if (Left() < 2) return false;
      char next = p_[1];
      if (next == '/') return true;
      if (next == '!') {
        if (Starts("<!--")) {
          if (!Comment()) return false;
          Resume();
        } else if (Starts("<![CDATA[")) {
          // Its text joins the run, which goes on.
          if (!CData()) return false;
        } else {
          return false;
        }
      } else if (next == '?') {
        if (!Instruction()) return false;
        Resume();
      } else {
        bool empty;
        if (!StartTag(&empty) || (empty && !CloseEmpty())) return false;
        Resume();
      }
    } else if (c == '&') {
      char bytes[4];
      std::size_t n;
      if (!Reference(bytes, &n)) return false;
      RunBytes(bytes, n);
    } else if (c == '\r') {
      ++p_;
      if (p_ < end_ && *p_ == '\n') ++p_;
      RunBytes("\n", 1);
    } else if (c == ']') {
      if (Starts("]]>")) return false;
      RunSlice(p_, 1);
      ++p_;
    } else if (c == 0xED || c == 0xEF) {
      if (!IsCharAt(p_, Left())) return false;
      RunSlice(p_, 1);
      ++p_;
    } else {
      return false;  // a control character
    }
  }
}

bool ScanPass::CData() {
  p_ += 9;
  const char* start = p_;
  for (;;) {
    if (p_ == end_) return false;
    auto c = static_cast<unsigned char>(*p_);
    if (c == ']' && Starts("]]>")) break;
    // The parser hands a section on as it stands, line ends too.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    if ((c == 0xED || c == 0xEF) && !IsCharAt(p_, Left())) return false;
    ++p_;
  }
  RunSlice(start, static_cast<std::size_t>(p_ - start));
  p_ += 3;
  return true;
}

bool ScanPass::Value(char quote, Attr* attr) {
  const char* start = p_;
  bool plain = true;
  for (;;) {
    p_ = SkipValue(p_, end_, quote);
    if (p_ == end_) return false;
    auto c = static_cast<unsigned char>(*p_);
    if (c == static_cast<unsigned char>(quote)) break;
    if (c == '<') return false;
    if (c == '&') {
      char bytes[4];
      std::size_t n;
      if (!Reference(bytes, &n)) return false;
      plain = false;
      continue;
    }
    if (c == '\t' || c == '\n' || c == '\r') {
      plain = false;
    } else if (c == '"' || c == '\'') {
      // The other quote.
    } else if (c == 0xED || c == 0xEF) {
      if (!IsCharAt(p_, Left())) return false;
    } else {
      return false;
    }
    ++p_;
  }
  attr->raw = start;
  attr->rawLength = static_cast<std::size_t>(p_ - start);
  attr->plain = plain;
  ++p_;
  return attr->rawLength <= kMaxScannedValueBytes;
}

bool ScanPass::StartTag(bool* empty) {
  const char* tagStart = p_;
  ++p_;
  const char* name = p_;
  const char* kept;
  std::size_t nameLength = Name(&kept);
  if (!nameLength || (p_ < end_ && (*p_ == ':' || static_cast<unsigned char>(*p_) >= 0x80))) {
    return false;
  }
  std::size_t count = 0;
  const char* ns = nullptr;
  std::size_t nsLength = 0;
  bool declares = false;
  bool nsPlain = true;
  const char* nsKept = "";
  // In parts, the element's attribute names are looked for first where its
  // last start tag had them.
  XmlScanner::Shape* shape = s_.inParts_ ? &s_.ShapeOf(kept) : nullptr;
  std::size_t index = 0;
  for (;;) {
    std::size_t blanks = SkipSpaces();
    if (p_ == end_) return false;
    if (*p_ == '>') {
      ++p_;
      *empty = false;
      break;
    }
    if (*p_ == '/') {
      if (Left() < 2 || p_[1] != '>') return false;
      p_ += 2;
      *empty = true;
      break;
    }
    if (!blanks) return false;
    const char* attrName = p_;
    std::size_t attrLength = shape ? ShapedName(*shape, index++) : Name();
    if (!attrLength) return false;
    bool inXml = false;
    bool isDefault = false;
    if (p_ < end_ && *p_ == ':') {
      // Only the xml prefix, which is always bound; any other is the
      // parser's to resolve.
      if (!Is(attrName, attrLength, kXmlPrefix)) return false;
      ++p_;
      attrName = p_;
      attrLength = Name();
      if (!attrLength) return false;
      inXml = true;
    } else if (Is(attrName, attrLength, "xmlns")) {
      if (declares) return false;
      isDefault = true;
    }
    if (p_ == end_ || *p_ == ':' || static_cast<unsigned char>(*p_) >= 0x80) return false;
    // Mostly name="value", with nothing to skip.
    if (*p_ != '=') {
      SkipSpaces();
      if (p_ == end_ || *p_ != '=') return false;
    }
    ++p_;
    if (p_ == end_) return false;
    if (*p_ != '"' && *p_ != '\'') {
      SkipSpaces();
      if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return false;
    }
    char quote = *p_++;
    // Made where it is kept: a copy of it, read back just after Value wrote
    // its parts, would wait on those writes.
    Attr& attr = attrs_[count];
    attr.name = attrName;
    attr.nameLength = attrLength;
    attr.inXml = inXml;
    if (!Value(quote, &attr)) return false;
    if (isDefault) {
      // The parser interns a declaration's namespace name too; the scan
      // keeps it for the element's content.
      if (attr.rawLength > kMaxScannedNameBytes || !Intern(attr.raw, attr.rawLength, &nsKept)) {
        return false;
      }
      declares = true;
      ns = attr.raw;
      nsLength = attr.rawLength;
      nsPlain = attr.plain;
      continue;
    }
    if (count == kMaxScannedAttributes) return false;
    for (std::size_t i = 0; i < count; ++i) {
      if (attrs_[i].inXml == inXml && attrs_[i].nameLength == attrLength &&
          crt::SameBytes(attrs_[i].name, attrName, attrLength)) {
        return false;  // repeated: the parser reports it
      }
    }
    // xml:space takes two values; the parser has a word for any other.
    if (inXml && Is(attrName, attrLength, "space") &&
        !(attr.plain && (Is(attr.raw, attr.rawLength, "default") ||
                         Is(attr.raw, attr.rawLength, "preserve")))) {
      return false;
    }
    ++count;
  }
  if (static_cast<std::size_t>(p_ - tagStart) > kMaxScannedTagBytes) return false;
  if (declares && !(nsPlain && IsPlainDefaultNamespace(ns, nsLength))) return false;
  int& depth = s_.depth_;
  if (depth == kMaxElementDepth) return false;  // the parser reports the nesting
  s_.open_[++depth] = XmlScanner::Open{kept, nameLength, declares};
  // The tag is whole: the run before it is complete.
  if (!Commit()) return false;
  // The values as the document means them: references replaced, white
  // space a space each. Offsets first, as the buffer may move.
  Utf8Attribute out[kMaxScannedAttributes];
  values_.Clear();
  std::size_t offsets[kMaxScannedAttributes];
  for (std::size_t i = 0; i < count; ++i) {
    const Attr& a = attrs_[i];
    if (a.plain) continue;
    offsets[i] = values_.size();
    const char* saved = p_;
    p_ = a.raw;
    const char* stop = a.raw + a.rawLength;
    while (p_ < stop) {
      char c = *p_;
      if (c == '&') {
        char bytes[4];
        std::size_t n = 0;
        Reference(bytes, &n);
        if (!AppendCharacter(values_, bytes, n)) return Stop(true);
        continue;
      }
      if (c == '\r' && p_ + 1 < stop && p_[1] == '\n') ++p_;
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
      if (!values_.Append(&c, 1)) return Stop(true);
      ++p_;
    }
    p_ = saved;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const Attr& a = attrs_[i];
    out[i].localName = a.name;
    out[i].localNameLength = a.nameLength;
    if (a.plain) {
      out[i].value = a.raw;
      out[i].valueLength = a.rawLength;
    } else {
      std::size_t until = values_.size();
      for (std::size_t j = i + 1; j < count; ++j) {
        if (!attrs_[j].plain) {
          until = offsets[j];
          break;
        }
      }
      out[i].value = values_.data() + offsets[i];
      out[i].valueLength = until - offsets[i];
    }
  }
  return Emit(sink_->ScanStartElement(name, nameLength, out, count, declares ? ns : nullptr,
                                      declares ? nsLength : 0));
}

std::size_t ScanPass::ShapedName(XmlScanner::Shape& shape, std::size_t i) {
  const char* start = p_;
  std::size_t n = ScanName();
  if (!n) return 0;
  if (i < shape.count && shape.lengths[i] == n && crt::SameBytes(shape.names[i], start, n)) return n;
  const char* kept;
  if (!Keep(start, n, &kept)) return 0;
  if (i < XmlScanner::kShapeNames) {
    shape.names[i] = kept;
    shape.lengths[i] = n;
    if (shape.count <= i) shape.count = i + 1;
  }
  return n;
}

bool ScanPass::EndTag() {
  p_ += 2;
  const XmlScanner::Open& open = s_.open_[s_.depth_];
  const char* name = open.name;
  if (Left() < open.length || !crt::SameBytes(p_, name, open.length)) return false;
  p_ += open.length;
  if (p_ < end_ && (IsNameByte(static_cast<unsigned char>(*p_)) || *p_ == ':' ||
                    static_cast<unsigned char>(*p_) >= 0x80)) {
    return false;
  }
  SkipSpaces();
  if (p_ == end_ || *p_ != '>') return false;
  ++p_;
  --s_.depth_;
  return Commit() && Emit(sink_->ScanEndElement(name, open.length, open.declaredDefault));
}

bool ScanPass::CloseEmpty() {
  const XmlScanner::Open& open = s_.open_[s_.depth_--];
  return Emit(sink_->ScanEndElement(open.name, open.length, open.declaredDefault));
}

void XmlScanner::Begin(bool inParts) {
  inParts_ = inParts;
  namesMet_ = 0;
  phase_ = Phase::kStart;
  sawDoctype_ = false;
  begun_ = false;
  depth_ = 0;
  open_[0] = Open{nullptr, 0, false};
  // A whole document keeps no names: their table is cleared only for the
  // scans that use it.
  if (inParts || names_.count() != 0) names_.Clear();
  if (inParts) {
    for (Shape& shape : shapes_) shape.element = nullptr;
  }
}

XmlScanner::Result XmlScanner::Feed(const char* data, std::size_t n, bool last, ScanSink& sink,
                                    std::size_t* consumed) {
  ScanPass pass(*this, data, n, last, sink);
  bool done = pass.Document();
  *consumed = pass.consumed();
  if (done) return Result::kDone;
  if (pass.outOfMemory()) return Result::kOutOfMemory;
  if (pass.stopped()) return Result::kStopped;
  // Before the last part, a scan that stops may have met the part's end
  // only: it goes on from its last point with the next, unless no such
  // point came for so long that the document is the XML library's anyway.
  if (!last && n - *consumed <= kMaxPartBytes) return Result::kMore;
  return Result::kNotMine;
}

}  // namespace nodus::sax
