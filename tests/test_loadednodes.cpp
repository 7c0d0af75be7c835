// Nodes of a loaded tree live in the load's arena and share its pieces; they
// behave as nodes made one by one: edits give the same trees, a node that
// leaves its tree or outlives its root keeps everything it shows, and an
// edit whose memory is refused leaves the node as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "config/cfgobj.h"
#include "config/cfgobjmaker.h"
#include "platform/crt/alloc.h"
#include "support/allocations.h"
#include "support/trees.h"

namespace nodus {
namespace {

// Repeated names, attributes on most elements, texts, a childless node and
// one with a single child.
constexpr char kXml[] =
    "<cfg mode=\"a\">"
    "<item id=\"1\" kind=\"x\">one</item>"
    "<item id=\"2\"><part n=\"p\">deep</part><part/></item>"
    "<other k=\"v\" l=\"w\" m=\"z\"/>"
    "<item id=\"3\"><leaf/></item>"
    "</cfg>";

class LoadedNodes : public ::testing::Test {
 protected:
  void TearDown() override { crt::FailNthAllocation(0); }

  RCfgObj* Load() {
    RCfgObj* root = maker_.LoadFromBuffer(kXml, sizeof kXml - 1, "");
    EXPECT_NE(root, nullptr);
    return root;
  }

  // The same tree made node by node, as a component would.
  RCfgObj* Build() {
    WCfgObj* cfg = maker_.CreateCfgObj("cfg");
    cfg->SetAttr("mode", "a");
    WCfgObj* item = cfg->AddChild("item");
    item->SetAttr("id", "1");
    item->SetAttr("kind", "x");
    item->SetText("one", 0);
    item = cfg->AddChild("item");
    item->SetAttr("id", "2");
    WCfgObj* part = item->AddChild("part");
    part->SetAttr("n", "p");
    part->SetText("deep", 0);
    item->AddChild("part");
    WCfgObj* other = cfg->AddChild("other");
    other->SetAttr("k", "v");
    other->SetAttr("l", "w");
    other->SetAttr("m", "z");
    item = cfg->AddChild("item");
    item->SetAttr("id", "3");
    item->AddChild("leaf");
    return test::ReaderOf(cfg);
  }

  std::string Save(RCfgObj* node) {
    char* out = nullptr;
    int32_t length = 0;
    EXPECT_EQ(maker_.SaveToBuffer(node, &out, &length), CFGSVR_SAVED);
    std::string saved = out ? std::string(out, static_cast<std::size_t>(length)) : "";
    maker_.FreeBuffer(out);
    return saved;
  }

