// The XML writers. Both walk the tree with a parent stack of their own, never
// by recursion, so a chain of a hundred thousand levels cannot exhaust the
// thread's stack; both escape what XML would otherwise misread, so that every
// document written can be read back into the same tree.
#include "config/xmlwriter.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "config/attrindex.h"
#include "config/cfgobj.h"
#include "config/xmlescape.h"
#include "platform/crt/alloc.h"
#include "platform/crt/bytes.h"
#include "platform/crt/codepage.h"
#include "platform/crt/keyedhash.h"
#include "platform/crt/replacefile.h"
#include "platform/sax/xmlrules.h"

namespace nodus {

static_assert(CFGSVR_MAX_DEPTH == sax::kMaxElementDepth,
              "the public nesting limit is the one the reader applies");

const char XmlHeaderEncoding[] = "GBK";

namespace {

using namespace xmlescape;

// A node without a name (its copy failed when it was made) is written with
// an empty one; so is an attribute whose value cannot be found.
inline const char* OrEmpty(const char* s) { return s ? s : ""; }

// --- What reads back --------------------------------------------------------

// A document is written only when our own reader takes it back as the same
// tree: these are the things it refuses. Most strings are plain ASCII, which
// Measure recognises as it scans them; only the others are looked at here.

constexpr std::size_t kNoColon = static_cast<std::size_t>(-1);
constexpr std::size_t kNotAName = static_cast<std::size_t>(-2);

std::size_t Utf8Length(char16_t unit) { return unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3; }

bool Is(const char* s, std::size_t n, const char* what) {
  return std::strlen(what) == n && std::memcmp(s, what, n) == 0;
}

// What the checks of one document find along the way.
struct ReadBack {
  // How many bytes more the reader's UTF-8 form of what was checked takes
  // than its GBK form here.
  std::size_t utf8Extra = 0;
  // At least as many as the distinct names the reader will count for the
  // start tags written so far: up to two for each name (its prefix and local
  // name) and one for each value that may be a namespace. Past half the
  // limit, a name is counted only when its copy is new to a small table:
  // the nodes of a loaded tree share the copies of their names, and one copy
  // always holds the same name. (Without memory for the table every name
  // goes on being counted.)
  static constexpr std::size_t kSeenNames = 64;
  std::size_t nameBound = 0;
  bool seeing = false;
  const char** seenNames = nullptr;

  ReadBack() = default;
  ReadBack(const ReadBack&) = delete;
  ReadBack& operator=(const ReadBack&) = delete;
  ~ReadBack() { crt::Free(seenNames); }

  // The names of one start tag with `attributes` attributes, read as
  // `Nodes` says.
  template <class Nodes>
  void CountNames(typename Nodes::Node node, std::size_t attributes) {
    if (__builtin_expect(!seeing, 1)) {
      nameBound += 2 + 3 * attributes;
      if (nameBound <= sax::kMaxDistinctNames / 2) return;
      seeing = true;
      seenNames = static_cast<const char**>(crt::Allocate(kSeenNames * sizeof(const char*)));
      if (seenNames) std::memset(static_cast<void*>(seenNames), 0, kSeenNames * sizeof(const char*));
      return;
    }
    if (!seenNames) {
      nameBound += 2 + 3 * attributes;
      return;
    }
    CountName(Nodes::Name(node));
    Nodes::Attributes(node, [&](const char* name, const char*) {
      // A declaration's value is a name too, whatever its attribute's name.
      if (name[0] == 'x') ++nameBound;
      CountName(name);
      return true;
    });
  }

  void CountName(const char* name) {
    const char*& seen = seenNames[(reinterpret_cast<std::uintptr_t>(name) >> 3) % kSeenNames];
    if (seen == name) return;
    seen = name;
    nameBound += 2;
  }

