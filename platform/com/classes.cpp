// The in-process classes this runtime knows.
#include "platform/com/classes.h"

#include "platform/sax/sax.h"
#include "platform/sax/saxreader.h"

namespace nodus::com {
namespace {

struct ClassEntry {
  CLSID clsid;
  ClassFactory factory;
};

constexpr ClassEntry kClasses[] = {
    {sax::CLSID_SAXXMLReader, &sax::CreateSaxXmlReader},
};

}  // namespace

ClassFactory FindClassFactory(const CLSID& clsid) {
  for (const ClassEntry& entry : kClasses) {
    if (entry.clsid == clsid) return entry.factory;
  }
  return nullptr;
}

}  // namespace nodus::com
