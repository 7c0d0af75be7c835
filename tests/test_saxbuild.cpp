// The subtree builder driven by event sequences, as a SAX parser would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/cfgobj.h"
#include "config/saxbuild.h"
#include "platform/sax/saxutf8.h"
#include "support/allocations.h"
#include "support/trees.h"

namespace nodus {
namespace {

using test::Describe;

struct Event {
  enum Kind { kStart, kEnd, kText };
  Kind kind;
  std::string name;  // element name, or the text of a chunk
  std::vector<std::pair<std::string, std::string>> attributes;
};

Event Start(std::string name, std::vector<std::pair<std::string, std::string>> attributes = {}) {
  return Event{Event::kStart, std::move(name), std::move(attributes)};
}
Event End() { return Event{Event::kEnd, "", {}}; }
Event Text(std::string text) { return Event{Event::kText, std::move(text), {}}; }

void Feed(SaxBuildContext* context, const Event& event) {
  switch (event.kind) {
    case Event::kStart: {
      std::vector<SaxAttribute> attributes;
      for (const auto& [name, value] : event.attributes) {
        attributes.push_back(SaxAttribute{name.c_str(), value.c_str()});
      }
      context->StartElement(event.name.c_str(), attributes.data(), attributes.size());
      break;
    }
    case Event::kEnd:
      context->EndElement();
      break;
    case Event::kText:
      context->Characters(event.name.c_str(), event.name.size());
      break;
  }
}

void Drive(SaxBuildContext* context, const std::vector<Event>& events) {
  context->StartDocument();
  for (const Event& event : events) Feed(context, event);
  context->EndDocument();
}

// Builds `events` for `rootPath` and describes what the build yields.
std::string Build(const char* rootPath, const std::vector<Event>& events) {
  SaxBuildContext* context = SaxBuildContext::Make(rootPath);
  if (!context) return "<no context>";
  Drive(context, events);
  CfgObj* root = context->TakeRoot();
  std::string result = Describe(root);
  CfgObj::Destroy(root);
  SaxBuildContext::Destroy(context);
  return result;
}

// "cfg" holding "log" (level = 2), "db" (name = main) with "host" "srv1",
// and a second "db" (name = spare), with the whitespace a file has.
const std::vector<Event> kCfgDocument = {
    Start("cfg"),
    Text("\n  "),
    Start("log", {{"level", "2"}}),
    End(),
    Text("\n  "),
    Start("db", {{"name", "main"}}),
    Text("\n    "),
    Start("host"),
    Text("srv1"),
    End(),
    Text("\n  "),
    End(),
    Text("\n  "),
    Start("db", {{"name", "spare"}}),
    End(),
    Text("\n"),
    End(),
};

// "cfg" (a = 1) holding "x" with the text "t", and "y".
const std::vector<Event> kSmallDocument = {
    Start("cfg", {{"a", "1"}}), Start("x"), Text("t"), End(), Start("y"), End(), End(),
};

// "a" holding an empty "b", then a "b" that holds "c".
const std::vector<Event> kTwoBDocument = {
    Start("a"), Start("b"), End(), Start("b"), Start("c"), End(), End(), End(),
};

// "a" holding "c" (which holds a "b"), then a "b" with k = v.
const std::vector<Event> kNestedBDocument = {
    Start("a"), Start("c"), Start("b"), End(), End(), Start("b", {{"k", "v"}}), End(), End(),
};

// "a", then "b": two top-level elements, which show how far a search goes.
const std::vector<Event> kABDocument = {Start("a"), End(), Start("b"), End()};
// "a" holding "b", then "x" holding "b" (k = 1).
const std::vector<Event> kAThenXDocument = {
    Start("a"), Start("b"), End(), End(), Start("x"), Start("b", {{"k", "1"}}), End(), End(),
};
// "x" holding "c", then "x" holding "b".
const std::vector<Event> kTwoXDocument = {
    Start("x"), Start("c"), End(), End(), Start("x"), Start("b"), End(), End(),
};

const std::string kLongA(40, 'a');
const std::string kLongB1 = std::string(32, 'b') + "1tail";
const std::string kLongB2 = std::string(32, 'b') + "2tail";
// Names longer than any fixed field: they must be compared whole.
const std::vector<Event> kLongNameDocument = {
    Start(kLongA), Start(kLongB1, {{"n", "1"}}), End(), Start(kLongB2, {{"n", "2"}}), End(), End(),
};

TEST(SaxBuild, RootPathsSelectTheirSubtree) {
  const std::string longPath2 = "/" + kLongA + "/" + kLongB2;
  const std::string longPathPrefix = "/" + kLongA + "/" + std::string(32, 'b');
  struct Case {
    const char* rootPath;
    const std::vector<Event>* document;
    std::string expected;
  } cases[] = {
      {"/cfg/db", &kCfgDocument, "db[name=\"main\"]{ host[]{\"srv1\"}}"},
      {"/cfg/log", &kCfgDocument, "log[level=\"2\"]"},
      {"", &kCfgDocument,
       "cfg[]{ log[level=\"2\"] db[name=\"main\"]{ host[]{\"srv1\"}} db[name=\"spare\"]}"},
      {"", &kSmallDocument, "cfg[a=\"1\"]{ x[]{\"t\"} y[]}"},
      {"/", &kSmallDocument, "cfg[a=\"1\"]{ x[]{\"t\"} y[]}"},
      {"/cfg", &kSmallDocument, "cfg[a=\"1\"]{ x[]{\"t\"} y[]}"},
      {"/CFG", &kSmallDocument, "null"},
      {"/cfg/cache", &kCfgDocument, "null"},
      {"/x/db", &kCfgDocument, "null"},
      {"/cfg/", &kCfgDocument, "null"},
      {"/a/b/c", &kTwoBDocument, "null"},
      {"/a/b", &kTwoBDocument, "b[]"},
      {"/a/b", &kNestedBDocument, "b[k=\"v\"]"},
      {"/a/c/b", &kNestedBDocument, "b[]"},
      // Only the first match of each segment is searched, and a path of one
      // segment (as "" and "/") looks at the first element only; an element
      // that does not match a segment leaves its later siblings to match it.
      {"/b", &kABDocument, "null"},
      {"/a", &kABDocument, "a[]"},
      {"", &kABDocument, "a[]"},
      {"/", &kABDocument, "a[]"},
      {"/x/b", &kAThenXDocument, "b[k=\"1\"]"},
      {"/x/b", &kTwoXDocument, "null"},
      {"/x/c", &kTwoXDocument, "c[]"},
      {longPath2.c_str(), &kLongNameDocument, kLongB2 + "[n=\"2\"]"},
      {longPathPrefix.c_str(), &kLongNameDocument, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("root path \"") + c.rootPath + "\"");
    EXPECT_EQ(Build(c.rootPath, *c.document), c.expected);
  }
}

// "/cfg/db" over kCfgDocument cut short after each of its events: the
// build is found once the first "db" ends and stays so through the rest of
// the document, and the end of the document yields what the target holds by
// then, its open elements closed.
TEST(SaxBuild, DocumentCutShortYieldsWhatTheTargetHolds) {
  const std::string db = "db[name=\"main\"]";
  const std::string whole = db + "{ host[]{\"srv1\"}}";
  struct Case {
    std::size_t eventsFed;
    bool found;  // before the end of the document
    std::string tree;
  } cases[] = {
      {0, false, "null"},
      {5, false, "null"},
      {6, false, db},
      {7, false, db},
      {8, false, db + "{ host[]}"},
      {9, false, whole},
      {11, false, whole},
      {12, true, whole},
      {13, true, whole},
      {14, true, whole},
      {kCfgDocument.size(), true, whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("after " + std::to_string(c.eventsFed) + " events");
    SaxBuildContext* context = SaxBuildContext::Make("/cfg/db");
    ASSERT_NE(context, nullptr);
    context->StartDocument();
    for (std::size_t i = 0; i < c.eventsFed; ++i) Feed(context, kCfgDocument[i]);
    EXPECT_EQ(context->Found(), c.found);
    context->EndDocument();
    CfgObj* root = context->TakeRoot();
    EXPECT_EQ(context->Found(), root != nullptr);
    EXPECT_EQ(Describe(root), c.tree);
    if (root) {
      EXPECT_EQ(root->GetParent(), nullptr);
    }
    EXPECT_EQ(context->TakeRoot(), nullptr) << "the root is handed out once";
    CfgObj::Destroy(root);
    SaxBuildContext::Destroy(context);
  }
}

TEST(SaxBuild, TextChunksJoinAcrossChildrenAndDropBlankOnes) {
  std::string many;
  std::vector<Event> manyChunks = {Start("r")};
  for (int i = 0; i < 5000; ++i) {
    std::string chunk = "chunk" + std::to_string(i) + ";";
    many += chunk;
    manyChunks.push_back(Text(chunk));
    if (i % 100 == 0) manyChunks.push_back(Text(" \t\r\n"));
  }
  manyChunks.push_back(End());
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::string expected;
  } cases[] = {
      {"text around a child",
       {Start("r"), Text("x"), Start("c"), End(), Text("y"), End()},
       "r[]{\"xy\" c[]}"},
      {"blank chunk between", {Start("r"), Text("a"), Text(" "), Text("b"), End()}, "r[]{\"ab\"}"},
      {"kept whole with its blanks", {Start("r"), Text("  x\n"), End()}, "r[]{\"  x\n\"}"},
      {"only blank chunks", {Start("r"), Text(" \t"), Text("\r\n"), End()}, "r[]"},
      {"empty chunk", {Start("r"), Text(""), End()}, "r[]"},
      {"parent and child texts",
       {Start("r"), Text("r1"), Start("c"), Text("c1"), Start("g"), Text("g"), End(), Text("c2"),
        End(), Text("r2"), End()},
       "r[]{\"r1r2\" c[]{\"c1c2\" g[]{\"g\"}}}"},
      {"siblings keep their own text",
       {Start("r"), Start("a"), Text("1"), End(), Start("b"), Text("2"), Text("3"), End(), End()},
       "r[]{ a[]{\"1\"} b[]{\"23\"}}"},
      {"many chunks", manyChunks, "r[]{\"" + many + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Build("", c.events), c.expected);
  }
}

TEST(SaxBuild, CharactersTakeExactlyTheGivenLength) {
  SaxBuildContext* context = SaxBuildContext::Make("");
  ASSERT_NE(context, nullptr);
  context->StartDocument();
  context->StartElement("r", nullptr, 0);
  context->Characters("abcdef", 3);
  context->Characters("   x", 2);  // two spaces: blank
  context->EndElement();
  context->EndDocument();
  CfgObj* root = context->TakeRoot();
  EXPECT_EQ(Describe(root), "r[]{\"abc\"}");
  CfgObj::Destroy(root);
  SaxBuildContext::Destroy(context);
}

TEST(SaxBuild, AttributesKeepDocumentOrder) {
  std::vector<Event> events = {
      Start("r", {{"z", "1"}, {"a", "2"}, {"m", "3"}}),
      Start("c", {{"y", ""}, {"b", "x y"}, {"k", "\xd6\xd0"}}),
      End(),
      End(),
  };
  EXPECT_EQ(Build("", events), "r[z=\"1\" a=\"2\" m=\"3\"]{ c[y=\"\" b=\"x y\" k=\"\xd6\xd0\"]}");
  EXPECT_EQ(Build("/r/c", events), "c[y=\"\" b=\"x y\" k=\"\xd6\xd0\"]");
}

// Attributes as a parser hands them: every name and value a slice of one
// buffer, with its length and no terminator of its own.
class SlicedAttributes {
 public:
  explicit SlicedAttributes(const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const auto& [name, value] : pairs) bytes_ += name + value;
    std::size_t at = 0;
    for (const auto& [name, value] : pairs) {
      const char* start = bytes_.data() + at;
      list_.push_back(SaxAttribute{start, start + name.size(), name.size(), value.size()});
      readerList_.push_back(
          sax::Utf8Attribute{start, name.size(), start + name.size(), value.size()});
      at += name.size() + value.size();
    }
  }
  const SaxAttribute* data() const { return list_.data(); }
  // The same slices as the reader's own list.
  const sax::Utf8Attribute* readerData() const { return readerList_.data(); }
  std::size_t size() const { return list_.size(); }

