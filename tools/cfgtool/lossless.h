// What an edit would lose besides its change: what the module's load does
// not keep (found by reading the file's text once) and what its save would
// not read back (found by saving the edited tree and loading it again).
#ifndef NODUS_CFGTOOL_LOSSLESS_H
#define NODUS_CFGTOOL_LOSSLESS_H

#include <string>
#include <vector>

#include "nodus/cfgsvr.h"

namespace cfgtool {

// What the file's tree does not hold and a save of it would therefore lose,
// each named for a message ("comments", "a DOCTYPE", "characters GBK lacks:
// U+00DF (ß) on line 3", ...), kinds in a fixed order. `bytes` is the whole
// file in any encoding the module reads; `codeset` that of the tree's
// strings. One pass over the text.
std::vector<std::string> WhatSavingDrops(const std::string& bytes, const std::string& codeset);

// How an edit changed more than it meant to: `before` is the file's tree
// as loaded, `after` the edited tree, `reloaded` what a load reads back of
// its save. Empty when `reloaded` equals `after` and equals `before` but at
// `edited` (a node of `before`): its attribute `attr` (when not empty), its
// text (when `text`), a last child added (when `added`), or the node gone
// (when `removed`). Strings are compared by their characters: those of
// `before` and `after` are in `codeset`, those of `reloaded` in
// `reloadedCodeset`. Otherwise the first difference, shown from `codeset`.
struct EditSpot {
  RCfgObj* edited = nullptr;
  std::string attr;
  bool text = false;
  bool added = false;
  bool removed = false;
};
std::string WhatReloadChanges(RCfgObj* before, RCfgObj* after, RCfgObj* reloaded,
                              const EditSpot& spot, const std::string& codeset,
                              const std::string& reloadedCodeset);

// "a, b and c".
std::string JoinedList(const std::vector<std::string>& items);

}  // namespace cfgtool

#endif  // NODUS_CFGTOOL_LOSSLESS_H
