// Generated trees saved and loaded back through the module: whatever names,
// values and texts hold, from the whole byte range, a save either refuses
// the tree and leaves everything as it was, or writes a document that
// reads back to the same tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/module.h"
#include "support/trees.h"

namespace nodus::test {
namespace {

// Element and attribute names XML accepts.
const char* const kNames[] = {"a", "b", "cfg", "x1", "n-2", "p.q", "_u", "db"};
// Names with prefixes, and namespace declarations.
const char* const kPrefixedNames[] = {"p:a", "p:b", "q:a", "xml:lang", "xmlns:p", "xmlns:q"};
// Pieces of values and texts: every character the writers escape, spaces,
// line ends, a double-byte GBK character and a namespace name.
const char* const kPieces[] = {"v",    "0",        " ",     "&",   "<",   ">",    "\"",
                               "'",    "\t",       "\n",    "\r",  "\r\n", "\xD6\xD0", "&amp;",
                               "]]>",  "x y",      "urn:p"};

class Generator {
 public:
  // With `anyByte`, one name in eight has a prefix or is a declaration, and
  // one name or piece in 24 is one or two bytes from the whole byte
  // range (NUL aside) instead.
  explicit Generator(unsigned seed, bool anyByte = false) : random_(seed), anyByte_(anyByte) {}

  // A tree of up to `nodes` nodes; with `mixed` false only leaves have text.
  WCfgObj* Tree(int nodes, bool mixed) {
    WCfgObj* root = Module::Maker()->CreateCfgObj(Name().c_str());
    std::vector<WCfgObj*> all{root};
    Fill(root);
    for (int i = 1; i < nodes; ++i) {
      WCfgObj* parent = all[Pick(all.size())];
      WCfgObj* child = parent->AddChild(Name().c_str());
      Fill(child);
      all.push_back(child);
    }
    if (!mixed) {
      for (WCfgObj* node : all) {
        if (ReaderOf(node)->GetFirstChild()) node->SetText(nullptr, 0);
      }
    }
    return root;
  }

 private:
  std::size_t Pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }
  std::string AnyBytes() {
    std::string bytes(1, static_cast<char>(1 + Pick(255)));
    if (Pick(2)) bytes += static_cast<char>(1 + Pick(255));
    return bytes;
  }
  std::string Name() {
    if (!anyByte_) return kNames[Pick(std::size(kNames))];
    std::string name =
        Pick(8) ? kNames[Pick(std::size(kNames))] : kPrefixedNames[Pick(std::size(kPrefixedNames))];
    if (Pick(24) == 0) name += AnyBytes();
    return name;
  }
  std::string Text() {
    std::string text;
    for (std::size_t i = Pick(6); i > 0; --i) {
      text += anyByte_ && Pick(24) == 0 ? AnyBytes() : kPieces[Pick(std::size(kPieces))];
    }
    return text;
  }
  void Fill(WCfgObj* node) {
    for (std::size_t i = Pick(4); i > 0; --i) node->SetAttr(Name().c_str(), Text().c_str());
    if (Pick(2)) node->SetText(Text().c_str(), 0);
  }

