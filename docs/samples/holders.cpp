// The same work with nodus/cfg.hpp: holders release, ranges walk, lookups
// return std::optional.
//   holders MODULE EXAMPLES_DIR
#include <cstdio>
#include <string>

#include "nodus/cfg.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  CfgObjMaker* maker = nodus::OpenMaker(argv[1]);
  if (!maker) return 1;
  nodus::Tree app = nodus::LoadFile(*maker, (std::string(argv[2]) + "/app.xml").c_str());
  if (!app) return 1;

  long long port = nodus::IntAttr(app->FindChild("db"), "port").value_or(5432);
  std::string level = nodus::AttrAt(app.get(), "log", "level").value_or("warning");
  std::string missing = nodus::AttrAt(app.get(), "cache", "size").value_or("none");
  std::printf("port %lld, level %s, cache %s\n", port, level.c_str(), missing.c_str());

  for (RCfgObj* part : nodus::Children(app.get())) {
    std::printf("%s:", part->GetName());
    for (nodus::Attribute a : nodus::Attributes(part)) std::printf(" %s", a.name);
    std::printf("\n");
  }

  // Remove every child but db while walking: removing the child the walk is
  // at is allowed.
  {
    nodus::Writer edit = nodus::WriterOf(app.get());  // released at the brace
    for (RCfgObj* part : nodus::Children(app.get())) {
      if (std::string(part->GetName()) != "db") edit->RemoveChild(part);
    }
  }
  nodus::Tree copy = app;  // a second reference to the same tree
  app.reset();             // the tree lives on in `copy`
  for (RCfgObj* part : nodus::Children(copy.get())) std::printf("left: %s\n", part->GetName());
  return 0;
}
