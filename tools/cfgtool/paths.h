// The one path syntax of cfgtool: steps joined by "/", a leading slash
// optional, and after a step's name any number of selections in brackets:
// "[N]" (counting from 1) for the N-th, "[@attr=value]" for those whose
// attribute has that value (quoted with "..." or '...', or bare up to the
// "]"), "[@attr]" for those that have the attribute. Selections apply from
// left to right, each to what the one before it left: "svc[@name=b][2]" is
// the second of the svc children named b, "svc[2][@x=1]" the second svc
// child if its x is 1. Steps without selections follow the module's own rule
// (the first match in depth-first order, FindChild); a step with them tries
// each node it selects, in order, for the rest of the path.
#ifndef NODUS_CFGTOOL_PATHS_H
#define NODUS_CFGTOOL_PATHS_H

#include <optional>
#include <string>
#include <vector>

#include "nodus/cfgsvr.h"

namespace cfgtool {

// One selection of a step: the N-th (index > 0), or those with the
// attribute `attr` (of `value`, when it has one).
struct Pick {
  int index = 0;
  std::string attr;
  std::optional<std::string> value;
};

struct Step {
  std::string name;
  std::vector<Pick> picks;

  bool Plain() const { return picks.empty(); }
};

// Why `path` is not a well-formed path ("" when it is): a bracket that opens
// "[N]" or "[@" and does not make one. Other brackets belong to the name, as
// in an INI section "[a[b]]", so the check is the same for XML and INI.
std::string PathError(const std::string& path);

// "", "/" and "a/b/" as the module reads them: no steps, and a trailing
// slash changes nothing; "a//b" keeps its empty step. A "/" inside the
// brackets of a selection does not end its step. With `oneStep` (INI,
// whose sections hold no sections) everything after a leading slash is one
// step, slashes and all, as the module reads an INI root path. A path that
// PathError refuses reads its bad brackets as part of a name.
std::vector<Step> ParsePath(const std::string& path, bool oneStep = false);
// Whether some step has selections.
bool HasPicks(const std::vector<Step>& steps);
// The steps as the module's root paths and FindChild write them, without
// selections: "/a/b" (or "" for none).
std::string ModulePath(const std::vector<Step>& steps);

// Whether `node`, taken alone, is what `step` selects: its name, and each
// selection kept it ("[N]" only for N = 1).
bool Selects(RCfgObj* node, const Step& step);

// The node the steps lead to from `from`, or null.
RCfgObj* Walk(RCfgObj* from, const std::vector<Step>& steps);

// A PATH argument: walked from `root`; when that finds nothing and the first
// step names `root` itself (as the root paths of --root do), walked from
// `root` without it. So "db", "/db" and "/app/db" name the same node of a
// document whose element is app.
RCfgObj* Resolve(RCfgObj* root, const std::vector<Step>& steps);

}  // namespace cfgtool

#endif  // NODUS_CFGTOOL_PATHS_H
