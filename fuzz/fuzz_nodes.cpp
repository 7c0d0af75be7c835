// Node operations decoded from the input, run on a real tree and on a plain
// model of one at once: every result, and the whole tree after each step,
// must agree with the model. Reference counts are modelled too, so a node
// freed early shows up under AddressSanitizer and one never freed as a leak.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/cfgobjmaker.h"
#include "fuzz_check.h"
#include "support/trees.h"

namespace {

using nodus::fuzz::Reader;

// Bounds that keep one input quick; larger trees exercise nothing new.
constexpr std::size_t kMaxOperations = 512;
constexpr std::size_t kMaxNodes = 256;

// Few names, so that lookups and replacements collide often.
const char* const kNames[] = {"a", "b", "c", "", "a b"};
const char* const kAttrNames[] = {"x", "y", "z", "", " ", "  x"};
// Distinct attribute names beyond those, enough for a node to need its index.
constexpr int kMoreAttrNames = 64;

struct Input : nodus::fuzz::ByteReader {
  std::string AttrName() {
    uint8_t b = Byte();
    return b < 128 ? kAttrNames[b % 6] : "k" + std::to_string(b % kMoreAttrNames);
  }
  std::string Text() {
    std::size_t length = Byte() % 8;
    std::string text;
    // No NUL: every string goes in as a C string.
    for (std::size_t i = 0; i < length; ++i) {
      char c = static_cast<char>(Byte());
      text += c ? c : 'n';
    }
    return text;
  }
};

struct Model {
  WCfgObj* real = nullptr;
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::optional<std::string> text;
  std::vector<Model*> children;
  Model* parent = nullptr;
  int refs = 1;  // the tree's (or, for the root, the creator's)
  bool alive = true;
};

struct World {
  std::vector<std::unique_ptr<Model>> pool;
  Model* root = nullptr;

  Model* Add(WCfgObj* real, const std::string& name, Model* parent) {
    pool.push_back(std::make_unique<Model>());
    Model* m = pool.back().get();
    m->real = real;
    m->name = name;
    m->parent = parent;
    if (parent) parent->children.push_back(m);
    return m;
  }

  // Drops one reference; at zero the node and, of its children, those whose
  // last reference was the tree's go with it.
  void Unref(Model* m) {
    if (--m->refs > 0) return;
    m->alive = false;
    for (Model* c : m->children) {
      c->parent = nullptr;
      Unref(c);
    }
    m->children.clear();
  }

  // Nodes of the main tree, depth first.
  std::vector<Model*> InTree() const {
    std::vector<Model*> out;
    std::vector<Model*> stack{root};
    while (!stack.empty()) {
      Model* m = stack.back();
      stack.pop_back();
      out.push_back(m);
      for (auto it = m->children.rbegin(); it != m->children.rend(); ++it) stack.push_back(*it);
    }
    return out;
  }
};

bool UsableAttrName(const std::string& name) {
  return name.find_first_not_of(' ') != std::string::npos;
}

bool Blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The model's own description, in the form of test::Describe.
std::string Describe(const Model* m) {
  auto quote = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  std::string out = m->name + "[";
  for (std::size_t i = 0; i < m->attrs.size(); ++i) {
    if (i) out += ' ';
    out += m->attrs[i].first + "=" + quote(m->attrs[i].second);
  }
  out += "]";
  if (m->text || !m->children.empty()) {
    out += "{";
    if (m->text) out += quote(*m->text);
    for (const Model* c : m->children) out += " " + Describe(c);
    out += "}";
  }
  return out;
}

// Splits a path the way lookups read it: one optional '/' before each
// segment; "" and "/" left over end it.
std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  auto atEnd = [&] { return at == path.size() || (path[at] == '/' && at + 1 == path.size()); };
  while (!atEnd()) {
    if (path[at] == '/') ++at;
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    out.push_back(path.substr(at, end - at));
    at = end;
  }
  return out;
}

const Model* Find(const Model* m, const std::vector<std::string>& segments, std::size_t i) {
  if (i == segments.size()) return m;
  for (const Model* c : m->children) {
    if (c->name != segments[i]) continue;
    if (const Model* found = Find(c, segments, i + 1)) return found;
  }
  return nullptr;
}

// A tree as a load builds it: its nodes and strings live in the load's own
// memory, which edits, removals and held references must all respect.
const char kLoaded[] =
    "<root k=\"1\"><a x=\"1\">t<b/></a><b y=\"\"><a/></b><c>u</c><a z=\"q\">v<a/></a></root>";

