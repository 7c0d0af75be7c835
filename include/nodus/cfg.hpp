// C++ conveniences for hosts and components, header-only and built on the
// interfaces of cfgsvr.h alone: reference holders, range-for over children
// and attributes, lookups that return std::optional, and conversion between
// the module's narrow code page and UTF-8.
//
// Nothing here changes what the module does; every helper is a few calls of
// the interfaces that it documents. Unlike the module, these helpers run in
// the caller and may throw std::bad_alloc when they build std::strings.
#ifndef NODUS_CFG_HPP
#define NODUS_CFG_HPP

#include <dlfcn.h>
#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nodus/cfgsvr.h"

namespace nodus {

// Owns one reference to a counted object (a node's RCfgObj or WCfgObj, a
// facet). Copies add a reference, moves take it over, the destructor drops
// it. A holder of a node that is not a tree's root must go before the
// holder of the root's last reference.
template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}

  // Takes over a reference the caller already owns (from CreateCfgObj,
  // LoadFromFile, LoadFromBuffer, GetWriter).
  static Ref Adopt(T* object) noexcept { return Ref(object); }
  // Adds a reference of its own to a borrowed pointer.
  static Ref Retain(T* object) noexcept {
    if (object) object->AddRef();
    return Ref(object);
  }

  Ref(const Ref& other) noexcept : object_(other.object_) {
    if (object_) object_->AddRef();
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  // Copy and move assignment in one: `other` is already a copy or a move.
  Ref& operator=(Ref other) noexcept {
    swap(other);
    return *this;
  }
  ~Ref() { reset(); }

  // Drops the reference (if any) and holds nothing.
  void reset() noexcept {
    if (T* object = std::exchange(object_, nullptr)) object->Release();
  }
  // Gives the reference back to the caller, who must Release it.
  [[nodiscard]] T* detach() noexcept { return std::exchange(object_, nullptr); }
  void swap(Ref& other) noexcept { std::swap(object_, other.object_); }

  T* get() const noexcept { return object_; }
  T* operator->() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit Ref(T* object) noexcept : object_(object) {}
  T* object_ = nullptr;
};

template <class T>
bool operator==(const Ref<T>& a, const Ref<T>& b) noexcept {
  return a.get() == b.get();
}
template <class T>
bool operator!=(const Ref<T>& a, const Ref<T>& b) noexcept {
  return a.get() != b.get();
}

using Tree = Ref<RCfgObj>;
using Writer = Ref<WCfgObj>;

// The maker of the module at `path`, loaded with dlopen, or null. The
// module stays loaded for the rest of the process: trees and the maker
// belong to it, and it has no unload step. When `record` is given, it
// receives the module's registration record as soon as the module gave one
// (its id stays null otherwise). After a null result, dlerror() says why
// when the module did not load or lacks GetCfgSvrInfo.
inline CfgObjMaker* OpenMaker(const char* path, CfgSvrInfo* record = nullptr) noexcept {
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!module) return nullptr;
  auto getInfo = reinterpret_cast<GetCfgSvrInfoFn>(dlsym(module, "GetCfgSvrInfo"));
  CfgSvrInfo info{};
  if (!getInfo || getInfo(0, &info) != 1 || !info.getInstance) return nullptr;
  if (record) *record = info;
  CfgService* service = info.getInstance();
  return service ? service->GetCfgObjMaker() : nullptr;
}