  CfgObjMaker maker_;
};

// Every node below `root` names its parent, and the root names none.
void ExpectParentLinks(CfgObj* root) {
  EXPECT_EQ(root->GetParent(), nullptr);
  std::vector<CfgObj*> open{root};
  while (!open.empty()) {
    CfgObj* node = open.back();
    open.pop_back();
    for (RCfgObj* child = node->GetFirstChild(); child; child = child->GetNextSibling()) {
      ASSERT_EQ(CfgObj::FromReader(child)->GetParent(), node) << child->GetName();
      open.push_back(CfgObj::FromReader(child));
    }
  }
}

// The edits of one step, applied to the loaded tree and the built one alike.
struct Edit {
  const char* what;
  std::function<int32_t(RCfgObj* root)> apply;
};

int32_t RemoveChildAt(RCfgObj* root, const char* parentPath, int position) {
  RCfgObj* parent = root->FindChild(parentPath);
  RCfgObj* child = parent ? parent->GetFirstChild() : nullptr;
  for (int i = 0; child && i < position; ++i) child = child->GetNextSibling();
  return parent ? CfgObj::FromReader(parent)->RemoveChild(child) : -2;
}

int32_t AddChildTo(RCfgObj* root, const char* path, const char* name) {
  RCfgObj* parent = root->FindChild(path);
  WCfgObj* child = parent ? CfgObj::FromReader(parent)->AddChild(name) : nullptr;
  if (!child) return -1;
  return child->SetAttr("added", name);
}

// Each step in turn on both trees: the same results, the same trees (as the
// read interface and a save show them) and parent links that name the
// parent, after every step.
TEST_F(LoadedNodes, EditsGiveTheTreesOfNodesMadeOneByOne) {
  const Edit edits[] = {
      {"replace an attribute",
       [](RCfgObj* r) { return CfgObj::FromReader(r->FindChild("item"))->SetAttr("id", "9"); }},
      {"replace by its own value",
       [](RCfgObj* r) {
         CfgObj* node = CfgObj::FromReader(r->FindChild("other"));
         return node->SetAttr("l", node->GetAttrValue("m"));
       }},
      {"add an attribute", [](RCfgObj* r) { return CfgObj::FromReader(r)->SetAttr("new", "n"); }},
      {"remove the middle attribute",
       [](RCfgObj* r) { return CfgObj::FromReader(r->FindChild("other"))->RemoveAttr("l"); }},
      {"remove a missing attribute",
       [](RCfgObj* r) { return CfgObj::FromReader(r->FindChild("other"))->RemoveAttr("q"); }},
      {"remove the last attribute, then add one",
       [](RCfgObj* r) {
         CfgObj* node = CfgObj::FromReader(r->FindChild("other"));
         return node->RemoveAttr("m") * 10 + node->SetAttr("after", "a");
       }},
      {"remove the only attribute of a fresh node",
       [](RCfgObj* r) { return CfgObj::FromReader(r->FindChild("item/part"))->RemoveAttr("n"); }},
      {"add a child to a node with children", [](RCfgObj* r) { return AddChildTo(r, "", "tail"); }},
      {"add a child to a childless node",
       [](RCfgObj* r) { return AddChildTo(r, "other", "first"); }},
      {"remove the first child", [](RCfgObj* r) { return RemoveChildAt(r, "", 0); }},
      {"remove a middle child", [](RCfgObj* r) { return RemoveChildAt(r, "", 1); }},
      {"remove the last child", [](RCfgObj* r) { return RemoveChildAt(r, "", 2); }},
      {"add after removing the last", [](RCfgObj* r) { return AddChildTo(r, "", "end"); }},
      {"remove the first of two children", [](RCfgObj* r) { return RemoveChildAt(r, "item", 0); }},
      {"remove the only child", [](RCfgObj* r) { return RemoveChildAt(r, "item", 0); }},
      {"add to the emptied node", [](RCfgObj* r) { return AddChildTo(r, "item", "again"); }},
      {"remove a child that is not one",
       [](RCfgObj* r) { return CfgObj::FromReader(r)->RemoveChild(r->FindChild("item/again")); }},
      {"set a text",
       [](RCfgObj* r) { return CfgObj::FromReader(r->FindChild("item"))->SetText("t", 0); }},
  };
  RCfgObj* loaded = Load();
  ASSERT_NE(loaded, nullptr);
  RCfgObj* built = Build();
  ASSERT_EQ(test::Describe(loaded), test::Describe(built));
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.what);
    EXPECT_EQ(edit.apply(loaded), edit.apply(built));
    ASSERT_EQ(test::Describe(loaded), test::Describe(built));
    EXPECT_EQ(Save(loaded), Save(built));
    ExpectParentLinks(CfgObj::FromReader(loaded));
    ExpectParentLinks(CfgObj::FromReader(built));
  }
  loaded->Release();
  built->Release();
}

