// The XML writers: the indented file and the compact buffer, byte for byte,
// the buffer's growth, failures on disk and in memory, and trees too deep or
// too wide for recursion.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/cfgobj.h"
#include "config/cfgobjmaker.h"
#include "config/xmlwriter.h"
#include "platform/crt/alloc.h"
#include "support/allocations.h"
#include "support/child.h"
#include "support/files.h"
#include "support/trees.h"

namespace nodus::test {
namespace {

// A root node held by the test, released (with its tree) at the end.
class Tree {
 public:
  explicit Tree(const char* name) : root_(CfgObj::Make()) {
    root_->SetName(name);
    root_->AddRef();
  }
  ~Tree() { root_->Release(); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  WCfgObj* w() { return root_->AsWriter(); }
  RCfgObj* r() { return root_->AsReader(); }

 private:
  CfgObj* root_;
};

RCfgObj* Reader(WCfgObj* w) { return static_cast<CfgObj*>(w)->AsReader(); }

// Another implementation of RCfgObj: it shows a tree of ours through
// wrappers of its own that answer only the public read id, so a writer can
// read it through the interface alone.
class ForeignTree {
 public:
  // The wrapper of `node` (null for null), made on first use.
  RCfgObj* Wrap(RCfgObj* node) {
    if (!node) return nullptr;
    auto found = wrappers_.find(node);
    if (found != wrappers_.end()) return found->second;
    nodes_.emplace_back(node, this);
    return wrappers_[node] = &nodes_.back();
  }

 private:
  class Node final : public RCfgObj {
   public:
    Node(RCfgObj* inner, ForeignTree* tree) : inner_(inner), tree_(tree) {}
    int32_t QueryInterface(const char* id, void** out) override {
      if (!out) return 0;
      if (id && std::strcmp(id, CFGSVR_ID_RCFGOBJ) == 0) {
        *out = static_cast<RCfgObj*>(this);
        return 1;
      }
      *out = nullptr;
      return 0;
    }
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    RCfgObj* FindChild(const char* path) override { return tree_->Wrap(inner_->FindChild(path)); }
    const char* GetAttrName(int32_t index) override { return inner_->GetAttrName(index); }
    const char* GetAttrValue(const char* name) override { return inner_->GetAttrValue(name); }
    const char* GetText() override { return inner_->GetText(); }
    const char* GetName() override { return inner_->GetName(); }
    RCfgObj* GetFirstChild() override { return tree_->Wrap(inner_->GetFirstChild()); }
    RCfgObj* GetNextSibling() override { return tree_->Wrap(inner_->GetNextSibling()); }
    WCfgObj* GetWriter() override { return nullptr; }

   private:
    RCfgObj* inner_;
    ForeignTree* tree_;
  };

  std::deque<Node> nodes_;
  std::map<RCfgObj*, RCfgObj*> wrappers_;
};

// The roots the writers are given: our own node, walked directly, and
// another implementation's, walked through the interface.
enum class Root { kOwn, kForeign };
const Root kRoots[] = {Root::kOwn, Root::kForeign};
const char* RootName(Root root) { return root == Root::kOwn ? "own" : "foreign"; }
RCfgObj* RootOf(Root root, RCfgObj* cfg, ForeignTree& foreign) {
  return root == Root::kOwn ? cfg : foreign.Wrap(cfg);
}

std::string Golden(const std::string& name) {
  std::string bytes = ReadFile(std::string(NODUS_TEST_DATA) + "/xmlwriter/" + name);
  EXPECT_FALSE(bytes.empty()) << "missing fixture " << name;
  return bytes;
}

// The compact text of `cfg`, checking what every successful call promises.
std::string Compact(RCfgObj* cfg, int32_t* capacity = nullptr) {
  CfgXmlWriter writer;
  char* out = nullptr;
  int32_t length = -7;
  int32_t size = -7;
  EXPECT_EQ(writer.SaveToBuffer(cfg, &out, &length, &size), CFGSVR_SAVED);
  if (!out) return "<null>";
  EXPECT_EQ(std::strlen(out), static_cast<std::size_t>(length));
  EXPECT_LT(length, size);
  std::string text(out, static_cast<std::size_t>(length));
  crt::Free(out);
  if (capacity) *capacity = size;
  return text;
}

// --- Trees of the layout cases ----------------------------------------------

void BuildWorkedExample(WCfgObj* cfg) {
  cfg->SetAttr("ver", "1");
  cfg->SetAttr("mode", "a b");
  WCfgObj* db = cfg->AddChild("db");
  db->SetAttr("port", "5");
  db->SetText("local", 0);
  cfg->AddChild("log");
  WCfgObj* svc = cfg->AddChild("svc");
  svc->SetText("x", 0);
  svc->AddChild("item");
}

struct LayoutCase {
  const char* fixture;  // name without .xml (file) or .txt (buffer)
  const char* rootName;
  std::function<RCfgObj*(Tree&)> build;  // yields the node to save
};

const LayoutCase kLayoutCases[] = {
    {"worked_example", "cfg",
     [](Tree& t) {
       BuildWorkedExample(t.w());
       return t.r();
     }},
    {"single_node", "a", [](Tree& t) { return t.r(); }},
    {"text_only", "t",
     [](Tree& t) {
       t.w()->SetText("hello world", 0);
       return t.r();
     }},
    {"children_only", "p",
     [](Tree& t) {
       t.w()->AddChild("a")->AddChild("b");
       t.w()->AddChild("c");
       return t.r();
     }},
    {"node_with_parent", "root",
     [](Tree& t) {
       t.w()->SetAttr("outer", "no");
       t.w()->AddChild("before");
       WCfgObj* mid = t.w()->AddChild("mid");
       mid->SetAttr("k", "v");
       mid->AddChild("leaf")->SetText("z", 0);
       t.w()->AddChild("after");
       return Reader(mid);
     }},
    {"text_with_lf", "t",
     [](Tree& t) {
       t.w()->SetText("one\ntwo\n", 0);
       return t.r();
     }},
    {"long_attr_name", "e",
     [](Tree& t) {
       std::string name;
       for (int i = 0; i < 200; ++i) name += static_cast<char>('a' + i % 26);
       t.w()->SetAttr(name.c_str(), "v");
       return t.r();
     }},
    {"escaping", "esc",
     [](Tree& t) {
       const char* attrs[][2] = {{"amp", "a&b"},         {"lt", "<"},      {"gt", ">"},
                                 {"quot", "say \"hi\""}, {"apos", "it's"}, {"tab", "1\t2"},
                                 {"lf", "3\n4"},         {"cr", "5\r6"}};
       for (auto& attr : attrs) t.w()->SetAttr(attr[0], attr[1]);
       t.w()->SetText("x & y < z > w \"q\" 's' tab\there cr\r\nend", 0);
       return t.r();
     }},
};

TEST(XmlHeaderEncoding, IsGbk) { EXPECT_STREQ(XmlHeaderEncoding, "GBK"); }

TEST(XmlFileWriter, LayoutMatchesGoldenFiles) {
  TempDir dir;
  for (Root root : kRoots) {
    for (const LayoutCase& c : kLayoutCases) {
      SCOPED_TRACE(std::string(RootName(root)) + " " + c.fixture);
      Tree tree(c.rootName);
      ForeignTree foreign;
      RCfgObj* cfg = RootOf(root, c.build(tree), foreign);
      std::string path = dir.File(std::string(c.fixture) + ".xml");
      CfgXmlWriter writer;
      ASSERT_EQ(writer.WriteFile(cfg, path.c_str()), CFGSVR_SAVED);
      EXPECT_EQ(ReadFile(path), Golden(std::string(c.fixture) + ".xml"));
    }
  }
}

TEST(XmlBufferSerializer, LayoutMatchesGoldenFiles) {
  for (const LayoutCase& c : kLayoutCases) {
    SCOPED_TRACE(c.fixture);
    // The block grows the same way whichever way the tree is read.
    int32_t capacities[2] = {0, 0};
    for (Root root : kRoots) {
      SCOPED_TRACE(RootName(root));
      Tree tree(c.rootName);
      ForeignTree foreign;
      EXPECT_EQ(Compact(RootOf(root, c.build(tree), foreign), &capacities[root == Root::kOwn]),
                Golden(std::string(c.fixture) + ".txt"));
    }
    EXPECT_EQ(capacities[0], capacities[1]);
  }
}

// A loaded tree keeps its nodes and strings side by side in one arena, so
// its strings start at every offset from an aligned address, and end at
// every offset too.
TEST(XmlWriters, PackedStringsOfEveryLengthAndOffset) {
  CfgTreeStore* store = CfgTreeStore::Make();
  ASSERT_NE(store, nullptr);
  CfgObj* root = CfgObj::MakeIn(store, "r", 1);
  ASSERT_NE(root, nullptr);
  root->AddRef();
  std::string file = Golden("single_node.xml").substr(0, 36) + "\r\n<r>";
  std::string compact = Golden("single_node.txt").substr(0, 37) + "<r>";
  for (std::size_t k = 0; k < 48; ++k) {
    std::string name(1 + k % 19, static_cast<char>('a' + k % 26));
    std::string plain(k, 'x');
    std::string special = plain;
    std::string escaped = plain;
    if (k > 0) {
      special[k / 2] = '&';
      escaped.replace(k / 2, 1, "&amp;");
    }
    CfgObj* child = CfgObj::MakeIn(store, name.data(), name.size());
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(child->AddLoadedAttr("a", plain.c_str(), plain.size()), 0);
    ASSERT_EQ(child->AddLoadedAttr("b", special.c_str(), special.size()), 0);
    ASSERT_EQ(child->SetLoadedText(special.data(), special.size()), 0);
    root->AppendChild(child);
    std::string tag = "<" + name + " a=\"" + plain + "\" b=\"" + escaped + "\"";
    tag += k > 0 ? ">" + escaped + "</" + name + ">" : "/>";
    file += "\r\n\t" + tag;
    compact += tag;
  }
  file += "\r\n</r>";
  compact += "</r>";
  store->Release();
  TempDir dir;
  std::string path = dir.File("packed.xml");
  CfgXmlWriter writer;
  ASSERT_EQ(writer.WriteFile(root->AsReader(), path.c_str()), CFGSVR_SAVED);
  EXPECT_EQ(ReadFile(path), file);
  EXPECT_EQ(Compact(root->AsReader()), compact);
  root->Release();
}

// What of a PlacedNode is the placed string.
enum class Placed { kElementName, kAttributeName, kValueAndText };

// One element read through the interface, "e" unless its name is placed,
// with at most one attribute, whose name is "v" unless it is placed and
// whose value is "v" unless it is placed; its text is placed or none. The
// placed string is kept where the test put it, as no allocator of ours
// would place it.
class PlacedNode final : public RCfgObj {
 public:
  PlacedNode(const char* placed, Placed what) : placed_(placed), what_(what) {}
  int32_t QueryInterface(const char*, void** out) override {
    if (out) *out = nullptr;
    return 0;
  }
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  RCfgObj* FindChild(const char*) override { return nullptr; }
  const char* GetAttrName(int32_t index) override {
    if (what_ == Placed::kElementName || index != 0) return nullptr;
    return what_ == Placed::kAttributeName ? placed_ : "v";
  }
  const char* GetAttrValue(const char* name) override {
    const char* attrName = GetAttrName(0);
    if (!attrName || std::strcmp(name, attrName) != 0) return nullptr;
    return what_ == Placed::kValueAndText ? placed_ : "v";
  }
  const char* GetText() override { return what_ == Placed::kValueAndText ? placed_ : nullptr; }
  const char* GetName() override { return what_ == Placed::kElementName ? placed_ : "e"; }
  RCfgObj* GetFirstChild() override { return nullptr; }
  RCfgObj* GetNextSibling() override { return nullptr; }
  WCfgObj* GetWriter() override { return nullptr; }