// The model of a loaded subtree, read off the real one.
Model* Mirror(World& world, RCfgObj* node, Model* parent) {
  void* out = nullptr;
  CHECK(node->QueryInterface(CFGSVR_ID_WCFGOBJ, &out) == 1);
  Model* m = world.Add(static_cast<WCfgObj*>(out), node->GetName(), parent);
  for (int32_t i = 0; const char* name = node->GetAttrName(i); ++i) {
    m->attrs.emplace_back(name, node->GetAttrValue(name));
  }
  if (const char* text = node->GetText()) m->text = text;
  for (RCfgObj* c = node->GetFirstChild(); c; c = c->GetNextSibling()) Mirror(world, c, m);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static nodus::CfgObjMaker maker;
  Input in{{data, size}};
  World world;
  // The first byte chooses a tree made node by node or one that a load built.
  if (in.Byte() % 2) {
    RCfgObj* loaded = maker.LoadFromBuffer(kLoaded, sizeof kLoaded - 1, "");
    CHECK(loaded);
    world.root = Mirror(world, loaded, nullptr);
  } else {
    world.root = world.Add(maker.CreateCfgObj("root"), "root", nullptr);
  }
  CHECK(world.root->real);
  std::vector<Model*> held;  // references taken with GetWriter
  for (std::size_t step = 0; step < kMaxOperations && !in.Done(); ++step) {
    std::vector<Model*> nodes = world.InTree();
    Model* m = nodes[in.Byte() % nodes.size()];
    WCfgObj* w = m->real;
    switch (in.Byte() % 8) {
      case 0: {  // set an attribute
        std::string name = in.AttrName();
        std::string value = in.Text();
        int32_t result = w->SetAttr(name.c_str(), value.c_str());
        if (!UsableAttrName(name)) {
          CHECK(result == -1);
          break;
        }
        CHECK(result == 0);
        bool replaced = false;
        for (auto& attr : m->attrs) {
          if (attr.first == name) attr.second = value, replaced = true;
        }
        if (!replaced) m->attrs.emplace_back(name, value);
        break;
      }
      case 1: {  // remove an attribute
        std::string name = in.AttrName();
        int32_t result = w->RemoveAttr(name.c_str());
        if (!UsableAttrName(name)) {
          CHECK(result == -1);
          break;
        }
        std::size_t before = m->attrs.size();
        for (std::size_t i = 0; i < m->attrs.size(); ++i) {
          if (m->attrs[i].first == name) m->attrs.erase(m->attrs.begin() + static_cast<long>(i));
        }
        CHECK(result == (m->attrs.size() < before ? 0 : 1));
        break;
      }
      case 2: {  // add a child
        if (world.pool.size() >= kMaxNodes) break;
        const char* name = kNames[in.Byte() % 5];
        WCfgObj* child = w->AddChild(name);
        CHECK(child);
        world.Add(child, name, m);
        break;
      }
      case 3: {  // remove a child, or try to remove a node that is not one
        uint8_t pick = in.Byte();
        if (m->children.empty() || pick % 4 == 0) {
          Model* other = nodes[pick % nodes.size()];
          if (other->parent == m) break;
          CHECK(w->RemoveChild(Reader(other->real)) == -1);
          break;
        }
        std::size_t index = pick % m->children.size();
        Model* child = m->children[index];
        CHECK(w->RemoveChild(Reader(child->real)) == 0);
        m->children.erase(m->children.begin() + static_cast<long>(index));
        child->parent = nullptr;
        world.Unref(child);
        break;
      }
      case 4: {  // find
        std::string path;
        std::size_t segments = in.Byte() % 4;
        if (in.Byte() % 2) path += '/';
        for (std::size_t i = 0; i < segments; ++i) {
          if (i) path += '/';
          path += kNames[in.Byte() % 5];
        }
        if (in.Byte() % 4 == 0) path += '/';
        const Model* expected = Find(m, Segments(path), 0);
        RCfgObj* found = Reader(w)->FindChild(path.c_str());
        CHECK(found == (expected ? Reader(expected->real) : nullptr));
        break;
      }
      case 5: {  // set the text
        std::string text = in.Text();
        uint8_t cut = in.Byte() % 4;
        int32_t len = cut == 0 ? 0 : static_cast<int32_t>(text.size() * cut / 4);
        std::string stored = len == 0 ? text : text.substr(0, static_cast<std::size_t>(len));
        CHECK(w->SetText(text.c_str(), len) == 0);
        if (Blank(stored)) {
          m->text.reset();
        } else {
          m->text = stored;
        }
        break;
      }
      case 6: {  // hold a reference
        WCfgObj* writer = Reader(w)->GetWriter();
        CHECK(writer == w);
        ++m->refs;
        held.push_back(m);
        break;
      }
      case 7: {  // release a held reference
        if (held.empty()) break;
        std::size_t index = in.Byte() % held.size();
        Model* h = held[index];
        held.erase(held.begin() + static_cast<long>(index));
        int32_t count = h->real->Release();
        world.Unref(h);
        CHECK(count == h->refs);
        break;
      }
    }
    CHECK(nodus::test::Describe(Reader(world.root->real)) == Describe(world.root));
  }
  for (Model* h : held) {
    // Nodes removed from the tree while held are roots of their own now.
    CHECK(h->alive);
    CHECK(nodus::test::Describe(Reader(h->real)) == Describe(h));
    CHECK(h->real->Release() == h->refs - 1);
    world.Unref(h);
  }
  CHECK(world.root->real->Release() == 0);
  return 0;
}
