// Saving a tree as an XML file through the module's SaveToFile, which
// replaces the file atomically, also under names the module does not take.
#ifndef NODUS_CFGTOOL_SAVE_H
#define NODUS_CFGTOOL_SAVE_H

#include <string>

#include "host.h"

namespace cfgtool {

// Saves `tree` as `path`; false with the reason in `why` when nothing was
// written (the file is then as it was). With `anyName`, a path without the
// module's .xml or .qcg extension is saved through a private link of that
// extension to it. A tree the module refuses as one that would not read
// back gets as its reason the name or byte that stops it, shown from
// `codeset`, the code page of the tree's strings.
bool SaveFile(const Host& host, RCfgObj* tree, const std::string& path, bool anyName,
              std::string& why, const std::string& codeset = "GBK");

}  // namespace cfgtool

#endif  // NODUS_CFGTOOL_SAVE_H
