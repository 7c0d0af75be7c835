// Narrow text and UTF-8: after an XML load the module's strings are GBK.
//   text MODULE EXAMPLES_DIR
#include <cstdio>
#include <string>

#include "nodus/cfg.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  CfgObjMaker* maker = nodus::OpenMaker(argv[1]);
  if (!maker) return 1;
  // The file is UTF-8; its strings arrive in the narrow code page.
  nodus::Tree app = nodus::LoadFile(*maker, (std::string(argv[2]) + "/app-utf8.xml").c_str());
  if (!app) return 1;
  std::printf("narrow code page: %s\n", nodus::NarrowCodeset().c_str());
  std::string name = nodus::Attr(app.get(), "name").value_or("");
  std::printf("%zu bytes narrow, as UTF-8: %s\n", name.size(),
              nodus::NarrowToUtf8(name).value_or("?").c_str());

  // A UTF-8 string of ours, stored in the narrow code page.
  nodus::Writer edit = nodus::WriterOf(app.get());
  if (auto narrow = nodus::Utf8ToNarrow("\xE6\xB5\x8B\xE8\xAF\x95"))
    edit->SetAttr("mode", narrow->c_str());
  std::printf("mode: %s\n",
              nodus::NarrowToUtf8(*nodus::Attr(app.get(), "mode")).value_or("?").c_str());

  return 0;
}
