// Open addressing with linear probing, kept at most half full.
#include "config/attrindex.h"

#include <cstring>

#include "platform/crt/alloc.h"

namespace nodus {
namespace {

// The smallest table: an index is built only for a node past this many
// attributes anyway.
constexpr std::size_t kMinCapacity = 64;

// FNV-1a over the name's bytes.
std::size_t Hash(const char* name) {
  std::uint64_t h = 14695981039346656037ull;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    h = (h ^ *p) * 1099511628211ull;
  }
  return static_cast<std::size_t>(h);
}

}  // namespace

bool CfgAttrIndex::Allocate(std::size_t capacity) {
  auto* slots = static_cast<CfgAttr**>(crt::Allocate(capacity * sizeof(CfgAttr*)));
  if (!slots) return false;
  std::memset(slots, 0, capacity * sizeof(CfgAttr*));
  crt::Free(slots_);
  slots_ = slots;
  mask_ = capacity - 1;
  used_ = 0;
  return true;
}

bool CfgAttrIndex::Build(CfgAttr* head, std::size_t count) {
  std::size_t capacity = kMinCapacity;
  while (capacity < 2 * (count + 1)) capacity *= 2;
  if (!Allocate(capacity)) {
    Clear();
    return false;
  }
  for (CfgAttr* attr = head; attr; attr = attr->next) Place(attr);
  return true;
}

void CfgAttrIndex::Insert(CfgAttr* attr) {
  if (!slots_) return;
  if (2 * (used_ + 1) > mask_ + 1) {
    // Rehash into a table twice the size.
    CfgAttr** old = slots_;
    std::size_t oldCapacity = mask_ + 1;
    slots_ = nullptr;
    if (!Allocate(2 * oldCapacity)) {
      crt::Free(old);
      Clear();
      return;
    }
    for (std::size_t i = 0; i < oldCapacity; ++i) {
      if (old[i]) Place(old[i]);
    }
    crt::Free(old);
  }
  Place(attr);
}

void CfgAttrIndex::Place(CfgAttr* attr) {
  std::size_t i = SlotOf(attr->name);
  while (slots_[i]) i = (i + 1) & mask_;
  slots_[i] = attr;
  ++used_;
}

std::size_t CfgAttrIndex::SlotOf(const char* name) const { return Hash(name) & mask_; }

CfgAttr* CfgAttrIndex::Find(const char* name) const {
  for (std::size_t i = SlotOf(name); slots_[i]; i = (i + 1) & mask_) {
    if (std::strcmp(slots_[i]->name, name) == 0) return slots_[i];
  }
  return nullptr;
}

void CfgAttrIndex::Erase(const CfgAttr* attr) {
  if (!slots_) return;
  std::size_t i = SlotOf(attr->name);
  while (slots_[i] && slots_[i] != attr) i = (i + 1) & mask_;
  if (!slots_[i]) return;
  // Backward shift: each later entry of the run moves into the gap unless
  // its home slot lies cyclically after the gap.
  for (std::size_t j = (i + 1) & mask_; slots_[j]; j = (j + 1) & mask_) {
    std::size_t home = SlotOf(slots_[j]->name);
    bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (!stays) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = nullptr;
  --used_;
}

void CfgAttrIndex::Clear() {
  crt::Free(slots_);
  slots_ = nullptr;
  mask_ = 0;
  used_ = 0;
}

}  // namespace nodus
