// Open addressing with linear probing, kept at most half full, over
// positions in the order; a Fenwick tree counts the entries before a
// position once the order has holes.
#include "config/attrindex.h"

#include <cstring>

#include "platform/crt/alloc.h"
#include "platform/crt/keyedhash.h"

namespace nodus {
namespace {

// The smallest table and order: an index is made only for a list past
// this many entries anyway.
constexpr std::size_t kMinCapacity = 64;
// Holes below this many are left in the order: closing up so few gains
// nothing.
constexpr std::size_t kFewHoles = 64;

std::size_t PowerOfTwoAtLeast(std::size_t n) {
  std::size_t capacity = kMinCapacity;
  while (capacity < n) capacity *= 2;
  return capacity;
}

}  // namespace

uint32_t CfgListIndex::HashOf(const void* key) const {
  if (key_ == Key::kName) {
    const char* name = static_cast<const char*>(key);
    return static_cast<uint32_t>(crt::KeyedHash(name, std::strlen(name)));
  }
  // An address is hashed, never followed: it may be anything a caller gave.
  auto address = static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(key));
  return static_cast<uint32_t>(
      crt::KeyedHash(reinterpret_cast<const char*>(&address), sizeof address));
}

bool CfgListIndex::Matches(const void* entry, const void* key) const {
  if (key_ == Key::kName) {
    return std::strcmp(static_cast<const CfgAttr*>(entry)->name, static_cast<const char*>(key)) ==
           0;
  }
  return entry == key;
}

namespace {

const void* KeyOf(CfgListIndex::Key key, const void* entry) {
  return key == CfgListIndex::Key::kName ? static_cast<const CfgAttr*>(entry)->name : entry;
}

}  // namespace

bool CfgListIndex::Start(std::size_t count) {
  Clear();
  std::size_t orderCapacity = PowerOfTwoAtLeast(count);
  std::size_t slotCapacity = PowerOfTwoAtLeast(2 * (count + 1));
  order_ = static_cast<void**>(crt::Allocate(orderCapacity * sizeof(void*)));
  slots_ = order_ ? static_cast<Slot*>(crt::Allocate(slotCapacity * sizeof(Slot))) : nullptr;
  if (!slots_) {
    Clear();
    return false;
  }
  std::memset(slots_, 0, slotCapacity * sizeof(Slot));
  orderCapacity_ = orderCapacity;
  mask_ = slotCapacity - 1;
  return true;
}

void CfgListIndex::Append(void* entry) {
  if (!slots_) return;
  if ((end_ == orderCapacity_ && !GrowOrder()) || (2 * (live_ + 1) > mask_ + 1 && !GrowSlots())) {
    Clear();
    return;
  }
  std::size_t position = end_++;
  order_[position] = entry;
  ++live_;
  if (counts_) AddCount(position, 1);
  Place(static_cast<uint32_t>(position), HashOf(KeyOf(key_, entry)));
}

bool CfgListIndex::GrowOrder() {
  auto* order = static_cast<void**>(crt::Reallocate(order_, 2 * orderCapacity_ * sizeof(void*)));
  if (!order) return false;
  order_ = order;
  orderCapacity_ *= 2;
  if (!counts_) return true;
  // The counts cover the whole capacity: made anew for the larger one.
  crt::Free(counts_);
  counts_ = nullptr;
  return MakeCounts();
}

bool CfgListIndex::GrowSlots() {
  std::size_t capacity = 2 * (mask_ + 1);
  auto* slots = static_cast<Slot*>(crt::Allocate(capacity * sizeof(Slot)));
  if (!slots) return false;
  std::memset(slots, 0, capacity * sizeof(Slot));
  Slot* old = slots_;
  std::size_t oldCapacity = mask_ + 1;
  slots_ = slots;
  mask_ = capacity - 1;
  for (std::size_t i = 0; i < oldCapacity; ++i) {
    if (old[i].position) Place(old[i].position - 1, old[i].hash);
  }
  crt::Free(old);
  return true;
}

void CfgListIndex::Place(uint32_t position, uint32_t hash) {
  std::size_t i = hash & mask_;
  while (slots_[i].position) i = (i + 1) & mask_;
  slots_[i] = Slot{position + 1, hash};
}

std::size_t CfgListIndex::SlotOf(const void* key, uint32_t hash) const {
  for (std::size_t i = hash & mask_; slots_[i].position; i = (i + 1) & mask_) {
    if (slots_[i].hash == hash && Matches(order_[slots_[i].position - 1], key)) return i;
  }
  return mask_ + 1;
}

