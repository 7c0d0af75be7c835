// The reader's own scanner against the XML library's path: the same
// transcript (events of both handler kinds, errors, statuses, tree and
// markers) for every document, whichever path it takes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/cfgobjmaker.h"
#include "gtest/gtest.h"
#include "platform/com/com.h"
#include "platform/sax/saxreader.h"
#include "platform/sax/saxutf8.h"
#include "platform/sax/xmlrules.h"
#include "support/capture.h"
#include "support/differential.h"
#include "support/files.h"
#include "support/saxrecorder.h"
#include "support/trees.h"

namespace nodus::test {
namespace {

struct Case {
  const char* name;
  const char* doc;
};

// Documents the scanner takes itself.
const Case kScanned[] = {
    {"element", "<a/>"},
    {"declaration", "<?xml version=\"1.0\" encoding=\"GBK\" standalone='yes' ?>\n<cfg/>"},
    {"byte order mark", "\xEF\xBB\xBF<a>x</a>"},
    {"attributes", "<a k=\"v\" e='' q='say \"hi\"' n=\"a&amp;b&lt;&gt;&quot;&apos;\"/>"},
    {"value white space", "<a v=\"1\t2\n3\r\n4\r5  6\" r=\"&#9;&#10;&#13;&#x20;\"/>"},
    {"text runs", "<a>one<b/>two <!-- c --> three<?pi data?>four</a>"},
    {"references in text", "<a>&lt;&#65;&#x10FFFF;&#x4e2d;&amp;x</a>"},
    {"cdata joins the run", "<a>x<![CDATA[<y> & ]] ]>]]>z</a>"},
    {"line ends", "<a>1\r\n2\r3\n</a>\r\n"},
    {"nested", "<cfg>\n\t<db host=\"h\">\n\t\t<pool min=\"1\"/>\n\t</db>\n</cfg>\n"},
    {"non-ASCII text", "<a t=\"Stra\xC3\x9F" "e \xF0\x9F\x98\x80\">\xE4\xB8\xAD\xE6\x96\x87</a>"},
    {"default namespace", "<a xmlns=\"urn:x\"><b xmlns=\"\"><c/></b><d/></a>"},
    {"xml prefix", "<a xml:lang=\"en\" lang=\"de\" xml:space=\"preserve\"/>"},
    {"doctype without subset", "<!DOCTYPE a SYSTEM \"a.dtd\"><a/>"},
    {"public doctype", "<!DOCTYPE a PUBLIC \"-//x//y//EN\" 'http://e/a.dtd'>\n<a/>"},
    {"prolog and epilog", "<!-- c --><?p?>\n<a/>\n<!-- d --><?q x?>\n"},
    {"instruction line ends", "<a><?p 1\r\n2\r3?></a>"},
    {"names", "<A_b.c-d9 _x=\"1\" y.z-w=\"2\"></A_b.c-d9 >"},
    {"comment hyphens", "<a><!---x-y-->t</a>"},
};

// Documents it leaves to the XML library, which reports or handles them.
const Case kLeft[] = {
    {"empty", ""},
    {"text only", "hello"},
    {"unclosed", "<a><b></a>"},
    {"truncated", "<a>text"},
    {"two roots", "<a/><b/>"},
    {"repeated attribute", "<a k=\"1\" k=\"2\"/>"},
    {"repeated xml attribute", "<a xml:lang=\"1\" xml:lang=\"2\"/>"},
    {"undeclared entity", "<a>&nbsp;</a>"},
    {"bad character reference", "<a>&#0;</a>"},
    {"reference past Unicode", "<a>&#x110000;</a>"},
    {"prefixed element", "<p:a xmlns:p=\"urn:p\"/>"},
    {"prefixed attribute", "<a xmlns:p=\"urn:p\" p:k=\"v\"/>"},
    {"relative default namespace", "<a xmlns=\"rel\"/>"},
    {"xml namespace as default", "<a xmlns=\"http://www.w3.org/XML/1998/namespace\"/>"},
    {"internal subset", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"},
    {"version 1.1", "<?xml version=\"1.1\"?><a/>"},
    {"bad xml:space", "<a xml:space=\"keep\"/>"},
    {"reserved instruction", "<a><?xml-foo x?></a>"},
    {"xml declaration later", "<a/><?xml version=\"1.0\"?>"},
    {"double hyphen", "<a><!-- a -- b --></a>"},
    {"cdata end in text", "<a>x]]>y</a>"},
    {"control character", "<a>\x01</a>"},
    {"less-than in value", "<a k=\"<\"/>"},
    {"no space between attributes", "<a k=\"1\"j=\"2\"/>"},
    {"non-ASCII name", "<\xC3\xA9l\xC3\xA9ment/>"},
    {"doctype after root", "<a/><!DOCTYPE a>"},
    {"end tag mismatch", "<a></b>"},
    // Left late, after the scanner has delivered most of the document.
    {"entity at the end", "<a><b k=\"v\">t</b><?p x?><c/>text&nbsp;</a>"},
    {"prefix at the end", "<a xmlns=\"urn:x\"><b/>t<!--c--><p:c xmlns:p=\"urn:p\"/></a>"},
    {"error in the epilog", "<a><b/></a><!-- c -- d -->"},
    {"truncated after content", "<a><b>x</b>y"},
};

TEST(ScannerPath, TakesTheDocumentsItIsFor) {
  for (const Case& c : kScanned) {
    SCOPED_TRACE(c.name);
    unsigned long before = ScannedDocuments();
    EXPECT_EQ(PathDifference(c.doc), "");
    // The parse by a handler that takes UTF-8 and the load took the
    // scanner's path; the handler that takes UTF-16 got the XML library's.
    EXPECT_EQ(ScannedDocuments() - before, 2u);
  }
}

TEST(ScannerPath, LeavesEverythingElseToTheLibrary) {
  for (const Case& c : kLeft) {
    SCOPED_TRACE(c.name);
    unsigned long before = ScannedDocuments();
    EXPECT_EQ(PathDifference(c.doc), "");
    EXPECT_EQ(ScannedDocuments(), before);
  }
}

// The ends of the parts a document is scanned in fall anywhere: in a name,
// a reference, a line end, a tag, the declaration, before a construct the
// scanner leaves to the XML library.
TEST(ScannerPath, PartsEndingAnywhereGiveTheSameTranscripts) {
  for (std::size_t piece = 1; piece <= 9; ++piece) {
    SCOPED_TRACE(piece);
    for (const Case& c : kScanned) {
      SCOPED_TRACE(c.name);
      unsigned long before = ScannedDocuments();
      EXPECT_EQ(PathDifference(c.doc, "", piece), "");
      EXPECT_EQ(ScannedDocuments() - before, 2u);
    }
    for (const Case& c : kLeft) {
      SCOPED_TRACE(c.name);
      unsigned long before = ScannedDocuments();
      EXPECT_EQ(PathDifference(c.doc, "", piece), "");
      EXPECT_EQ(ScannedDocuments(), before);
    }
  }
}

// A configuration larger than the scanner gathers whole, so scanned in
// parts of the usual size, and the same with what the scanner leaves to the
// XML library near its end: a load of it from a buffer, and from a file,
// read again from its start, is the same on either path.
std::string LargeConfiguration(const std::string& tail) {
  std::string doc = "<?xml version=\"1.0\"?>\n<cfg>\n";
  for (int i = 0; doc.size() < 1200 * 1024; ++i) {
    doc += "\t<service name=\"svc" + std::to_string(i) + "\" port=\"80\">\n\t\t<dsn>db &amp; " +
           std::to_string(i) + "</dsn>\n\t\t<pool min=\"1\"/>\n\t</service>\n";
  }
  return doc + tail;
}

const Case kLargeEnds[] = {
    {"scanned whole", "</cfg>\n"},
    {"prefix at the end", "<p:x xmlns:p=\"urn:p\"/></cfg>"},
    {"entity at the end", "<x>&nbsp;</x></cfg>"},
    {"truncated", "<x>text"},
    {"error in the epilog", "</cfg><!-- a -- b -->"},
};

// The load of `path` on one path: its tree, result and what it printed.
std::string FileLoad(const std::string& path, bool libraryOnly) {
  static CfgObjMaker maker;
  sax::UseLibraryPathOnly(libraryOnly);
  StdoutCapture capture;
  RCfgObj* root = maker.LoadFromFile(path.c_str(), "");
  std::string tree = Describe(root);
  if (root) root->Release();
  sax::UseLibraryPathOnly(false);
  return tree + "\nprinted " + capture.Take();
}

TEST(ScannerPath, LargeDocumentsLeftLateGiveTheSameTranscripts) {
  TempDir dir;
  for (const Case& c : kLargeEnds) {
    SCOPED_TRACE(c.name);
    const std::string doc = LargeConfiguration(c.doc);
    EXPECT_EQ(PathDifference(doc), "");
    const std::string file = dir.File("large.xml");
    ASSERT_TRUE(WriteFile(file, doc));
    EXPECT_EQ(FileLoad(file, false), FileLoad(file, true));
  }
}

// A content handler, as the module's own takes UTF-8, that rewrites a byte
// of the file being parsed at its second start tag, as another program
// might while a load reads it.
class RewritingHandler final : public sax::ISAXUtf8ContentHandler {
 public:
  RewritingHandler(std::string path, off_t at) : path_(std::move(path)), at_(at) {}
  com::HRESULT QueryInterface(const com::IID& iid, void** out) override {
    if (iid != com::IID_IUnknown && iid != sax::IID_ISAXContentHandler &&
        iid != sax::IID_ISAXUtf8ContentHandler) {
      return com::E_NOINTERFACE;
    }
    *out = this;
    return com::S_OK;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  com::HRESULT putDocumentLocator(sax::ISAXLocator*) override { return com::S_OK; }
  com::HRESULT startDocument() override { return com::S_OK; }
  com::HRESULT endDocument() override { return com::S_OK; }
  com::HRESULT startPrefixMapping(const char16_t*, int, const char16_t*, int) override {
    return com::S_OK;
  }
  com::HRESULT endPrefixMapping(const char16_t*, int) override { return com::S_OK; }
  com::HRESULT startElement(const char16_t*, int, const char16_t*, int, const char16_t*, int,
                            sax::ISAXAttributes*) override {
    return com::S_OK;
  }
  com::HRESULT startElementUtf8(const char*, std::size_t, const sax::Utf8Attribute*,
                                std::size_t) override {
    if (starts_++ == 1) {
      int fd = open(path_.c_str(), O_WRONLY);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(pwrite(fd, "X", 1, at_), 1);
      close(fd);
    }
    return com::S_OK;
  }
  com::HRESULT endElement(const char16_t*, int, const char16_t*, int, const char16_t*,
                          int) override {
    return com::S_OK;
  }
  com::HRESULT characters(const char16_t*, int) override { return com::S_OK; }
  com::HRESULT ignorableWhitespace(const char16_t*, int) override { return com::S_OK; }
  com::HRESULT processingInstruction(const char16_t*, int, const char16_t*, int) override {
    return com::S_OK;
  }
  com::HRESULT skippedEntity(const char16_t*, int) override { return com::S_OK; }
  com::HRESULT endElementUtf8(const char*, std::size_t) override { return com::S_OK; }
  com::HRESULT charactersUtf8(const char*, std::size_t) override { return com::S_OK; }

 private:
  std::string path_;
  off_t at_;
  int starts_ = 0;
};

// A file rewritten while the scanner had it, and read again because the
// scanner left it late: the load fails rather than pass over calls for
// bytes that are no longer there.
TEST(ScannerPath, AFileThatChangedBeforeItWasReadAgainFailsTheParse) {
  TempDir dir;
  const std::string file = dir.File("changing.xml");
  const std::string doc = LargeConfiguration("<p:x xmlns:p=\"urn:p\"/></cfg>");
  ASSERT_TRUE(WriteFile(file, doc));
  // "svc0" becomes "svX0": as long, a different document.
  const auto at = static_cast<off_t>(doc.find("svc0") + 2);
  com::CoInitialize(nullptr);
  void* object = nullptr;
  ASSERT_EQ(com::CoCreateInstance(sax::CLSID_SAXXMLReader, nullptr, 7, sax::IID_ISAXXMLReader,
                                  &object),
            com::S_OK);
  auto* reader = static_cast<sax::ISAXXMLReader*>(object);
  SaxRecorder errors;
  RewritingHandler content(file, at);
  errors.AttachTo(reader, &content);
  EXPECT_EQ(reader->parseFile(file.c_str()), sax::SAX_E_READ_FAILED);
  ASSERT_EQ(errors.messages.size(), 1u);
  EXPECT_EQ(Utf8(errors.messages[0].data(), static_cast<int>(errors.messages[0].size())),
            "The file changed while it was read\n");
  reader->Release();
  com::CoUninitialize();
}

// Root paths select on either path alike, the scanner's names being no
// terminated strings.
TEST(ScannerPath, RootPathsSelectAlike) {
  const std::string doc = "<cfg><dbx/><db a=\"1\"><x/></db><d/></cfg>";
  for (const char* path : {"", "/", "/cfg", "/cfg/db", "/cfg/d", "/cfg/dbx", "/cf", "/cfg/db/x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(PathDifference(doc, path), "");
  }
}

// A document that holds more distinct names than a load may bring: the
// scanner, which counts the distinct names it meets, leaves it to the XML
// library's path, which refuses it; one at the bound loads on either path,
// as does one that repeats a few names many more times than that.
TEST(ScannerPath, DistinctNamesPastTheBoundAreTheLibrarysToRefuse) {
  auto names = [](std::size_t count) {
    std::string doc = "<r>";
    const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t n = i;
      doc += "<";
      do {
        doc += kLetters[n % 52];
        n /= 52;
      } while (n);
      doc += "/>";
    }
    return doc + "</r>";
  };
  for (std::size_t count : {std::size_t{131000}, std::size_t{140000}}) {
    SCOPED_TRACE(count);
    const std::string doc = names(count);
    ASSERT_LT(doc.size(), 1000000u);
    EXPECT_EQ(PathDifference(doc), "");
  }
  std::string repeated = "<r>";
  for (int i = 0; i < 100000; ++i) repeated += "<a b=\"1\" c=\"2\"/>";
  repeated += "</r>";
  unsigned long before = ScannedDocuments();
  EXPECT_EQ(PathDifference(repeated), "");
  EXPECT_EQ(ScannedDocuments() - before, 2u);
}

// At the bound itself, scanned in parts, where the scanner counts each
// distinct name once: one name fewer than a load may bring, as many, one
// more, with and without a document type (whose name is one of them).
TEST(ScannerPath, InPartsTheDistinctNamesAreCountedAsTheLibraryCountsThem) {
  auto names = [](std::size_t count, bool doctype) {
    std::string doc = doctype ? "<!DOCTYPE r SYSTEM \"r.dtd\">" : "";
    doc += "<r>";
    for (std::size_t i = 0; i < count; ++i) {
      std::string name = "n";
      for (std::size_t n = i, digit = 0; digit < 4; ++digit, n /= 26) name += char('a' + n % 26);
      doc += "<" + name + "/>";
    }
    return doc + "</r>";
  };
  for (bool doctype : {false, true}) {
    for (std::size_t count : {sax::kMaxDistinctNames - 2, sax::kMaxDistinctNames - 1, sax::kMaxDistinctNames}) {
      SCOPED_TRACE(std::to_string(count) + (doctype ? " with a document type" : ""));
      unsigned long before = ScannedDocuments();
      EXPECT_EQ(PathDifference(names(count, doctype), "", 4096), "");
      // With the root's name, `count` + 1 distinct names: the scanner reads
      // the document up to the bound and leaves it past it.
      EXPECT_EQ(ScannedDocuments() - before, count + 1 <= sax::kMaxDistinctNames ? 2u : 0u);
    }
  }
}

bool ReadFile(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  bytes = s.str();
  return true;
}

// Regular files below `dir` whose names end in one of the XML extensions,
// at most `limit` of them.
void FindXml(const std::string& dir, std::vector<std::string>& found, std::size_t limit) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      FindXml(path, found, limit);
    } else if (S_ISREG(info.st_mode) && info.st_size < 4 * 1024 * 1024 && found.size() < limit) {
      for (const char* ext : {".xml", ".qcg", ".svg", ".conf", ".policy", ".ui"}) {
        std::size_t n = std::strlen(ext);
        if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) {
          found.push_back(path);
          break;
        }
      }
    }
    if (found.size() >= limit) break;
  }
  closedir(d);
}