 private:
  std::string bytes_;
  std::vector<SaxAttribute> list_;
  std::vector<sax::Utf8Attribute> readerList_;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Ahead of the elements a case is about, each with k = "v": enough names
// and elements with attributes that a load shares one copy of each name
// from then on, and finds the names of the last element of a name again.
constexpr int kFillerElements = 70;

// The tree SetAttr makes of the same attributes one by one: "r" holding the
// filler elements, then an "e" for each list of `elements`.
std::string AsSetAttrGivesThem(const std::vector<Pairs>& elements) {
  CfgObj* root = CfgObj::Make();
  EXPECT_NE(root, nullptr);
  if (!root) return "null";
  root->SetName("r");
  for (int i = 0; i < kFillerElements; ++i) root->AddChild("f")->SetAttr("k", "v");
  for (const Pairs& pairs : elements) {
    WCfgObj* child = root->AddChild("e");
    for (const auto& [name, value] : pairs)
      EXPECT_EQ(child->SetAttr(name.c_str(), value.c_str()), 0);
  }
  std::string described = Describe(root);
  CfgObj::Destroy(root);
  return described;
}

// What the builder makes of the same elements, each attribute handed as a
// slice of a buffer, in the builder's list or the reader's.
std::string AsBuilt(const std::vector<Pairs>& elements, bool readerList) {
  SaxBuildContext* context = SaxBuildContext::Make("");
  EXPECT_NE(context, nullptr);
  if (!context) return "<no context>";
  context->StartDocument();
  context->StartElement("r", nullptr, 0);
  const SaxAttribute filler[] = {SaxAttribute{"k", "v"}};
  for (int i = 0; i < kFillerElements; ++i) {
    context->StartElement("f", filler, 1);
    context->EndElement();
  }
  for (const Pairs& pairs : elements) {
    SlicedAttributes attributes(pairs);
    if (readerList) {
      context->StartElement("e", attributes.readerData(), attributes.size(), 1);
    } else {
      context->StartElement("e", attributes.data(), attributes.size(), 1);
    }
    context->EndElement();
  }
  context->EndElement();
  context->EndDocument();
  CfgObj* root = context->TakeRoot();
  std::string described = Describe(root);
  CfgObj::Destroy(root);
  SaxBuildContext::Destroy(context);
  return described;
}

// "n0" = "v0" ... for `count` names, each value as long as its index.
Pairs NumberedAttributes(int count) {
  Pairs pairs;
  for (int i = 0; i < count; ++i) {
    pairs.emplace_back("n" + std::to_string(i),
                       std::string(static_cast<std::size_t>(i), 'a' + i % 26));
  }
  return pairs;
}

TEST(SaxBuild, AnElementsAttributesAreWhatSetAttrGivesForEachInTurn) {
  Pairs everyLength;
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string value;
    for (std::size_t i = 0; i < n; ++i) value += static_cast<char>('A' + (n + i) % 26);
    everyLength.emplace_back("v" + std::to_string(n), value);
  }
  Pairs longRepeated = NumberedAttributes(40);
  longRepeated.emplace_back("n3", "again3");
  longRepeated.emplace_back("n35", "again35");
  longRepeated.emplace_back("n40", "new");
  longRepeated.emplace_back("n0", "");
  Pairs repeatAtTheBound = NumberedAttributes(32);
  repeatAtTheBound.emplace_back("n31", "last");
  repeatAtTheBound.emplace_back("n32", "past");
  repeatAtTheBound.emplace_back("n1", "first");
  const Pairs xy = {{"x", "1"}, {"y", "2"}};
  const Pairs eight = NumberedAttributes(8);
  const struct {
    const char* name;
    std::vector<Pairs> elements;
  } cases[] = {
      // Local names: p:x and q:x of one element meet as x.
      {"one local name twice", {{{"x", "first"}, {"y", "1"}, {"x", "second"}}}},
      {"one name three times", {{{"k", "1"}, {"k", "22"}, {"m", ""}, {"k", "333"}}}},
      {"names of one length that differ in one byte",
       {{{"ab", "1"},
         {"ac", "2"},
         {"abcd", "3"},
         {"abce", "4"},
         {"abcdefgh", "5"},
         {"abcdefgi", "6"},
         {"abcdefghijkl", "7"},
         {"abcdefghijkm", "8"},
         {"ac", "9"},
         {"abce", "10"},
         {"abcdefgi", "11"},
         {"abcdefghijkm", "12"}}}},
      {"names that are prefixes of each other",
       {{{"a", "1"}, {"aa", "2"}, {"aaa", "3"}, {"aaaaaaaaa", "4"}, {"aa", "5"}}}},
      {"values of every length up to 40", {everyLength}},
      {"names given again past the indexed length", {longRepeated}},
      {"a name given again at the indexed length", {repeatAtTheBound}},
      // Elements of one name after another, whose names the next may share.
      {"the same names again", {xy, {{"x", "3"}, {"y", "4"}}, xy}},
      {"fewer, then more names", {xy, {{"x", "5"}}, {{"x", "6"}, {"y", "7"}, {"z", "8"}}, xy}},
      {"the same names in another order", {xy, {{"y", "1"}, {"x", "2"}}, xy}},
      {"a name given again after the same names",
       {xy, {{"x", "1"}, {"y", "2"}, {"x", "3"}}, {{"x", "4"}, {"y", "5"}, {"y", "6"}}, xy}},
      {"after an element with a name twice",
       {{{"x", "1"}, {"x", "2"}}, {{"x", "3"}, {"y", "4"}}, {{"x", "5"}, {"y", "6"}}}},
      {"a name of the same length in one place",
       {{{"ab", "1"}, {"cd", "2"}}, {{"ab", "3"}, {"ce", "4"}}, {{"ab", "5"}, {"cd", "6"}}}},
      {"more names than are kept",
       {eight, eight, NumberedAttributes(7), {{"n0", "a"}, {"n1", "b"}, {"n7", "c"}, {"n0", "d"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = AsSetAttrGivesThem(c.elements);
    EXPECT_EQ(AsBuilt(c.elements, false), expected);
    EXPECT_EQ(AsBuilt(c.elements, true), expected);
  }
}

TEST(SaxBuild, RefusedAttributesEndWithoutATree) {
  const struct {
    const char* name;
    SaxAttribute attribute;
  } cases[] = {
      {"no name", SaxAttribute{nullptr, "v"}},
      {"an empty name", SaxAttribute{"", "v"}},
      {"a name of spaces only", SaxAttribute{"  ", "v"}},
      {"spaces only by its length", SaxAttribute{"  x", "v", 2, 1}},
      {"no value", SaxAttribute{"k", nullptr}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SaxAttribute attributes[] = {SaxAttribute{"a", "1"}, c.attribute, SaxAttribute{"b", "2"}};
    SaxBuildContext* context = SaxBuildContext::Make("");
    ASSERT_NE(context, nullptr);
    context->StartDocument();
    context->StartElement("r", nullptr, 0);
    context->StartElement("e", attributes, 3);
    context->EndElement();
    context->EndElement();
    context->EndDocument();
    EXPECT_TRUE(context->failed());
    EXPECT_EQ(context->TakeRoot(), nullptr);
    SaxBuildContext::Destroy(context);
  }
}

TEST(SaxBuild, ValidateRootPath) {
  struct Case {
    const char* path;
    int32_t expected;
  } cases[] = {
      {"", 0},       {"/", 0},         {"/cfg", 0},       {"/cfg/db", 0},
      {"/cfg/", 0},  {nullptr, -1},    {"cfg", -1},       {"cfg/db", -1},
      {"//cfg", -1}, {"/cfg//db", -1}, {"/cfg/db//", -1}, {"x/", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "(null)");
    EXPECT_EQ(ValidateRootPath(c.path), c.expected);
  }
  const std::string longPath = "/" + std::string(100, 's') + "/" + std::string(200, 't');
  EXPECT_EQ(ValidateRootPath(longPath.c_str()), 0);
}

TEST(SaxBuild, GetSegment) {
  const std::string longSegment(100, 's');
  const std::string longPath = "/" + longSegment + "/x";
  struct Case {
    const char* path;
    int32_t k;
    std::string expected;
  } cases[] = {
      {"/cfg/db", 0, ""},
      {"/cfg/db", 1, "cfg"},
      {"/cfg/db", 2, "db"},
      {"/cfg/db", 3, ""},
      {"/cfg/", 2, ""},
      {"/", 1, ""},
      {"", 1, ""},
      {"/a/b/c", 3, "c"},
      {"/cfg/db", -1, ""},
      {longPath.c_str(), 1, longSegment},
      {longPath.c_str(), 2, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " segment " + std::to_string(c.k));
    SaxBuildContext* context = SaxBuildContext::Make(c.path);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(std::string(context->GetSegment(c.k)), c.expected);
    SaxBuildContext::Destroy(context);
  }
}

// A document that makes the builder use every kind of allocation it has:
// nodes, names, attributes, texts gathered from chunks and stored, and more
// open elements than its first provision.
std::vector<Event> AllocationHeavyDocument() {
  std::vector<Event> events = {Start("root", {{"a", "1"}, {"b", "2"}})};
  for (int depth = 0; depth < 12; ++depth) {
    events.push_back(Start("n" + std::to_string(depth), {{"d", std::to_string(depth)}}));
    events.push_back(Text(std::string(70, 'x')));
    events.push_back(Text("tail" + std::to_string(depth)));
  }
  for (int depth = 0; depth < 12; ++depth) {
    events.push_back(End());
    events.push_back(Text("after" + std::to_string(depth)));
  }
  events.push_back(End());
  return events;
}

// Builds `events` with each allocation failing in turn: every run that met
// the failure ends without a tree, the others give the whole tree. Gives the
// number of runs that met it.
long SweepBuild(const char* rootPath, const std::vector<Event>& events) {
  const std::string complete = Build(rootPath, events);
  EXPECT_NE(complete, "null");
  return test::FailEachAllocation([&](test::AllocationStep& step) {
    SaxBuildContext* context = nullptr;
    CfgObj* root = step.Armed([&] {
      context = SaxBuildContext::Make(rootPath);
      if (context) Drive(context, events);
      return context ? context->TakeRoot() : nullptr;
    });
    if (step.failed()) {
      EXPECT_EQ(root, nullptr);
      if (context) {
        EXPECT_FALSE(context->Found());
        EXPECT_TRUE(context->failed());
      }
    } else {
      EXPECT_EQ(Describe(root), complete);
    }
    CfgObj::Destroy(root);
    SaxBuildContext::Destroy(context);
  });
}

TEST(SaxBuild, FailedAllocationAnywhereEndsWithoutATree) {
  long failedRuns = SweepBuild("/root", AllocationHeavyDocument());
  // Each of the 14 nodes takes at least one block of its own, so at least as
  // many runs met the failure before one went through.
  EXPECT_GE(failedRuns, 14);
}

TEST(SaxBuild, FailedAllocationAmongAnElementsAttributesEndsWithoutATree) {
  // Long values, so that the attributes of one element need fresh blocks on
  // the way, one name given again. (Fewer names than a node indexes: the
  // index only saves time, and a load goes on without it.)
  Pairs pairs = NumberedAttributes(30);
  for (auto& pair : pairs) pair.second += std::string(300, 'x');
  pairs.emplace_back("n7", "again");
  const std::vector<Event> events = {Start("r", {{"a", "1"}}), Start("e", pairs), End(), End()};
  // Each block of 2 KB or more holds at most a few of the values.
  EXPECT_GE(SweepBuild("", events), 4);
}

// An element's text as one chunk goes to the node at once; a second chunk
// for the same element gathers both. Either way the same tree, and a refused
// allocation at any step of either way ends the build without one.
TEST(SaxBuild, TextsOfOneChunkAndOfManyGiveOneTreeWhateverFails) {
  const std::string big(5000, 'b');
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::string expected;
  } cases[] = {
      {"one chunk", {Start("r"), Text("v"), End()}, "r[]{\"v\"}"},
      {"one chunk after blanks",
       {Start("r"), Text("\n "), Start("c"), Text("x"), End(), Text("\n"), End()},
       "r[]{ c[]{\"x\"}}"},
      {"two chunks", {Start("r"), Text("a"), Text("b"), End()}, "r[]{\"ab\"}"},
      {"two chunks around a child",
       {Start("r"), Text("a"), Start("c"), Text("x"), End(), Text(big), End()},
       "r[]{\"a" + big + "\" c[]{\"x\"}}"},
      {"three chunks, the first long",
       {Start("r"), Text(big), Text("&"), Text("z"), End()},
       "r[]{\"" + big + "&z\"}"},
      {"one chunk in the root, two in the child",
       {Start("r"), Text("t"), Start("c"), Text("1"), Text("2"), End(), End()},
       "r[]{\"t\" c[]{\"12\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Build("", c.events), c.expected);
    test::FailEachAllocation([&](test::AllocationStep& step) {
      SaxBuildContext* context = SaxBuildContext::Make("");
      ASSERT_NE(context, nullptr);
      CfgObj* root = step.Armed([&] {
        Drive(context, c.events);
        return context->TakeRoot();
      });
      EXPECT_EQ(context->failed(), step.failed());
      EXPECT_EQ(Describe(root), step.failed() ? "null" : c.expected);
      CfgObj::Destroy(root);
      SaxBuildContext::Destroy(context);
    });
  }
}

// A node's text is at most INT32_MAX bytes: a chunk that would take it past
// that ends the build, whether it is the element's first or a later one.
// (The lengths are never read: the check comes before any copy.)
TEST(SaxBuild, TextPastTheLimitEndsTheBuild) {
  constexpr std::size_t kLimit = INT32_MAX;
  struct Case {
    const char* name;
    std::size_t first, second;  // lengths; 0 for no chunk
    bool fails;
  } cases[] = {
      {"first chunk past the limit", kLimit + 1, 0, true},
      {"second chunk reaching past it", 3, kLimit - 2, true},
      {"second chunk short of it", 3, 2, false},
  };
  const char text[] = "abcde";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SaxBuildContext* context = SaxBuildContext::Make("");
    ASSERT_NE(context, nullptr);
    context->StartDocument();
    context->StartElement("r", nullptr, 0);
    context->Characters(text, c.first);
    if (c.second) context->Characters(text, c.second);
    context->EndElement();
    context->EndDocument();
    CfgObj* root = context->TakeRoot();
    EXPECT_EQ(context->failed(), c.fails);
    EXPECT_EQ(Describe(root), c.fails ? "null" : "r[]{\"abcab\"}");
    CfgObj::Destroy(root);
    SaxBuildContext::Destroy(context);
  }
}

TEST(SaxBuild, DiscardTreeDestroysWhatWasBuilt) {
  SaxBuildContext* context = SaxBuildContext::Make("");
  ASSERT_NE(context, nullptr);
  context->StartDocument();
  context->StartElement("r", nullptr, 0);
  context->StartElement("c", nullptr, 0);
  context->Characters("t", 1);
  // Destroy discards the same way, so the leak checker sees this free what
  // was built.
  context->DiscardTree();
  // Whatever the parser still reports is ignored, a whole new element too.
  context->EndElement();
  context->EndElement();
  context->StartElement("x", nullptr, 0);
  context->EndElement();
  context->EndDocument();
  EXPECT_FALSE(context->Found());
  EXPECT_EQ(context->TakeRoot(), nullptr);
  SaxBuildContext::Destroy(context);
}

TEST(SaxBuild, DestroyFreesATreeNotTaken) {
  // Runs clean under the leak checker only if Destroy frees the tree.
  SaxBuildContext* context = SaxBuildContext::Make("/cfg/db");
  ASSERT_NE(context, nullptr);
  Drive(context, kCfgDocument);
  EXPECT_TRUE(context->Found());
  SaxBuildContext::Destroy(context);
}

TEST(SaxBuild, NullPathMakesNoContext) { EXPECT_EQ(SaxBuildContext::Make(nullptr), nullptr); }

}  // namespace
}  // namespace nodus
