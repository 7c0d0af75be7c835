// Parsing and walking cfgtool's paths.
#include "paths.h"

#include <cstring>

namespace cfgtool {
namespace {

// Turns a path string into steps and finds the node they lead to. ParsePath cuts the string and
// ReadStep splits a trailing index off a piece; Walk then hands the steps either to the module's
// FindChild or to Search, which matches names itself. Resolve tries Walk first and falls back to
// reading the first step as the root's own name.
bool NameIs(RCfgObj* node, const std::string& name) {
  const char* own = node->GetName();
  return name == (own ? own : "");
}

// "name[N]" with N a whole number from 1: the name and N; else the segment
// is a plain name, brackets and all.
Step ReadStep(const std::string& segment) {
  std::string::size_type open = segment.rfind('[');
  // The last test wants at least one character between the brackets: "a[]" has open 1 and size 3,
  // and 3 > 2 leaves it a plain name.
  if (segment.size() < 3 || segment.back() != ']' || open == std::string::npos ||
      open + 2 > segment.size() - 1) {
    return Step{segment, 0};
  }
  long index = 0;
  for (std::string::size_type i = open + 1; i + 1 < segment.size(); ++i) {
    char c = segment[i];
    // Checked before the multiplication: index is at most 100000000 there, so the result is at
    // most 1000000009 and the cast to int below cannot overflow.
    if (c < '0' || c > '9' || index > 100000000) return Step{segment, 0};
    index = index * 10 + (c - '0');
  }
  if (index < 1) return Step{segment, 0};
  return Step{segment.substr(0, open), static_cast<int>(index)};
}

RCfgObj* Search(RCfgObj* node, const std::vector<Step>& steps, std::size_t at) {
  if (at == steps.size()) return node;
  const Step& step = steps[at];
  int seen = 0;
  for (RCfgObj* child = node->GetFirstChild(); child; child = child->GetNextSibling()) {
    if (!NameIs(child, step.name)) continue;
    ++seen;
    if (step.index && seen != step.index) continue;
    if (RCfgObj* found = Search(child, steps, at + 1)) return found;
    // With an index the N-th child is the only candidate, so a dead end below it ends the search;
    // without one, the loop backtracks to the next child of that name.
    if (step.index) return nullptr;
  }
  return nullptr;
}

}  // namespace

std::vector<Step> ParsePath(const std::string& path, bool oneStep) {
  std::vector<Step> steps;
  std::string::size_type at = !path.empty() && path[0] == '/' ? 1 : 0;
  if (oneStep) {
    if (at < path.size()) steps.push_back(ReadStep(path.substr(at)));
    return steps;
  }
  while (at < path.size()) {
    std::string::size_type slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    steps.push_back(ReadStep(path.substr(at, slash - at)));
    at = slash + 1;
  }
  return steps;
}

bool HasIndex(const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    if (step.index) return true;
  }
  return false;
}

std::string ModulePath(const std::vector<Step>& steps) {
  std::string path;
  for (const Step& step : steps) path += "/" + step.name;
  return path;
}

RCfgObj* Walk(RCfgObj* from, const std::vector<Step>& steps) {
  if (!from) return nullptr;
  // FindChild reads "/" as a separator; an INI section's name may hold one.
  bool slashInName = false;
  for (const Step& step : steps)
    slashInName = slashInName || step.name.find('/') != std::string::npos;
  if (!HasIndex(steps) && !slashInName) return from->FindChild(ModulePath(steps).c_str());
  return Search(from, steps, 0);
}

RCfgObj* Resolve(RCfgObj* root, const std::vector<Step>& steps) {
  if (RCfgObj* found = Walk(root, steps)) return found;
  // For a root app, "/app/db" may find nothing below it; the first step then names the root and db
  // is walked alone. "app[2]" is refused, since the root counts as the first of its name.
  if (steps.empty() || steps[0].index > 1 || !NameIs(root, steps[0].name)) return nullptr;
  return Walk(root, std::vector<Step>(steps.begin() + 1, steps.end()));
}

}  // namespace cfgtool