 private:
  const char* placed_;
  Placed what_;
};

// A string kept `offset` bytes past a 16-byte boundary. The bytes around it
// are terminators, as those of the strings before and after it would be.
class AlignedPlace {
 public:
  const char* Place(const std::string& s, std::size_t offset) {
    std::memset(storage_, 0, sizeof storage_);
    auto base = reinterpret_cast<std::uintptr_t>(storage_);
    char* at = storage_ + ((16 - base % 16) % 16) + offset;
    std::memcpy(at, s.c_str(), s.size() + 1);
    return at;
  }

 private:
  char storage_[96];
};

// Whether the name `name` of `node` (its element's, or its attribute's) is
// written into the buffer as it is, or refused: as `fits` says.
void ExpectNameWrittenOrRefused(PlacedNode& node, const std::string& name, bool attribute,
                                bool fits) {
  CfgXmlWriter writer;
  char* out = nullptr;
  int32_t outLength = 0;
  int32_t result = writer.SaveToBuffer(&node, &out, &outLength);
  EXPECT_EQ(result, fits ? CFGSVR_SAVED : CFGSVR_SAVE_FAILED);
  if (result == CFGSVR_SAVED) {
    std::string tag = attribute ? "<e " + name + "=\"v\"/>" : "<" + name + "/>";
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(outLength)).substr(37), tag);
    crt::Free(out);
  }
}

// Element and attribute names of every length to a few blocks, at every
// offset from a block boundary, with each kind of byte in each position: a
// name is written when it starts with a letter or '_' and goes on with
// those, digits, '-' and '.'.
TEST(XmlWriters, NamesOfEveryLengthAndOffsetAreCheckedWhole) {
  const std::string bytes = "aZ_9-./?: @[`{\x7f\xff\t";
  auto fits = [](char c, std::size_t at) {
    unsigned char u = static_cast<unsigned char>(c);
    return std::isalpha(u) || c == '_' || (at > 0 && (std::isdigit(u) || c == '-' || c == '.'));
  };
  for (bool attribute : {false, true}) {
    for (std::size_t offset = 0; offset < 16; ++offset) {
      for (std::size_t length = 1; length <= 40; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
          std::string name(length, 'n');
          name[at] = bytes[(at + length + offset) % bytes.size()];
          SCOPED_TRACE(::testing::PrintToString(name) + " at offset " + std::to_string(offset) +
                       (attribute ? " as an attribute" : " as an element"));
          AlignedPlace place;
          PlacedNode node(place.Place(name, offset),
                          attribute ? Placed::kAttributeName : Placed::kElementName);
          ExpectNameWrittenOrRefused(node, name, attribute, fits(name[at], at));
        }
      }
    }
  }
}

