// The configuration node. Walks over trees (teardown, path lookup) are loops,
// never recursion, so neither a million siblings nor a chain of a hundred
// thousand levels can exhaust the stack.
#include "config/cfgobj.h"

#include <cstring>
#include <new>

#include "platform/crt/alloc.h"
#include "platform/crt/bytes.h"
#include "platform/sax/saxutf8.h"
#include "platform/sax/xmlspace.h"

namespace nodus {
namespace {

// Past this many attributes a node keeps an index of them by name; below
// it a scan of the list is as quick.
constexpr int32_t kIndexedAttrCount = 32;
// A removal that walked past this many children gives the list an index.
constexpr std::size_t kIndexedChildWalk = 32;

// True when what is left of a path designates the node it is applied to.
bool IsPathEnd(const char* rest) { return rest[0] == '\0' || (rest[0] == '/' && rest[1] == '\0'); }

// The end of the segment that starts at `start`: the next '/' or the end.
const char* SegmentEnd(const char* start) {
  const char* slash = std::strchr(start, '/');
  return slash ? slash : start + std::strlen(start);
}

// Given the rest of `path` that was being searched below a node (it begins
// right after the segment that the node matched), the rest that was being
// searched below the node's parent.
const char* RestAbove(const char* path, const char* rest) {
  const char* start = rest;
  while (start > path && start[-1] != '/') --start;
  return (start > path && start[-1] == '/') ? start - 1 : start;
}

// Bits of CfgObj::inArena_.
constexpr uint8_t kNameInArena = 1;
constexpr uint8_t kTextInArena = 2;
// Every attribute entry of the node, with its name and value, is in the
// arena: teardown need not visit them. Without it every entry and string is
// a block of its own.
constexpr uint8_t kAttrsInArena = 4;
// The edit state is a block of its own (a loaded node's); without it the edit state,
// if any, is part of the node's own block.
constexpr uint8_t kEditStateApart = 8;

bool HasContent(const char* text, std::size_t length) { return !sax::IsXmlSpaceRun(text, length); }

bool NameIs(const char* name, const char* segment, std::size_t length) {
  return name && std::strlen(name) == length && std::memcmp(name, segment, length) == 0;
}

// IsUsableAttrName of the `length` bytes at `name`, terminated or not.
bool IsUsableAttrName(const char* name, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (name[i] != ' ') return true;
  }
  return false;
}

using crt::SameBytes;

// The pieces of an attribute of either list AppendLoadedAttrs takes.
const char* NameOf(const SaxAttribute& a) { return a.name; }
const char* ValueOf(const SaxAttribute& a) { return a.value; }
std::size_t NameLengthOf(const SaxAttribute& a) { return MeasuredLength(a.name, a.nameLength); }
std::size_t ValueLengthOf(const SaxAttribute& a) { return MeasuredLength(a.value, a.valueLength); }
const char* NameOf(const sax::Utf8Attribute& a) { return a.localName; }
const char* ValueOf(const sax::Utf8Attribute& a) { return a.value; }
std::size_t NameLengthOf(const sax::Utf8Attribute& a) { return a.localNameLength; }
std::size_t ValueLengthOf(const sax::Utf8Attribute& a) { return a.valueLength; }

}  // namespace

bool IsUsableAttrName(const char* name) {
  if (!name) return false;
  for (const char* p = name; *p; ++p) {
    if (*p != ' ') return true;
  }
  return false;
}

static_assert(sizeof(CfgObj) <= 64, "a node is two tables and six words");

CfgObj* CfgObj::Make() {
  // The node and its edit state in one block.
  void* block = crt::Allocate(sizeof(CfgObj) + sizeof(EditState));
  if (!block) return nullptr;
  auto* node = new (block) CfgObj();
  auto* state = new (static_cast<char*>(block) + sizeof(CfgObj)) EditState{};
  node->attrs_ = reinterpret_cast<std::uintptr_t>(state) | kEditStateTag;
  return node;
}

CfgTreeStore* CfgTreeStore::Make() {
  crt::Arena* arena = crt::Arena::Make();
  void* block = arena ? arena->Allocate(sizeof(CfgTreeStore), alignof(CfgTreeStore)) : nullptr;
  if (!block) {
    if (arena) arena->Drop();
    return nullptr;
  }
  auto* store = new (block) CfgTreeStore(arena);
  arena->SetOwner(store);
  return store;
}

