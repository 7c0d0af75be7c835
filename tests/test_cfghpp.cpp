// The C++ conveniences of nodus/cfg.hpp over the built module, as a host
// uses them: every reference taken is dropped once, walks survive the edits
// their rules allow.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "nodus/cfg.hpp"
#include "support/module.h"

namespace nodus::test {
namespace {

CfgObjMaker& Maker() { return *Module::Maker(); }

// The count of `node` now, read by adding and dropping one reference.
int32_t Count(CfgUnknown* node) {
  int32_t count = node->AddRef() - 1;
  node->Release();
  return count;
}

Tree Load(const char* xml, const char* root = "") { return LoadBuffer(Maker(), xml, root); }

std::string Names(RCfgObj* parent) {
  std::string names;
  for (RCfgObj* child : Children(parent)) names += std::string(child->GetName()) + " ";
  return names;
}

// Each row is a sequence of holder operations on one tree; whatever the
// order, the tree ends with exactly the one reference the test keeps, and
// AddressSanitizer sees no leak and no double release.
TEST(Ref, CopiesMovesAndResetsInEveryOrder) {
  enum Op {
    kCopyAToB,
    kMoveAToB,
    kMoveBToA,
    kCopyBToA,
    kResetA,
    kResetB,
    kSwap,
    kSelfCopy,
    kSelfMove,
    kDetachA
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
  };
  const Case cases[] = {
      {"copy", {kCopyAToB}},
      {"move", {kMoveAToB}},
      {"copy then move back", {kCopyAToB, kMoveBToA}},
      {"move there and back", {kMoveAToB, kMoveBToA}},
      {"copy, reset both", {kCopyAToB, kResetA, kResetB}},
      {"reset the copy first", {kCopyAToB, kResetB, kResetA}},
      {"swap after copy", {kCopyAToB, kSwap, kResetA}},
      {"self copy", {kSelfCopy}},
      {"self move", {kSelfMove}},
      {"copy over a copy", {kCopyAToB, kCopyAToB, kCopyBToA}},
      {"move over a holder", {kCopyAToB, kMoveBToA}},
      {"move from an empty one", {kMoveAToB, kMoveAToB}},
      {"detach and adopt", {kDetachA}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WCfgObj* raw = Maker().CreateCfgObj("root");
    ASSERT_NE(raw, nullptr);
    raw->AddRef();  // the test's own reference, so that the count can be read
    {
      Writer a = Writer::Adopt(raw);
      Writer b;
      for (Op op : c.ops) {
        switch (op) {
          case kCopyAToB:
            b = a;
            break;
          case kMoveAToB:
            b = std::move(a);
            break;
          case kMoveBToA:
            a = std::move(b);
            break;
          case kCopyBToA:
            a = b;
            break;
          case kResetA:
            a.reset();
            break;
          case kResetB:
            b.reset();
            break;
          case kSwap:
            a.swap(b);
            break;
          case kSelfCopy:
            a = *&a;
            break;
          case kSelfMove:
            a = std::move(*&a);
            break;
          case kDetachA:
            a = Writer::Adopt(a.detach());
            break;
        }
      }
      // Every holder that is not empty holds one reference of its own.
      int32_t held = (a ? 1 : 0) + (b ? 1 : 0);
      EXPECT_EQ(Count(raw), 1 + held);
      for (Writer* h : {&a, &b}) {
        if (*h) {
          EXPECT_EQ(h->get(), raw);
        }
      }
    }
    EXPECT_EQ(Count(raw), 1);
    EXPECT_EQ(raw->Release(), 0);
  }
}

TEST(Ref, RetainAddsAReferenceAndHoldersOfOneNodeCompareEqual) {
  Tree tree = Load("<a><b/></a>");
  ASSERT_TRUE(tree);
  RCfgObj* b = tree->FindChild("b");
  {
    Tree held = Tree::Retain(b);
    EXPECT_EQ(Count(b), 2);
    Tree again = Tree::Retain(b);
    EXPECT_TRUE(held == again);
    EXPECT_TRUE(held != tree);
  }
  EXPECT_EQ(Count(b), 1);
  EXPECT_FALSE(Tree::Retain(nullptr));
  EXPECT_FALSE(Tree(nullptr));
  // GetWriter's reference goes with its holder.
  {
    Writer w = WriterOf(tree.get());
    EXPECT_EQ(Count(tree.get()), 2);
    EXPECT_EQ(ReaderOf(w.get()), tree.get());
  }
  EXPECT_EQ(Count(tree.get()), 1);
  EXPECT_FALSE(WriterOf(nullptr));
  EXPECT_EQ(ReaderOf(nullptr), nullptr);
}

// The record comes with the maker; a module that does not load gives neither,
// and dlerror says why.
TEST(OpenMaker, GivesTheRecordOnRequest) {
  CfgSvrInfo record{};
  EXPECT_EQ(OpenMaker(NODUS_MODULE_PATH, &record), &Maker());
  ASSERT_NE(record.id, nullptr);
  EXPECT_STREQ(record.id, "com.corvane.nodus.config");
  EXPECT_EQ(OpenMaker(NODUS_MODULE_PATH), &Maker());
  CfgSvrInfo none{};
  EXPECT_EQ(OpenMaker("/nonexistent/libcfgsvr.so", &none), nullptr);
  EXPECT_EQ(none.id, nullptr);
  EXPECT_NE(dlerror(), nullptr);
}

TEST(Loads, HoldersOfLoadsAndFailures) {
  EXPECT_FALSE(Load("<a>"));
  EXPECT_FALSE(LoadFile(Maker(), "/nonexistent/app.xml"));
  EXPECT_FALSE(Create(Maker(), nullptr));
  Tree db = Load("<app><db port='5432'/></app>", "/app/db");
  ASSERT_TRUE(db);
  EXPECT_STREQ(db->GetName(), "db");
  EXPECT_EQ(Count(db.get()), 1);
  std::optional<std::string> xml = SaveToString(Maker(), db.get());
  ASSERT_TRUE(xml);
  EXPECT_EQ(*xml, "<?xml  version=\"1.0\" encoding=\"GBK\"?><db port=\"5432\"/>");
  EXPECT_FALSE(SaveToString(Maker(), nullptr));
}

TEST(Children, WalksInOrderAndHandlesEmptyAndNull) {
  Tree tree = Load("<a><b/><c><d/></c><e/></a>");
  ASSERT_TRUE(tree);
  EXPECT_EQ(Names(tree.get()), "b c e ");
  EXPECT_EQ(Names(tree->FindChild("b")), "");
  EXPECT_EQ(Names(nullptr), "");
}

// The edits a walk allows: removing the child it is at or ones it passed,
// appending (appended children are not visited), editing below.
TEST(Children, SurvivesTheEditsItsRulesAllow) {
  struct Case {
    const char* name;
    const char* removeWhen;  // remove the child the walk is at when its name is in here
    bool removePrevious;     // ... or the one before it
    bool append;             // append a child at every step
    const char* visited;
    const char* after;
  };
  const Case cases[] = {
      {"remove every child", "bcde", false, false, "b c d e ", ""},
      {"remove the first", "b", false, false, "b c d e ", "c d e "},
      {"remove the last", "e", false, false, "b c d e ", "b c d "},
      {"remove the middle", "cd", false, false, "b c d e ", "b e "},
      {"remove the one passed", "", true, false, "b c d e ", "e "},
      {"append at each step", "", false, true, "b c d e ", "b c d e x x x x "},
      {"remove and append", "bcde", false, true, "b c d e ", "x x x x "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree = Load("<a><b/><c><k/></c><d/><e/></a>");
    ASSERT_TRUE(tree);
    Writer edit = WriterOf(tree.get());
    std::string visited;
    RCfgObj* previous = nullptr;
    for (RCfgObj* child : Children(tree.get())) {
      std::string name = child->GetName();
      visited += name + " ";
      // Edits below the child are always allowed.
      Writer w = WriterOf(child);
      w->SetAttr("seen", "1");
      w->AddChild("below");
      w.reset();
      if (c.append) edit->AddChild("x");
      if (c.removePrevious && previous) {
        ASSERT_EQ(edit->RemoveChild(previous), 0);
      }
      if (std::string(c.removeWhen).find(name) != std::string::npos) {
        ASSERT_EQ(edit->RemoveChild(child), 0);
        previous = nullptr;
      } else {
        previous = child;
      }
    }
    EXPECT_EQ(visited, c.visited);
    EXPECT_EQ(Names(tree.get()), c.after);
  }
}

TEST(Attributes, WalksInOrderOfSettingAndAllowsNewValues) {
  Tree tree = Load("<a x='1' y='' z='3'/>");
  ASSERT_TRUE(tree);
  std::string seen;
  for (Attribute a : Attributes(tree.get())) seen += std::string(a.name) + "=" + a.value + ";";
  EXPECT_EQ(seen, "x=1;y=;z=3;");
  Writer edit = WriterOf(tree.get());
  for (Attribute a : Attributes(tree.get())) {
    ASSERT_EQ(edit->SetAttr(a.name, (std::string(a.name) + std::string(200, '!')).c_str()), 0);
  }
  seen.clear();
  for (Attribute a : Attributes(tree.get())) seen += std::string(a.value).substr(0, 2) + ";";
  EXPECT_EQ(seen, "x!;y!;z!;");
  int count = 0;
  for (Attribute a : Attributes(nullptr)) count += a.name != nullptr;
  for (Attribute a : Attributes(tree->FindChild("none"))) count += a.name != nullptr;
  EXPECT_EQ(count, 0);
}

TEST(Lookups, ReturnNulloptForAnythingAbsent) {
  Tree tree = Load(
      "<app><db port='5432' empty='' neg='-12' big='99999999999999999999' "
      "spaced=' 7' unit='30s'><timeout>30</timeout></db></app>");
  ASSERT_TRUE(tree);
  RCfgObj* db = tree->FindChild("db");
  EXPECT_EQ(Attr(db, "port"), "5432");
  EXPECT_EQ(Attr(db, "empty"), "");
  EXPECT_EQ(Attr(db, "none"), std::nullopt);
  EXPECT_EQ(Attr(nullptr, "port"), std::nullopt);
  EXPECT_EQ(Attr(db, nullptr), std::nullopt);
  EXPECT_EQ(Text(db), std::nullopt);
  EXPECT_EQ(TextAt(tree.get(), "db/timeout"), "30");
  EXPECT_EQ(TextAt(tree.get(), "db/none"), std::nullopt);
  EXPECT_EQ(AttrAt(tree.get(), "db", "port"), "5432");
  EXPECT_EQ(AttrAt(tree.get(), "nothing", "port"), std::nullopt);
  EXPECT_EQ(AttrAt(nullptr, "db", "port"), std::nullopt);
  struct Case {
    const char* name;
    std::optional<long long> value;
  };
  const Case cases[] = {{"port", 5432},           {"neg", -12},
                        {"empty", std::nullopt},  {"big", std::nullopt},
                        {"spaced", std::nullopt}, {"unit", std::nullopt},
                        {"none", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IntAttr(db, c.name), c.value);
  }
}

// "订单" in UTF-8 and in GBK.
const std::string kUtf8 = "\xE8\xAE\xA2\xE5\x8D\x95";
const std::string kGbk = "\xB6\xA9\xB5\xA5";

TEST(Utf8, ConvertsTheNarrowCodePageBothWays) {
  // What an XML load does to the process: after it the narrow code page is GBK.
  Tree tree = Load("<?xml version='1.0' encoding='UTF-8'?><a n='\xE8\xAE\xA2\xE5\x8D\x95'/>");
  ASSERT_TRUE(tree);
  if (NarrowCodeset() != "GBK") GTEST_SKIP() << "no GBK locale on this machine";
  std::optional<std::string> name = Attr(tree.get(), "n");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, kGbk);
  EXPECT_EQ(NarrowToUtf8(*name), kUtf8);
  EXPECT_EQ(Utf8ToNarrow(kUtf8), kGbk);
  EXPECT_EQ(NarrowToUtf8("plain"), "plain");
  EXPECT_EQ(NarrowToUtf8(""), "");
  // A UTF-8 name set through the helper saves and reloads as the same text.
  Writer edit = WriterOf(tree.get());
  ASSERT_EQ(edit->SetAttr("m", Utf8ToNarrow(kUtf8 + "!")->c_str()), 0);
  EXPECT_EQ(NarrowToUtf8(*Attr(tree.get(), "m")), kUtf8 + "!");
}

TEST(Utf8, RefusesWhatDoesNotConvert) {
  struct Case {
    const char* name;
    std::string text;
    const char* from;
    const char* to;
    std::optional<std::string> result;
  };
  const std::string longText(5000, 'a');
  const Case cases[] = {
      {"GBK to UTF-8", kGbk, "GBK", "UTF-8", kUtf8},
      {"longer than one chunk", longText + kGbk, "GBK", "UTF-8", longText + kUtf8},
      {"a cut GBK character", kGbk.substr(0, 3), "GBK", "UTF-8", std::nullopt},
      {"invalid UTF-8", "\xFF\xFE", "UTF-8", "GBK", std::nullopt},
      {"no form in ASCII", kUtf8, "UTF-8", "ASCII", std::nullopt},
      {"unknown encoding", "a", "no-such-encoding", "UTF-8", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConvertText(c.text, c.from, c.to), c.result);
  }
}

}  // namespace
}  // namespace nodus::test