// Loads and creations that hand their one reference to a holder.
inline Tree LoadFile(CfgObjMaker& maker, const char* path, const char* rootPath = "") noexcept {
  return Tree::Adopt(maker.LoadFromFile(path, rootPath));
}
// Null for a buffer longer than the maker's 32-bit length.
inline Tree LoadBuffer(CfgObjMaker& maker, std::string_view xml,
                       const char* rootPath = "") noexcept {
  if (xml.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return nullptr;
  return Tree::Adopt(maker.LoadFromBuffer(xml.data(), static_cast<int32_t>(xml.size()), rootPath));
}
inline Writer Create(CfgObjMaker& maker, const char* name) noexcept {
  return Writer::Adopt(maker.CreateCfgObj(name));
}
// The node's write interface, with the reference GetWriter added.
inline Writer WriterOf(RCfgObj* node) noexcept {
  return node ? Writer::Adopt(node->GetWriter()) : nullptr;
}
// The read interface of a node given by its write interface (borrowed).
inline RCfgObj* ReaderOf(WCfgObj* node) noexcept {
  void* out = nullptr;
  return node && node->QueryInterface(CFGSVR_ID_RCFGOBJ, &out) == 1 ? static_cast<RCfgObj*>(out)
                                                                    : nullptr;
}

// The compact XML of SaveToBuffer as a string, the buffer already freed.
inline std::optional<std::string> SaveToString(CfgObjMaker& maker, RCfgObj* cfg) {
  char* text = nullptr;
  int32_t length = 0;
  if (maker.SaveToBuffer(cfg, &text, &length) != 0) return std::nullopt;
  std::optional<std::string> result;
  try {
    result.emplace(text, static_cast<std::size_t>(length));
  } catch (...) {
    maker.FreeBuffer(text);
    throw;
  }
  maker.FreeBuffer(text);
  return result;
}

// Range-for over a node's children, first to last:
//   for (RCfgObj* child : nodus::Children(node)) ...
// Each child's next sibling is read before the loop body sees the child, and
// the walk stops after the child that was last when it began. So the body
// may remove the child it is at (and any child already visited) and edit
// any node; children appended during the walk are not visited. Removing a
// child the walk has not reached yet is not allowed.
class ChildRange {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = RCfgObj*;
    using difference_type = std::ptrdiff_t;
    using pointer = RCfgObj* const*;
    using reference = RCfgObj*;

    iterator() noexcept = default;
    RCfgObj* operator*() const noexcept { return current_; }
    iterator& operator++() noexcept {
      // `current_` may be gone: it is compared, never followed.
      current_ = current_ == last_ ? nullptr : next_;
      next_ = current_ ? current_->GetNextSibling() : nullptr;
      return *this;
    }
    bool operator==(const iterator& other) const noexcept { return current_ == other.current_; }
    bool operator!=(const iterator& other) const noexcept { return current_ != other.current_; }

   private:
    friend class ChildRange;
    iterator(RCfgObj* first, RCfgObj* last) noexcept
        : current_(first), next_(first ? first->GetNextSibling() : nullptr), last_(last) {}
    RCfgObj* current_ = nullptr;
    RCfgObj* next_ = nullptr;
    RCfgObj* last_ = nullptr;
  };

  explicit ChildRange(RCfgObj* parent) noexcept : parent_(parent) {}
  iterator begin() const noexcept {
    RCfgObj* first = parent_ ? parent_->GetFirstChild() : nullptr;
    RCfgObj* last = first;
    for (RCfgObj* next = first; next; next = next->GetNextSibling()) last = next;
    return iterator(first, last);
  }
  iterator end() const noexcept { return iterator(); }

 private:
  RCfgObj* parent_;
};

inline ChildRange Children(RCfgObj* parent) noexcept { return ChildRange(parent); }

// One attribute as the walk sees it; both strings are borrowed from the node.
struct Attribute {
  const char* name;
  const char* value;
};

// Range-for over a node's attributes in order of first setting:
//   for (nodus::Attribute a : nodus::Attributes(node)) ...
// The body may change the values of existing attributes (the value it was
// given is then freed); adding or removing attributes during the walk is not
// allowed: collect the names first.
class AttributeRange {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Attribute;
    using difference_type = std::ptrdiff_t;
    using pointer = const Attribute*;
    using reference = Attribute;

    iterator() noexcept = default;
    Attribute operator*() const noexcept {
      const char* name = node_->GetAttrName(index_);
      return Attribute{name, node_->GetAttrValue(name)};
    }
    iterator& operator++() noexcept {
      ++index_;
      return *this;
    }
    // Any iterator whose node has no attribute at its index equals end().
    bool operator==(const iterator& other) const noexcept {
      return AtEnd() && other.AtEnd() ? true : node_ == other.node_ && index_ == other.index_;
    }
    bool operator!=(const iterator& other) const noexcept { return !(*this == other); }

