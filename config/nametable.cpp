// Open addressing with linear probing, kept at most half full.
#include "config/nametable.h"

#include <cstring>

#include "platform/crt/alloc.h"

namespace nodus {
namespace {

constexpr std::size_t kFirstCapacity = 64;
// A document whose elements nearly all have names of their own gains
// nothing from the table; past this many names it stops growing, so that it
// never costs much more than its few kilobytes.
constexpr std::size_t kLargestCapacity = 16384;
// Longer names are rare and not worth the hashing.
constexpr std::size_t kLongestName = 256;

}  // namespace

bool NameTable::Grow() {
  std::size_t capacity = slots_ ? 2 * (mask_ + 1) : kFirstCapacity;
  std::size_t bytes = (capacity + kRecentLines) * sizeof(Slot);
  auto* slots = static_cast<Slot*>(crt::Allocate(bytes));
  if (!slots) return false;
  std::memset(slots, 0, bytes);
  std::size_t mask = capacity - 1;
  for (std::size_t i = 0; slots_ && i <= mask_; ++i) {
    if (!slots_[i].name) continue;
    std::size_t j = slots_[i].hash & mask;
    while (slots[j].name) j = (j + 1) & mask;
    slots[j] = slots_[i];
  }
  // The recent names stay recent.
  if (slots_) std::memcpy(slots + capacity, slots_ + mask_ + 1, kRecentLines * sizeof(Slot));
  crt::Free(slots_);
  slots_ = slots;
  mask_ = mask;
  return true;
}

const char* NameTable::Lookup(crt::Arena* arena, const char* name, std::size_t length) {
  if (length > kLongestName) return arena->CopyBytes(name, length);
  uint64_t prefix = crt::LoadPrefix(name, length);
  uint32_t hash = Hash(name, length);
  std::size_t i = 0;
  if (slots_) {
    for (i = hash & mask_; slots_[i].name; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.hash == hash && slot.length == length && slot.prefix == prefix &&
          (length <= 8 || std::memcmp(slot.name + 8, name + 8, length - 8) == 0)) {
        Remember(slot);
        return slot.name;
      }
    }
  }
  if (full_) return arena->CopyBytes(name, length);
  if (!slots_ || 2 * (used_ + 1) > mask_ + 1) {
    if (slots_ && mask_ + 1 >= kLargestCapacity) {
      full_ = true;
      return arena->CopyBytes(name, length);
    }
    // Memory too short for the table leaves the load short of it as well.
    if (!Grow()) return nullptr;
    i = hash & mask_;
    while (slots_[i].name) i = (i + 1) & mask_;
  }
  char* copy = arena->CopyBytes(name, length);
  if (!copy) return nullptr;
  slots_[i] = Slot{copy, prefix, static_cast<uint32_t>(length), hash};
  Remember(slots_[i]);
  ++used_;
  return copy;
}

void NameTable::Clear() {
  crt::Free(slots_);
  slots_ = nullptr;
  mask_ = 0;
  used_ = 0;
  full_ = true;
  copiedBefore_ = kNamesBeforeTable;
}

}  // namespace nodus
