// The one path syntax of cfgtool: steps joined by "/", a leading slash
// optional, and "name[N]" (counting from 1) for the N-th child of that name.
// Steps without an index follow the module's own rule (the first match in
// depth-first order, FindChild).
#ifndef NODUS_CFGTOOL_PATHS_H
#define NODUS_CFGTOOL_PATHS_H

#include <string>
#include <vector>

#include "nodus/cfgsvr.h"

namespace cfgtool {

struct Step {
  std::string name;
  int index = 0;  // 0: any child of that name; N: the N-th
};

// "", "/" and "a/b/" as the module reads them: no steps, and a trailing
// slash changes nothing; "a//b" keeps its empty step. With `oneStep` (INI,
// whose sections hold no sections) everything after a leading slash is one
// step, slashes and all, as the module reads an INI root path.
std::vector<Step> ParsePath(const std::string& path, bool oneStep = false);
bool HasIndex(const std::vector<Step>& steps);
// The steps as the module's root paths and FindChild write them, without
// indexes: "/a/b" (or "" for none).
std::string ModulePath(const std::vector<Step>& steps);

// The node the steps lead to from `from`, or null.
RCfgObj* Walk(RCfgObj* from, const std::vector<Step>& steps);

// A PATH argument: walked from `root`; when that finds nothing and the first
// step names `root` itself (as the root paths of --root do), walked from
// `root` without it. So "db", "/db" and "/app/db" name the same node of a
// document whose element is app.
RCfgObj* Resolve(RCfgObj* root, const std::vector<Step>& steps);

}  // namespace cfgtool

#endif  // NODUS_CFGTOOL_PATHS_H
