// Generated trees saved and loaded back through the module: whatever names,
// values and texts hold, a saved document reads back to the same tree.
#include <gtest/gtest.h>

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
// Pieces of values and texts: every character the writers escape, spaces,
// line ends and a double-byte GBK character.
const char* const kPieces[] = {"v",  "0",  " ",  "&",    "<",        ">",     "\"",  "'",
                               "\t", "\n", "\r", "\r\n", "\xD6\xD0", "&amp;", "]]>", "x y"};

class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  // A tree of up to `nodes` nodes; with `mixed` false only leaves have text.
  WCfgObj* Tree(int nodes, bool mixed) {
    WCfgObj* root = Module::Maker()->CreateCfgObj(Name());
    std::vector<WCfgObj*> all{root};
    Fill(root);
    for (int i = 1; i < nodes; ++i) {
      WCfgObj* parent = all[Pick(all.size())];
      WCfgObj* child = parent->AddChild(Name());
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
  const char* Name() { return kNames[Pick(std::size(kNames))]; }
  std::string Text() {
    std::string text;
    for (std::size_t i = Pick(6); i > 0; --i) text += kPieces[Pick(std::size(kPieces))];
    return text;
  }
  void Fill(WCfgObj* node) {
    for (std::size_t i = Pick(4); i > 0; --i) node->SetAttr(Name(), Text().c_str());
    if (Pick(2)) node->SetText(Text().c_str(), 0);
  }

  std::mt19937 random_;
};

// The tree as it reads back after a save to a buffer or to a file, or what
// went wrong on the way.
std::string ThroughBuffer(RCfgObj* tree) {
  CfgObjMaker* maker = Module::Maker();
  char* text = nullptr;
  int32_t length = 0;
  if (maker->SaveToBuffer(tree, &text, &length) != 0) return "save failed";
  RCfgObj* back = maker->LoadFromBuffer(text, length, "");
  maker->FreeBuffer(text);
  if (!back) return "load failed";
  std::string read = Describe(back);
  back->Release();
  return read;
}

std::string ThroughFile(RCfgObj* tree, const std::string& path) {
  CfgObjMaker* maker = Module::Maker();
  int32_t saved = maker->SaveToFile(tree, path.c_str());
  if (saved != 0) return "save failed: " + std::to_string(saved);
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