  // Every byte of the `n` at `s` belongs to a GBK character that XML 1.0
  // can carry and that reads back as the same bytes. Out of line, as the
  // rare case it is.
  __attribute__((noinline)) bool Text(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n;) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
        ++i;
        continue;
      }
      char16_t unit;
      std::size_t k = crt::DecodeGbkChar(s + i, n - i, &unit);
      if (k == 0 || !sax::IsXmlChar(unit)) return false;
      utf8Extra += Utf8Length(unit) - k;
      i += k;
    }
    return true;
  }

  // The `n` bytes at `s` are a name without a colon, within the reader's
  // length limit.
  bool NamePart(const char* s, std::size_t n) {
    std::size_t utf8 = 0;
    for (std::size_t i = 0; i < n;) {
      char16_t unit;
      std::size_t k = crt::DecodeGbkChar(s + i, n - i, &unit);
      if (k == 0 || !(i == 0 ? sax::IsNameStartChar(unit) : sax::IsNameChar(unit))) return false;
      utf8 += Utf8Length(unit);
      i += k;
    }
    utf8Extra += utf8 - n;
    return n > 0 && utf8 <= sax::kMaxNamePartBytes;
  }

  // Whether the `n` bytes at `s` are a name the reader takes with
  // namespaces on: one part, or two around a single colon. Where the colon
  // is, or kNoColon; kNotAName when it is no such name. The answer is
  // returned rather than stored, so that callers keep theirs in a register.
  __attribute__((noinline)) std::size_t Name(const char* s, std::size_t n) {
    const void* found = std::memchr(s, ':', n);
    if (!found) return NamePart(s, n) ? kNoColon : kNotAName;
    // No GBK trail byte is a colon, so the byte is one.
    std::size_t colon = static_cast<std::size_t>(static_cast<const char*>(found) - s);
    return NamePart(s, colon) && NamePart(s + colon + 1, n - colon - 1) ? colon : kNotAName;
  }
};

// The namespace name that `prefix` (`n` bytes) stands for at `node`, read as
// `Nodes` says, with `open` its open ancestors; null when it is not
// declared there.
template <class Nodes>
const char* NamespaceOf(typename Nodes::Node node, const typename Nodes::Stack& open,
                        const char* prefix, std::size_t n) {
  if (Is(prefix, n, "xml")) return sax::kXmlNamespace;
  // The name of its declaration: "xmlns:" and the prefix.
  constexpr std::size_t kShort = 64;
  char shortName[kShort];
  char* name = n + 7 <= kShort ? shortName : static_cast<char*>(crt::Allocate(n + 7));
  if (!name) return nullptr;
  std::memcpy(name, "xmlns:", 6);
  std::memcpy(name + 6, prefix, n);
  name[n + 6] = '\0';
  const char* uri = Nodes::Value(node, name);
  if (!uri) {
    open.AnyOpen(node, [&](typename Nodes::Node above) {
      uri = Nodes::Value(above, name);
      return uri != nullptr;
    });
  }
  if (name != shortName) crt::Free(name);
  return uri;
}

// What one attribute, whose name has its colon at `colon`, means for the
// reader: a declaration it accepts, or an attribute whose prefix is bound.
// Counts those of the latter in *prefixed.
template <class Nodes>
bool CheckAttribute(typename Nodes::Node node, const typename Nodes::Stack& open, const char* name,
                    std::size_t colon, const char* value, int* prefixed) {
  if (colon == kNoColon) {
    return name[0] != 'x' || std::strcmp(name, "xmlns") != 0 ||
           sax::IsNamespaceName(value, std::strlen(value), false);
  }
  if (!Is(name, colon, "xmlns")) {
    ++*prefixed;
    return NamespaceOf<Nodes>(node, open, name, colon) != nullptr;
  }
  const char* declared = name + colon + 1;
  std::size_t valueLength = std::strlen(value);
  // "xml" is bound for good, and "xmlns" cannot be bound at all.
  if (std::strcmp(declared, "xml") == 0) return Is(value, valueLength, sax::kXmlNamespace);
  return std::strcmp(declared, "xmlns") != 0 && sax::IsNamespaceName(value, valueLength, true);
}

// The name an attribute has once loaded: its local name.
const char* LocalName(const char* name) {
  const char* colon = std::strchr(name, ':');
  return colon ? colon + 1 : name;
}

// No two attributes of `node` that are not declarations share a local name:
// a load, which drops prefixes, would keep only one of them. A few are
// compared in pairs; more go through a set of the names seen, which is
// linear (and, without memory for it, the pairs serve).
template <class Nodes>
bool DistinctLocalNames(typename Nodes::Node node) {
  constexpr std::size_t kComparedInPairs = 16;
  auto isDeclaration = [](const char* name) { return std::strncmp(name, "xmlns:", 6) == 0; };
  std::size_t count = 0;
  Nodes::Attributes(node, [&](const char* name, const char*) {
    count += isDeclaration(name) ? 0 : 1;
    return true;
  });
  crt::KeyedSet seen;
  if (count > kComparedInPairs && seen.Reserve(count)) {
    return Nodes::Attributes(node, [&](const char* name, const char*) {
      if (isDeclaration(name)) return true;
      const char* local = LocalName(name);
      return seen.Add(0, local, std::strlen(local), name) == nullptr;
    });
  }
  int index = 0;
  return Nodes::Attributes(node, [&](const char* name, const char*) {
    int mine = index++;
    if (isDeclaration(name)) return true;
    const char* local = LocalName(name);
    bool distinct = true;
    int other = 0;
    // Against each attribute before it.
    Nodes::Attributes(node, [&](const char* earlier, const char*) {
      if (other++ == mine) return false;
      distinct = isDeclaration(earlier) || std::strcmp(LocalName(earlier), local) != 0;
      return distinct;
    });
    return distinct;
  });
}

