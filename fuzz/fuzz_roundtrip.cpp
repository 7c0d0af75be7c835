// Save to a buffer, then load it back: a tree built from the input must come
// back equal, names, attributes in order, texts and children.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "config/cfgobjmaker.h"
#include "fuzz_check.h"
#include "support/trees.h"

namespace {

using nodus::fuzz::Reader;

// Bounds that keep one input quick.
constexpr std::size_t kMaxNodes = 128;
constexpr std::size_t kMaxText = 24;

// Element and attribute names that XML accepts.
const char* const kNames[] = {"a", "b", "cfg", "x1", "n-2", "p.q", "_u", "db"};
// Pieces of values and texts: every character the writers escape, spaces
// at either end, and a double-byte GBK character.
const char* const kPieces[] = {"v",  "0",  " ",  "&",        "<",     ">",   "\"", "'",
                               "\t", "\n", "\r", "\xD6\xD0", "&amp;", "]]>", "x y"};

struct Input : nodus::fuzz::ByteReader {
  std::string Text() {
    std::string text;
    for (std::size_t n = Byte() % kMaxText; n > 0 && !Done(); --n) {
      text += kPieces[Byte() % (sizeof kPieces / sizeof *kPieces)];
    }
    return text;
  }
  const char* Name() { return kNames[Byte() % (sizeof kNames / sizeof *kNames)]; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A load that fails prints its error on stdout; the fuzzer reports on stderr.
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static nodus::CfgObjMaker maker;
  Input in{{data, size}};
  WCfgObj* root = maker.CreateCfgObj(in.Name());
  CHECK(root);
  std::vector<WCfgObj*> nodes{root};
  while (!in.Done() && nodes.size() < kMaxNodes) {
    WCfgObj* node = nodes[in.Byte() % nodes.size()];
    switch (in.Byte() % 3) {
      case 0:
        nodes.push_back(node->AddChild(in.Name()));
        CHECK(nodes.back());
        break;
      case 1: {
        const char* name = in.Name();
        CHECK(node->SetAttr(name, in.Text().c_str()) == 0);
        break;
      }
      case 2:
        CHECK(node->SetText(in.Text().c_str(), 0) == 0);
        break;
    }
  }
  char* buffer = nullptr;
  int32_t length = 0;
  CHECK(maker.SaveToBuffer(Reader(root), &buffer, &length) == 0);
  RCfgObj* loaded = maker.LoadFromBuffer(buffer, length, "");
  CHECK(loaded);
  CHECK(nodus::test::Describe(loaded) == nodus::test::Describe(Reader(root)));
  maker.FreeBuffer(buffer);
  CHECK(loaded->Release() == 0);
  CHECK(root->Release() == 0);
  return 0;
}
