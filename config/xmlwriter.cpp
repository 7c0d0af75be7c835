// The XML writers. Both walk the tree with a parent stack of their own, never
// by recursion, so a chain of a hundred thousand levels cannot exhaust the
// thread's stack; both escape what XML would otherwise misread, so that every
// document written can be read back into the same tree.
#include "config/xmlwriter.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "config/attrindex.h"
#include "config/cfgobj.h"
#include "platform/crt/alloc.h"
#include "platform/crt/replacefile.h"

namespace nodus {

const char XmlHeaderEncoding[] = "GBK";

namespace {

// --- Escaping ---------------------------------------------------------------

// The most bytes one rule escapes.
constexpr std::size_t kMaxSpecials = 8;

// How one kind of string is written: the bytes that are not copied as they
// are, and what an LF becomes.
struct EscapeRule {
  bool is[256];              // the special bytes, for the scalar scan
  char bytes[kMaxSpecials];  // the same, padded with the first, for the vector scan
  // True where an LF is a line end to translate to CR LF (file names and
  // texts); false where it is escaped as a character reference (values).
  bool lfIsLineEnd;
};

constexpr EscapeRule MakeRule(const char* specials, bool lfIsLineEnd) {
  EscapeRule rule{};
  std::size_t n = 0;
  for (; specials[n]; ++n) {
    rule.is[static_cast<unsigned char>(specials[n])] = true;
    rule.bytes[n] = specials[n];
  }
  for (std::size_t i = n; i < kMaxSpecials; ++i) rule.bytes[i] = specials[0];
  rule.lfIsLineEnd = lfIsLineEnd;
  return rule;
}

// Names are written as they are; in a file their LFs still become CR LF.
constexpr EscapeRule kFileNameRule = MakeRule("\n", true);
// A parser normalises white space in values, so TAB, LF and CR are kept as
// references; a CR in a text would be read as a line end, so it is one too.
constexpr EscapeRule kAttrRule = MakeRule("&<>\"\t\n\r", false);
constexpr EscapeRule kFileTextRule = MakeRule("&<>\r\n", true);
constexpr EscapeRule kCompactTextRule = MakeRule("&<>\r", false);
// Names in the compact layout are copied as they are.
constexpr EscapeRule kCompactNameRule = MakeRule("", false);

// The first special byte in [p, end), or `end`. Plain text is the common
// case, so it is skipped sixteen bytes at a time; no byte outside the range
// is read.
template <const EscapeRule& rule>
inline const char* NextSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  if (end - p >= 16) {
    __m128i wanted[kMaxSpecials];
    for (std::size_t i = 0; i < kMaxSpecials; ++i) wanted[i] = _mm_set1_epi8(rule.bytes[i]);
    do {
      __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i hits = _mm_cmpeq_epi8(chunk, wanted[0]);
      for (std::size_t i = 1; i < kMaxSpecials; ++i) {
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(chunk, wanted[i]));
      }
      if (int mask = _mm_movemask_epi8(hits)) return p + __builtin_ctz(static_cast<unsigned>(mask));
      p += 16;
    } while (end - p >= 16);
  }
#endif
  while (p < end && !rule.is[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

struct Replacement {
  const char* bytes;
  std::size_t length;
};

// What a special byte is written as.
inline Replacement Replace(char c, const EscapeRule& rule) {
  switch (c) {
    case '&':
      return {"&amp;", 5};
    case '<':
      return {"&lt;", 4};
    case '>':
      return {"&gt;", 4};
    case '"':
      return {"&quot;", 6};
    case '\t':
      return {"&#9;", 4};
    case '\r':
      return {"&#13;", 5};
    default:  // '\n'
      return rule.lfIsLineEnd ? Replacement{"\r\n", 2} : Replacement{"&#10;", 5};
  }
}

// Copies the escaped form of the `length` bytes at `s` to `out`, which has
// room for it.
template <const EscapeRule& rule>
void CopyEscaped(char* out, const char* s, std::size_t length) {
  const char* end = s + length;
  for (;;) {
    const char* special = NextSpecial<rule>(s, end);
    std::size_t run = static_cast<std::size_t>(special - s);
    std::memcpy(out, s, run);
    out += run;
    if (special == end) return;
    Replacement r = Replace(*special, rule);
    std::memcpy(out, r.bytes, r.length);
    out += r.length;
    s = special + 1;
  }
}

// A string's length and the length of its escaped form.
struct Extent {
  std::size_t length;
  std::size_t escaped;
};

// Address and thread checks would count the reads of Measure past a
// terminator as the program's; they are left out of that one function.
#if defined(__SSE2__) && defined(__GNUC__)
#define NODUS_WHOLE_BLOCK_READS __attribute__((no_sanitize("address", "thread")))
#else
#define NODUS_WHOLE_BLOCK_READS
#endif

// The extent of the NUL-terminated string at `s` under `rule`, found in one
// pass instead of a strlen and a scan. The string is read in aligned blocks
// of sixteen bytes: such a block never spans two pages, so the bytes of the
// last one past the terminator are always readable, though they belong to
// no string and are never used. Each copy of the string made afterwards
// reads exactly its bytes.
template <const EscapeRule& rule>
NODUS_WHOLE_BLOCK_READS inline Extent Measure(const char* s) {
  std::size_t extra = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i wanted[kMaxSpecials];
  for (std::size_t i = 0; i < kMaxSpecials; ++i) wanted[i] = _mm_set1_epi8(rule.bytes[i]);
  std::size_t offset = reinterpret_cast<std::uintptr_t>(s) & 15;
  const char* block = s - offset;
  // The lanes of the first block from the start of the string on.
  unsigned lanes = 0xFFFFu << offset;
  for (;;) {
    __m128i chunk = *reinterpret_cast<const __m128i*>(block);
    __m128i hits = _mm_cmpeq_epi8(chunk, wanted[0]);
    for (std::size_t i = 1; i < kMaxSpecials; ++i) {
      hits = _mm_or_si128(hits, _mm_cmpeq_epi8(chunk, wanted[i]));
    }
    unsigned nul = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, zero))) & lanes;
    unsigned special = static_cast<unsigned>(_mm_movemask_epi8(hits)) & lanes;
    if (nul) special &= (nul & (0u - nul)) - 1;  // only those before the terminator
    for (; special; special &= special - 1) {
      extra += Replace(block[__builtin_ctz(special)], rule).length - 1;
    }
    if (nul) {
      std::size_t length = static_cast<std::size_t>(block + __builtin_ctz(nul) - s);
      return {length, length + extra};
    }
    block += 16;
    lanes = 0xFFFFu;
  }
#else
  const char* p = s;
  for (; *p; ++p) {
    if (rule.is[static_cast<unsigned char>(*p)]) extra += Replace(*p, rule).length - 1;
  }
  std::size_t length = static_cast<std::size_t>(p - s);
  return {length, length + extra};
#endif
}

