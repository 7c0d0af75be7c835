// Finding the module and reaching its maker, as any host does.
#ifndef NODUS_CFGTOOL_HOST_H
#define NODUS_CFGTOOL_HOST_H

#include <string>

#include "nodus/cfgsvr.h"

namespace cfgtool {

struct Host {
  CfgSvrInfo info{};
  CfgObjMaker* maker = nullptr;
};

// The module a user means when naming none: beside cfgtool in a build tree,
// else the installation's (<libdir>/nodus-config/libcfgsvr.so, found from
// cfgtool's own directory).
std::string DefaultModule();

// Loads `module` and follows its record to the maker; says why on stderr
// and returns false when it cannot.
bool Connect(const std::string& module, Host& host);

}  // namespace cfgtool

#endif  // NODUS_CFGTOOL_HOST_H