// Writes the start tag of `node` at `depth` below the document element, up
// to and without its closing ">" or "/>", through `out`, which offers
// Put(bytes, n), PutEscaped<rule, watch>(s), PutName<rule>(s, &colon),
// Position() and its ReadBack `check`; false when the output failed or the
// reader would not take the tag back.
template <class Nodes, const EscapeRule& nameRule, class Out>
bool PutStartTag(Out& out, typename Nodes::Node node, std::size_t depth,
                 const typename Nodes::Stack& open) {
  if (depth >= static_cast<std::size_t>(sax::kMaxElementDepth)) return false;
  std::size_t start = out.Position();
  std::size_t extra = out.check.utf8Extra;
  const char* name = Nodes::Name(node);
  std::size_t colon;
  if (!out.Put("<", 1) || !out.template PutName<nameRule>(name, &colon)) return false;
  if (colon != kNoColon && !NamespaceOf<Nodes>(node, open, name, colon)) return false;
  int prefixed = 0;
  std::size_t attributes = 0;
  bool written = Nodes::Attributes(node, [&](const char* attrName, const char* value) {
    ++attributes;
    std::size_t attrColon;
    // Most attribute names have no prefix and are no declaration.
    return out.Put(" ", 1) && out.template PutName<nameRule>(attrName, &attrColon) &&
           ((attrColon == kNoColon && attrName[0] != 'x') ||
            CheckAttribute<Nodes>(node, open, attrName, attrColon, value, &prefixed)) &&
           out.Put("=\"", 2) && out.template PutEscaped<kAttrRule, Watch::kText>(value) &&
           out.Put("\"", 1);
  });
  if (!written || (prefixed > 0 && !DistinctLocalNames<Nodes>(node))) return false;
  out.check.template CountNames<Nodes>(node, attributes);
  // The closing "/>" is a piece of the tag too.
  return out.Position() - start + 2 + (out.check.utf8Extra - extra) <= sax::kMaxStartTagBytes;
}

// The checked form of a name or text that Measure found suspect.
template <Watch watch>
inline bool Accepted(ReadBack& check, const char* s, const Extent& extent, std::size_t* colon) {
  if (watch == Watch::kText) return __builtin_expect(!extent.suspect, 1) || check.Text(s, extent.length);
  if (watch == Watch::kName) {
    if (__builtin_expect(!extent.suspect, 1)) {
      *colon = kNoColon;
      return true;
    }
    *colon = check.Name(s, extent.length);
    return *colon != kNotAName;
  }
  return true;
}

// --- Distinct names -------------------------------------------------------

// The distinct strings a load of the tree interns, as the reader counts them
// against sax::kMaxDistinctNames: the parts of element and attribute names
// and the namespace names of declarations, less the three the parser holds
// from the start. Strings are compared as they are held here: GBK becomes
// UTF-8 one to one, and a namespace name, which the parser keeps with each
// '&' as "&#38;", can equal a name only if it holds no '&'. Used as the
// `out` of WalkElement, it writes nothing and stops the walk once there are
// too many names (or no memory for them).
class NameCount {
 public:
  NameCount() = default;
  NameCount(const NameCount&) = delete;
  NameCount& operator=(const NameCount&) = delete;
  ~NameCount() { crt::Free(slots_); }

  bool over() const { return count_ > sax::kMaxDistinctNames; }

  template <class Nodes>
  bool StartTag(typename Nodes::Node node, std::size_t, const typename Nodes::Stack&) {
    if (!AddName(Nodes::Name(node))) return false;
    return Nodes::Attributes(node, [&](const char* name, const char* value) {
      if (!AddName(name)) return false;
      bool declaration = name[0] == 'x' && std::strncmp(name, "xmlns", 5) == 0 &&
                         (name[5] == '\0' || name[5] == ':');
      return !declaration || Add(value, std::strlen(value));
    });
  }
  bool Literal(const char*, std::size_t) { return true; }
  bool Text(const char*) { return true; }
  template <class Nodes>
  bool EndTag(typename Nodes::Node, std::size_t, bool) {
    return true;
  }

