// The SAX2 reader over libxml2: events, errors, encodings and safety.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <libxml/xmlerror.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/variant.h"
#include "platform/sax/sax.h"
#include "platform/sax/saxreader.h"
#include "platform/sax/saxutf8.h"
#include "support/allocations.h"
#include "support/capture.h"
#include "support/files.h"
#include "support/parsebytes.h"
#include "support/saxrecorder.h"

namespace nodus::test {
namespace {

using com::HRESULT;
using com::S_OK;
using sax::ISAXXMLReader;

// Ends in a slash, so tests append a bare file name to it.
const std::string kData = std::string(NODUS_TEST_DATA) + "/sax/";

// Chunk sizes every event test runs with: the default, then byte by byte
// and a few odd sizes that split characters and markup.
const std::size_t kChunkSizes[] = {0, 1, 2, 3, 7, 64};

// The bytes of `utf8` in `encoding`, through iconv.
std::string Encode(const std::string& utf8, const char* encoding) {
  iconv_t cd = iconv_open(encoding, "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << encoding;
  // iconv cannot grow its output, so the buffer starts out generous: four bytes for each input
  // byte, plus 16 that leave room for the escape sequences of stateful encodings such as
  // ISO-2022-JP.
  std::string out(utf8.size() * 4 + 16, '\0');
  // iconv takes a pointer to non-const input although it only reads the bytes, hence the cast.
  char* in = const_cast<char*>(utf8.data());
  std::size_t inLeft = utf8.size();
  char* o = &out[0];
  std::size_t outLeft = out.size();
  // A result of -1 covers a character the encoding cannot hold as well as a full buffer; other
  // values count inexact conversions and pass.
  EXPECT_NE(iconv(cd, &in, &inLeft, &o, &outLeft), static_cast<std::size_t>(-1)) << encoding;
  iconv_close(cd);
  // outLeft is what iconv did not use. For "a" in UTF-16LE the buffer has 1 * 4 + 16 = 20 bytes,
  // 18 are left over and 2 are kept.
  out.resize(out.size() - outLeft);
  return out;
}

// Asks for UTF-16LE by name because plain UTF-16 may put a byte order mark in front. The bytes are
// copied straight into char16_t units, which is right on a little-endian host. U+1F600 comes out
// as four bytes and thus two units.
std::u16string U16(const std::string& utf8) {
  std::string bytes = Encode(utf8, "UTF-16LE");
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(&text[0], bytes.data(), bytes.size());
  return text;
}

// A reader made through the class table with the recorder attached to all
// four handler slots.
class Reader {
 public:
  // COM is initialised before the class table is used, and the destructor undoes the two steps in
  // reverse order.
  Reader() {
    com::CoInitialize(nullptr);
    void* object = nullptr;
    created =
        com::CoCreateInstance(sax::CLSID_SAXXMLReader, nullptr, 7, sax::IID_ISAXXMLReader, &object);
    // A failed creation leaves object null, so nothing is attached and the destructor has nothing
    // to release. Tests look at created to tell.
    reader = static_cast<ISAXXMLReader*>(object);
    if (reader) recorder.AttachTo(reader);
  }
  // The body runs before the members are destroyed, so the recorder still exists while the reader
  // lets go of its four handler references.
  ~Reader() {
    if (reader) reader->Release();
    com::CoUninitialize();
  }

  // Zero keeps the reader's default, which lets kChunkSizes hold the default as an ordinary entry.
  // Has to be called before Parse to affect it.
  void Chunk(std::size_t bytes) {
    if (bytes) {
      EXPECT_EQ(sax::SetReaderChunkSize(reader, bytes), S_OK);
    }
  }

  // The qualified name picks the support helper that takes a reader and bytes, not the function of
  // the same name below, which makes a reader of its own.
  HRESULT Parse(const std::string& bytes) { return test::ParseBytes(reader, bytes); }

  // The reader refers to this object from construction on, so the two have to live and die
  // together.
  SaxRecorder recorder;
  // Owned: the destructor releases it. A test that releases it earlier must set it to null, or the
  // destructor would release it a second time.
  ISAXXMLReader* reader = nullptr;
  // Starts as a failure, so it never reads as success before the constructor has stored the real
  // result.
  HRESULT created = com::E_FAIL;
};

// Copies of what one parse produced, so they can be compared after the reader and its recorder are
// gone.
struct Parsed {
  HRESULT status;
  std::string events;
  std::vector<std::string> errors;
  std::vector<std::u16string> messages;
};

// Makes a new Reader for each call, so no handler, chunk size or parser state carries over from
// one document to the next. A chunk of 0 means the reader's default.
Parsed ParseBytes(const std::string& document, std::size_t chunk = 0) {
  Reader r;
  EXPECT_EQ(r.created, S_OK);
  r.Chunk(chunk);
  HRESULT hr = r.Parse(document);
  return {hr, r.recorder.Joined(), r.recorder.errors, r.recorder.messages};
}

// --- Events ------------------------------------------------------------------

struct EventCase {
  const char* name;
  const char* document;
  const char* events;  // without the start-document and end-document lines
};

// In the expected lines a name in a namespace is written {uri}local, and q= gives the qualified
// name where it has a prefix; end tags show the local name alone. A string the reader passes as
// absent reads (null). Literal CR LF and CR become one LF, whereas &#13; stays a CR. The entity
// value E&#38;#38;F is stored as E&#38;F at its declaration and becomes E&F only when an attribute
// value uses it.
const EventCase kEventCases[] = {
    {"elements, attributes and text",
     "<?xml version=\"1.0\"?>\n<cfg a=\"1\" b='x&amp;y'><db>text</db><e/></cfg>",
     "<cfg a=1 b=x&y>\n<db>\nchars 'text'\n</db>\n<e>\n</e>\n</cfg>\n"},
    {"namespaces: local names, declarations not attributes",
     "<r xmlns=\"urn:d\" xmlns:p=\"urn:p\"><p:db p:x=\"1\" y=\"2\"/></r>",
     "prefix =urn:d\nprefix p=urn:p\n<{urn:d}r>\n<{urn:p}db q=p:db {urn:p}x=1 y=2>\n</db>\n"
     "</r>\nend-prefix p\nend-prefix \n"},
    {"one run across references, CDATA and character references",
     "<!DOCTYPE a [<!ENTITY e \"E\">]><a>one&amp;two&#x41;&#66;<![CDATA[<x>]]>three&e;four</a>",
     "internalEntityDecl e 'E'\n<a>\nchars 'one&twoAB<x>threeEfour'\n</a>\n"},
    {"line ends normalised", "<a>x\r\ny\rz&#13;</a>", "<a>\nchars 'x\ny\nz\r'\n</a>\n"},
    {"comments end runs", "<a>x<!--c-->y</a>", "<a>\nchars 'x'\nchars 'y'\n</a>\n"},
    {"whitespace between elements is a run", "<a>\n  <b/>\n</a>",
     "<a>\nchars '\n  '\n<b>\n</b>\nchars '\n'\n</a>\n"},
    {"processing instructions, not the declaration",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?><?pi data here?><a>x<?t?>y</a>",
     "pi pi 'data here'\n<a>\nchars 'x'\npi t ''\nchars 'y'\n</a>\n"},
    {"entity holding markup", "<!DOCTYPE a [<!ENTITY e \"x<b>y</b>z\">]><a>1&e;2&e;</a>",
     "internalEntityDecl e 'x<b>y</b>z'\n<a>\nchars '1x'\n<b>\nchars 'y'\n</b>\nchars 'z2x'\n"
     "<b>\nchars 'y'\n</b>\nchars 'z'\n</a>\n"},
    {"entities and character references in attribute values",
     "<!DOCTYPE a [<!ENTITY e \"E&#38;#38;F\">]><a v=\"1&e;2&#38;3&lt;\" w='&#x20AC;'/>",
     "internalEntityDecl e 'E&#38;F'\n<a v=1E&F2&3< w=\xE2\x82\xAC>\n</a>\n"},
    {"attribute values with and without references, defaults among them",
     "<!DOCTYPE a [<!ENTITY e \"E\"><!ATTLIST a d CDATA \"1&e;2&amp;3\" f CDATA \"plain\">]>"
     "<a p=\"x\" q=\"&e;&#38;\" r=\"t\tu\" s=\"\xC3\xA9\" t=\"y\"/>",
     "internalEntityDecl e 'E'\nattributeDecl a d CDATA (null) 1E2&3\n"
     "attributeDecl a f CDATA (null) plain\n<a p=x q=E& r=t u s=\xC3\xA9 t=y d=1E2&3 "
     "f=plain>\n</a>\n"},
    {"attribute defaults of the internal subset",
     "<!DOCTYPE a [<!ATTLIST a d CDATA \"dv\" i CDATA #IMPLIED x CDATA \"no\">]><a x=\"1\"/>",
     "attributeDecl a d CDATA (null) dv\nattributeDecl a i CDATA #IMPLIED (null)\n"
     "attributeDecl a x CDATA (null) no\n<a x=1 d=dv>\n</a>\n"},
    {"declarations",
     "<!DOCTYPE a [<!ELEMENT a (#PCDATA|b)*><!ELEMENT b EMPTY><!ELEMENT c ANY>"
     "<!ELEMENT d (a,(b|c)+,d?)><!ELEMENT e (a)>"
     "<!ATTLIST b t (x|y) \"x\" n NOTATION (gif) #REQUIRED f CDATA #FIXED \"k\">"
     "<!ENTITY i \"iv\"><!ENTITY % p \"pv\"><!ENTITY x SYSTEM \"x.ent\">"
     "<!ENTITY y PUBLIC \"-//P//EN\" \"y.ent\"><!NOTATION gif SYSTEM \"gif.exe\">"
     "<!ENTITY u SYSTEM \"u.gif\" NDATA gif>]><a/>",
     "elementDecl a (#PCDATA|b)*\nelementDecl b EMPTY\nelementDecl c ANY\n"
     "elementDecl d (a,(b|c)+,d?)\nelementDecl e (a)\n"
     "attributeDecl b t (x|y) (null) x\nattributeDecl b n NOTATION (gif) #REQUIRED (null)\n"
     "attributeDecl b f CDATA #FIXED k\ninternalEntityDecl i 'iv'\ninternalEntityDecl %p 'pv'\n"
     "externalEntityDecl x (null) x.ent\nexternalEntityDecl y -//P//EN y.ent\n"
     "notationDecl gif (null) gif.exe\nunparsedEntityDecl u (null) u.gif gif\n<a>\n</a>\n"},
    {"external entity skipped, its text not read",
     "<!DOCTYPE a [<!ENTITY x SYSTEM \"x.ent\">]><a>1&x;2</a>",
     "externalEntityDecl x (null) x.ent\n<a>\nchars '1'\nskipped x\nchars '2'\n</a>\n"},
    {"start tags with more attributes than most, between ones with fewer",
     "<a a1=\"1\" a2=\"2\" a3=\"3\" a4=\"4\" a5=\"5\" a6=\"6\" a7=\"7\" a8=\"8\">"
     "<b b1=\"1\" b2=\"2\" b3=\"3\" b4=\"4\" b5=\"5\" b6=\"6\" b7=\"7\" b8=\"8\" b9=\"&amp;\"/>"
     "<c x=\"y\"/><d d1=\"1\" d2=\"2\" d3=\"3\" d4=\"4\" d5=\"5\" d6=\"6\" d7=\"7\" "
     "d8=\"8\" d9=\"9\" d10=\"10\" d11=\"11\" d12=\"12\" d13=\"13\" d14=\"14\" d15=\"15\" "
     "d16=\"16\" d17=\"17\" d18=\"18\"/><e b9=\"9\" a1=\"1\"/></a>",
     "<a a1=1 a2=2 a3=3 a4=4 a5=5 a6=6 a7=7 a8=8>\n<b b1=1 b2=2 b3=3 b4=4 b5=5 b6=6 b7=7 b8=8 "
     "b9=&>\n</b>\n<c x=y>\n</c>\n<d d1=1 d2=2 d3=3 d4=4 d5=5 d6=6 d7=7 d8=8 d9=9 d10=10 "
     "d11=11 d12=12 d13=13 d14=14 d15=15 d16=16 d17=17 d18=18>\n</d>\n<e b9=9 a1=1>\n</e>\n"
     "</a>\n"},
    {"non-ASCII text and names",
     "<\xE5\x90\x8D k=\"\xC3\xA9\xF0\x9F\x98\x80\">\xE5\x80\xBC</\xE5\x90\x8D>",
     "<\xE5\x90\x8D k=\xC3\xA9\xF0\x9F\x98\x80>\nchars '\xE5\x80\xBC'\n</\xE5\x90\x8D>\n"},
};

// Runs each document once per chunk size against one expected text, so a character, reference or
// tag split between two reads must not change what the handler sees.
TEST(SaxReaderEvents, SmallDocumentsInEveryChunkSize) {
  for (const EventCase& c : kEventCases) {
    for (std::size_t chunk : kChunkSizes) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      Parsed p = ParseBytes(c.document, chunk);
      EXPECT_EQ(p.status, S_OK);
      // Compares the whole record, so an extra event, a text run split in two or a reported error
      // fails the test as surely as a missing event. The two document lines are added here because
      // they are the same for each case.
      EXPECT_EQ(p.events, std::string("start-document\n") + c.events + "end-document\n");
    }
  }
}

// The text holds 20000 references and 20000 CR LF pairs, each a place where a parser could break
// the run. The handler must still get it in one characters call.
TEST(SaxReaderEvents, LargeTextRunIsOneCallWhateverTheChunks) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " &amp; more\r\n";
  std::string document = "<a>" + text + "</a>";
  std::string expected = text;
  for (std::size_t at; (at = expected.find("&amp;")) != std::string::npos;) {
    expected.replace(at, 5, "&");
  }
  for (std::size_t at; (at = expected.find("\r\n")) != std::string::npos;) {
    expected.replace(at, 2, "\n");
  }
  // One-byte reads split each reference and each CR LF, while reads of 4093 bytes cut the lines at
  // shifting places.
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{4093}}) {
    SCOPED_TRACE(chunk);
    Parsed p = ParseBytes(document, chunk);
    EXPECT_EQ(p.status, S_OK);
    EXPECT_EQ(p.events, "start-document\n<a>\nchars '" + expected + "'\n</a>\nend-document\n");
  }
}

