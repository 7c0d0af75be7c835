// What the service, the maker and the node do when an allocation fails.
#include <gtest/gtest.h>

#include <string>

#include "config/cfgobj.h"
#include "config/cfgobjmaker.h"
#include "config/cfgsvr.h"
#include "platform/crt/alloc.h"
#include "support/allocations.h"

namespace nodus {
namespace {

class AllocFailure : public ::testing::Test {
 protected:
  void TearDown() override { crt::FailNthAllocation(0); }
};

// The service is made once per process: this is the only test here that
// asks for it.
TEST_F(AllocFailure, ServiceMadeWithoutAFacet) {
  crt::FailNthAllocation(1);
  EXPECT_EQ(CfgSvr::Instance(), nullptr);
  // The service itself, then the Manager facet.
  crt::FailNthAllocation(2);
  CfgSvr* service = CfgSvr::Instance();
  ASSERT_NE(service, nullptr);
  crt::FailNthAllocation(0);
  void* out = &out;
  EXPECT_EQ(service->QueryInterface(CFGSVR_ID_MANAGER, &out), 0);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(service->QueryInterface(CFGSVR_ID_IOC, &out), 1);
  auto* ioc = static_cast<CfgIoC*>(out);
  EXPECT_EQ(ioc->QueryInterface(CFGSVR_ID_MANAGER, &out), 0);
  EXPECT_EQ(ioc->Release(), 1);
  EXPECT_EQ(CfgSvr::Instance(), service);
  EXPECT_NE(service->GetCfgObjMaker(), nullptr);
}

TEST_F(AllocFailure, CreateCfgObj) {
  CfgObjMaker maker;
  crt::FailNthAllocation(1);
  EXPECT_EQ(maker.CreateCfgObj("n"), nullptr);
  // The name copy: the node is handed out nameless.
  crt::FailNthAllocation(2);
  WCfgObj* w = maker.CreateCfgObj("n");
  crt::FailNthAllocation(0);
  ASSERT_NE(w, nullptr);
  CfgObj* node = static_cast<CfgObj*>(w);
  EXPECT_EQ(node->GetName(), nullptr);
  EXPECT_EQ(w->Release(), 0);
}

TEST_F(AllocFailure, NamelessChildIsNeverFound) {
  CfgObj* root = CfgObj::Make();
  root->SetName("root");
  crt::FailNthAllocation(2);
  WCfgObj* child = root->AddChild("");
  crt::FailNthAllocation(0);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(static_cast<CfgObj*>(child)->GetName(), nullptr);
  EXPECT_EQ(root->FindChild("//"), nullptr);
  EXPECT_EQ(root->FindChild("/x"), nullptr);
  crt::FailNthAllocation(1);
  EXPECT_EQ(root->AddChild("x"), nullptr);
  crt::FailNthAllocation(0);
  EXPECT_EQ(root->GetFirstChild()->GetNextSibling(), nullptr);
  CfgObj::Destroy(root);
}

// Every allocation of SetAttr in turn: -1 and the attributes as they were,
// until the call succeeds.
TEST_F(AllocFailure, SetAttrLeavesAttributesAsTheyWere) {
  for (const char* name : {"new", "old"}) {
    SCOPED_TRACE(name);
    test::FailEachAllocation([&](test::AllocationStep& step) {
      CfgObj* node = CfgObj::Make();
      node->SetName("n");
      node->SetAttr("old", "1");
      int32_t result = step.Armed([&] { return node->SetAttr(name, "2"); });
      if (!step.failed()) {
        EXPECT_EQ(result, 0);
        EXPECT_STREQ(node->GetAttrValue(name), "2");
        CfgObj::Destroy(node);
        return;
      }
      EXPECT_EQ(result, -1);
      EXPECT_STREQ(node->GetAttrValue("old"), "1");
      EXPECT_STREQ(node->GetAttrName(0), "old");
      EXPECT_EQ(node->GetAttrName(1), nullptr);
      CfgObj::Destroy(node);
    });
  }
}

// On a node with many attributes every allocation of one more SetAttr fails
// in turn, the lookup index's included: -1 with the attributes unchanged,
// or 0 with the attribute set (an index that cannot grow only costs time),
// and afterwards every attribute is still found.
TEST_F(AllocFailure, SetAttrOnAManyAttributeNode) {
  constexpr int kAttrs = 200;
  test::FailEachAllocation([&](test::AllocationStep& step) {
    CfgObj* node = CfgObj::Make();
    node->SetName("n");
    for (int i = 0; i < kAttrs; ++i) node->SetAttr(("k" + std::to_string(i)).c_str(), "v");
    int32_t result = 0;
    int32_t more = 0;
    step.Armed([&] {
      result = node->SetAttr("new", "1");
      more = node->SetAttr(("k" + std::to_string(kAttrs)).c_str(), "v");
    });
    ASSERT_TRUE(result == 0 || result == -1);
    EXPECT_EQ(node->GetAttrValue("new") != nullptr, result == 0);
    EXPECT_EQ(more == 0, node->GetAttrValue(("k" + std::to_string(kAttrs)).c_str()) != nullptr);
    for (int i = 0; i < kAttrs; ++i)
      ASSERT_STREQ(node->GetAttrValue(("k" + std::to_string(i)).c_str()), "v");
    EXPECT_EQ(node->RemoveAttr("k7"), 0);
    EXPECT_EQ(node->GetAttrValue("k7"), nullptr);
    EXPECT_STREQ(node->GetAttrValue("k8"), "v");
    CfgObj::Destroy(node);
    if (!step.failed()) {
      EXPECT_EQ(result, 0);
    }
  });
}

TEST_F(AllocFailure, SetTextLeavesNoText) {
  CfgObj* node = CfgObj::Make();
  node->SetText("old", 0);
  crt::FailNthAllocation(1);
  EXPECT_EQ(node->SetText("new", 0), 0);
  crt::FailNthAllocation(0);
  EXPECT_EQ(node->GetText(), nullptr);
  CfgObj::Destroy(node);
}

}  // namespace
}  // namespace nodus
