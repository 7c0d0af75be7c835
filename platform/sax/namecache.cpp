// The interned-name conversion cache.
#include "platform/sax/namecache.h"

#include <cstring>

#include "platform/crt/alloc.h"
#include "platform/crt/kept.h"
#include "platform/sax/utf16.h"

namespace nodus::sax {

namespace {

NameCache::Table* MakeTable() {
  auto* table = static_cast<NameCache::Table*>(crt::Allocate(sizeof(NameCache::Table)));
  if (!table) return nullptr;
  table->parse = 0;
  table->event = 1;
  for (auto& e : table->entries) {
    e.key = nullptr;
    e.parse = 0;
    e.event = 0;
  }
  return table;
}

// The table a thread's parses share, freed when the thread ends.
struct ThreadTable final : crt::Kept {
  NameCache::Table* table = nullptr;
  bool busy = false;
  // Whether the thread keeps `table` (its own once made) past the parse.
  bool KeepsTable() { return KeptBytes() || Admit(sizeof(NameCache::Table)); }
  void Release() override {
    crt::Free(table);
    table = nullptr;
  }
};
thread_local ThreadTable t_table;

}  // namespace

NameCache::~NameCache() {
  Done();
  crt::Free(table_);
}

bool NameCache::Reset() {
  if (!table_) {
    if (t_table.busy) {
      table_ = MakeTable();
      if (!table_) return false;
    } else {
      if (!t_table.table) t_table.table = MakeTable();
      if (!t_table.table) return false;
      table_ = t_table.table;
      if (t_table.KeepsTable()) {
        t_table.busy = true;
        borrowed_ = true;
      } else {
        // The thread may not keep it: this cache owns it.
        t_table.table = nullptr;
      }
    }
  }
  ++table_->parse;
  ++table_->event;
  return true;
}

void NameCache::Done() {
  if (!borrowed_) return;
  // The destructor may run on another thread than the parse did; the table
  // then already went back in Done() at the end of that parse.
  t_table.busy = false;
  table_ = nullptr;
  borrowed_ = false;
}

const char16_t* NameCache::Find(const char* name, std::size_t* length) {
  uintptr_t address = reinterpret_cast<uintptr_t>(name);
  std::size_t slot = static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ull) >> 54) % kSlots;
  Entry& e = table_->entries[slot];
  bool live = e.parse == table_->parse;
  if (live && e.key == name) {
    e.event = table_->event;
    *length = e.length;
    return e.text;
  }
  if (live && e.event == table_->event) return nullptr;
  std::size_t n = std::strlen(name);
  if (n > kMaxBytes) return nullptr;
  e.key = name;
  e.parse = table_->parse;
  e.event = table_->event;
  e.length = static_cast<uint32_t>(Utf8ToUtf16(name, n, e.text));
  *length = e.length;
  return e.text;
}

}  // namespace nodus::sax
