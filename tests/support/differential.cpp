// The two paths of the reader, run one after the other on the same bytes.
#include "support/differential.h"

#include <cstdio>

#include "config/cfgobjmaker.h"
#include "platform/com/com.h"
#include "platform/sax/saxreader.h"
#include "platform/sax/saxutf8.h"
#include "support/capture.h"
#include "support/parsebytes.h"
#include "support/saxrecorder.h"
#include "support/trees.h"

namespace nodus::test {
namespace {

using com::HRESULT;
using com::S_OK;

// Puts one document through the reader twice, first with a UTF-16 handler and then with a UTF-8
// one, then loads it as a tree, and joins all that came out into one text. PathDifference builds
// that text with the library path forced and again without, and compares the two. The path choice
// and part size are set through free functions, not on a reader, so Transcript sets them before
// the first parse and puts them back to false and 0 at its end.
std::string Hex(HRESULT code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

// A content handler that takes UTF-8, recording what it is given.
class Utf8Recorder final : public sax::ISAXUtf8ContentHandler {
 public:
  std::string events;

  // One pointer answers all three ids, and no reference is added, as the counts here are constant.
  HRESULT QueryInterface(const com::IID& iid, void** out) override {
    *out = nullptr;
    if (iid != com::IID_IUnknown && iid != sax::IID_ISAXContentHandler &&
        iid != sax::IID_ISAXUtf8ContentHandler) {
      return com::E_NOINTERFACE;
    }
    *out = static_cast<sax::ISAXUtf8ContentHandler*>(this);
    return S_OK;
  }
  // The object lives on Transcript's stack, so releases by the reader must not destroy it; it has
  // to outlive the reader instead.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }

  HRESULT putDocumentLocator(sax::ISAXLocator*) override { return S_OK; }
  HRESULT startDocument() override { return Add("start-document"); }
  HRESULT endDocument() override { return Add("end-document"); }
  HRESULT startPrefixMapping(const char16_t* p, int pn, const char16_t* u, int un) override {
    return Add("prefix " + Utf8(p, pn) + "=" + Utf8(u, un));
  }
  HRESULT endPrefixMapping(const char16_t* p, int pn) override {
    return Add("end-prefix " + Utf8(p, pn));
  }
  // Never called while the UTF-8 forms are.
  HRESULT startElement(const char16_t*, int, const char16_t*, int, const char16_t*, int,
                       sax::ISAXAttributes*) override {
    // The fixed text makes a UTF-16 call show up in the transcript in place of the element's name.
    return Add("utf-16 start element");
  }
  HRESULT endElement(const char16_t*, int, const char16_t*, int, const char16_t*, int) override {
    return Add("utf-16 end element");
  }
  HRESULT characters(const char16_t*, int) override { return Add("utf-16 characters"); }
  HRESULT ignorableWhitespace(const char16_t* c, int n) override {
    return Add("blank '" + Utf8(c, n) + "'");
  }
  HRESULT processingInstruction(const char16_t* t, int tn, const char16_t* d, int dn) override {
    return Add("pi " + Utf8(t, tn) + " '" + Utf8(d, dn) + "'");
  }
  HRESULT skippedEntity(const char16_t* n, int nn) override { return Add("skipped " + Utf8(n, nn)); }
  HRESULT startElementUtf8(const char* name, std::size_t n, const sax::Utf8Attribute* attributes,
                           std::size_t count) override {
    std::string line = "<" + std::string(name, n);
    // Names and values are cut by their lengths, so they need no terminator. An element db with
    // one attribute gives "<db name='main'>".
    for (std::size_t i = 0; i < count; ++i) {
      line += " " + std::string(attributes[i].localName, attributes[i].localNameLength) + "='" +
              std::string(attributes[i].value, attributes[i].valueLength) + "'";
    }
    return Add(line + ">");
  }
  HRESULT endElementUtf8(const char* name, std::size_t n) override {
    return Add("</" + std::string(name, n) + ">");
  }
  HRESULT charactersUtf8(const char* text, std::size_t n) override {
    return Add("chars '" + std::string(text, n) + "'");
  }

 private:
  // The status is S_OK for every event, so this handler never stops a parse.
  HRESULT Add(const std::string& line) {
    events += line + "\n";
    return S_OK;
  }
};

// One parse of `doc` through the reader with `content` attached, the
// recorder taking errors and declarations.
HRESULT Parse(const std::string& doc, sax::ISAXContentHandler* content, SaxRecorder& recorder,
              std::size_t pieceBytes) {
  // Starts as null so that a failed creation is caught by the test below, before any handler is
  // attached.
  void* object = nullptr;
  HRESULT hr =
      com::CoCreateInstance(sax::CLSID_SAXXMLReader, nullptr, 7, sax::IID_ISAXXMLReader, &object);
  auto* reader = static_cast<sax::ISAXXMLReader*>(object);
  if (!reader) return hr;
  // Errors and declarations go to the recorder even when the content events go to another object.
  recorder.AttachTo(reader, content);
  // Zero leaves the reader's own piece size alone.
  if (pieceBytes) sax::SetReaderChunkSize(reader, pieceBytes);
  hr = ParseBytes(reader, doc);
  // Its last reference: the handlers go with it.
  reader->Release();
  return hr;
}

}  // namespace

std::string Transcript(const std::string& doc, const std::string& rootPath, bool libraryOnly,
                       std::size_t pieceBytes) {
  // Set before any reader exists, so that both parses and the load below run under the same
  // choice.
  sax::UseLibraryPathOnly(libraryOnly);
  sax::SetScanPartBytes(pieceBytes);
  com::CoInitialize(nullptr);
  std::string out;
  {
    SaxRecorder recorder;
    // Only the UTF-16 run carries positions, as Utf8Recorder ignores the locator it is given.
    recorder.positions = true;
    HRESULT hr = Parse(doc, recorder.Content(), recorder, pieceBytes);
    out += "utf-16 " + Hex(hr) + "\n" + recorder.Joined() + "\n";
    for (const std::u16string& m : recorder.messages) {
      out += "message " + Utf8(m.data(), static_cast<int>(m.size())) + "\n";
    }
  }
  {
    SaxRecorder errors;
    Utf8Recorder events;
    HRESULT hr = Parse(doc, &events, errors, pieceBytes);
    // Content events come first and errors after them, so the order between the two kinds is not
    // shown for this run.
    out += "utf-8 " + Hex(hr) + "\n" + events.events + errors.Joined() + "\n";
  }
  com::CoUninitialize();
  {
    // One maker serves every call in the process, whichever path is chosen.
    static CfgObjMaker maker;
    // Must be in place before the load, whose printed markers it collects.
    StdoutCapture capture;
    RCfgObj* root = maker.LoadFromBuffer(doc.data(), static_cast<int32_t>(doc.size()),
                                         rootPath.c_str());
    // Described while the reference is still held; a failed load gives null, which reads as
    // "null".
    std::string tree = Describe(root);
    if (root) root->Release();
    out += "load " + tree + "\nprinted " + capture.Take() + "\n";
  }
  sax::UseLibraryPathOnly(false);
  sax::SetScanPartBytes(0);
  return out;
}

std::string PathDifference(const std::string& doc, const std::string& rootPath,
                           std::size_t pieceBytes) {
  std::string library = Transcript(doc, rootPath, true, pieceBytes);
  std::string ours = Transcript(doc, rootPath, false, pieceBytes);
  if (library == ours) return "";
  // Stops at the first unequal byte, or at the shorter text's end when it begins the longer one:
  // "a\nbc" against "a\nbd" stops at 3.
  std::size_t at = 0;
  while (at < library.size() && at < ours.size() && library[at] == ours[at]) ++at;
  std::size_t from = library.rfind('\n', at);
  from = from == std::string::npos ? 0 : from + 1;
  // Both excerpts start at the same offset and hold at most 400 bytes.
  return "the XML library's path:\n" + library.substr(from, 400) + "\nthe scanner's path:\n" +
         ours.substr(from, 400);
}

unsigned long ScannedDocuments() { return sax::ScannedDocumentCount(); }

}  // namespace nodus::test
