// The built module as a host sees it: loaded with dlopen, reached through the
// four exports only.
#ifndef NODUS_TESTS_SUPPORT_MODULE_H
#define NODUS_TESTS_SUPPORT_MODULE_H

#include "nodus/cfgsvr.h"

namespace nodus::test {

struct Module {
  void* handle;
  GetCfgSvrInfoFn getInfo;
  CfgSvrInitFn init;
  GetCfgSvrInstanceFn getInstance;
  GetCfgSvrDependServiceFn getDependService;

  // Loaded once per process; aborts the test run when the module is missing.
  static const Module& Get();
  // The service and the process-wide maker, through the record.
  static CfgService* Service();
  static CfgObjMaker* Maker();
};

}  // namespace nodus::test

#endif  // NODUS_TESTS_SUPPORT_MODULE_H
