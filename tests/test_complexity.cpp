// Time in proportion to the input, for the inputs that would cost its square
// if the code let them: names aimed at one slot of a hash table, long lists
// edited from their far end, repeats checked in pairs. Each case is timed at
// N and at 10 N in one run; a linear cost grows about tenfold, a quadratic
// one a hundredfold. Cases whose input the XML library itself reads in
// quadratic time are measured against the same input without the hostile
// part, at the same size.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "config/cfgobj.h"
#include "platform/crt/alloc.h"
#include "platform/crt/keyedhash.h"
#include "support/capture.h"
#include "support/files.h"
#include "support/module.h"

namespace nodus::test {
namespace {

// Ten times the input may cost at most this many times the time: well above
// the tenfold of a linear cost with its cache effects, far below the
// hundredfold of a quadratic one.
constexpr double kMaxGrowth = 30;
// A hostile input may cost at most this many times its plain counterpart.
constexpr double kMaxOverPlain = 4;

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kN = 1000;
#else
constexpr std::size_t kN = 2000;
#endif

RCfgObj* ReaderOf(CfgUnknown* node) {
  void* out = nullptr;
  return node->QueryInterface(CFGSVR_ID_RCFGOBJ, &out) == 1 ? static_cast<RCfgObj*>(out) : nullptr;
}

// --- Names whose FNV-1a hashes agree in their low 22 bits -----------------

constexpr uint64_t kFnvBasis = 14695981039346656037ull;
constexpr uint32_t kLow22 = (1u << 22) - 1;

uint64_t Fnv1a(uint64_t h, const std::string& s) {
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// `count` distinct names that the attribute index's old hash (FNV-1a, a
// table of at most 2^22 slots) put in one probe run. The low bits of an
// FNV-1a state depend only on the low bits before: two blocks that lead one
// state to the same low bits leave any two names that end alike meeting, so
// a chain of k such pairs gives 2^k names.
std::vector<std::string> CollidingNames(std::size_t count) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto block = [](uint64_t x) {
    std::string s;
    for (int k = 0; k < 4; ++k, x /= 62) s += kLetters[x % 62];
    return s;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  uint64_t state = Fnv1a(kFnvBasis, "k");
  std::vector<int32_t> seen(kLow22 + 1);
  for (std::size_t have = 1; have < count; have *= 2) {
    std::fill(seen.begin(), seen.end(), -1);
    for (int32_t c = 0;; ++c) {
      std::string b = block(static_cast<uint64_t>(c) * 0x9E3779B97F4A7C15ull >> 20);
      uint32_t low = static_cast<uint32_t>(Fnv1a(state, b)) & kLow22;
      if (seen[low] >= 0) {
        std::string a = block(static_cast<uint64_t>(seen[low]) * 0x9E3779B97F4A7C15ull >> 20);
        if (a == b) continue;
        pairs.emplace_back(a, b);
        state = Fnv1a(state, a);
        break;
      }
      seen[low] = c;
    }
  }
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = "k";
    for (std::size_t j = 0; j < pairs.size(); ++j)
      name += (i >> j & 1) ? pairs[j].second : pairs[j].first;
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> PlainNames(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back("k" + std::to_string(i));
  return names;
}

TEST(CollidingNames, ShareOneSlotOfTheOldHash) {
  std::vector<std::string> names = CollidingNames(kN);
  ASSERT_EQ(names.size(), kN);
  uint32_t low = static_cast<uint32_t>(Fnv1a(kFnvBasis, names[0])) & kLow22;
  for (const std::string& name : names) {
    EXPECT_EQ(static_cast<uint32_t>(Fnv1a(kFnvBasis, name)) & kLow22, low) << name;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

// --- The cases ----------------------------------------------------------------

// A step that sets its input up untimed and then runs the timed part.
using Timed = std::function<void()>;
using Setup = std::function<Timed(std::size_t n)>;

double Seconds(const Setup& setup, std::size_t n) {
  // The least of a few runs: what other processes take is noise, and on a
  // loaded machine a run of a few microseconds can lose its core more than
  // once in three.
  double best = 1e9;
  for (int run = 0; run < 5; ++run) {
    Timed timed = setup(n);
    auto start = std::chrono::steady_clock::now();
    timed();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// A fresh root, released when the last copy of the holder goes.
std::shared_ptr<WCfgObj> NewRoot() {
  return std::shared_ptr<WCfgObj>(Module::Maker()->CreateCfgObj("r"),
                                  [](WCfgObj* w) { w->Release(); });
}

std::string AttributesDocument(const std::vector<std::string>& names) {
  std::string xml = "<r";
  for (const std::string& name : names) xml += " " + name + "=\"v\"";
  return xml + "/>";
}

Timed LoadsXml(std::string xml) {
  return [xml] {
    RCfgObj* root =
        Module::Maker()->LoadFromBuffer(xml.data(), static_cast<int32_t>(xml.size()), "");
    ASSERT_NE(root, nullptr);
    root->Release();
  };
}

Setup IniKeys(std::vector<std::string> (*names)(std::size_t)) {
  return [names](std::size_t n) -> Timed {
    auto dir = std::make_shared<TempDir>();
    std::string ini = "[s]\n";
    for (const std::string& key : names(n)) ini += key + "=v\n";
    std::string path = dir->File("keys.ini");
    EXPECT_TRUE(WriteFile(path, ini));
    return [dir, path, n] {
      RCfgObj* root = Module::Maker()->LoadFromFile(path.c_str(), "");
      ASSERT_NE(root, nullptr);
      EXPECT_NE(root->GetFirstChild()->GetAttrName(static_cast<int32_t>(n - 1)), nullptr);
      root->Release();
    };
  };
}

Setup XmlAttributes(std::vector<std::string> (*names)(std::size_t)) {
  return [names](std::size_t n) { return LoadsXml(AttributesDocument(names(n))); };
}

Setup SetAttrs(std::vector<std::string> (*names)(std::size_t)) {
  return [names](std::size_t n) -> Timed {
    auto root = NewRoot();
    auto keys = std::make_shared<std::vector<std::string>>(names(n));
    return [root, keys] {
      for (const std::string& key : *keys) ASSERT_EQ(root->SetAttr(key.c_str(), "v"), 0);
    };
  };
}

std::shared_ptr<WCfgObj> RootWithAttrs(std::size_t n) {
  auto root = NewRoot();
  for (std::size_t i = 0; i < n; ++i) root->SetAttr(("a" + std::to_string(i)).c_str(), "v");
  return root;
}

Setup SavesAttrs(bool prefixed) {
  return [prefixed](std::size_t n) -> Timed {
    auto root = RootWithAttrs(n);
    if (prefixed) {
      root->SetAttr("xmlns:p", "urn:x");
      root->SetAttr("p:b", "v");
    }
    return [root] {
      char* out = nullptr;
      int32_t length = 0;
      ASSERT_EQ(Module::Maker()->SaveToBuffer(ReaderOf(root.get()), &out, &length), 0);
      Module::Maker()->FreeBuffer(out);
    };
  };
}

// n namespace names on one element, each bound to a prefix of its own with
// one attribute, written with an entity reference or without.
Setup NamespaceNames(bool withReference) {
  return [withReference](std::size_t n) {
    std::string xml = "<r";
    for (std::size_t i = 0; i < n; ++i) {
      std::string k = std::to_string(i);
      xml += " xmlns:p" + k + (withReference ? "=\"urn:&amp;" : "=\"urn:") + k + "\" p" + k +
             ":a=\"v\"";
    }
    return LoadsXml(xml + "/>");
  };
}

Setup RemovesAttrsFromTheEnd() {
  return [](std::size_t n) -> Timed {
    auto root = RootWithAttrs(n);
    return [root, n] {
      for (std::size_t i = n; i-- > 0;)
        ASSERT_EQ(root->RemoveAttr(("a" + std::to_string(i)).c_str()), 0);
    };
  };
}

// With every other attribute removed first, so that positions and indexes
// differ.
Setup ReadsNamesBackwards() {
  return [](std::size_t n) -> Timed {
    auto root = RootWithAttrs(2 * n);
    for (std::size_t i = 0; i < 2 * n; i += 2) root->RemoveAttr(("a" + std::to_string(i)).c_str());
    return [root, n] {
      RCfgObj* r = ReaderOf(root.get());
      for (int pass = 0; pass < 20; ++pass) {
        for (std::size_t i = n; i-- > 0;)
          ASSERT_NE(r->GetAttrName(static_cast<int32_t>(i)), nullptr);
      }
    };
  };
}

Setup RemovesChildrenFromTheEnd() {
  return [](std::size_t n) -> Timed {
    auto root = NewRoot();
    auto children = std::make_shared<std::vector<RCfgObj*>>();
    for (std::size_t i = 0; i < n; ++i) children->push_back(ReaderOf(root->AddChild("c")));
    return [root, children] {
      for (std::size_t i = children->size(); i-- > 0;)
        ASSERT_EQ(root->RemoveChild((*children)[i]), 0);
    };
  };
}

struct Case {
  const char* name;
  Setup hostile;
  // The same input without what makes it hostile, when the XML library's
  // own time is not linear in it; null when it is.
  Setup plain;
  // N: small enough that 10 N of the input stays near the caches, where a
  // linear cost looks linear.
  std::size_t n = kN;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Grows : public ::testing::TestWithParam<Case> {};

TEST_P(Grows, LinearlyWithItsInput) {
  const Case& c = GetParam();
  double small = Seconds(c.hostile, c.n);
  double large = Seconds(c.hostile, 10 * c.n);
  if (!c.plain) {
    EXPECT_LT(large, kMaxGrowth * std::max(small, 1e-6))
        << small << " s at " << c.n << ", " << large << " s at " << 10 * c.n;
    return;
  }
  double plain = Seconds(c.plain, 10 * c.n);
  EXPECT_LT(large, kMaxOverPlain * std::max(plain, 1e-6))
      << large << " s, plain " << plain << " s at " << 10 * c.n;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Grows,
    ::testing::Values(Case{"IniKeysAimedAtOneSlot", IniKeys(CollidingNames), nullptr},
                      Case{"XmlAttributesAimedAtOneSlot", XmlAttributes(CollidingNames),
                           XmlAttributes(PlainNames)},
                      Case{"SetAttrAimedAtOneSlot", SetAttrs(CollidingNames), nullptr},
                      Case{"SaveWithOnePrefixedAttribute", SavesAttrs(true), nullptr},
                      Case{"NamespaceNamesWithReferences", NamespaceNames(true),
                           NamespaceNames(false)},
                      Case{"RemoveAttrFromTheEnd", RemovesAttrsFromTheEnd(), nullptr},
                      Case{"GetAttrNameBackwards", ReadsNamesBackwards(), nullptr, 2 * kN},
                      Case{"RemoveChildFromTheEnd", RemovesChildrenFromTheEnd(), nullptr}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// --- What the lists' indexes give, in any order of removal ------------------

std::vector<std::string> AttrNames(RCfgObj* node) {
  std::vector<std::string> names;
  for (int32_t i = 0; const char* name = node->GetAttrName(i); ++i) names.push_back(name);
  return names;
}

// The order in which `count` entries are removed.
struct RemovalOrder {
  const char* name;
  std::vector<std::size_t> (*order)(std::size_t count);
};

std::vector<std::size_t> Backwards(std::size_t count) {
  std::vector<std::size_t> order;
  for (std::size_t i = count; i-- > 0;) order.push_back(i);
  return order;
}

std::vector<std::size_t> Shuffled(std::size_t count) {
  std::vector<std::size_t> order = Backwards(count);
  std::shuffle(order.begin(), order.end(), std::mt19937(27));
  return order;
}

// Odd positions first, then the even ones from the end.
std::vector<std::size_t> Alternating(std::size_t count) {
  std::vector<std::size_t> order;
  for (std::size_t i = 1; i < count; i += 2) order.push_back(i);
  for (std::size_t i = (count - 1) / 2 * 2 + 2; i >= 2; i -= 2) order.push_back(i - 2);
  return order;
}

void PrintTo(const RemovalOrder& o, std::ostream* os) { *os << o.name; }

class Removals : public ::testing::TestWithParam<RemovalOrder> {};

TEST_P(Removals, KeepEveryAttributeInPlace) {
  constexpr std::size_t kCount = 500;
  auto root = NewRoot();
  RCfgObj* r = ReaderOf(root.get());
  std::vector<std::string> model;
  for (std::size_t i = 0; i < kCount; ++i) {
    model.push_back("a" + std::to_string(i));
    ASSERT_EQ(root->SetAttr(model.back().c_str(), "v"), 0);
  }
  std::vector<std::string> all = model;
  std::size_t step = 0;
  for (std::size_t i : GetParam().order(kCount)) {
    ASSERT_EQ(root->RemoveAttr(all[i].c_str()), 0) << all[i];
    EXPECT_EQ(root->RemoveAttr(all[i].c_str()), 1);
    model.erase(std::find(model.begin(), model.end(), all[i]));
    // Appends between removals take the end.
    if (++step % 10 == 0) {
      std::string added = "b" + std::to_string(step);
      ASSERT_EQ(root->SetAttr(added.c_str(), "w"), 0);
      model.push_back(added);
    }
    if (step % 37 == 0 || model.size() < 40) {
      ASSERT_EQ(AttrNames(r), model) << "after " << step << " removals";
      for (const std::string& name : model) EXPECT_NE(r->GetAttrValue(name.c_str()), nullptr);
    }
  }
  EXPECT_EQ(AttrNames(r), model);
  // The save walks the list itself: the same order.
  char* out = nullptr;
  int32_t length = 0;
  ASSERT_EQ(Module::Maker()->SaveToBuffer(r, &out, &length), 0);
  std::string expected = "<r";
  for (const std::string& name : model) expected += " " + name + "=\"w\"";
  std::string saved(out, static_cast<std::size_t>(length));
  Module::Maker()->FreeBuffer(out);
  EXPECT_NE(saved.find(expected + "/>"), std::string::npos) << saved;
}

TEST_P(Removals, KeepEveryChildInPlace) {
  constexpr std::size_t kCount = 500;
  auto root = NewRoot();
  RCfgObj* r = ReaderOf(root.get());
  std::vector<RCfgObj*> model;
  for (std::size_t i = 0; i < kCount; ++i)
    model.push_back(ReaderOf(root->AddChild(("c" + std::to_string(i)).c_str())));
  std::vector<RCfgObj*> all = model;
  std::size_t step = 0;
  auto children = [&] {
    std::vector<RCfgObj*> list;
    for (RCfgObj* c = r->GetFirstChild(); c; c = c->GetNextSibling()) list.push_back(c);
    return list;
  };
  for (std::size_t i : GetParam().order(kCount)) {
    ASSERT_EQ(root->RemoveChild(all[i]), 0);
    model.erase(std::find(model.begin(), model.end(), all[i]));
    // The removed child is gone: a stale pointer is only compared.
    EXPECT_EQ(root->RemoveChild(all[i]), -1);
    if (++step % 10 == 0) model.push_back(ReaderOf(root->AddChild("added")));
    if (step % 37 == 0 || model.size() < 40) {
      ASSERT_EQ(children(), model) << "after " << step << " removals";
    }
  }
  EXPECT_EQ(children(), model);
  // The last child, as a parent knows it for the next append.
  RCfgObj* last = ReaderOf(root->AddChild("last"));
  EXPECT_EQ(children().back(), last);
  EXPECT_EQ(r->FindChild("last"), last);
}

INSTANTIATE_TEST_SUITE_P(Orders, Removals,
                         ::testing::Values(RemovalOrder{"Backwards", Backwards},
                                           RemovalOrder{"Shuffled", Shuffled},
                                           RemovalOrder{"Alternating", Alternating}),
                         [](const ::testing::TestParamInfo<RemovalOrder>& info) {
                           return std::string(info.param.name);
                         });

// Whatever allocation fails, a removal removes (the list serves where the
// index lacks memory) and every list stays whole.
TEST(Removals, SurviveAnyFailedAllocation) {
  constexpr int kCount = 100;
  for (long k = 1;; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k));
    // A node of the module's code in this process, where allocations can
    // be made to fail.
    CfgObj* node = CfgObj::Make();
    ASSERT_NE(node, nullptr);
    node->AddRef();
    WCfgObj* root = node->AsWriter();
    RCfgObj* r = ReaderOf(root);
    std::vector<std::string> attrs;
    std::vector<RCfgObj*> children;
    for (int i = 0; i < kCount; ++i) {
      attrs.push_back("a" + std::to_string(i));
      ASSERT_EQ(root->SetAttr(attrs.back().c_str(), "v"), 0);
      children.push_back(ReaderOf(root->AddChild("c")));
    }
    crt::FailNthAllocation(k);
    for (int i : {50, 10, 99, 0, 98, 40}) {
      EXPECT_EQ(root->RemoveAttr(("a" + std::to_string(i)).c_str()), 0) << i;
      attrs.erase(std::find(attrs.begin(), attrs.end(), "a" + std::to_string(i)));
      RCfgObj*& child = children[static_cast<std::size_t>(i)];
      EXPECT_EQ(root->RemoveChild(child), 0) << i;
      child = nullptr;
      // An append may fail for memory, and then changes nothing.
      std::string added = "b" + std::to_string(i);
      if (root->SetAttr(added.c_str(), "w") == 0) attrs.push_back(added);
    }
    bool hit = crt::AllocationsSinceArmed() >= k;
    crt::FailNthAllocation(0);
    EXPECT_EQ(AttrNames(r), attrs);
    std::vector<RCfgObj*> left;
    for (RCfgObj* c : children) {
      if (c) left.push_back(c);
    }
    std::vector<RCfgObj*> listed;
    for (RCfgObj* c = r->GetFirstChild(); c; c = c->GetNextSibling()) listed.push_back(c);
    EXPECT_EQ(listed, left);
    root->Release();
    if (!hit) {
      // The counts, the child index and the appends' copies did fail.
      EXPECT_GT(k, 8);
      break;
    }
  }
}

// --- The linear checks give the answers the pairs gave ----------------------

// `filler` plain attributes before the case's own, so that long lists take
// the set where short ones compare pairs.
class LongLists : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LongLists, SavesRefuseLocalNamesTheLoadWouldMerge) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> attributes;
    bool written;
  };
  const Case cases[] = {
      {"one local name twice", {{"xmlns:q", "urn:q"}, {"q:x", "1"}, {"p:x", "2"}}, false},
      {"with and without a prefix", {{"xmlns:p", "urn:p"}, {"x", "1"}, {"p:x", "2"}}, false},
      {"distinct local names",
       {{"xmlns:p", "urn:p"}, {"p:x", "1"}, {"p:y", "2"}, {"z", "3"}},
       true},
      {"declarations are no local names", {{"xmlns:x", "urn:p"}, {"x:y", "1"}, {"x", "2"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto root = NewRoot();
    for (std::size_t i = 0; i < GetParam(); ++i)
      root->SetAttr(("f" + std::to_string(i)).c_str(), "v");
    for (const auto& [name, value] : c.attributes)
      ASSERT_EQ(root->SetAttr(name.c_str(), value.c_str()), 0);
    char* out = nullptr;
    int32_t length = 0;
    int32_t result = Module::Maker()->SaveToBuffer(ReaderOf(root.get()), &out, &length);
    Module::Maker()->FreeBuffer(out);
    if (c.written) {
      EXPECT_EQ(result, 0);
    } else {
      EXPECT_NE(result, 0);
    }
  }
}

TEST_P(LongLists, LoadsRefuseOneNamespaceSpelledTwoWays) {
  struct Case {
    const char* label;
    const char* attributes;
    // Attributes of the tree's root besides the filler (declarations are
    // none); -1 for no tree.
    int32_t count;
  };
  const Case cases[] = {
      {"raw and through an entity", "xmlns:a='urn:~' xmlns:b='urn:&t;' a:p='1' b:p='2'", -1},
      {"through two entities", "xmlns:a='urn:&u;' xmlns:b='urn:&t;' a:p='1' b:p='2'", -1},
      {"through a character reference", "xmlns:a='urn:&#126;' xmlns:b='urn:&t;' b:p='1' a:p='2'",
       -1},
      // Loaded without prefixes: one "p".
      {"namespaces that differ once expanded",
       "xmlns:a='urn:~1' xmlns:b='urn:&t;2' a:p='1' b:p='2'", 1},
      {"other local names", "xmlns:a='urn:~' xmlns:b='urn:&t;' a:p='1' b:q='2'", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string xml = "<!DOCTYPE x [<!ENTITY t '~'><!ENTITY u '~'>]><x";
    for (std::size_t i = 0; i < GetParam(); ++i) xml += " f" + std::to_string(i) + "='v'";
    xml += std::string(" ") + c.attributes + "/>";
    RCfgObj* root = nullptr;
    {
      // The parse error goes to stdout.
      test::StdoutCapture quiet;
      root = Module::Maker()->LoadFromBuffer(xml.data(), static_cast<int32_t>(xml.size()), "");
    }
    if (c.count < 0) {
      EXPECT_EQ(root, nullptr);
      continue;
    }
    ASSERT_NE(root, nullptr);
    int32_t count = 0;
    while (root->GetAttrName(count)) ++count;
    EXPECT_EQ(count, c.count + static_cast<int32_t>(GetParam()));
    root->Release();
  }
}

INSTANTIATE_TEST_SUITE_P(Fillers, LongLists, ::testing::Values(std::size_t{0}, std::size_t{100}));

// --- The keyed hash ------------------------------------------------------------

TEST(KeyedHash, ReadsExactlyItsBytes) {
  std::mt19937 random(29);
  for (std::size_t n = 0; n <= 40; ++n) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      std::string buffer(64, '\0');
      for (char& ch : buffer) ch = static_cast<char>(random());
      const char* bytes = buffer.data() + 8 + offset;
      uint64_t hash = crt::KeyedHash(bytes, n);
      // The same bytes elsewhere, amid other bytes.
      std::string copy(64, '\x5A');
      std::memcpy(copy.data() + 3, bytes, n);
      EXPECT_EQ(crt::KeyedHash(copy.data() + 3, n), hash) << n << " at " << offset;
      for (std::size_t i = 0; i < n; ++i) {
        copy[3 + i] ^= 1;
        EXPECT_NE(crt::KeyedHash(copy.data() + 3, n), hash) << "byte " << i << " of " << n;
        copy[3 + i] ^= 1;
      }
    }
  }
}

TEST(KeyedHash, DependsOnTheKey) {
  crt::HashKey a = crt::NewHashKey();
  crt::HashKey b = crt::NewHashKey();
  EXPECT_TRUE(a.k0 != b.k0 || a.k1 != b.k1);
  const char name[] = "port";
  EXPECT_NE(crt::KeyedHash(a, name, 4), crt::KeyedHash(b, name, 4));
  // A word before the bytes is part of what is hashed.
  EXPECT_NE(crt::KeyedHash(1, name, 4), crt::KeyedHash(2, name, 4));
  EXPECT_NE(crt::KeyedHash(0, name, 4), crt::KeyedHash(name, 4));
}

}  // namespace
}  // namespace nodus::test
