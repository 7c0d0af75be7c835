// A sample component: it is handed the configuration object maker by its
// host, loads its settings, reads and edits them, and saves them.
//
//   sample_component MODULE EXAMPLES_DIR OUT_DIR
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "nodus/cfgsvr.h"

namespace {

// What a component does with the maker its host gives it.
int RunComponent(CfgObjMaker* maker, const std::string& examples, const std::string& out) {
  // Only the database part of the application's settings.
  RCfgObj* db = maker->LoadFromFile((examples + "/app.xml").c_str(), "/app/db");
  if (!db) {
    std::fprintf(stderr, "component: cannot load the settings\n");
    return 1;
  }
  std::printf("db host %s port %s\n", db->GetAttrValue("host"), db->GetAttrValue("port"));
  if (RCfgObj* timeout = db->FindChild("timeout")) {
    std::printf("timeout %s%s\n", timeout->GetText(), timeout->GetAttrValue("unit"));
  }

  // Edit through the write interface: GetWriter adds a reference to release.
  WCfgObj* edit = db->GetWriter();
  edit->SetAttr("port", "6432");
  WCfgObj* replica = edit->AddChild("replica");  // borrowed: the tree holds it
  replica->SetAttr("host", "db3.internal");
  edit->Release();

  int status = 0;
  std::string saved = out + "/db.xml";
  if (maker->SaveToFile(db, saved.c_str()) != 0) {
    std::fprintf(stderr, "component: cannot save %s\n", saved.c_str());
    status = 1;
  }
  char* text = nullptr;
  int32_t length = 0;
  if (maker->SaveToBuffer(db, &text, &length) == 0) {
    std::printf("%.*s\n", static_cast<int>(length), text);
    maker->FreeBuffer(text);
  } else {
    status = 1;
  }
  db->Release();  // frees the whole tree
  return status;
}

}  // namespace

// The host's part: load the module, follow the record to the maker.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: sample_component MODULE EXAMPLES_DIR OUT_DIR\n");
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  auto getInfo = module ? reinterpret_cast<GetCfgSvrInfoFn>(dlsym(module, "GetCfgSvrInfo")) : nullptr;
  CfgSvrInfo info{};
  if (!getInfo || getInfo(0, &info) != 1) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  CfgService* service = info.getInstance();
  CfgObjMaker* maker = service ? service->GetCfgObjMaker() : nullptr;
  if (!maker) return 1;
  return RunComponent(maker, argv[2], argv[3]);
}
