// What a thread keeps between its loads, counted in one place: within one
// bound whatever the thread loaded, refused past it, and released, nothing
// more kept, once the thread ends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "config/cfgobjmaker.h"
#include "platform/crt/arena.h"
#include "platform/crt/kept.h"

namespace nodus {
namespace {

using crt::KeptByThread;
constexpr std::size_t kBound = crt::kMaxKeptBytesPerThread;

// A GBK document of `items` elements, each with a value of `valueBytes`
// bytes and a text with a double-byte character, and a comment of
// `commentBytes` bytes.
std::string Document(std::size_t items, std::size_t valueBytes, std::size_t commentBytes = 0) {
  std::string value(valueBytes, 'v');
  std::string xml = "<?xml version=\"1.0\" encoding=\"GBK\"?><cfg>";
  if (commentBytes) xml += "<!--" + std::string(commentBytes, 'c') + "-->";
  for (std::size_t i = 0; i < items; ++i) {
    xml += "<item id=\"" + std::to_string(i) + "\" value=\"" + value + "\">\xD6\xD0 " +
           std::to_string(i) + "</item>";
  }
  return xml + "</cfg>";
}

// Loads `xml` and walks its tree: the number of its elements, -1 when it
// did not load.
long LoadAndCount(CfgObjMaker& maker, const std::string& xml) {
  RCfgObj* root = maker.LoadFromBuffer(xml.data(), static_cast<int32_t>(xml.size()), "");
  if (!root) return -1;
  long items = 0;
  for (RCfgObj* item = root->GetFirstChild(); item; item = item->GetNextSibling()) ++items;
  root->Release();
  return items;
}

// Something kept that a test can fill: it keeps no memory, only counts.
std::atomic<int> g_probesReleased{0};
class Probe final : public crt::Kept {
 public:
  using Kept::Admit;
  using Kept::Dropped;

 private:
  void Release() override { g_probesReleased.fetch_add(1); }
};
thread_local Probe t_probe;
thread_local Probe t_otherProbe;

TEST(KeptByThread, LoadsOfEverySizeLeaveTheThreadWithinItsBound) {
  std::size_t threadsBefore = KeptByThread::Threads();
  std::thread thread([] {
    EXPECT_EQ(KeptByThread::Bytes(), 0u);
    CfgObjMaker maker;
    struct Case {
      const char* what;
      std::size_t items, valueBytes, commentBytes;
    };
    const Case cases[] = {
        {"small", 3, 4, 0},
        {"a 9 MB value", 1, 9u << 20, 0},
        {"many elements", 50000, 8, 0},
        {"a 9 MB comment", 2, 4, 9u << 20},
        {"wide values", 2000, 2000, 0},
        {"small again", 1, 1, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(LoadAndCount(maker, Document(c.items, c.valueBytes, c.commentBytes)),
                static_cast<long>(c.items));
      std::size_t kept = KeptByThread::Bytes();
      EXPECT_GT(kept, crt::Arena::KeptBytes());
      EXPECT_LE(kept, kBound);
    }
  });
  thread.join();
  EXPECT_EQ(KeptByThread::Threads(), threadsBefore);
}

TEST(KeptByThread, NothingIsKeptPastTheBoundEverythingTogether) {
  std::size_t threadsBefore = KeptByThread::Threads();
  int releasedBefore = g_probesReleased.load();
  std::thread thread([] {
    EXPECT_TRUE(t_probe.Admit(kBound - 10));
    EXPECT_FALSE(t_otherProbe.Admit(11));
    EXPECT_EQ(KeptByThread::Bytes(), kBound - 10);
    EXPECT_TRUE(t_otherProbe.Admit(10));
    EXPECT_EQ(KeptByThread::Bytes(), kBound);
    // Counting again replaces what an object counted.
    EXPECT_TRUE(t_probe.Admit(5));
    EXPECT_EQ(KeptByThread::Bytes(), 15u);
    t_otherProbe.Dropped();
    EXPECT_EQ(KeptByThread::Bytes(), 5u);
    // A thread kept full keeps nothing of its loads, which work all the
    // same (what they do not keep, they free: the leak checker would see).
    ASSERT_TRUE(t_probe.Admit(kBound));
    CfgObjMaker maker;
    for (std::size_t items : {1, 400, 3}) {
      EXPECT_EQ(LoadAndCount(maker, Document(items, 16)), static_cast<long>(items));
      EXPECT_EQ(KeptByThread::Bytes(), kBound);
      EXPECT_EQ(crt::Arena::KeptBytes(), 0u);
    }
    // With room again, the next load keeps for the one after.
    t_probe.Dropped();
    EXPECT_EQ(LoadAndCount(maker, Document(3, 16)), 3);
    EXPECT_GT(KeptByThread::Bytes(), 0u);
  });
  thread.join();
  EXPECT_EQ(g_probesReleased.load() - releasedBefore, 2);
  EXPECT_EQ(KeptByThread::Threads(), threadsBefore);
}

// Made before the thread keeps anything, so that it ends after what the
// thread kept was released: a load then works and keeps nothing.
struct LoadAtTheEnd {
  bool armed = false;
  ~LoadAtTheEnd();
};
std::atomic<long> g_endItems{0};
std::atomic<std::size_t> g_endBytes{1};
std::atomic<bool> g_endAdmitted{true};
LoadAtTheEnd::~LoadAtTheEnd() {
  if (!armed) return;
  CfgObjMaker maker;
  g_endItems = LoadAndCount(maker, Document(40, 16));
  g_endBytes = KeptByThread::Bytes();
  g_endAdmitted = t_otherProbe.Admit(1);
}
thread_local LoadAtTheEnd t_loadAtTheEnd;

TEST(KeptByThread, WhatAThreadKeepsGoesAsItEndsAndNothingMoreIsKept) {
  std::size_t threadsBefore = KeptByThread::Threads();
  std::thread thread([threadsBefore] {
    t_loadAtTheEnd.armed = true;
    CfgObjMaker maker;
    ASSERT_EQ(LoadAndCount(maker, Document(400, 16)), 400);
    EXPECT_GT(KeptByThread::Bytes(), 0u);
    EXPECT_EQ(KeptByThread::Threads(), threadsBefore + 1);
  });
  thread.join();
  EXPECT_EQ(g_endItems.load(), 40);
  EXPECT_EQ(g_endBytes.load(), 0u);
  EXPECT_FALSE(g_endAdmitted.load());
  EXPECT_EQ(KeptByThread::Threads(), threadsBefore);
}

}  // namespace
}  // namespace nodus
