// Editing an INI file by its lines: the module reads INI but writes none,
// so set, unset, add and rm change the lines of the key or section and keep
// every other byte (comments, blank lines, order, line ends). The result is
// loaded through the module before it replaces the file, and must read as
// the old tree with exactly the change.
#ifndef NODUS_CFGTOOL_INIEDIT_H
#define NODUS_CFGTOOL_INIEDIT_H

#include <string>

#include "host.h"
#include "load.h"

namespace cfgtool {

enum class IniChange {
  kSet,         // the key's value, or a new key line (and section)
  kUnset,       // every line of the key in the section
  kAddSection,  // a new empty section at the end of the file
  kRmSection,   // the section's header and its lines
};

struct IniEdit {
  IniChange change;
  std::string path;   // the section, in cfgtool's path syntax; "" the keys before any section
  std::string name;   // the key, or the new section
  std::string value;  // kSet's value
};

// Makes `edit` in the INI file `file`, which `loaded` holds as a whole
// file; returns the exit status, having said why on stderr when it is not 0.
int EditIni(const Host& host, const std::string& file, const Loaded& loaded, const IniEdit& edit);

}  // namespace cfgtool

#endif  // NODUS_CFGTOOL_INIEDIT_H
