// The reader's own scanner's events, to the handlers as the XML library's
// path gives them.
#include "platform/sax/readerimpl.h"

namespace nodus::sax::reader {

const char16_t* SaxXmlReader::Convert(Utf16Buffer& buffer, const char* text, std::size_t n,
                                      int* length) {
  buffer.Clear();
  if (!buffer.AppendUtf8(text, n) || !buffer.Terminate()) return nullptr;
  *length = Length(buffer.size());
  return buffer.data();
}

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

bool SaxXmlReader::ScanStartElement(const char* name, std::size_t length, const char* uri,
                                    std::size_t uriLength, const Utf8Attribute* attributes,
                                    std::size_t count, uint32_t inXml,
                                    const char* defaultNamespace, std::size_t declaredLength) {
  ++depth_;
  if (!content_) return true;
  if (defaultNamespace) {
    int n;
    const char16_t* u = Convert(valueText_, defaultNamespace, declaredLength, &n);
    if (!u) return OutOfMemory(), false;
    ++delivered_;
    if (!Check(content_->startPrefixMapping(kEmpty, 0, u, n))) return false;
  }
  ++delivered_;
  if (utf8_) return Check(utf8_->startElementUtf8(name, length, attributes, count));
  // The same for a handler that takes UTF-16: every text first, as the
  // buffer may move while it grows.
  names16_.NextEvent();
  names_.Clear();
  Piece ns, local;
  int n = static_cast<int>(count);
  if (!Convert(uri, uriLength, &ns) || !Convert(name, length, &local) || !attributes_.Reserve(n) ||
      (count > attrsCapacity_ && !GrowAttributes(count))) {
    return OutOfMemory(), false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    GatheredAttribute& g = gathered_[i];
    bool xml = inXml >> i & 1;
    g.uri = xml ? Piece{nullptr, 0, 0} : Piece{kEmpty, 0, 0};
    bool ok = (!xml || Convert(kXmlNamespace, std::strlen(kXmlNamespace), &g.uri)) &&
              Convert(attributes[i].localName, attributes[i].localNameLength, &g.localName) &&
              (xml ? Convert("xml:", 4, &g.qName) &&
                         names_.AppendUtf8(attributes[i].localName,
                                           attributes[i].localNameLength) &&
                         (g.qName.length = names_.size() - g.qName.offset, true)
                   : (g.qName = g.localName, true)) &&
              Convert(attributes[i].value, attributes[i].valueLength, &g.value);
    if (!ok) return OutOfMemory(), false;
  }
  AttributeView* views = attributes_.views();
  for (std::size_t i = 0; i < count; ++i) {
    const GatheredAttribute& g = gathered_[i];
    views[i] = AttributeView{At(g.uri),       Length(g.uri.length),   At(g.localName),
                             Length(g.localName.length), At(g.qName), Length(g.qName.length),
                             At(g.value),     Length(g.value.length)};
  }
  attributes_.SetCount(n);
  bool ok = Check(content_->startElement(At(ns), Length(ns.length), At(local), Length(local.length),
                                         At(local), Length(local.length), &attributes_));
  attributes_.SetCount(0);
  return ok;
}

bool SaxXmlReader::ScanEndElement(const char* name, std::size_t length, const char* uri,
                                  std::size_t uriLength, bool declaredDefault) {
  --depth_;
  if (!content_) return true;
  ++delivered_;
  if (utf8_) {
    if (!Check(utf8_->endElementUtf8(name, length))) return false;
  } else {
    names16_.NextEvent();
    names_.Clear();
    Piece ns, local;
    if (!Convert(uri, uriLength, &ns) || !Convert(name, length, &local)) return OutOfMemory(), false;
    if (!Check(content_->endElement(At(ns), Length(ns.length), At(local), Length(local.length),
                                    At(local), Length(local.length)))) {
      return false;
    }
  }
  if (!declaredDefault) return true;
  ++delivered_;
  return Check(content_->endPrefixMapping(kEmpty, 0));
}

bool SaxXmlReader::ScanCharacters(const char* text, std::size_t length) {
  if (!content_) return true;
  ++delivered_;
  if (utf8_) return Check(utf8_->charactersUtf8(text, length));
  text_.Clear();
  if (!text_.AppendUtf8(text, length)) return OutOfMemory(), false;
  bool ok = Check(content_->characters(text_.data(), Length(text_.size())));
  text_.Clear();
  return ok;
}

bool SaxXmlReader::ScanInstruction(const char* target, std::size_t targetLength, const char* data,
                                   std::size_t dataLength) {
  if (!content_) return true;
  int t, d;
  const char16_t* t16 = Convert(nameText_, target, targetLength, &t);
  const char16_t* d16 = t16 ? Convert(valueText_, data, dataLength, &d) : nullptr;
  if (!d16) return OutOfMemory(), false;
  ++delivered_;
  return Check(content_->processingInstruction(t16, t, d16, d));
}


}  // namespace nodus::sax::reader
