// A tree printed for people and programs: indented XML, one line per
// setting, and JSON. Each walks without recursion, so any depth prints.
#ifndef NODUS_CFGTOOL_OUTPUT_H
#define NODUS_CFGTOOL_OUTPUT_H

#include <string>

#include "nodus/cfgsvr.h"

namespace cfgtool {

// Indented XML in the terminal's encoding: the module's own compact form,
// one element a line. False, with the reason in `why`, for a tree the module
// does not save as XML (an INI name that is no XML name, a control byte).
bool PrintXml(CfgObjMaker& maker, RCfgObj* root, const std::string& codeset, std::string& why);

// "path.attr=value" for each attribute and "path.#text=value" for each text,
// in document order, paths relative to `root` with "[N]" where siblings
// share a name; "\n", "\t", "\r" and "\\" escaped. With `trim`, attribute
// names, values and texts without the white space at their ends.
void PrintList(RCfgObj* root, const std::string& codeset, bool trim = false);

// `text` without the white space at its ends (space, TAB, CR, LF, VT, FF):
// --trim, for INI files written by tools that put spaces around "=".
std::string Trimmed(const std::string& text);

// `text` as list shows it: "\n", "\t", "\r" and "\\" escaped.
std::string ListEscaped(const std::string& text);

// {"name":…,"attributes":{…},"text":…,"children":[…]} in UTF-8; "text" is
// null for a node without text.
void PrintJson(RCfgObj* root, const std::string& codeset);

}  // namespace cfgtool

#endif  // NODUS_CFGTOOL_OUTPUT_H
