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
#include "platform/crt/keyedhash.h"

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
  __attribute__((always_inline)) const char* Intern(crt::Arena* arena, const char* name,
                                                    std::size_t length) {
    // The names of a load of a few kilobytes get copies of their own: the
    // table would cost such a load more time than its copies cost memory.
    // (Until the table is made or cleared, which counts them all as copied.)
    if (copiedBefore_ < kNamesBeforeTable) {
      ++copiedBefore_;
      return arena->CopyBytes(name, length);
    }
    return InternInTable(arena, name, length);
  }
  // Intern of an attribute's name, with a NUL-terminated copy of its value
  // made too (*valueCopy, null when memory is short; the name is then not
  // interned): where the name gets a copy of its own, both are one piece of
  // the arena, taken at once.
  const char* InternWithValue(crt::Arena* arena, const char* name, std::size_t length,
                              const char* value, std::size_t valueLength, char** valueCopy) {
    if (copiedBefore_ < kNamesBeforeTable && length < SIZE_MAX / 2 &&
        valueLength < SIZE_MAX / 2) {
      char* pair = arena->AllocateBytes(length + valueLength + 2);
      *valueCopy = pair ? pair + length + 1 : nullptr;
      if (!pair) return nullptr;
      ++copiedBefore_;
      crt::CopyInto(pair, name, length);
      pair[length] = '\0';
      crt::CopyInto(*valueCopy, value, valueLength);
      (*valueCopy)[valueLength] = '\0';
      return pair;
    }
    *valueCopy = arena->CopyBytes(value, valueLength);
    return *valueCopy ? Intern(arena, name, length) : nullptr;
  }
  // Frees the table, for good: copies already made stay in the arena, and
  // names asked for later get copies of their own.
  void Clear();

 private:
  // Intern once the table is made, or was cleared.
  const char* InternInTable(crt::Arena* arena, const char* name, std::size_t length) {
    // The usual case, a short name met again soon, without a call or a hash.
    if (slots_ && length <= 8) {
      uint64_t prefix = crt::LoadPrefix(name, length);
      const Slot& line = slots_[mask_ + 1 + RecentLine(prefix, length)];
      if (line.name && line.length == length && line.prefix == prefix) return line.name;
    }
    return Lookup(arena, name, length);
  }

  struct Slot {
    const char* name;  // null for a free slot
    // The name's first (up to) eight bytes, the rest zero: most names are
    // no longer, and are then matched without reading them.
    uint64_t prefix;
    uint32_t length;
    uint32_t hash;
  };

  static constexpr std::size_t kNamesBeforeTable = 64;
  // Lines of the cache of recent short names that follows the table in its
  // block: a document's few names, each in a line of its own.
  static constexpr std::size_t kRecentLines = 64;

  // The line of the recent names where a short name is looked for first. A
  // cache: a document that puts its names in one line costs one more
  // comparison per name, so the mix need not be keyed.
  static std::size_t RecentLine(uint64_t prefix, std::size_t length) {
    return static_cast<std::size_t>(((prefix ^ length) * 0x9E3779B97F4A7C15ull) >> 58);
  }
  static_assert(kRecentLines == 64, "RecentLine gives six bits");
  // Keeps the table's entry `slot`, a short name's, as the recent one of
  // its line.
  void Remember(const Slot& slot) {
    if (slot.length <= 8) slots_[mask_ + 1 + RecentLine(slot.prefix, slot.length)] = slot;
  }

  bool Grow();
  // Intern's whole search.
  const char* Lookup(crt::Arena* arena, const char* name, std::size_t length);

  // Keyed per process, so that no document can give its names one slot.
  static uint32_t Hash(const char* name, std::size_t length) {
    return static_cast<uint32_t>(crt::KeyedHash(name, length));
  }

  // The table's capacity of slots, then kRecentLines lines.
  Slot* slots_ = nullptr;
  std::size_t mask_ = 0;  // capacity - 1
  std::size_t used_ = 0;
  // Names copied before the table was made; kNamesBeforeTable once it is
  // made or cleared.
  std::size_t copiedBefore_ = 0;
  // The table reached its bound, or was cleared: names it does not hold get
  // copies of their own.
  bool full_ = false;
};

}  // namespace nodus

#endif  // NODUS_CONFIG_NAMETABLE_H
