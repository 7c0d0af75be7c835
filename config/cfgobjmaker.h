// The configuration object maker: node creation, path classification, and
// the dispatch of loads and saves to the format readers and writers.
#ifndef NODUS_CONFIG_CFGOBJMAKER_H
#define NODUS_CONFIG_CFGOBJMAKER_H

#include <cstdint>

#include "nodus/cfgsvr.h"

namespace nodus {

// What a file path's extension makes of it.
enum ConfigPathKind : int32_t {
  kConfigPathXml = 1,    // ".xml", ".qcg"
  kConfigPathIni = 2,    // ".ini"
  kConfigPathOther = 3,  // anything else
};

class CfgObjMaker final : public ::CfgObjMaker {
 public:
  // Initialises the COM-style runtime on the constructing thread; it is
  // never uninitialised, as no maker is ever destroyed.
  CfgObjMaker();

  // The process-wide maker, made on the first call; null when memory is
  // short (a later call tries again). Not guarded: the first call must not
  // race with another.
  static CfgObjMaker* ProcessWide();

  // The kind of a non-null path, judged by its last '.' (a '.' in the first
  // position of a longer path never counts).
  static ConfigPathKind ClassifyConfigPath(const char* path);

  int32_t QueryInterface(const char* id, void** out) override;
  int32_t AddRef() override { return 0; }
  int32_t Release() override { return 0; }
  WCfgObj* CreateCfgObj(const char* name) override;
  RCfgObj* LoadFromFile(const char* path, const char* rootPath) override;
  int32_t SaveToFile(RCfgObj* cfg, const char* path) override;
  RCfgObj* LoadFromBuffer(const char* buffer, int32_t length, const char* rootPath) override;
  int32_t SaveToBuffer(RCfgObj* cfg, char** out, int32_t* outLen) override;
  void FreeBuffer(char* buffer) override;
};

}  // namespace nodus

#endif  // NODUS_CONFIG_CFGOBJMAKER_H
