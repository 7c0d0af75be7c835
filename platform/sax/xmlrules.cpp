// Namespace names as the reader's parser checks them.
#include "platform/sax/xmlrules.h"

#include <libxml/uri.h>

#include <cstring>

#include "platform/crt/alloc.h"

namespace nodus::sax {

const char kXmlNamespace[] = "http://www.w3.org/XML/1998/namespace";
const char kXmlnsNamespace[] = "http://www.w3.org/2000/xmlns/";

namespace {

bool Is(const char* value, std::size_t n, const char* name) {
  return n == std::strlen(name) && std::memcmp(value, name, n) == 0;
}

}  // namespace

bool IsNamespaceName(const char* value, std::size_t n, bool prefixed) {
  // A prefix cannot be undeclared; the default namespace can.
  if (n == 0) return !prefixed;
  if (Is(value, n, kXmlNamespace) || Is(value, n, kXmlnsNamespace)) return false;
  // The parser takes a namespace name only when it parses as a URI
  // reference; no byte outside ASCII ever does.
  for (std::size_t i = 0; i < n; ++i) {
    if (static_cast<unsigned char>(value[i]) >= 0x80 || value[i] == '\0') return false;
  }
  char* copy = crt::CopyBytes(value, n);
  if (!copy) return false;
  xmlURIPtr uri = xmlParseURI(copy);
  crt::Free(copy);
  if (!uri) return false;
  xmlFreeURI(uri);
  return true;
}

}  // namespace nodus::sax