// A node taken out of a loaded tree, or still in it, and held by the caller
// past its root's last release keeps its name, attributes, text and
// subtree: it saves as it was, and its release frees it (the sanitized
// build checks that nothing is read after it is freed, or leaked).
TEST_F(LoadedNodes, NodeKeptPastItsRootsReleaseKeepsWhatItShows) {
  struct Case {
    const char* what;
    bool removed;
    bool edited;
  };
  const Case cases[] = {{"removed", true, false},
                        {"removed after an edit", true, true},
                        {"left in the tree", false, false},
                        {"left in an edited tree", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RCfgObj* root = Load();
    ASSERT_NE(root, nullptr);
    // The second item: the one with children.
    CfgObj* second = CfgObj::FromReader(root->GetFirstChild()->GetNextSibling());
    ASSERT_STREQ(second->GetName(), "item");
    std::string expected = Save(second);
    std::string description = test::Describe(second);
    if (c.edited) CfgObj::FromReader(root)->SetAttr("mode", "b");
    WCfgObj* writer = second->GetWriter();
    if (c.removed) {
      ASSERT_EQ(CfgObj::FromReader(root)->RemoveChild(second), 0);
    }
    root->Release();
    EXPECT_EQ(second->GetParent(), nullptr);
    EXPECT_EQ(second->GetNextSibling(), nullptr);
    EXPECT_EQ(test::Describe(second), description);
    EXPECT_EQ(Save(second), expected);
    EXPECT_EQ(writer->Release(), 0);
  }
}

// Elements and attributes of one load that share a name share copies of
// it: a load of a few hundred elements has a few dozen copies of their
// names at most (the first names of a load get copies of their own). Another
// load has copies of its own.
TEST_F(LoadedNodes, NamesOfOneLoadAreShared) {
  constexpr int kItems = 300;
  std::string xml = "<cfg>";
  for (int i = 0; i < kItems; ++i) xml += "<item id=\"" + std::to_string(i) + "\"><part/></item>";
  xml += "</cfg>";
  auto names = [&](RCfgObj* root) {
    std::set<const char*> copies;
    int items = 0;
    for (RCfgObj* item = root->GetFirstChild(); item; item = item->GetNextSibling(), ++items) {
      EXPECT_STREQ(item->GetName(), "item");
      EXPECT_STREQ(item->GetAttrName(0), "id");
      EXPECT_STREQ(item->GetFirstChild()->GetName(), "part");
      copies.insert({item->GetName(), item->GetAttrName(0), item->GetFirstChild()->GetName()});
    }
    EXPECT_EQ(items, kItems);
    return copies;
  };
  RCfgObj* first = maker_.LoadFromBuffer(xml.data(), static_cast<int32_t>(xml.size()), "");
  RCfgObj* second = maker_.LoadFromBuffer(xml.data(), static_cast<int32_t>(xml.size()), "");
  ASSERT_TRUE(first && second);
  std::set<const char*> ofFirst = names(first);
  std::set<const char*> ofSecond = names(second);
  EXPECT_LE(ofFirst.size(), std::size_t{kItems} / 4);
  for (const char* copy : ofSecond) EXPECT_EQ(ofFirst.count(copy), 0u);
  first->Release();
  second->Release();
}

// More distinct names than the load keeps track of: every node has its own
// name right, and the names seen first are still shared.
TEST_F(LoadedNodes, ManyDistinctNamesLoadWhole) {
  constexpr int kNames = 20000;
  std::string xml = "<cfg>";
  for (int i = 0; i < kNames; ++i) xml += "<n" + std::to_string(i) + "/><first/>";
  xml += "</cfg>";
  RCfgObj* root = maker_.LoadFromBuffer(xml.data(), static_cast<int32_t>(xml.size()), "");
  ASSERT_NE(root, nullptr);
  // Past the load's first few dozen names, "first" has one copy.
  const char* first = nullptr;
  int i = 0;
  for (RCfgObj* child = root->GetFirstChild(); child; child = child->GetNextSibling(), ++i) {
    if (i % 2 && i >= 1000) {
      if (!first) first = child->GetName();
      ASSERT_EQ(child->GetName(), first) << i;
    } else if (i % 2) {
      ASSERT_STREQ(child->GetName(), "first");
    } else {
      ASSERT_EQ(child->GetName(), "n" + std::to_string(i / 2));
    }
  }
  EXPECT_EQ(i, 2 * kNames);
  root->Release();
}

// A tree spread over many arena blocks, mapped ones and one apart for a
// large text among them: nodes anywhere in it are edited, taken out and
// kept, and once all are released every mapped byte is given back (each
// node found its tree's store from its own address).
TEST_F(LoadedNodes, EditsAnywhereInALargeTree) {
  constexpr int kItems = 100000;
  std::string xml = "<cfg>";
  for (int i = 0; i < kItems; ++i) {
    xml += "<item id=\"" + std::to_string(i) + "\">";
    if (i == kItems / 2) xml += std::string(3 << 20, 'x');
    xml += "</item>";
  }
  xml += "</cfg>";
  std::size_t mappedBefore = crt::MappedBytes();
  RCfgObj* root = maker_.LoadFromBuffer(xml.data(), static_cast<int32_t>(xml.size()), "");
  ASSERT_NE(root, nullptr);
  EXPECT_GT(crt::MappedBytes(), mappedBefore);
  std::vector<CfgObj*> items;
  for (RCfgObj* child = root->GetFirstChild(); child; child = child->GetNextSibling()) {
    items.push_back(CfgObj::FromReader(child));
  }
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kItems));
  EXPECT_EQ(std::strlen(items[kItems / 2]->GetText()), std::size_t{3} << 20);
  std::vector<WCfgObj*> kept;
  for (int i : {0, 1, kItems / 3, kItems / 2, kItems - 2, kItems - 1}) {
    SCOPED_TRACE(i);
    CfgObj* item = items[static_cast<std::size_t>(i)];
    ASSERT_EQ(item->SetAttr("id", "edited"), 0);
    ASSERT_NE(item->AddChild("sub"), nullptr);
    ASSERT_EQ(item->GetParent(), CfgObj::FromReader(root));
    if (i % 2) {
      kept.push_back(item->GetWriter());
      ASSERT_EQ(CfgObj::FromReader(root)->RemoveChild(item), 0);
    }
  }
  EXPECT_STREQ(root->FindChild("item")->GetAttrValue("id"), "edited");
  root->Release();
  for (WCfgObj* node : kept) {
    EXPECT_STREQ(static_cast<CfgObj*>(node)->GetAttrValue("id"), "edited");
    EXPECT_NE(static_cast<CfgObj*>(node)->FindChild("sub"), nullptr);
    node->Release();
  }
  EXPECT_EQ(crt::MappedBytes(), mappedBefore);
}

