// The distinct names one scan has met, each kept once. Their number is what
// the XML library's path counts against the names a load may bring, and the
// kept copy lets an open element's name outlive the part of the document
// that held its start tag.
#ifndef NODUS_PLATFORM_SAX_SCANNEDNAMES_H
#define NODUS_PLATFORM_SAX_SCANNEDNAMES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/crt/bytes.h"

namespace nodus::sax {

class ScannedNames {
 public:
  ScannedNames() : slots_(ownSlots_), bytes_(ownBytes_) { Clear(); }
  ~ScannedNames() { Release(); }
  ScannedNames(const ScannedNames&) = delete;
  ScannedNames& operator=(const ScannedNames&) = delete;

  // Forgets every name, for the next scan; storage that grew past what the
  // object holds itself is freed.
  void Clear();

  // The place of the kept copy of the `n` bytes at `name`, made when the
  // name is new; false when memory is short.
  bool Intern(const char* name, std::size_t n, uint32_t* at) {
    if (n == 0) return InternEmpty(at);
    // Most names are met again soon: a line of recent names, matched
    // without a hash.
    uint64_t prefix = crt::LoadPrefix(name, n);
    const Recent* pair = &recent_[RecentPair(prefix, n)];
    for (int i = 0; i < 2; ++i) {
      const Recent& line = pair[i];
      if (line.length == n && line.prefix == prefix &&
          (n <= 8 || crt::SameBytes(bytes_ + line.at + 8, name + 8, n - 8))) {
        *at = line.at;
        return true;
      }
    }
    return Lookup(name, n, prefix, at);
  }

  std::size_t count() const { return used_; }
  const char* At(uint32_t at) const { return bytes_ + at; }

 private:
  struct Slot {
    uint32_t at;      // where the copy is; UINT32_MAX for a free slot
    uint32_t length;
    uint32_t hash;
  };
  struct Recent {
    uint64_t prefix;  // the first (up to) eight bytes, the rest zero
    uint32_t at;
    uint32_t length;  // 0 for an empty line
  };

  // A cache of pairs of lines, the newer name first, so that the dozen
  // names of a configuration stay in it though two of them share a pair. A
  // document that puts its names in one pair costs a lookup in the table
  // per name, not more, so the mix need not be keyed.
  static constexpr std::size_t kRecentLines = 128;
  static std::size_t RecentPair(uint64_t prefix, std::size_t length) {
    return static_cast<std::size_t>(((prefix ^ length) * 0x9E3779B97F4A7C15ull) >> 58) * 2;
  }
  static_assert(kRecentLines == 2 << 6, "RecentPair gives six bits");
  // Makes a name the newer of its pair.
  void Remember(uint64_t prefix, uint32_t at, std::size_t n) {
    Recent* pair = &recent_[RecentPair(prefix, n)];
    pair[1] = pair[0];
    pair[0] = Recent{prefix, at, static_cast<uint32_t>(n)};
  }

  // What the object holds itself: the names of a small document.
  static constexpr std::size_t kOwnSlots = 128;
  static constexpr std::size_t kOwnBytes = 2048;

  bool InternEmpty(uint32_t* at) {
    used_ += !empty_;
    empty_ = true;
    *at = 0;
    return true;
  }
  bool Lookup(const char* name, std::size_t n, uint64_t prefix, uint32_t* at);
  bool GrowSlots();
  bool GrowBytes(std::size_t extra);
  void Release();

  Slot* slots_;
  std::size_t mask_;  // slots - 1
  std::size_t used_;
  bool empty_;  // the empty name was met
  char* bytes_;
  std::size_t size_;
  std::size_t capacity_;
  Recent recent_[kRecentLines];
  Slot ownSlots_[kOwnSlots];
  char ownBytes_[kOwnBytes];
};

}  // namespace nodus::sax

#endif  // NODUS_PLATFORM_SAX_SCANNEDNAMES_H