CfgTreeStore* CfgObj::Store() const {
  return blockShift_ ? static_cast<CfgTreeStore*>(crt::Arena::OwnerOf(this, blockShift_)) : nullptr;
}

CfgObj* CfgObj::MakeIn(CfgTreeStore* store, const char* name, std::size_t length) {
  crt::Arena* arena = store->arena_;
  // Nodes never free an arena name, so many can share one.
  const char* shared = store->names_.Intern(arena, name, length);
  unsigned shift = 0;
  void* block = shared ? arena->Allocate(sizeof(CfgObj), alignof(CfgObj), &shift) : nullptr;
  // A node always fits a block; one apart could not find its store.
  if (!block || shift == 0) return nullptr;
  auto* node = new (block) CfgObj();
  node->blockShift_ = static_cast<uint8_t>(shift);
  node->name_ = const_cast<char*>(shared);
  node->inArena_ = kNameInArena;
  // Only the load building the tree reaches it yet.
  arena->HoldUnshared();
  store->nodes_.store(store->nodes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (!store->root_) store->root_ = node;
  return node;
}

void CfgObj::SetAttrHead(CfgAttr* head) {
  if (HasEditState()) {
    TheEditState()->attrHead = head;
  } else {
    attrs_ = reinterpret_cast<std::uintptr_t>(head);
  }
}

CfgObj::EditState* CfgObj::NeedEditState() {
  if (HasEditState()) return TheEditState();
  auto* state = static_cast<EditState*>(crt::Allocate(sizeof(EditState)));
  if (!state) return nullptr;
  *state = EditState{};
  state->attrHead = AttrHead();
  for (CfgAttr* attr = state->attrHead; attr; attr = attr->next) {
    state->attrTail = attr;
    ++state->attrCount;
  }
  for (CfgObj* child = firstChild_; child; child = child->Sibling()) state->lastChild = child;
  attrs_ = reinterpret_cast<std::uintptr_t>(state) | kEditStateTag;
  inArena_ |= kEditStateApart;
  // Memory of the heap in a loaded tree: its one-step release would not see
  // it, so such a tree goes back node by node.
  Touch();
  return state;
}

void CfgObj::AppendLoadedChild(CfgObj* child, CfgObj* previous) {
  child->next_ = reinterpret_cast<std::uintptr_t>(this) | kParentTag;
  if (previous) {
    previous->next_ = reinterpret_cast<std::uintptr_t>(child);
  } else {
    firstChild_ = child;
  }
  if (HasEditState()) {
    EditState* state = TheEditState();
    state->lastChild = child;
    if (state->childIndex) state->childIndex->Append(child);
  }
  // The tree's own reference: no change to the tree as built.
  ++child->refCount_;
}

void CfgObj::AppendChild(CfgObj* child) {
  CfgObj* last = nullptr;
  if (HasEditState()) {
    last = TheEditState()->lastChild;
  } else {
    for (CfgObj* c = firstChild_; c; c = c->Sibling()) last = c;
  }
  AppendLoadedChild(child, last);
}

int32_t CfgObj::AddLoadedAttr(const char* name, const char* value, std::size_t valueLength,
                              std::size_t nameLength) {
  CfgTreeStore* store = Store();
  // Entries are all in the arena or all on the heap: a node that already
  // has heap entries gets another.
  if (!store || (AttrHead() && !(inArena_ & kAttrsInArena)) || !IsUsableAttrName(name) || !value) {
    return SetAttr(name, value);
  }
  // A short list is walked once, for a name already set and for its end.
  CfgAttr* tail = nullptr;
  int32_t count = 0;
  if (HasEditState()) {
    if (FindAttr(name)) return SetAttr(name, value);
    tail = TheEditState()->attrTail;
    count = TheEditState()->attrCount;
  } else {
    for (CfgAttr* attr = AttrHead(); attr; attr = attr->next) {
      if (std::strcmp(attr->name, name) == 0) return SetAttr(name, value);
      tail = attr;
      ++count;
    }
  }
  crt::Arena* arena = store->arena_;
  if (nameLength == SIZE_MAX) nameLength = std::strlen(name);
  // Attribute names repeat as element names do: the load's one copy.
  const char* nameCopy = store->names_.Intern(arena, name, nameLength);
  char* valueCopy = nameCopy ? arena->CopyBytes(value, valueLength) : nullptr;
  void* block = valueCopy ? arena->Allocate(sizeof(CfgAttr), alignof(CfgAttr)) : nullptr;
  if (!block) return -1;
  auto* attr = new (block) CfgAttr{const_cast<char*>(nameCopy), valueCopy, nullptr};
  inArena_ |= kAttrsInArena;
  LinkArenaAttr(attr, tail, count);
  return 0;
}

int32_t CfgObj::AppendLoadedAttrs(CfgTreeStore* store, const SaxAttribute* attributes,
                                  std::size_t count, LoadedAttrNames* recent) {
  return AppendLoadedAttrList(store, attributes, count, recent);
}

int32_t CfgObj::AppendLoadedAttrs(CfgTreeStore* store, const sax::Utf8Attribute* attributes,
                                  std::size_t count, LoadedAttrNames* recent) {
  return AppendLoadedAttrList(store, attributes, count, recent);
}

template <class Attribute>
int32_t CfgObj::AppendLoadedAttrList(CfgTreeStore* store, const Attribute* attributes,
                                     std::size_t count, LoadedAttrNames* recent) {
  if (count == 0) return 0;
  crt::Arena* arena = store->arena_;
  // The element's entries in one piece; a name given twice leaves one unused.
  void* block = count > SIZE_MAX / sizeof(CfgAttr)
                    ? nullptr
                    : arena->Allocate(count * sizeof(CfgAttr), alignof(CfgAttr));
  if (!block) return -1;
  auto* entries = static_cast<CfgAttr*>(block);
  inArena_ |= kAttrsInArena;
  // The names' lengths, for the search of a short list; a longer one has
  // its index (or, without memory for it, its list) searched by name.
  std::size_t lengths[kIndexedAttrCount];
  int32_t made = 0;
  // Every name so far is the one at its place in `recent`: those are
  // distinct, so these are too, and each is the load's copy already there.
  bool asRecent = recent != nullptr;
  std::size_t recentCount = recent ? recent->count : 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Attribute& a = attributes[i];
    const char* given = NameOf(a);
    if (!given || !ValueOf(a)) return -1;
    std::size_t nameLength = NameLengthOf(a);
    const char* name = nullptr;
    CfgAttr* same = nullptr;
    asRecent = asRecent && i < recentCount && recent->lengths[i] == nameLength &&
               SameBytes(recent->names[i], given, nameLength);
    if (asRecent) {
      name = recent->names[i];
    } else if (!IsUsableAttrName(given, nameLength)) {
      return -1;
    } else if (made <= kIndexedAttrCount) {
      for (int32_t j = 0; j < made; ++j) {
        if (lengths[j] == nameLength && SameBytes(entries[j].name, given, nameLength)) {
          same = &entries[j];
          break;
        }
      }
    } else {
      name = store->names_.Intern(arena, given, nameLength);
      if (!name) return -1;
      same = FindAttr(name);
    }
    char* value = nullptr;
    if (same || name) {
      value = arena->CopyBytes(ValueOf(a), ValueLengthOf(a));
    } else {
      // Attribute names repeat as element names do: the load's one copy.
      name = store->names_.InternWithValue(arena, given, nameLength, ValueOf(a), ValueLengthOf(a),
                                           &value);
    }
    if (!value) return -1;
    if (same) {
      // As SetAttr: the later value, in the earlier one's place.
      same->value = value;
      continue;
    }
    if (!name) return -1;
    CfgAttr* attr = &entries[made];
    *attr = CfgAttr{const_cast<char*>(name), value, nullptr};
    if (made < kIndexedAttrCount) lengths[made] = nameLength;
    if (made < kIndexedAttrCount && !HasEditState()) {
      // A short list is linked as it grows; a longer one takes the node's
      // edit state, for its index.
      if (made) {
        entries[made - 1].next = attr;
      } else {
        attrs_ = reinterpret_cast<std::uintptr_t>(attr);
      }
    } else {
      LinkArenaAttr(attr, made ? &entries[made - 1] : nullptr, made);
    }
    ++made;
  }
  if (recent && !asRecent) {
    // Only distinct names can serve the next element.
    std::size_t kept = static_cast<std::size_t>(made) == count ? count : 0;
    if (kept > LoadedAttrNames::kMax) kept = LoadedAttrNames::kMax;
    for (std::size_t i = 0; i < kept; ++i) {
      recent->names[i] = entries[i].name;
      recent->lengths[i] = lengths[i];
    }
    recent->count = kept;
  }
  return 0;
}

