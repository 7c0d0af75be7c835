// The process locale for narrow text, and the narrow code page in force.
#ifndef NODUS_PLATFORM_CRT_LOCALE_H
#define NODUS_PLATFORM_CRT_LOCALE_H

#include <cstddef>

namespace nodus::crt {

// How narrow text is written now.
enum class NarrowCodePage {
  kGbk,     // GBK, through the GBK table
  kLocale,  // the code page of the locale in force (CurrentCodeset)
};

// Makes GBK the narrow code page of the whole process: selects, for all
// categories, the first system locale of "chs", "zh_CN.GBK" and "zh_CN.gbk"
// (no call at all when one of them is already in force). Where none is
// installed the locale stays as it was, and narrow text is still GBK for as
// long as that locale stays in force, so that no Chinese text is lost for
// want of a system locale. True when a system locale was selected or already
// in force.
bool SelectChineseLocale();
// The same over other candidate names, tried in order.
bool SelectGbkLocaleFrom(const char* const* names, std::size_t count);

// The narrow code page in force on the calling thread.
NarrowCodePage CurrentNarrowCodePage();
// nl_langinfo(CODESET) of the locale in force on the calling thread.
const char* CurrentCodeset();

}  // namespace nodus::crt

#endif  // NODUS_PLATFORM_CRT_LOCALE_H