// Documents larger than one push to the parser, whole, cut off, and with a
// bad byte or a wrong end tag where the pushes meet: the reads of a few
// hundred bytes, never split, give what every other read size gives.
TEST(SaxReaderEvents, LargeDocumentsAlikeWhateverTheReads) {
  std::string body;
  // The body has to grow past the largest offset used below, 131072, so that each cut falls inside
  // it. The counter makes the items differ in length, and each holds a multi-byte character, a
  // reference, a CR LF, a comment, a processing instruction and CDATA.
  for (int i = 0; body.size() < 140000; ++i) {
    body += "<item n=\"" + std::to_string(i) + "\" v='\xE4\xB8\xAD&amp;'>text " +
            std::to_string(i) + "\r\n<!-- c --><?p d?><![CDATA[x]]></item>\n";
  }
  const std::string whole = "<?xml version=\"1.0\"?>\n<cfg>\n" + body + "</cfg>\n";
  std::vector<std::pair<std::string, std::string>> documents = {{"whole", whole}};
  // The offsets lie just below, on and just above 4096 and 65536, and on their doubles 8192 and
  // 131072. Each gives three documents, so with the whole one there are 25.
  for (std::size_t at : {4095, 4096, 4097, 8192, 65535, 65536, 65537, 131072}) {
    const std::string where = " at " + std::to_string(at);
    documents.push_back({"cut" + where, whole.substr(0, at)});
    // The offset may fall inside a tag, a name or a character. That needs no special care, since
    // the result is compared with another parse of the same bytes and not with a written
    // expectation.
    documents.push_back({"bad byte" + where, whole.substr(0, at) + "\xFF" + whole.substr(at)});
    documents.push_back({"wrong end tag" + where, whole.substr(0, at) + "</x>" + whole.substr(at)});
  }
  for (const auto& [name, document] : documents) {
    // Reads of 700 bytes serve as the yardstick for status, error lines with their positions, and
    // events.
    Parsed reference = ParseBytes(document, 700);
    for (std::size_t chunk :
         {std::size_t{0}, std::size_t{4097}, std::size_t{10000}, std::size_t{70000}}) {
      SCOPED_TRACE(name + ", chunk " + std::to_string(chunk));
      Parsed p = ParseBytes(document, chunk);
      EXPECT_EQ(p.status, reference.status);
      EXPECT_EQ(p.errors, reference.errors);
      EXPECT_EQ(p.events, reference.events);
    }
  }
}

// A content handler that takes every event and does nothing with it; tests
// override what they look at.
template <class Interface = sax::ISAXContentHandler>
class QuietHandler : public Interface {
 public:
  // Refuses each interface and leaves the out pointer alone; a handler that offers more, as
  // Utf8Recorder does, overrides this.
  HRESULT QueryInterface(const com::IID&, void**) override { return com::E_NOINTERFACE; }
  // Reference counts are constant because these handlers are locals of a test and are never
  // deleted through the interface. The test must therefore keep the handler alive until the reader
  // is gone or has been given another.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT putDocumentLocator(sax::ISAXLocator*) override { return S_OK; }
  HRESULT startDocument() override { return S_OK; }
  HRESULT endDocument() override { return S_OK; }
  HRESULT startPrefixMapping(const char16_t*, int, const char16_t*, int) override { return S_OK; }
  HRESULT endPrefixMapping(const char16_t*, int) override { return S_OK; }
  HRESULT startElement(const char16_t*, int, const char16_t*, int, const char16_t*, int,
                       sax::ISAXAttributes*) override {
    return S_OK;
  }
  HRESULT endElement(const char16_t*, int, const char16_t*, int, const char16_t*, int) override {
    return S_OK;
  }
  HRESULT characters(const char16_t*, int) override { return S_OK; }
  HRESULT ignorableWhitespace(const char16_t*, int) override { return S_OK; }
  HRESULT processingInstruction(const char16_t*, int, const char16_t*, int) override {
    return S_OK;
  }
  HRESULT skippedEntity(const char16_t*, int) override { return S_OK; }
};

