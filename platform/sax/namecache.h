// UTF-16 forms of the parser's interned names, kept so that a name seen
// again is not converted again.
#ifndef NODUS_PLATFORM_SAX_NAMECACHE_H
#define NODUS_PLATFORM_SAX_NAMECACHE_H

#include <cstddef>
#include <cstdint>

namespace nodus::sax {

// Keys are the addresses of NUL-terminated UTF-8 names that stay put and
// unchanged for the whole parse (the parser's dictionary entries); Reset()
// before each parse, when the addresses may be reused, and Done() after it.
// A text handed out stays valid until the next NextEvent(): an entry used in
// the current event is never replaced.
//
// The table is large next to a small document, so a thread keeps one for
// its parses: a parse borrows it from Reset() to Done(), and a parse that
// starts while another on the same thread holds it makes its own.
class NameCache {
 public:
  NameCache() = default;
  ~NameCache();
  NameCache(const NameCache&) = delete;
  NameCache& operator=(const NameCache&) = delete;

  // Forgets every entry; false when the table cannot be made.
  bool Reset();
  // Gives the thread's table back; the next Reset() borrows again.
  void Done();
  void NextEvent() { ++table_->event; }
  // The UTF-16 form of `name` and its length, or null when it is too long
  // to keep or its slot is taken in this event (the caller converts it).
  const char16_t* Find(const char* name, std::size_t* length);

 private:
  // Slots in the table: more distinct names than this in one document only
  // costs conversions.
  static constexpr std::size_t kSlots = 1024;
  // Names up to this many bytes are kept; longer ones are rare.
  static constexpr std::size_t kMaxBytes = 32;

  struct Entry {
    const char* key;
    uint64_t parse;  // the entry is empty unless this is the table's parse
    uint64_t event;
    uint32_t length;
    char16_t text[kMaxBytes];
  };

 public:
  struct Table {
    // Reset() starts a new parse by counting, not by clearing the slots: a
    // small document would otherwise pay for touching every one.
    uint64_t parse;
    uint64_t event;
    Entry entries[kSlots];
  };

 private:
  Table* table_ = nullptr;
  bool borrowed_ = false;  // table_ is the thread's
};

}  // namespace nodus::sax

#endif  // NODUS_PLATFORM_SAX_NAMECACHE_H
