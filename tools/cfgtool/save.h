// Saving a tree as an XML file through the module's SaveToFile, which
// replaces the file atomically, also under names the module does not take.
#ifndef NODUS_CFGTOOL_SAVE_H
#define NODUS_CFGTOOL_SAVE_H

#include <string>

#include "host.h"
#include "nodus/cfg.hpp"

namespace cfgtool {

// Saves `tree` as `path`, which need not exist yet; false with the reason in
// `why` when nothing was written (the file is then as it was). A name the
// module does not save under (it answers CFGSVR_SAVE_OTHER_EXTENSION) is
// saved through a private link of its XML extension to it; a name it reads
// as INI is refused. A tree the module refuses as one that would not read
// back gets as its reason the name or byte that stops it, shown from
// `codeset`, the code page of the tree's strings.
bool SaveFile(const Host& host, RCfgObj* tree, const std::string& path, std::string& why,
              const std::string& codeset = "GBK");

// What a load reads back of `tree` saved as a file: saved under a private
// name and loaded from there; null when either fails (`saved` says which).
nodus::Tree SaveAndReload(const Host& host, RCfgObj* tree, bool& saved);

}  // namespace cfgtool

#endif  // NODUS_CFGTOOL_SAVE_H
