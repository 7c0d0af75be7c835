#include "platform/crt/keyedhash.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "platform/crt/alloc.h"

namespace nodus::crt {
namespace {

// A bijective mix of 64 bits, so that inputs that differ in a few bits give
// words that differ in about half of theirs.
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

uint64_t Nanoseconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

HashKey NewHashKey() {
  HashKey key{};
  // Non-blocking: a process started before the kernel's pool is ready takes
  // the fallback rather than waiting.
  if (getrandom(&key, sizeof key, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof key)) return key;
  int local = 0;
  uint64_t seed = Mix(static_cast<uint64_t>(getpid()) ^ Nanoseconds(CLOCK_REALTIME));
  seed = Mix(seed ^ Nanoseconds(CLOCK_MONOTONIC));
  // Where the stack and this code were placed differs between processes too.
  seed = Mix(seed ^ reinterpret_cast<uintptr_t>(&local));
  key.k0 = seed;
  key.k1 = Mix(seed ^ reinterpret_cast<uintptr_t>(&NewHashKey));
  return key;
}

KeyedSet::~KeyedSet() { Free(entries_); }

bool KeyedSet::Reserve(std::size_t count) {
  // At most half full.
  std::size_t capacity = 16;
  while (capacity < 2 * count) {
    if (capacity > SIZE_MAX / 2 / sizeof(Entry)) return false;
    capacity *= 2;
  }
  auto* entries = static_cast<Entry*>(Allocate(capacity * sizeof(Entry)));
  if (!entries) return false;
  std::memset(entries, 0, capacity * sizeof(Entry));
  Free(entries_);
  entries_ = entries;
  mask_ = capacity - 1;
  return true;
}

const void* KeyedSet::Add(uint64_t word, const char* bytes, std::size_t n, const void* mark) {
  uint64_t hash = KeyedHash(word, bytes, n);
  std::size_t i = hash & mask_;
  for (; entries_[i].bytes; i = (i + 1) & mask_) {
    const Entry& e = entries_[i];
    if (e.hash == hash && e.word == word && e.length == n && std::memcmp(e.bytes, bytes, n) == 0) {
      return e.mark;
    }
  }
  entries_[i] = Entry{bytes, n, word, hash, mark};
  return nullptr;
}

}  // namespace nodus::crt