// Two pages, the second of them unreadable: a read past the end of the
// first stops the test.
class GuardedPage {
 public:
  GuardedPage() : size_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    void* mapped = mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
    if (mapped != MAP_FAILED) {
      pages_ = static_cast<char*>(mapped);
      if (mprotect(pages_ + size_, size_, PROT_NONE) != 0) {
        munmap(pages_, 2 * size_);
        pages_ = nullptr;
      }
    }
  }
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;
  ~GuardedPage() {
    if (pages_) munmap(pages_, 2 * size_);
  }
  bool Ready() const { return pages_ != nullptr; }
  // Copies `s` and its terminator so that `gap` bytes are left after them
  // in the readable page. Every other byte of it is a letter, as another
  // name's would be.
  const char* PlaceAtEnd(const std::string& s, std::size_t gap) {
    std::memset(pages_, 'x', size_);
    char* at = pages_ + size_ - gap - s.size() - 1;
    std::memcpy(at, s.c_str(), s.size() + 1);
    return at;
  }

 private:
  std::size_t size_;
  char* pages_ = nullptr;
};

// Names that end in the last bytes of a page before one that cannot be
// read, so that the sixteen bytes from their start may span both: each is
// read within its page, and judged as anywhere else.
TEST(XmlWriters, NamesAtThePageEndAreReadWithinIt) {
  GuardedPage page;
  ASSERT_TRUE(page.Ready());
  struct Last {
    char byte;
    bool fitsFirst;  // in a name of one byte
    bool fitsAfter;  // at the end of a longer one
  };
  const Last lasts[] = {{'n', true, true}, {'9', false, true}, {'?', false, false}};
  for (bool attribute : {false, true}) {
    for (std::size_t gap = 0; gap <= 17; ++gap) {
      for (std::size_t length = 1; length <= 40; ++length) {
        for (const Last& last : lasts) {
          std::string name(length, 'n');
          name.back() = last.byte;
          SCOPED_TRACE(::testing::PrintToString(name) + " " + std::to_string(gap) +
                       " bytes before the page end" +
                       (attribute ? " as an attribute" : " as an element"));
          PlacedNode node(page.PlaceAtEnd(name, gap),
                          attribute ? Placed::kAttributeName : Placed::kElementName);
          ExpectNameWrittenOrRefused(node, name, attribute,
                                     length == 1 ? last.fitsFirst : last.fitsAfter);
        }
      }
    }
  }
}

// The file and compact documents of a node "e" whose value `v` and text are
// both `content`.
struct Written {
  std::string file;
  std::string compact;
};

Written WriteBoth(const std::string& content) {
  Tree tree("e");
  tree.w()->SetAttr("v", content.c_str());
  tree.w()->SetText(content.c_str(), 0);
  TempDir dir;
  std::string path = dir.File("e.xml");
  CfgXmlWriter writer;
  EXPECT_EQ(writer.WriteFile(tree.r(), path.c_str()), CFGSVR_SAVED);
  return {ReadFile(path), Compact(tree.r())};
}

std::string FileDocument(const std::string& value, const std::string& text) {
  return Golden("single_node.xml").substr(0, 36) + "\r\n<e v=\"" + value + "\">" + text + "</e>";
}

std::string CompactDocument(const std::string& value, const std::string& text) {
  return Golden("single_node.txt").substr(0, 37) + "<e v=\"" + value + "\">" + text + "</e>";
}

TEST(XmlWriters, EscapingTable) {
  struct Case {
    const char* raw;
    const char* value;        // in a value, both layouts
    const char* fileText;     // in a text, file layout
    const char* compactText;  // in a text, compact layout
  };
  const Case cases[] = {
      {"&", "&amp;", "&amp;", "&amp;"},
      {"<", "&lt;", "&lt;", "&lt;"},
      {">", "&gt;", "&gt;", "&gt;"},
      {"\"", "&quot;", "\"", "\""},
      {"'", "'", "'", "'"},
      {"\t", "&#9;", "\t", "\t"},
      {"\n", "&#10;", "\r\n", "\n"},
      {"\r", "&#13;", "&#13;", "&#13;"},
      {"\xD6\xD0", "\xD6\xD0", "\xD6\xD0", "\xD6\xD0"},  // GBK bytes pass as they are
      {";#", ";#", ";#", ";#"},
  };
  // Long plain runs on both sides, so that runs longer than any scan step
  // are crossed before the character is met.
  const std::string before(21, 'a'), after(19, 'z');
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.raw));
    Written w = WriteBoth(before + c.raw + after);
    EXPECT_EQ(w.file, FileDocument(before + c.value + after, before + c.fileText + after));
    EXPECT_EQ(w.compact, CompactDocument(before + c.value + after, before + c.compactText + after));
  }
}

// Values and texts that end in the last bytes of a page before one that
// cannot be read: each is read within its page, and escaped, kept or
// refused as anywhere else. Both layouts where the terminator is the
// page's last byte, and where the sixteen bytes from the start just fit.
TEST(XmlWriters, ValuesAndTextsAtThePageEndAreReadWithinIt) {
  GuardedPage page;
  ASSERT_TRUE(page.Ready());
  struct Ending {
    const char* raw;
    const char* value;        // null: the tree is refused
    const char* fileText;
    const char* compactText;
  };
  const Ending endings[] = {
      {"x", "x", "x", "x"},
      {"&", "&amp;", "&amp;", "&amp;"},
      {"\t", "&#9;", "\t", "\t"},
      {"\xD6\xD0", "\xD6\xD0", "\xD6\xD0", "\xD6\xD0"},
      {"\x01", nullptr, nullptr, nullptr},
  };
  TempDir dir;
  std::string path = dir.File("e.xml");
  for (std::size_t gap = 0; gap <= 17; ++gap) {
    for (std::size_t length = 0; length <= 40; ++length) {
      for (const Ending& e : endings) {
        std::string before(length, 'a');
        std::string content = before + e.raw;
        SCOPED_TRACE(::testing::PrintToString(content) + " " + std::to_string(gap) +
                     " bytes before the page end");
        PlacedNode node(page.PlaceAtEnd(content, gap), Placed::kValueAndText);
        CfgXmlWriter writer;
        char* out = nullptr;
        int32_t outLength = 0;
        int32_t result = writer.SaveToBuffer(&node, &out, &outLength);
        EXPECT_EQ(result, e.value ? CFGSVR_SAVED : CFGSVR_SAVE_FAILED);
        if (result == CFGSVR_SAVED) {
          EXPECT_EQ(std::string(out, static_cast<std::size_t>(outLength)),
                    CompactDocument(before + e.value, before + e.compactText));
          crt::Free(out);
        }
        if (gap != 0 && gap != 16) continue;
        result = writer.WriteFile(&node, path.c_str());
        EXPECT_EQ(result, e.value ? CFGSVR_SAVED : CFGSVR_SAVE_FAILED);
        if (result == CFGSVR_SAVED) {
          EXPECT_EQ(ReadFile(path), FileDocument(before + e.value, before + e.fileText));
        }
      }
    }
  }
}

TEST(XmlWriters, EscapesAtEveryPosition) {
  constexpr std::size_t kLength = 50;
  for (std::size_t at = 0; at < kLength; ++at) {
    SCOPED_TRACE(at);
    std::string content(kLength, 'x');
    content[at] = '&';
    if (at + 3 < kLength) content[at + 3] = '<';
    std::string escaped = content.substr(0, at) + "&amp;" + content.substr(at + 1);
    std::size_t lt = escaped.find('<');
    if (lt != std::string::npos) escaped.replace(lt, 1, "&lt;");
    Written w = WriteBoth(content);
    EXPECT_EQ(w.file, FileDocument(escaped, escaped));
    EXPECT_EQ(w.compact, CompactDocument(escaped, escaped));
  }
}