 private:
  struct Slot {
    const char* s;  // null: free
    std::size_t n;
    uint64_t hash;
  };

  // A name's parts: prefix and local name, or the name alone. The nodes of
  // a tree mostly share the copies of their names, so a name met a moment
  // ago is usually found by its address alone.
  bool AddName(const char* name) {
    const char*& recent = recent_[(reinterpret_cast<std::uintptr_t>(name) >> 4) % kRecent];
    if (recent == name) return true;
    // One pass for the length and the colon: most names are a few bytes.
    std::size_t n = 0;
    std::size_t colon = kNoColon;
    for (char c; (c = name[n]) != '\0'; ++n) {
      if (c == ':' && colon == kNoColon) colon = n;
    }
    bool added = colon == kNoColon ? Add(name, n)
                                   : Add(name, colon) && Add(name + colon + 1, n - colon - 1);
    if (added) recent = name;
    return added;
  }

  static bool Same(const char* a, const char* b, std::size_t n) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  // The three names the parser holds before any document.
  static bool Preset(const char* s, std::size_t n) {
    static const std::size_t kXmlNamespaceLength = std::strlen(sax::kXmlNamespace);
    return (n == 3 && std::memcmp(s, "xml", 3) == 0) ||
           (n == 5 && std::memcmp(s, "xmlns", 5) == 0) ||
           (n == kXmlNamespaceLength && std::memcmp(s, sax::kXmlNamespace, n) == 0);
  }

  bool Add(const char* s, std::size_t n) {
    if (Preset(s, n)) return true;
    if (2 * (count_ + 1) > capacity_ && !Grow()) return false;
    uint64_t hash = 14695981039346656037ull;
    for (std::size_t i = 0; i < n; ++i) {
      hash = (hash ^ static_cast<unsigned char>(s[i])) * 1099511628211ull;
    }
    for (std::size_t at = hash;; ++at) {
      Slot& slot = slots_[at & (capacity_ - 1)];
      if (!slot.s) {
        slot = Slot{s, n, hash};
        return ++count_ <= sax::kMaxDistinctNames;
      }
      // Names a load interned are shared, and are found by their address.
      if (slot.hash == hash && slot.n == n && (slot.s == s || Same(slot.s, s, n))) return true;
    }
  }

  bool Grow() {
    std::size_t capacity = capacity_ ? 2 * capacity_ : 1024;
    auto* grown = static_cast<Slot*>(crt::Allocate(capacity * sizeof(Slot)));
    if (!grown) return false;
    std::memset(static_cast<void*>(grown), 0, capacity * sizeof(Slot));
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (!slots_[i].s) continue;
      std::size_t at = slots_[i].hash;
      while (grown[at & (capacity - 1)].s) ++at;
      grown[at & (capacity - 1)] = slots_[i];
    }
    crt::Free(slots_);
    slots_ = grown;
    capacity_ = capacity;
    return true;
  }

  static constexpr std::size_t kRecent = 256;

  Slot* slots_ = nullptr;
  std::size_t capacity_ = 0;  // a power of two, or 0
  std::size_t count_ = 0;
  const char* recent_[kRecent] = {};
};

template <class Out>
bool WalkTree(RCfgObj* root, std::size_t rootDepth, Out& out);

// Whether a load of the tree at `root`, whose start tags `check` has seen
// written, brings no more distinct names than the reader takes. Most trees
// have too few names for the question to arise; the others are counted.
bool NamesWithinLimit(RCfgObj* root, const ReadBack& check) {
  if (check.nameBound <= sax::kMaxDistinctNames) return true;
  NameCount count;
  return WalkTree(root, 0, count) && !count.over();
}

// --- The walk ---------------------------------------------------------------

// The open elements above the one being written, outermost first, for trees
// read through RCfgObj, which has no way up.
class NodeStack {
 public:
  NodeStack() = default;
  NodeStack(const NodeStack&) = delete;
  NodeStack& operator=(const NodeStack&) = delete;
  ~NodeStack() { crt::Free(nodes_); }

