// The one place through which the module allocates, so that tests can make
// any single allocation fail.
#ifndef NODUS_PLATFORM_CRT_ALLOC_H
#define NODUS_PLATFORM_CRT_ALLOC_H

#include <cstddef>
#include <new>
#include <utility>

namespace nodus::crt {

// malloc/realloc/free, except that an armed failure makes one call yield
// null. Blocks from Allocate and Reallocate are plain malloc blocks, so a
// caller outside the module may free them with free().
void* Allocate(std::size_t size);
void* Reallocate(void* block, std::size_t size);
void Free(void* block);
// Allocate for a block that starts at a multiple of `alignment` (a power of
// two, at least sizeof(void*)); freed with Free.
void* AllocateAligned(std::size_t size, std::size_t alignment);

// Pages mapped on their own: `size` bytes, a multiple of kMappedAlignment,
// starting at a multiple of `alignment` (a power of two, kMappedAlignment or
// more), or null, which an armed failure also gives. With `hugePages` the
// kernel is asked to back them with 2 MB pages, so that a large block costs a
// few page faults rather than one per 4 KB, but each 2 MB is then resident as
// soon as one byte of it is touched. Given back with UnmapPages at once.
constexpr std::size_t kMappedAlignment = std::size_t{2} << 20;
void* MapPages(std::size_t size, bool hugePages, std::size_t alignment = kMappedAlignment);
void UnmapPages(void* pages, std::size_t size);
// Bytes mapped by MapPages and not yet given back, in this copy of the module.
std::size_t MappedBytes();

// A NUL-terminated copy of the first `length` bytes of `bytes`, or null.
char* CopyBytes(const char* bytes, std::size_t length);
// A copy of `text` up to its terminator, or null.
char* CopyString(const char* text);

// Constructs a T in a block from Allocate; null when the block is refused.
template <class T, class... Args>
T* New(Args&&... args) {
  void* block = Allocate(sizeof(T));
  return block ? new (block) T(std::forward<Args>(args)...) : nullptr;
}

template <class T>
void Delete(T* object) {
  if (object) {
    object->~T();
    Free(object);
  }
}

// Test hook: the n-th Allocate, Reallocate or MapPages from now (1 = the next one)
// fails, on whichever thread makes it; 0 disarms. Counting costs nothing
// while disarmed.
void FailNthAllocation(long n);
// Counts one allocation against an armed failure, for memory a caller takes
// from a store of its own instead of allocating: true when this is the one
// that fails.
bool ArmedFailureHits();
// Allocations (successful or failed) made since the last FailNthAllocation.
long AllocationsSinceArmed();

}  // namespace nodus::crt

#endif  // NODUS_PLATFORM_CRT_ALLOC_H
