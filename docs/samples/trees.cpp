// Reading and editing a tree with the bare interfaces: who releases what.
//   trees MODULE
#include <cstdio>

#include "nodus/cfg.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  CfgObjMaker* maker = nodus::OpenMaker(argv[1]);
  if (!maker) return 1;

  WCfgObj* root = maker->CreateCfgObj("service");  // one reference: ours
  root->SetAttr("name", "orders");
  WCfgObj* db = root->AddChild("db");  // borrowed: the tree holds it
  db->SetAttr("host", "db1");
  db->SetAttr("port", "5432");
  db->SetAttr("port", "6432");  // replaced in place
  root->AddChild("log")->SetText("info", 0);

  RCfgObj* tree = nullptr;  // the same node, read side
  root->QueryInterface(CFGSVR_ID_RCFGOBJ, reinterpret_cast<void**>(&tree));  // no reference
  RCfgObj* found = tree->FindChild("db");                                    // borrowed
  for (int32_t i = 0; const char* name = found->GetAttrName(i); ++i) {
    std::printf("%s=%s ", name, found->GetAttrValue(name));
  }
  std::printf("\nlog: %s\n", tree->FindChild("log")->GetText());

  WCfgObj* edit = found->GetWriter();          // a reference: release it
  int32_t removed = edit->RemoveAttr("port");  // 0 removed
  int32_t again = edit->RemoveAttr("port");    // 1 no such attribute
  std::printf("remove port: %d, again: %d\n", removed, again);
  edit->Release();  // before the root's last Release

  RCfgObj* log = tree->FindChild("log");
  removed = root->RemoveChild(log);  // 0: removed and released, `log` is gone
  std::printf("remove log: %d, not a child: %d\n", removed, root->RemoveChild(tree));
  for (RCfgObj* child = tree->GetFirstChild(); child; child = child->GetNextSibling()) {
    std::printf("child %s\n", child->GetName());
  }
  root->Release();  // frees the whole tree
  return 0;
}
