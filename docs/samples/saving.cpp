// Saving a tree to a file and to a buffer, and the result codes.
//   saving MODULE OUT_DIR
#include <cstdio>
#include <string>

#include "nodus/cfg.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  CfgObjMaker* maker = nodus::OpenMaker(argv[1]);
  if (!maker) return 1;
  std::string out = argv[2];

  nodus::Writer root = nodus::Create(*maker, "cfg");
  root->AddChild("db")->SetAttr("note", "a & b < c");
  RCfgObj* tree = nodus::ReaderOf(root.get());

  std::printf("xml: %d\n", maker->SaveToFile(tree, (out + "/cfg.xml").c_str()));
  std::printf("ini: %d\n", maker->SaveToFile(tree, (out + "/cfg.ini").c_str()));
  std::printf("txt: %d\n", maker->SaveToFile(tree, (out + "/cfg.txt").c_str()));
  std::printf("no dir: %d\n", maker->SaveToFile(tree, (out + "/none/cfg.xml").c_str()));

  char* text = nullptr;
  int32_t length = 0;
  if (maker->SaveToBuffer(tree, &text, &length) == 0) {
    std::printf("%d bytes: %s\n", static_cast<int>(length), text);
    maker->FreeBuffer(text);  // the buffer is ours until FreeBuffer
  }
  // The file form reads back to the same tree.
  nodus::Tree back = nodus::LoadFile(*maker, (out + "/cfg.xml").c_str());
  std::printf("read back: %s\n", back->FindChild("db")->GetAttrValue("note"));

  // A tree that would not read back is refused whole: "log level" is no XML
  // name. cfg.xml keeps what it held, and nothing else is made.
  root->AddChild("log level");
  std::printf("refused: %d\n", maker->SaveToFile(tree, (out + "/cfg.xml").c_str()));
  std::printf("refused: %d\n", maker->SaveToFile(tree, (out + "/new.xml").c_str()));
  nodus::Tree kept = nodus::LoadFile(*maker, (out + "/cfg.xml").c_str());
  nodus::Tree none = nodus::LoadFile(*maker, (out + "/new.xml").c_str());
  std::printf("cfg.xml kept: %s, new.xml made: %s\n", kept ? "yes" : "no", none ? "yes" : "no");
  return 0;
}
