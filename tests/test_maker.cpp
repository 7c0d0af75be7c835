// The maker's own rules: file kinds by extension, runtime initialisation.
#include <gtest/gtest.h>

#include <thread>

#include "config/cfgobjmaker.h"
#include "platform/com/com.h"

namespace nodus {
namespace {

TEST(ClassifyConfigPath, Table) {
  struct Case {
    const char* path;
    ConfigPathKind kind;
  };
  const Case cases[] = {
      {"a.xml", kConfigPathXml},          {"a.qcg", kConfigPathXml},
      {"a.ini", kConfigPathIni},          {"a.XML", kConfigPathOther},
      {"a.Ini", kConfigPathOther},        {"a.xmlx", kConfigPathOther},
      {".xml", kConfigPathOther},         {"/.xml", kConfigPathXml},
      {"xml", kConfigPathOther},          {"", kConfigPathOther},
      {"a.", kConfigPathOther},           {".", kConfigPathOther},
      {"app.xml.bak", kConfigPathOther},  {"conf.d/app", kConfigPathOther},
      {"conf.d/app.ini", kConfigPathIni}, {"a.ldap", kConfigPathOther},
      {"conf/app.xml", kConfigPathXml},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CfgObjMaker::ClassifyConfigPath(c.path), c.kind);
  }
}

// Every maker initialises the runtime on the thread that makes it, and no
// maker ever uninitialises it.
TEST(Maker, ConstructionInitialisesTheRuntimeOnItsThread) {
  int before = com::CoInitializeCount();
  CfgObjMaker first;
  CfgObjMaker second;
  EXPECT_EQ(com::CoInitializeCount(), before + 2);
  std::thread other([] {
    EXPECT_EQ(com::CoInitializeCount(), 0);
    CfgObjMaker maker;
    EXPECT_EQ(com::CoInitializeCount(), 1);
  });
  other.join();
  EXPECT_EQ(com::CoInitializeCount(), before + 2);
}

}  // namespace
}  // namespace nodus