  bool Push(RCfgObj* node) {
    if (size_ == capacity_) {
      std::size_t grown = capacity_ ? capacity_ * 2 : kInitialDepth;
      void* block = crt::Reallocate(nodes_, grown * sizeof(RCfgObj*));
      if (!block) return false;
      nodes_ = static_cast<RCfgObj**>(block);
      capacity_ = grown;
    }
    nodes_[size_++] = node;
    return true;
  }
  // The innermost open element; `closed` is its child just finished.
  RCfgObj* Pop(RCfgObj* /*closed*/) { return nodes_[--size_]; }
  std::size_t Size() const { return size_; }
  // Whether `found` holds for one of the open elements above `node`,
  // innermost first.
  template <class Found>
  bool AnyOpen(RCfgObj* /*node*/, Found&& found) const {
    for (std::size_t i = size_; i-- > 0;) {
      if (found(nodes_[i])) return true;
    }
    return false;
  }

 private:
  // Most configuration trees are shallow; deeper ones double it as they go.
  static constexpr std::size_t kInitialDepth = 64;

  RCfgObj** nodes_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The same for our own nodes, on the walk's own stack: no tree is written
// deeper than a load reads, so a fixed array suffices and the walk needs no
// memory of its own. (A node finds its parent only at the end of its
// sibling list, too slowly for every tag of a wide tree.)
class ParentLinks {
 public:
  bool Push(const CfgObj* node) {
    if (size_ == kMaxOpen) return false;
    nodes_[size_++] = node;
    return true;
  }
  const CfgObj* Pop(const CfgObj* /*closed*/) { return nodes_[--size_]; }
  std::size_t Size() const { return size_; }
  template <class Found>
  bool AnyOpen(const CfgObj* /*node*/, Found&& found) const {
    for (std::size_t i = size_; i-- > 0;) {
      if (found(nodes_[i])) return true;
    }
    return false;
  }

 private:
  static constexpr std::size_t kMaxOpen = sax::kMaxElementDepth;

  const CfgObj* nodes_[kMaxOpen];
  std::size_t size_ = 0;
};

// How the walk reads a tree of any implementation: through RCfgObj.
struct InterfaceNodes {
  using Node = RCfgObj*;
  using Stack = NodeStack;
  static const char* Name(Node node) { return OrEmpty(node->GetName()); }
  static const char* Text(Node node) { return node->GetText(); }
  static Node FirstChild(Node node) { return node->GetFirstChild(); }
  static Node NextSibling(Node node) { return node->GetNextSibling(); }
  static const char* Value(Node node, const char* name) { return node->GetAttrValue(name); }
  // Calls put(name, value) for each attribute in index order, until one
  // call yields false; false then.
  template <class Put>
  static bool Attributes(Node node, Put&& put) {
    for (int32_t i = 0;; ++i) {
      const char* name = node->GetAttrName(i);
      if (!name) return true;
      if (!put(name, OrEmpty(node->GetAttrValue(name)))) return false;
    }
  }
};

// How it reads a tree of our own nodes: their fields, with no virtual call
// and no lookup of a value by its name.
struct OwnNodes {
  using Node = const CfgObj*;
  using Stack = ParentLinks;
  static const char* Name(Node node) { return OrEmpty(node->Name()); }
  static const char* Text(Node node) { return node->Text(); }
  static Node FirstChild(Node node) { return node->FirstChild(); }
  static Node NextSibling(Node node) { return node->NextSibling(); }
  static const char* Value(Node node, const char* name) {
    return const_cast<CfgObj*>(node)->GetAttrValue(name);
  }
  template <class Put>
  static bool Attributes(Node node, Put&& put) {
    for (const CfgAttr* attr = node->FirstAttr(); attr; attr = attr->next) {
      if (!put(attr->name, attr->value)) return false;
    }
    return true;
  }
};

// Writes the element `root` and its subtree, read as `Nodes` says, through
// `out`, which offers StartTag<Nodes>(node, depth, open), Literal(text, n),
// Text(text) and EndTag<Nodes>(node, depth, hadChildren), each false on
// failure. Elements are opened on the way down and closed on the way back
// up, children in list order; the siblings of `root` are never visited.
template <class Nodes, class Out>
bool WalkElement(typename Nodes::Node root, std::size_t rootDepth, Out& out) {
  using Node = typename Nodes::Node;
  typename Nodes::Stack open;
  Node node = root;
  for (;;) {
    std::size_t depth = rootDepth + open.Size();
    if (!out.template StartTag<Nodes>(node, depth, open)) return false;
    Node child = Nodes::FirstChild(node);
    const char* text = Nodes::Text(node);
    if (!child && !text) {
      if (!out.Literal("/>", 2)) return false;
    } else {
      if (!out.Literal(">", 1)) return false;
      if (text && !out.Text(text)) return false;
      if (child) {
        if (!open.Push(node)) return false;
        node = child;
        continue;
      }
      if (!out.template EndTag<Nodes>(node, depth, false)) return false;
    }
    // `node` is complete: go on with its next sibling, or close its parent.
    for (;;) {
      if (open.Size() == 0) return true;
      if (Node next = Nodes::NextSibling(node)) {
        node = next;
        break;
      }
      node = open.Pop(node);
      if (!out.template EndTag<Nodes>(node, rootDepth + open.Size(), true)) return false;
    }
  }
}

// Writes `root` through `out`, directly when the tree is ours.
template <class Out>
bool WalkTree(RCfgObj* root, std::size_t rootDepth, Out& out) {
  if (const CfgObj* own = CfgObj::IfOurs(root)) return WalkElement<OwnNodes>(own, rootDepth, out);
  return WalkElement<InterfaceNodes>(root, rootDepth, out);
}

// --- Files ------------------------------------------------------------------

// Output is gathered into blocks this large before each write(2): large
// enough that the system call costs little beside the copying.
constexpr std::size_t kFileBufferSize = 256 * 1024;

}  // namespace

