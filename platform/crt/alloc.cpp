// Allocation with an optional injected failure.
#include "platform/crt/alloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace nodus::crt {
namespace {

std::atomic<bool> g_armed{false};
std::atomic<long> g_failAt{0};
std::atomic<long> g_count{0};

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

long AllocationsSinceArmed() { return g_count.load(std::memory_order_relaxed); }

}  // namespace nodus::crt
