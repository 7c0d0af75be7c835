// Hashing that a document cannot aim at: tables indexed by names or values
// that come from input use a hash keyed with a random number taken once per
// process, so that no one who writes the input can make its keys meet in
// one slot, where every lookup would walk all of them.
#ifndef NODUS_PLATFORM_CRT_KEYEDHASH_H
#define NODUS_PLATFORM_CRT_KEYEDHASH_H

#include <cstddef>
#include <cstdint>

#include "platform/crt/bytes.h"

namespace nodus::crt {

struct HashKey {
  uint64_t k0, k1;
};

// A key of fresh random bits, or, when the system gives none, one made from
// what differs between processes (pid, clocks, addresses).
HashKey NewHashKey();

// The process's key, made on first use.
inline const HashKey& ProcessHashKey() {
  static const HashKey key = NewHashKey();
  return key;
}

namespace keyed_detail {

inline uint64_t Rotate(uint64_t x, int b) { return x << b | x >> (64 - b); }

struct SipState {
  uint64_t v0, v1, v2, v3;

  explicit SipState(const HashKey& key)
      : v0(key.k0 ^ 0x736f6d6570736575ull),
        v1(key.k1 ^ 0x646f72616e646f6dull),
        v2(key.k0 ^ 0x6c7967656e657261ull),
        v3(key.k1 ^ 0x7465646279746573ull) {}

  void Round() {
    v0 += v1;
    v1 = Rotate(v1, 13);
    v1 ^= v0;
    v0 = Rotate(v0, 32);
    v2 += v3;
    v3 = Rotate(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotate(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotate(v1, 17);
    v1 ^= v2;
    v2 = Rotate(v2, 32);
  }
  // One compression round per word: SipHash-1-3.
  void Absorb(uint64_t word) {
    v3 ^= word;
    Round();
    v0 ^= word;
  }
  uint64_t Finish() {
    v2 ^= 0xff;
    Round();
    Round();
    Round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// The last `n % 8` bytes of the `n` at `p` as a little-endian number, the
// rest zero, read without touching a byte outside them.
inline uint64_t TailWord(const char* p, std::size_t n) {
  std::size_t r = n % 8;
  if (r == 0) return 0;
  if (n >= 8) return LoadWord<uint64_t>(p + n - 8) >> (8 * (8 - r));
  const char* t = p + n - r;
  if (r >= 4)
    return LoadWord<uint32_t>(t) | uint64_t{LoadWord<uint32_t>(t + r - 4)} << (8 * (r - 4));
  auto byte = [&](std::size_t i) { return uint64_t{static_cast<unsigned char>(t[i])}; };
  return byte(0) | byte(r / 2) << (8 * (r / 2)) | byte(r - 1) << (8 * (r - 1));
}

}  // namespace keyed_detail

// SipHash-1-3 under `key` of `word` (eight bytes, when `withWord`) followed
// by the `n` bytes at `p`.
inline uint64_t KeyedHash(const HashKey& key, const char* p, std::size_t n, uint64_t word = 0,
                          bool withWord = false) {
  keyed_detail::SipState s(key);
  if (withWord) s.Absorb(word);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) s.Absorb(LoadWord<uint64_t>(p + i));
  std::size_t total = n + (withWord ? 8 : 0);
  s.Absorb(keyed_detail::TailWord(p, n) | uint64_t{total & 0xff} << 56);
  return s.Finish();
}

// The process's hash of the `n` bytes at `p`.
inline uint64_t KeyedHash(const char* p, std::size_t n) {
  return KeyedHash(ProcessHashKey(), p, n);
}

// The process's hash of `word` and the `n` bytes at `p` together: for keys
// of two parts, one of them an interned name's address.
inline uint64_t KeyedHash(uint64_t word, const char* p, std::size_t n) {
  return KeyedHash(ProcessHashKey(), p, n, word, true);
}

// A set of keys, each a word and a run of bytes, for finding repeats among
// a known number of them in time linear in their number.
class KeyedSet {
 public:
  KeyedSet() = default;
  ~KeyedSet();
  KeyedSet(const KeyedSet&) = delete;
  KeyedSet& operator=(const KeyedSet&) = delete;

  // Room for `count` keys; false when memory is short.
  bool Reserve(std::size_t count);
  // The mark given with an equal key added before, or null after adding
  // this one with `mark` (not null). The bytes must stay valid while the set
  // is used. Only within the room reserved.
  const void* Add(uint64_t word, const char* bytes, std::size_t n, const void* mark);

 private:
  struct Entry {
    const char* bytes;  // null for a free entry
    std::size_t length;
    uint64_t word;
    uint64_t hash;
    const void* mark;
  };
  Entry* entries_ = nullptr;
  std::size_t mask_ = 0;
};

}  // namespace nodus::crt

#endif  // NODUS_PLATFORM_CRT_KEYEDHASH_H
