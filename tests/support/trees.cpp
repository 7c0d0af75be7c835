// Describing trees for comparison in tests.
#include "support/trees.h"

#include <vector>

namespace nodus::test {
namespace {

void Quote(std::string& out, const char* text) {
  out += '"';
  for (const char* p = text; *p; ++p) {
    if (*p == '"' || *p == '\\') out += '\\';
    out += *p;
  }
  out += '"';
}

}  // namespace

std::string Describe(RCfgObj* node) {
  if (!node) return "null";
  std::string out;
  // Iterative, so that deep trees can be described too.
  std::vector<RCfgObj*> open;
  RCfgObj* current = node;
  for (;;) {
    out += current->GetName() ? current->GetName() : "<null>";
    out += '[';
    for (int32_t i = 0; const char* name = current->GetAttrName(i); ++i) {
      if (i) out += ' ';
      out += name;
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
      open.push_back(current);
      current = child;
      out += ' ';
      continue;
    }
    if (current->GetText()) out += '}';
    for (;;) {
      if (open.empty()) return out;
      if (RCfgObj* next = current->GetNextSibling()) {
        out += ' ';
        current = next;
        break;
      }
      current = open.back();
      open.pop_back();
      out += '}';
    }
  }
}

RCfgObj* ReaderOf(CfgUnknown* node) {
  void* out = nullptr;
  return node && node->QueryInterface(CFGSVR_ID_RCFGOBJ, &out) == 1 ? static_cast<RCfgObj*>(out)
                                                                    : nullptr;
}

}  // namespace nodus::test
