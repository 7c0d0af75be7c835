// XML loads from files and buffers: the handlers, their output on stdout,
// and the resources of a load ended on every path.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/cfgobj.h"
#include "config/encoding.h"
#include "config/msxmlsax.h"
#include "platform/com/com.h"
#include "platform/com/variant.h"
#include "platform/crt/alloc.h"
#include "platform/sax/sax.h"
#include "support/allocations.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/files.h"
#include "support/trees.h"

namespace nodus {
namespace {

using com::HRESULT;
using test::Describe;
using test::StdoutCapture;
using test::TempDir;

// Shared by the subtree, truncation and allocation-failure tests. It has two db elements under one
// parent so that a path such as /cfg/db shows which one is taken: the first, "main", never
// "spare". The blank runs between elements must not show up in any expected tree.
const char kConfig[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<cfg>\n"
    "  <log level=\"2\"/>\n"
    "  <db name=\"main\">\n"
    "    <host>srv1</host>\n"
    "  </db>\n"
    "  <db name=\"spare\"/>\n"
    "</cfg>\n";

// Holds plain strings only, so a caller can compare them after Load has already destroyed the tree
// they describe.
struct Loaded {
  std::string tree;  // Describe() of the result, or "null"
  std::string out;   // what the load printed
};

// Loads `xml` from a file or from a buffer and checks that the runtime's
// per-thread count is back where it was, whatever the outcome.
Loaded Load(const std::string& xml, const char* rootPath, bool fromFile) {
  TempDir dir;
  std::string path = dir.File("doc.xml");
  test::WriteFile(path, xml);
  // Read before the loader exists, so that a runtime start without its matching end, on a failed
  // load as much as on a good one, shows up as a difference afterwards.
  int before = com::CoInitializeCount();
  StdoutCapture capture;
  CfgXmlLoader loader;
  RCfgObj* root =
      fromFile ? loader.LoadXmlFile(path.c_str(), rootPath)
               : loader.LoadXmlBuffer(xml.data(), static_cast<int32_t>(xml.size()), rootPath);
  // A braced list is evaluated left to right: the tree is described first, then the captured
  // output is taken. Both must come before Destroy, which ends the nodes Describe walks.
  Loaded result{root ? Describe(root) : "null", capture.Take()};
  EXPECT_EQ(com::CoInitializeCount(), before);
  // The loader's result is destroyed outright, not released: no reference was taken on it here.
  // LoadedTreesOutliveTheirChanges takes one with AddRef first and then ends the tree through
  // Release.
  if (root) CfgObj::Destroy(CfgObj::FromReader(root));
  return result;
}

TEST(XmlLoad, SubtreeFromFileAndBuffer) {
  for (bool fromFile : {true, false}) {
    SCOPED_TRACE(fromFile ? "file" : "buffer");
    struct Case {
      const char* root;
      const char* tree;
    };
    // The path rules in one table: an empty path and "/" both mean the whole document, a step
    // takes the first match, names are case-sensitive, and a path without a leading slash or with
    // an empty step gives null just as a missing element does.
    const Case cases[] = {
        {"/cfg/db", "db[name=\"main\"]{ host[]{\"srv1\"}}"},
        {"", "cfg[]{ log[level=\"2\"] db[name=\"main\"]{ host[]{\"srv1\"}} db[name=\"spare\"]}"},
        {"/", "cfg[]{ log[level=\"2\"] db[name=\"main\"]{ host[]{\"srv1\"}} db[name=\"spare\"]}"},
        {"/cfg/db/host", "host[]{\"srv1\"}"},
        {"/cfg/cache", "null"},
        {"/CFG", "null"},
        {"cfg", "null"},
        {"/cfg//db", "null"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.root);
      Loaded r = Load(kConfig, c.root, fromFile);
      EXPECT_EQ(r.tree, c.tree);
      // Holds for the null rows too: a path that matches nothing, or is refused, is not reported
      // on stdout.
      EXPECT_EQ(r.out, "");
    }
  }
}

// The first line of the fatal-error report, in GBK.
const std::string kFatalTitle =
    "xml\xCE\xC4\xBC\xFE\xBD\xE2\xCE\xF6\xD6\xC2\xC3\xFC\xB4\xED\xCE\xF3\n";

TEST(XmlLoad, SyntaxErrorInsideTheTarget) {
  // The wrong closing tag stands on the third line of this text, and the position check at the end
  // of the test looks for that 3. Adding or removing a line above it changes the expected output.
  const std::string broken =
      "<cfg>\n"
      "  <db name=\"main\">\n"
      "    <host>srv1</hots>\n"
      "  </db>\n"
      "</cfg>\n";
  for (bool fromFile : {true, false}) {
    SCOPED_TRACE(fromFile ? "file" : "buffer");
    Loaded r = Load(broken, "/cfg/db", fromFile);
    EXPECT_EQ(r.tree, "null");
    // The fatal-error format: its title, the code, the parser's message with
    // its own line end, then column and line.
    const std::string& title = kFatalTitle;
    // The minus sign is part of the expected text: the code is printed as a signed number and a
    // failure code is negative. The digits after it are left open.
    const std::string number = "\xB4\xED\xCE\xF3\xBA\xC5: -";
    const std::string message = "\xB4\xED\xCE\xF3\xD0\xC5\xCF\xA2: ";
    const std::string position = "\xB4\xED\xCE\xF3\xCE\xBB\xD6\xC3: ";
    // rfind with position 0 can match only at the very start, so this is a "starts with" test:
    // nothing may be printed ahead of the title.
    ASSERT_EQ(r.out.rfind(title + number, 0), 0u) << r.out;
    std::size_t at = r.out.find(message);
    ASSERT_NE(at, std::string::npos) << r.out;
    // The newline in the search is the one the parser's message brings along, so the position
    // label has to begin a line of its own. The search starts at the message, which also fixes the
    // order of the two.
    std::size_t pos = r.out.find("\n" + position, at);
    ASSERT_NE(pos, std::string::npos) << r.out;
    // "<column>列 3行\n" in GBK.
    std::string tail = r.out.substr(pos + 1 + position.size());
    // Only the text from the column's unit onwards is compared. The column number in front of it
    // may be anything; the line number must be 3.
    EXPECT_NE(tail.find("\xC1\xD0 3\xD0\xD0\n"), std::string::npos) << tail;
  }
}

// Past a few dozen attributes a node indexes them by name; a loaded element
// with many finds each one, keeps them in order, and frees its index with
// the tree (the sanitizer build checks that nothing is left).
TEST(XmlLoad, LoadedElementWithManyAttributes) {
  // Builds a0="v0" up to a299="v299", so both the position and the value of an attribute follow
  // from its number.
  std::string doc = "<cfg><wide";
  for (int i = 0; i < 300; ++i) doc += " a" + std::to_string(i) + "=\"v" + std::to_string(i) + "\"";
  doc += "/></cfg>";
  CfgXmlLoader loader;
  RCfgObj* root = loader.LoadXmlBuffer(doc.data(), static_cast<int32_t>(doc.size()), "/cfg/wide");
  ASSERT_NE(root, nullptr);
  for (int i = 0; i < 300; ++i) {
    std::string name = "a" + std::to_string(i);
    ASSERT_STREQ(root->GetAttrName(i), name.c_str());
    ASSERT_STREQ(root->GetAttrValue(name.c_str()), ("v" + std::to_string(i)).c_str());
  }
  // One past the last attribute, by position and by name: both lookups answer null.
  EXPECT_EQ(root->GetAttrName(300), nullptr);
  EXPECT_EQ(root->GetAttrValue("a300"), nullptr);
  CfgObj::Destroy(CfgObj::FromReader(root));
}

// The calls cover a missing file, the same file with a path lacking its slash, a null file name, a
// null buffer and a negative length. Output and runtime count are checked once at the end, for all
// of them together.
TEST(XmlLoad, NothingPrintedForRefusedRootPathOrMissingFile) {
  int before = com::CoInitializeCount();
  StdoutCapture capture;
  CfgXmlLoader loader;
  EXPECT_EQ(loader.LoadXmlFile("/nonexistent/dir/app.xml", "/cfg"), nullptr);
  EXPECT_EQ(loader.LoadXmlFile("/nonexistent/dir/app.xml", "cfg"), nullptr);
  EXPECT_EQ(loader.LoadXmlFile(nullptr, ""), nullptr);
  EXPECT_EQ(loader.LoadXmlBuffer(nullptr, 5, ""), nullptr);
  EXPECT_EQ(loader.LoadXmlBuffer("<a/>", -1, ""), nullptr);
  EXPECT_EQ(capture.Take(), "");
  EXPECT_EQ(com::CoInitializeCount(), before);
}

// An empty string still hands over a valid pointer with length 0, which is a different input from
// the null buffer tested above. Only the tree is checked; whether the parser reports anything is
// left open.
TEST(XmlLoad, EmptyBufferIsNoDocument) {
  Loaded r = Load("", "", false);
  EXPECT_EQ(r.tree, "null");
}

// A file the loader's first reads hold whole is parsed from them, a longer
// one from them and then its descriptor: at every size about those reads'
// bounds, well-formed or cut short, a file gives what the same bytes give
// from a buffer, tree, messages and their positions.
TEST(XmlLoad, FilesAboutTheReadBoundsLoadAsBuffersDo) {
  const std::string start = "<?xml version=\"1.0\"?>\n<cfg>\n  <db name=\"main\">";
  const std::string end = "</db>\n</cfg>\n";
  for (std::size_t size : {1023u, 1024u, 1025u, 4095u, 4096u, 4097u, 8192u, 8193u}) {
    SCOPED_TRACE(size);
    std::string doc = start + std::string(size - start.size() - end.size(), 'x') + end;
    ASSERT_EQ(doc.size(), size);
    std::string broken = doc.substr(0, size - 4);
    for (const std::string& xml : {doc, broken}) {
      Loaded file = Load(xml, "", true);
      Loaded buffer = Load(xml, "", false);
      EXPECT_EQ(file.tree, buffer.tree);
      EXPECT_EQ(file.out, buffer.out);
    }
    EXPECT_EQ(Load(doc, "/cfg/db", true).tree,
              "db[name=\"main\"]{\"" + std::string(size - start.size() - end.size(), 'x') +
                  "\"}");
    Loaded cut = Load(broken, "", true);
    EXPECT_EQ(cut.tree, "null");
    EXPECT_NE(cut.out, "");
  }
}

TEST(XmlLoad, DeclarationsAreMarkedByTheFileLoadOnly) {
  const std::string doc =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE cfg [\n"
      "  <!ELEMENT cfg (db)*>\n"
      "  <!ELEMENT db EMPTY>\n"
      "  <!ATTLIST db mode CDATA \"fast\">\n"
      "  <!ENTITY who \"world\">\n"
      "  <!NOTATION gif SYSTEM \"image/gif\">\n"
      "]>\n"
      "<cfg><db name=\"&who;\"/></cfg>\n";
  Loaded file = Load(doc, "", true);
  // Five lines for five declarations, in document order: two elements, the attribute list, the
  // entity and the notation.
  EXPECT_EQ(file.out, "elementdecl\n!elementdecl\n!attributeDecl\n!internalEntityDecl\n!del\n");
  // The internal subset applies: entities expanded, attribute defaults given.
  EXPECT_EQ(file.tree, "cfg[]{ db[name=\"world\" mode=\"fast\"]}");
  Loaded buffer = Load(doc, "", false);
  EXPECT_EQ(buffer.out, "");
  EXPECT_EQ(buffer.tree, file.tree);
}

// One instruction stands before the root and one inside it, and each gives one line. The XML
// declaration, though written alike, is not an instruction and adds none. Neither leaves a node in
// the tree.
TEST(XmlLoad, ProcessingInstructionsAreMarkedByBothLoads) {
  const std::string doc = "<?xml version=\"1.0\"?><?app go?><cfg><?x y?><a/></cfg>";
  for (bool fromFile : {true, false}) {
    Loaded r = Load(doc, "", fromFile);
    EXPECT_EQ(r.out, "instruction\ninstruction\n");
    EXPECT_EQ(r.tree, "cfg[]{ a[]}");
  }
}

TEST(XmlLoad, NamespacePrefixesAreMatchedByLocalName) {
  const std::string doc =
      "<p:cfg xmlns:p=\"urn:p\" xmlns:q=\"urn:q\"><p:db q:name=\"main\" port=\"1\"/></p:cfg>";
  // The path is written without the prefix and still finds p:db. In the result q:name has become
  // name, and the xmlns declarations are not listed as attributes.
  Loaded r = Load(doc, "/cfg/db", true);
  EXPECT_EQ(r.tree, "db[name=\"main\" port=\"1\"]");
}

// The bytes of `units` in UTF-16 of either byte order, without a mark.
std::string Utf16Bytes(const std::u16string& units, bool bigEndian) {
  std::string bytes;
  for (char16_t u : units) {
    // For example, U+4E2D has high byte 4E and low byte 2D, so it is written 2D 4E in
    // little-endian order and 4E 2D in big-endian order.
    char high = static_cast<char>(u >> 8), low = static_cast<char>(u & 0xFF);
    bytes += bigEndian ? high : low;
    bytes += bigEndian ? low : high;
  }
  return bytes;
}

// The same document in every encoding a configuration file comes in loads to
// the same GBK bytes in every node.
TEST(XmlLoad, EveryEncodingGivesTheSameGbkTree) {
  // Every character here has a GBK form, so one expected tree can serve all the encodings. The two
  // hand-written byte strings below must be changed together with this text.
  const std::u16string text = u"<cfg 名=\"值 é\">中文 text<a b=\"×\"/></cfg>";
  // Only the exact name "UTF-16BE" selects big-endian order; any other name gives little-endian.
  // The byte order mark is not added here but by each table row.
  auto encode = [](const std::u16string& units, const char* to) {
    return Utf16Bytes(units, std::string(to) == "UTF-16BE");
  };
  // UTF-8 and GBK forms, written out by hand.
  const std::string utf8 =
      "<cfg \xE5\x90\x8D=\"\xE5\x80\xBC \xC3\xA9\">\xE4\xB8\xAD\xE6\x96\x87 text<a "
      "b=\"\xC3\x97\"/></cfg>";
  const std::string gbkBody =
      "<cfg \xC3\xFB=\"\xD6\xB5 \xA8\xA6\">\xD6\xD0\xCE\xC4 text<a b=\"\xA1\xC1\"/></cfg>";
  const std::string expected =
      "cfg[\xC3\xFB=\"\xD6\xB5 \xA8\xA6\"]{\"\xD6\xD0\xCE\xC4 text\" a[b=\"\xA1\xC1\"]}";
  const std::vector<std::pair<const char*, std::string>> docs = {
      {"UTF-8 declared", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + utf8},
      {"UTF-8 undeclared", utf8},
      {"UTF-8 with BOM", "\xEF\xBB\xBF" + utf8},
      {"UTF-16LE",
       "\xFF\xFE" + encode(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + text, "UTF-16LE")},
      {"UTF-16BE",
       "\xFE\xFF" + encode(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + text, "UTF-16BE")},
      {"GBK", "<?xml version=\"1.0\" encoding=\"GBK\"?>" + gbkBody},
      {"GB18030", "<?xml version=\"1.0\" encoding=\"GB18030\"?>" + gbkBody},
      {"gb2312 lower case",
       "<?xml version=\"1.0\" encoding=\"gb2312\"?>" + std::string("<cfg>\xD6\xD0\xCE\xC4</cfg>")},
  };
  for (const auto& [name, bytes] : docs) {
    SCOPED_TRACE(name);
    for (bool fromFile : {true, false}) {
      Loaded r = Load(bytes, "", fromFile);
      // This row has a short body of its own, hence its own expected tree. The name is wrapped in
      // a string so that the text is compared and not two pointers.
      if (std::string(name) == "gb2312 lower case") {
        EXPECT_EQ(r.tree, "cfg[]{\"\xD6\xD0\xCE\xC4\"}");
      } else {
        EXPECT_EQ(r.tree, expected);
      }
    }
  }
}

// Our content handler behind a forwarder that offers only the UTF-16
// interface, so that the reader converts every text itself.
class Utf16Only final : public sax::ISAXContentHandler {
 public:
  // Keeps the inner handler alive for as long as the forwarder exists; the destructor gives this
  // reference back.
  explicit Utf16Only(sax::ISAXContentHandler* inner) : inner_(inner) { inner_->AddRef(); }
  ~Utf16Only() { inner_->Release(); }
  // Any interface other than these two is refused with a null result, and that refusal is what
  // sends the reader to the UTF-16 calls. Success needs no AddRef, because the count is constant.
  HRESULT QueryInterface(const com::IID& iid, void** out) override {
    *out = nullptr;
    if (iid != com::IID_IUnknown && iid != sax::IID_ISAXContentHandler) return com::E_NOINTERFACE;
    *out = this;
    return com::S_OK;
  }
  // The forwarder lives on the stack of LoadThroughUtf16, so its lifetime is the block it is
  // declared in. A constant count means no Release by the reader can try to free it.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  // From here on each call goes straight through and returns the inner handler's own status, so a
  // handler that wants to stop the parse still can.
  HRESULT putDocumentLocator(sax::ISAXLocator* l) override { return inner_->putDocumentLocator(l); }
  HRESULT startDocument() override { return inner_->startDocument(); }
  HRESULT endDocument() override { return inner_->endDocument(); }
  HRESULT startPrefixMapping(const char16_t* p, int pn, const char16_t* u, int un) override {
    return inner_->startPrefixMapping(p, pn, u, un);
  }
  HRESULT endPrefixMapping(const char16_t* p, int pn) override {
    return inner_->endPrefixMapping(p, pn);
  }
  HRESULT startElement(const char16_t* u, int un, const char16_t* l, int ln, const char16_t* q,
                       int qn, sax::ISAXAttributes* a) override {
    return inner_->startElement(u, un, l, ln, q, qn, a);
  }
  HRESULT endElement(const char16_t* u, int un, const char16_t* l, int ln, const char16_t* q,
                     int qn) override {
    return inner_->endElement(u, un, l, ln, q, qn);
  }
  HRESULT characters(const char16_t* c, int n) override { return inner_->characters(c, n); }
  HRESULT ignorableWhitespace(const char16_t* c, int n) override {
    return inner_->ignorableWhitespace(c, n);
  }
  HRESULT processingInstruction(const char16_t* t, int tn, const char16_t* d, int dn) override {
    return inner_->processingInstruction(t, tn, d, dn);
  }
  HRESULT skippedEntity(const char16_t* n, int nn) override { return inner_->skippedEntity(n, nn); }

 private:
  sax::ISAXContentHandler* inner_;
};

// The tree our handler builds from `xml` when the reader hands it UTF-16.
std::string LoadThroughUtf16(const std::string& xml, const char* rootPath) {
  // No CfgXmlLoader takes part in this path, so the encoding is read and the locale selected by
  // hand. A failure returns before anything has been created and so leaves nothing to undo.
  if (SelectLocaleFor(ReadDeclaredEncoding(nullptr, xml.data(), xml.size())) != 0)
    return "sniff failed";
  // Matched by CoUninitialize at the end. There is no return between the two, and one added later
  // would leave the thread's count raised.
  com::CoInitialize(nullptr);
  SaxBuildContext* context = SaxBuildContext::Make(rootPath);
  CfgSaxContentHandler* handler = CfgSaxContentHandler::Create(context);
  // Create hands out an object with a count of zero. Without this reference the forwarder's
  // destructor would drop the last one, and the Release after the block would reach a handler that
  // is already gone.
  handler->AddRef();
  std::string tree = "null";
  {
    // Declared inside the block so that it gives up its reference before the handler's last
    // Release. The reader is released within the same block, so it never outlives the forwarder it
    // points to.
    Utf16Only forwarder(handler);
    void* object = nullptr;
    EXPECT_EQ(
        com::CoCreateInstance(sax::CLSID_SAXXMLReader, nullptr, 7, sax::IID_ISAXXMLReader, &object),
        com::S_OK);
    auto* reader = static_cast<sax::ISAXXMLReader*>(object);
    reader->putContentHandler(&forwarder);
    // The reader takes its input as a VARIANT, so the document is copied into an array of bytes.
    // The bytes go in unconverted, in whatever encoding the document declares.
    com::SAFEARRAY* bytes =
        com::SafeArrayCreateVector(com::VT_UI1, 0, static_cast<uint32_t>(xml.size()));
    void* data = nullptr;
    com::SafeArrayAccessData(bytes, &data);
    std::memcpy(data, xml.data(), xml.size());
    // Access ends before the array is handed on: COM does not free an array that is still locked,
    // and VariantClear has to free this one.
    com::SafeArrayUnaccessData(bytes);
    com::VARIANT input;
    com::VariantInit(&input);
    input.vt = static_cast<com::VARTYPE>(com::VT_ARRAY | com::VT_UI1);
    // From here the variant owns the array, and VariantClear releases both; there is no separate
    // destroy call.
    input.array = bytes;
    bool parsed = com::IsAcceptedStatus(reader->parse(input));
    // Detaches the forwarder before the reader is released, so the reader holds no pointer to an
    // object on this stack.
    reader->putContentHandler(nullptr);
    reader->Release();
    com::VariantClear(&input);
    // TakeRoot is asked only after an accepted parse, and the caller then owns the tree. It can
    // still give null, as when the path matched nothing, so the other branch serves two outcomes:
    // a failed parse and a good parse without a result.
    if (CfgObj* root = parsed ? context->TakeRoot() : nullptr) {
      tree = Describe(root->AsReader());
      CfgObj::Destroy(root);
    } else {
      context->DiscardTree();
    }
  }
  handler->Release();
  // The handler was created on this context, so the context goes only after the handler's last
  // Release.
  SaxBuildContext::Destroy(context);
  com::CoUninitialize();
  return tree;
}

// Loads hand our handler the parser's UTF-8 text; through UTF-16 it must
// build the very same tree, byte for byte.
// An element whose values are of every length up to 40, in ASCII and
// ending in a character beyond it, each followed in the document by its
// closing quote and more attributes.
std::string EveryValueLengthDocument() {
  // For n = 2 this writes a2="cd" and b2="cdé"; for n = 0, a0="" and b0="é". The 41 lengths give
  // 82 attributes. The starting letter shifts with n, so a value copied from its neighbour would
  // be noticed.
  std::string xml = "<cfg";
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string value;
    for (std::size_t i = 0; i < n; ++i) value += static_cast<char>('a' + (n + i) % 26);
    xml += " a" + std::to_string(n) + "=\"" + value + "\"";
    xml += " b" + std::to_string(n) + "=\"" + value + "\xC3\xA9\"";
  }
  return xml + "><x/></cfg>";
}

TEST(XmlLoad, Utf8AndUtf16EventsBuildTheSameTree) {
  const std::vector<std::pair<const char*, std::string>> docs = {
      {"values of every length", EveryValueLengthDocument()},
      {"ASCII with references",
       "<cfg a=\"x &amp; &lt;y&gt; &#65;\" b=\"\">text &amp; more<![CDATA[ <raw> ]]>"
       "<!-- c -->after<e/>tail\r\nline</cfg>"},
      {"Chinese names, values and texts",
       "<\xE9\x85\x8D\xE7\xBD\xAE \xE5\x90\x8D=\"\xE5\x80\xBC&#x4E2D;\">"
       "\xE4\xB8\xAD\xE6\x96\x87 &#x6587;<x y=\"\xC3\xA9\"/></\xE9\x85\x8D\xE7\xBD\xAE>"},
      {"characters GBK lacks",
       "<cfg a=\"\xF0\x9F\x98\x80|\xE0\xB8\x81\">\xF0\x9F\x98\x80 \xE0\xB8\x81 end</cfg>"},
      {"GBK document",
       "<?xml version=\"1.0\" encoding=\"GBK\"?><cfg \xC3\xFB=\"\xD6\xB5\">\xD6\xD0 a</cfg>"},
      {"internal entities",
       "<!DOCTYPE cfg [<!ENTITY e \"\xE4\xB8\xAD&amp;x\"><!ATTLIST cfg d CDATA \"def\">]>"
       "<cfg v=\"[&e;]\">&e; and &e;</cfg>"},
      {"values with and without references, defaults among them",
       "<!DOCTYPE cfg [<!ENTITY e \"E\"><!ATTLIST cfg d CDATA \"1&e;2&amp;3\">]>"
       "<cfg p=\"x\" q=\"&e;&#38;\" r=\"t\tu\" s=\"y\"><x k=\"&amp;\" l=\"m\"/>1&e;</cfg>"},
      {"namespaces", "<p:cfg xmlns:p=\"urn:x\" p:a=\"1\"><p:b q=\"2\">t</p:b></p:cfg>"},
      {"one local name twice",
       "<cfg xmlns:p=\"urn:p\" xmlns:q=\"urn:q\" p:x=\"first\" q:x=\"second\">t</cfg>"},
      {"blank runs only", "<cfg>\n  <a>  </a>\n\t<b/>\r\n</cfg>"},
      {"one character beyond ASCII at either end of a long run",
       "<cfg a=\"abcdefghij\xC3\xA9\" b=\"\xC3\xA9"
       "abcdefghij\"><x>abcdefghij\xC3\xA9</x>"
       "<y>\xC3\xA9"
       "abcdefghijklmnop</y><z>abcdefgh&#233;</z><w>abcdefgh\x7F</w></cfg>"},
  };
  for (const auto& [name, xml] : docs) {
    SCOPED_TRACE(name);
    // The empty path compares whole trees. The second path also covers documents that have no such
    // element, or another root name; there both routes must agree on null.
    for (const char* rootPath : {"", "/cfg/x"}) {
      Loaded direct = Load(xml, rootPath, false);
      EXPECT_EQ(LoadThroughUtf16(xml, rootPath), direct.tree) << rootPath;
      if (std::string(rootPath).empty()) {
        // Two routes that both failed would also compare equal, so the whole-document load must
        // really have given a tree. The narrower path may rightly give null.
        EXPECT_NE(direct.tree, "null");
      }
    }
  }
}

TEST(XmlLoad, HostileAndBrokenDocumentsGiveNull) {
  TempDir dir;
  // The file really exists and can be read, so a parser that did follow one of the references
  // below would bring its text into the tree and be caught.
  std::string secret = dir.File("secret.txt");
  test::WriteFile(secret, "TOP-SECRET");
  // Each of the eleven entities above l0 refers ten times to the one before, so l11 stands for
  // 10^11 copies of "ha", from a document of about a kilobyte.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY l0 \"ha\">";
  for (int i = 1; i < 12; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><l>&l11;</l>";
  // One entity of 100,000 characters used 20,000 times: a document of about 160 KB that would
  // expand to 2,000,000,000 characters. No entity refers to another, so a limit on nesting alone
  // would not stop it.
  std::string quadratic =
      "<?xml version=\"1.0\"?><!DOCTYPE q [<!ENTITY a \"" + std::string(100000, 'a') + "\">]><q>";
  for (int i = 0; i < 20000; ++i) quadratic += "&a;";
  quadratic += "</q>";
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<n>";
  for (int i = 0; i < 100000; ++i) deep += "</n>";
  // The cut at 60 bytes falls inside the value of the level attribute, before its closing quote.
  // In the invalid UTF-8 row, C3 opens a two-byte character and 28 cannot continue it. The NUL row
  // gives its length of 10 explicitly, since a plain literal would end at the zero byte.
  const std::vector<std::pair<const char*, std::string>> docs = {
      {"billion laughs", laughs},
      {"quadratic blow-up", quadratic},
      {"100,000 levels", deep},
      {"truncated", std::string(kConfig).substr(0, 60)},
      {"invalid UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xC3\x28</a>"},
      {"unknown encoding", "<?xml version=\"1.0\" encoding=\"X-NO-SUCH\"?><a/>"},
      {"NUL byte", std::string("<a>x\0y</a>", 10)},
  };
  for (const auto& [name, bytes] : docs) {
    SCOPED_TRACE(name);
    for (bool fromFile : {true, false}) {
      EXPECT_EQ(Load(bytes, "", fromFile).tree, "null");
    }
  }
  // External entities and DTDs are never read: the document loads without them.
  const std::vector<std::string> external = {
      "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY s SYSTEM \"file://" + secret +
          "\">]><a>[&s;]</a>",
      "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY s SYSTEM \"" + secret + "\">]><a>[&s;]</a>",
      "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY s SYSTEM "
      "\"http://127.0.0.1:9/x\">]><a>[&s;]</a>",
      "<?xml version=\"1.0\"?><!DOCTYPE a SYSTEM \"" + secret + "\"><a>[]</a>",
      "<?xml version=\"1.0\"?><!DOCTYPE a PUBLIC \"-//x//y\" \"" + secret + "\"><a>[]</a>",
  };
  for (const std::string& doc : external) {
    SCOPED_TRACE(doc);
    for (bool fromFile : {true, false}) {
      Loaded r = Load(doc, "", fromFile);
      EXPECT_EQ(r.tree.find("TOP-SECRET"), std::string::npos) << r.tree;
      // The reference to the external entity vanishes without a trace, so the text "[&s;]" arrives
      // as "[]". That is why documents with a reference and documents with only an external DTD
      // share one expected tree.
      EXPECT_EQ(r.tree, "a[]{\"[]\"}");
    }
  }
}

// Documents that break a rule the parser does not enforce itself: each is a
// fatal error like any other, reported once, and gives no tree.
TEST(XmlLoad, NotWellFormedFixturesAreFatalErrors) {
  struct Case {
    const char* file;
    const char* message;  // the reader's, as printed
  };
  const Case cases[] = {
      {"notation-without-id.xml",
       "Notation declared with neither a public nor a system identifier\n"},
      {"attribute-twice-in-one-namespace.xml",
       "Namespaced attribute redefined: its namespace name is spelled two ways\n"},
      {"utf8-mark-latin1-declared.xml",
       "Document labelled iso-8859-1 but starts with a UTF-8 byte order mark\n"},
      {"utf16le-mark-utf8-declared.xml",
       "Document labelled utf-8 but starts with a UTF-16 byte order mark\n"},
      {"utf16be-mark-utf8-declared.xml",
       "Document labelled utf-8 but starts with a UTF-16 byte order mark\n"},
  };
  const std::string number = "\xB4\xED\xCE\xF3\xBA\xC5: -";
  const std::string message = "\xB4\xED\xCE\xF3\xD0\xC5\xCF\xA2: ";
  for (const Case& c : cases) {
    std::string bytes = test::ReadFile(std::string(NODUS_TEST_DATA) + "/malformed/" + c.file);
    // A fixture that is missing or empty would also load as null and so look like a refused
    // document; this stops the test first.
    ASSERT_FALSE(bytes.empty()) << c.file;
    for (bool fromFile : {true, false}) {
      SCOPED_TRACE(std::string(c.file) + (fromFile ? ", file" : ", buffer"));
      Loaded r = Load(bytes, "", fromFile);
      EXPECT_EQ(r.tree, "null");
      // The title is searched for anywhere, not just at the start, because a load from a file may
      // print declaration markers before the error.
      std::size_t at = r.out.find(kFatalTitle + number);
      if (at == std::string::npos) {
        // Records the failure and goes on to the next load, so one bad fixture does not hide the
        // others. The checks below need a valid position.
        ADD_FAILURE() << "no fatal error in: " << r.out;
        continue;
      }
      // Searches again from just past the first title; a second one would mean that the same error
      // was reported twice.
      EXPECT_EQ(r.out.find(kFatalTitle, at + 1), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(message + c.message, at), std::string::npos) << r.out;
    }
  }
}

// The same documents with the rule kept load as before.
TEST(XmlLoad, DocumentsThatKeepThoseRulesLoad) {
  const std::u16string declared16 = u"<?xml version='1.0' encoding='UTF-16'?><x a='1'/>";
  // With t expanding to "~", the names "urn:~" and "urn:&t;" are one namespace spelled two ways,
  // which the last two rows build on.
  const std::string entity = "<!DOCTYPE x [<!ENTITY t '~'>]>";
  struct Case {
    const char* name;
    std::string bytes;
    const char* tree;
  };
  // In the last row the namespaces become urn:~1 and urn:~2, so the two attributes named p are
  // distinct to the parser. The tree keeps local names only, so both land on p and the later
  // value, 2, stays.
  const Case cases[] = {
      {"UTF-8 mark, UTF-8 declared", "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8'?><x a='1'/>",
       "x[a=\"1\"]"},
      {"UTF-16LE mark, UTF-16 declared", "\xFF\xFE" + Utf16Bytes(declared16, false), "x[a=\"1\"]"},
      {"UTF-16BE mark, UTF-16 declared", "\xFE\xFF" + Utf16Bytes(declared16, true), "x[a=\"1\"]"},
      {"UTF-16 mark, no encoding declared",
       "\xFF\xFE" + Utf16Bytes(u"<?xml version='1.0'?><x a='1'/>", false), "x[a=\"1\"]"},
      {"notation with a system id", "<!DOCTYPE x [<!NOTATION n SYSTEM 'v'>]><x a='1'/>",
       "x[a=\"1\"]"},
      {"notation with a public id only", "<!DOCTYPE x [<!NOTATION n PUBLIC '-//p'>]><x a='1'/>",
       "x[a=\"1\"]"},
      {"one namespace spelled two ways, other local names",
       entity + "<x xmlns:a='urn:~' xmlns:b='urn:&t;' a:p='1' b:q='2'/>", "x[p=\"1\" q=\"2\"]"},
      {"one local name, namespaces that differ after expansion",
       entity + "<x xmlns:a='urn:~1' xmlns:b='urn:&t;2' a:p='1' b:p='2'/>", "x[p=\"2\"]"},
  };
  for (const Case& c : cases) {
    for (bool fromFile : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (fromFile ? ", file" : ", buffer"));
      Loaded r = Load(c.bytes, "", fromFile);
      EXPECT_EQ(r.tree, c.tree);
      // Only the absence of a fatal error is required, not silence: the notation rows print a
      // declaration marker when loaded from a file.
      EXPECT_EQ(r.out.find(kFatalTitle), std::string::npos) << r.out;
    }
  }
}

// A thread keeps what one load leaves for the next (the parser's context,
// conversion buffers): nothing of one document may reach the next. Each
// load in a sequence on one thread gives what it gives on a thread of its
// own.
TEST(XmlLoad, NothingCarriesOverFromTheLastLoadOnTheThread) {
  // Several entries are chosen as pairs. The first declares the entity e and a default for d, the
  // second uses e with no DTD; the fourth declares the prefix p, the fifth uses it undeclared. The
  // very long one and the short ones around it would show text left in a reused buffer.
  const std::vector<std::string> docs = {
      "<!DOCTYPE cfg [<!ENTITY e \"from the DTD\"><!ATTLIST cfg d CDATA \"default\">]>"
      "<cfg a=\"&e;\">&e;</cfg>",
      "<cfg>&e;</cfg>",
      "<cfg a=\"1\"/>",
      "<p:cfg xmlns:p=\"urn:p\"><p:x/></p:cfg>",
      "<p:cfg><p:x/></p:cfg>",
      "<cfg><unclosed></cfg>",
      "<?xml version=\"1.0\" encoding=\"GBK\"?><cfg \xC3\xFB=\"\xD6\xB5\">\xD6\xD0</cfg>",
      "<?xml version=\"1.0\"?>\n<cfg name=\"" + std::string(5000, 'v') + "\">" +
          std::string(3000, 't') + "</cfg>",
      "\xEF\xBB\xBF<cfg a=\"\xC3\xA9\"/>",
      "<cfg/>",
  };
  std::vector<std::string> alone;
  for (const std::string& doc : docs) {
    std::string tree;
    // A new thread for each document, so no earlier load can have left anything on it. Joining at
    // once makes the string ready to read on the next line.
    std::thread([&] { tree = Load(doc, "", false).tree; }).join();
    alone.push_back(tree);
  }
  for (int round = 0; round < 3; ++round) {
    for (std::size_t k = 0; k < docs.size(); ++k) {
      // Forwards, backwards, and in steps of three, so that each follows
      // several others.
      std::size_t i = round == 0 ? k : round == 1 ? docs.size() - 1 - k : (3 * k) % docs.size();
      SCOPED_TRACE(std::to_string(round) + ": document " + std::to_string(i));
      EXPECT_EQ(Load(docs[i], "", false).tree, alone[i]);
      EXPECT_EQ(Load(docs[i], "", true).tree, alone[i]);
    }
  }
}

TEST(XmlLoad, LoadsOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // One counter for each thread, written only by that thread and read after the joins, so no lock
  // is needed. The vector must not change size while the threads run.
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &good] {
      std::string doc = "<cfg><db id=\"" + std::to_string(t) + "\"><host>h" + std::to_string(t) +
                        "</host></db></cfg>";
      std::string expected =
          "db[id=\"" + std::to_string(t) + "\"]{ host[]{\"h" + std::to_string(t) + "\"}}";
      CfgXmlLoader loader;
      for (int i = 0; i < 200; ++i) {
        RCfgObj* root =
            loader.LoadXmlBuffer(doc.data(), static_cast<int32_t>(doc.size()), "/cfg/db");
        if (root && Describe(root) == expected) ++good[t];
        if (root) CfgObj::Destroy(CfgObj::FromReader(root));
      }
      // The count belongs to the thread, so it has to be checked in here; the main thread would
      // only see its own.
      EXPECT_EQ(com::CoInitializeCount(), 0);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(good[t], 200) << t;
}

// Outcomes of one load under an injected allocation failure, as exit codes
// of the child process that ran it.
constexpr int kFailedCleanly = 0;
// No allocation failed and the tree was whole, which tells the sweep that it has passed the last
// allocation of the load.
constexpr int kSucceeded = 10;
// The starting value in the child: it stays when a tree came back despite a failure, when no tree
// or a wrong one came back without a failure, or when the runtime count was not back at zero.
constexpr int kWrongResult = 11;

// A loaded tree is changed or referenced in every way a caller can, then
// released; whatever a caller still holds stays whole (the sanitizer build
// also sees every block freed exactly once).
TEST(XmlLoad, LoadedTreesOutliveTheirChanges) {
  static const char kDoc[] = "<cfg a=\"1\"><db name=\"x\">text<t/></db><ui/></cfg>";
  struct Case {
    const char* name;
    // Acts on the root; returns a node it holds a reference to, or null.
    RCfgObj* (*act)(RCfgObj* root);
    const char* heldName;
    const char* heldAttr;  // the held node's attribute "name", or null
  };
  const Case cases[] = {
      {"untouched", [](RCfgObj*) -> RCfgObj* { return nullptr; }, nullptr, nullptr},
      {"writer to a child",
       [](RCfgObj* root) -> RCfgObj* {
         return static_cast<CfgObj*>(root->FindChild("db")->GetWriter());
       },
       "db", "x"},
      {"attribute replaced",
       [](RCfgObj* root) -> RCfgObj* {
         WCfgObj* db = root->FindChild("db")->GetWriter();
         db->SetAttr("name", "replaced");
         db->SetAttr("extra", "e");
         return static_cast<CfgObj*>(db);
       },
       "db", "replaced"},
      {"text and attributes of the root",
       [](RCfgObj* root) -> RCfgObj* {
         WCfgObj* w = root->GetWriter();
         w->SetText("new", 0);
         w->RemoveAttr("a");
         w->Release();
         return nullptr;
       },
       nullptr, nullptr},
      {"child added below a loaded node",
       [](RCfgObj* root) -> RCfgObj* {
         WCfgObj* db = root->FindChild("db")->GetWriter();
         db->AddChild("added")->SetAttr("name", "y");
         db->Release();
         return nullptr;
       },
       nullptr, nullptr},
      {"held child removed",
       [](RCfgObj* root) -> RCfgObj* {
         RCfgObj* db = root->FindChild("db");
         WCfgObj* held = db->GetWriter();
         WCfgObj* w = root->GetWriter();
         w->RemoveChild(db);
         w->Release();
         return static_cast<CfgObj*>(held);
       },
       "db", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CfgXmlLoader loader;
    StdoutCapture capture;
    RCfgObj* root = loader.LoadXmlBuffer(kDoc, sizeof kDoc - 1, "");
    ASSERT_NE(root, nullptr);
    root->AddRef();  // the caller's reference, as the maker hands it out
    RCfgObj* held = c.act(root);
    EXPECT_EQ(root->Release(), 0);
    if (!c.heldName) {
      EXPECT_EQ(held, nullptr);
      continue;
    }
    ASSERT_NE(held, nullptr);
    EXPECT_STREQ(held->GetName(), c.heldName);
    EXPECT_STREQ(held->GetAttrValue("name"), c.heldAttr);
    EXPECT_STREQ(held->GetText(), "text");
    ASSERT_NE(held->GetFirstChild(), nullptr);
    EXPECT_STREQ(held->GetFirstChild()->GetName(), "t");
    EXPECT_EQ(held->Release(), 0);
  }
}

// Each allocation of a load in turn fails: the load gives null, leaks
// nothing and leaves the runtime's count as it was, or (for a handler
// object) ends the process by design; once no allocation fails, the tree
// is whole.
TEST(XmlLoad, EveryFailedAllocationGivesNullAndLeaksNothing) {
  for (bool fromFile : {true, false}) {
    SCOPED_TRACE(fromFile ? "file" : "buffer");
    TempDir dir;
    std::string path = dir.File("doc.xml");
    test::WriteFile(path, kConfig);
    int factories = 0;
    long failed = test::FailEachAllocation([&](test::AllocationStep& step) {
      // Each step runs in a child process, because a failed handler allocation aborts. The parent
      // can then read the signal and the error text and carry on.
      test::ChildResult child = test::InChild([&] {
        CfgXmlLoader loader;
        // Failure is armed for the load alone, so the allocations made by Describe and by the test
        // itself cannot be the ones that fail.
        RCfgObj* root = step.Armed([&] {
          return fromFile ? loader.LoadXmlFile(path.c_str(), "/cfg/db")
                          : loader.LoadXmlBuffer(kConfig, sizeof kConfig - 1, "/cfg/db");
        });
        int code = kWrongResult;
        if (!step.failed()) {
          if (root && Describe(root) == "db[name=\"main\"]{ host[]{\"srv1\"}}") code = kSucceeded;
        } else if (!root && com::CoInitializeCount() == 0) {
          code = kFailedCleanly;
        }
        if (root) CfgObj::Destroy(CfgObj::FromReader(root));
        return code;
      });
      // The only way the sweep ends well. Every other exit has to be a clean failure or the abort
      // below, or the assertion stops the test body.
      if (child.exitCode == kSucceeded) return step.EndSweep();
      // A handler object that cannot be made ends the process by design.
      if (child.signal == SIGABRT && child.err.find("config/msxmlsax:") != std::string::npos &&
          child.err.find("Assertion `") != std::string::npos) {
        ++factories;
        return;
      }
      ASSERT_EQ(child.exitCode, kFailedCleanly) << child.err;
    });
    // The content and error handlers, and for a file the other two.
    EXPECT_EQ(factories, fromFile ? 4 : 2);
    // Guards against a sweep that ends after a step or two, which would pass without having tried
    // much of the load.
    EXPECT_GE(failed, 10);
  }
}

// Handler objects answer for IUnknown and their own interface only, and
// count their references.
TEST(XmlHandlers, IdentityAndCounting) {
  SaxBuildContext* context = SaxBuildContext::Make("");
  // The order must match the interface list below, since entry i of one is tested against entry i
  // of the other.
  com::IUnknown* handlers[] = {CfgSaxContentHandler::Create(context), CfgSaxErrorHandler::Create(),
                               CfgSaxDeclHandler::Create(), CfgSaxDtdHandler::Create()};
  const com::IID own[] = {sax::IID_ISAXContentHandler, sax::IID_ISAXErrorHandler,
                          sax::IID_ISAXDeclHandler, sax::IID_ISAXDTDHandler};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    com::IUnknown* h = handlers[i];
    // Starts out non-null on purpose, so the null check after the refused query proves that
    // QueryInterface itself cleared it.
    void* out = &out;
    // Asks each handler for the interface of the next one in the list; the last one wraps round to
    // the first.
    EXPECT_EQ(h->QueryInterface(own[(i + 1) % 4], &out), com::E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(h->QueryInterface(sax::IID_ISAXXMLReader, &out), com::E_NOINTERFACE);
    EXPECT_EQ(h->QueryInterface(com::IID_IUnknown, &out), com::S_OK);
    EXPECT_EQ(out, h);
    EXPECT_EQ(h->QueryInterface(own[i], &out), com::S_OK);
    EXPECT_EQ(out, h);
    // The two successful queries took the count from zero to 2, so this makes 3. Three releases
    // bring it back to 0, after which h must not be used.
    EXPECT_EQ(h->AddRef(), 3u);
    EXPECT_EQ(h->Release(), 2u);
    EXPECT_EQ(h->Release(), 1u);
    EXPECT_EQ(h->Release(), 0u);
  }
  SaxBuildContext::Destroy(context);
}

TEST(XmlHandlersDeathTest, FactoryWithoutMemoryEndsTheProcess) {
  struct Case {
    const char* expression;
    // Part of the message that the assertion prints, so these numbers have to be kept in step with
    // the output of the factories.
    int line;
    com::IUnknown* (*make)();
  };
  // The lambdas capture nothing, so they convert to plain function pointers, and the casts give
  // the four factories one return type. A null context will do for the first, since the allocation
  // fails before a handler exists to use it.
  const Case cases[] = {
      {"pSAXContentHandler!=NULL", 46,
       [] { return static_cast<com::IUnknown*>(CfgSaxContentHandler::Create(nullptr)); }},
      {"pHandler!=NULL", 273,
       [] { return static_cast<com::IUnknown*>(CfgSaxErrorHandler::Create()); }},
      {"pHandler!=NULL", 346,
       [] { return static_cast<com::IUnknown*>(CfgSaxDeclHandler::Create()); }},
      {"pHandler!=NULL", 443,
       [] { return static_cast<com::IUnknown*>(CfgSaxDtdHandler::Create()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string expected = "config/msxmlsax:" + std::to_string(c.line) + ": Assertion `" +
                           std::string(c.expression) + "' failed";
    // The statement runs in a child process, so the injected failure does not stay armed for later
    // cases. The expected text is matched as a pattern, and it contains no characters with a
    // special meaning there.
    EXPECT_DEATH(
        {
          crt::FailNthAllocation(1);
          c.make();
        },
        expected);
  }
}

}  // namespace
}  // namespace nodus