TEST(XmlFileWriter, SingleNodeSizeIsDeclarationLineEndAndEmptyTag) {
  const char* names[] = {"a", "node", "a-much-longer-element-name"};
  TempDir dir;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    Tree tree(name);
    std::string path = dir.File("one.xml");
    CfgXmlWriter writer;
    ASSERT_EQ(writer.WriteFile(tree.r(), path.c_str()), CFGSVR_SAVED);
    std::string bytes = ReadFile(path);
    EXPECT_EQ(bytes.size(), 36 + 2 + 1 + std::strlen(name) + 2);
    EXPECT_EQ(bytes.substr(36), std::string("\r\n<") + name + "/>");
  }
}

TEST(XmlBufferSerializer, NoCarriageReturnIsAdded) {
  Tree tree("cfg");
  BuildWorkedExample(tree.w());
  tree.w()->AddChild("multi")->SetText("a\nb\n", 0);
  std::string text = Compact(tree.r());
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(XmlDeclaration, IsCutAfterSixtyThreeCharacters) {
  struct Case {
    XmlLayout layout;
    std::size_t encodingLength;
    std::size_t expected;
  };
  const Case cases[] = {
      {XmlLayout::kFile, 3, 36},      {XmlLayout::kCompact, 3, 37}, {XmlLayout::kFile, 30, 63},
      {XmlLayout::kCompact, 29, 63},  {XmlLayout::kFile, 31, 63},   {XmlLayout::kCompact, 30, 63},
      {XmlLayout::kCompact, 200, 63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encodingLength);
    std::string encoding(c.encodingLength, 'E');
    std::string full = std::string(c.layout == XmlLayout::kFile ? "<?xml " : "<?xml  ") +
                       "version=\"1.0\" encoding=\"" + encoding + "\"?>";
    char out[kXmlDeclarationSize];
    std::memset(out, 'X', sizeof out);
    std::size_t length = FormatXmlDeclaration(out, c.layout, encoding.c_str());
    EXPECT_EQ(length, c.expected);
    EXPECT_EQ(std::string(out), full.substr(0, c.expected));
  }
}

// --- Growth of the buffer ---------------------------------------------------

TEST(XmlBufferSerializer, GrowsLinearlyByTheRule) {
  struct Case {
    std::size_t textLength;  // of the one node "t"
    int32_t capacity;
    std::size_t length;
  };
  const Case cases[] = {
      {124, 264, 168},  // the text fills the first block exactly
      {200, 264, 244},  // a shortfall under 100
      {300, 440, 344},  // a shortfall of 100 or more
      {119, 164, 163},  // the largest document that fits the first block
      {120, 264, 164},  // the closing ">" fills the block exactly
      {121, 264, 165},  // the name in the end tag fills it exactly
      {220, 364, 264},  // after growing, the closing ">" fills the block again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.textLength);
    Tree tree("t");
    tree.w()->SetText(std::string(c.textLength, 'x').c_str(), 0);
    int32_t capacity = 0;
    std::string text = Compact(tree.r(), &capacity);
    EXPECT_EQ(text.size(), c.length);
    EXPECT_EQ(capacity, c.capacity);
    EXPECT_EQ(text, Golden("single_node.txt").substr(0, 37) + "<t>" +
                        std::string(c.textLength, 'x') + "</t>");
  }
}

TEST(XmlBufferSerializer, SmallDocumentsKeepTheFirstBlock) {
  struct Case {
    const char* name;
    std::function<void(WCfgObj*)> build;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", [](WCfgObj*) {}, 41},
      {"cfg", BuildWorkedExample, 115},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree(c.name);
    c.build(tree.w());
    int32_t capacity = 0;
    EXPECT_EQ(Compact(tree.r(), &capacity).size(), c.length);
    EXPECT_EQ(capacity, 164);
  }
}

TEST(XmlBufferSerializer, EscapedPieceIsWhatGrowsTheBlock) {
  // 40 characters precede the text; 31 '&' become 155 characters, a
  // shortfall of 31, so the block grows by 100, not to fit 31 characters.
  Tree tree("t");
  tree.w()->SetText(std::string(31, '&').c_str(), 0);
  int32_t capacity = 0;
  std::string text = Compact(tree.r(), &capacity);
  EXPECT_EQ(text.size(), 40u + 155 + 4);
  EXPECT_EQ(capacity, 264);
}

// --- What reads back --------------------------------------------------------

// Where a case puts its string.
enum class Place { kElementName, kAttributeName, kValue, kText };

const char* PlaceName(Place place) {
  switch (place) {
    case Place::kElementName:
      return "element name";
    case Place::kAttributeName:
      return "attribute name";
    case Place::kValue:
      return "value";
    default:
      return "text";
  }
}

// A tree "cfg" whose child "e" holds `s` in `place`, below a document
// element that declares the prefix "p" (urn:p); `extra` attributes go on
// "e" first.
void BuildCase(Tree& tree, Place place, const std::string& s,
               const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  tree.w()->SetAttr("xmlns:p", "urn:p");
  WCfgObj* e = tree.w()->AddChild(place == Place::kElementName ? s.c_str() : "e");
  for (const auto& attr : extra) ASSERT_EQ(e->SetAttr(attr.first.c_str(), attr.second.c_str()), 0);
  switch (place) {
    case Place::kAttributeName:
      ASSERT_EQ(e->SetAttr(s.c_str(), "v"), 0);
      break;
    case Place::kValue:
      ASSERT_EQ(e->SetAttr("a", s.c_str()), 0);
      break;
    case Place::kText:
      e->SetText(s.c_str(), 0);
      break;
    default:
      break;
  }
}

// What a buffer save and a file save of `cfg` give: both 0 and each reads
// back as the tree; or both -1, with no buffer, the old file byte for byte
// and nothing new in the directory. "written" or "refused", or what broke.
std::string SaveAndReadBack(RCfgObj* cfg) {
  static CfgObjMaker maker;
  std::string expected = DescribeAsLoaded(cfg);
  CfgXmlWriter writer;
  char* out = reinterpret_cast<char*>(1);
  int32_t length = 0;
  int32_t buffer = writer.SaveToBuffer(cfg, &out, &length);
  TempDir dir;
  std::string old = "<?xml version=\"1.0\"?>\n<old/>\n";
  std::string path = dir.File("cfg.xml");
  if (!WriteFile(path, old)) return "no scratch file";
  int32_t file = writer.WriteFile(cfg, path.c_str());
  int32_t fresh = writer.WriteFile(cfg, dir.File("new.xml").c_str());
  if (buffer == CFGSVR_SAVE_FAILED && file == CFGSVR_SAVE_FAILED && fresh == CFGSVR_SAVE_FAILED) {
    if (out != nullptr) return "refused, but a buffer handed out";
    if (ReadFile(path) != old) return "refused, but the old file changed";
    if (ListDir(dir.path()) != "cfg.xml") return "refused, but left " + ListDir(dir.path());
    return "refused";
  }
  if (buffer != CFGSVR_SAVED || file != CFGSVR_SAVED || fresh != CFGSVR_SAVED) {
    if (buffer == CFGSVR_SAVED) crt::Free(out);
    return "results " + std::to_string(buffer) + " " + std::to_string(file) + " " +
           std::to_string(fresh);
  }
  std::string result = "written";
  RCfgObj* back = maker.LoadFromBuffer(out, length, "");
  crt::Free(out);
  if (!back || DescribeAsLoaded(back) != expected) {
    result = "buffer reads back as " + (back ? Describe(back) : "nothing");
  }
  if (back) back->Release();
  back = maker.LoadFromFile(path.c_str(), "");
  if (!back || DescribeAsLoaded(back) != expected) {
    result = "file reads back as " + (back ? Describe(back) : "nothing");
  }
  if (back) back->Release();
  return result;
}

// Every byte, alone in each place, and every pair of bytes led by a byte
// above 0x80 in a value: each is written and reads back, or is refused.
TEST(XmlWriters, EveryByteAndPairIsWrittenAndReadBackOrRefused) {
  struct Case {
    Place place;
    const char* before;  // what comes before the byte
    int written;
  };
  // Written: in values and texts the printable ASCII bytes, DEL, TAB, LF,
  // CR and 0x80, GBK's one-byte euro sign (100); as a name the ASCII
  // letters, '_' and the euro sign (54); in a name after a letter also the
  // digits, '-' and '.' (66).
  const Case cases[] = {{Place::kElementName, "", 54},    {Place::kElementName, "a", 66},
                        {Place::kAttributeName, "", 54},  {Place::kAttributeName, "a", 66},
                        {Place::kValue, "", 100},         {Place::kText, "", 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(PlaceName(c.place)) + " after \"" + c.before + "\"");
    int written = 0;
    for (int b = 1; b < 256; ++b) {
      SCOPED_TRACE(b);
      std::string s = c.before + std::string(1, static_cast<char>(b));
      // A blank attribute name cannot be set at all.
      if (c.place == Place::kAttributeName && s.find_first_not_of(" \t\n\r") == std::string::npos) {
        continue;
      }
      Tree tree("cfg");
      BuildCase(tree, c.place, s);
      std::string result = SaveAndReadBack(tree.r());
      EXPECT_TRUE(result == "written" || result == "refused") << result;
      if (result == "written") ++written;
    }
    EXPECT_EQ(written, c.written);
  }
  CfgObjMaker maker;
  int pairs = 0;
  for (int lead = 0x81; lead < 0x100; ++lead) {
    for (int trail = 1; trail < 0x100; ++trail) {
      Tree tree("e");
      std::string value = {static_cast<char>(lead), static_cast<char>(trail)};
      tree.w()->SetAttr("v", value.c_str());
      char* out = reinterpret_cast<char*>(1);
      int32_t length = 0;
      CfgXmlWriter writer;
      if (writer.SaveToBuffer(tree.r(), &out, &length) != CFGSVR_SAVED) {
        EXPECT_EQ(out, nullptr);
        continue;
      }
      ++pairs;
      RCfgObj* back = maker.LoadFromBuffer(out, length, "");
      crt::Free(out);
      ASSERT_NE(back, nullptr) << lead << " " << trail;
      EXPECT_STREQ(back->GetAttrValue("v"), value.c_str()) << lead << " " << trail;
      back->Release();
    }
  }
  std::printf("%d byte pairs led by 0x81 to 0xFF written and read back\n", pairs);
  // GBK's two-byte characters, less the few the system's converter lacks.
  EXPECT_GT(pairs, 21000);
  EXPECT_LT(pairs, 24000);
}

TEST(XmlWriters, TreesTheReaderWouldRefuseAreNotWritten) {
  struct Case {
    Place place;
    std::string s;
  };
  const Case cases[] = {
      // Names that are no XML names: whole-file INI roots and section and
      // key names, and others.
      {Place::kElementName, "examples/reports.ini"},
      {Place::kElementName, "Desktop Entry"},
      {Place::kElementName, "remote \"origin\""},
      {Place::kElementName, "Name[de]"},
      {Place::kAttributeName, "log level"},
      {Place::kAttributeName, "Name[de]"},
      {Place::kElementName, ""},
      {Place::kElementName, "1a"},
      {Place::kElementName, "-a"},
      {Place::kElementName, ".a"},
      {Place::kAttributeName, "a=b"},
      {Place::kElementName, "a\tb"},
      {Place::kElementName, "a\nb"},
      {Place::kElementName, "\xA1\xA1"},  // a GBK space, which no name holds
      {Place::kElementName, std::string(50001, 'n')},
      {Place::kAttributeName, [] {
         std::string name = "a";  // and 25,000 middle dots, 50,001 bytes in UTF-8
         for (int i = 0; i < 25000; ++i) name += "\xA1\xA4";
         return name;
       }()},
      // Namespaces: colons, and prefixes that are not declared.
      {Place::kElementName, "a:b:c"},
      {Place::kElementName, ":a"},
      {Place::kElementName, "a:"},
      {Place::kElementName, "q:a"},
      {Place::kElementName, "xmlns:a"},
      {Place::kElementName, "p:1a"},
      {Place::kAttributeName, "q:a"},
      {Place::kAttributeName, ":a"},
      {Place::kAttributeName, "xmlns:"},
      {Place::kAttributeName, "xmlns:xmlns"},
      // Bytes XML cannot carry, and bytes that are no GBK.
      {Place::kValue, "a\x01z"},
      {Place::kValue, "\x1F"},
      {Place::kText, "a\x0B"},
      {Place::kText, "\x1B[0m"},
      {Place::kValue, "\xFF"},
      {Place::kValue, "a\x81"},
      {Place::kText, "\x81\x20"},
      {Place::kText, "\xFE\x7F"},
      {Place::kElementName, "a\x81"},
      // A start tag longer than the reader looks ahead.
      {Place::kValue, std::string(10000000, 'v')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(PlaceName(c.place)) + " " +
                 ::testing::PrintToString(c.s.substr(0, 40)));
    Tree tree("cfg");
    BuildCase(tree, c.place, c.s);
    EXPECT_EQ(SaveAndReadBack(tree.r()), "refused");
  }
}

TEST(XmlWriters, NamespaceDeclarationsTheReaderWouldRefuseAreNotWritten) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> attributes;
  };
  const std::string xml = "http://www.w3.org/XML/1998/namespace";
  const std::string xmlns = "http://www.w3.org/2000/xmlns/";
  const Case cases[] = {
      {"empty prefix binding", {{"xmlns:q", ""}}},
      {"not a URI", {{"xmlns:q", "a b"}}},
      {"not a URI either", {{"xmlns:q", "a#b#c"}}},
      // The parser sees each '&' as "&#38;", and then two '#'.
      {"two ampersands", {{"xmlns:q", "a&&b"}}},
      {"non-ASCII", {{"xmlns:q", "\xD6\xD0"}}},
      {"default not a URI", {{"xmlns", "a b"}}},
      {"xml bound elsewhere", {{"xmlns:xml", "urn:x"}}},
      {"xml namespace to another prefix", {{"xmlns:q", xml}}},
      {"xmlns namespace", {{"xmlns:q", xmlns}}},
      {"xml namespace as default", {{"xmlns", xml}}},
      {"one name twice in a namespace", {{"xmlns:q", "urn:p"}, {"p:x", "1"}, {"q:x", "2"}}},
      // Loaded, both would be "x", and one would be lost.
      {"one local name twice", {{"xmlns:q", "urn:q"}, {"q:x", "1"}, {"p:x", "2"}}},
      {"one local name with and without a prefix", {{"x", "1"}, {"p:x", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Tree tree("cfg");
    BuildCase(tree, Place::kText, "t", c.attributes);
    EXPECT_EQ(SaveAndReadBack(tree.r()), "refused");
  }
}

TEST(XmlWriters, TreesTheReaderTakesBackAreWrittenAsBefore) {
  struct Case {
    Place place;
    std::string s;
    std::vector<std::pair<std::string, std::string>> extra;
  };
  const std::string xml = "http://www.w3.org/XML/1998/namespace";
  const Case cases[] = {
      {Place::kElementName, "p:a", {}},
      {Place::kElementName, "xml:a", {}},
      {Place::kElementName, "xmlns", {}},
      {Place::kElementName, "a-b.c_d", {}},
      {Place::kElementName, "\xD6\xD0\xCE\xC4", {}},  // GBK letters
      {Place::kElementName, "a\xA1\xA4", {}},         // a middle dot
      {Place::kElementName, std::string(50000, 'n'), {}},
      {Place::kAttributeName, "p:a", {}},
      {Place::kAttributeName, "xml:lang", {}},
      {Place::kAttributeName, "q:a", {{"xmlns:q", "urn:q"}}},
      {Place::kAttributeName, "xmlns:xml", {}},
      {Place::kAttributeName, "xmlns", {}},
      {Place::kAttributeName, "q:a", {{"xmlns:q", "urn:a&b"}}},
      {Place::kValue, "\t\n\r\x7F\x80", {}},
      {Place::kValue, "\xD6\xD0 \xA1\xA1 \x81\x40", {}},
      {Place::kText, "a\r\nb\tc\x7F", {}},
      {Place::kValue, std::string(9000000, 'v'), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(PlaceName(c.place)) + " " +
                 ::testing::PrintToString(c.s.substr(0, 40)));
    Tree tree("cfg");
    std::vector<std::pair<std::string, std::string>> extra = c.extra;
    if (c.s == "xmlns:xml") {
      BuildCase(tree, Place::kText, "t", {{"xmlns:xml", xml}});
    } else if (c.s == "xmlns") {
      BuildCase(tree, Place::kText, "t", {{"xmlns", "urn:default"}});
    } else {
      BuildCase(tree, c.place, c.s, extra);
    }
    EXPECT_EQ(SaveAndReadBack(tree.r()), "written");
  }
}

// --- Failures ---------------------------------------------------------------

TEST(XmlFileWriter, NullArgumentsTouchNothing) {
  TempDir dir;
  Tree tree("a");
  CfgXmlWriter writer;
  std::string path = dir.File("x.xml");
  EXPECT_EQ(writer.WriteFile(nullptr, path.c_str()), CFGSVR_SAVE_FAILED);
  EXPECT_EQ(writer.WriteFile(tree.r(), nullptr), CFGSVR_SAVE_FAILED);
  EXPECT_EQ(writer.WriteFile(nullptr, nullptr), CFGSVR_SAVE_FAILED);
  EXPECT_EQ(ListDir(dir.path()), "");
}

TEST(XmlBufferSerializer, NullTreeLeavesTheOutputsUntouched) {
  CfgXmlWriter writer;
  char sentinel = 0;
  char* out = &sentinel;
  int32_t length = 1234;
  EXPECT_EQ(writer.SaveToBuffer(nullptr, &out, &length), CFGSVR_SAVE_FAILED);
  EXPECT_EQ(out, &sentinel);
  EXPECT_EQ(length, 1234);
}

TEST(XmlFileWriter, MissingDirectoryIsEnoentAndCreatesNothing) {
  TempDir dir;
  Tree tree("a");
  CfgXmlWriter writer;
  EXPECT_EQ(writer.WriteFile(tree.r(), dir.File("absent/x.xml").c_str()), ENOENT);
  EXPECT_EQ(ListDir(dir.path()), "");
}

TEST(XmlFileWriter, DirectoryAsTargetIsEisdir) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("d.xml").c_str(), 0755), 0);
  Tree tree("a");
  CfgXmlWriter writer;
  EXPECT_EQ(writer.WriteFile(tree.r(), dir.File("d.xml").c_str()), EISDIR);
  EXPECT_EQ(ListDir(dir.path()), "d.xml");
  EXPECT_EQ(ListDir(dir.File("d.xml")), "");
}