void CfgObj::LinkArenaAttr(CfgAttr* attr, CfgAttr* tail, int32_t count) {
  if (tail) {
    tail->next = attr;
  } else {
    SetAttrHead(attr);
  }
  // Past the indexed length the node takes its edit state, for the index; the
  // index only saves time, so without memory for it the list serves.
  EditState* state = HasEditState() || count + 1 > kIndexedAttrCount ? NeedEditState() : nullptr;
  if (state) {
    state->attrTail = attr;
    // A fresh edit state counted the list with the new entry in it.
    if (state->attrCount == count) ++state->attrCount;
    IndexAppendedAttr(attr);
  }
}

void CfgObj::IndexAppendedAttr(CfgAttr* attr) {
  EditState* state = TheEditState();
  if (state->attrIndex && state->attrIndex->Active()) {
    state->attrIndex->Append(attr);
  } else if (state->attrCount > kIndexedAttrCount) {
    // The index is memory of its own, which a loaded tree's one-step
    // release would not see: such a tree goes back node by node.
    Touch();
    if (!state->attrIndex) state->attrIndex = crt::New<CfgListIndex>(CfgListIndex::Key::kName);
    if (state->attrIndex) IndexAttrs(state->attrIndex, state->attrHead, state->attrCount);
  }
}

