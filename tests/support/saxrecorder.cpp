// The recording SAX handler for tests.
#include "support/saxrecorder.h"

#include <cstdio>

#include "platform/com/variant.h"
#include "platform/sax/utf16.h"

namespace nodus::test {

using com::HRESULT;
using com::S_OK;

// Turns SAX callbacks into lines of UTF-8 text, kept in the order they came. Apart from
// putDocumentLocator, each callback only builds its line, and Record adds the position, stores the
// line and picks the status to return; errors pass through RecordError on the way. AttachTo has to
// run before the parse, and the recorder has to outlive the reader. Text is converted by Utf8,
// which makes room for three bytes per UTF-16 unit, the most one can need since a surrogate pair
// takes four for its two, and then cuts the string to what was written.
std::string Utf8(const char16_t* text, int n) {
  if (!text) return "(null)";
  std::string out(static_cast<std::size_t>(n) * 3, '\0');
  out.resize(sax::Utf16ToUtf8(text, static_cast<std::size_t>(n), &out[0]));
  return out;
}

namespace {

// Leading zeros are kept, so S_OK reads 0x00000000; those ten characters and the terminator fit in
// the 16.
std::string Hex(HRESULT code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

}  // namespace

// Nothing is escaped, so an event whose text holds a line break spans several lines here while
// staying one entry in events.
std::string SaxRecorder::Joined() const {
  std::string all;
  for (const std::string& e : events) all += e + "\n";
  return all;
}

HRESULT SaxRecorder::QueryInterface(const com::IID& iid, void** out) {
  *out = nullptr;
  // Each base has its own address inside the object, so every branch casts to the interface asked
  // for. IUnknown goes through the content handler, because a direct cast would be ambiguous, and
  // so has one fixed address.
  if (iid == com::IID_IUnknown || iid == sax::IID_ISAXContentHandler) {
    *out = static_cast<sax::ISAXContentHandler*>(this);
  } else if (iid == sax::IID_ISAXErrorHandler) {
    *out = static_cast<sax::ISAXErrorHandler*>(this);
  } else if (iid == sax::IID_ISAXDeclHandler) {
    *out = static_cast<sax::ISAXDeclHandler*>(this);
  } else if (iid == sax::IID_ISAXDTDHandler) {
    *out = static_cast<sax::ISAXDTDHandler*>(this);
  } else {
    return com::E_NOINTERFACE;
  }
  // Only a successful query counts as a reference; an unknown id leaves refs alone and the result
  // null.
  AddRef();
  return S_OK;
}

void SaxRecorder::AttachTo(sax::ISAXXMLReader* reader, sax::ISAXContentHandler* content) {
  reader->putContentHandler(content ? content : Content());
  reader->putErrorHandler(Errors());
  reader->putDTDHandler(Dtd());
  // Declarations have no put method here and are attached as a property. The VARIANT is not
  // cleared afterwards, as that would release a reference Decl() never took.
  com::VARIANT decl;
  com::VariantInit(&decl);
  decl.vt = com::VT_UNKNOWN;
  decl.unknown = Decl();
  reader->putProperty(sax::kDeclarationHandlerProperty, decl);
}

HRESULT SaxRecorder::Record(const char* name, std::string line) {
  // Without a locator the line stays as it is. That is also the case when AttachTo was given
  // another content handler, since the locator goes to that one.
  if (positions && locator_) {
    int lineNumber = 0;
    int column = 0;
    locator_->getLineNumber(&lineNumber);
    locator_->getColumnNumber(&column);
    line += " @" + std::to_string(lineNumber) + ":" + std::to_string(column);
  }
  // Stored before the failure check, so an event that is made to fail is still on record.
  events.push_back(std::move(line));
  if (!failOn.empty() && failOn == name) {
    // Cleared so that only the first match fails and later events of the same name succeed.
    failOn.clear();
    return com::E_FAIL;
  }
  return S_OK;
}

// Leaves no event line. The pointer is kept without a reference and read only while later events
// are recorded, so it must stay valid through the parse.
HRESULT SaxRecorder::putDocumentLocator(sax::ISAXLocator* locator) {
  locator_ = locator;
  return S_OK;
}

HRESULT SaxRecorder::startDocument() { return Record("startDocument", "start-document"); }

HRESULT SaxRecorder::endDocument() { return Record("endDocument", "end-document"); }

HRESULT SaxRecorder::startPrefixMapping(const char16_t* prefix, int prefixLength,
                                        const char16_t* uri, int uriLength) {
  return Record("startPrefixMapping",
                "prefix " + Utf8(prefix, prefixLength) + "=" + Utf8(uri, uriLength));
}

HRESULT SaxRecorder::endPrefixMapping(const char16_t* prefix, int prefixLength) {
  return Record("endPrefixMapping", "end-prefix " + Utf8(prefix, prefixLength));
}

HRESULT SaxRecorder::startElement(const char16_t* uri, int uriLength, const char16_t* localName,
                                  int localNameLength, const char16_t* qName, int qNameLength,
                                  sax::ISAXAttributes* attributes) {
  std::string line = "<";
  // The namespace is shown only when there is one, so a plain element reads "<db>".
  if (uriLength) line += "{" + Utf8(uri, uriLength) + "}";
  line += Utf8(localName, localNameLength);
  std::string q = Utf8(qName, qNameLength);
  // The qualified name is added only when a prefix makes it differ: uri urn:x, local name db and
  // qualified name p:db give "<{urn:x}db q=p:db".
  if (q != Utf8(localName, localNameLength)) line += " q=" + q;
  // If getLength sets nothing, -1 keeps the loop from running.
  int count = -1;
  attributes->getLength(&count);
  for (int i = 0; i < count; ++i) {
    const char16_t *aUri, *local, *value;
    int aUriLength, localLength, valueLength;
    attributes->getURI(i, &aUri, &aUriLength);
    attributes->getLocalName(i, &local, &localLength);
    attributes->getValue(i, &value, &valueLength);
    line += " ";
    if (aUriLength) line += "{" + Utf8(aUri, aUriLength) + "}";
    // Attributes keep the reader's order. Values go in unquoted, and the attribute's own qualified
    // name is not recorded.
    line += Utf8(local, localLength) + "=" + Utf8(value, valueLength);
  }
  return Record("startElement", line + ">");
}

// Only the local name is kept, so unlike the start tag this line shows neither namespace nor
// prefix.
HRESULT SaxRecorder::endElement(const char16_t*, int, const char16_t* localName,
                                int localNameLength, const char16_t*, int) {
  return Record("endElement", "</" + Utf8(localName, localNameLength) + ">");
}

HRESULT SaxRecorder::characters(const char16_t* chars, int length) {
  // One line per call: text delivered as "ab" and "c" gives two lines, so a change in how the
  // reader splits text is visible.
  return Record("characters", "chars '" + Utf8(chars, length) + "'");
}

HRESULT SaxRecorder::ignorableWhitespace(const char16_t* chars, int length) {
  // The word "blank" tells this apart from the same whitespace delivered through characters.
  return Record("ignorableWhitespace", "blank '" + Utf8(chars, length) + "'");
}

HRESULT SaxRecorder::processingInstruction(const char16_t* target, int targetLength,
                                           const char16_t* data, int dataLength) {
  return Record("processingInstruction",
                "pi " + Utf8(target, targetLength) + " '" + Utf8(data, dataLength) + "'");
}

HRESULT SaxRecorder::skippedEntity(const char16_t* name, int nameLength) {
  return Record("skippedEntity", "skipped " + Utf8(name, nameLength));
}

HRESULT SaxRecorder::RecordError(const char* kind, sax::ISAXLocator* locator,
                                 const char16_t* message, HRESULT code) {
  // Position -1:-1 in a line means that the locator set neither number. This is the locator passed
  // with the error, not the one kept for events.
  int line = -1, column = -1;
  locator->getLineNumber(&line);
  locator->getColumnNumber(&column);
  // The message comes without a length, so it must end in a zero unit.
  std::size_t n = 0;
  while (message[n]) ++n;
  messages.emplace_back(message, n);
  std::string where = std::to_string(line) + ":" + std::to_string(column);
  // Leaves the message out, so that tests can compare code and position alone, as in "fatal
  // 0xC00CE04C 3:10".
  errors.push_back(std::string(kind) + " " + Hex(code) + " " + where);
  // The kind doubles as the event name, so failOn has to be "fatal", "error" or "warning" to match
  // here. With positions set, the line ends in a second position, taken from the kept locator.
  return Record(kind, std::string(kind) + " " + Hex(code) + " " + where + " " +
                          Utf8(message, static_cast<int>(n)));
}

// The status returned is Record's: S_OK unless failOn asked for this event to fail.
HRESULT SaxRecorder::error(sax::ISAXLocator* locator, const char16_t* message, HRESULT code) {
  return RecordError("error", locator, message, code);
}

HRESULT SaxRecorder::fatalError(sax::ISAXLocator* locator, const char16_t* message, HRESULT code) {
  return RecordError("fatal", locator, message, code);
}

HRESULT SaxRecorder::ignorableWarning(sax::ISAXLocator* locator, const char16_t* message,
                                      HRESULT code) {
  return RecordError("warning", locator, message, code);
}

HRESULT SaxRecorder::elementDecl(const char16_t* name, int nameLength, const char16_t* model,
                                 int modelLength) {
  return Record("elementDecl",
                "elementDecl " + Utf8(name, nameLength) + " " + Utf8(model, modelLength));
}

HRESULT SaxRecorder::attributeDecl(const char16_t* elementName, int elementNameLength,
                                   const char16_t* attributeName, int attributeNameLength,
                                   const char16_t* type, int typeLength,
                                   const char16_t* valueDefault, int valueDefaultLength,
                                   const char16_t* value, int valueLength) {
  // A null default or value shows as "(null)" and an empty one as nothing, so the two stay
  // distinct.
  return Record("attributeDecl",
                "attributeDecl " + Utf8(elementName, elementNameLength) + " " +
                    Utf8(attributeName, attributeNameLength) + " " + Utf8(type, typeLength) + " " +
                    Utf8(valueDefault, valueDefaultLength) + " " + Utf8(value, valueLength));
}

HRESULT SaxRecorder::internalEntityDecl(const char16_t* name, int nameLength, const char16_t* value,
                                        int valueLength) {
  // The quotes make an empty value, or blanks at its ends, visible.
  return Record("internalEntityDecl", "internalEntityDecl " + Utf8(name, nameLength) + " '" +
                                          Utf8(value, valueLength) + "'");
}

HRESULT SaxRecorder::externalEntityDecl(const char16_t* name, int nameLength,
                                        const char16_t* publicId, int publicIdLength,
                                        const char16_t* systemId, int systemIdLength) {
  // An identifier passed as null still fills its place as "(null)", so the public one is not
  // mistaken for the system one.
  return Record("externalEntityDecl", "externalEntityDecl " + Utf8(name, nameLength) + " " +
                                          Utf8(publicId, publicIdLength) + " " +
                                          Utf8(systemId, systemIdLength));
}

HRESULT SaxRecorder::notationDecl(const char16_t* name, int nameLength, const char16_t* publicId,
                                  int publicIdLength, const char16_t* systemId,
                                  int systemIdLength) {
  return Record("notationDecl", "notationDecl " + Utf8(name, nameLength) + " " +
                                    Utf8(publicId, publicIdLength) + " " +
                                    Utf8(systemId, systemIdLength));
}

HRESULT SaxRecorder::unparsedEntityDecl(const char16_t* name, int nameLength,
                                        const char16_t* publicId, int publicIdLength,
                                        const char16_t* systemId, int systemIdLength,
                                        const char16_t* notationName, int notationNameLength) {
  // The notation name comes last, after the same three fields that externalEntityDecl records.
  return Record("unparsedEntityDecl", "unparsedEntityDecl " + Utf8(name, nameLength) + " " +
                                          Utf8(publicId, publicIdLength) + " " +
                                          Utf8(systemId, systemIdLength) + " " +
                                          Utf8(notationName, notationNameLength));
}

}  // namespace nodus::test