// Copies `n` bytes. Most pieces of a document are a few bytes long, too
// short for a call to pay; they are moved in two overlapping words.
inline void CopyPiece(char* out, const char* s, std::size_t n) {
  if (n >= 16) {
    std::memcpy(out, s, n);
  } else if (n >= 8) {
    uint64_t head;
    uint64_t tail;
    std::memcpy(&head, s, 8);
    std::memcpy(&tail, s + n - 8, 8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head;
    uint32_t tail;
    std::memcpy(&head, s, 4);
    std::memcpy(&tail, s + n - 4, 4);
    std::memcpy(out, &head, 4);
    std::memcpy(out + n - 4, &tail, 4);
  } else if (n > 0) {
    out[0] = s[0];
    out[n / 2] = s[n / 2];
    out[n - 1] = s[n - 1];
  }
}

// A node without a name (its copy failed when it was made) is written with
// an empty one; so is an attribute whose value cannot be found.
inline const char* OrEmpty(const char* s) { return s ? s : ""; }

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

 private:
  // Most configuration trees are shallow; deeper ones double it as they go.
  static constexpr std::size_t kInitialDepth = 64;

  RCfgObj** nodes_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The same for our own nodes, which know their parent: only the depth is
// kept, so the walk needs no memory of its own.
class ParentLinks {
 public:
  bool Push(const CfgObj*) {
    ++size_;
    return true;
  }
  const CfgObj* Pop(const CfgObj* closed) {
    --size_;
    return closed->GetParent();
  }
  std::size_t Size() const { return size_; }

 private:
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
  template <class Put>
  static bool Attributes(Node node, Put&& put) {
    for (const CfgAttr* attr = node->FirstAttr(); attr; attr = attr->next) {
      if (!put(attr->name, attr->value)) return false;
    }
    return true;
  }
};

// Writes the element `root` and its subtree, read as `Nodes` says, through
// `out`, which offers StartTag<Nodes>(node, depth), Literal(text, n),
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
    if (!out.template StartTag<Nodes>(node, depth)) return false;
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
  if (const CfgObj* own = CfgObj::Own(root)) return WalkElement<OwnNodes>(own, rootDepth, out);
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

  explicit FileOutput(crt::ReplacementSink& to)
      : sink(to), data(static_cast<char*>(crt::Allocate(kFileBufferSize))) {}
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;
  ~FileOutput() { crt::Free(data); }

  bool Flush() {
    bool ok = sink.Write(data, used);
    used = 0;
    return ok;
  }

  bool Put(const char* bytes, std::size_t n) {
    if (n <= kFileBufferSize - used) {
      CopyPiece(data + used, bytes, n);
      used += n;
      return true;
    }
    if (!Flush()) return false;
    if (n >= kFileBufferSize) return sink.Write(bytes, n);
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

  template <const EscapeRule& rule>
  bool PutEscaped(const char* s) {
    Extent extent = Measure<rule>(s);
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

  // The pieces of the file layout, as WalkElement asks for them. Every line
  // end is CR LF.
  template <class Nodes>
  bool StartTag(typename Nodes::Node node, std::size_t depth) {
    if (!Put("\r\n", 2) || !PutTabs(depth) || !Put("<", 1)) return false;
    if (!PutEscaped<kFileNameRule>(Nodes::Name(node))) return false;
    return Nodes::Attributes(node, [this](const char* name, const char* value) {
      return Put(" ", 1) && PutEscaped<kFileNameRule>(name) && Put("=\"", 2) &&
             PutEscaped<kAttrRule>(value) && Put("\"", 1);
    });
  }
  bool Literal(const char* text, std::size_t n) { return Put(text, n); }
  bool Text(const char* text) { return PutEscaped<kFileTextRule>(text); }
  template <class Nodes>
  bool EndTag(typename Nodes::Node node, std::size_t depth, bool hadChildren) {
    if (hadChildren && (!Put("\r\n", 2) || !PutTabs(depth))) return false;
    return Put("</", 2) && PutEscaped<kFileNameRule>(Nodes::Name(node)) && Put(">", 1);
  }
};

// Writes the declaration and the document of `cfg` through `sink`.
bool WriteDocument(RCfgObj* cfg, crt::ReplacementSink& sink) {
  FileOutput file(sink);
  if (!file.data) return false;
  char declaration[kXmlDeclarationSize];
  std::size_t declarationLength =
      FormatXmlDeclaration(declaration, XmlLayout::kFile, XmlHeaderEncoding);
  return file.Put(declaration, declarationLength) && WalkTree(cfg, 0, file) && file.Flush();
}

}  // namespace

int32_t CfgXmlWriter::WriteFile(RCfgObj* cfg, const char* path) {
  if (!cfg || !path) return -1;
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

struct Block;
// Makes room for `n` more characters and their terminator and returns
// where to copy them, or null after releasing the block.
char* ReserveAppend(Block& block, std::size_t n);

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

  bool Put(const char* bytes, std::size_t n) {
    char* at = ReserveAppend(*this, n);
    if (!at) return false;
    CopyPiece(at, bytes, n);
    return true;
  }
  template <const EscapeRule& rule>
  bool PutEscaped(const char* s) {
    Extent extent = Measure<rule>(s);
    char* at = ReserveAppend(*this, extent.escaped);
    if (!at) return false;
    if (extent.escaped == extent.length) {
      CopyPiece(at, s, extent.length);
    } else {
      CopyEscaped<rule>(at, s, extent.length);
    }
    return true;
  }

  // The pieces of the compact layout, as WalkElement asks for them; each is
  // appended on its own. The terminator is written once, at the end: the
  // rule keeps room for it after every piece.
  template <class Nodes>
  bool StartTag(typename Nodes::Node node, std::size_t) {
    if (!Put("<", 1) || !PutEscaped<kCompactNameRule>(Nodes::Name(node))) return false;
    return Nodes::Attributes(node, [this](const char* name, const char* value) {
      return Put(" ", 1) && PutEscaped<kCompactNameRule>(name) && Put("=\"", 2) &&
             PutEscaped<kAttrRule>(value) && Put("\"", 1);
    });
  }
  bool Literal(const char* text, std::size_t n) { return Put(text, n); }
  bool Text(const char* text) { return PutEscaped<kCompactTextRule>(text); }
  template <class Nodes>
  bool EndTag(typename Nodes::Node node, std::size_t, bool) {
    return Put("</", 2) && PutEscaped<kCompactNameRule>(Nodes::Name(node)) && Put(">", 1);
  }

  // Releases the block.
  void Drop() {
    crt::Free(data);
    data = nullptr;
  }
  // Makes the block at least `grown` bytes, larger than it is. False after
  // releasing the block. Out of line: ReserveAppend, which runs for every
  // piece, stays small.
  __attribute__((noinline)) bool Enlarge(std::size_t grown);
  // Gives the block back at `capacity`, when it is larger; if that fails,
  // the larger block is as good.
  void Trim();
};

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

inline char* ReserveAppend(Block& block, std::size_t n) {
  std::size_t b = block.used;
  std::size_t s = block.capacity;
  if (n > kMaxCapacity - kGrowthStep - b) {
    block.Drop();
    return nullptr;
  }
  // Strictly less: a piece that exactly fills the block still grows it, so
  // the terminator after it always has room.
  if (b + n >= s) {
    std::size_t shortfall = b + n - s;
    std::size_t grown = shortfall < kGrowthStep ? s + kGrowthStep : b + n + kGrowthStep;
    if (grown > block.size && !block.Enlarge(grown)) return nullptr;
    block.capacity = grown;
  }
  block.used = b + n;
  return block.data + b;
}

// Appends the element `node`, its subtree included: 0, or -1 when growing
// the block failed (the block is then released).
int32_t AppendElement(RCfgObj* node, Block& block) {
  if (WalkTree(node, 0, block)) return 0;
  // The walk may also stop for want of memory for its own stack.
  block.Drop();
  return -1;
}

}  // namespace

int32_t CfgXmlWriter::SaveToBuffer(RCfgObj* cfg, char** out, int32_t* outLen) {
  return SaveToBuffer(cfg, out, outLen, nullptr);
}

int32_t CfgXmlWriter::SaveToBuffer(RCfgObj* cfg, char** out, int32_t* outLen, int32_t* capacity) {
  if (!cfg) return -1;
  Block block{static_cast<char*>(crt::Allocate(kInitialCapacity)), 0, kInitialCapacity,
              kInitialCapacity};
  *out = block.data;
  if (!block.data) return -1;
  block.used = FormatXmlDeclaration(block.data, XmlLayout::kCompact, XmlHeaderEncoding);
  if (AppendElement(cfg, block) != 0) {
    *out = nullptr;
    return -1;
  }
  block.data[block.used] = '\0';
  block.Trim();
  *out = block.data;
  *outLen = static_cast<int32_t>(block.used);
  if (capacity) *capacity = static_cast<int32_t>(block.capacity);
  return 0;
}

}  // namespace nodus
