// The configuration node: one object offering RCfgObj and WCfgObj over a
// shared reference count.
#ifndef NODUS_CONFIG_CFGOBJ_H
#define NODUS_CONFIG_CFGOBJ_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "config/attrindex.h"
#include "config/nametable.h"
#include "nodus/cfgsvr.h"
#include "platform/crt/arena.h"

namespace nodus {
namespace sax {
struct Utf8Attribute;
}

class CfgObj;

// A length of kUnmeasured stands for "up to the terminator".
constexpr std::size_t kUnmeasured = SIZE_MAX;

// The length of a text given with `length`, measured when kUnmeasured.
inline std::size_t MeasuredLength(const char* text, std::size_t length) {
  return length == kUnmeasured ? std::strlen(text) : length;
}

// An attribute as the parse gives it: `nameLength` bytes at `name` and
// `valueLength` at `value`, which need not be terminated (a value that is
// its own narrow form is passed where the parser holds it), valid during
// the call only. A length of kUnmeasured needs a terminated text.
struct SaxAttribute {
  const char* name;
  const char* value;
  std::size_t nameLength = kUnmeasured;
  std::size_t valueLength = kUnmeasured;
};

// A name that SetAttr and RemoveAttr accept: not null and not only spaces.
bool IsUsableAttrName(const char* name);

// Where a loaded tree lives: an arena for its nodes and strings, and what
// lets the whole tree go at once when nothing was changed or referenced
// since it was built (its teardown then touches no node).
class CfgTreeStore {
 public:
  // A store whose arena is held for the caller (the builder), or null when
  // memory is short. Release() ends the load: it lets that hold go (nodes
  // keep their own) and frees what only the load needed.
  static CfgTreeStore* Make();
  void Release() {
    names_.Clear();
    arena_->Drop();
  }

 private:
  friend class CfgObj;
  explicit CfgTreeStore(crt::Arena* arena) : arena_(arena) {}

  crt::Arena* arena_;
  // The element and attribute names of the load, each copied once.
  NameTable names_;
  // The first node made while the store had none: the tree's root.
  CfgObj* root_ = nullptr;
  // Nodes made in the arena and not yet freed.
  std::atomic<std::size_t> nodes_{0};
  // Set by any change to a node of the tree, or any reference to one beyond
  // the tree's own and the root's holder's, after the build.
  std::atomic<bool> changed_{false};
};

class CfgObj final : public RCfgObj, public WCfgObj {
 public:
  // An empty node with count 0 and no name, or null when memory is short.
  static CfgObj* Make();
  // Tears the node down as its last Release would, whatever its count. For
  // roots that were never handed out (a failed load).
  static void Destroy(CfgObj* node);

  static CfgObj* FromReader(RCfgObj* reader) { return static_cast<CfgObj*>(reader); }
  RCfgObj* AsReader() { return this; }
  WCfgObj* AsWriter() { return this; }

  // A node made in the store's arena (held until the node is freed), named
  // by the `length` bytes at `name` (the load's one copy of that name), with
  // count 0; null when memory is short.
  // Loads make every node of a tree this way: one block serves thousands of
  // nodes and strings, and the tree goes back in a few frees. Only the thread
  // building the tree may reach the store while it does.
  static CfgObj* MakeIn(CfgTreeStore* store, const char* name, std::size_t length);
  // Appends `child` (a root with count 0, made by MakeIn or Make) as the last
  // child, holding one reference to it. A loaded node without its edit state
  // walks its list for the last child.
  void AppendChild(CfgObj* child);
  // The same for a load, which knows the last child: `previous`, null when
  // there is none yet. A loaded node keeps no pointer to its last child.
  void AppendLoadedChild(CfgObj* child, CfgObj* previous);
  // SetAttr and SetText as a load uses them: pieces come from the node's
  // arena when it has one. The same results as SetAttr and SetText.
  // `nameLength`, when not SIZE_MAX, is the name's length.
  int32_t AddLoadedAttr(const char* name, const char* value, std::size_t valueLength,
                        std::size_t nameLength = SIZE_MAX);
  int32_t SetLoadedText(const char* text, std::size_t length);
  // The first attribute names of an element, as the load's copies, distinct,
  // for the next element that bears the same: most elements of a document
  // repeat the names of the last one of their kind, in the same order.
  struct LoadedAttrNames {
    static constexpr std::size_t kMax = 6;
    std::size_t count;  // 0 for none
    const char* names[kMax];
    std::size_t lengths[kMax];
  };
  // Every attribute of an element, in document order, on a node just made by
  // MakeIn in `store`, which has none yet: what AddLoadedAttr gives for each
  // in turn (a name given twice keeps its first place and takes the later
  // value), with the entries in one piece of the arena. `recent`, when not
  // null, holds names made in `store` for an earlier element, which serve
  // where they match, and receives this element's when it matched none or
  // only some. 0, or -1 when a name or value is refused or memory is short,
  // leaving the node with some of the attributes.
  int32_t AppendLoadedAttrs(CfgTreeStore* store, const SaxAttribute* attributes, std::size_t count,
                            LoadedAttrNames* recent = nullptr);
  // The same for the reader's own list, whose names and values are their
  // own narrow form already: nothing is converted or measured on the way.
  int32_t AppendLoadedAttrs(CfgTreeStore* store, const sax::Utf8Attribute* attributes,
                            std::size_t count, LoadedAttrNames* recent = nullptr);