// A content handler that takes UTF-8: records elements and runs as
// "<name a=v>", "</name>" and "chars 'text'" lines, and calls `onStart`
// after each start tag.
class Utf8Recorder final : public QuietHandler<sax::ISAXUtf8ContentHandler> {
 public:
  std::string events;
  // May be left empty. It runs inside the reader's callback, so what it does happens in the middle
  // of the parse.
  std::function<void(const std::string& name)> onStart;

  // Besides the plain content handler it answers for the UTF-8 one, which marks it as a handler
  // that takes UTF-8. The out pointer is cleared first, so a refusal leaves null. No reference is
  // added, since the inherited counts are constant.
  HRESULT QueryInterface(const com::IID& iid, void** out) override {
    *out = nullptr;
    if (iid != com::IID_IUnknown && iid != sax::IID_ISAXContentHandler &&
        iid != sax::IID_ISAXUtf8ContentHandler) {
      return com::E_NOINTERFACE;
    }
    *out = static_cast<sax::ISAXUtf8ContentHandler*>(this);
    return S_OK;
  }
  // Never called: the UTF-8 forms are.
  HRESULT startElement(const char16_t*, int, const char16_t*, int, const char16_t*, int,
                       sax::ISAXAttributes*) override {
    // Failing here, and not merely ignoring the call, ends the parse with an error, so a reader
    // that used the UTF-16 form would fail the test at its status.
    return com::E_FAIL;
  }
  HRESULT endElement(const char16_t*, int, const char16_t*, int, const char16_t*, int) override {
    return com::E_FAIL;
  }
  HRESULT characters(const char16_t*, int) override { return com::E_FAIL; }
  // The strings are taken by their lengths and not up to a terminator, so a wrong length from the
  // reader shows up as a cut or overlong name in events.
  HRESULT startElementUtf8(const char* localName, std::size_t localNameLength,
                           const sax::Utf8Attribute* attributes, std::size_t count) override {
    std::string name(localName, localNameLength);
    events += "<" + name;
    for (std::size_t i = 0; i < count; ++i) {
      const sax::Utf8Attribute& a = attributes[i];
      events += " " + std::string(a.localName, a.localNameLength) + "=" +
                std::string(a.value, a.valueLength);
    }
    events += ">\n";
    // Runs after the start tag is recorded and gets the handler's own copy of the name, so a parse
    // nested in the callback cannot change it.
    if (onStart) onStart(name);
    return S_OK;
  }
  HRESULT endElementUtf8(const char* localName, std::size_t localNameLength) override {
    events += "</" + std::string(localName, localNameLength) + ">\n";
    return S_OK;
  }
  HRESULT charactersUtf8(const char* text, std::size_t length) override {
    events += "chars '" + std::string(text, length) + "'\n";
    return S_OK;
  }
};

// A handler that takes UTF-8 gets every name whole, with its own length,
// in one parse after another on a thread and in a parse run inside another's
// callback: names that begin alike, long and short, in either document.
TEST(SaxReaderEvents, Utf8NamesKeepTheirLengthsAcrossParses) {
  // The names share beginnings on purpose: "i", "it", "item" and "itemname" differ mostly in
  // length, so a name matched by its first characters alone would come out wrong.
  const std::string outer =
      "<configuration><item itemname=\"1\" n=\"2\">t</item><item n=\"3\" it=\"&amp;\"/>"
      "<i/></configuration>";
  const std::string outerEvents =
      "<configuration>\n<item itemname=1 n=2>\nchars 't'\n</item>\n<item n=3 it=&>\n</item>\n"
      "<i>\n</i>\n</configuration>\n";
  // These names again begin like those of the outer document: "config" and "configuration",
  // "itemnam" and "itemname", "itemn" and "item". A name remembered from the other parse with its
  // old length would be seen in the events.
  const std::string inner = "<config><it itemnam=\"x\" na=\"y\"/><itemn/></config>";
  const std::string innerEvents =
      "<config>\n<it itemnam=x na=y>\n</it>\n<itemn>\n</itemn>\n</config>\n";
  for (std::size_t chunk : kChunkSizes) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    // The handlers outlive the readers, which hold them to the end.
    Utf8Recorder first, nestedEvents, second;
    Reader r;
    r.Chunk(chunk);
    ASSERT_EQ(r.reader->putContentHandler(&first), S_OK);
    // The nested parse starts at the first "item" only. At the second one nestedEvents is already
    // filled and the callback returns.
    first.onStart = [&](const std::string& name) {
      if (name != "item" || !nestedEvents.events.empty()) return;
      Reader nested;
      // Replaces the recorder that the Reader constructor attached, so the nested document's
      // elements and text go to nestedEvents.
      nested.reader->putContentHandler(&nestedEvents);
      EXPECT_EQ(nested.Parse(inner), S_OK);
    };
    EXPECT_EQ(r.Parse(outer), S_OK);
    // The outer record must be complete and in order although another reader ran to its end inside
    // one of its callbacks.
    EXPECT_EQ(first.events, outerEvents);
    EXPECT_EQ(nestedEvents.events, innerEvents);
    // The same reader is used a second time with a new handler, which covers names kept from one
    // parse to the next.
    ASSERT_EQ(r.reader->putContentHandler(&second), S_OK);
    EXPECT_EQ(r.Parse(inner), S_OK);
    EXPECT_EQ(second.events, innerEvents);
  }
}

TEST(SaxReaderEvents, AttributesByIndexAndName) {
  Reader r;
  ASSERT_EQ(r.created, S_OK);
  struct Checker : QuietHandler<> {
    int checked = 0;
    HRESULT startElement(const char16_t*, int, const char16_t*, int, const char16_t*, int,
                         sax::ISAXAttributes* a) override {
      // The index starts at -1, which no successful lookup gives, so an index left unwritten
      // cannot pass for attribute 0.
      int length = 0, index = -1, n = 0;
      const char16_t* text = nullptr;
      EXPECT_EQ(a->getLength(&length), S_OK);
      // The start tag spells three attributes, but xmlns:p is a namespace declaration and is not
      // counted.
      EXPECT_EQ(length, 2);
      EXPECT_EQ(a->getQName(0, &text, &n), S_OK);
      EXPECT_EQ(std::u16string(text, n), u"p:x");
      EXPECT_EQ(a->getIndexFromName(u"urn:p", 5, u"x", 1, &index), S_OK);
      EXPECT_EQ(index, 0);
      EXPECT_EQ(a->getIndexFromQName(u"y", 1, &index), S_OK);
      EXPECT_EQ(index, 1);
      EXPECT_EQ(a->getValueFromQName(u"p:x", 3, &text, &n), S_OK);
      EXPECT_EQ(std::u16string(text, n), u"1");
      // A null URI of length 0 asks for an attribute in no namespace, which is what the unprefixed
      // y is; the element's own prefix plays no part.
      EXPECT_EQ(a->getValueFromName(nullptr, 0, u"y", 1, &text, &n), S_OK);
      EXPECT_EQ(std::u16string(text, n), u"2");
      EXPECT_EQ(a->getType(1, &text, &n), S_OK);
      EXPECT_EQ(std::u16string(text, n), u"CDATA");
      // With two attributes the valid indexes are 0 and 1, so 2 is the first one out of range.
      EXPECT_EQ(a->getValue(2, &text, &n), com::E_INVALIDARG);
      // The qualified name of the first attribute is "p:x"; its local name "x" must not be found
      // by this lookup.
      EXPECT_EQ(a->getIndexFromQName(u"x", 1, &index), com::E_INVALIDARG);
      void* same = nullptr;
      // A successful QueryInterface adds a reference, which is given back two lines on. The
      // release goes through the interface type because the out value is untyped.
      EXPECT_EQ(a->QueryInterface(sax::IID_ISAXAttributes, &same), S_OK);
      EXPECT_EQ(same, static_cast<void*>(a));
      static_cast<sax::ISAXAttributes*>(same)->Release();
      // Checked after the parse, since none of the expectations above would run, or fail, if
      // startElement were never called.
      ++checked;
      return S_OK;
    }
  } checker;
  r.reader->putContentHandler(&checker);
  EXPECT_EQ(r.Parse("<a xmlns:p='urn:p' p:x='1' y='2'/>"), S_OK);
  EXPECT_EQ(checker.checked, 1);
  // The checker is declared after the reader and so destroyed before it. Detaching it here keeps
  // the reader from releasing an object that no longer exists.
  r.reader->putContentHandler(nullptr);
}

