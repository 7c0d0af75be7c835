// Why a tree cannot be saved: the name or bytes that stop the module's
// writers, found by asking the module itself about each piece alone.
#ifndef NODUS_CFGTOOL_UNSAVED_H
#define NODUS_CFGTOOL_UNSAVED_H

#include <functional>
#include <string>

#include "nodus/cfgsvr.h"

namespace cfgtool {

// A reason such as `element name "a b" is not an XML name`, for a tree whose
// save was refused; names appear as `show` gives them. Empty when no single
// piece explains it.
std::string WhyNotSaved(CfgObjMaker& maker, RCfgObj* tree,
                        const std::function<std::string(const char*)>& show);

// Whether the module saves an element named `name` (no prefix declared):
// the XML name rules, asked of the module.
bool IsElementName(CfgObjMaker& maker, const char* name);

}  // namespace cfgtool

#endif  // NODUS_CFGTOOL_UNSAVED_H
