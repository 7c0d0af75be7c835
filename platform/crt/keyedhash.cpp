#include "platform/crt/keyedhash.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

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

}  // namespace nodus::crt
