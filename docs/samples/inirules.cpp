// Our INI rules on the lines where INI readers differ, each value shown
// between brackets.
//   inirules MODULE SCRATCH_DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "nodus/cfg.hpp"

// Writes a small INI file into the scratch directory, loads its one section back through the
// module and prints the attributes that the load produced.
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  CfgObjMaker* maker = nodus::OpenMaker(argv[1]);
  if (!maker) return 1;
  std::string path = std::string(argv[2]) + "/rules.ini";
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before the load below opens it.
  std::ofstream(path) << "[app]\n"
                         "  indented = kept\n"
                         "colon: no separator\n"
                         "long = first line\n"
                         "  continued here\n"
                         "quoted = \"a b\"\n"
                         "inline = 3 ; a comment?\n"
                         "twice = 1\n"
                         "twice = 2\n"
                         "Case = upper\n"
                         "case = lower\n";
  // With "/app" the section itself is the returned node, so its keys are that node's attributes;
  // "" would give a root with the section as a child.
  nodus::Tree app = nodus::LoadFile(*maker, path.c_str(), "/app");
  if (!app) return 1;
  // Walking the attributes, not looking names up, shows which keys the lines became.
  for (nodus::Attribute a : nodus::Attributes(app.get()))
    std::printf("[%s] = [%s]\n", a.name, a.value);
  return 0;
}
