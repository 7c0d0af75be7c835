// A hash table over one node's attributes by name. Nodes with a few
// attributes scan their list; one with thousands would make every lookup,
// and so a load or save of it, cost time in the square of their number.
#ifndef NODUS_CONFIG_ATTRINDEX_H
#define NODUS_CONFIG_ATTRINDEX_H

#include <cstddef>
#include <cstdint>

namespace nodus {

struct CfgAttr {
  char* name;
  char* value;  // may be empty, never null
  CfgAttr* next;
};
// Whether an entry and its strings live in the node's arena is the node's to
// know, for all of its entries at once: a large tree holds many entries.
static_assert(sizeof(CfgAttr) <= 24, "an attribute entry is three pointers");

class CfgAttrIndex {
 public:
  CfgAttrIndex() = default;
  ~CfgAttrIndex() { Clear(); }
  CfgAttrIndex(const CfgAttrIndex&) = delete;
  CfgAttrIndex& operator=(const CfgAttrIndex&) = delete;

  // Whether the index holds the node's attributes; when it does not, the
  // list is the only way to them.
  bool Active() const { return slots_ != nullptr; }
  // Indexes the `count` attributes of the list at `head`. False when memory
  // is short: the index is then inactive, which costs only time.
  bool Build(CfgAttr* head, std::size_t count);
  // Adds an attribute just appended to the list (the name is new). When the
  // table cannot grow the index becomes inactive.
  void Insert(CfgAttr* attr);
  // Takes out an attribute about to be freed.
  void Erase(const CfgAttr* attr);
  // The attribute named `name`, or null. Only while Active().
  CfgAttr* Find(const char* name) const;
  void Clear();

  // The attribute that GetAttrName gave last and its position, so that
  // reading the names of a long list in order costs constant time each;
  // null when unknown.
  CfgAttr* nameCursor = nullptr;
  int32_t nameCursorIndex = 0;

 private:
  bool Allocate(std::size_t capacity);
  void Place(CfgAttr* attr);
  std::size_t SlotOf(const char* name) const;

  CfgAttr** slots_ = nullptr;
  std::size_t mask_ = 0;  // capacity - 1, a power of two less one
  std::size_t used_ = 0;
};

}  // namespace nodus

#endif  // NODUS_CONFIG_ATTRINDEX_H
