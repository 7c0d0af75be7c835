// The reader's own scanner's events, to the handlers as the XML library's
// path gives them. Only a content handler that takes UTF-8 is given them
// (readerinput), so the element and text events go to it as they are.
#include "platform/sax/readerimpl.h"

namespace nodus::sax::reader {

// Converts into `buffer`, replacing what it held, so the returned text lasts only until the next
// conversion into the same buffer. `*length` leaves out the closing NUL. Null when the buffer
// could not grow; `*length` is then not set.
const char16_t* SaxXmlReader::Convert(Utf16Buffer& buffer, const char* text, std::size_t n,
                                      int* length) {
  buffer.Clear();
  if (!buffer.AppendUtf8(text, n) || !buffer.Terminate()) return nullptr;
  *length = Length(buffer.size());
  return buffer.data();
}

// Counted in `delivered_` before the call, so an event whose handler fails is counted too. Without
// a content handler nothing is counted.
bool SaxXmlReader::ScanStartDocument() {
  if (!content_) return true;
  ++delivered_;
  return Check(content_->startDocument());
}

bool SaxXmlReader::ScanEndDocument() {
  if (!content_) return true;
  ++delivered_;
  return Check(content_->endDocument());
}

// `depth_` rises even without a content handler, to stay paired with ScanEndElement. The default
// namespace's mapping is reported before the element it applies to, as SAX orders it.
bool SaxXmlReader::ScanStartElement(const char* name, std::size_t length,
                                    const Utf8Attribute* attributes, std::size_t count,
                                    const char* defaultNamespace, std::size_t declaredLength) {
  ++depth_;
  if (!content_) return true;
  // The pointer decides, not the length: a declared but empty namespace is still reported.
  if (defaultNamespace) {
    int n;
    const char16_t* u = Convert(valueText_, defaultNamespace, declaredLength, &n);
    if (!u) return OutOfMemory(), false;
    ++delivered_;
    if (!Check(content_->startPrefixMapping(kEmpty, 0, u, n))) return false;
  }
  ++delivered_;
  return Check(utf8_->startElementUtf8(name, length, attributes, count));
}

// The mirror of ScanStartElement: the element ends first, then its mapping. `declaredDefault` must
// be true exactly when the start was given a `defaultNamespace`, or the handler's mappings no
// longer pair up.
bool SaxXmlReader::ScanEndElement(const char* name, std::size_t length, bool declaredDefault) {
  --depth_;
  if (!content_) return true;
  ++delivered_;
  if (!Check(utf8_->endElementUtf8(name, length))) return false;
  if (!declaredDefault) return true;
  ++delivered_;
  return Check(content_->endPrefixMapping(kEmpty, 0));
}

bool SaxXmlReader::ScanCharacters(const char* text, std::size_t length) {
  if (!content_) return true;
  ++delivered_;
  return Check(utf8_->charactersUtf8(text, length));
}

bool SaxXmlReader::ScanInstruction(const char* target, std::size_t targetLength, const char* data,
                                   std::size_t dataLength) {
  if (!content_) return true;
  int t, d;
  // Target and data go out in one call, so each needs its own buffer; sharing one would overwrite
  // the target.
  const char16_t* t16 = Convert(nameText_, target, targetLength, &t);
  const char16_t* d16 = t16 ? Convert(valueText_, data, dataLength, &d) : nullptr;
  if (!d16) return OutOfMemory(), false;
  ++delivered_;
  return Check(content_->processingInstruction(t16, t, d16, d));
}


}  // namespace nodus::sax::reader