std::vector<std::string> Corpus() {
  std::vector<std::string> files;
  for (const char* dir : {NODUS_TEST_DATA, NODUS_SOURCE_DIR "/examples",
                          NODUS_SOURCE_DIR "/fuzz/corpus", NODUS_SOURCE_DIR "/docs"}) {
    FindXml(dir, files, SIZE_MAX);
  }
  // This machine's own, as many as there are up to a bound.
  std::size_t own = files.size() + 600;
  for (const char* dir : {"/usr/share/mime", "/etc", "/usr/share/xml", "/usr/share/dbus-1",
                          "/usr/share/glib-2.0", "/usr/share/polkit-1"}) {
    FindXml(dir, files, own);
  }
  return files;
}

TEST(ScannerPath, CorporaAndThisMachinesFilesGiveTheSameTranscripts) {
  std::size_t compared = 0;
  unsigned long before = ScannedDocuments();
  for (const std::string& file : Corpus()) {
    std::string doc;
    if (!ReadFile(file, doc)) continue;
    SCOPED_TRACE(file);
    ASSERT_EQ(PathDifference(doc), "");
    ++compared;
  }
  std::printf("%zu files compared, %lu documents scanned\n", compared,
              (ScannedDocuments() - before) / 2);
  EXPECT_GT(compared, 20u);
}

