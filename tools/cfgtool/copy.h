// A tree copied through the maker's write interface, under another root name
// and with every string passed through a conversion.
#ifndef NODUS_CFGTOOL_COPY_H
#define NODUS_CFGTOOL_COPY_H

#include <functional>
#include <string>

#include "nodus/cfg.hpp"

namespace cfgtool {

// Turns one string of the source into the copy's; false refuses it, and the
// copy stops.
using Recoder = std::function<bool(const char* text, std::string& out)>;

// The copy of `source` with its root named `rootName` (already in the
// copy's code page); null when `recode` refused a string (its text in
// `refused`) or the maker ran out of memory.
nodus::Tree CopyTree(CfgObjMaker& maker, RCfgObj* source, const std::string& rootName,
                     const Recoder& recode, std::string& refused);

}  // namespace cfgtool

#endif  // NODUS_CFGTOOL_COPY_H