bool CfgObj::IndexAttrs(CfgListIndex* index, CfgAttr* head, int32_t count) {
  if (!index->Start(static_cast<std::size_t>(count))) return false;
  for (CfgAttr* attr = head; attr && index->Active(); attr = attr->next) index->Append(attr);
  return index->Active();
}

int32_t CfgObj::SetLoadedText(const char* text, std::size_t length) {
  CfgTreeStore* store = Store();
  if (!store) {
    // SetText reads a length of 0 as "up to the terminator".
    if (length == 0) text = nullptr;
    return length > INT32_MAX ? -1 : SetText(text, static_cast<int32_t>(length));
  }
  // As SetText: a text of blanks only is no text, and a failed copy leaves
  // none either.
  char* copy = HasContent(text, length) ? store->arena_->CopyBytes(text, length) : nullptr;
  FreeText();
  text_ = copy;
  if (copy) inArena_ |= kTextInArena;
  return 0;
}

void CfgObj::FreeName() {
  if (!(inArena_ & kNameInArena)) crt::Free(name_);
  inArena_ &= static_cast<uint8_t>(~kNameInArena);
  name_ = nullptr;
}

void CfgObj::FreeText() {
  if (!(inArena_ & kTextInArena)) crt::Free(text_);
  inArena_ &= static_cast<uint8_t>(~kTextInArena);
  text_ = nullptr;
}

void CfgObj::FreeAttr(CfgAttr* attr) {
  crt::Free(attr->value);
  crt::Free(attr->name);
  crt::Free(attr);
}

void CfgObj::FreeAttrList(CfgAttr* attr) {
  while (attr) {
    CfgAttr* next = attr->next;
    FreeAttr(attr);
    attr = next;
  }
}

CfgAttr* CfgObj::MakeHeapAttr(const char* name, const char* value) {
  auto* attr = static_cast<CfgAttr*>(crt::Allocate(sizeof(CfgAttr)));
  char* nameCopy = attr ? crt::CopyString(name) : nullptr;
  char* valueCopy = nameCopy ? crt::CopyString(value) : nullptr;
  if (!valueCopy) {
    crt::Free(nameCopy);
    crt::Free(attr);
    return nullptr;
  }
  *attr = CfgAttr{nameCopy, valueCopy, nullptr};
  return attr;
}

bool CfgObj::MoveAttrsToHeap(EditState* state) {
  if (!(inArena_ & kAttrsInArena)) return true;
  // All or nothing: the arena's entries stay in use until every copy is made.
  CfgAttr* head = nullptr;
  CfgAttr* tail = nullptr;
  for (const CfgAttr* attr = state->attrHead; attr; attr = attr->next) {
    CfgAttr* copy = MakeHeapAttr(attr->name, attr->value);
    if (!copy) {
      FreeAttrList(head);
      return false;
    }
    (head ? tail->next : head) = copy;
    tail = copy;
  }
  state->attrHead = head;
  state->attrTail = tail;
  inArena_ &= static_cast<uint8_t>(~kAttrsInArena);
  // The index found the arena's entries; without memory for a new one the
  // list serves.
  if (CfgListIndex* index = state->attrIndex) {
    if (index->Active()) IndexAttrs(index, head, state->attrCount);
  }
  return true;
}

