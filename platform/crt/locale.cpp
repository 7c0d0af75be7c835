// Locale selection. When the system lacks a GBK locale the selection is
// remembered by the code set of the locale that stayed in force: as long as
// nl_langinfo(CODESET) hands back that same string, nobody has changed the
// locale since, and GBK still holds.
#include "platform/crt/locale.h"

#include <langinfo.h>

#include <atomic>
#include <clocale>
#include <cstring>
#include <mutex>

namespace nodus::crt {
namespace {

constexpr const char* kChineseLocales[] = {"chs", "zh_CN.GBK", "zh_CN.gbk"};
constexpr const char* kGbkCodeset = "GBK";

// The CODESET string of the locale in force at the last selection, under
// which narrow text is GBK whether or not it is a GBK locale; null before
// any selection. glibc keeps a locale's data once loaded, so the pointer
// stays valid and a locale with other data never yields the same one.
std::atomic<const char*> g_gbkOverCodeset{nullptr};
// Our own selections run one at a time; other threads only read.
std::mutex g_selectMutex;

bool IsOneOf(const char* name, const char* const* names, std::size_t count) {
  if (!name) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (std::strcmp(name, names[i]) == 0) return true;
  }
  return false;
}

}  // namespace

bool SelectChineseLocale() {
  return SelectGbkLocaleFrom(kChineseLocales, sizeof kChineseLocales / sizeof *kChineseLocales);
}

bool SelectGbkLocaleFrom(const char* const* names, std::size_t count) {
  std::lock_guard<std::mutex> lock(g_selectMutex);
  // Re-selecting the locale in force would only race with conversions on
  // other threads, at every load.
  bool selected = IsOneOf(std::setlocale(LC_ALL, nullptr), names, count);
  for (std::size_t i = 0; i < count && !selected; ++i) {
    selected = std::setlocale(LC_ALL, names[i]) != nullptr;
  }
  // Kept also when the code set is GBK itself: conversions then recognise it
  // by one pointer comparison.
  g_gbkOverCodeset.store(CurrentCodeset(), std::memory_order_release);
  return selected;
}

NarrowCodePage CurrentNarrowCodePage() {
  const char* codeset = CurrentCodeset();
  if (codeset == g_gbkOverCodeset.load(std::memory_order_acquire)) return NarrowCodePage::kGbk;
  return std::strcmp(codeset, kGbkCodeset) == 0 ? NarrowCodePage::kGbk : NarrowCodePage::kLocale;
}

const char* CurrentCodeset() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset ? codeset : "";
}

}  // namespace nodus::crt