std::size_t FormatXmlDeclaration(char* out, XmlLayout layout, const char* encoding) {
  int n = layout == XmlLayout::kFile
              ? std::snprintf(out, kXmlDeclarationSize, "<?xml version=\"1.0\" encoding=\"%s\"?>",
                              encoding)
              : std::snprintf(out, kXmlDeclarationSize, "<?xml  version=\"1.0\" encoding=\"%s\"?>",
                              encoding);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  std::size_t length = static_cast<std::size_t>(n);
  return length < kXmlDeclarationSize ? length : kXmlDeclarationSize - 1;
}

// --- The file layout --------------------------------------------------------

namespace {

// Output to the replacement file, gathered into large blocks.
struct FileOutput {
  crt::ReplacementSink& sink;
  char* data;  // kFileBufferSize bytes, owned
  std::size_t used = 0;
  std::size_t flushed = 0;  // bytes handed to the sink
  ReadBack check;

  explicit FileOutput(crt::ReplacementSink& to)
      : sink(to), data(static_cast<char*>(crt::Allocate(kFileBufferSize))) {}
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;
  ~FileOutput() { crt::Free(data); }

  bool Flush() {
    bool ok = sink.Write(data, used);
    flushed += used;
    used = 0;
    return ok;
  }

  std::size_t Position() const { return flushed + used; }

  bool Put(const char* bytes, std::size_t n) {
    if (n <= kFileBufferSize - used) {
      crt::CopyInto(data + used, bytes, n);
      used += n;
      return true;
    }
    if (!Flush()) return false;
    if (n >= kFileBufferSize) {
      flushed += n;
      return sink.Write(bytes, n);
    }
    std::memcpy(data, bytes, n);
    used = n;
    return true;
  }

  bool PutTabs(std::size_t n) {
    while (n > 0) {
      if (used == kFileBufferSize && !Flush()) return false;
      std::size_t run = kFileBufferSize - used < n ? kFileBufferSize - used : n;
      std::memset(data + used, '\t', run);
      used += run;
      n -= run;
    }
    return true;
  }

  template <const EscapeRule& rule, Watch watch>
  bool PutEscaped(const char* s, std::size_t* colon = nullptr) {
    Extent extent = Measure<rule, watch>(s);
    if (!Accepted<watch>(check, s, extent, colon)) return false;
    if (extent.escaped == extent.length) return Put(s, extent.length);
    const char* end = s + extent.length;
    for (;;) {
      const char* special = NextSpecial<rule>(s, end);
      if (!Put(s, static_cast<std::size_t>(special - s))) return false;
      if (special == end) return true;
      Replacement r = Replace(*special, rule);
      if (!Put(r.bytes, r.length)) return false;
      s = special + 1;
    }
  }

  template <const EscapeRule& rule>
  bool PutName(const char* s, std::size_t* colon) {
    return PutEscaped<rule, Watch::kName>(s, colon);
  }