void CfgObj::Destroy(CfgObj* node) {
  if (!node) return;
  CfgTreeStore* store = node->Store();
  if (store && store->root_ == node && !store->changed_.load(std::memory_order_relaxed)) {
    // The tree is as it was built: every node and string is in the arena,
    // every node but the root is held by its parent alone.
    store->root_ = nullptr;
    store->arena_->Drop(store->nodes_.exchange(0, std::memory_order_relaxed));
    return;
  }
  node->Unlink();
  // Holds on a store are dropped together for a run of nodes from it.
  CfgTreeStore* heldStore = nullptr;
  std::size_t heldCount = 0;
  auto dropHeld = [&] {
    if (!heldStore) return;
    heldStore->nodes_.fetch_sub(heldCount, std::memory_order_relaxed);
    heldStore->arena_->Drop(heldCount);
  };
  // Nodes waiting to be freed are chained through next_, which a node no
  // longer needs once it has left its list; this needs no allocation.
  CfgObj* pending = node;
  while (pending) {
    CfgObj* current = pending;
    pending = reinterpret_cast<CfgObj*>(current->next_);
    current->FreeContents();
    for (CfgObj* child = current->firstChild_; child;) {
      CfgObj* next = child->Sibling();
      // Dropping the tree's reference. A child that a caller still holds
      // survives as a root of its own and never sees its freed parent.
      child->next_ = 0;
      if (--child->refCount_ == 0) {
        child->next_ = reinterpret_cast<std::uintptr_t>(pending);
        pending = child;
      }
      child = next;
    }
    CfgTreeStore* from = current->Store();
    current->~CfgObj();
    if (!from) {
      crt::Free(current);
      continue;
    }
    if (from->root_ == current) from->root_ = nullptr;
    if (from == heldStore) {
      ++heldCount;
    } else {
      dropHeld();
      heldStore = from;
      heldCount = 1;
    }
  }
  dropHeld();
}

int32_t CfgObj::SetName(const char* name) {
  Touch();
  FreeName();
  name_ = name ? crt::CopyString(name) : nullptr;
  return name_ ? 0 : -1;
}

void CfgObj::FreeContents() {
  FreeName();
  FreeText();
  if (!(inArena_ & kAttrsInArena)) FreeAttrList(AttrHead());
  inArena_ &= static_cast<uint8_t>(~kAttrsInArena);
  if (HasEditState()) {
    EditState* state = TheEditState();
    crt::Delete(state->attrIndex);
    crt::Delete(state->childIndex);
    if (inArena_ & kEditStateApart) {
      crt::Free(state);
      inArena_ &= static_cast<uint8_t>(~kEditStateApart);
      attrs_ = 0;
    } else {
      *state = EditState{};
    }
  } else {
    attrs_ = 0;
  }
}

void CfgObj::Unlink() {
  if (CfgObj* parent = GetParent()) parent->TakeOutChild(this);
}

CfgObj* CfgObj::TakeOutChild(const RCfgObj* child, bool indexLongList) {
  if (!child) return nullptr;
  // `child` is only compared, never followed, until it is found in the list:
  // any pointer may be given. The index knows the list by the nodes' RCfgObj.
  CfgObj* previous = nullptr;
  CfgObj* found = nullptr;
  CfgListIndex* index = HasEditState() ? TheEditState()->childIndex : nullptr;
  void* entry = nullptr;
  void* before = nullptr;
  if (index && index->Active() &&
      index->TakeOut(static_cast<const void*>(child), &entry, &before)) {
    found = FromReader(static_cast<RCfgObj*>(entry));
    previous = before ? FromReader(static_cast<RCfgObj*>(before)) : nullptr;
  } else if (index && index->Active()) {
    return nullptr;
  } else {
    std::size_t walked = 0;
    for (found = firstChild_; found && static_cast<const RCfgObj*>(found) != child; ++walked) {
      previous = found;
      found = found->Sibling();
    }
    if (!found) return nullptr;
    indexLongList = indexLongList && walked > kIndexedChildWalk;
  }
  // The child's link goes to its predecessor: a sibling, or the parent when
  // it was the last.
  if (previous) {
    previous->next_ = found->next_;
  } else {
    firstChild_ = found->Sibling();
  }
  if (HasEditState() && TheEditState()->lastChild == found) TheEditState()->lastChild = previous;
  found->next_ = 0;
  if ((!index || !index->Active()) && indexLongList) IndexChildren();
  return found;
}

