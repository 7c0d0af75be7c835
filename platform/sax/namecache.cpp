// The interned-name conversion cache.
#include "platform/sax/namecache.h"

#include <cstring>

#include "platform/crt/alloc.h"
#include "platform/sax/utf16.h"

namespace nodus::sax {

NameCache::~NameCache() { crt::Free(entries_); }

bool NameCache::Reset() {
  if (!entries_) {
    entries_ = static_cast<Entry*>(crt::Allocate(sizeof(Entry) * kSlots));
    if (!entries_) return false;
    for (std::size_t i = 0; i < kSlots; ++i) {
      entries_[i].key = nullptr;
      entries_[i].parse = 0;
      entries_[i].event = 0;
    }
  }
  ++parse_;
  ++event_;
  return true;
}

const char16_t* NameCache::Find(const char* name, std::size_t* length) {
  uintptr_t address = reinterpret_cast<uintptr_t>(name);
  std::size_t slot = static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ull) >> 54) % kSlots;
  Entry& e = entries_[slot];
  bool live = e.parse == parse_;
  if (live && e.key == name) {
    e.event = event_;
    *length = e.length;
    return e.text;
  }
  if (live && e.event == event_) return nullptr;
  std::size_t n = std::strlen(name);
  if (n > kMaxBytes) return nullptr;
  e.key = name;
  e.parse = parse_;
  e.event = event_;
  e.length = static_cast<uint32_t>(Utf8ToUtf16(name, n, e.text));
  *length = e.length;
  return e.text;
}

}  // namespace nodus::sax