  // The pieces of the file layout, as WalkElement asks for them. Every line
  // end is CR LF.
  template <class Nodes>
  bool StartTag(typename Nodes::Node node, std::size_t depth, const typename Nodes::Stack& open) {
    return Put("\r\n", 2) && PutTabs(depth) &&
           PutStartTag<Nodes, kFileNameRule>(*this, node, depth, open);
  }
  bool Literal(const char* text, std::size_t n) { return Put(text, n); }
  bool Text(const char* text) { return PutEscaped<kFileTextRule, Watch::kText>(text); }
  template <class Nodes>
  bool EndTag(typename Nodes::Node node, std::size_t depth, bool hadChildren) {
    if (hadChildren && (!Put("\r\n", 2) || !PutTabs(depth))) return false;
    return Put("</", 2) && PutEscaped<kFileNameRule, Watch::kNothing>(Nodes::Name(node)) &&
           Put(">", 1);
  }
};

// Writes the declaration and the document of `cfg` through `sink`.
bool WriteDocument(RCfgObj* cfg, crt::ReplacementSink& sink) {
  FileOutput file(sink);
  if (!file.data) return false;
  char declaration[kXmlDeclarationSize];
  std::size_t declarationLength =
      FormatXmlDeclaration(declaration, XmlLayout::kFile, XmlHeaderEncoding);
  return file.Put(declaration, declarationLength) && WalkTree(cfg, 0, file) &&
         NamesWithinLimit(cfg, file.check) && file.Flush();
}

}  // namespace

int32_t CfgXmlWriter::WriteFile(RCfgObj* cfg, const char* path) {
  if (!cfg || !path) return CFGSVR_SAVE_FAILED;
  return crt::ReplaceFile(path,
                          [cfg](crt::ReplacementSink& sink) { return WriteDocument(cfg, sink); });
}

// --- The compact layout -----------------------------------------------------

namespace {

// The block's first size: room for the declaration and a small document.
constexpr std::size_t kInitialCapacity = 164;
// The block grows by this much when a piece just misses, and by what is
// missing plus this much otherwise.
constexpr std::size_t kGrowthStep = 100;
// The text's length and the block's size are reported as 32-bit integers.
constexpr std::size_t kMaxCapacity = INT32_MAX;

// The text and its block. `capacity` is the block's size as the growth rule
// defines it: what the caller is told, and what the block is given back at.
// The block itself (`size`) grows by doubling, so that most steps of the
// rule, which adds about 100 bytes at a time, need no reallocation; a step
// within it cannot fail.
struct Block {
  char* data;  // from crt::Allocate; null once released
  std::size_t used;
  std::size_t capacity;
  std::size_t size;
  ReadBack check;

  // Runs write(cursor) with a Cursor on the block and keeps where it ended.
  template <class Write>
  bool With(Write&& write);

  // The pieces of the compact layout, as WalkElement asks for them; each is
  // appended on its own. The terminator is written once, at the end: the
  // rule keeps room for it after every piece.
  template <class Nodes>
  bool StartTag(typename Nodes::Node node, std::size_t depth, const typename Nodes::Stack& open);
  bool Literal(const char* text, std::size_t n);
  bool Text(const char* text);
  template <class Nodes>
  bool EndTag(typename Nodes::Node node, std::size_t, bool);

  // Releases the block.
  void Drop() {
    crt::Free(data);
    data = nullptr;
  }
  // Makes the block at least `grown` bytes, larger than it is. False after
  // releasing the block. Out of line: the append of each piece stays small.
  __attribute__((noinline)) bool Enlarge(std::size_t grown);
  // Gives the block back at `capacity`, when it is larger; if that fails,
  // the larger block is as good.
  void Trim();
};

// Appends to a Block through copies of its position, made at the start of
// one piece of the layout and written back at its end. Every byte stored
// through a char pointer might, for all the compiler knows, change the
// block's own fields; the copies, whose address is never taken, stay in
// registers instead of being read again after each byte. The block's data
// pointer is the block's own: a Cursor only caches it, and takes it anew
// after the block moved.
struct Cursor {
  Block& block;
  ReadBack& check;
  char* data;
  std::size_t used;
  std::size_t capacity;

  explicit Cursor(Block& b)
      : block(b), check(b.check), data(b.data), used(b.used), capacity(b.capacity) {}
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  void Keep() {
    block.used = used;
    block.capacity = capacity;
  }

  // Makes room for `n` more characters and their terminator and returns
  // where to copy them, or null after releasing the block.
  char* Reserve(std::size_t n) {
    std::size_t b = used;
    std::size_t s = capacity;
    if (n > kMaxCapacity - kGrowthStep - b) {
      block.Drop();
      return nullptr;
    }
    // Strictly less: a piece that exactly fills the block still grows it,
    // so the terminator after it always has room.
    if (b + n >= s) {
      std::size_t shortfall = b + n - s;
      std::size_t grown = shortfall < kGrowthStep ? s + kGrowthStep : b + n + kGrowthStep;
      if (grown > block.size) {
        if (!block.Enlarge(grown)) return nullptr;
        data = block.data;
      }
      capacity = grown;
    }
    used = b + n;
    return data + b;
  }