// Inputs on which the paths once differed, each kept as it was found: a
// UTF-16 document whose bad end the decoder reports while the parser, fed
// in other pieces, would have gone on to a bad character before it.
TEST(ScannerPath, InputsThatOnceDifferedAgree) {
  std::vector<std::string> files;
  FindXml(std::string(NODUS_TEST_DATA) + "/scanner", files, SIZE_MAX);
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    std::string doc;
    ASSERT_TRUE(ReadFile(file, doc));
    EXPECT_EQ(PathDifference(doc), "");
  }
}

// Each document of the tables mutated a byte at a time: dropped, doubled,
// or replaced by a byte that matters to the grammar.
TEST(ScannerPath, MutantsGiveTheSameTranscripts) {
  const char kBytes[] = {'<', '>', '&', ';', '"', '\'', '=', '/', '!', '?', ':', '-', ']',
                         '[', '#', 'x', ' ', '\r', '\n', '\t', '\x01', '\x80', '\xEF', '\0'};
  std::size_t mutants = 0;
  auto check = [&](const std::string& doc) {
    ++mutants;
    ASSERT_EQ(PathDifference(doc), "") << "document: " << doc;
    // And in parts ending every three bytes.
    ASSERT_EQ(PathDifference(doc, "", 3), "") << "document: " << doc;
  };
  for (const Case& c : kScanned) {
    const std::string doc = c.doc;
    for (std::size_t at = 0; at < doc.size(); ++at) {
      check(doc.substr(0, at) + doc.substr(at + 1));
      check(doc.substr(0, at + 1) + doc.substr(at));
      for (char b : kBytes) {
        std::string m = doc;
        m[at] = b;
        check(m);
        if (HasFatalFailure()) return;
      }
    }
  }
  std::printf("%zu mutants compared\n", mutants);
}

}  // namespace
}  // namespace nodus::test
