// A sample component: it is handed the configuration object maker by its
// host, loads its settings, reads and edits them, and saves them.
//
//   sample_component MODULE EXAMPLES_DIR OUT_DIR
#include <cstdio>
#include <string>

#include "nodus/cfg.hpp"

namespace {

// What a component does with the maker its host gives it.
int RunComponent(CfgObjMaker& maker, const std::string& examples, const std::string& out) {
  // Only the database part of the application's settings; the holder
  // releases the tree (and with it every node) when it goes.
  nodus::Tree db = nodus::LoadFile(maker, (examples + "/app.xml").c_str(), "/app/db");
  if (!db) {
    std::fprintf(stderr, "component: cannot load the settings\n");
    return 1;
  }
  std::printf("db host %s port %s\n", nodus::Attr(db.get(), "host").value_or("?").c_str(),
              nodus::Attr(db.get(), "port").value_or("?").c_str());
  if (auto timeout = nodus::TextAt(db.get(), "timeout")) {
    std::printf("timeout %s%s\n", timeout->c_str(),
                nodus::AttrAt(db.get(), "timeout", "unit").value_or("").c_str());
  }

  // Edit through the write interface; its holder drops GetWriter's reference.
  {
    nodus::Writer edit = nodus::WriterOf(db.get());
    edit->SetAttr("port", "6432");
    WCfgObj* replica = edit->AddChild("replica");  // borrowed: the tree holds it
    replica->SetAttr("host", "db3.internal");
  }

  int status = 0;
  std::string saved = out + "/db.xml";
  if (maker.SaveToFile(db.get(), saved.c_str()) != 0) {
    std::fprintf(stderr, "component: cannot save %s\n", saved.c_str());
    status = 1;
  }
  if (auto text = nodus::SaveToString(maker, db.get())) {
    std::printf("%s\n", text->c_str());
  } else {
    status = 1;
  }
  return status;
}

}  // namespace

// The host's part: load the module and follow its record to the maker.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: sample_component MODULE EXAMPLES_DIR OUT_DIR\n");
    return 2;
  }
  CfgObjMaker* maker = nodus::OpenMaker(argv[1]);
  if (!maker) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  return RunComponent(*maker, argv[2], argv[3]);
}
