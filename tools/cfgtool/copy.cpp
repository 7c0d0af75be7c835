// Copying a tree, walked without recursion so that any depth copies.
#include "copy.h"

#include <utility>
#include <vector>

namespace cfgtool {
namespace {

// Attributes and text of `from` onto `to`.
bool CopyContent(RCfgObj* from, WCfgObj* to, const Recoder& recode, std::string& refused) {
  // A false with `refused` filled means a string could not be recoded. When SetAttr fails,
  // `refused` is left alone, and Convert reads an empty one as out of memory.
  std::string name, value;
  for (nodus::Attribute a : nodus::Attributes(from)) {
    if (!recode(a.name, name)) return refused = a.name, false;
    if (!recode(a.value, value)) return refused = a.value, false;
    if (to->SetAttr(name.c_str(), value.c_str()) != 0) return false;
  }
  if (const char* text = from->GetText()) {
    if (!recode(text, value)) return refused = text, false;
    to->SetText(value.c_str(), static_cast<int32_t>(value.size()));
  }
  return true;
}

}  // namespace

nodus::Tree CopyTree(CfgObjMaker& maker, RCfgObj* source, const std::string& rootName,
                     const Recoder& recode, std::string& refused) {
  nodus::Writer top = nodus::Create(maker, rootName.c_str());
  if (!top) return nullptr;
  // The result needs its own hold on the root, because `top` goes away on return.
  nodus::Tree copy = nodus::Tree::Retain(nodus::ReaderOf(top.get()));
  if (!CopyContent(source, top.get(), recode, refused)) return nullptr;
  // Each pending pair already has its attributes and text copied; only its children are still to
  // be made.
  std::vector<std::pair<RCfgObj*, WCfgObj*>> pending = {{source, top.get()}};
  std::string name;
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    // Children are pushed last first, so that they are made in order.
    std::vector<std::pair<RCfgObj*, WCfgObj*>> made;
    for (RCfgObj* child : nodus::Children(from)) {
      const char* childName = child->GetName();
      if (!recode(childName ? childName : "", name)) return refused = childName, nullptr;
      WCfgObj* added = to->AddChild(name.c_str());
      if (!added || !CopyContent(child, added, recode, refused)) return nullptr;
      made.emplace_back(child, added);
    }
    // For children a, b, c the stack receives c, b, a, so a is popped next and its subtree is
    // filled before b's.
    pending.insert(pending.end(), made.rbegin(), made.rend());
  }
  return copy;
}

}  // namespace cfgtool
