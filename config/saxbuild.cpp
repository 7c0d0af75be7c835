// The subtree builder. It builds only through the node's own operations and
// reads the node's parent link to move up when an element ends.
#include "config/saxbuild.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "platform/crt/alloc.h"
#include "platform/crt/kept.h"
#include "platform/sax/xmlspace.h"

namespace nodus {
namespace {

// SetText takes a 32-bit length; a longer text cannot be stored.
constexpr std::size_t kMaxTextBytes = INT32_MAX;
// A pending text's first block; it doubles as needed, as does the number of
// open elements provided for.
constexpr std::size_t kMinTextCapacity = 64;

}  // namespace

int32_t ValidateRootPath(const char* rootPath) {
  if (!rootPath) return -1;
  if (rootPath[0] != '\0' && rootPath[0] != '/') return -1;
  if (std::strstr(rootPath, "//")) return -1;
  return 0;
}

SaxBuildContext::SaxBuildContext() = default;

SaxBuildContext* SaxBuildContext::Make(const char* rootPath) {
  if (!rootPath) return nullptr;
  // One is made for every load: the thread keeps the block for its next.
  void* block = crt::KeptBlock<SaxBuildContext>::Take();
  if (!block) return nullptr;
  auto* context = new (block) SaxBuildContext();
  for (PendingText& pending : context->textsInPlace_) pending = PendingText{nullptr, 0, 0, false};
  context->texts_ = context->textsInPlace_;
  context->textsCapacity_ = kOpenTextsInPlace;
  std::size_t length = std::strlen(rootPath);
  if (length < sizeof context->rootPathRoom_) {
    std::memcpy(context->rootPathRoom_, rootPath, length + 1);
    context->rootPath_ = context->rootPathRoom_;
  } else {
    context->rootPath_ = crt::CopyBytes(rootPath, length);
  }
  if (!context->rootPath_) {
    Destroy(context);
    return nullptr;
  }
  for (const char* p = rootPath; *p; ++p) {
    if (*p == '/') ++context->slashCount_;
  }
  return context;
}

void SaxBuildContext::Destroy(SaxBuildContext* context) {
  if (!context) return;
  context->DiscardTree();
  context->FreePendingTexts();
  if (context->store_) context->store_->Release();
  if (context->rootPath_ != context->rootPathRoom_) crt::Free(context->rootPath_);
  context->~SaxBuildContext();
  crt::KeptBlock<SaxBuildContext>::Give(context);
}

CfgObj* SaxBuildContext::TakeRoot() {
  if (!found_ || !root_) return nullptr;
  CfgObj* root = root_;
  root_ = cursor_ = lastChild_ = nullptr;
  return root;
}

void SaxBuildContext::DiscardTree() {
  CfgObj::Destroy(root_);
  root_ = cursor_ = lastChild_ = nullptr;
  openTexts_ = 0;
  inTarget_ = false;
  found_ = false;
  done_ = true;
}

void SaxBuildContext::FailBuild() {
  DiscardTree();
  failed_ = true;
}

void SaxBuildContext::FreePendingTexts() {
  for (std::size_t i = 0; i < textsCapacity_; ++i) crt::Free(texts_[i].bytes);
  if (texts_ != textsInPlace_) crt::Free(texts_);
  texts_ = nullptr;
  textsCapacity_ = openTexts_ = 0;
}

std::string_view SaxBuildContext::GetSegment(int32_t k) const {
  if (k <= 0) return {};
  const char* p = rootPath_;
  for (int32_t slashes = 0; slashes < k; ++p) {
    if (*p == '\0') return {};
    if (*p == '/') ++slashes;
  }
  const char* end = std::strchr(p, '/');
  return std::string_view(p, end ? static_cast<std::size_t>(end - p) : std::strlen(p));
}

void SaxBuildContext::StartDocument() {
  // A context serves one parse; a tree left from an earlier one goes.
  CfgObj::Destroy(root_);
  root_ = cursor_ = lastChild_ = nullptr;
  openTexts_ = 0;
  depth_ = level_ = 0;
  done_ = found_ = rootCreated_ = failed_ = false;
  attributedElements_ = 0;
  // With no slash or one, the first element is the target (one slash also
  // checks its name); with more, the search starts at segment 1.
  if (slashCount_ <= 1) {
    inTarget_ = true;
  } else {
    inTarget_ = false;
    level_ = 1;
  }
}

void SaxBuildContext::EndDocument() {
  if (done_ || !inTarget_) return;
  // Only a document cut short leaves elements of the target open.
  while (openTexts_ > 0) {
    if (!CloseText()) return;
    if (CfgObj* parent = cursor_->GetParent()) cursor_ = parent;
  }
  inTarget_ = false;
  done_ = true;
  found_ = true;
}

void SaxBuildContext::StartElement(const char* name, const SaxAttribute* attributes,
                                   std::size_t count, std::size_t nameLength) {
  StartElementWith(name, attributes, count, nameLength);
}

void SaxBuildContext::StartElement(const char* name, const sax::Utf8Attribute* attributes,
                                   std::size_t count, std::size_t nameLength) {
  StartElementWith(name, attributes, count, nameLength);
}

template <class Attribute>
void SaxBuildContext::StartElementWith(const char* name, const Attribute* attributes,
                                       std::size_t count, std::size_t nameLength) {
  if (!name) {
    name = "";
    nameLength = 0;
  }
  // The usual element: inside the target, whose root is made. It is a child
  // of the cursor, deeper than the root, which is at the level searched and
  // at depth 1 or below: none of the checks of the search below applies.
  if (rootCreated_ && inTarget_ && !done_) {
    ++depth_;
    MakeChild(name, nameLength, attributes, count);
    return;
  }
  if (done_) return;
  ++depth_;
  if (depth_ == level_) {
    if (GetSegment(level_) != std::string_view(name, MeasuredLength(name, nameLength))) {
      // A later sibling may still match.
      inTarget_ = false;
      return;
    }
    if (level_ == slashCount_) {
      if (MakeRoot(name, nameLength, attributes, count)) inTarget_ = true;
    } else {
      inTarget_ = false;
      ++level_;
    }
    return;
  }
  if (depth_ > level_) {
    if (depth_ == 1 && slashCount_ == 1) {
      // "/" names no element and so takes the document element as "" does.
      std::string_view wanted = GetSegment(1);
      if (!wanted.empty() && wanted != std::string_view(name, MeasuredLength(name, nameLength))) {
        done_ = true;
        found_ = false;
        inTarget_ = false;
        return;
      }
    }
    if (!inTarget_) return;
    if (rootCreated_) {
      MakeChild(name, nameLength, attributes, count);
    } else {
      MakeRoot(name, nameLength, attributes, count);
    }
    return;
  }
  // The element that matched the previous segment ended without a match
  // below it: only the first match of each segment is searched.
  done_ = true;
  found_ = false;
  inTarget_ = false;
}

void SaxBuildContext::EndElement() {
  if (done_) return;
  --depth_;
  if (!inTarget_ || !cursor_) return;
  if (!CloseText()) return;
  // The cursor is its parent's last child, which finds the parent at once.
  if (CfgObj* parent = cursor_->GetParent()) {
    lastChild_ = cursor_;
    cursor_ = parent;
    return;
  }
  inTarget_ = false;
  done_ = true;
  found_ = true;
}

void SaxBuildContext::Characters(const char* text, std::size_t length) {
  if (done_ || !inTarget_ || !cursor_ || !text) return;
  if (sax::IsXmlSpaceRun(text, length)) return;
  AppendText(text, length);
}

template <class Attribute>
bool SaxBuildContext::MakeRoot(const char* name, std::size_t nameLength,
                               const Attribute* attributes, std::size_t count) {
  if (!store_) store_ = CfgTreeStore::Make();
  CfgObj* node = store_ ? CfgObj::MakeIn(store_, name, MeasuredLength(name, nameLength)) : nullptr;
  if (!node) {
    FailBuild();
    return false;
  }
  root_ = cursor_ = node;
  lastChild_ = nullptr;
  rootCreated_ = true;
  if (!OpenText()) {
    FailBuild();
    return false;
  }
  return SetAttributes(attributes, count);
}

template <class Attribute>
bool SaxBuildContext::MakeChild(const char* name, std::size_t nameLength,
                                const Attribute* attributes, std::size_t count) {
  CfgObj* child = CfgObj::MakeIn(store_, name, MeasuredLength(name, nameLength));
  if (!child) {
    FailBuild();
    return false;
  }
  cursor_->AppendLoadedChild(child, lastChild_);
  cursor_ = child;
  lastChild_ = nullptr;
  if (!OpenText()) {
    FailBuild();
    return false;
  }
  return SetAttributes(attributes, count);
}

CfgObj::LoadedAttrNames* SaxBuildContext::RecentNamesFor(const char* element) {
  // A small document's names are copies of their own, which no two elements
  // share: only a longer one finds its names again.
  if (attributedElements_ < kElementsBeforeRecentNames) {
    if (++attributedElements_ == kElementsBeforeRecentNames) {
      for (RecentAttrNames& recent : recent_) recent.element = nullptr;
    }
    return nullptr;
  }
  auto address = static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(element));
  RecentAttrNames& recent = recent_[(address * 0x9E3779B97F4A7C15ull) >> (64 - kRecentSlotBits)];
  if (recent.element != element) {
    recent.element = element;
    recent.names.count = 0;
  }
  return &recent.names;
}

