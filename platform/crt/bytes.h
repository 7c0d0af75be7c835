// Copies and comparisons of byte runs that are mostly a few bytes long (names,
// values, a line's indentation): short ones are moved in two overlapping
// words instead of through a call.
#ifndef NODUS_PLATFORM_CRT_BYTES_H
#define NODUS_PLATFORM_CRT_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nodus::crt {

// The `sizeof(Word)` bytes at `p`, at any alignment.
template <class Word>
Word LoadWord(const void* p) {
  Word word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The first min(n, 8) bytes at `p` as a number, the rest zero, without
// reading past them: shorter runs are read in two overlapping pieces.
inline uint64_t LoadPrefix(const char* p, std::size_t n) {
  if (n >= 8) return LoadWord<uint64_t>(p);
  if (n >= 4) {
    return LoadWord<uint32_t>(p) | uint64_t{LoadWord<uint32_t>(p + n - 4)} << (8 * (n - 4));
  }
  if (n == 0) return 0;
  auto byte = [&](std::size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
  return byte(0) | byte(n / 2) << (8 * (n / 2)) | byte(n - 1) << (8 * (n - 1));
}

// memcpy of `n` bytes, never reading or writing outside them.
inline void CopyInto(char* to, const char* from, std::size_t n) {
  auto copyPair = [&](auto word) {
    constexpr std::size_t kWord = sizeof word;
    decltype(word) head = LoadWord<decltype(word)>(from);
    decltype(word) tail = LoadWord<decltype(word)>(from + n - kWord);
    std::memcpy(to, &head, kWord);
    std::memcpy(to + n - kWord, &tail, kWord);
  };
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    copyPair(uint64_t{});
  } else if (n >= 4) {
    copyPair(uint32_t{});
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// Whether the `length` bytes at `a` and `b` are the same. Names are a few
// bytes: two overlapping words compare them without a call (and the
// comparison is made part of its caller's loop).
__attribute__((always_inline)) inline bool SameBytes(const char* a, const char* b,
                                                     std::size_t length) {
  if (length > 16) return std::memcmp(a, b, length) == 0;
  if (length >= 8) {
    return ((LoadWord<uint64_t>(a) ^ LoadWord<uint64_t>(b)) |
            (LoadWord<uint64_t>(a + length - 8) ^ LoadWord<uint64_t>(b + length - 8))) == 0;
  }
  if (length >= 4) {
    return ((LoadWord<uint32_t>(a) ^ LoadWord<uint32_t>(b)) |
            (LoadWord<uint32_t>(a + length - 4) ^ LoadWord<uint32_t>(b + length - 4))) == 0;
  }
  if (length >= 2) {
    return LoadWord<uint16_t>(a) == LoadWord<uint16_t>(b) &&
           LoadWord<uint16_t>(a + length - 2) == LoadWord<uint16_t>(b + length - 2);
  }
  return length == 0 || a[0] == b[0];
}

}  // namespace nodus::crt

#endif  // NODUS_PLATFORM_CRT_BYTES_H