void CfgObj::IndexChildren() {
  // Only time is lost when memory is short: the list serves.
  EditState* state = NeedEditState();
  if (!state) return;
  crt::Delete(state->childIndex);
  state->childIndex = nullptr;
  auto* index = crt::New<CfgListIndex>(CfgListIndex::Key::kAddress);
  std::size_t count = 0;
  for (CfgObj* c = firstChild_; c; c = c->Sibling()) ++count;
  if (index && index->Start(count)) {
    for (CfgObj* c = firstChild_; c && index->Active(); c = c->Sibling()) {
      index->Append(static_cast<RCfgObj*>(c));
    }
  }
  if (index && index->Active()) {
    state->childIndex = index;
  } else {
    crt::Delete(index);
  }
}

const void* CfgObj::ReaderTable() {
  // Every node's read interface starts with the same pointer: take it from
  // one that is never used.
  static const void* const table = [] {
    CfgObj probe;
    return *reinterpret_cast<const void* const*>(static_cast<RCfgObj*>(&probe));
  }();
  return table;
}

int32_t CfgObj::QueryInterface(const char* id, void** out) {
  if (!out) return 0;
  if (id && std::strcmp(id, CFGSVR_ID_RCFGOBJ) == 0) {
    *out = static_cast<RCfgObj*>(this);
    return 1;
  }
  if (id && std::strcmp(id, CFGSVR_ID_WCFGOBJ) == 0) {
    *out = static_cast<WCfgObj*>(this);
    return 1;
  }
  *out = nullptr;
  return 0;
}

int32_t CfgObj::AddRef() {
  // The first reference is the root's holder's; any other is from outside.
  if (++refCount_ > 1) Touch();
  return refCount_;
}

int32_t CfgObj::Release() {
  if (--refCount_ != 0) return refCount_;
  Destroy(this);
  return 0;
}

RCfgObj* CfgObj::FindChild(const char* path) {
  if (!path) return nullptr;
  if (IsPathEnd(path)) return this;
  // Depth first, children in list order, backtracking through the ends of
  // the child lists, which name their parents: `owner` is the node whose
  // children are scanned (null when it is known only as the parent that the
  // end of the list names), `rest` the path left to search below it, `link`
  // the next child to try (0 for none, or the tagged end of the list).
  CfgObj* owner = this;
  const char* rest = path;
  std::uintptr_t link = reinterpret_cast<std::uintptr_t>(firstChild_);
  for (;;) {
    const char* segment = rest + (rest[0] == '/' ? 1 : 0);
    const char* end = SegmentEnd(segment);
    std::size_t length = static_cast<std::size_t>(end - segment);
    CfgObj* candidate = nullptr;
    while (link && !(link & kParentTag)) {
      auto* child = reinterpret_cast<CfgObj*>(link);
      if (NameIs(child->name_, segment, length)) {
        candidate = child;
        break;
      }
      link = child->next_;
    }
    if (candidate) {
      if (IsPathEnd(end)) return candidate;
      owner = candidate;
      rest = end;
      link = reinterpret_cast<std::uintptr_t>(candidate->firstChild_);
      continue;
    }
    // An empty list leaves its owner as it was known.
    if (link) owner = reinterpret_cast<CfgObj*>(link & ~kParentTag);
    if (owner == this) return nullptr;
    link = owner->next_;
    owner = nullptr;
    rest = RestAbove(path, rest);
  }
}

CfgAttr* CfgObj::FindAttr(const char* name) const {
  CfgListIndex* index = Index();
  if (index && index->Active()) return static_cast<CfgAttr*>(index->Find(name));
  for (CfgAttr* attr = AttrHead(); attr; attr = attr->next) {
    if (std::strcmp(attr->name, name) == 0) return attr;
  }
  return nullptr;
}

const char* CfgObj::GetAttrName(int32_t index) {
  if (index < 0 || (HasEditState() && index >= TheEditState()->attrCount)) return nullptr;
  // A long list's index knows every position; a short one is walked. A
  // loaded node without an edit state has a short list, whose end is its length.
  CfgListIndex* names = Index();
  if (names && names->Active()) {
    auto* attr = static_cast<CfgAttr*>(names->At(static_cast<std::size_t>(index)));
    return attr ? attr->name : nullptr;
  }
  CfgAttr* attr = AttrHead();
  for (int32_t i = 0; attr && i < index; ++i) attr = attr->next;
  return attr ? attr->name : nullptr;
}

