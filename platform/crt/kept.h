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

// The heap block of an object of type T: a thread keeps the block of its
// last such object for its next, so that objects made once per load cost a
// small load nothing in the heap. Taking the kept block counts as an
// allocation for an armed failure. The block goes back to the heap when the
// thread ends.
template <class T>
class KeptBlock {
 public:
  // Room for a T, or null when memory is short.
  static void* Take() {
    Slot& slot = t_slot;
    void* block = slot.block;
    if (!block) return Allocate(sizeof(T));
    if (ArmedFailureHits()) return nullptr;
    slot.block = nullptr;
    ShowKept(block, sizeof(T));
    return block;
  }
  // Keeps `block` (from Take, its object ended), or frees it.
  static void Give(void* block) {
    Slot& slot = t_slot;
    if (block && !slot.block && !slot.ended) {
      HideKept(block, sizeof(T));
      slot.block = block;
      return;
    }
    Free(block);
  }

 private:
  struct Slot {
    void* block = nullptr;
    bool ended = false;  // the thread is ending: nothing more is kept
    ~Slot() {
      ended = true;
      if (!block) return;
      ShowKept(block, sizeof(T));
      Free(block);
    }
  };
  static thread_local Slot t_slot;
};

template <class T>
thread_local typename KeptBlock<T>::Slot KeptBlock<T>::t_slot;

// The blocks of objects that are not kept: the heap's own.
struct HeapBlock {
  static void Give(void* block) { Free(block); }
};

}  // namespace nodus::crt

#endif  // NODUS_PLATFORM_CRT_KEPT_H