// Results of WriteFile as exit codes of a child: -1 as 255.
int ExitCode(int32_t result) { return result & 0xFF; }

// A tree of at least `bytes` characters of output.
void BuildLarge(WCfgObj* root, std::size_t bytes) {
  for (std::size_t written = 0; written < bytes; written += 40) {
    root->AddChild("entry")->SetAttr("value", "0123456789012345678901234567");
  }
}

TEST(XmlFileWriter, FileSizeLimitFailsAndKeepsTheOldFile) {
  // Whatever the host does with SIGXFSZ, the save fails cleanly.
  struct Case {
    const char* label;
    void (*disposition)(int);
  };
  const Case cases[] = {{"ignored", SIG_IGN}, {"default", SIG_DFL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    std::string path = dir.File("cfg.xml");
    const std::string old = "<?xml version=\"1.0\"?>\n<old/>\n";
    ASSERT_TRUE(WriteFile(path, old));
    ChildResult child = InChild([&] {
      signal(SIGXFSZ, c.disposition);
      rlimit limit{4096, 4096};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
      Tree tree("big");
      BuildLarge(tree.w(), 64 * 1024);
      CfgXmlWriter writer;
      return ExitCode(writer.WriteFile(tree.r(), path.c_str()));
    });
    EXPECT_EQ(child.exitCode, ExitCode(CFGSVR_SAVE_FAILED));
    EXPECT_EQ(ReadFile(path), old);
    EXPECT_EQ(ListDir(dir.path()), "cfg.xml");
  }
}

// Documents of 1 KB to 10 MB, each save cut short by a file-size limit at
// offsets from the first byte to past the end: the target always holds the
// old document or the whole new one, and no temporary file is left.
TEST(XmlFileWriter, InterruptedSavesLeaveOldOrNewWhole) {
  const std::size_t sizes[] = {1u << 10, 64u << 10, 1u << 20, 10u << 20};
  int interruptions = 0;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    TempDir dir;
    std::string path = dir.File("cfg.xml");
    Tree tree("big");
    BuildLarge(tree.w(), size);
    CfgXmlWriter writer;
    ASSERT_EQ(writer.WriteFile(tree.r(), dir.File("new.xml").c_str()), CFGSVR_SAVED);
    const std::string fresh = ReadFile(dir.File("new.xml"));
    ASSERT_EQ(::unlink(dir.File("new.xml").c_str()), 0);
    ASSERT_GE(fresh.size(), size);
    const std::string old = "<?xml version=\"1.0\"?>\n<old>" + std::string(size, 'o') + "</old>\n";
    // From the first block to the last byte, past the old file's length and
    // beyond the new one's.
    std::vector<std::size_t> limits = {1, 100, 4096, old.size(), old.size() + 1};
    for (int tenth = 1; tenth < 10; ++tenth) limits.push_back(fresh.size() * tenth / 10);
    for (std::size_t back : {4096, 2, 1, 0}) {
      if (back < fresh.size()) limits.push_back(fresh.size() - back);
    }
    limits.push_back(fresh.size() + 1);
    bool ignoreSignal = false;
    for (std::size_t limit : limits) {
      SCOPED_TRACE(limit);
      ASSERT_TRUE(WriteFile(path, old));
      ignoreSignal = !ignoreSignal;
      ChildResult child = InChild([&] {
        signal(SIGXFSZ, ignoreSignal ? SIG_IGN : SIG_DFL);
        rlimit fileSize{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0) return 100;
        return ExitCode(writer.WriteFile(tree.r(), path.c_str()));
      });
      std::string now = ReadFile(path);
      if (limit >= fresh.size()) {
        EXPECT_EQ(child.exitCode, 0);
        EXPECT_TRUE(now == fresh);
      } else {
        EXPECT_EQ(child.exitCode, ExitCode(CFGSVR_SAVE_FAILED));
        EXPECT_TRUE(now == old);
      }
      EXPECT_EQ(ListDir(dir.path()), "cfg.xml");
      ++interruptions;
    }
  }
  std::printf("%d interrupted saves\n", interruptions);
}

