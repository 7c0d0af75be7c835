// The module's four exports, the registration record, the service and its
// facets.
#include "config/cfgsvr.h"

#include <cstring>

#include "config/cfgobjmaker.h"
#include "platform/crt/alloc.h"

// Publishes one service object to a host through four C functions. GetCfgSvrInfo fills a record
// with the other three entry points, and GetCfgSvrInstance gives the CfgSvr made on first use.
// From there QueryInterface leads to the service or its two facets, which point back to their
// owner so that each can reach the others.
#define NODUS_EXPORT extern "C" __attribute__((visibility("default")))

namespace nodus {
namespace {

// "Mmm dd yyyy hh:mm:ss": the compiler puts a blank before a one-digit day.
constexpr char kBuildTime[] = __DATE__ " " __TIME__;
// 11 characters of date, a blank and 8 of time make 20; the terminator is the 21st.
static_assert(sizeof(kBuildTime) == 21, "the build time is 20 characters");

CfgSvr* g_service = nullptr;

// A null id matches nothing, so it ends in Refuse.
bool IdIs(const char* id, const char* wanted) { return id && std::strcmp(id, wanted) == 0; }

// Stores `object` after taking a reference through it, as QueryInterface
// does for every object it hands out.
template <class T>
int32_t HandOut(T* object, void** out) {
  *out = object;
  // T must already be the interface asked for: the pointer goes out as void*, with no later
  // adjustment, hence the casts at the calls.
  object->AddRef();
  return 1;
}

int32_t Refuse(void** out) {
  *out = nullptr;
  return 0;
}

}  // namespace

int32_t CfgSvrManager::QueryInterface(const char* id, void** out) {
  if (!out) return 0;
  if (IdIs(id, CFGSVR_ID_CONFIG)) return HandOut(static_cast<CfgService*>(owner_), out);
  if (IdIs(id, CFGSVR_ID_MANAGER)) return HandOut(static_cast<CfgManager*>(this), out);
  // A facet knows only its owner, so a request for its sibling goes through CfgSvr, which refuses
  // when that sibling could not be made.
  if (IdIs(id, CFGSVR_ID_IOC)) return owner_->QueryInterface(id, out);
  return Refuse(out);
}

int32_t CfgSvrIoC::QueryInterface(const char* id, void** out) {
  if (!out) return 0;
  if (IdIs(id, CFGSVR_ID_CONFIG)) return HandOut(static_cast<CfgService*>(owner_), out);
  if (IdIs(id, CFGSVR_ID_IOC)) return HandOut(static_cast<CfgIoC*>(this), out);
  if (IdIs(id, CFGSVR_ID_MANAGER)) return owner_->QueryInterface(id, out);
  return Refuse(out);
}

CfgSvr::CfgSvr() {
  // A failed allocation leaves the facet null and the service usable without it.
  manager_ = crt::New<CfgSvrManager>(this);
  if (manager_) manager_->AddRef();
  ioc_ = crt::New<CfgSvrIoC>(this);
  if (ioc_) ioc_->AddRef();
}

CfgSvr* CfgSvr::Instance() {
  // After a failed allocation the pointer stays null, and the next call tries again.
  if (!g_service) g_service = crt::New<CfgSvr>();
  return g_service;
}

int32_t CfgSvr::QueryInterface(const char* id, void** out) {
  if (!out) return 0;
  if (IdIs(id, CFGSVR_ID_CONFIG)) return HandOut(static_cast<CfgService*>(this), out);
  if (IdIs(id, CFGSVR_ID_MANAGER) && manager_) return HandOut(static_cast<CfgManager*>(manager_), out);
  if (IdIs(id, CFGSVR_ID_IOC) && ioc_) return HandOut(static_cast<CfgIoC*>(ioc_), out);
  return Refuse(out);
}

::CfgObjMaker* CfgSvr::GetCfgObjMaker() { return CfgObjMaker::ProcessWide(); }

}  // namespace nodus

NODUS_EXPORT int32_t GetCfgSvrInfo(int32_t index, CfgSvrInfo* info) {
  if (index != 0) return 0;
  // A null record still gets 1, so a caller can probe which indexes exist: 0 gives 1, 1 gives 0.
  if (!info) return 1;
  info->id = CFGSVR_ID_CONFIG;
  info->version = CFGSVR_VERSION;
  info->init = CfgSvrInit;
  info->getInstance = GetCfgSvrInstance;
  info->getDependService = GetCfgSvrDependService;
  info->buildTime = nodus::kBuildTime;
  return 1;
}

NODUS_EXPORT int32_t CfgSvrInit(int32_t, int32_t) { return 0; }

NODUS_EXPORT CfgService* GetCfgSvrInstance() { return nodus::CfgSvr::Instance(); }

NODUS_EXPORT int32_t GetCfgSvrDependService(int32_t) { return 0; }
