// Replacing a file's bytes as one step: a new file beside it, with its mode
// and owner, synced, checked, then renamed over it and the directory
// synced. Readers see the old bytes or the new ones, never a mix, and a
// failure at any point leaves the old file as it was.
#ifndef NODUS_CFGTOOL_ATOMICWRITE_H
#define NODUS_CFGTOOL_ATOMICWRITE_H

#include <functional>
#include <string>

namespace cfgtool {

// Looks at the new file, by its path, before it replaces the old one;
// false with the reason in `why` stops the replacement.
using NewFileCheck = std::function<bool(const std::string& path, std::string& why)>;

// Replaces the regular file `file` (the file a link names, when it is a
// link) with `bytes`. The new file's name ends in `suffix`, so that a
// reader choosing by extension takes it for what the old file is. False
// with the reason in `why` when nothing was replaced; nothing is then left
// beside the file.
bool ReplaceFileBytes(const std::string& file, const std::string& bytes, const std::string& suffix,
                      const NewFileCheck& check, std::string& why);

}  // namespace cfgtool

#endif  // NODUS_CFGTOOL_ATOMICWRITE_H
