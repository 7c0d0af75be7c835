// Save to a buffer, then load it back: a tree built from the input, with
// names and bytes from the whole byte range, is either refused (-1 and no
// buffer) or comes back equal, names, attributes in order, texts and
// children, but for what every XML load drops (prefixes, declarations).
#include <cstddef>
#include <cstdint>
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

// Names: XML names, names with prefixes and namespace declarations, and
// names that are none.
const char* const kNames[] = {"a",       "b",      "cfg", "x1",     "n-2",     "p.q",
                              "_u",      "db",     "p:a", "q:b",    "xmlns:p", "xmlns:q",
                              "xmlns",   "xml:lang", "a:b:c", ":a", "1a",      "\xD6\xD0"};
// Pieces of values and texts: every character the writers escape, spaces
// at either end, a double-byte GBK character, and namespace names.
const char* const kPieces[] = {"v",  "0",  " ",  "&",        "<",     ">",   "\"",    "'",
                               "\t", "\n", "\r", "\xD6\xD0", "&amp;", "]]>", "x y", "urn:p"};

struct Input : nodus::fuzz::ByteReader {
  // A piece, or one or two bytes from anywhere in the byte range but NUL.
  std::string Piece() {
    uint8_t pick = Byte();
    if (pick < 200) return kPieces[pick % (sizeof kPieces / sizeof *kPieces)];
    std::string bytes(1, static_cast<char>(Byte() | 1));
    if (pick & 1) bytes += static_cast<char>(Byte() | 1);
    return bytes;
  }
  std::string Text() {
    std::string text;
    for (std::size_t n = Byte() % kMaxText; n > 0 && !Done(); --n) text += Piece();
    return text;
  }
  std::string Name() {
    uint8_t pick = Byte();
    if (pick < 224) return kNames[pick % (sizeof kNames / sizeof *kNames)];
    return kNames[Byte() % (sizeof kNames / sizeof *kNames)] + Piece();
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return nodus::fuzz::SilenceStdout(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static nodus::CfgObjMaker maker;
  Input in{{data, size}};
  WCfgObj* root = maker.CreateCfgObj(in.Name().c_str());
  CHECK(root);
  std::vector<WCfgObj*> nodes{root};
  while (!in.Done() && nodes.size() < kMaxNodes) {
    WCfgObj* node = nodes[in.Byte() % nodes.size()];
    switch (in.Byte() % 3) {
      case 0:
        nodes.push_back(node->AddChild(in.Name().c_str()));
        CHECK(nodes.back());
        break;
      case 1: {
        // A blank name is refused here already.
        std::string name = in.Name();
        int32_t set = node->SetAttr(name.c_str(), in.Text().c_str());
        CHECK(set == 0 || name.find_first_not_of(" \t\n\r") == std::string::npos);
        break;
      }
      case 2:
        CHECK(node->SetText(in.Text().c_str(), 0) == 0);
        break;
    }
  }
  char* buffer = nullptr;
  int32_t length = 0;
  int32_t saved = maker.SaveToBuffer(Reader(root), &buffer, &length);
  if (saved != CFGSVR_SAVED) {
    CHECK(saved == CFGSVR_SAVE_FAILED && buffer == nullptr);
  } else {
    RCfgObj* loaded = maker.LoadFromBuffer(buffer, length, "");
    CHECK(loaded);
    CHECK(nodus::test::Describe(loaded) == nodus::test::DescribeAsLoaded(Reader(root)));
    maker.FreeBuffer(buffer);
    CHECK(loaded->Release() == 0);
  }
  CHECK(root->Release() == 0);
  return 0;
}
