// What a node keeps for a long list, its attributes or its children: the
// entries in list order and a hash table over them. Nodes with a few
// entries walk their list; one with thousands would make every lookup,
// every removal from the far end and every read by position cost time in
// proportion to their number, and a load, save or edit of all of them its
// square.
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

// The entries of one singly linked list, in its order, each found by its key
// in constant time, its position and its predecessor in O(log n): removals
// leave holes in the order, counted by a Fenwick tree, until there are as
// many holes as entries and the order closes up. The hash is keyed per
// process, so that no document can make its names share a probe run.
class CfgListIndex {
 public:
  // What finds an entry: an attribute (a CfgAttr) by its name, or a child
  // by its address.
  enum class Key : uint8_t { kName, kAddress };

  explicit CfgListIndex(Key key) : key_(key) {}
  ~CfgListIndex() { Clear(); }
  CfgListIndex(const CfgListIndex&) = delete;
  CfgListIndex& operator=(const CfgListIndex&) = delete;

  // Whether the index holds the whole list; when it does not, the list is
  // the only way to its entries.
  bool Active() const { return slots_ != nullptr; }
  // Empties the index for a list of `count` entries, each then given to
  // Append in list order. False when memory is short: the index is then
  // inactive, which costs only time.
  bool Start(std::size_t count);
  // Adds the entry just appended to the list (a new key). When memory is
  // short the index becomes inactive.
  void Append(void* entry);
  // The entry of `key`, a name or an address (only compared), or null. Only
  // while Active().
  void* Find(const void* key) const;
  // The entry at `index` in list order, or null past the end. Only while
  // Active().
  void* At(std::size_t index) const;
  // Takes the entry of `key` out, as the list is about to: true, with it in
  // *entry and the entry before it in the list in *previous (null for the
  // first). False when there is no such entry, or when memory was short
  // for the count of positions: Active() then says which.
  bool TakeOut(const void* key, void** entry, void** previous);
  void Clear();

 private:
  struct Slot {
    uint32_t position;  // in order_, plus one; 0 for a free slot
    uint32_t hash;      // the low bits of the key's hash
  };

  uint32_t HashOf(const void* key) const;
  bool Matches(const void* entry, const void* key) const;
  // The slot holding the entry of `key`, or one past the table when none.
  std::size_t SlotOf(const void* key, uint32_t hash) const;
  void Place(uint32_t position, uint32_t hash);
  void EraseSlot(std::size_t i);
  bool GrowSlots();
  bool GrowOrder();
  // Closes the holes up, rebuilding the table for the new positions.
  void Compact();
  // The count of positions, made with the first hole.
  bool MakeCounts();
  void AddCount(std::size_t position, int32_t delta);
  // Live entries before `position`.
  std::size_t LiveBefore(std::size_t position) const;
  // The position of the live entry with `rank` live entries before it.
  std::size_t PositionOfRank(std::size_t rank) const;

  Key key_;
  // The entries in list order, null for a hole; `end_` positions used.
  void** order_ = nullptr;
  std::size_t orderCapacity_ = 0;  // a power of two
  std::size_t end_ = 0;
  std::size_t live_ = 0;
  // Fenwick tree over the positions (1 for an entry, 0 for a hole), of
  // orderCapacity_ counts; null while there is no hole.
  uint32_t* counts_ = nullptr;
  Slot* slots_ = nullptr;
  std::size_t mask_ = 0;  // slot capacity - 1, a power of two less one
};

}  // namespace nodus

#endif  // NODUS_CONFIG_ATTRINDEX_H
