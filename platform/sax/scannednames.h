// The distinct names one scan has met, each kept once. Their number is what
// the XML library's path counts against the names a load may bring, and the
// kept copy lets an open element's name outlive the part of the document
// that held its start tag: a copy never moves until the next scan.
#ifndef NODUS_PLATFORM_SAX_SCANNEDNAMES_H
#define NODUS_PLATFORM_SAX_SCANNEDNAMES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/crt/bytes.h"

namespace nodus::sax {

class ScannedNames {
 public:
  // Empty, its storage set up by the first Clear: a reader that scans no
  // document in parts never touches it.
  ScannedNames() : slots_(ownSlots_), used_(0), chunks_(nullptr) {}
  ~ScannedNames() { Release(); }
  ScannedNames(const ScannedNames&) = delete;
  ScannedNames& operator=(const ScannedNames&) = delete;

  // Forgets every name, for the next scan (before the first Intern too);
  // storage that grew past what the object holds itself is freed.
  void Clear();

  // The kept copy of the `n` bytes at `name`, made when the name is new;
  // false when memory is short.
  bool Intern(const char* name, std::size_t n, const char** kept) {
    if (n == 0) return InternEmpty(kept);
    // Most names are met again soon: a line of recent names, matched
    // without a hash.
    uint64_t prefix = crt::LoadPrefix(name, n);
    const Recent* pair = &recent_[RecentPair(prefix, n)];
    for (int i = 0; i < 2; ++i) {
      const Recent& line = pair[i];
      if (line.length == n && line.prefix == prefix &&
          (n <= 8 || crt::SameBytes(line.name + 8, name + 8, n - 8))) {
        *kept = line.name;
        return true;
      }
    }
    return Lookup(name, n, prefix, kept);
  }

  std::size_t count() const { return used_; }

 private:
  struct Slot {
    const char* name;  // null for a free slot
    uint32_t length;
    uint32_t hash;
  };
  struct Recent {
    uint64_t prefix;  // the first (up to) eight bytes, the rest zero
    const char* name;
    std::size_t length;  // 0 for an empty line
  };
  // A block of copies after the object's own; the first of a list.
  struct Chunk {
    Chunk* next;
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
  void Remember(uint64_t prefix, const char* name, std::size_t n) {
    Recent* pair = &recent_[RecentPair(prefix, n)];
    pair[1] = pair[0];
    pair[0] = Recent{prefix, name, n};
  }

  // What the object holds itself: the names of a small document.
  static constexpr std::size_t kOwnSlots = 128;
  static constexpr std::size_t kOwnBytes = 2048;

  bool InternEmpty(const char** kept) {
    used_ += !empty_;
    empty_ = true;
    *kept = ownBytes_;
    return true;
  }
  bool Lookup(const char* name, std::size_t n, uint64_t prefix, const char** kept);
  bool GrowSlots();
  // Room for `n` more bytes of copies; false when memory is short.
  bool Room(std::size_t n);
  void Release();

  Slot* slots_;
  std::size_t mask_;  // slots - 1
  std::size_t used_;
  bool empty_;  // the empty name was met
  // Where the next copy goes, and the end of its block.
  char* next_;
  char* end_;
  Chunk* chunks_;
  std::size_t chunkBytes_;
  Recent recent_[kRecentLines];
  Slot ownSlots_[kOwnSlots];
  char ownBytes_[kOwnBytes];
};

}  // namespace nodus::sax

#endif  // NODUS_PLATFORM_SAX_SCANNEDNAMES_H