   private:
    friend class AttributeRange;
    iterator(RCfgObj* node, int32_t index) noexcept : node_(node), index_(index) {}
    bool AtEnd() const noexcept { return !node_ || !node_->GetAttrName(index_); }
    RCfgObj* node_ = nullptr;
    int32_t index_ = 0;
  };

  explicit AttributeRange(RCfgObj* node) noexcept : node_(node) {}
  iterator begin() const noexcept { return iterator(node_, 0); }
  iterator end() const noexcept { return iterator(); }

 private:
  RCfgObj* node_;
};

inline AttributeRange Attributes(RCfgObj* node) noexcept { return AttributeRange(node); }

// Lookups: nullopt when the node is null or the thing is absent, so that
// they chain with FindChild. The strings are copies, in the module's narrow
// code page.
inline std::optional<std::string> Attr(RCfgObj* node, const char* name) {
  const char* value = node && name ? node->GetAttrValue(name) : nullptr;
  return value ? std::optional<std::string>(value) : std::nullopt;
}
inline std::optional<std::string> Text(RCfgObj* node) {
  const char* text = node ? node->GetText() : nullptr;
  return text ? std::optional<std::string>(text) : std::nullopt;
}
// The attribute `name` of the node at `path` below `node`.
inline std::optional<std::string> AttrAt(RCfgObj* node, const char* path, const char* name) {
  return Attr(node && path ? node->FindChild(path) : nullptr, name);
}
inline std::optional<std::string> TextAt(RCfgObj* node, const char* path) {
  return Text(node && path ? node->FindChild(path) : nullptr);
}
// A whole decimal integer ("-12", not " 12", "12s" or "0x10"); nullopt
// otherwise or when it does not fit.
inline std::optional<long long> IntAttr(RCfgObj* node, const char* name) {
  const char* value = node && name ? node->GetAttrValue(name) : nullptr;
  if (!value) return std::nullopt;
  const char* end = value + std::strlen(value);
  long long number = 0;
  auto [stop, error] = std::from_chars(value, end, number);
  if (error != std::errc() || stop != end || stop == value) return std::nullopt;
  return number;
}

// The module's narrow code page as iconv names it: "GBK" under a GBK-family
// locale (what XML loads select), else the code page of the locale in
// force. Where the system lacks a GBK locale, XML loads still produce GBK
// strings while the locale says otherwise: name "GBK" explicitly there.
inline std::string NarrowCodeset() {
  std::string codeset = nl_langinfo(CODESET);
  if (codeset == "GBK" || codeset == "CP936" || codeset == "GB2312" || codeset == "GB18030") {
    return "GBK";
  }
  return codeset;
}

// `text` converted from the encoding `from` to `to` (iconv names), or
// nullopt when a byte sequence is invalid in `from`, a character has no
// form in `to`, or iconv knows neither name.
inline std::optional<std::string> ConvertText(std::string_view text, const char* from,
                                              const char* to) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  struct Closer {
    iconv_t cd;
    ~Closer() { iconv_close(cd); }
  } closer{cd};
  std::string out;
  std::string in(text);
  char* src = in.data();
  std::size_t left = in.size();
  char chunk[1024];
  while (left > 0) {
    char* dst = chunk;
    std::size_t room = sizeof chunk;
    std::size_t done = iconv(cd, &src, &left, &dst, &room);
    int error = errno;
    out.append(chunk, static_cast<std::size_t>(dst - chunk));
    if (done == static_cast<std::size_t>(-1)) {
      if (error == E2BIG) continue;
      return std::nullopt;
    }
    // A positive count is of characters replaced irreversibly: not wanted.
    if (done > 0) return std::nullopt;
  }
  // Ends any shift state the output encoding has.
  char* dst = chunk;
  std::size_t room = sizeof chunk;
  if (iconv(cd, nullptr, nullptr, &dst, &room) == static_cast<std::size_t>(-1)) {
    return std::nullopt;
  }
  out.append(chunk, static_cast<std::size_t>(dst - chunk));
  return out;
}

// For callers whose own strings are UTF-8.
inline std::optional<std::string> NarrowToUtf8(std::string_view narrow) {
  return ConvertText(narrow, NarrowCodeset().c_str(), "UTF-8");
}
inline std::optional<std::string> Utf8ToNarrow(std::string_view utf8) {
  return ConvertText(utf8, "UTF-8", NarrowCodeset().c_str());
}

}  // namespace nodus

#endif  // NODUS_CFG_HPP