  bool Put(const char* bytes, std::size_t n) {
    char* at = Reserve(n);
    if (!at) return false;
    crt::CopyInto(at, bytes, n);
    return true;
  }
  template <const EscapeRule& rule, Watch watch>
  __attribute__((always_inline)) bool PutEscaped(const char* s, std::size_t* colon = nullptr) {
    Extent extent = Measure<rule, watch>(s);
    if (!Accepted<watch>(check, s, extent, colon)) return false;
    char* at = Reserve(extent.escaped);
    if (!at) return false;
    if (extent.escaped == extent.length) {
      crt::CopyInto(at, s, extent.length);
    } else {
      CopyEscaped<rule>(at, s, extent.length);
    }
    return true;
  }
  template <const EscapeRule& rule>
  bool PutName(const char* s, std::size_t* colon) {
    return PutEscaped<rule, Watch::kName>(s, colon);
  }
  std::size_t Position() const { return used; }
};

template <class Write>
inline bool Block::With(Write&& write) {
  Cursor cursor(*this);
  bool ok = write(cursor);
  cursor.Keep();
  return ok;
}

template <class Nodes>
bool Block::StartTag(typename Nodes::Node node, std::size_t depth,
                     const typename Nodes::Stack& open) {
  return With(
      [&](Cursor& at) { return PutStartTag<Nodes, kCompactNameRule>(at, node, depth, open); });
}
bool Block::Literal(const char* text, std::size_t n) {
  return With([&](Cursor& at) { return at.Put(text, n); });
}
bool Block::Text(const char* text) {
  return With([&](Cursor& at) { return at.PutEscaped<kCompactTextRule, Watch::kText>(text); });
}
template <class Nodes>
bool Block::EndTag(typename Nodes::Node node, std::size_t, bool) {
  return With([&](Cursor& at) {
    return at.Put("</", 2) && at.PutEscaped<kCompactNameRule, Watch::kNothing>(Nodes::Name(node)) &&
           at.Put(">", 1);
  });
}

bool Block::Enlarge(std::size_t grown) {
  std::size_t doubled = size < kMaxCapacity / 2 ? size * 2 : kMaxCapacity;
  std::size_t larger = doubled > grown ? doubled : grown;
  void* moved = crt::Reallocate(data, larger);
  if (!moved) {
    Drop();
    return false;
  }
  data = static_cast<char*>(moved);
  size = larger;
  return true;
}

void Block::Trim() {
  if (size == capacity) return;
  if (void* trimmed = crt::Reallocate(data, capacity)) {
    data = static_cast<char*>(trimmed);
    size = capacity;
  }
}

// Appends the element `node`, its subtree included: 0, or -1 when growing
// the block failed (the block is then released).
int32_t AppendElement(RCfgObj* node, Block& block) {
  if (WalkTree(node, 0, block)) return CFGSVR_SAVED;
  // The walk may also stop for want of memory for its own stack.
  block.Drop();
  return CFGSVR_SAVE_FAILED;
}

}  // namespace

int32_t CfgXmlWriter::SaveToBuffer(RCfgObj* cfg, char** out, int32_t* outLen) {
  return SaveToBuffer(cfg, out, outLen, nullptr);
}

int32_t CfgXmlWriter::SaveToBuffer(RCfgObj* cfg, char** out, int32_t* outLen, int32_t* capacity) {
  if (!cfg) return CFGSVR_SAVE_FAILED;
  Block block{static_cast<char*>(crt::Allocate(kInitialCapacity)), 0, kInitialCapacity,
              kInitialCapacity, ReadBack{}};
  *out = block.data;
  if (!block.data) return CFGSVR_SAVE_FAILED;
  block.used = FormatXmlDeclaration(block.data, XmlLayout::kCompact, XmlHeaderEncoding);
  if (AppendElement(cfg, block) != 0) {
    *out = nullptr;
    return CFGSVR_SAVE_FAILED;
  }
  if (!NamesWithinLimit(cfg, block.check)) {
    block.Drop();
    *out = nullptr;
    return -1;
  }
  block.data[block.used] = '\0';
  block.Trim();
  *out = block.data;
  *outLen = static_cast<int32_t>(block.used);
  if (capacity) *capacity = static_cast<int32_t>(block.capacity);
  return CFGSVR_SAVED;
}

}  // namespace nodus
