// Allocation with an optional injected failure.
#include "platform/crt/alloc.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace nodus::crt {
namespace {

std::atomic<bool> g_armed{false};
std::atomic<long> g_failAt{0};
std::atomic<long> g_count{0};
std::atomic<std::size_t> g_mapped{0};

// True when this allocation is the one chosen to fail.
bool ShouldFail() {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  long n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
  return n == g_failAt.load(std::memory_order_relaxed);
}

}  // namespace

void* Allocate(std::size_t size) {
  if (ShouldFail()) return nullptr;
  return std::malloc(size ? size : 1);
}

void* Reallocate(void* block, std::size_t size) {
  if (ShouldFail()) return nullptr;
  return std::realloc(block, size ? size : 1);
}

void Free(void* block) { std::free(block); }

void* AllocateAligned(std::size_t size, std::size_t alignment) {
  if (ShouldFail()) return nullptr;
  void* block = nullptr;
  return posix_memalign(&block, alignment, size ? size : 1) == 0 ? block : nullptr;
}

void* MapPages(std::size_t size, bool hugePages, std::size_t alignment) {
  if (ShouldFail() || size == 0 || size % kMappedAlignment != 0 || alignment < kMappedAlignment ||
      (alignment & (alignment - 1)) != 0 || size > SIZE_MAX - alignment) {
    return nullptr;
  }
  // Mapped with room to spare, then cut to an aligned start and length: the
  // kernel can back only an aligned 2 MB range with a huge page.
  std::size_t spare = size + alignment;
  void* mapped = mmap(nullptr, spare, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<std::uintptr_t>(mapped);
  std::uintptr_t aligned = (start + alignment - 1) & ~(alignment - 1);
  if (aligned > start) munmap(mapped, aligned - start);
  std::uintptr_t tail = aligned + size;
  if (start + spare > tail) munmap(reinterpret_cast<void*>(tail), start + spare - tail);
  auto* pages = reinterpret_cast<void*>(aligned);
  // Only a hint: without huge pages the block still works, page by page.
  if (hugePages) madvise(pages, size, MADV_HUGEPAGE);
  g_mapped.fetch_add(size, std::memory_order_relaxed);
  return pages;
}

void UnmapPages(void* pages, std::size_t size) {
  if (!pages) return;
  munmap(pages, size);
  g_mapped.fetch_sub(size, std::memory_order_relaxed);
}

std::size_t MappedBytes() { return g_mapped.load(std::memory_order_relaxed); }

char* CopyBytes(const char* bytes, std::size_t length) {
  char* copy = static_cast<char*>(Allocate(length + 1));
  if (!copy) return nullptr;
  if (length) std::memcpy(copy, bytes, length);
  copy[length] = '\0';
  return copy;
}

char* CopyString(const char* text) { return CopyBytes(text, std::strlen(text)); }

void FailNthAllocation(long n) {
  g_count.store(0, std::memory_order_relaxed);
  g_failAt.store(n, std::memory_order_relaxed);
  g_armed.store(n != 0, std::memory_order_relaxed);
}

bool ArmedFailureHits() { return ShouldFail(); }

long AllocationsSinceArmed() { return g_count.load(std::memory_order_relaxed); }

}  // namespace nodus::crt