void* CfgListIndex::Find(const void* key) const {
  std::size_t i = SlotOf(key, HashOf(key));
  return i > mask_ ? nullptr : order_[slots_[i].position - 1];
}

void* CfgListIndex::At(std::size_t index) const {
  if (index >= live_) return nullptr;
  // Without holes a position is its index.
  return order_[counts_ ? PositionOfRank(index) : index];
}

bool CfgListIndex::TakeOut(const void* key, void** entry, void** previous) {
  std::size_t i = SlotOf(key, HashOf(key));
  if (i > mask_) return false;
  std::size_t position = slots_[i].position - 1;
  *entry = order_[position];
  if (!counts_ && position + 1 == end_) {
    // The last entry of an order without holes leaves none.
    *previous = position ? order_[position - 1] : nullptr;
    EraseSlot(i);
    --end_;
    --live_;
    return true;
  }
  if (!counts_ && !MakeCounts()) {
    Clear();
    return false;
  }
  std::size_t before = LiveBefore(position);
  *previous = before ? order_[PositionOfRank(before - 1)] : nullptr;
  EraseSlot(i);
  order_[position] = nullptr;
  AddCount(position, -1);
  --live_;
  std::size_t holes = end_ - live_;
  if (holes > live_ && holes >= kFewHoles) Compact();
  return true;
}

void CfgListIndex::EraseSlot(std::size_t i) {
  // Backward shift: each later slot of the run moves into the gap unless
  // its home lies cyclically after the gap.
  for (std::size_t j = (i + 1) & mask_; slots_[j].position; j = (j + 1) & mask_) {
    std::size_t home = slots_[j].hash & mask_;
    bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (!stays) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = Slot{0, 0};
}

void CfgListIndex::Compact() {
  std::size_t live = 0;
  for (std::size_t i = 0; i < end_; ++i) {
    if (order_[i]) order_[live++] = order_[i];
  }
  end_ = live;
  crt::Free(counts_);
  counts_ = nullptr;
  // Every position moved: the table is filled again.
  std::memset(slots_, 0, (mask_ + 1) * sizeof(Slot));
  for (std::size_t p = 0; p < end_; ++p) {
    Place(static_cast<uint32_t>(p), HashOf(KeyOf(key_, order_[p])));
  }
}

bool CfgListIndex::MakeCounts() {
  counts_ = static_cast<uint32_t*>(crt::Allocate(orderCapacity_ * sizeof(uint32_t)));
  if (!counts_) return false;
  // counts_[i - 1] covers the positions (i - lowbit(i), i]: built in one
  // pass, each count adding itself to the next that covers it.
  for (std::size_t i = 0; i < orderCapacity_; ++i) counts_[i] = i < end_ && order_[i] ? 1 : 0;
  for (std::size_t i = 1; i <= orderCapacity_; ++i) {
    std::size_t up = i + (i & (~i + 1));
    if (up <= orderCapacity_) counts_[up - 1] += counts_[i - 1];
  }
  return true;
}

void CfgListIndex::AddCount(std::size_t position, int32_t delta) {
  for (std::size_t i = position + 1; i <= orderCapacity_; i += i & (~i + 1)) {
    counts_[i - 1] += static_cast<uint32_t>(delta);
  }
}

std::size_t CfgListIndex::LiveBefore(std::size_t position) const {
  std::size_t live = 0;
  for (std::size_t i = position; i > 0; i -= i & (~i + 1)) live += counts_[i - 1];
  return live;
}

std::size_t CfgListIndex::PositionOfRank(std::size_t rank) const {
  // Descends the tree: `at` positions hold at most `rank` entries.
  std::size_t at = 0;
  std::size_t left = rank + 1;
  for (std::size_t step = orderCapacity_; step; step /= 2) {
    if (at + step <= orderCapacity_ && counts_[at + step - 1] < left) {
      at += step;
      left -= counts_[at - 1];
    }
  }
  return at;
}

void CfgListIndex::Clear() {
  crt::Free(order_);
  crt::Free(counts_);
  crt::Free(slots_);
  order_ = nullptr;
  counts_ = nullptr;
  slots_ = nullptr;
  orderCapacity_ = 0;
  end_ = 0;
  live_ = 0;
  mask_ = 0;
}

}  // namespace nodus
