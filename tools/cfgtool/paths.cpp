// Parsing and walking cfgtool's paths.
#include "paths.h"

#include <cstring>

namespace cfgtool {
namespace {

// The largest N of "[N]": far beyond any real document, and N stays an int.
constexpr long kMaxIndex = 100000000;

// A null name compares as the empty string, so the empty step of "a//b" matches a child without a
// name.
bool NameIs(RCfgObj* node, const std::string& name) {
  const char* own = node->GetName();
  return name == (own ? own : "");
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the "[" at `at` opens a selection rather than being part of a name.
bool OpensPick(const std::string& text, std::size_t at) {
  // The bounds test comes first, so ReadPick can read the character after "[" without checking. In
  // "a[b]" or a final "[", the bracket stays part of the name.
  return text[at] == '[' && at + 1 < text.size() && (IsDigit(text[at + 1]) || text[at + 1] == '@');
}

// Reads the selection whose "[" is at `at` into `pick`; returns the index
// just past its "]", or npos with the reason in `error`.
std::size_t ReadPick(const std::string& text, std::size_t at, Pick& pick, std::string& error) {
  // This first "]" ends only the numeric form; an attribute selection looks for its end again
  // below, since a quoted value may hold "]".
  std::size_t close = text.find(']', at);
  if (IsDigit(text[at + 1])) {
    if (close == std::string::npos) return error = "\"[\" without its \"]\"", std::string::npos;
    long index = 0;
    for (std::size_t i = at + 1; i < close; ++i) {
      if (!IsDigit(text[i])) {
        return error = "[" + text.substr(at + 1, close - at - 1) +
                       "] is no position: [N] takes a "
                       "whole number",
               std::string::npos;
      }
      index = index * 10 + (text[i] - '0');
      // Testing after each digit keeps the next step in range: from at most 100000000, one more
      // digit gives at most 1000000009, which fits even a 32-bit long.
      if (index > kMaxIndex) return error = "a position beyond any document", std::string::npos;
    }
    // Besides being no position, 0 is what marks a Pick as an attribute selection, so it must not
    // be stored as an index.
    if (index < 1) return error = "[0]: positions count from 1", std::string::npos;
    pick.index = static_cast<int>(index);
    return close + 1;
  }
  // "[@name]" or "[@name=value]".
  std::size_t p = at + 2;
  std::size_t nameEnd = text.find_first_of("=]", p);
  if (nameEnd == std::string::npos) return error = "\"[@\" without its \"]\"", std::string::npos;
  if (nameEnd == p) return error = "\"[@\" needs an attribute name", std::string::npos;
  pick.attr = text.substr(p, nameEnd - p);
  // "[@name]" leaves `value` unset, which Kept takes as "has the attribute, whatever its value".
  if (text[nameEnd] == ']') return nameEnd + 1;
  p = nameEnd + 1;
  if (p < text.size() && (text[p] == '"' || text[p] == '\'')) {
    // Only the same kind of quote ends the value, and there is no escape: "]", "/" and the other
    // quote are plain characters in it.
    std::size_t quote = text.find(text[p], p + 1);
    if (quote == std::string::npos) {
      return error = std::string("a value opened with ") + text[p] + " and never closed",
             std::string::npos;
    }
    if (quote + 1 >= text.size() || text[quote + 1] != ']') {
      return error = "after a quoted value comes \"]\"", std::string::npos;
    }
    pick.value = text.substr(p + 1, quote - p - 1);
    return quote + 2;
  }
  close = text.find(']', p);
  if (close == std::string::npos) return error = "\"[@\" without its \"]\"", std::string::npos;
  // Bare "[@a=]" is refused, while the quoted form sets `value` to an empty string, which is not
  // the same as leaving it unset.
  if (close == p)
    return error = "an empty value is written [@" + pick.attr + "=\"\"]", std::string::npos;
  pick.value = text.substr(p, close - p);
  return close + 1;
}

// A step: the name up to the first bracket that opens a selection, then
// selections only. With a malformed selection the whole segment is the
// name, and `error` (when given) says why.
Step ReadStep(const std::string& segment, std::string* error = nullptr) {
  // "a[b][2]" gives the name "a[b]" and one selection, index 2: the first "[" is followed by
  // neither a digit nor "@".
  std::size_t at = 0;
  while (at < segment.size() && !OpensPick(segment, at)) ++at;
  Step step{segment.substr(0, at), {}};
  std::string why;
  while (at < segment.size()) {
    Pick pick;
    std::size_t next = OpensPick(segment, at) ? ReadPick(segment, at, pick, why)
                                              : (why =
                                                     "after a selection comes another \"[\" "
                                                     "or the end of the step",
                                                 std::string::npos);
    if (next == std::string::npos) {
      if (error) *error = why;
      // Selections already read are dropped too: "svc[2]x" becomes a plain step named "svc[2]x".
      return Step{segment, {}};
    }
    step.picks.push_back(pick);
    at = next;
  }
  return step;
}

// The segments of a path, split at the slashes outside selections.
std::vector<std::string> Segments(const std::string& path, bool oneStep) {
  std::vector<std::string> segments;
  std::size_t at = !path.empty() && path[0] == '/' ? 1 : 0;
  if (oneStep) {
    if (at < path.size()) segments.push_back(path.substr(at));
    return segments;
  }
  std::size_t start = at;
  // Runs one past the last character, so that the end of the path closes the final segment as a
  // slash would.
  while (at <= path.size()) {
    if (at == path.size() || path[at] == '/') {
      // An empty segment is kept only before a slash: "a//b" gives "a", "" and "b", but "a/b/"
      // just "a" and "b".
      if (at > start || at < path.size()) segments.push_back(path.substr(start, at - start));
      start = at + 1;
      ++at;
      continue;
    }
    if (OpensPick(path, at)) {
      Pick ignored;
      std::string why;
      // Read only to find its end; ReadStep parses it again. "a[@p=x/y]/b" splits into "a[@p=x/y]"
      // and "b", but without the "]" its first slash splits as well.
      std::size_t end = ReadPick(path, at, ignored, why);
      if (end != std::string::npos) {
        at = end;
        continue;
      }
    }
    ++at;
  }
  return segments;
}

bool Kept(RCfgObj* node, const Pick& pick) {
  const char* value = node->GetAttrValue(pick.attr.c_str());
  return value && (!pick.value || *pick.value == value);
}

// The children of `node` that `step` selects, in order.
std::vector<RCfgObj*> Selected(RCfgObj* node, const Step& step) {
  std::vector<RCfgObj*> nodes;
  for (RCfgObj* child = node->GetFirstChild(); child; child = child->GetNextSibling()) {
    if (NameIs(child, step.name)) nodes.push_back(child);
  }
  // Each selection counts within what is left. With svc children named a, b, b, "[@name=b][2]"
  // picks the third child and "[2][@name=b]" the second. An index past the end leaves nothing.
  for (const Pick& pick : step.picks) {
    std::vector<RCfgObj*> kept;
    if (pick.index) {
      if (static_cast<std::size_t>(pick.index) <= nodes.size())
        kept.push_back(nodes[pick.index - 1]);
    } else {
      for (RCfgObj* candidate : nodes) {
        if (Kept(candidate, pick)) kept.push_back(candidate);
      }
    }
    nodes.swap(kept);
  }
  return nodes;
}

// Backtracks: when the rest of the path fails under one selected child, the next is tried.
// Recursion goes as deep as there are steps, not as the tree.
RCfgObj* Search(RCfgObj* node, const std::vector<Step>& steps, std::size_t at) {
  if (at == steps.size()) return node;
  for (RCfgObj* child : Selected(node, steps[at])) {
    if (RCfgObj* found = Search(child, steps, at + 1)) return found;
  }
  return nullptr;
}

}  // namespace

std::string PathError(const std::string& path) {
  for (const std::string& segment : Segments(path, false)) {
    std::string why;
    ReadStep(segment, &why);
    if (!why.empty()) return "bad path \"" + path + "\": " + why;
  }
  return "";
}

std::vector<Step> ParsePath(const std::string& path, bool oneStep) {
  std::vector<Step> steps;
  for (const std::string& segment : Segments(path, oneStep)) steps.push_back(ReadStep(segment));
  return steps;
}

bool HasPicks(const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    if (!step.Plain()) return true;
  }
  return false;
}

std::string ModulePath(const std::vector<Step>& steps) {
  std::string path;
  for (const Step& step : steps) path += "/" + step.name;
  return path;
}

bool Selects(RCfgObj* node, const Step& step) {
  if (!NameIs(node, step.name)) return false;
  for (const Pick& pick : step.picks) {
    // A node taken alone is a list of one, and stays so after each selection it passes, so any
    // position but 1 misses.
    if (pick.index ? pick.index != 1 : !Kept(node, pick)) return false;
  }
  return true;
}

RCfgObj* Walk(RCfgObj* from, const std::vector<Step>& steps) {
  if (!from) return nullptr;
  // FindChild reads "/" as a separator; an INI section's name may hold one.
  bool slashInName = false;
  for (const Step& step : steps)
    slashInName = slashInName || step.name.find('/') != std::string::npos;
  // One selection or slash anywhere sends the whole path through Search, plain steps included.
  // ModulePath would lose the selections, so it is used only when there are none.
  if (!HasPicks(steps) && !slashInName) return from->FindChild(ModulePath(steps).c_str());
  return Search(from, steps, 0);
}

RCfgObj* Resolve(RCfgObj* root, const std::vector<Step>& steps) {
  // Children come first: if an element app has a child app, "app" means the child, not the root.
  if (RCfgObj* found = Walk(root, steps)) return found;
  if (steps.empty() || !Selects(root, steps[0])) return nullptr;
  return Walk(root, std::vector<Step>(steps.begin() + 1, steps.end()));
}

}  // namespace cfgtool