const char* CfgObj::GetAttrValue(const char* name) {
  if (!name || !*name) return nullptr;
  // Writers ask by the very name GetAttrName gave them: names are unique, so
  // the entry that holds that pointer is the one asked for, found without a
  // byte comparison.
  CfgListIndex* index = Index();
  if (!index || !index->Active()) {
    for (CfgAttr* attr = AttrHead(); attr; attr = attr->next) {
      if (attr->name == name) return attr->value;
    }
  }
  CfgAttr* attr = FindAttr(name);
  return attr ? attr->value : nullptr;
}

WCfgObj* CfgObj::GetWriter() {
  AddRef();
  return this;
}

int32_t CfgObj::SetAttr(const char* name, const char* value) {
  if (!IsUsableAttrName(name) || !value) return -1;
  Touch();
  try {
    // A loaded node's entries are the arena's, where nothing is freed or
    // added after the load: it edits heap copies of them. `name` and `value`
    // may be its strings, which stay valid in the arena.
    EditState* state = NeedEditState();
    if (!state || !MoveAttrsToHeap(state)) return -1;
    if (CfgAttr* attr = FindAttr(name)) {
      // The copy comes first: `value` may be this attribute's own value.
      char* copy = crt::CopyString(value);
      if (!copy) return -1;
      crt::Free(attr->value);
      attr->value = copy;
      return 0;
    }
    CfgAttr* attr = MakeHeapAttr(name, value);
    if (!attr) return -1;
    (state->attrHead ? state->attrTail->next : state->attrHead) = attr;
    state->attrTail = attr;
    ++state->attrCount;
    IndexAppendedAttr(attr);
    return 0;
  } catch (...) {
    return -1;
  }
}

int32_t CfgObj::SetText(const char* text, int32_t len) {
  Touch();
  std::size_t length = 0;
  if (text) length = len == 0 ? std::strlen(text) : (len < 0 ? 0 : static_cast<std::size_t>(len));
  // The copy comes before the old text is freed: `text` may be the node's own.
  char* copy = HasContent(text, length) ? crt::CopyBytes(text, length) : nullptr;
  FreeText();
  text_ = copy;
  return 0;
}

WCfgObj* CfgObj::AddChild(const char* name) {
  if (!name) return nullptr;
  Touch();
  // The last child is the edit state's to know.
  EditState* state = NeedEditState();
  CfgObj* child = state ? Make() : nullptr;
  if (!child) return nullptr;
  child->SetName(name);
  AppendLoadedChild(child, state->lastChild);
  return child;
}

int32_t CfgObj::RemoveChild(RCfgObj* child) {
  // Found by the pointer the list holds, which is the child's RCfgObj.
  CfgObj* found = TakeOutChild(child, true);
  if (!found) return -1;
  Touch();
  found->Release();
  return 0;
}

int32_t CfgObj::RemoveAttr(const char* name) {
  if (!IsUsableAttrName(name)) return -1;
  Touch();
  CfgAttr* previous = nullptr;
  CfgAttr* attr = nullptr;
  // A long list's index gives the entry and the one before it; without it
  // (or when it lacks the memory to count positions) the list is walked.
  CfgListIndex* index = Index();
  void* entry = nullptr;
  void* before = nullptr;
  if (index && index->Active() && index->TakeOut(name, &entry, &before)) {
    attr = static_cast<CfgAttr*>(entry);
    previous = static_cast<CfgAttr*>(before);
  } else if (index && index->Active()) {
    return 1;
  } else {
    attr = AttrHead();
    while (attr && std::strcmp(attr->name, name) != 0) {
      previous = attr;
      attr = attr->next;
    }
    if (!attr) return 1;
  }
  if (previous) {
    previous->next = attr->next;
  } else {
    SetAttrHead(attr->next);
  }
  if (HasEditState()) {
    EditState* state = TheEditState();
    if (state->attrTail == attr) state->attrTail = previous;
    --state->attrCount;
  }
  // An entry of the arena goes with the arena, and needs no copy of the
  // others: they stay as they are.
  if (!(inArena_ & kAttrsInArena)) FreeAttr(attr);
  return 0;
}

}  // namespace nodus