TEST(XmlFileWriter, SignalMaskIsRestoredAfterASave) {
  TempDir dir;
  Tree tree("a");
  sigset_t before, after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  CfgXmlWriter writer;
  ASSERT_EQ(writer.WriteFile(tree.r(), dir.File("a.xml").c_str()), CFGSVR_SAVED);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_EQ(sigismember(&before, SIGXFSZ), sigismember(&after, SIGXFSZ));
}

TEST(XmlFileWriter, SavingOverAFileReplacesAllOfIt) {
  TempDir dir;
  std::string path = dir.File("cfg.xml");
  ASSERT_TRUE(WriteFile(path, std::string(10000, 'z')));
  Tree tree("a");
  CfgXmlWriter writer;
  ASSERT_EQ(writer.WriteFile(tree.r(), path.c_str()), CFGSVR_SAVED);
  EXPECT_EQ(ReadFile(path), Golden("single_node.xml"));
  EXPECT_EQ(ListDir(dir.path()), "cfg.xml");
}

mode_t ModeOf(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(XmlFileWriter, ExistingPermissionBitsAreKept) {
  const mode_t modes[] = {0640, 0600, 0444, 0755, 02775};
  TempDir dir;
  std::string path = dir.File("cfg.xml");
  for (mode_t mode : modes) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(WriteFile(path, "old"));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    Tree tree("a");
    CfgXmlWriter writer;
    // 0444 is only writable for a privileged user; others see it refused.
    int32_t expected = (mode & 0200) || geteuid() == 0 ? CFGSVR_SAVED : EACCES;
    ASSERT_EQ(writer.WriteFile(tree.r(), path.c_str()), expected);
    EXPECT_EQ(ModeOf(path), mode);
    ::chmod(path.c_str(), 0600);
    ::unlink(path.c_str());
  }
}

