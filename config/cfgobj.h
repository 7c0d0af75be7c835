// The configuration node: one object offering RCfgObj and WCfgObj over a
// shared reference count.
#ifndef NODUS_CONFIG_CFGOBJ_H
#define NODUS_CONFIG_CFGOBJ_H

#include <cstdint>

#include "config/attrindex.h"
#include "nodus/cfgsvr.h"

namespace nodus {

class CfgObj final : public RCfgObj, public WCfgObj {
 public:
  // An empty node with count 0 and no name, or null when memory is short.
  static CfgObj* Make();
  // Tears the node down as its last Release would, whatever its count. For
  // roots that were never handed out (a failed load).
  static void Destroy(CfgObj* node);

  static CfgObj* FromReader(RCfgObj* reader) { return static_cast<CfgObj*>(reader); }
  static CfgObj* FromWriter(WCfgObj* writer) { return static_cast<CfgObj*>(writer); }
  RCfgObj* AsReader() { return this; }
  WCfgObj* AsWriter() { return this; }

  // Stores a copy of `name`: 0, or -1 when the copy failed (no name then).
  int32_t SetName(const char* name);
  CfgObj* GetParent() const { return parent_; }

  // CfgUnknown, shared by both facets.
  int32_t QueryInterface(const char* id, void** out) override;
  int32_t AddRef() override;
  int32_t Release() override;

  // RCfgObj
  RCfgObj* FindChild(const char* path) override;
  const char* GetAttrName(int32_t index) override;
  const char* GetAttrValue(const char* name) override;
  const char* GetText() override { return text_; }
  const char* GetName() override { return name_; }
  RCfgObj* GetFirstChild() override { return firstChild_; }
  RCfgObj* GetNextSibling() override { return nextSibling_; }
  WCfgObj* GetWriter() override;

  // WCfgObj
  int32_t SetAttr(const char* name, const char* value) override;
  int32_t SetText(const char* text, int32_t len) override;
  WCfgObj* AddChild(const char* name) override;
  int32_t RemoveChild(RCfgObj* child) override;
  int32_t RemoveAttr(const char* name) override;

 private:
  CfgObj() = default;
  ~CfgObj() = default;

  // Frees the node's own strings and attributes.
  void FreeContents();
  // Takes the node out of its parent's child list.
  void Unlink();
  CfgAttr* FindAttr(const char* name) const;

  int32_t attrCount_ = 0;
  CfgAttr* attrHead_ = nullptr;
  CfgAttr* attrTail_ = nullptr;
  CfgObj* parent_ = nullptr;
  CfgObj* firstChild_ = nullptr;
  CfgObj* nextSibling_ = nullptr;
  char* text_ = nullptr;
  char* name_ = nullptr;
  int32_t refCount_ = 0;
  // Appending a child takes constant time through this.
  CfgObj* lastChild_ = nullptr;
  // Lookups by name for nodes with many attributes.
  CfgAttrIndex attrIndex_;
  // The attribute GetAttrName gave last and its index, so that reading the
  // names in order takes constant time each; null when unknown.
  CfgAttr* nameCursor_ = nullptr;
  int32_t nameCursorIndex_ = 0;
};

}  // namespace nodus

#endif  // NODUS_CONFIG_CFGOBJ_H
