// The limits a document meets, from one definition (platform/sax/xmlrules.h):
// a save checks each of them, so that at every limit it writes a document
// that loads back and one byte past it refuses the tree (-1, nothing
// written); the reader refuses what lies past them with statuses of its own;
// and attribute defaults count against the budget entity references have.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/cfgobjmaker.h"
#include "nodus/cfgsvr.h"
#include "platform/com/com.h"
#include "platform/com/variant.h"
#include "platform/sax/sax.h"
#include "platform/sax/saxreader.h"
#include "platform/sax/xmlrules.h"
#include "support/files.h"
#include "support/parsebytes.h"
#include "support/saxrecorder.h"
#include "support/trees.h"

namespace nodus::test {
namespace {

using com::HRESULT;
using com::S_OK;
using sax::kMaxDistinctNames;
using sax::kMaxNamePartBytes;
using sax::kMaxStartTagBytes;

// --- Saves at the limits -----------------------------------------------------

CfgObjMaker& Maker() {
  static CfgObjMaker maker;
  return maker;
}

// A tree made through the maker, released at the end of the scope.
class Tree {
 public:
  explicit Tree(const std::string& name) : root_(Maker().CreateCfgObj(name.c_str())) {}
  ~Tree() { root_->Release(); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  WCfgObj* w() { return root_; }
  RCfgObj* r() { return ReaderOf(root_); }

 private:
  WCfgObj* root_;
};

// Saves the tree to a file and to a buffer: "loaded" when both give 0 and
// both load back as the tree, "refused" when both give CFGSVR_SAVE_FAILED
// and nothing was written, or what else happened.
std::string SaveBoth(RCfgObj* root) {
  TempDir dir;
  std::string path = dir.File("cfg.xml");
  int32_t file = Maker().SaveToFile(root, path.c_str());
  char* out = reinterpret_cast<char*>(1);
  int32_t length = 0;
  int32_t buffer = Maker().SaveToBuffer(root, &out, &length);
  if (file == CFGSVR_SAVE_FAILED && buffer == CFGSVR_SAVE_FAILED) {
    if (out != nullptr) return "refused, but a buffer handed out";
    if (ListDir(dir.path()) != "") return "refused, but left " + ListDir(dir.path());
    return "refused";
  }
  if (file != CFGSVR_SAVED || buffer != CFGSVR_SAVED) {
    if (buffer == CFGSVR_SAVED) Maker().FreeBuffer(out);
    return "results " + std::to_string(file) + " " + std::to_string(buffer);
  }
  std::string expected = DescribeAsLoaded(root);
  RCfgObj* fromFile = Maker().LoadFromFile(path.c_str(), "");
  RCfgObj* fromBuffer = Maker().LoadFromBuffer(out, length, "");
  Maker().FreeBuffer(out);
  std::string result = !fromFile || !fromBuffer ? "saved, but a load failed"
                       : Describe(fromFile) != expected || Describe(fromBuffer) != expected
                           ? "saved, but loaded another tree"
                           : "loaded";
  if (fromFile) fromFile->Release();
  if (fromBuffer) fromBuffer->Release();
  return result;
}

// The deepest node of a chain of `depth` nodes named "n" below `root`.
WCfgObj* Chain(WCfgObj* root, int depth) {
  WCfgObj* node = root;
  for (int i = 1; i < depth; ++i) node = node->AddChild("n");
  return node;
}

// Gives `node` (named "n") the attribute v with a value that makes its start
// tag, `<n v="..."/>`, `bytes` long in UTF-8, beginning with `lead` (GBK).
void StartTagOf(WCfgObj* node, std::size_t bytes, const std::string& lead = "",
                std::size_t leadUtf8 = 0) {
  std::string value = lead + std::string(bytes - 9 - leadUtf8, 'v');
  ASSERT_EQ(node->SetAttr("v", value.c_str()), 0);
}

// `count` children of the root, named c0, c1, ..., each with the attribute
// a, under a root that declares the prefix p: the tree's distinct names are
// r, p, urn:p, a and the children's names.
void NamedChildren(WCfgObj* root, std::size_t count) {
  root->SetAttr("xmlns:p", "urn:p");
  for (std::size_t i = 0; i < count; ++i) {
    root->AddChild(("c" + std::to_string(i)).c_str())->SetAttr("a", "1");
  }
}

struct SaveCase {
  const char* label;
  std::function<void(WCfgObj* root)> build;
  const char* expected;
};

TEST(SaveLimits, EachLimitAndOneBytePastIt) {
  const std::string gbk = "\xD6\xD0";  // two bytes here, three in UTF-8
  const SaveCase cases[] = {
      {"start tag of the document element at the limit",
       [](WCfgObj* root) { StartTagOf(root, kMaxStartTagBytes); }, "loaded"},
      {"start tag of the document element one byte longer",
       [](WCfgObj* root) { StartTagOf(root, kMaxStartTagBytes + 1); }, "refused"},
      {"start tag 251 levels down at the limit",
       [](WCfgObj* root) { StartTagOf(Chain(root, 251), kMaxStartTagBytes); }, "loaded"},
      {"start tag 251 levels down one byte longer",
       [](WCfgObj* root) { StartTagOf(Chain(root, 251), kMaxStartTagBytes + 1); }, "refused"},
      {"start tag at the limit in UTF-8, shorter in GBK",
       [&](WCfgObj* root) { StartTagOf(root, kMaxStartTagBytes, gbk, 3); }, "loaded"},
      {"start tag one byte longer in UTF-8 only",
       [&](WCfgObj* root) { StartTagOf(root, kMaxStartTagBytes + 1, gbk, 3); }, "refused"},
      {"element name part at the limit",
       [](WCfgObj* root) { root->AddChild(std::string(kMaxNamePartBytes, 'e').c_str()); },
       "loaded"},
      {"element name part one byte longer",
       [](WCfgObj* root) { root->AddChild(std::string(kMaxNamePartBytes + 1, 'e').c_str()); },
       "refused"},
      {"prefix at the limit",
       [](WCfgObj* root) {
         std::string prefix(kMaxNamePartBytes, 'p');
         root->SetAttr(("xmlns:" + prefix).c_str(), "urn:p");
         root->AddChild((prefix + ":e").c_str());
       },
       "loaded"},
      {"prefix one byte longer",
       [](WCfgObj* root) {
         std::string prefix(kMaxNamePartBytes + 1, 'p');
         root->SetAttr(("xmlns:" + prefix).c_str(), "urn:p");
         root->AddChild((prefix + ":e").c_str());
       },
       "refused"},
      {"attribute name at the limit",
       [](WCfgObj* root) { root->SetAttr(std::string(kMaxNamePartBytes, 'a').c_str(), "1"); },
       "loaded"},
      {"attribute name one byte longer",
       [](WCfgObj* root) { root->SetAttr(std::string(kMaxNamePartBytes + 1, 'a').c_str(), "1"); },
       "refused"},
      {"nesting at the limit", [](WCfgObj* root) { Chain(root, CFGSVR_MAX_DEPTH); }, "loaded"},
      {"nesting one level deeper", [](WCfgObj* root) { Chain(root, CFGSVR_MAX_DEPTH + 1); },
       "refused"},
      {"distinct names at the limit",
       [](WCfgObj* root) { NamedChildren(root, kMaxDistinctNames - 4); }, "loaded"},
      {"one distinct name more",
       [](WCfgObj* root) { NamedChildren(root, kMaxDistinctNames - 3); }, "refused"},
      {"names repeated far more often than the limit",
       [](WCfgObj* root) {
         for (std::size_t i = 0; i < 2 * kMaxDistinctNames; ++i) {
           root->AddChild(("c" + std::to_string(i % 1000)).c_str())->SetAttr("a", "1");
         }
       },
       "loaded"},
      // More name bytes than libxml2's own table takes by default.
      {"6,000 distinct names of 4,005 bytes",
       [](WCfgObj* root) {
         for (int i = 0; i < 6000; ++i) {
           std::string name = "c" + std::to_string(i);
           root->AddChild((name + std::string(4005 - name.size(), 'x')).c_str());
         }
       },
       "loaded"},
      // Text has no limit of the reader's: twice what the parser looks ahead.
      {"a text of 20,000,000 bytes",
       [](WCfgObj* root) { root->AddChild("t")->SetText(std::string(20000000, 't').c_str(), 0); },
       "loaded"},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.label);
    Tree tree("r");
    c.build(tree.w());
    EXPECT_EQ(SaveBoth(tree.r()), c.expected);
  }
}

// A loaded tree, whose nodes share the copies of their names, is counted as
// strictly: it holds as many distinct names as a load takes, and one more
// makes it a tree no load would take.
TEST(SaveLimits, LoadedTreesAtTheLimit) {
  std::string document = "<r>";
  // r, a and the children's names.
  for (std::size_t i = 2; i < kMaxDistinctNames; ++i) document += "<c" + std::to_string(i) + " a='1'/>";
  document += "</r>";
  RCfgObj* root =
      Maker().LoadFromBuffer(document.data(), static_cast<int32_t>(document.size()), "");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(SaveBoth(root), "loaded");
  WCfgObj* writer = root->GetWriter();
  writer->AddChild("another");
  EXPECT_EQ(SaveBoth(root), "refused");
  writer->Release();
  root->Release();
}

TEST(SaveLimits, ThePublicDepthIsTheReadersLimit) {
  EXPECT_EQ(CFGSVR_MAX_DEPTH, sax::kMaxElementDepth);
}

// --- What the reader refuses ---------------------------------------------------

// A reader made through the class table with the recorder in all handler
// slots.
class Reader {
 public:
  Reader() {
    com::CoInitialize(nullptr);
    void* object = nullptr;
    com::CoCreateInstance(sax::CLSID_SAXXMLReader, nullptr, 7, sax::IID_ISAXXMLReader, &object);
    reader_ = static_cast<sax::ISAXXMLReader*>(object);
    recorder.AttachTo(reader_);
  }
  ~Reader() {
    reader_->Release();
    com::CoUninitialize();
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  HRESULT Parse(const std::string& bytes) { return test::ParseBytes(reader_, bytes); }

  SaxRecorder recorder;

 private:
  sax::ISAXXMLReader* reader_ = nullptr;
};

struct ParseCase {
  std::string label;
  std::string document;
  HRESULT status;
  const char* message;  // of the one fatal error; null for none
};

void ExpectParses(const ParseCase& c) {
  SCOPED_TRACE(c.label);
  Reader reader;
  EXPECT_EQ(reader.Parse(c.document), c.status);
  if (!c.message) {
    EXPECT_TRUE(reader.recorder.errors.empty()) << reader.recorder.errors[0];
    return;
  }
  ASSERT_EQ(reader.recorder.messages.size(), 1u);
  EXPECT_EQ(Utf8(reader.recorder.messages[0].data(),
                 static_cast<int>(reader.recorder.messages[0].size())),
            c.message);
}

const char kDeclaration[] = "<?xml version=\"1.0\"?>\n";

// `<r>`, `before` bytes of text, then `<t v="..."/>` of `bytes` in all, with
// `value` in its value's last bytes, then more after it.
std::string TagDocument(std::size_t before, std::size_t bytes, const std::string& value = "") {
  std::string after;
  for (int i = 0; i < 3000; ++i) after += "<a/>";
  return kDeclaration + std::string("<r>") + std::string(before, 'p') + "<t v=\"" +
         std::string(bytes - 9 - value.size(), 'v') + value + "\"/>" + after + "</r>";
}

TEST(ReaderLimits, StartTags) {
  const std::string tooLong =
      "Start tag longer than " + std::to_string(kMaxStartTagBytes) + " bytes\n";
  std::vector<ParseCase> cases;
  // Wherever the tag stands against the parser's pieces and buffer, a tag
  // at the limit loads and one byte longer is refused.
  for (std::size_t before : {0, 1000, 4000, 4096, 4100, 6000, 8191}) {
    cases.push_back({"at the limit after " + std::to_string(before), TagDocument(before, kMaxStartTagBytes),
                     S_OK, nullptr});
  }
  for (std::size_t before : {0, 4100}) {
    cases.push_back({"one byte longer after " + std::to_string(before),
                     TagDocument(before, kMaxStartTagBytes + 1), sax::SAX_E_START_TAG_TOO_LONG,
                     tooLong.c_str()});
  }
  // A '>' inside a value does not end the tag.
  cases.push_back({"one byte longer, a '>' in its value near the end",
                   TagDocument(0, kMaxStartTagBytes + 1, "&gt;>x"), sax::SAX_E_START_TAG_TOO_LONG,
                   tooLong.c_str()});
  cases.push_back({"at the limit, a '>' in its value near the end",
                   TagDocument(0, kMaxStartTagBytes, "&gt;>x"), S_OK, nullptr});
  for (const ParseCase& c : cases) ExpectParses(c);
}

// `count` distinct names in all: the document element r and count - 1
// children.
std::string NamesDocument(std::size_t count) {
  std::string d = "<r>";
  for (std::size_t i = 1; i < count; ++i) d += "<c" + std::to_string(i) + "/>";
  return d + "</r>";
}

TEST(ReaderLimits, DistinctNames) {
  const std::string tooMany =
      "The document holds more than " + std::to_string(kMaxDistinctNames) + " distinct names\n";
  std::string instructions = "<r>";
  for (std::size_t i = 0; i <= kMaxDistinctNames; ++i) instructions += "<?p" + std::to_string(i) + "?>";
  instructions += "</r>";
  std::string declarations = "<!DOCTYPE r [";
  for (std::size_t i = 0; i <= kMaxDistinctNames; ++i) {
    declarations += "<!ENTITY e" + std::to_string(i) + " 'x'>";
  }
  declarations += "]><r/>";
  std::string dtdInstructions = "<!DOCTYPE r [";
  for (std::size_t i = 0; i <= kMaxDistinctNames; ++i) {
    dtdInstructions += "<?p" + std::to_string(i) + "?>";
  }
  dtdInstructions += "]><r/>";
  const ParseCase cases[] = {
      {"element names at the limit", NamesDocument(kMaxDistinctNames), S_OK, nullptr},
      {"one element name more", NamesDocument(kMaxDistinctNames + 1), sax::SAX_E_TOO_MANY_NAMES,
       tooMany.c_str()},
      {"instruction targets", instructions, sax::SAX_E_TOO_MANY_NAMES, tooMany.c_str()},
      {"entity declarations", declarations, sax::SAX_E_TOO_MANY_NAMES, tooMany.c_str()},
      {"instructions in the DTD", dtdInstructions, sax::SAX_E_TOO_MANY_NAMES, tooMany.c_str()},
  };
  for (const ParseCase& c : cases) ExpectParses(c);
  // A second load on the thread, whose parser knows names from the first,
  // counts the same way.
  ExpectParses(cases[0]);
  ExpectParses(cases[1]);
}

// An internal subset declaring `defaults` attributes with defaults for the
// element e, `<r>` and `elements` empty e elements.
std::string DefaultsDocument(std::size_t defaults, std::size_t elements,
                             const std::string& extra = "") {
  std::string d = "<!DOCTYPE r [<!ATTLIST e";
  for (std::size_t i = 0; i < defaults; ++i) d += " a" + std::to_string(i) + " CDATA 'v'";
  d += ">" + extra + "]><r>";
  for (std::size_t i = 0; i < elements; ++i) d += "<e/>";
  return d + "</r>";
}

TEST(ReaderLimits, AttributeDefaults) {
  const std::string tooMany = "More than 256 attribute defaults declared for one element\n";
  const std::string budget = "Attribute defaults add far more to the document than it holds\n";
  std::string namespaces = "<!DOCTYPE r [<!ATTLIST e";
  for (int i = 0; i < 100; ++i) namespaces += " xmlns:p" + std::to_string(i) + " CDATA 'urn:x'";
  namespaces += ">]><r>";
  for (int i = 0; i < 200000; ++i) namespaces += "<e/>";
  namespaces += "</r>";
  std::string throughEntity = "<!DOCTYPE r [<!ENTITY % d \"<!ATTLIST e";
  for (int i = 0; i < 257; ++i) throughEntity += " a" + std::to_string(i) + " CDATA 'v'";
  throughEntity += ">\"> %d;]><r><e/></r>";
  std::string redefined = "<!DOCTYPE r [";
  for (int i = 0; i < 1000; ++i) redefined += "<!ATTLIST e a CDATA 'v'>";
  redefined += "]><r><e/></r>";
  const ParseCase cases[] = {
      {"256 defaults for one element", DefaultsDocument(256, 10), S_OK, nullptr},
      {"257 defaults for one element", DefaultsDocument(257, 10), sax::SAX_E_ATTRIBUTE_DEFAULTS,
       tooMany.c_str()},
      {"10,000 defaults for one element", DefaultsDocument(10000, 1000),
       sax::SAX_E_ATTRIBUTE_DEFAULTS, tooMany.c_str()},
      {"257 defaults declared through a parameter entity", throughEntity,
       sax::SAX_E_ATTRIBUTE_DEFAULTS, tooMany.c_str()},
      {"a declaration repeated 1,000 times gives one default", redefined, S_OK, nullptr},
      {"256 defaults for each of 100 elements", DefaultsDocument(256, 100), S_OK, nullptr},
      {"100 defaults for each of 200,000 elements", DefaultsDocument(100, 200000),
       sax::SAX_E_ATTRIBUTE_DEFAULTS, budget.c_str()},
      {"100 namespace defaults for each of 200,000 elements", namespaces,
       sax::SAX_E_ATTRIBUTE_DEFAULTS, budget.c_str()},
  };
  for (const ParseCase& c : cases) ExpectParses(c);
}

TEST(ReaderLimits, DefaultsReachTheHandlerAsBefore) {
  Reader reader;
  ASSERT_EQ(reader.Parse("<!DOCTYPE r [<!ATTLIST e a CDATA 'x&amp;y' b CDATA #IMPLIED>]>"
                         "<r><e/><e a='1'/></r>"),
            S_OK);
  EXPECT_NE(reader.recorder.Joined().find("<e a=x&y>\n</e>\n<e a=1>\n</e>"), std::string::npos)
      << reader.recorder.Joined();
}

// Seconds a parse of `document` takes.
double ParseSeconds(const std::string& document, HRESULT* status) {
  Reader reader;
  auto start = std::chrono::steady_clock::now();
  *status = reader.Parse(document);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Hostile documents cost time in proportion to their size: ten times the
// declarations or the elements take well under a hundred times as long.
TEST(ReaderLimits, HostileDocumentsCostTimeInProportion) {
  struct Case {
    const char* label;
    std::function<std::string(std::size_t n)> document;
    std::size_t n;
    bool loads;  // the larger document
  };
  const Case cases[] = {
      {"defaults declared for one element", [](std::size_t n) { return DefaultsDocument(n, 1000); },
       10000, false},
      {"elements given 100 defaults each", [](std::size_t n) { return DefaultsDocument(100, n); },
       20000, false},
      {"distinct element names", [](std::size_t n) { return NamesDocument(n); }, 100000, false},
      // The parser looks through the whole subset again after a push that
      // ends inside a quoted value.
      {"quoted declarations in the internal subset",
       [](std::size_t n) {
         std::string d = "<!DOCTYPE r [";
         for (std::size_t i = 0; i < n; ++i) {
           d += "<!ENTITY e" + std::to_string(i % 1000) + " \"value " + std::to_string(i) + "\">";
         }
         return d + "]><r/>";
       },
       20000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HRESULT small = S_OK, large = S_OK;
    double once = ParseSeconds(c.document(c.n), &small);
    double tenfold = ParseSeconds(c.document(10 * c.n), &large);
    EXPECT_EQ(large == S_OK, c.loads) << large;
    EXPECT_LT(tenfold, 30 * once) << once << " s, then " << tenfold << " s";
  }
}

}  // namespace
}  // namespace nodus::test
