// The allocator's statistics.
#include "support/heap.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NODUS_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NODUS_SANITIZER_HEAP 1
#endif
#endif

#ifdef NODUS_SANITIZER_HEAP
// The sanitizers' allocator statistics (their allocator_interface.h ships
// with clang only).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace nodus::test {

std::size_t HeapInUse() {
#ifdef NODUS_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  // Blocks in the arenas plus those mapped on their own.
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace nodus::test