  // Stores a copy of `name`: 0, or -1 when the copy failed (no name then).
  int32_t SetName(const char* name);
  // The node whose child list holds this one, or null: the end of that list
  // names it, so a last child (as a builder's is while it builds) finds it
  // at once and any other walks its later siblings.
  CfgObj* GetParent() const {
    const CfgObj* node = this;
    while (node->next_ && !(node->next_ & kParentTag)) {
      node = reinterpret_cast<CfgObj*>(node->next_);
    }
    return reinterpret_cast<CfgObj*>(node->next_ & ~kParentTag);
  }

  // For walks over whole trees (the writers): `node` as one of ours, or null
  // when it is another implementation of RCfgObj. Nodes join a tree only
  // through AddChild and loads, so every node below one of ours is ours too
  // and one check at the root serves the whole walk.
  // The check is the node's table of operations, which no object made
  // outside the module has: what an object answers (to QueryInterface, say)
  // can be anything a careless host wrote.
  static const CfgObj* IfOurs(RCfgObj* node) {
    if (!node || *reinterpret_cast<const void* const*>(node) != ReaderTable()) return nullptr;
    return static_cast<const CfgObj*>(node);
  }
  // What GetName, GetText, GetFirstChild and GetNextSibling give, without a
  // virtual call each; the attributes in index order are the list from
  // FirstAttr(), each entry holding its name and value.
  const char* Name() const { return name_; }
  const char* Text() const { return text_; }
  const CfgObj* FirstChild() const { return firstChild_; }
  const CfgObj* NextSibling() const { return Sibling(); }
  const CfgAttr* FirstAttr() const { return AttrHead(); }

  // CfgUnknown, shared by both facets.
  int32_t QueryInterface(const char* id, void** out) override;
  int32_t AddRef() override;
  int32_t Release() override;

  // RCfgObj
  RCfgObj* FindChild(const char* path) override;
  const char* GetAttrName(int32_t index) override;
  const char* GetAttrValue(const char* name) override;
  const char* GetText() override { return text_; }
  const char* GetName() override { return name_; }
  RCfgObj* GetFirstChild() override { return firstChild_; }
  RCfgObj* GetNextSibling() override { return Sibling(); }
  WCfgObj* GetWriter() override;

  // WCfgObj
  int32_t SetAttr(const char* name, const char* value) override;
  int32_t SetText(const char* text, int32_t len) override;
  WCfgObj* AddChild(const char* name) override;
  int32_t RemoveChild(RCfgObj* child) override;
  int32_t RemoveAttr(const char* name) override;

 private:
  // What only edits need: the attribute list's end and length, the index of
  // a long list, the last child. A node made by Make has it beside itself; a
  // loaded node gets one on the first edit that needs it, and loads append
  // without it.
  struct EditState {
    CfgAttr* attrHead;
    CfgAttr* attrTail;  // while the list is not empty
    CfgObj* lastChild;
    // Lookups by name and position for nodes with many attributes.
    CfgListIndex* attrIndex;
    // Made when a child is taken out of a long child list: lookups of a
    // child and its predecessor by address.
    CfgListIndex* childIndex;
    int32_t attrCount;
  };
  // Set in next_ when it names the parent (the node is the last child), and
  // in attrs_ when it holds the edit state: both point to 8-byte aligned objects.
  static constexpr std::uintptr_t kParentTag = 1;
  static constexpr std::uintptr_t kEditStateTag = 1;

