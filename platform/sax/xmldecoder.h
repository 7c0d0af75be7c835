// Turns the bytes of an XML document, in whatever encoding its byte order
// mark or declaration names, into UTF-8 for the parser, in pieces as they
// come.
#ifndef NODUS_PLATFORM_SAX_XMLDECODER_H
#define NODUS_PLATFORM_SAX_XMLDECODER_H

#include <cstddef>

namespace nodus::sax {

// Where the decoder puts its UTF-8 output; false asks it to stop.
class Utf8Sink {
 public:
  virtual bool Consume(const char* data, std::size_t n) = 0;

 protected:
  ~Utf8Sink() = default;
};

// UTF-8 documents (with or without a byte order mark) pass through
// unchanged once checked to be UTF-8, and are handed on in whole characters
// only; UTF-16 (by byte order mark or by the shape of "<?") and every
// encoding named in the declaration are transcoded. A declaration that names
// another encoding than a byte order mark or the UTF-16 shape shows is a
// mismatch, as is one naming UTF-16 on 8-bit bytes. The decoder owns the
// transcoding, rather than the parser, so that a bad byte is reported to the
// caller of this parse alone, with its position.
class XmlInputDecoder {
 public:
  enum class Result {
    kOk,
    kStopped,              // the sink said stop
    kUnsupportedEncoding,  // encoding() names it
    kEncodingMismatch,     // encoding() declared; found() says what the bytes are
    kInvalidBytes,         // not valid in encoding(); position given
    kOutOfMemory,
  };

  explicit XmlInputDecoder(Utf8Sink& sink) : sink_(sink) {}
  ~XmlInputDecoder();
  XmlInputDecoder(const XmlInputDecoder&) = delete;
  XmlInputDecoder& operator=(const XmlInputDecoder&) = delete;

  // The next `n` bytes of the document.
  Result Push(const char* data, std::size_t n);
  // The end of the document: decides on what was held back and flushes it.
  Result Finish();

  // The encoding in use or refused, NUL-terminated ("UTF-8" when passing
  // through).
  const char* encoding() const { return encoding_; }
  // For kEncodingMismatch: what the bytes show instead, as the end of a
  // sentence ("has 8-bit content").
  const char* found() const { return found_; }
  // For kInvalidBytes: 1-based line and column of the first bad character.
  int errorLine() const { return line_; }
  int errorColumn() const { return column_ + 1; }

 private:
  enum class Mode { kSniffing, kUtf8, kTranscoding };

  // The XML declaration is looked for in this many leading bytes; a longer
  // one is not read for its encoding (its document is then taken as UTF-8).
  static constexpr std::size_t kMaxHeadBytes = 1024;
  // Transcoded output is handed on in pieces of at most this many bytes.
  static constexpr std::size_t kOutputBytes = 64 * 1024;
  // The longest partial character any supported encoding leaves at the end
  // of a piece (UTF-8, GB18030 and UTF-16 pairs use four bytes).
  static constexpr std::size_t kMaxCarryBytes = 8;

  Result Sniff(bool final);
  Result Start(const char* name, std::size_t skip);
  Result Feed(const char* data, std::size_t n);
  Result Transcode(const char* data, std::size_t n, std::size_t* used, bool* incomplete);
  Result FeedUtf8(const char* data, std::size_t n);
  Result Emit(const char* data, std::size_t n);
  // Checks UTF-8 and follows the position through it: *complete is the
  // length of the leading whole characters; the rest is a cut-off character
  // (kOk) or starts with a bad one (kInvalidBytes).
  Result Scan(const char* data, std::size_t n, std::size_t* complete);

  Utf8Sink& sink_;
  Mode mode_ = Mode::kSniffing;
  void* converter_ = nullptr;  // iconv_t
  char* output_ = nullptr;
  char head_[kMaxHeadBytes];
  std::size_t headSize_ = 0;
  char carry_[kMaxCarryBytes];
  std::size_t carrySize_ = 0;
  char encoding_[64] = "UTF-8";
  const char* found_ = "";
  int line_ = 1;
  int column_ = 0;
  bool afterCr_ = false;  // a LF right after a CR ends no further line
};

}  // namespace nodus::sax

#endif  // NODUS_PLATFORM_SAX_XMLDECODER_H
