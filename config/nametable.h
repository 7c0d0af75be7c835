// The distinct names of one load: elements and attributes of a tree mostly
// repeat a few dozen names, and a name never changes, so each is copied
// into the tree's arena once and the nodes that bear it point to that copy.
#ifndef NODUS_CONFIG_NAMETABLE_H
#define NODUS_CONFIG_NAMETABLE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/crt/arena.h"
#include "platform/crt/bytes.h"

namespace nodus {

class NameTable {
 public:
  NameTable() = default;
  ~NameTable() { Clear(); }
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;

  // The arena's copy of the `length` bytes at `name`, NUL-terminated: the
  // one made for an earlier call with the same bytes, or a new one. Null
  // when memory is short (for the copy or for the table). Only the thread
  // building the tree may call it.
  const char* Intern(crt::Arena* arena, const char* name, std::size_t length) {
    // The names of a load of a few kilobytes get copies of their own: the
    // table would cost such a load more time than its copies cost memory.
    if (!slots_ && !full_ && copiedBefore_ < kNamesBeforeTable) {
      ++copiedBefore_;
      return arena->CopyBytes(name, length);
    }
    // The usual case, a short name found in its own slot, without a call.
    if (slots_ && length <= 8) {
      uint64_t prefix = crt::LoadPrefix(name, length);
      uint32_t hash = Hash(prefix, name, length);
      const Slot& slot = slots_[hash & mask_];
      if (slot.name && slot.hash == hash && slot.length == length && slot.prefix == prefix) {
        return slot.name;
      }
    }
    return Lookup(arena, name, length);
  }
  // Frees the table, for good: copies already made stay in the arena, and
  // names asked for later get copies of their own.
  void Clear();

 private:
  struct Slot {
    const char* name;  // null for a free slot
    // The name's first (up to) eight bytes, the rest zero: most names are
    // no longer, and are then matched without reading them.
    uint64_t prefix;
    uint32_t length;
    uint32_t hash;
  };

  static constexpr std::size_t kNamesBeforeTable = 64;

  bool Grow();
  // Intern's whole search.
  const char* Lookup(crt::Arena* arena, const char* name, std::size_t length);

  // Eight bytes at a time, each step a multiply and a rotation; a last
  // partial word is read as the name's last eight bytes.
  static uint32_t Hash(uint64_t prefix, const char* name, std::size_t length) {
    constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
    uint64_t h = (prefix ^ length) * kMultiplier;
    if (length > 8) {
      std::size_t i = 8;
      for (; i + 8 <= length; i += 8)
        h = ((h << 29 | h >> 35) ^ crt::LoadWord<uint64_t>(name + i)) * kMultiplier;
      if (i < length)
        h = ((h << 29 | h >> 35) ^ crt::LoadWord<uint64_t>(name + length - 8)) * kMultiplier;
    }
    return static_cast<uint32_t>(h >> 32);
  }

  Slot* slots_ = nullptr;
  std::size_t mask_ = 0;  // capacity - 1
  std::size_t used_ = 0;
  // Names copied before the table was made.
  std::size_t copiedBefore_ = 0;
  // The table reached its bound, or was cleared: names it does not hold get
  // copies of their own.
  bool full_ = false;
};

}  // namespace nodus

#endif  // NODUS_CONFIG_NAMETABLE_H