// --- Errors ------------------------------------------------------------------

// ASCII text as UTF-16 bytes, without a mark.
std::string Ascii16(const std::string& ascii, bool bigEndian) {
  std::string bytes;
  // The braces matter: they make a string of the two listed bytes, while parentheses would mean
  // zero copies of c. '<' becomes 3C 00, or 00 3C in big-endian order. The other byte is always
  // zero, so only ASCII can be passed.
  for (char c : ascii) bytes += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
  return bytes;
}

struct ErrorCase {
  const char* name;
  // A std::string and not a character pointer, because the UTF-16 documents contain zero bytes
  // that would end a C string.
  std::string document;
  // Serves twice: as the value parse must return and as the hexadecimal number in the recorded
  // error line.
  HRESULT status;
  const char* position;  // "line:column"
};

// Lines and columns count from 1 and a character is one column however many bytes it has. In the
// GBK case "<a>" takes columns 1 to 3, two two-byte characters 4 and 5 and the space 6, so the bad
// byte is at 2:7. A document that breaks off is reported one past its end: "<a><b>text" has 10
// characters and gives 1:11. Encodings refused from the start give 1:1.
const ErrorCase kErrorCases[] = {
    {"mismatched end tag", "<a>\n\n  <b></c></a>", sax::XmlParseStatus(XML_ERR_TAG_NAME_MISMATCH),
     "3:10"},
    {"truncated document", "<a><b>text", sax::XmlParseStatus(XML_ERR_TAG_NOT_FINISHED), "1:11"},
    {"invalid UTF-8 byte", "<a>\n ok \xFF</a>", sax::SAX_E_INVALID_BYTES, "2:5"},
    {"overlong UTF-8 form", "<a>\xC0\xAF</a>", sax::SAX_E_INVALID_BYTES, "1:4"},
    {"UTF-8 surrogate", "<a>x\xED\xA0\x80</a>", sax::SAX_E_INVALID_BYTES, "1:5"},
    {"bad byte after long lines ended by CR LF and by CR",
     "<a>" + std::string(40, 'x') + "\r\n" + std::string(40, 'y') + "\r" + std::string(20, 'z') +
         "\xFF</a>",
     sax::SAX_E_INVALID_BYTES, "3:21"},
    {"UTF-8 character cut off by the end", "<a/>\n\r\n\xE4\xB8", sax::SAX_E_INVALID_BYTES, "3:1"},
    {"invalid GBK byte",
     "<?xml version=\"1.0\" encoding=\"GBK\"?>\n<a>\xC4\xE3\xBA\xC3 \xFF\xFF</a>",
     sax::SAX_E_INVALID_BYTES, "2:7"},
    {"undeclared namespace prefix", "<a><q:b/></a>",
     sax::XmlParseStatus(XML_NS_ERR_UNDEFINED_NAMESPACE), "1:8"},
    {"unsupported encoding", "<?xml version=\"1.0\" encoding=\"x-none\"?><a/>",
     sax::SAX_E_UNSUPPORTED_ENCODING, "1:1"},
    {"UTF-16 label on 8-bit bytes", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>",
     sax::SAX_E_UNSUPPORTED_ENCODING, "1:1"},
    {"empty input", "", sax::SAX_E_EMPTY_DOCUMENT, "1:1"},
    {"text after the document element", "<a/>x", sax::XmlParseStatus(XML_ERR_DOCUMENT_END), "1:5"},
    // Shorter than the four bytes the parser waits for to tell the
    // encoding: read as a longer document is, not as extra content.
    {"three bytes, the element not closed", "<a>", sax::XmlParseStatus(XML_ERR_TAG_NOT_FINISHED),
     "1:4"},
    {"three bytes, the start tag cut off", "<ab", sax::XmlParseStatus(XML_ERR_GT_REQUIRED), "1:4"},
    {"two bytes, no markup", "ab", sax::XmlParseStatus(XML_ERR_DOCUMENT_EMPTY), "1:1"},
    {"undeclared entity", "<a>&nope;</a>", sax::XmlParseStatus(XML_ERR_UNDECLARED_ENTITY), "1:10"},
    {"notation without an identifier", "<!DOCTYPE a [\n<!NOTATION n >]><a/>",
     sax::XmlParseStatus(XML_ERR_NOTATION_PROCESSING), "2:15"},
    {"one attribute twice, its namespace spelled two ways",
     "<!DOCTYPE a [<!ENTITY t '~'>]><a xmlns:p='urn:~' xmlns:q='urn:&t;'>\n<b p:x='1' "
     "q:x='2'/></a>",
     sax::XmlParseStatus(XML_NS_ERR_ATTRIBUTE_REDEFINED), "2:19"},
    {"one attribute twice, both spellings through entities",
     "<!DOCTYPE a [<!ENTITY t '~'><!ENTITY u '~'>]><a xmlns:p='urn:&u;' xmlns:q='urn:&t;' p:x='1' "
     "q:x='2'/>",
     sax::XmlParseStatus(XML_NS_ERR_ATTRIBUTE_REDEFINED), "1:100"},
    {"UTF-8 mark, ISO-8859-1 declared",
     "\xEF\xBB\xBF<?xml version='1.0' encoding='iso-8859-1'?><x/>", sax::SAX_E_UNSUPPORTED_ENCODING,
     "1:1"},
    {"UTF-8 mark, UTF-16 declared", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-16\"?><x/>",
     sax::SAX_E_UNSUPPORTED_ENCODING, "1:1"},
    {"UTF-16LE mark, UTF-8 declared",
     "\xFF\xFE" + Ascii16("<?xml version='1.0' encoding='utf-8'?><x/>", false),
     sax::SAX_E_UNSUPPORTED_ENCODING, "1:1"},
    {"UTF-16BE mark, UTF-8 declared",
     "\xFE\xFF" + Ascii16("<?xml version='1.0' encoding='utf-8'?><x/>", true),
     sax::SAX_E_UNSUPPORTED_ENCODING, "1:1"},
    {"UTF-16 without a mark, GBK declared",
     Ascii16("<?xml version=\"1.0\" encoding=\"GBK\"?><x/>", false),
     sax::SAX_E_UNSUPPORTED_ENCODING, "1:1"},
};

TEST(SaxReaderErrors, FatalErrorWithStatusMessageAndPosition) {
  for (const ErrorCase& c : kErrorCases) {
    // Holds the record of the default chunk size. That size comes first in kChunkSizes, so it is
    // filled before the other sizes are compared with it.
    std::string first;
    for (std::size_t chunk : kChunkSizes) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      Parsed p = ParseBytes(c.document, chunk);
      EXPECT_EQ(p.status, c.status);
      // Guards the table itself: an expected status that is not a failure code would be a mistake
      // in the case.
      EXPECT_LT(p.status, 0);
      // An assertion and not an expectation, because the next steps index the first element. The
      // recorded events are printed to show how far the parse came.
      ASSERT_EQ(p.errors.size(), 1u) << p.events;
      char expected[64];
      std::snprintf(expected, sizeof expected, "fatal 0x%08X %s", static_cast<unsigned>(c.status),
                    c.position);
      EXPECT_EQ(p.errors[0], expected);
      ASSERT_EQ(p.messages.size(), 1u);
      // Longer than one unit, so the message has text besides the line end it must close with.
      EXPECT_GT(p.messages[0].size(), 1u);
      EXPECT_EQ(p.messages[0].back(), u'\n');
      // Events up to the error are the same whatever the chunks.
      if (chunk == 0) first = p.events;
      EXPECT_EQ(p.events, first);
    }
  }
}