template <class Attribute>
bool SaxBuildContext::SetAttributes(const Attribute* attributes, std::size_t count) {
  if (count == 0) return true;
  // A node refuses an attribute only for want of memory, or for a name no
  // XML parser delivers; either way the tree would not be the document's.
  if (cursor_->AppendLoadedAttrs(store_, attributes, count, RecentNamesFor(cursor_->Name())) != 0) {
    FailBuild();
    return false;
  }
  return true;
}

bool SaxBuildContext::OpenText() {
  if (openTexts_ == textsCapacity_) {
    std::size_t capacity = textsCapacity_ * 2;
    bool inPlace = texts_ == textsInPlace_;
    void* block = capacity > SIZE_MAX / sizeof(PendingText) ? nullptr
                  : inPlace ? crt::Allocate(capacity * sizeof(PendingText))
                            : crt::Reallocate(texts_, capacity * sizeof(PendingText));
    if (!block) return false;
    if (inPlace) std::memcpy(block, textsInPlace_, sizeof textsInPlace_);
    texts_ = static_cast<PendingText*>(block);
    for (std::size_t i = textsCapacity_; i < capacity; ++i)
      texts_[i] = PendingText{nullptr, 0, 0, false};
    textsCapacity_ = capacity;
  }
  texts_[openTexts_++].length = 0;
  return true;
}

