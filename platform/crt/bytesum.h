// A sum of bytes that come in pieces of any size, for telling whether a
// second reading of a file gave the bytes the first did. It is no defence
// against someone who chooses the bytes: a check that nothing changed the
// file between two readings of it.
#ifndef NODUS_PLATFORM_CRT_BYTESUM_H
#define NODUS_PLATFORM_CRT_BYTESUM_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/crt/bytes.h"

namespace nodus::crt {

class ByteSum {
 public:
  void Add(const char* p, std::size_t n) {
    total_ += n;
    if (pending_) {
      std::size_t take = kBlock - pending_ < n ? kBlock - pending_ : n;
      std::memcpy(block_ + pending_, p, take);
      pending_ += take;
      p += take;
      n -= take;
      if (pending_ < kBlock) return;
      Mix(block_);
      pending_ = 0;
    }
    for (; n >= kBlock; p += kBlock, n -= kBlock) Mix(p);
    std::memcpy(block_, p, n);
    pending_ = n;
  }
  // The sum of every byte added so far.
  uint64_t Value() const {
    uint64_t h = total_ * kMultiplier;
    for (uint64_t lane : lanes_) h = (h ^ lane) * kMultiplier;
    for (std::size_t i = 0; i < pending_; ++i) {
      h = (h ^ static_cast<unsigned char>(block_[i])) * kMultiplier;
    }
    return h ^ h >> 29;
  }
  std::size_t total() const { return total_; }

 private:
  static constexpr std::size_t kBlock = 32;
  static constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  // Four lanes of eight bytes each, independent of one another, so that a
  // block costs about what its loads cost.
  void Mix(const char* p) {
    for (std::size_t i = 0; i < 4; ++i) {
      uint64_t h = lanes_[i] ^ LoadWord<uint64_t>(p + 8 * i);
      lanes_[i] = (h << 23 | h >> 41) * kMultiplier + i;
    }
  }

  uint64_t lanes_[4] = {1, 2, 3, 4};
  char block_[kBlock];
  std::size_t pending_ = 0;
  std::size_t total_ = 0;
};

}  // namespace nodus::crt

#endif  // NODUS_PLATFORM_CRT_BYTESUM_H