// Each allocation of an edit on a loaded node fails in turn: the edit
// reports its memory failure and the tree is as it was, until the edit goes
// through and gives the tree the same edit on built nodes gives.
TEST_F(LoadedNodes, RefusedMemoryLeavesTheNodeAsItWas) {
  struct Case {
    Edit edit;
    bool allocates;
  };
  const Case cases[] = {
      {{"replace an attribute",
        [](RCfgObj* r) { return CfgObj::FromReader(r->FindChild("other"))->SetAttr("l", "new"); }},
       true},
      {{"add an attribute",
        [](RCfgObj* r) { return CfgObj::FromReader(r->FindChild("other"))->SetAttr("n", "new"); }},
       true},
      {{"remove an attribute",
        [](RCfgObj* r) { return CfgObj::FromReader(r->FindChild("other"))->RemoveAttr("k"); }},
       false},
      {{"add a child",
        [](RCfgObj* r) {
          return CfgObj::FromReader(r->FindChild("item"))->AddChild("more") ? 0 : -1;
        }},
       true},
      {{"remove a child", [](RCfgObj* r) { return RemoveChildAt(r, "", 1); }}, false},
  };
  for (const Case& c : cases) {
    const Edit& edit = c.edit;
    SCOPED_TRACE(edit.what);
    RCfgObj* built = Build();
    int32_t expectedResult = edit.apply(built);
    std::string edited = test::Describe(built);
    built->Release();
    // A child whose name could not be copied is added all the same.
    std::string nameless = edited;
    if (std::size_t at = nameless.find("more["); at != std::string::npos) {
      nameless.replace(at, 4, "<null>");
    }
    long failures = test::FailEachAllocation([&](test::AllocationStep& step) {
      RCfgObj* root = Load();
      ASSERT_NE(root, nullptr);
      std::string before = test::Describe(root);
      int32_t result = step.Armed([&] { return edit.apply(root); });
      if (step.failed() && result == 0) {
        EXPECT_EQ(test::Describe(root), nameless);
      } else if (step.failed()) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(test::Describe(root), before);
      } else {
        EXPECT_EQ(result, expectedResult);
        EXPECT_EQ(test::Describe(root), edited);
      }
      ExpectParentLinks(CfgObj::FromReader(root));
      root->Release();
    });
    EXPECT_EQ(failures > 0, c.allocates);
  }
}

}  // namespace
}  // namespace nodus