bool SaxBuildContext::CloseText() {
  PendingText& pending = texts_[--openTexts_];
  if (pending.length == 0 || pending.onNode) return true;
  cursor_->SetLoadedText(pending.bytes, pending.length);
  // The text holds a non-blank byte, so only a failed copy leaves none.
  if (!cursor_->GetText()) {
    FailBuild();
    return false;
  }
  return true;
}

bool SaxBuildContext::AppendText(const char* text, std::size_t length) {
  PendingText& pending = texts_[openTexts_ - 1];
  if (length > kMaxTextBytes - pending.length) {
    FailBuild();
    return false;
  }
  if (pending.length == 0) {
    // Characters() let no blank chunk through: only a failed copy leaves
    // the node without a text.
    cursor_->SetLoadedText(text, length);
    if (!cursor_->GetText()) {
      FailBuild();
      return false;
    }
    pending.length = length;
    pending.onNode = true;
    return true;
  }
  std::size_t needed = pending.length + length;
  if (needed > pending.capacity) {
    std::size_t capacity = pending.capacity ? pending.capacity : kMinTextCapacity;
    while (capacity < needed) capacity *= 2;
    void* block = crt::Reallocate(pending.bytes, capacity);
    if (!block) {
      FailBuild();
      return false;
    }
    pending.bytes = static_cast<char*>(block);
    pending.capacity = capacity;
  }
  if (pending.onNode) {
    // The node's copy is the arena's and stays there unused: mixed content
    // is rare enough for that.
    std::memcpy(pending.bytes, cursor_->Text(), pending.length);
    pending.onNode = false;
  }
  std::memcpy(pending.bytes + pending.length, text, length);
  pending.length = needed;
  return true;
}

}  // namespace nodus
