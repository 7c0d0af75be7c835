// A scanner of our own for the documents configuration files are: UTF-8
// (after the input decoder), elements, attributes, text, CDATA, comments,
// instructions, predefined and character references, the default namespace
// and the xml prefix, and a document type declaration without an internal
// subset. It gives exactly the events the XML library's path gives such a
// document, and stops at anything else, which then goes to that path on the
// same bytes from the start: any error, anything it does not reproduce, any
// limit of that path about to be reached. The events it gave before it
// stopped are those that path gives first, so the reader passes over as many
// of that path's events.
#ifndef NODUS_PLATFORM_SAX_XMLSCANNER_H
#define NODUS_PLATFORM_SAX_XMLSCANNER_H

#include <cstddef>
#include <cstdint>

#include "platform/sax/saxutf8.h"
#include "platform/sax/scannednames.h"
#include "platform/sax/utf16.h"
#include "platform/sax/xmlrules.h"

namespace nodus::sax {

// Where the scanner's events go, in document order. Texts are UTF-8, valid
// only during the call. Each returns false to end the delivery (a handler's
// failure or a want of memory, which the sink has recorded itself).
class ScanSink {
 public:
  virtual bool ScanStartDocument() = 0;
  virtual bool ScanEndDocument() = 0;
  // Names and attributes as a handler that takes UTF-8 gets them: local
  // names (an attribute's xml prefix left off), no namespaces.
  // `defaultNamespace`, when not null, is the default namespace the tag
  // declares (`declaredLength` bytes, possibly none): its mapping begins
  // before the element.
  virtual bool ScanStartElement(const char* name, std::size_t length,
                                const Utf8Attribute* attributes, std::size_t count,
                                const char* defaultNamespace, std::size_t declaredLength) = 0;
  // `declaredDefault`: the start tag declared a default namespace, whose
  // mapping ends after the element.
  virtual bool ScanEndElement(const char* name, std::size_t length, bool declaredDefault) = 0;
  // One maximal run of character data between two pieces of markup.
  virtual bool ScanCharacters(const char* text, std::size_t length) = 0;
  virtual bool ScanInstruction(const char* target, std::size_t targetLength, const char* data,
                               std::size_t dataLength) = 0;

 protected:
  ~ScanSink() = default;
};

class XmlScanner {
 public:
  enum class Result {
    kDone,         // every event of the document delivered
    kNotMine,      // for the XML library's path, which gives the events
                   // delivered so far first, as they were, and goes on
    kStopped,      // the sink ended the delivery
    kOutOfMemory,  // the delivery ended for want of memory
    kMore,         // (Feed only) everything before `consumed` delivered; the
                   // rest, with the bytes that follow it, goes to the next
                   // call
  };

  XmlScanner() = default;
  XmlScanner(const XmlScanner&) = delete;
  XmlScanner& operator=(const XmlScanner&) = delete;

  // Scans the document, `n` bytes of UTF-8 at `doc`, delivering its events
  // as each piece of markup is found whole; at the first thing the scanner
  // does not give exactly as the XML library's path would, it stops.
  Result Scan(const char* doc, std::size_t n, ScanSink& sink) {
    Begin(false);
    std::size_t consumed;
    return Feed(doc, n, true, sink, &consumed);
  }

  // The same for a document given a part at a time: Begin(true), then Feed
  // with each part, the bytes a kMore left over first, and `last` with the
  // end.
  void Begin(bool inParts);
  Result Feed(const char* data, std::size_t n, bool last, ScanSink& sink, std::size_t* consumed);

  // A part of a document that does not reach a point where the scan can
  // stop and go on (the end of a piece of markup with no character data
  // pending) after this many bytes is left to the XML library.
  static constexpr std::size_t kMaxPartBytes = 4 * 1024 * 1024;

 private:
  friend class ScanPass;
  // Where the document's grammar stands between two parts.
  enum class Phase { kStart, kProlog, kContent, kEpilog };
  // An open element: its name, in the document while it is scanned whole,
  // else kept in names_.
  struct Open {
    const char* name;
    std::size_t length;
    bool declaredDefault;
  };

  Phase phase_ = Phase::kStart;
  bool sawDoctype_ = false;
  bool begun_ = false;
  int depth_ = 0;
  // Level 0 stands for the document: no namespace. Only the levels in use
  // are ever set.
  Open open_[kMaxElementDepth + 1];
  // The attribute names of the last start tag of an element, kept: most
  // start tags of an element repeat them, in the same order, and a name
  // found there is counted already. A cache by the kept element name, of a
  // few lines.
  static constexpr std::size_t kShapeNames = 8;
  struct Shape {
    const char* element;  // null for an empty line
    std::size_t count;    // names[0, count) are set
    const char* names[kShapeNames];
    std::size_t lengths[kShapeNames];
  };
  static constexpr std::size_t kShapes = 64;
  Shape shapes_[kShapes];
  Shape& ShapeOf(const char* element) {
    auto key = reinterpret_cast<uintptr_t>(element);
    Shape& shape = shapes_[(key * 0x9E3779B97F4A7C15ull) >> 58];
    static_assert(kShapes == 64, "six bits of the mix");
    if (shape.element != element) {
      shape.element = element;
      shape.count = 0;
    }
    return shape;
  }

  // A document scanned in parts keeps every name it meets, once; one
  // scanned whole counts them, met again or not, which never falls short
  // of the distinct ones.
  bool inParts_ = false;
  ScannedNames names_;
  std::size_t namesMet_ = 0;
  // The character run being gathered when it is not one slice of the
  // document, and the values of one start tag that needed work.
  Utf8Buffer run_;
  Utf8Buffer values_;
};

}  // namespace nodus::sax

#endif  // NODUS_PLATFORM_SAX_XMLSCANNER_H
