// The distinct names of one load: elements and attributes of a tree mostly
// repeat a few dozen names, and a name never changes, so each is copied
// into the tree's arena once and the nodes that bear it point to that copy.
#ifndef NODUS_CONFIG_NAMETABLE_H
#define NODUS_CONFIG_NAMETABLE_H

#include <cstddef>
#include <cstdint>

#include "platform/crt/arena.h"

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
  const char* Intern(crt::Arena* arena, const char* name, std::size_t length);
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

  bool Grow();

  Slot* slots_ = nullptr;
  std::size_t mask_ = 0;  // capacity - 1
  std::size_t used_ = 0;
  // The table reached its bound, or was cleared: names it does not hold get
  // copies of their own.
  bool full_ = false;
};

}  // namespace nodus

#endif  // NODUS_CONFIG_NAMETABLE_H
