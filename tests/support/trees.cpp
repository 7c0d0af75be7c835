// Describing trees for comparison in tests.
#include "support/trees.h"

#include <cstring>
#include <vector>

namespace nodus::test {
namespace {

// Writes a subtree as one line of text, so that two trees can be compared as strings. DescribeAs
// walks it depth first, keeping the ancestors on its own stack, and both public descriptions call
// it, differing only in whether prefixes and namespace declarations are left out. Values and texts
// pass through this quoting, which escapes quotes and backslashes so that content cannot be
// mistaken for the closing quote.
void Quote(std::string& out, const char* text) {
  out += '"';
  for (const char* p = text; *p; ++p) {
    if (*p == '"' || *p == '\\') out += '\\';
    out += *p;
  }
  out += '"';
}

// "p:db" gives "db"; a name without a colon, or null, comes back unchanged.
const char* LocalName(const char* name) {
  const char* colon = name ? std::strchr(name, ':') : nullptr;
  return colon ? colon + 1 : name;
}

bool IsDeclaration(const char* name) {
  return std::strcmp(name, "xmlns") == 0 || std::strncmp(name, "xmlns:", 6) == 0;
}

std::string DescribeAs(RCfgObj* node, bool loaded) {
  if (!node) return "null";
  std::string out;
  // Iterative, so that deep trees can be described too.
  std::vector<RCfgObj*> open;
  RCfgObj* current = node;
  for (;;) {
    const char* nodeName = current->GetName();
    out += nodeName ? (loaded ? LocalName(nodeName) : nodeName) : "<null>";
    out += '[';
    bool first = true;
    // The attribute list ends at the first index with a null name.
    for (int32_t i = 0; const char* name = current->GetAttrName(i); ++i) {
      if (loaded && IsDeclaration(name)) continue;
      if (!first) out += ' ';
      first = false;
      out += loaded ? LocalName(name) : name;
      out += '=';
      Quote(out, current->GetAttrValue(name));
    }
    out += ']';
    RCfgObj* child = current->GetFirstChild();
    if (current->GetText() || child) {
      out += '{';
      if (current->GetText()) Quote(out, current->GetText());
    }
    if (child) {
      // The stack holds the nodes whose closing brace is still owed.
      open.push_back(current);
      current = child;
      out += ' ';
      continue;
    }
    if (current->GetText()) out += '}';
    for (;;) {
      // Tested before the sibling step, so the siblings of the starting node are never described.
      if (open.empty()) return out;
      if (RCfgObj* next = current->GetNextSibling()) {
        out += ' ';
        current = next;
        break;
      }
      // No sibling is left, so the parent is closed and its own siblings come next. For a with
      // children b and c the result is "a[]{ b[] c[]}".
      current = open.back();
      open.pop_back();
      out += '}';
    }
  }
}

}  // namespace

std::string Describe(RCfgObj* node) { return DescribeAs(node, false); }

std::string DescribeAsLoaded(RCfgObj* node) { return DescribeAs(node, true); }

RCfgObj* ReaderOf(CfgUnknown* node) {
  void* out = nullptr;
  // Only a result of 1 counts as success; a null node gives null.
  return node && node->QueryInterface(CFGSVR_ID_RCFGOBJ, &out) == 1 ? static_cast<RCfgObj*>(out)
                                                                    : nullptr;
}

}  // namespace nodus::test
