// Memory a thread keeps for its next use instead of freeing it: while kept,
// it is off limits to the address sanitizer's checks, as if it had been
// freed, so that a stale pointer into it is still caught.
#ifndef NODUS_PLATFORM_CRT_KEPT_H
#define NODUS_PLATFORM_CRT_KEPT_H

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "platform/crt/alloc.h"

namespace nodus::crt {

inline void HideKept(void* block, std::size_t bytes) {
  (void)block;
  (void)bytes;
#if defined(__SANITIZE_ADDRESS__)
  __asan_poison_memory_region(block, bytes);
#endif
}

// Before the kept memory serves again.
inline void ShowKept(void* block, std::size_t bytes) {
  (void)block;
  (void)bytes;
#if defined(__SANITIZE_ADDRESS__)
  __asan_unpoison_memory_region(block, bytes);
#endif
}

// Where a thread keeps one heap block (from Allocate or AllocateAligned)
// for its next use; declared thread_local. The block goes back to the heap
// when the thread ends, and nothing more is kept from then on (other
// thread-local objects may still give blocks back as they end).
class KeptSlot {
 public:
  KeptSlot() = default;
  KeptSlot(const KeptSlot&) = delete;
  KeptSlot& operator=(const KeptSlot&) = delete;
  ~KeptSlot() {
    ended_ = true;
    if (!block_) return;
    ShowKept(block_, bytes_);
    Free(block_);
  }

  bool Holds() const { return block_ != nullptr; }
  // The kept block (the slot must hold one), or null when an armed failure
  // hits: taking it counts as an allocation, and it stays kept.
  void* Take() {
    if (ArmedFailureHits()) return nullptr;
    void* block = block_;
    block_ = nullptr;
    ShowKept(block, bytes_);
    return block;
  }
  // Keeps `block` of `bytes` bytes, unless the slot holds one already or
  // the thread is ending: false, and the caller frees it.
  bool Keep(void* block, std::size_t bytes) {
    if (!block || block_ || ended_) return false;
    HideKept(block, bytes);
    block_ = block;
    bytes_ = bytes;
    return true;
  }

 private:
  void* block_ = nullptr;
  std::size_t bytes_ = 0;
  bool ended_ = false;
};

// The heap block of an object of type T: a thread keeps the block of its
// last such object for its next, so that objects made once per load cost a
// small load nothing in the heap.
template <class T>
class KeptBlock {
 public:
  // Room for a T, or null when memory is short.
  static void* Take() {
    KeptSlot& slot = t_slot;
    return slot.Holds() ? slot.Take() : Allocate(sizeof(T));
  }
  // Keeps `block` (from Take, its object ended), or frees it.
  static void Give(void* block) {
    if (!t_slot.Keep(block, sizeof(T))) Free(block);
  }

 private:
  static thread_local KeptSlot t_slot;
};

template <class T>
thread_local KeptSlot KeptBlock<T>::t_slot;

// The blocks of objects that are not kept: the heap's own.
struct HeapBlock {
  static void Give(void* block) { Free(block); }
};

}  // namespace nodus::crt

#endif  // NODUS_PLATFORM_CRT_KEPT_H
