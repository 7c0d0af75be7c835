// What a load keeps and what it drops: comments, the DOCTYPE, processing
// instructions, prefixes and xmlns declarations go; text outside GBK
// becomes "?".
//   keeps MODULE
#include <cstdio>
#include <string>

#include "nodus/cfg.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  CfgObjMaker* maker = nodus::OpenMaker(argv[1]);
  if (!maker) return 1;
  const char xml[] =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE app>\n"
      "<!-- a comment -->\n"
      "<app xmlns=\"urn:example:app\" xmlns:ui=\"urn:example:ui\" xml:lang=\"de\">\n"
      "  <?render fast?>\n"
      "  <ui:title ui:size=\"12\">Grüße 😀 日本</ui:title>\n"
      "</app>\n";
  std::fflush(stdout);  // the module prints "instruction" for the <?render?>
  nodus::Tree app = nodus::LoadBuffer(*maker, xml);
  if (!app) return 1;

  for (nodus::Attribute a : nodus::Attributes(app.get())) std::printf("app attribute %s\n", a.name);
  RCfgObj* title = app->GetFirstChild();
  std::printf("child %s, attribute %s\n", title->GetName(), title->GetAttrName(0));
  std::printf("text as UTF-8: %s\n", nodus::NarrowToUtf8(title->GetText()).value_or("?").c_str());
  // Saved again, it is what the tree holds, in GBK.
  std::string saved = nodus::SaveToString(*maker, app.get()).value_or("");
  std::printf("saved: %s\n", nodus::NarrowToUtf8(saved).value_or("?").c_str());
  return 0;
}