  // The table of operations of every node's read interface.
  static const void* ReaderTable();

  CfgObj() = default;
  ~CfgObj() = default;

  CfgObj* Sibling() const {
    return next_ & kParentTag ? nullptr : reinterpret_cast<CfgObj*>(next_);
  }
  bool HasEditState() const { return attrs_ & kEditStateTag; }
  EditState* TheEditState() const { return reinterpret_cast<EditState*>(attrs_ & ~kEditStateTag); }
  CfgAttr* AttrHead() const {
    return HasEditState() ? TheEditState()->attrHead : reinterpret_cast<CfgAttr*>(attrs_);
  }
  void SetAttrHead(CfgAttr* head);
  CfgListIndex* Index() const { return HasEditState() ? TheEditState()->attrIndex : nullptr; }
  // The node's edit state, made first when it has none; null when that failed.
  EditState* NeedEditState();
  // The tree store whose arena holds the node, or null for a block of its own.
  CfgTreeStore* Store() const;

  // Frees the node's own strings and attributes.
  void FreeContents();
  // Takes the node out of its parent's child list.
  void Unlink();
  // Takes the child whose RCfgObj is `child` out of the list, with no change
  // to its count, and gives it; null when no child of this node is `child`.
  // `indexLongList`: when the search walked far, the list gets an index for
  // the next removal (a removal through the interface; a teardown needs none).
  CfgObj* TakeOutChild(const RCfgObj* child, bool indexLongList = false);
  // Fills `index` with the attribute list from its head: false when memory
  // was short (the index is then inactive).
  static bool IndexAttrs(CfgListIndex* index, CfgAttr* head, int32_t count);
  // Gives the child list an index, when memory allows.
  void IndexChildren();
  CfgAttr* FindAttr(const char* name) const;
  // Both AppendLoadedAttrs, over either kind of attribute list.
  template <class Attribute>
  int32_t AppendLoadedAttrList(CfgTreeStore* store, const Attribute* attributes, std::size_t count,
                               LoadedAttrNames* recent);
  // Appends the arena entry `attr` after `tail` (null when the list is
  // empty), the list holding `count` entries before it.
  void LinkArenaAttr(CfgAttr* attr, CfgAttr* tail, int32_t count);
  // Keeps the name index in step with an attribute just appended.
  void IndexAppendedAttr(CfgAttr* attr);
  // Marks the node's store as changed since the build.
  void Touch() {
    if (CfgTreeStore* store = Store()) store->changed_.store(true, std::memory_order_relaxed);
  }
  // Frees the name, the text or an attribute entry unless the arena has it.
  void FreeName();
  void FreeText();
  static void FreeAttr(CfgAttr* attr);
  static void FreeAttrList(CfgAttr* attr);
  // A heap entry holding copies of `name` and `value`, or null.
  static CfgAttr* MakeHeapAttr(const char* name, const char* value);
  // Replaces arena entries by heap copies before an edit; false, with
  // nothing changed, when a copy cannot be made.
  bool MoveAttrsToHeap(EditState* state);

  // Shared by both interfaces; a plain integer, as trees are used by one
  // thread at a time.
  int32_t refCount_ = 0;
  // Where the node's pieces live: which of name_, text_, the attribute
  // entries and the edit state are in the arena or apart (k... bits).
  uint8_t inArena_ = 0;
  // log2 of the size of the arena block that holds the node; 0 when the
  // node is a block of its own.
  uint8_t blockShift_ = 0;
  char* name_ = nullptr;
  char* text_ = nullptr;
  CfgObj* firstChild_ = nullptr;
  // The next sibling; for the last child its parent with kParentTag; 0 for
  // a root.
  std::uintptr_t next_ = 0;
  // The first attribute entry, or the edit state with kEditStateTag.
  std::uintptr_t attrs_ = 0;
};

}  // namespace nodus

#endif  // NODUS_CONFIG_CFGOBJ_H