  std::mt19937 random_;
  bool anyByte_;
};

// The tree as it reads back after a save to a buffer or to a file, or
// "refused" for a save that returned -1 and handed out or changed nothing,
// or what went wrong on the way.
std::string ThroughBuffer(RCfgObj* tree) {
  CfgObjMaker* maker = Module::Maker();
  char* text = reinterpret_cast<char*>(1);
  int32_t length = 0;
  int32_t saved = maker->SaveToBuffer(tree, &text, &length);
  if (saved == CFGSVR_SAVE_FAILED) return text ? "refused, but a buffer handed out" : "refused";
  if (saved != CFGSVR_SAVED) return "save failed: " + std::to_string(saved);
  RCfgObj* back = maker->LoadFromBuffer(text, length, "");
  maker->FreeBuffer(text);
  if (!back) return "load failed";
  std::string read = Describe(back);
  back->Release();
  return read;
}

std::string ThroughFile(RCfgObj* tree, const std::string& path) {
  CfgObjMaker* maker = Module::Maker();
  const std::string old = "<old/>";
  if (!WriteFile(path, old)) return "no scratch file";
  int32_t saved = maker->SaveToFile(tree, path.c_str());
  if (saved == CFGSVR_SAVE_FAILED)
    return ReadFile(path) == old ? "refused" : "refused, but the file changed";
  if (saved != CFGSVR_SAVED) return "save failed: " + std::to_string(saved);
  RCfgObj* back = maker->LoadFromFile(path.c_str(), "");
  if (!back) return "load failed";
  std::string read = Describe(back);
  back->Release();
  return read;
}

TEST(RoundTrip, GeneratedTreesThroughABuffer) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    Generator generator(seed);
    WCfgObj* tree = generator.Tree(1 + static_cast<int>(seed % 60), true);
    EXPECT_EQ(ThroughBuffer(ReaderOf(tree)), Describe(ReaderOf(tree)));
    tree->Release();
  }
}

// Names and bytes from the whole byte range: each tree is written and reads
// back, or is refused and nothing is written.
TEST(RoundTrip, TreesWithBytesFromTheWholeRange) {
  TempDir dir;
  std::string path = dir.File("tree.xml");
  int written[2] = {0, 0};
  constexpr unsigned kTrees = 400;
  for (unsigned seed = 1; seed <= kTrees; ++seed) {
    SCOPED_TRACE(seed);
    Generator generator(seed, true);
    WCfgObj* tree = generator.Tree(1 + static_cast<int>(seed % 8), false);
    std::string expected = DescribeAsLoaded(ReaderOf(tree));
    std::string reads[2] = {ThroughBuffer(ReaderOf(tree)), ThroughFile(ReaderOf(tree), path)};
    for (int i = 0; i < 2; ++i) {
      if (reads[i] == "refused") continue;
      EXPECT_EQ(reads[i], expected) << (i ? "file" : "buffer");
      ++written[i];
    }
    // The same tree is refused in both layouts, or written in both.
    EXPECT_EQ(reads[0] == "refused", reads[1] == "refused");
    tree->Release();
  }
  std::printf("%d of %u trees written and read back\n", written[0], kTrees);
  // Neither all refused nor all written: both ways are taken.
  EXPECT_GT(written[0], static_cast<int>(kTrees / 10));
  EXPECT_LT(written[0], static_cast<int>(kTrees));
  EXPECT_EQ(ListDir(dir.path()), "tree.xml");
}

// The file layout puts line ends and TABs between elements, which would join
// the text of an element that also has children; such trees go by buffer.
TEST(RoundTrip, GeneratedTreesWithoutMixedContentThroughAFile) {
  TempDir dir;
  std::string path = dir.File("tree.xml");
  for (unsigned seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    Generator generator(seed);
    WCfgObj* tree = generator.Tree(1 + static_cast<int>(seed % 60), false);
    EXPECT_EQ(ThroughFile(ReaderOf(tree), path), Describe(ReaderOf(tree)));
    tree->Release();
  }
}

// Deep and wide trees go through both layouts too.
TEST(RoundTrip, DeepAndWideTrees) {
  CfgObjMaker* maker = Module::Maker();
  WCfgObj* root = maker->CreateCfgObj("cfg");
  WCfgObj* deep = root;
  // Below the reader's nesting limit of 256 levels.
  for (int i = 0; i < 250; ++i) deep = deep->AddChild("n");
  deep->SetText("bottom & <end>", 0);
  for (int i = 0; i < 20000; ++i) root->AddChild("w")->SetAttr("i", std::to_string(i).c_str());
  std::string expected = Describe(ReaderOf(root));
  EXPECT_EQ(ThroughBuffer(ReaderOf(root)), expected);
  TempDir dir;
  EXPECT_EQ(ThroughFile(ReaderOf(root), dir.File("big.xml")), expected);
  root->Release();
}

}  // namespace
}  // namespace nodus::test