// Where a bad byte is reported after long ASCII text, whose line ends the
// reader counts in blocks of bytes: a break of each kind at every place of
// a block and across two, with the input cut into pieces that end inside a
// CR LF too. The position is the one a byte-by-byte count gives.
TEST(SaxReaderErrors, PositionOfABadByteAfterLongAsciiText) {
  // A plain reference count of where the byte after `before` stands. CR always starts a line, and
  // LF does so unless it follows a CR. For "<a>", CR, LF, "x" the line goes to 2 at the CR, stays
  // 2 at the LF, and the x makes column 1, so the next byte is at 2:2.
  auto position = [](const std::string& before) {
    int line = 1, column = 0;
    bool afterCr = false;
    for (char c : before) {
      if (c == '\r' || (c == '\n' && !afterCr)) ++line;
      column = c == '\r' || c == '\n' ? 0 : column + 1;
      afterCr = c == '\r';
    }
    return std::to_string(line) + ":" + std::to_string(column + 1);
  };
  // The two LFs are there as the counterpart of CR LF: two bytes as well, but two line breaks
  // instead of one.
  const std::pair<const char*, const char*> lineEnds[] = {
      {"LF", "\n"}, {"CR LF", "\r\n"}, {"CR", "\r"}, {"two LFs", "\n\n"}};
  for (const auto& [name, lineEnd] : lineEnds) {
    for (std::size_t at = 0; at <= 140; ++at) {
      std::string text(200, 'x');
      text.insert(at, lineEnd);
      // Puts a second break 90 bytes after the first, or at the end of the text where that would
      // lie beyond it. With at = 140 the place would be 230 in a text of 201 or 202 bytes, so the
      // bad byte then comes right after the break, in column 1.
      text.insert(at + 90 > text.size() ? text.size() : at + 90, lineEnd);
      const std::string before = "<a>" + text;
      for (std::size_t chunk : {std::size_t{0}, std::size_t{64}, std::size_t{100}}) {
        SCOPED_TRACE(std::string(name) + " at " + std::to_string(at) + ", chunk " +
                     std::to_string(chunk));
        Parsed p = ParseBytes(before + "\xFF</a>", chunk);
        EXPECT_EQ(p.status, sax::SAX_E_INVALID_BYTES);
        ASSERT_EQ(p.errors.size(), 1u);
        char expected[64];
        std::snprintf(expected, sizeof expected, "fatal 0x%08X %s",
                      static_cast<unsigned>(sax::SAX_E_INVALID_BYTES), position(before).c_str());
        EXPECT_EQ(p.errors[0], expected);
      }
    }
  }
}

