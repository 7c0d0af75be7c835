// The service object and its two facets; the exports live in cfgsvr.cpp.
#ifndef NODUS_CONFIG_CFGSVR_H
#define NODUS_CONFIG_CFGSVR_H

#include <cstdint>

#include "nodus/cfgsvr.h"
#include "platform/com/refcounted.h"

namespace nodus {

class CfgSvr;

// Counted facet objects (from 0, com/refcounted.h). The service holds one
// reference on each for its whole life, so a facet outlives every caller's
// Release.
class CfgSvrManager final : public com::RefCounted<CfgSvrManager, CfgManager> {
 public:
  explicit CfgSvrManager(CfgSvr* owner) : owner_(owner) {}
  int32_t QueryInterface(const char* id, void** out) override;
  int32_t Reserved1(int32_t, int32_t) override { return 0; }
  int32_t Reserved2(int32_t) override { return 0; }
  int32_t Reserved3(int32_t, int32_t, int32_t, int32_t) override { return 0; }

 private:
  CfgSvr* owner_;
};

class CfgSvrIoC final : public com::RefCounted<CfgSvrIoC, CfgIoC> {
 public:
  explicit CfgSvrIoC(CfgSvr* owner) : owner_(owner) {}
  int32_t QueryInterface(const char* id, void** out) override;
  int32_t Reserved1(int32_t, int32_t) override { return 0; }
  int32_t Reserved2(int32_t, int32_t) override { return 0; }

 private:
  CfgSvr* owner_;
};

// The service singleton: uncounted, never destroyed.
class CfgSvr final : public CfgService {
 public:
  // Makes the service's facets; a facet that cannot be allocated stays
  // null and the rest works.
  CfgSvr();
  // The singleton, made on the first call; null when memory is short.
  static CfgSvr* Instance();

  int32_t QueryInterface(const char* id, void** out) override;
  int32_t AddRef() override { return 0; }
  int32_t Release() override { return 0; }
  ::CfgObjMaker* GetCfgObjMaker() override;

 private:
  CfgSvrManager* manager_ = nullptr;
  CfgSvrIoC* ioc_ = nullptr;
};

}  // namespace nodus

#endif  // NODUS_CONFIG_CFGSVR_H