TEST(XmlFileWriter, NewFilesGetTheModeTheUmaskAllows) {
  const mode_t masks[] = {022, 077, 0};
  TempDir dir;
  for (mode_t mask : masks) {
    SCOPED_TRACE(mask);
    std::string path = dir.File("new.xml");
    mode_t previous = ::umask(mask);
    Tree tree("a");
    CfgXmlWriter writer;
    int32_t result = writer.WriteFile(tree.r(), path.c_str());
    ::umask(previous);
    ASSERT_EQ(result, CFGSVR_SAVED);
    EXPECT_EQ(ModeOf(path), 0666 & ~mask);
    ::unlink(path.c_str());
  }
}

std::string LinkText(const std::string& path) {
  char text[4096];
  ssize_t n = ::readlink(path.c_str(), text, sizeof text);
  return n < 0 ? "" : std::string(text, static_cast<std::size_t>(n));
}

TEST(XmlFileWriter, SymbolicLinksAreFollowedAndKept) {
  struct Case {
    const char* label;
    bool targetExists;
    bool chain;  // link -> link -> file
  };
  const Case cases[] = {{"to a file", true, false},
                        {"dangling", false, false},
                        {"through a second link", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.File("real").c_str(), 0755), 0);
    std::string target = dir.File("real/target.xml");
    if (c.targetExists) {
      ASSERT_TRUE(WriteFile(target, "old content"));
      ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    }
    std::string link = dir.File("link.xml");
    if (c.chain) {
      ASSERT_EQ(::symlink("target.xml", dir.File("real/inner.xml").c_str()), 0);
      ASSERT_EQ(::symlink("real/inner.xml", link.c_str()), 0);
    } else {
      ASSERT_EQ(::symlink("real/target.xml", link.c_str()), 0);
    }
    std::string linkBefore = LinkText(link);
    Tree tree("a");
    CfgXmlWriter writer;
    ASSERT_EQ(writer.WriteFile(tree.r(), link.c_str()), CFGSVR_SAVED);
    EXPECT_EQ(LinkText(link), linkBefore);
    EXPECT_EQ(ReadFile(target), Golden("single_node.xml"));
    if (c.targetExists) {
      EXPECT_EQ(ModeOf(target), 0640u);
    }
    EXPECT_EQ(ListDir(dir.path()), "link.xml real");
    EXPECT_EQ(ListDir(dir.File("real")), c.chain ? "inner.xml target.xml" : "target.xml");
  }
}

TEST(XmlFileWriter, PipeIsWrittenInPlace) {
  TempDir dir;
  std::string path = dir.File("pipe.xml");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] { received = ReadFile(path); });
  Tree tree("a");
  CfgXmlWriter writer;
  EXPECT_EQ(writer.WriteFile(tree.r(), path.c_str()), CFGSVR_SAVED);
  reader.join();
  EXPECT_EQ(received, Golden("single_node.xml"));
  struct stat info;
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_EQ(ListDir(dir.path()), "pipe.xml");
}

TEST(XmlFileWriter, LinkLoopIsEloop) {
  TempDir dir;
  ASSERT_EQ(::symlink("b.xml", dir.File("a.xml").c_str()), 0);
  ASSERT_EQ(::symlink("a.xml", dir.File("b.xml").c_str()), 0);
  Tree tree("a");
  CfgXmlWriter writer;
  EXPECT_EQ(writer.WriteFile(tree.r(), dir.File("a.xml").c_str()), ELOOP);
  EXPECT_EQ(ListDir(dir.path()), "a.xml b.xml");
}

// Runs `body` as an unprivileged user when the tests run as root, so that
// permission checks apply; 253 when that is impossible.
int Unprivileged(const std::function<int()>& body) {
  ChildResult child = InChild([&] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 253;
    return body();
  });
  return child.exitCode;
}

TEST(XmlFileWriter, RefusedDirectoryOrFileGivesItsErrno) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string locked = dir.File("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  std::string open = dir.File("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  std::string readOnly = open + "/ro.xml";
  ASSERT_TRUE(WriteFile(readOnly, "keep"));
  ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
  // A directory the user may not write to; a file the user may not write.
  struct Case {
    std::string path;
  };
  const Case cases[] = {{locked + "/new.xml"}, {readOnly}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int code = Unprivileged([&] {
      Tree tree("a");
      CfgXmlWriter writer;
      return ExitCode(writer.WriteFile(tree.r(), c.path.c_str()));
    });
    if (code == 253) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(code, EACCES);
  }
  EXPECT_EQ(ListDir(locked), "");
  EXPECT_EQ(ListDir(open), "ro.xml");
  EXPECT_EQ(ReadFile(readOnly), "keep");
}

