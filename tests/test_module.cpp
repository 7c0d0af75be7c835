// The module as a host sees it: exports, registration record, service,
// facets and maker identity.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "support/files.h"
#include "support/module.h"

namespace nodus::test {
namespace {

// Reads the module's dynamic symbol table with nm and compares the names it defines with the list
// in config/exports.txt. Both go into sets, so the order of the names does not matter.
TEST(Exports, ExactlyTheFourEntryPoints) {
  std::string command = std::string("nm -D --defined-only ") + NODUS_MODULE_PATH;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> ours;
  char line[512];
  // The linker's own markers are not ours.
  const std::set<std::string> linker = {"_init", "_fini", "_edata", "_end", "__bss_start"};
  while (std::fgets(line, sizeof line, pipe)) {
    std::istringstream fields(line);
    // An nm line ends with the symbol's name, so the loop overwrites name until the last field
    // stays: "0000000000001a20 T init" would leave "init". A blank line leaves it empty and is
    // skipped below.
    std::string field, name;
    while (fields >> field) name = field;
    if (!name.empty() && !linker.count(name)) ours.insert(name);
  }
  // pclose gives nm's exit status, so a failed nm stops the test here and is not mistaken for
  // missing exports.
  ASSERT_EQ(pclose(pipe), 0);
  std::istringstream listed(ReadFile(std::string(NODUS_SOURCE_DIR) + "/config/exports.txt"));
  std::set<std::string> expected;
  for (std::string name; listed >> name;) expected.insert(name);
  // The count is fixed apart from the comparison: a fifth name added to both the module and the
  // list would still fail.
  EXPECT_EQ(expected.size(), 4u);
  EXPECT_EQ(ours, expected);
}

TEST(Record, IndexZeroFillsEveryField) {
  const Module& m = Module::Get();
  CfgSvrInfo info{};
  ASSERT_EQ(m.getInfo(0, &info), 1);
  EXPECT_STREQ(info.id, "com.corvane.nodus.config");
  EXPECT_EQ(info.version, 20070704);
  // The record must carry the very functions that Module holds, so a host may call through either.
  EXPECT_EQ(info.init, m.init);
  EXPECT_EQ(info.getInstance, m.getInstance);
  EXPECT_EQ(info.getDependService, m.getDependService);
  ASSERT_NE(info.buildTime, nullptr);
  std::string time = info.buildTime;
  // Eleven characters of date, a space and eight of time make 20; the fixed offsets below rely on
  // that length.
  ASSERT_EQ(time.size(), 20u);
  // "Sep 29 2013 17:13:35": a blank-padded day and a 24-hour clock.
  std::size_t month = std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(time.substr(0, 3));
  ASSERT_NE(month, std::string::npos);
  // A real month starts at a multiple of three, as "Sep" does at 24. Without this, letters
  // straddling two names, such as "anF" at 1, would pass.
  EXPECT_EQ(month % 3, 0u);
  EXPECT_EQ(time[3], ' ');
  EXPECT_EQ(time[6], ' ');
  EXPECT_EQ(time[11], ' ');
  EXPECT_EQ(time[14], ':');
  EXPECT_EQ(time[17], ':');
}

// The result depends on the index alone: a null record still gives 1 for index 0 and 0 for index
// 5.
TEST(Record, NullRecordAndOtherIndices) {
  const Module& m = Module::Get();
  EXPECT_EQ(m.getInfo(0, nullptr), 1);
  for (int32_t index : {1, -1, 2, INT32_MIN}) {
    CfgSvrInfo info;
    // The non-zero fill makes a stray write show up in the memcmp, even one that only clears a
    // field.
    std::memset(&info, 0xAB, sizeof info);
    CfgSvrInfo before = info;
    EXPECT_EQ(m.getInfo(index, &info), 0) << index;
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << index;
  }
  EXPECT_EQ(m.getInfo(5, nullptr), 0);
}

TEST(Record, InitAndDependServiceIgnoreTheirArguments) {
  const Module& m = Module::Get();
  EXPECT_EQ(m.init(0, 0), 0);
  EXPECT_EQ(m.init(-7, 123456), 0);
  EXPECT_EQ(m.getDependService(0), 0);
  EXPECT_EQ(m.getDependService(-1), 0);
}

TEST(Service, SingletonIsUncounted) {
  CfgService* service = Module::Get().getInstance();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(Module::Get().getInstance(), service);
  // Were the service counted, this many releases would use up its references; the calls after the
  // loop check that it still answers.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(service->Release(), 0);
  EXPECT_EQ(service->AddRef(), 0);
  EXPECT_EQ(Module::Get().getInstance(), service);
  void* out = nullptr;
  EXPECT_EQ(service->QueryInterface(CFGSVR_ID_CONFIG, &out), 1);
  EXPECT_EQ(out, service);
}

// Ids are matched by case, as the capital in "Config" shows. The manager and ioc spellings here
// differ from CFGSVR_ID_MANAGER and CFGSVR_ID_IOC, which the service does answer.
TEST(Service, RefusesIdsItDoesNotOffer) {
  CfgService* service = Module::Service();
  for (const char* id :
       {"com.corvane.nodus.cfgobjmaker", "com.corvane.nodus.Config", "com.corvane.nodus.manager",
        "com.corvane.nodus.ioc", "", static_cast<const char*>(nullptr)}) {
    // Starting from a non-null value proves that a refused query writes null and does not just
    // leave the pointer alone.
    void* out = &out;
    EXPECT_EQ(service->QueryInterface(id, &out), 0) << (id ? id : "null");
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(service->QueryInterface(CFGSVR_ID_CONFIG, nullptr), 0);
}

// The counts are exact, so they hold only if earlier users of the facets in this process have
// given back their references. Each successful facet query adds one to the facet it returns,
// whichever object was asked.
TEST(Facets, CountsAndForwarding) {
  CfgService* service = Module::Service();
  void* out = nullptr;
  ASSERT_EQ(service->QueryInterface(CFGSVR_ID_MANAGER, &out), 1);
  auto* manager = static_cast<CfgManager*>(out);
  // The service's own reference and ours.
  ASSERT_EQ(service->QueryInterface(CFGSVR_ID_IOC, &out), 1);
  auto* ioc = static_cast<CfgIoC*>(out);

  // The manager goes from 2 to 3 here, then back to 2 and 1. From then on only the service's
  // reference keeps the pointer usable.
  EXPECT_EQ(manager->QueryInterface(CFGSVR_ID_MANAGER, &out), 1);
  EXPECT_EQ(out, manager);
  EXPECT_EQ(manager->Release(), 2);
  EXPECT_EQ(manager->Release(), 1);

  // Each facet reaches the other through the owner, and the owner itself.
  EXPECT_EQ(manager->QueryInterface(CFGSVR_ID_IOC, &out), 1);
  EXPECT_EQ(out, ioc);
  EXPECT_EQ(ioc->Release(), 2);
  EXPECT_EQ(ioc->QueryInterface(CFGSVR_ID_MANAGER, &out), 1);
  EXPECT_EQ(out, manager);
  EXPECT_EQ(manager->Release(), 1);
  for (CfgUnknown* facet : {static_cast<CfgUnknown*>(manager), static_cast<CfgUnknown*>(ioc)}) {
    // The service is uncounted, so this result needs no matching Release.
    EXPECT_EQ(facet->QueryInterface(CFGSVR_ID_CONFIG, &out), 1);
    EXPECT_EQ(out, service);
    out = &out;
    EXPECT_EQ(facet->QueryInterface("com.corvane.nodus.rcfgobj", &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(facet->QueryInterface(nullptr, &out), 0);
    EXPECT_EQ(facet->QueryInterface(CFGSVR_ID_CONFIG, nullptr), 0);
  }
  // Releasing more than we took never destroys a facet: the service holds it.
  EXPECT_EQ(ioc->Release(), 1);
  EXPECT_EQ(ioc->AddRef(), 2);
  EXPECT_EQ(ioc->Release(), 1);
  EXPECT_EQ(manager->Reserved1(1, 2), 0);
  EXPECT_EQ(manager->Reserved2(3), 0);
  EXPECT_EQ(manager->Reserved3(4, 5, 6, 7), 0);
  EXPECT_EQ(ioc->Reserved1(1, 2), 0);
  EXPECT_EQ(ioc->Reserved2(3, 4), 0);
  // Still the same objects afterwards.
  EXPECT_EQ(service->QueryInterface(CFGSVR_ID_MANAGER, &out), 1);
  EXPECT_EQ(out, manager);
  EXPECT_EQ(manager->Release(), 1);
}

TEST(Maker, ProcessWideAndUncounted) {
  CfgService* service = Module::Service();
  CfgObjMaker* maker = service->GetCfgObjMaker();
  ASSERT_NE(maker, nullptr);
  EXPECT_EQ(service->GetCfgObjMaker(), maker);
  void* out = nullptr;
  EXPECT_EQ(maker->QueryInterface("com.corvane.nodus.cfgobjmaker", &out), 1);
  EXPECT_EQ(out, maker);
  out = &out;
  // Unlike the facets, the maker does not pass a query on to the service: it refuses the service's
  // id.
  EXPECT_EQ(maker->QueryInterface("com.corvane.nodus.config", &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(maker->QueryInterface(nullptr, &out), 0);
  EXPECT_EQ(maker->QueryInterface("com.corvane.nodus.cfgobjmaker", nullptr), 0);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(maker->AddRef(), 0);
    EXPECT_EQ(maker->Release(), 0);
  }
  maker->FreeBuffer(nullptr);
}

// A null name gives no node, while an empty name gives a node whose name is "".
TEST(Maker, CreateCfgObj) {
  CfgObjMaker* maker = Module::Maker();
  EXPECT_EQ(maker->CreateCfgObj(nullptr), nullptr);

  WCfgObj* empty = maker->CreateCfgObj("");
  ASSERT_NE(empty, nullptr);
  void* out = nullptr;
  ASSERT_EQ(empty->QueryInterface(CFGSVR_ID_RCFGOBJ, &out), 1);
  EXPECT_STREQ(static_cast<RCfgObj*>(out)->GetName(), "");
  // The count drops straight to 0, so the reader queried above added no reference of its own and
  // must not be used after this.
  EXPECT_EQ(empty->Release(), 0);

  WCfgObj* server = maker->CreateCfgObj("server");
  ASSERT_NE(server, nullptr);
  // One reference, the caller's.
  EXPECT_EQ(server->AddRef(), 2);
  EXPECT_EQ(server->Release(), 1);
  EXPECT_EQ(server->Release(), 0);
}

}  // namespace
}  // namespace nodus::test
