#include "platform/sax/scannednames.h"

#include "platform/crt/alloc.h"
#include "platform/crt/keyedhash.h"

namespace nodus::sax {

namespace {
constexpr uint32_t kFree = UINT32_MAX;
}

void ScannedNames::Release() {
  if (slots_ != ownSlots_) crt::Free(slots_);
  if (bytes_ != ownBytes_) crt::Free(bytes_);
  slots_ = ownSlots_;
  bytes_ = ownBytes_;
}

void ScannedNames::Clear() {
  Release();
  mask_ = kOwnSlots - 1;
  used_ = 0;
  empty_ = false;
  size_ = 0;
  capacity_ = kOwnBytes;
  for (Slot& slot : ownSlots_) slot.at = kFree;
  std::memset(recent_, 0, sizeof recent_);
}

bool ScannedNames::GrowSlots() {
  std::size_t slots = 2 * (mask_ + 1);
  auto* grown = static_cast<Slot*>(crt::Allocate(slots * sizeof(Slot)));
  if (!grown) return false;
  for (std::size_t i = 0; i < slots; ++i) grown[i].at = kFree;
  for (std::size_t i = 0; i <= mask_; ++i) {
    const Slot& slot = slots_[i];
    if (slot.at == kFree) continue;
    std::size_t j = slot.hash & (slots - 1);
    while (grown[j].at != kFree) j = (j + 1) & (slots - 1);
    grown[j] = slot;
  }
  if (slots_ != ownSlots_) crt::Free(slots_);
  slots_ = grown;
  mask_ = slots - 1;
  return true;
}

bool ScannedNames::GrowBytes(std::size_t extra) {
  std::size_t capacity = 2 * capacity_;
  while (capacity - size_ < extra) capacity *= 2;
  if (capacity > UINT32_MAX) return false;
  void* grown = bytes_ == ownBytes_ ? crt::Allocate(capacity) : crt::Reallocate(bytes_, capacity);
  if (!grown) return false;
  if (bytes_ == ownBytes_) std::memcpy(grown, ownBytes_, size_);
  bytes_ = static_cast<char*>(grown);
  capacity_ = capacity;
  return true;
}

bool ScannedNames::Lookup(const char* name, std::size_t n, uint64_t prefix, uint32_t* at) {
  // Keyed per process, so that no document can give its names one slot.
  auto hash = static_cast<uint32_t>(crt::KeyedHash(name, n));
  std::size_t i = hash & mask_;
  for (;; i = (i + 1) & mask_) {
    const Slot& slot = slots_[i];
    if (slot.at == kFree) break;
    if (slot.hash == hash && slot.length == n && std::memcmp(bytes_ + slot.at, name, n) == 0) {
      *at = slot.at;
      Remember(prefix, slot.at, n);
      return true;
    }
  }
  // A new name. The table is kept at most half full.
  if (2 * (used_ + 1) > mask_ + 1) {
    if (!GrowSlots()) return false;
    i = hash & mask_;
    while (slots_[i].at != kFree) i = (i + 1) & mask_;
  }
  if (capacity_ - size_ < n && !GrowBytes(n)) return false;
  std::memcpy(bytes_ + size_, name, n);
  auto where = static_cast<uint32_t>(size_);
  size_ += n;
  slots_[i] = Slot{where, static_cast<uint32_t>(n), hash};
  ++used_;
  Remember(prefix, where, n);
  *at = where;
  return true;
}

}  // namespace nodus::sax