TEST(XmlFileWriter, FailedAllocationAnywhereKeepsTheOldFile) {
  TempDir dir;
  std::string path = dir.File("cfg.xml");
  ASSERT_TRUE(WriteFile(path, "old"));
  std::string link = dir.File("link.xml");
  ASSERT_EQ(::symlink("cfg.xml", link.c_str()), 0);
  Tree tree("cfg");
  BuildWorkedExample(tree.w());
  // Deep enough that a walk through the interface has to grow its stack.
  WCfgObj* node = tree.w();
  for (int i = 0; i < 200; ++i) node = node->AddChild("d");
  CfgXmlWriter writer;
  for (Root root : kRoots) {
    SCOPED_TRACE(RootName(root));
    ForeignTree foreign;
    RCfgObj* cfg = RootOf(root, tree.r(), foreign);
    long failures = FailEachAllocation([&](AllocationStep& step) {
      ASSERT_TRUE(WriteFile(path, "old"));
      int32_t result = step.Armed([&] { return writer.WriteFile(cfg, link.c_str()); });
      if (!step.failed()) {
        ASSERT_EQ(result, CFGSVR_SAVED);
        return;
      }
      EXPECT_EQ(result, CFGSVR_SAVE_FAILED);
      EXPECT_EQ(ReadFile(path), "old");
      EXPECT_EQ(ListDir(dir.path()), "cfg.xml link.xml");
    });
    // The target's name, its directory, the temporary name, the output
    // buffer; the stack's first block and two growths through the interface.
    EXPECT_GE(failures, root == Root::kOwn ? 4 : 7);
  }
}

TEST(XmlBufferSerializer, FailedAllocationAnywhereHandsOutNothing) {
  Tree tree("cfg");
  BuildWorkedExample(tree.w());
  tree.w()->AddChild("long")->SetText(std::string(1000, 'y').c_str(), 0);
  WCfgObj* node = tree.w();
  for (int i = 0; i < 200; ++i) node = node->AddChild("d");
  int32_t fullCapacity = 0;
  std::string full = Compact(tree.r(), &fullCapacity);
  CfgXmlWriter writer;
  for (Root root : kRoots) {
    SCOPED_TRACE(RootName(root));
    ForeignTree foreign;
    RCfgObj* cfg = RootOf(root, tree.r(), foreign);
    long trims = 0;
    long failures = FailEachAllocation([&](AllocationStep& step) {
      char sentinel = 0;
      char* out = &sentinel;
      int32_t length = 0;
      int32_t capacity = 0;
      int32_t result =
          step.Armed([&] { return writer.SaveToBuffer(cfg, &out, &length, &capacity); });
      if (result == CFGSVR_SAVED) {
        // Only the last allocation, which gives back what the block has
        // beyond its capacity, may fail without failing the save.
        if (step.failed()) {
          EXPECT_EQ(step.n(), step.made());
          ++trims;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out, static_cast<std::size_t>(length)), full);
        EXPECT_EQ(out[length], '\0');
        EXPECT_EQ(capacity, fullCapacity);
        crt::Free(out);
        return;
      }
      EXPECT_EQ(result, CFGSVR_SAVE_FAILED);
      EXPECT_EQ(out, nullptr);
      EXPECT_TRUE(step.failed());
    });
    // The block ends larger than its capacity for this document, so the
    // save ends with that one allocation.
    EXPECT_EQ(trims, 1);
    // The first block and its growths (a document of about 2,500 bytes
    // from a first block of 164 takes at least four), and through the
    // interface the stack's first block and two growths.
    EXPECT_GE(failures, root == Root::kOwn ? 5 : 8);
  }
}

// --- Trees beyond recursion -------------------------------------------------

// Runs `body` on a thread with a small stack, so that work that grew the
// stack with every level of the tree would overflow it.
void OnSmallStack(const std::function<void()>& body) {
  constexpr std::size_t kStackSize = 256 * 1024;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kStackSize), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// A chain of `depth` nodes named "n", each the only child of the one above.
void BuildChain(WCfgObj* root, int depth) {
  WCfgObj* node = root;
  for (int i = 1; i < depth; ++i) node = node->AddChild("n");
}

// The reader takes 256 levels of nesting and no more: a chain that deep is
// written whole, one level deeper is refused, and a chain of a hundred
// thousand levels is refused too, on a stack too small for recursion.
TEST(XmlWriters, NestingUpToTheReadersLimit) {
  struct Case {
    int depth;
    bool written;
  };
  const Case cases[] = {{256, true}, {257, false}, {100000, false}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    Tree tree("n");
    BuildChain(tree.w(), c.depth);
    std::string path = dir.File("deep.xml");
    int32_t fileResult = -7;
    int32_t bufferResult = -7;
    char* out = nullptr;
    int32_t length = 0;
    OnSmallStack([&] {
      CfgXmlWriter writer;
      fileResult = writer.WriteFile(tree.r(), path.c_str());
      bufferResult = writer.SaveToBuffer(tree.r(), &out, &length);
    });
    if (!c.written) {
      EXPECT_EQ(fileResult, CFGSVR_SAVE_FAILED);
      EXPECT_EQ(bufferResult, CFGSVR_SAVE_FAILED);
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(ListDir(dir.path()), "");
      continue;
    }
    ASSERT_EQ(fileResult, CFGSVR_SAVED);
    ASSERT_EQ(bufferResult, CFGSVR_SAVED);
    std::string file = Golden("single_node.xml").substr(0, 36);
    std::string compact = Golden("single_node.txt").substr(0, 37);
    for (int i = 0; i < c.depth - 1; ++i) {
      file += "\r\n" + std::string(i, '\t') + "<n>";
      compact += "<n>";
    }
    file += "\r\n" + std::string(c.depth - 1, '\t') + "<n/>";
    compact += "<n/>";
    for (int i = c.depth - 2; i >= 0; --i) {
      file += "\r\n" + std::string(i, '\t') + "</n>";
      compact += "</n>";
    }
    EXPECT_EQ(ReadFile(path), file);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(length)), compact);
    crt::Free(out);
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

// A root with a million children named "c".
// Under AddressSanitizer every realloc copies the whole block, so the
// buffer's linear growth (+100 bytes a step) makes a million children cost
// minutes; a fifth of them still shows that width costs no stack.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kWideTreeWidth = 200000;
#else
constexpr int kWideTreeWidth = 1000000;
#endif

class MillionChildren : public ::testing::Test {
 protected:
  static constexpr int kWidth = kWideTreeWidth;
  void SetUp() override {
    for (int i = 0; i < kWidth; ++i) tree_.w()->AddChild("c");
  }
  Tree tree_{"w"};
};

TEST_F(MillionChildren, Buffer) {
  std::string compact = Compact(tree_.r());
  EXPECT_EQ(compact.size(), 37u + 3 + 4u * kWidth + 4);
  EXPECT_EQ(compact.substr(37, 10), "<w><c/><c/");
  EXPECT_EQ(compact.substr(compact.size() - 8), "<c/></w>");
}

TEST_F(MillionChildren, File) {
  TempDir dir;
  std::string path = dir.File("wide.xml");
  CfgXmlWriter writer;
  ASSERT_EQ(writer.WriteFile(tree_.r(), path.c_str()), CFGSVR_SAVED);
  std::string bytes = ReadFile(path);
  EXPECT_EQ(bytes.size(), 36u + 5 + 7u * kWidth + 6);
  EXPECT_EQ(bytes.substr(36, 12), "\r\n<w>\r\n\t<c/>");
  EXPECT_EQ(bytes.substr(bytes.size() - 13), "\r\n\t<c/>\r\n</w>");
}

}  // namespace
}  // namespace nodus::test