// The first bad UTF-8 character after a run of good ones of every length is
// reported where it starts (a character is one column), whatever the chunks
// cut: runs of two-, three- and four-byte characters, the three-byte forms
// with a narrowed second byte among them.
TEST(SaxReaderErrors, PositionOfABadCharacterAfterOthers) {
  // Each entry is invalid from its first byte, or becomes so through what follows it. The lead
  // byte before an A is written as two literals because a single one would read the A as another
  // hexadecimal digit of the escape.
  const std::pair<const char*, const char*> bad[] = {
      {"byte 0xFF", "\xFF"},
      {"continuation byte alone", "\x80"},
      {"overlong two-byte form", "\xC0\xAF"},
      {"two-byte lead before ASCII",
       "\xC2"
       "A"},
      {"three-byte lead before markup", "\xE4\xB8"},
      {"surrogate", "\xED\xA0\x80"},
      {"overlong three-byte form", "\xE0\x80\x80"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
      {"lead 0xF5", "\xF5\x80\x80\x80"},
  };
  // U+4E2D, U+00E9, U+0800, U+D7FF, U+1F600, U+FFFD.
  const char* const good[] = {"\xE4\xB8\xAD", "\xC3\xA9",         "\xE0\xA0\x80",
                              "\xED\x9F\xBF", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD"};
  for (const auto& [name, sequence] : bad) {
    // A count of 0 puts the bad sequence straight after the start tag.
    for (std::size_t count = 0; count <= 24; ++count) {
      std::string document = "<a>";
      // Stepping by 5 through six characters visits all of them before one repeats, and count
      // shifts the start. For count = 2 the indexes are 2 and 1, so the run is U+0800 and then
      // U+00E9.
      for (std::size_t i = 0; i < count; ++i) document += good[(i * 5 + count) % 6];
      document += std::string(sequence) + "</a>";
      char expected[64];
      // "<a>" fills columns 1 to 3 and each good character one more, so two good characters put
      // the bad one at 1:6.
      std::snprintf(expected, sizeof expected, "fatal 0x%08X 1:%zu",
                    static_cast<unsigned>(sax::SAX_E_INVALID_BYTES), 4 + count);
      for (std::size_t chunk : kChunkSizes) {
        SCOPED_TRACE(std::string(name) + " after " + std::to_string(count) + ", chunk " +
                     std::to_string(chunk));
        Parsed p = ParseBytes(document, chunk);
        EXPECT_EQ(p.status, sax::SAX_E_INVALID_BYTES);
        ASSERT_EQ(p.errors.size(), 1u);
        EXPECT_EQ(p.errors[0], expected);
      }
    }
  }
}

TEST(SaxReaderErrors, NoEventsAfterTheFatalError) {
  // The wrong end tag is followed by a complete element and text, so a parser that recovered and
  // went on would leave traces in the events.
  Parsed p = ParseBytes("<a><b>x</b><c></d><e/>more</a>");
  EXPECT_EQ(p.status, sax::XmlParseStatus(XML_ERR_TAG_NAME_MISMATCH));
  std::string events = p.events;
  // The joined record is cut where the fatal error is written, leaving only the events before it
  // to be compared.
  EXPECT_EQ(events.substr(0, events.find("fatal")),
            "start-document\n<a>\n<b>\nchars 'x'\n</b>\n<c>\n");
  EXPECT_EQ(events.find("<e>"), std::string::npos);
  EXPECT_EQ(events.find("end-document"), std::string::npos);
}

// What the document holds before a bad byte or a character cut off by its
// end is delivered first, for a small document as for one a little longer
// than the reader holds back to parse whole.
TEST(SaxReaderErrors, EverythingBeforeABadByteIsDelivered) {
  // "<a>" and n times "<b/>" make 3 + 4n bytes: 7, 4083 and 4123. The last two lie on either side
  // of 4096.
  for (std::size_t elements : {std::size_t{1}, std::size_t{1020}, std::size_t{1030}}) {
    std::string document = "<a>", events = "start-document\n<a>\n";
    for (std::size_t i = 0; i < elements; ++i) {
      document += "<b/>";
      events += "<b>\n</b>\n";
    }
    // One bad byte with markup after it, and one character whose last byte is missing when the
    // input ends.
    for (const char* bad : {"\xFF</a>", "\xE4\xB8"}) {
      for (std::size_t chunk : {std::size_t{0}, std::size_t{5}}) {
        SCOPED_TRACE(std::to_string(document.size()) + " bytes before the bad one, chunk " +
                     std::to_string(chunk));
        Parsed p = ParseBytes(document + bad, chunk);
        EXPECT_EQ(p.status, sax::SAX_E_INVALID_BYTES);
        EXPECT_EQ(p.events.substr(0, p.events.find("fatal")), events);
      }
    }
  }
}

// Makes one callback at a time fail through failOn and checks that parse returns that very status,
// not one of the parser's own.
TEST(SaxReaderErrors, HandlerFailureEndsTheParseWithItsStatus) {
  struct Case {
    const char* event;
    const char* recorded;  // how the recorder writes it
  };
  const Case cases[] = {
      {"startDocument", "start-document"},  {"startElement", "<a>"},
      {"characters", "chars 'text'"},       {"endElement", "</b>"},
      {"processingInstruction", "pi p ''"}, {"internalEntityDecl", "internalEntityDecl e 'v'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    Reader r;
    r.recorder.failOn = c.event;
    // Holds at least one of each event in the table, with more content after it, so continuing
    // past the failure would be visible.
    HRESULT hr = r.Parse("<!DOCTYPE a [<!ENTITY e 'v'>]><a><?p?>text<b/>more<c/></a>");
    EXPECT_EQ(hr, com::E_FAIL);
    // The failing event is the last one delivered; no error is reported.
    ASSERT_FALSE(r.recorder.events.empty());
    // The recorder writes an event down before it fails it, so the failing event itself is
    // expected as the last entry.
    EXPECT_EQ(r.recorder.events.back(), c.recorded);
    EXPECT_TRUE(r.recorder.errors.empty());
  }
}

// Covers both the byte and the wide path. Not even start-document may be delivered, so the file
// has to be opened before the handler is called.
TEST(SaxReaderErrors, MissingFileFailsWithoutEvents) {
  Reader r;
  EXPECT_EQ(r.reader->parseFile((kData + "no-such-file.xml").c_str()), sax::SAX_E_CANNOT_OPEN);
  EXPECT_EQ(r.reader->parseURL(U16(kData + "no-such-file.xml").c_str()), sax::SAX_E_CANNOT_OPEN);
  EXPECT_TRUE(r.recorder.events.empty());
}

// The parse argument is tried first as an empty variant and then as an object that is a handler
// and not a source of bytes; null paths are refused with a different status.
TEST(SaxReaderErrors, WrongInputTypesAreRefused) {
  Reader r;
  com::VARIANT input;
  com::VariantInit(&input);
  EXPECT_EQ(r.reader->parse(input), com::E_INVALIDARG);
  input.vt = com::VT_UNKNOWN;
  // The pointer is borrowed without adding a reference. For that reason the variant is never
  // cleared, as clearing would release a reference nobody took.
  input.unknown = r.recorder.Content();
  EXPECT_EQ(r.reader->parse(input), com::E_INVALIDARG);
  EXPECT_EQ(r.reader->parseURL(nullptr), com::E_POINTER);
  EXPECT_EQ(r.reader->parseFile(nullptr), com::E_POINTER);
  EXPECT_TRUE(r.recorder.events.empty());
}

TEST(SaxReaderFiles, DescriptorIsReadFromItsOffsetAndLeftOpen) {
  TempDir dir;
  std::string path = dir.File("offset.xml");
  ASSERT_TRUE(test::WriteFile(path, "skipped<a>x</a>"));
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // "skipped" is 7 bytes long, so the descriptor stands at "<a>". A reader that went back to the
  // start of the file would meet text before the element and fail.
  ASSERT_EQ(::lseek(fd, 7, SEEK_SET), 7);
  Reader r;
  EXPECT_EQ(r.reader->parseDescriptor(fd), S_OK);
  EXPECT_EQ(r.recorder.Joined(), "start-document\n<a>\nchars 'x'\n</a>\nend-document\n");
  // fcntl fails with -1 on a closed descriptor, so this shows that the reader left closing to the
  // caller.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  ::close(fd);
  Reader refused;
  EXPECT_EQ(refused.reader->parseDescriptor(-1), com::E_INVALIDARG);
  EXPECT_TRUE(refused.recorder.events.empty());
}

// --- Encodings ---------------------------------------------------------------

TEST(SaxReaderEncodings, EveryEncodingGivesTheSameEvents) {
  // Each body uses only characters its encodings can hold, because Encode reports a failure for a
  // character it cannot convert.
  const std::string chinese =
      "<cfg name=\"\xE5\x90\x8D\xE7\xA7\xB0\">\xE4\xB8\xAD\xE6\x96\x87 "
      "text<db v='\xE5\x80\xBC'/></cfg>\n";
  // The attribute value is U+00FF, the single byte FF in ISO-8859-1. That byte never occurs in
  // UTF-8, so it must not be refused before the declared encoding is applied.
  const std::string latin = "<cfg name=\"caf\xC3\xA9\">na\xC3\xAFve text<db v='\xC3\xBF'/></cfg>\n";
  const std::string ascii = "<cfg name=\"plain\">ascii text<db v='1'/></cfg>\n";
  // Beyond the encodings the module was made for: whatever iconv decodes.
  const std::string japanese =
      "<cfg name=\"\xE6\x97\xA5\xE6\x9C\xAC\">\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88"
      "<db v='\xE8\xAA\x9E'/></cfg>\n";
  const std::string western = "<cfg name=\"caf\xC3\xA9\">\xE2\x82\xAC 5<db v='\xC5\x93'/></cfg>\n";
  const std::string cyrillic =
      "<cfg name=\"\xD0\x98\xD0\xBC\xD1\x8F\">\xD0\xA2\xD0\xB5\xD0\xBA\xD1\x81\xD1\x82"
      "<db v='\xD0\xB4\xD0\xB0'/></cfg>\n";
  const std::string korean =
      "<cfg name=\"\xEC\x9D\xB4\xEB\xA6\x84\">\xED\x95\x9C<db v='1'/></cfg>\n";
  const std::string traditional =
      "<cfg name=\"\xE5\x90\x8D\">\xE4\xB8\xAD\xE6\x96\x87<db v='1'/></cfg>\n";
  // What the document declares and how its bytes are made are kept apart, since a declared UTF-16
  // says nothing of byte order: that comes from the mark or, without one, from the first bytes.
  struct Case {
    const char* label;    // in the declaration; null: none
    const char* encoder;  // iconv name the bytes are made with
    const std::string* body;
    const char* bom;
  };
  const Case cases[] = {
      {"UTF-8", "UTF-8", &chinese, ""},
      {nullptr, "UTF-8", &chinese, "\xEF\xBB\xBF"},
      {"utf-8", "UTF-8", &chinese, "\xEF\xBB\xBF"},
      {"UTF-16", "UTF-16LE", &chinese, "\xFF\xFE"},
      {"UTF-16", "UTF-16BE", &chinese, "\xFE\xFF"},
      {nullptr, "UTF-16LE", &chinese, "\xFF\xFE"},
      {"UTF-16", "UTF-16LE", &chinese, ""},
      {"UTF-16", "UTF-16BE", &chinese, ""},
      {"GBK", "GBK", &chinese, ""},
      {"gbk", "GBK", &chinese, ""},
      {"CP936", "CP936", &chinese, ""},
      {"GB2312", "GB2312", &chinese, ""},
      {"GB18030", "GB18030", &chinese, ""},
      {"ISO-8859-1", "ISO-8859-1", &latin, ""},
      {"US-ASCII", "US-ASCII", &ascii, ""},
      {"Shift_JIS", "SHIFT_JIS", &japanese, ""},
      {"EUC-JP", "EUC-JP", &japanese, ""},
      {"ISO-2022-JP", "ISO-2022-JP", &japanese, ""},
      {"windows-1252", "WINDOWS-1252", &western, ""},
      {"ISO-8859-15", "ISO-8859-15", &western, ""},
      {"KOI8-R", "KOI8-R", &cyrillic, ""},
      {"windows-1251", "WINDOWS-1251", &cyrillic, ""},
      {"Big5", "BIG5", &traditional, ""},
      {"EUC-KR", "EUC-KR", &korean, ""},
  };
  for (const Case& c : cases) {
    std::string declaration = "<?xml version=\"1.0\"";
    if (c.label) declaration += std::string(" encoding=\"") + c.label + "\"";
    declaration += "?>\n";
    // The declaration is converted together with the body, so in the UTF-16 cases the reader must
    // recognise the encoding before it can read the label.
    std::string bytes = Encode(declaration + *c.body, c.encoder);
    // The mark is added after the conversion because it is raw bytes and not UTF-8 text that iconv
    // should see.
    bytes.insert(0, c.bom);
    // The body alone is UTF-8 without a declaration. A declaration produces no event, so both
    // records have to be equal.
    Parsed reference = ParseBytes(*c.body);
    ASSERT_EQ(reference.status, S_OK);
    for (std::size_t chunk : kChunkSizes) {
      SCOPED_TRACE(std::string(c.label ? c.label : "(none)") + " as " + c.encoder + ", chunk " +
                   std::to_string(chunk));
      Parsed p = ParseBytes(bytes, chunk);
      EXPECT_EQ(p.status, S_OK);
      EXPECT_EQ(p.events, reference.events);
    }
  }
  // The loop only compares one parse with another; this line checks the delivered text against a
  // literal, so both sides cannot be wrong in the same way unnoticed.
  EXPECT_NE(ParseBytes(chinese).events.find("chars '\xE4\xB8\xAD\xE6\x96\x87 text'"),
            std::string::npos);
}

// The expected text is written in UTF-8 although the file is GBK, so this checks the decoding on
// the way from a path and not only from bytes in memory.
TEST(SaxReaderEncodings, GbkFileByPath) {
  Reader r;
  ASSERT_EQ(r.reader->parseFile((kData + "gbk.xml").c_str()), S_OK);
  EXPECT_EQ(r.recorder.Joined(),
            "start-document\n<cfg>\nchars '\n  '\n<db name=\xE6\x95\xB0\xE6\x8D\xAE\xE5\xBA\x93>\n"
            "chars '\xE4\xB8\xBB\xE6\x9C\xBA'\n</db>\nchars '\n'\n</cfg>\nend-document\n");
}

// --- Files -------------------------------------------------------------------

TEST(SaxReaderFiles, ByteAndWidePathsOfAnyLength) {
  TempDir dir;
  // A name GBK cannot hold (it would not survive a round trip through it),
  // and a path far beyond 255 characters.
  std::string name = dir.File("\xF0\x9F\x98\x80-\xC4\x9F.xml");
  // Twelve directories of 30 letters add 31 characters each with the slash, 372 in all, while each
  // single name stays short enough for the file system. mkdir creates one level at a time, hence
  // the loop.
  std::string deep = dir.path();
  for (int i = 0; i < 12; ++i) {
    deep += "/" + std::string(30, static_cast<char>('a' + i));
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  std::string longName = deep + "/config.xml";
  ASSERT_GT(longName.size(), 300u);
  for (const std::string& path : {name, longName}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(WriteFile(path, "<a>x</a>"));
    for (bool wide : {false, true}) {
      Reader r;
      // The wide form of the first path contains a surrogate pair, which the reader has to turn
      // back into the same bytes to find the file.
      HRESULT hr = wide ? r.reader->parseURL(U16(path).c_str()) : r.reader->parseFile(path.c_str());
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(r.recorder.Joined(), "start-document\n<a>\nchars 'x'\n</a>\nend-document\n");
    }
  }
}

// Uses one file both ways: read by the test and parsed as bytes, and opened by the reader itself.
// The chunk size is applied to the file reads.
TEST(SaxReaderFiles, FileAndBytesGiveTheSameEventsInEveryChunkSize) {
  std::string bytes = ReadFile(kData + "config.xml");
  ASSERT_FALSE(bytes.empty());
  Parsed reference = ParseBytes(bytes);
  ASSERT_EQ(reference.status, S_OK);
  for (std::size_t chunk : kChunkSizes) {
    SCOPED_TRACE(chunk);
    Reader r;
    r.Chunk(chunk);
    EXPECT_EQ(r.reader->parseFile((kData + "config.xml").c_str()), S_OK);
    EXPECT_EQ(r.recorder.Joined(), reference.events);
  }
}

// A file that its first read takes whole is parsed from the stack: only a
// file that fills that read takes a read buffer, one allocation more.
TEST(SaxReaderFiles, SmallFileTakesNoReadBuffer) {
  test::TempDir dir;
  const std::string small = ReadFile(kData + "config.xml");
  // Makes sure the sample stays well below the 3000 bytes of the padded copy, so a test file that
  // grew would be noticed here.
  ASSERT_LT(small.size(), 1024u);
  // The same events: blanks after the document element are none.
  const std::string padded = small + std::string(3000 - small.size(), ' ');
  // Returns the allocations made by one parseFile call. The path, the file and the reader are made
  // before counting starts, and the count is read before anything else can allocate.
  auto allocations = [&](const std::string& name, const std::string& bytes) {
    const std::string path = dir.path() + "/" + name;
    EXPECT_TRUE(WriteFile(path, bytes));
    Reader r;
    crt::FailNthAllocation(LONG_MAX);  // counts, never fails
    HRESULT hr = r.reader->parseFile(path.c_str());
    long made = crt::AllocationsSinceArmed();
    // Zero switches counting off again, before the expectation and the clean-up run.
    crt::FailNthAllocation(0);
    EXPECT_EQ(hr, S_OK);
    return made;
  };
  allocations("warm-up.xml", small);  // the thread's first parse sets up what later ones reuse
  long fromSmall = allocations("small.xml", small);
  long fromPadded = allocations("padded.xml", padded);
  // An exact difference: one more means a second buffer somewhere, and equal counts mean that even
  // the small file took one.
  EXPECT_EQ(fromPadded, fromSmall + 1);
}

// --- Safety ------------------------------------------------------------------

std::string Laughs() {
  // Each entity holds ten references to the one before it, down to "lol" itself. lol9 therefore
  // stands for 10^9 copies of three characters, about 3 * 10^9, from a very small document.
  std::string d = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    d += "<!ENTITY lol" + std::to_string(i) + " \"";
    // The first level refers to the unnumbered entity; from the second on, level i refers to i -
    // 1.
    for (int j = 0; j < 10; ++j) d += "&lol" + (i > 1 ? std::to_string(i - 1) : "") + ";";
    d += "\">\n";
  }
  return d + "]>\n<lolz>&lol9;</lolz>\n";
}

// Reaches a huge expansion without nesting: 50000 references to a value of 50000 characters make
// 2.5 * 10^9 characters from about 200 KB. A limit on nesting alone would not stop it.
std::string Quadratic() {
  std::string d = "<!DOCTYPE r [<!ENTITY a \"" + std::string(50000, 'x') + "\">]><r>";
  for (int i = 0; i < 50000; ++i) d += "&a;";
  return d + "</r>";
}

// Adds up the text in the recorded character runs. The opening "chars '" is 7 characters, so for
// "chars 'text'" the closing quote is at 11 and 11 - 0 - 7 gives 4. Text that itself holds a quote
// followed by a line end would be counted short.
std::size_t CharactersDelivered(const std::string& events) {
  std::size_t total = 0;
  for (std::size_t at = 0; (at = events.find("chars '", at)) != std::string::npos;) {
    std::size_t end = events.find("'\n", at + 7);
    total += end - at - 7;
    at = end;
  }
  return total;
}

TEST(SaxReaderSafety, EntityAmplificationIsAnError) {
  struct Case {
    const char* name;
    std::string document;
  };
  const Case cases[] = {{"billion laughs", Laughs()}, {"quadratic blow-up", Quadratic()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = ParseBytes(c.document);
    // Only failure is required, not a particular code, because the two documents may run into
    // different limits.
    EXPECT_LT(p.status, 0);
    ASSERT_EQ(p.errors.size(), 1u);
    // rfind with position 0 can match only at the start, which makes it a test for the prefix.
    EXPECT_EQ(p.errors[0].rfind("fatal", 0), 0u);
    // Nothing of the expansion reaches the handler.
    EXPECT_EQ(CharactersDelivered(p.events), 0u);
  }
}

TEST(SaxReaderSafety, ExternalResourcesAreNeverRead) {
  const std::string secret = kData + "secret.txt";
  const std::string dtd = kData + "external.dtd";
  // The markers must really be in the files. Otherwise their absence from the events below would
  // prove nothing.
  ASSERT_NE(ReadFile(secret).find("SECRET"), std::string::npos);
  ASSERT_NE(ReadFile(dtd).find("FROMDTD"), std::string::npos);
  // Covers a plain path and a file URL, system and public identifiers, the external subset, a
  // parameter entity and a network address, each a separate way for a document to name an outside
  // resource.
  const std::string documents[] = {
      "<!DOCTYPE a [<!ENTITY x SYSTEM \"" + secret + "\">]><a>&x;</a>",
      "<!DOCTYPE a [<!ENTITY x SYSTEM \"file://" + secret + "\">]><a>&x;</a>",
      "<!DOCTYPE a [<!ENTITY x PUBLIC \"-//X//EN\" \"" + secret + "\">]><a>[&x;]</a>",
      "<!DOCTYPE a SYSTEM \"" + dtd + "\"><a>&dtdent;</a>",
      "<!DOCTYPE a SYSTEM \"file://" + dtd + "\"><a/>",
      "<!DOCTYPE a [<!ENTITY % p SYSTEM \"" + dtd + "\">%p;]><a>&dtdent;</a>",
      "<!DOCTYPE a [<!ENTITY x SYSTEM \"http://127.0.0.1:9/x\">]><a>&x;</a>",
  };
  for (const std::string& document : documents) {
    SCOPED_TRACE(document);
    Parsed p = ParseBytes(document);
    EXPECT_EQ(p.events.find("SECRET"), std::string::npos);
    EXPECT_EQ(p.events.find("FROMDTD"), std::string::npos);
    // The external subset's attribute default does not apply either.
    EXPECT_EQ(p.events.find("ext="), std::string::npos);
    // The root element must still arrive, so the parse got past the document type and did not
    // avoid the resource merely by stopping early.
    EXPECT_NE(p.events.find("<a>"), std::string::npos);
  }
  // The same file, declared inline, is read: the check above can fail.
  Parsed inline_ =
      ParseBytes("<!DOCTYPE a [<!ENTITY x \"" + ReadFile(secret).substr(0, 6) + "\">]><a>&x;</a>");
  EXPECT_NE(inline_.events.find("SECRET"), std::string::npos);
}

TEST(SaxReaderSafety, NestingBeyondTheLimitIsAnError) {
  struct Case {
    int depth;
    HRESULT status;
  };
  // 256 is the deepest nesting accepted and 257 the first refused. The last depth goes far beyond
  // the limit, where a parser that descended first and checked later would be in trouble.
  for (Case c :
       {Case{256, S_OK}, Case{257, sax::SAX_E_TOO_DEEP}, Case{100000, sax::SAX_E_TOO_DEEP}}) {
    SCOPED_TRACE(c.depth);
    std::string d;
    for (int i = 0; i < c.depth; ++i) d += "<a>";
    for (int i = 0; i < c.depth; ++i) d += "</a>";
    Parsed p = ParseBytes(d);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.errors.size(), c.status == S_OK ? 0u : 1u);
  }
}

TEST(SaxReaderSafety, PrintsNothing) {
  // An array and not a pointer to a literal, because mkstemp writes the chosen name into it.
  char name[] = "/tmp/nodus-stderr-XXXXXX";
  int file = mkstemp(name);
  ASSERT_GE(file, 0);
  // Removes the name at once; the file lives on until its descriptor is closed, so nothing stays
  // behind if the test ends early.
  unlink(name);
  // Empties the stream before the switch, so earlier output is not counted as the reader's. The
  // same is done before switching back, so that nothing still buffered escapes the file.
  std::fflush(stderr);
  int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  StdoutCapture out;
  for (const ErrorCase& c : kErrorCases) ParseBytes(c.document);
  ParseBytes("<a xmlns:p='not absolute'><b/>&amp;</a>");
  ParseBytes("<!DOCTYPE a SYSTEM 'x.dtd'><a>&undeclared;</a>");
  std::fflush(stderr);
  // Puts standard error back before the checks, so a failure reported by them is visible.
  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_EQ(out.Take(), "");
  // Seeking to the end gives the size of the file, and zero means nothing was written to it.
  EXPECT_EQ(lseek(file, 0, SEEK_END), 0);
  close(file);
}

TEST(SaxReaderSafety, ReadersOnManyThreadsAtOnce) {
  std::string bytes = ReadFile(kData + "config.xml");
  Parsed reference = ParseBytes(bytes);
  std::string gbk = ReadFile(kData + "gbk.xml");
  Parsed gbkReference = ParseBytes(gbk);
  std::vector<std::thread> threads;
  // One slot for each thread, so no two threads write the same element and no lock is needed. The
  // slots are read only after the joins.
  std::vector<int> matches(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the rest is
    // shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Odd threads parse the plain file and even ones the GBK file, and threads 0, 3 and 6 read
        // in chunks of 5. Different encodings and read sizes thus run side by side.
        Parsed p = ParseBytes(t % 2 ? bytes : gbk, t % 3 ? 0 : 5);
        if (p.events == (t % 2 ? reference.events : gbkReference.events)) ++matches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(matches[t], 20) << t;
}

TEST(SaxReaderSafety, AnyFailedAllocationEndsCleanly) {
  std::string manyAttributes = "<a><b";
  // Twelve attributes, each with a reference in its value, followed by an element with a single
  // one, so storage for many attributes is needed and then used again for few.
  for (int i = 0; i < 12; ++i) manyAttributes += " v" + std::to_string(i) + "='&amp;'";
  manyAttributes += "/><c x='1'/></a>";
  const std::string documents[] = {
      "<!DOCTYPE a [<!ENTITY e 'v'><!ATTLIST a d CDATA 'x'>]><a xmlns:p='u' p:k='1'>t&e;<b/>"
      "<?p d?></a>",
      manyAttributes};
  for (const std::string& document : documents) {
    SCOPED_TRACE(document);
    Parsed reference = ParseBytes(document);
    ASSERT_EQ(reference.status, S_OK);
    // The callback runs once per step with a new reader. Only the parse is armed, so creating the
    // reader and attaching the handlers cannot take the failure.
    long failures = FailEachAllocation([&](AllocationStep& step) {
      Reader r;
      ASSERT_EQ(r.created, S_OK);
      HRESULT hr = step.Armed([&] { return r.Parse(document); });
      if (!step.failed()) {
        // Every allocation of the parse has now been failed once.
        EXPECT_EQ(hr, S_OK);
        return;
      }
      // The reader may get by without an allocation or give up with E_OUTOFMEMORY, but nothing
      // else. If it reports success, the events must be complete and not silently shortened.
      EXPECT_TRUE(hr == S_OK || hr == com::E_OUTOFMEMORY) << std::hex << hr;
      if (hr == S_OK) {
        EXPECT_EQ(r.recorder.Joined(), reference.events);
      }
    });
    // Shows that allocations really were failed; with none the loop would end at once and check
    // nothing.
    EXPECT_GT(failures, 3);
  }
}

TEST(SaxReaderHandlers, AttachedHandlersHoldReferences) {
  Reader r;
  SaxRecorder& h = r.recorder;
  EXPECT_EQ(h.refs, 4);  // content, error, DTD and declaration slots
  sax::ISAXContentHandler* content = nullptr;
  // The getter hands out a reference of its own, so the count goes to 5 and the caller has to
  // release it.
  EXPECT_EQ(r.reader->getContentHandler(&content), S_OK);
  EXPECT_EQ(content, h.Content());
  EXPECT_EQ(h.refs, 5);
  content->Release();
  com::VARIANT value;
  EXPECT_EQ(r.reader->getProperty(sax::kDeclarationHandlerProperty, &value), S_OK);
  EXPECT_EQ(value.vt, com::VT_UNKNOWN);
  // The recorder offers several interfaces, so the declaration handler is converted to the base
  // type the variant holds before the pointers are compared.
  EXPECT_EQ(value.unknown, static_cast<com::IUnknown*>(h.Decl()));
  // Clearing the variant releases the reference getProperty put into it, which brings the count
  // back to 4.
  EXPECT_EQ(com::VariantClear(&value), S_OK);
  EXPECT_EQ(h.refs, 4);
  com::VARIANT empty;
  com::VariantInit(&empty);
  // An empty variant detaches the declaration handler, leaving 3 references. The next call names a
  // property the reader does not support and must leave the count as it is.
  EXPECT_EQ(r.reader->putProperty(sax::kDeclarationHandlerProperty, empty), S_OK);
  EXPECT_EQ(r.reader->putProperty(u"http://xml.org/sax/properties/lexical-handler", empty),
            com::E_INVALIDARG);
  EXPECT_EQ(h.refs, 3);
  EXPECT_EQ(r.reader->putContentHandler(nullptr), S_OK);
  EXPECT_EQ(h.refs, 2);
  // Declarations without a declaration handler are simply not reported.
  EXPECT_EQ(r.Parse("<!DOCTYPE a [<!ELEMENT a ANY>]><a/>"), S_OK);
  // With the content and declaration slots empty, the two handlers still attached have nothing to
  // report for this document.
  EXPECT_TRUE(h.events.empty());
  r.reader->Release();
  // Keeps the Reader destructor from releasing the object again.
  r.reader = nullptr;
  EXPECT_EQ(h.refs, 0);
}

// A thread keeps the block of its last released reader for its next: the
// same object, made new, and taking it is an allocation an armed failure
// reaches.
TEST(SaxReaderHandlers, TheThreadsNextReaderIsItsLastOneAsNew) {
  const std::string document = "<!DOCTYPE a [<!ENTITY e 'v'>]><a x='&e;'>t<b/></a>";
  void* last = nullptr;
  {
    Reader r;
    // Leaves the first reader with a chunk size, four handlers and a finished parse, so there is
    // state that must not turn up in the next one.
    r.Chunk(3);
    ASSERT_EQ(r.Parse(document), S_OK);
    // Kept as an address to compare with and never dereferenced once the reader is released.
    last = r.reader;
  }
  com::CoInitialize(nullptr);
  auto make = [](void** object) {
    return com::CoCreateInstance(sax::CLSID_SAXXMLReader, nullptr, 7, sax::IID_ISAXXMLReader,
                                 object);
  };
  void* object = nullptr;
  // Makes the very next allocation fail. Creation must report it although the kept block is at
  // hand, and the block must survive the failure, since the second attempt below gets the same
  // address.
  crt::FailNthAllocation(1);
  EXPECT_EQ(make(&object), com::E_OUTOFMEMORY);
  crt::FailNthAllocation(0);
  EXPECT_EQ(object, nullptr);
  ASSERT_EQ(make(&object), S_OK);
  EXPECT_EQ(object, last);
  auto* reader = static_cast<ISAXXMLReader*>(object);
  // Not null before the getters, so that only they can make them null.
  auto* content = reinterpret_cast<sax::ISAXContentHandler*>(&last);
  auto* errors = reinterpret_cast<sax::ISAXErrorHandler*>(&last);
  auto* dtd = reinterpret_cast<sax::ISAXDTDHandler*>(&last);
  com::VARIANT decl;
  com::VariantInit(&decl);
  EXPECT_EQ(reader->getContentHandler(&content), S_OK);
  EXPECT_EQ(reader->getErrorHandler(&errors), S_OK);
  EXPECT_EQ(reader->getDTDHandler(&dtd), S_OK);
  EXPECT_EQ(reader->getProperty(sax::kDeclarationHandlerProperty, &decl), S_OK);
  EXPECT_EQ(content, nullptr);
  EXPECT_EQ(errors, nullptr);
  EXPECT_EQ(dtd, nullptr);
  // A handler property that is not set comes back as an object variant holding null, not as an
  // empty variant.
  EXPECT_EQ(decl.vt, com::VT_UNKNOWN);
  EXPECT_EQ(decl.unknown, nullptr);
  // Another thread has a reader of its own, while this one holds its own.
  void* other = nullptr;
  // COM is initialised on this thread as well, and its reader is released before the thread ends.
  // Only the address leaves it, for comparison.
  std::thread([&] {
    com::CoInitialize(nullptr);
    void* made = nullptr;
    if (make(&made) == S_OK) {
      other = made;
      static_cast<ISAXXMLReader*>(made)->Release();
    }
    com::CoUninitialize();
  }).join();
  // Not null shows that creation worked on the other thread, where a failure is otherwise passed
  // over silently.
  EXPECT_NE(other, nullptr);
  EXPECT_NE(other, last);
  // Gives the block back to the thread, which is what lets the reader made next have the same
  // address.
  reader->Release();
  com::CoUninitialize();
  // What the kept reader parses is what a new one does.
  Reader again;
  EXPECT_EQ(static_cast<void*>(again.reader), last);
  EXPECT_EQ(again.Parse(document), S_OK);
  // ParseBytes makes its own reader while `again` still holds the kept block, so the comparison is
  // with a separate object.
  EXPECT_EQ(again.recorder.Joined(), ParseBytes(document).events);
}

}  // namespace
}  // namespace nodus::test
