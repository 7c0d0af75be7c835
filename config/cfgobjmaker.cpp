// The configuration object maker.
#include "config/cfgobjmaker.h"

#include <cstring>
#include <new>

#include "config/cfgobj.h"
#include "config/inireader.h"
#include "config/msxmlsax.h"
#include "config/xmlwriter.h"
#include "platform/com/com.h"
#include "platform/crt/alloc.h"
#include "platform/crt/forkguard.h"
#include "platform/crt/kept.h"
#include "platform/sax/xmlrules.h"

namespace nodus {

// The depth hosts are told of is the one the reader enforces and the writer
// refuses beyond.
static_assert(sax::kMaxElementDepth == CFGSVR_MAX_DEPTH);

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
  if (std::strcmp(suffix, CFGSVR_EXT_XML) == 0 || std::strcmp(suffix, CFGSVR_EXT_QCG) == 0) {
    return kConfigPathXml;
  }
  if (std::strcmp(suffix, CFGSVR_EXT_INI) == 0) return kConfigPathIni;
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

namespace {

// Runs one load with a transient loader object. Nothing raised inside a
// load leaves the module: it is a failed load. Loaders destroy their own
// partial trees, so a load yields a whole tree or nothing. Loads and saves
// hold a fork guard: a child forked meanwhile finds no lock of theirs held.
// The loader's block is the one the thread kept from its last load of the
// kind, when it has one: taking it still counts as an allocation that can
// fail, and a small load no longer goes to the heap for it.
template <class Loader, class Load>
RCfgObj* LoadWith(Load load) {
  crt::ForkGuard guard;
  void* block = crt::KeptBlock<Loader>::Take();
  if (!block) return nullptr;
  Loader* loader = new (block) Loader();
  RCfgObj* root = nullptr;
  try {
    root = load(*loader);
  } catch (...) {
    root = nullptr;
  }
  loader->~Loader();
  crt::KeptBlock<Loader>::Give(block);
  // The caller's reference.
  if (root) root->AddRef();
  return root;
}

}  // namespace

RCfgObj* CfgObjMaker::LoadFromFile(const char* path, const char* rootPath) {
  if (!path) return nullptr;
  switch (ClassifyConfigPath(path)) {
    case kConfigPathXml:
      return LoadWith<CfgXmlLoader>(
          [&](CfgXmlLoader& loader) { return loader.LoadXmlFile(path, rootPath); });
    case kConfigPathIni:
      return LoadWith<CfgIniLoader>(
          [&](CfgIniLoader& loader) { return loader.LoadIniFile(path, rootPath); });
    case kConfigPathOther:
      break;
  }
  return nullptr;
}

int32_t CfgObjMaker::SaveToFile(RCfgObj* cfg, const char* path) {
  if (!path || !cfg) return CFGSVR_SAVE_FAILED;
  switch (ClassifyConfigPath(path)) {
    case kConfigPathIni:
      return CFGSVR_SAVE_INI_PATH;
    case kConfigPathOther:
      return CFGSVR_SAVE_OTHER_EXTENSION;
    case kConfigPathXml:
      break;
  }
  crt::ForkGuard guard;
  CfgXmlWriter* writer = crt::New<CfgXmlWriter>();
  if (!writer) return CFGSVR_SAVE_NO_MEMORY;
  int32_t result;
  try {
    result = writer->WriteFile(cfg, path);
  } catch (...) {
    result = CFGSVR_SAVE_UNEXPECTED;
  }
  crt::Delete(writer);
  return result;
}

RCfgObj* CfgObjMaker::LoadFromBuffer(const char* buffer, int32_t length, const char* rootPath) {
  // Any bytes are XML here; every check is the loader's.
  return LoadWith<CfgXmlLoader>(
      [&](CfgXmlLoader& loader) { return loader.LoadXmlBuffer(buffer, length, rootPath); });
}

int32_t CfgObjMaker::SaveToBuffer(RCfgObj* cfg, char** out, int32_t* outLen) {
  // Nowhere to put the result: nothing is written at all.
  if (!out || !outLen) return CFGSVR_SAVE_FAILED;
  // The serializer uses no data of the writer object, so a writer that
  // cannot be allocated does not stop the save.
  crt::ForkGuard guard;
  CfgXmlWriter* writer = crt::New<CfgXmlWriter>();
  CfgXmlWriter standIn;
  int32_t result = (writer ? writer : &standIn)->SaveToBuffer(cfg, out, outLen);
  crt::Delete(writer);
  return result;
}

void CfgObjMaker::FreeBuffer(char* buffer) { crt::Free(buffer); }

}  // namespace nodus
