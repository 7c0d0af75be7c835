// The configuration node through the module, as components use it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/module.h"

namespace nodus::test {
namespace {

RCfgObj* ReaderOf(CfgUnknown* node) {
  void* out = nullptr;
  return node->QueryInterface(CFGSVR_ID_RCFGOBJ, &out) == 1 ? static_cast<RCfgObj*>(out) : nullptr;
}

WCfgObj* WriterOf(CfgUnknown* node) {
  void* out = nullptr;
  return node->QueryInterface(CFGSVR_ID_WCFGOBJ, &out) == 1 ? static_cast<WCfgObj*>(out) : nullptr;
}

// A root made by the maker, released at the end of the test.
class Tree {
 public:
  explicit Tree(const char* name) : writer_(Module::Maker()->CreateCfgObj(name)) {}
  ~Tree() {
    if (writer_) writer_->Release();
  }
  WCfgObj* w() const { return writer_; }
  RCfgObj* r() const { return ReaderOf(writer_); }

 private:
  WCfgObj* writer_;
};

std::vector<std::string> AttrNames(RCfgObj* node) {
  std::vector<std::string> names;
  for (int32_t i = 0; const char* name = node->GetAttrName(i); ++i) names.push_back(name);
  return names;
}

std::vector<std::string> ChildNames(RCfgObj* node) {
  std::vector<std::string> names;
  for (RCfgObj* c = node->GetFirstChild(); c; c = c->GetNextSibling())
    names.push_back(c->GetName());
  return names;
}

TEST(Node, FreshNodeIsEmpty) {
  Tree t("cfg");
  RCfgObj* r = t.r();
  EXPECT_STREQ(r->GetName(), "cfg");
  EXPECT_EQ(r->GetFirstChild(), nullptr);
  EXPECT_EQ(r->GetNextSibling(), nullptr);
  EXPECT_EQ(r->GetAttrName(0), nullptr);
  EXPECT_EQ(r->GetText(), nullptr);
  EXPECT_EQ(r->FindChild(""), r);
  EXPECT_EQ(r->FindChild("/"), r);
  EXPECT_EQ(r->FindChild("cfg"), nullptr);
  EXPECT_EQ(r->FindChild(nullptr), nullptr);
}

TEST(Node, InterfacesShareOneCount) {
  Tree t("n");
  WCfgObj* w = t.w();
  RCfgObj* r = t.r();
  EXPECT_NE(static_cast<void*>(w), static_cast<void*>(r));
  // Either facet answers either id with the same pointers, and adds nothing.
  EXPECT_EQ(ReaderOf(r), r);
  EXPECT_EQ(WriterOf(r), w);
  EXPECT_EQ(WriterOf(w), w);
  void* out = &out;
  EXPECT_EQ(r->QueryInterface("com.corvane.nodus.config", &out), 0);
  EXPECT_EQ(out, nullptr);
  out = &out;
  EXPECT_EQ(w->QueryInterface(nullptr, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(w->QueryInterface(CFGSVR_ID_RCFGOBJ, nullptr), 0);
  EXPECT_EQ(r->AddRef(), 2);
  EXPECT_EQ(w->AddRef(), 3);
  WCfgObj* writer = r->GetWriter();
  EXPECT_EQ(writer, w);
  EXPECT_EQ(writer->Release(), 3);
  EXPECT_EQ(r->Release(), 2);
  EXPECT_EQ(w->Release(), 1);
}

TEST(Node, AttributesKeepOrderAndReplaceInPlace) {
  Tree t("n");
  WCfgObj* w = t.w();
  RCfgObj* r = t.r();
  EXPECT_EQ(w->SetAttr("a", "1"), 0);
  EXPECT_EQ(w->SetAttr("b", "2"), 0);
  EXPECT_EQ(w->SetAttr("c", "3"), 0);
  EXPECT_EQ(AttrNames(r), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(r->GetAttrName(3), nullptr);
  EXPECT_EQ(r->GetAttrName(-1), nullptr);
  EXPECT_EQ(w->SetAttr("b", "two"), 0);
  EXPECT_EQ(AttrNames(r), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_STREQ(r->GetAttrValue("b"), "two");
  // A value may be the node's own string.
  EXPECT_EQ(w->SetAttr("c", r->GetAttrValue("b")), 0);
  EXPECT_STREQ(r->GetAttrValue("c"), "two");
  EXPECT_EQ(w->SetAttr("e", ""), 0);
  EXPECT_STREQ(r->GetAttrValue("e"), "");
  EXPECT_EQ(r->GetAttrValue("z"), nullptr);
  EXPECT_EQ(r->GetAttrValue(""), nullptr);
  EXPECT_EQ(r->GetAttrValue(nullptr), nullptr);
  EXPECT_EQ(r->GetAttrValue("A"), nullptr);
}

TEST(Node, UnusableAttributeNamesAreRefused) {
  Tree t("n");
  WCfgObj* w = t.w();
  RCfgObj* r = t.r();
  struct Case {
    const char* name;
    const char* value;
    int32_t set;
    int32_t remove;
  };
  const Case cases[] = {
      {nullptr, "v", -1, -1}, {"", "v", -1, -1}, {" ", "v", -1, -1}, {"   ", "v", -1, -1},
      {"k", nullptr, -1, 1},  {"\t", "v", 0, 0}, {" k ", "v", 0, 0}, {"k", "v", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? std::string("'") + c.name + "'" : "null");
    EXPECT_EQ(w->SetAttr(c.name, c.value), c.set);
    if (c.set == 0) {
      EXPECT_STREQ(r->GetAttrValue(c.name), c.value);
    }
    EXPECT_EQ(w->RemoveAttr(c.name), c.remove);
  }
  EXPECT_EQ(r->GetAttrName(0), nullptr);
}

// After each removal, the list answers by index and by name, and a new
// attribute lands at the end.
TEST(Node, RemoveAttrKeepsTheListWhole) {
  struct Case {
    std::vector<std::string> initial;
    std::string removed;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, "a", {"b", "c", "new"}},
      {{"a", "b", "c"}, "b", {"a", "c", "new"}},
      {{"a", "b", "c"}, "c", {"a", "b", "new"}},
      {{"a"}, "a", {"new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed + " of " + std::to_string(c.initial.size()));
    Tree t("n");
    for (const std::string& name : c.initial)
      ASSERT_EQ(t.w()->SetAttr(name.c_str(), name.c_str()), 0);
    EXPECT_EQ(t.w()->RemoveAttr(c.removed.c_str()), 0);
    EXPECT_EQ(t.w()->RemoveAttr(c.removed.c_str()), 1);
    EXPECT_EQ(t.r()->GetAttrValue(c.removed.c_str()), nullptr);
    EXPECT_EQ(t.w()->SetAttr("new", "v"), 0);
    EXPECT_EQ(AttrNames(t.r()), c.after);
    int32_t last = static_cast<int32_t>(c.after.size()) - 1;
    EXPECT_STREQ(t.r()->GetAttrName(last), "new");
    EXPECT_EQ(t.r()->GetAttrName(last + 1), nullptr);
    EXPECT_STREQ(t.r()->GetAttrValue("new"), "v");
  }
  Tree empty("n");
  EXPECT_EQ(empty.w()->RemoveAttr("x"), 1);
}

// Thousands of attributes set, replaced and removed in a scrambled order,
// checked against a plain list after every step: order of first setting,
// values, lookups of absent names, and names read in any order.
TEST(Node, ManyAttributesAgainstAList) {
  Tree tree("n");
  std::vector<std::pair<std::string, std::string>> model;
  uint32_t state = 7;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  for (int step = 0; step < 20000; ++step) {
    std::string name = "k" + std::to_string(next() % 3000);
    auto it =
        std::find_if(model.begin(), model.end(), [&](const auto& a) { return a.first == name; });
    if (next() % 4 == 0) {
      ASSERT_EQ(tree.w()->RemoveAttr(name.c_str()), it == model.end() ? 1 : 0);
      if (it != model.end()) model.erase(it);
    } else {
      std::string value = std::to_string(step);
      ASSERT_EQ(tree.w()->SetAttr(name.c_str(), value.c_str()), 0);
      if (it == model.end()) {
        model.emplace_back(name, value);
      } else {
        it->second = value;
      }
    }
    std::string probe = "k" + std::to_string(next() % 3000);
    auto found =
        std::find_if(model.begin(), model.end(), [&](const auto& a) { return a.first == probe; });
    const char* value = tree.r()->GetAttrValue(probe.c_str());
    ASSERT_EQ(value != nullptr, found != model.end()) << probe;
    if (value) {
      ASSERT_EQ(found->second, value);
    }
    if (step % 1000 == 999) {
      ASSERT_EQ(tree.r()->GetAttrName(static_cast<int32_t>(model.size())), nullptr);
      for (std::size_t i = model.size(); i-- > 0;) {
        ASSERT_STREQ(tree.r()->GetAttrName(static_cast<int32_t>(i)), model[i].first.c_str());
      }
      std::vector<std::string> names = AttrNames(tree.r());
      ASSERT_EQ(names.size(), model.size());
      for (std::size_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(names[i], model[i].first);
        ASSERT_STREQ(tree.r()->GetAttrValue(names[i].c_str()), model[i].second.c_str());
      }
    }
  }
  EXPECT_GT(model.size(), 1000u);
}

TEST(Node, TextRules) {
  struct Case {
    const char* text;
    int32_t len;
    const char* stored;  // null: the node has no text afterwards
  };
  const Case cases[] = {
      {"value", 0, "value"}, {"value", 3, "val"},   {" \t\r\n ", 0, nullptr}, {"  x\n", 0, "  x\n"},
      {"\v", 0, "\v"},       {"\f", 0, "\f"},       {"abc", -1, nullptr},     {"", 0, nullptr},
      {nullptr, 0, nullptr}, {"  x  ", 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? std::string("'") + c.text + "' " + std::to_string(c.len) : "null");
    Tree t("n");
    t.w()->SetText("old", 0);
    EXPECT_EQ(t.w()->SetText(c.text, c.len), 0);
    if (c.stored) {
      EXPECT_STREQ(t.r()->GetText(), c.stored);
    } else {
      EXPECT_EQ(t.r()->GetText(), nullptr);
    }
  }
  // The node's own text, shortened.
  Tree t("n");
  t.w()->SetText("abcdef", 0);
  EXPECT_EQ(t.w()->SetText(t.r()->GetText(), 2), 0);
  EXPECT_STREQ(t.r()->GetText(), "ab");
}

TEST(Node, ChildrenInOrderAndAddRef) {
  Tree t("root");
  WCfgObj* a = t.w()->AddChild("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(t.w()->AddChild(nullptr), nullptr);
  t.w()->AddChild("b");
  t.w()->AddChild("a");
  t.w()->AddChild("");
  EXPECT_EQ(ChildNames(t.r()), (std::vector<std::string>{"a", "b", "a", ""}));
  // The tree's reference and ours.
  EXPECT_EQ(a->AddRef(), 2);
  EXPECT_EQ(a->Release(), 1);
  EXPECT_EQ(t.r()->GetFirstChild(), ReaderOf(a));
}

// root
//   a          (k=first)
//     x
//   a
//     x
//       y      (k=deep)
//     z
//   ""         (empty name)
//     e
//   b
TEST(Node, FindChildPaths) {
  Tree t("root");
  WCfgObj* a1 = t.w()->AddChild("a");
  a1->SetAttr("k", "first");
  a1->AddChild("x");
  WCfgObj* a2 = t.w()->AddChild("a");
  a2->AddChild("x")->AddChild("y")->SetAttr("k", "deep");
  a2->AddChild("z");
  t.w()->AddChild("")->AddChild("e");
  t.w()->AddChild("b");
  RCfgObj* r = t.r();
  RCfgObj* first = r->GetFirstChild();
  struct Case {
    const char* path;
    const char* name;  // null: nothing found
    const char* k;     // the attribute k of the node found, when it has one
  };
  const Case cases[] = {
      {"a", "a", "first"},           {"/a", "a", "first"},       {"a/", "a", "first"},
      {"/a/", "a", "first"},         {"a/x/y", "y", "deep"},     {"/a/x/y/", "y", "deep"},
      {"a/z", "z", nullptr},         {"b", "b", nullptr},        {"/e", nullptr, nullptr},
      {"//e", "e", nullptr},         {"a//x", nullptr, nullptr}, {"c", nullptr, nullptr},
      {"a/x/y/q", nullptr, nullptr}, {"A", nullptr, nullptr},    {"root", nullptr, nullptr},
      {"a/x/", "x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RCfgObj* found = r->FindChild(c.path);
    if (!c.name) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->GetName(), c.name);
    if (c.k) {
      EXPECT_STREQ(found->GetAttrValue("k"), c.k);
    }
  }
  // Relative to the node it is asked of; "a/x" under the first "a" is its x.
  EXPECT_EQ(r->FindChild("a/x"), first->GetFirstChild());
  EXPECT_EQ(first->FindChild("x"), first->GetFirstChild());
  EXPECT_EQ(first->FindChild(""), first);
}

TEST(Node, RemoveChildRefusesWhatIsNotAChild) {
  Tree t("root");
  WCfgObj* a = t.w()->AddChild("a");
  WCfgObj* grandchild = a->AddChild("g");
  t.w()->AddChild("b");
  Tree other("other");
  Tree lonely("lonely");
  // The WCfgObj that AddChild gave is not the pointer the list holds.
  EXPECT_EQ(t.w()->RemoveChild(reinterpret_cast<RCfgObj*>(a)), -1);
  EXPECT_EQ(t.w()->RemoveChild(ReaderOf(grandchild)), -1);
  EXPECT_EQ(t.w()->RemoveChild(t.r()), -1);
  EXPECT_EQ(t.w()->RemoveChild(nullptr), -1);
  EXPECT_EQ(t.w()->RemoveChild(other.r()), -1);
  EXPECT_EQ(lonely.w()->RemoveChild(t.r()->GetFirstChild()), -1);
  EXPECT_EQ(lonely.w()->RemoveChild(nullptr), -1);
  EXPECT_EQ(ChildNames(t.r()), (std::vector<std::string>{"a", "b"}));
}

TEST(Node, RemoveChildAtEveryPosition) {
  for (int position = 0; position < 3; ++position) {
    SCOPED_TRACE(position);
    Tree t("root");
    for (const char* name : {"a", "b", "c"}) t.w()->AddChild(name)->AddChild("inner");
    RCfgObj* victim = t.r()->GetFirstChild();
    for (int i = 0; i < position; ++i) victim = victim->GetNextSibling();
    EXPECT_EQ(t.w()->RemoveChild(victim), 0);
    std::vector<std::string> expected = {"a", "b", "c"};
    expected.erase(expected.begin() + position);
    EXPECT_EQ(ChildNames(t.r()), expected);
    // Appending after a removal at the tail still lands at the end.
    t.w()->AddChild("d");
    expected.push_back("d");
    EXPECT_EQ(ChildNames(t.r()), expected);
  }
}

TEST(Node, RemovedChildHeldByCallerStaysAlive) {
  Tree t("root");
  t.w()->AddChild("a");
  t.w()->AddChild("b")->AddChild("inner")->SetAttr("k", "v");
  t.w()->AddChild("c");
  RCfgObj* b = t.r()->FindChild("b");
  WCfgObj* held = b->GetWriter();
  EXPECT_EQ(t.w()->RemoveChild(b), 0);
  EXPECT_EQ(ChildNames(t.r()), (std::vector<std::string>{"a", "c"}));
  // A root of its own now, with its subtree.
  EXPECT_EQ(b->GetNextSibling(), nullptr);
  EXPECT_STREQ(b->FindChild("inner")->GetAttrValue("k"), "v");
  EXPECT_EQ(t.w()->RemoveChild(b), -1);
  EXPECT_EQ(held->Release(), 0);
}

// A caller that breaks the rule and keeps a reference past the root's last
// release holds a root of its own, which never reaches its freed parent.
TEST(Node, ChildOutlivingItsParentBecomesARoot) {
  WCfgObj* root = Module::Maker()->CreateCfgObj("root");
  root->AddChild("a");
  WCfgObj* b = root->AddChild("b");
  b->AddChild("inner");
  root->AddChild("c");
  b->AddRef();
  EXPECT_EQ(root->Release(), 0);
  RCfgObj* r = ReaderOf(b);
  EXPECT_EQ(r->GetNextSibling(), nullptr);
  EXPECT_STREQ(r->GetFirstChild()->GetName(), "inner");
  EXPECT_EQ(b->AddChild("more") != nullptr, true);
  EXPECT_EQ(b->Release(), 0);
}

// A child released by a caller who held no reference of their own (another
// broken rule) leaves the list rather than dangling in it.
TEST(Node, OverReleasedChildLeavesItsList) {
  Tree t("root");
  t.w()->AddChild("a");
  WCfgObj* b = t.w()->AddChild("b");
  t.w()->AddChild("c");
  EXPECT_EQ(b->Release(), 0);
  EXPECT_EQ(ChildNames(t.r()), (std::vector<std::string>{"a", "c"}));
  t.w()->AddChild("d");
  EXPECT_EQ(ChildNames(t.r()), (std::vector<std::string>{"a", "c", "d"}));
}

TEST(Node, MillionChildrenBuiltFoundAndReleased) {
  WCfgObj* root = Module::Maker()->CreateCfgObj("root");
  constexpr int kChildren = 1000000;
  for (int i = 0; i < kChildren; ++i) ASSERT_NE(root->AddChild("item"), nullptr);
  root->AddChild("last")->SetAttr("k", "v");
  RCfgObj* r = ReaderOf(root);
  // The match lies after a million children with the same first segment.
  ASSERT_NE(r->FindChild("last"), nullptr);
  EXPECT_EQ(r->FindChild("item/x"), nullptr);
  EXPECT_EQ(root->Release(), 0);
}

TEST(Node, ChainHundredThousandDeep) {
  constexpr int kDepth = 100000;
  WCfgObj* root = Module::Maker()->CreateCfgObj("n");
  WCfgObj* w = root;
  std::string path;
  for (int i = 0; i < kDepth; ++i) {
    w = w->AddChild("n");
    ASSERT_NE(w, nullptr);
    path += "/n";
  }
  w->SetText("bottom", 0);
  RCfgObj* r = ReaderOf(root);
  RCfgObj* bottom = r->FindChild(path.c_str());
  ASSERT_NE(bottom, nullptr);
  EXPECT_STREQ(bottom->GetText(), "bottom");
  // One segment too many: the search backtracks all the way up.
  EXPECT_EQ(r->FindChild((path + "/n").c_str()), nullptr);
  EXPECT_EQ(root->Release(), 0);
}

}  // namespace
}  // namespace nodus::test
