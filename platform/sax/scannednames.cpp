/*
 * Keeps one copy of each distinct name in an open-addressed hash table whose slots point into
 * blocks of bytes. Intern tries its recent names first and comes to Lookup on a miss, which finds
 * the name or copies it in, calling Room for bytes and GrowSlots for slots. Growing moves slots
 * but never the copies, so pointers handed out hold until Clear or destruction.
 */
#include "platform/sax/scannednames.h"

#include "platform/crt/alloc.h"
#include "platform/crt/keyedhash.h"

namespace nodus::sax {

// Leaves `mask_`, `next_` and `end_` stale, so Clear must set them before another lookup.
void ScannedNames::Release() {
  if (slots_ != ownSlots_) crt::Free(slots_);
  slots_ = ownSlots_;
  while (chunks_) {
    Chunk* next = chunks_->next;
    crt::Free(chunks_);
    chunks_ = next;
  }
}

void ScannedNames::Clear() {
  if (slots_ != ownSlots_ || chunks_) Release();
  mask_ = kOwnSlots - 1;
  used_ = 0;
  empty_ = false;
  next_ = ownBytes_;
  end_ = ownBytes_ + kOwnBytes;
  chunkBytes_ = kOwnBytes;
  for (Slot& slot : ownSlots_) slot.name = nullptr;
  // A zeroed line has length 0 and never matches, since Intern handles the empty name before it
  // looks here.
  std::memset(recent_, 0, sizeof recent_);
}

bool ScannedNames::GrowSlots() {
  std::size_t slots = 2 * (mask_ + 1);
  auto* grown = static_cast<Slot*>(crt::Allocate(slots * sizeof(Slot)));
  if (!grown) return false;
  for (std::size_t i = 0; i < slots; ++i) grown[i].name = nullptr;
  for (std::size_t i = 0; i <= mask_; ++i) {
    const Slot& slot = slots_[i];
    if (!slot.name) continue;
    // The stored hash places the slot again without reading the name.
    std::size_t j = slot.hash & (slots - 1);
    while (grown[j].name) j = (j + 1) & (slots - 1);
    grown[j] = slot;
  }
  if (slots_ != ownSlots_) crt::Free(slots_);
  slots_ = grown;
  mask_ = slots - 1;
  return true;
}

bool ScannedNames::Room(std::size_t n) {
  if (static_cast<std::size_t>(end_ - next_) >= n) return true;
  // A new block, twice the last, for copies that never move.
  std::size_t bytes = 2 * chunkBytes_;
  while (bytes - sizeof(Chunk) < n) bytes *= 2;
  // The first block is 4096 bytes, twice the object's own 2048; a name of 5000 bytes makes it
  // 8192. What was left of the previous block stays unused.
  auto* chunk = static_cast<Chunk*>(crt::Allocate(bytes));
  if (!chunk) return false;
  chunk->next = chunks_;
  chunks_ = chunk;
  chunkBytes_ = bytes;
  next_ = reinterpret_cast<char*>(chunk + 1);
  end_ = reinterpret_cast<char*>(chunk) + bytes;
  return true;
}

bool ScannedNames::Lookup(const char* name, std::size_t n, uint64_t prefix, const char** kept) {
  // Keyed per process, so that no document can give its names one slot.
  auto hash = static_cast<uint32_t>(crt::KeyedHash(name, n));
  // Linear probing: a free slot ends the search, which works because names are never removed
  // singly and the table always has free slots.
  std::size_t i = hash & mask_;
  for (;; i = (i + 1) & mask_) {
    const Slot& slot = slots_[i];
    if (!slot.name) break;
    if (slot.hash == hash && slot.length == n && std::memcmp(slot.name, name, n) == 0) {
      *kept = slot.name;
      Remember(prefix, slot.name, n);
      return true;
    }
  }
  // A new name. The table is kept at most half full.
  if (n > UINT32_MAX || !Room(n)) return false;
  // With 128 slots, a count of 64 still fits; the next name gives 130 > 128 and doubles the table.
  if (2 * (used_ + 1) > mask_ + 1) {
    if (!GrowSlots()) return false;
    // The index found above belongs to the old table, so the probe starts over.
    i = hash & mask_;
    while (slots_[i].name) i = (i + 1) & mask_;
  }
  char* copy = next_;
  std::memcpy(copy, name, n);
  next_ += n;
  slots_[i] = Slot{copy, static_cast<uint32_t>(n), hash};
  ++used_;
  Remember(prefix, copy, n);
  *kept = copy;
  return true;
}

}  // namespace nodus::sax
