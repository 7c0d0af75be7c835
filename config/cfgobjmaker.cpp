// The configuration object maker.
#include "config/cfgobjmaker.h"

#include <cstring>

#include "config/cfgobj.h"
#include "platform/com/com.h"
#include "platform/crt/alloc.h"

namespace nodus {
namespace {

CfgObjMaker* g_processMaker = nullptr;

}  // namespace

CfgObjMaker::CfgObjMaker() { com::CoInitialize(nullptr); }

CfgObjMaker* CfgObjMaker::ProcessWide() {
  if (!g_processMaker) g_processMaker = crt::New<CfgObjMaker>();
  if (g_processMaker) g_processMaker->AddRef();
  return g_processMaker;
}

ConfigPathKind CfgObjMaker::ClassifyConfigPath(const char* path) {
  std::size_t n = std::strlen(path);
  if (n == 0) return kConfigPathOther;
  // Position 0 counts only in a one-character path.
  std::size_t lowest = n == 1 ? 0 : 1;
  std::size_t dot = n;
  for (std::size_t i = n; i-- > lowest;) {
    if (path[i] == '.') {
      dot = i;
      break;
    }
  }
  if (dot == n) return kConfigPathOther;
  const char* suffix = path + dot;
  if (std::strcmp(suffix, ".xml") == 0 || std::strcmp(suffix, ".qcg") == 0) return kConfigPathXml;
  if (std::strcmp(suffix, ".ini") == 0) return kConfigPathIni;
  return kConfigPathOther;
}

int32_t CfgObjMaker::QueryInterface(const char* id, void** out) {
  if (!out) return 0;
  if (id && std::strcmp(id, CFGSVR_ID_CFGOBJMAKER) == 0) {
    *out = static_cast<::CfgObjMaker*>(this);
    AddRef();
    return 1;
  }
  *out = nullptr;
  return 0;
}

WCfgObj* CfgObjMaker::CreateCfgObj(const char* name) {
  if (!name) return nullptr;
  CfgObj* node = CfgObj::Make();
  if (!node) return nullptr;
  // A failed name copy still hands the node out, nameless.
  node->SetName(name);
  node->AddRef();
  return node->AsWriter();
}

RCfgObj* CfgObjMaker::LoadFromFile(const char*, const char*) { return nullptr; }

int32_t CfgObjMaker::SaveToFile(RCfgObj*, const char*) { return -1; }

RCfgObj* CfgObjMaker::LoadFromBuffer(const char*, int32_t, const char*) { return nullptr; }

int32_t CfgObjMaker::SaveToBuffer(RCfgObj*, char**, int32_t*) { return -1; }

void CfgObjMaker::FreeBuffer(char* buffer) { crt::Free(buffer); }

}  // namespace nodus
