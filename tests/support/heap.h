// What the allocator holds for the process, for tests of memory kept.
#ifndef NODUS_TESTS_SUPPORT_HEAP_H
#define NODUS_TESTS_SUPPORT_HEAP_H

#include <cstddef>

namespace nodus::test {

// Bytes handed out by the allocator and not yet freed, over all threads:
// the allocator's own statistics (mallinfo2, or the sanitizer's allocator
// in sanitizer builds, which replace malloc).
std::size_t HeapInUse();

}  // namespace nodus::test

#endif  // NODUS_TESTS_SUPPORT_HEAP_H
