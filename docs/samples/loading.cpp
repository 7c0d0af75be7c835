// Loading files and buffers, whole or from a root path.
//   loading MODULE EXAMPLES_DIR
#include <cstdio>
#include <string>

#include "nodus/cfg.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  CfgObjMaker* maker = nodus::OpenMaker(argv[1]);
  if (!maker) return 1;
  std::string dir = argv[2];

  // XML: "" (or "/") is the document element; "/app/db" the first db in app.
  nodus::Tree app = nodus::LoadFile(*maker, (dir + "/app.xml").c_str(), "");
  nodus::Tree db = nodus::LoadFile(*maker, (dir + "/app.xml").c_str(), "/app/db");
  std::printf("%s %s\n", app->GetName(), db->GetName());

  // INI: "" is the whole file, one child per section; "/db" one section.
  nodus::Tree ini = nodus::LoadFile(*maker, (dir + "/reports.ini").c_str(), "");
  for (RCfgObj* section : nodus::Children(ini.get())) std::printf("[%s] ", section->GetName());
  nodus::Tree section = nodus::LoadFile(*maker, (dir + "/reports.ini").c_str(), "/db");
  std::printf("\n%s port=%s\n", section->GetName(), section->GetAttrValue("port"));

  // XML in memory, with the same root paths.
  const char xml[] = "<cfg><db host='h1'/><db host='h2'/></cfg>";
  nodus::Tree first = nodus::LoadBuffer(*maker, xml, "/cfg/db");
  std::printf("first db: %s\n", first->GetAttrValue("host"));

  // A failed load is a null tree, never part of one.
  nodus::Tree none = nodus::LoadFile(*maker, (dir + "/app.xml").c_str(), "/app/nothing");
  nodus::Tree bad = nodus::LoadFile(*maker, (dir + "/app.xml").c_str(), "app");
  std::printf("null: %d %d\n", !none, !bad);
  return 0;
}
