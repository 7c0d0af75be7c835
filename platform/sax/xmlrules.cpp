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
  // reference; no byte outside ASCII ever does. It checks the value as it
  // keeps it, with each '&' (which reaches it as a reference) written back
  // as "&#38;".
  std::size_t ampersands = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (static_cast<unsigned char>(value[i]) >= 0x80 || value[i] == '\0') return false;
    if (value[i] == '&') ++ampersands;
  }
  char* kept = static_cast<char*>(crt::Allocate(n + 4 * ampersands + 1));
  if (!kept) return false;
  char* out = kept;
  for (std::size_t i = 0; i < n; ++i) {
    if (value[i] == '&') {
      std::memcpy(out, "&#38;", 5);
      out += 5;
    } else {
      *out++ = value[i];
    }
  }
  *out = '\0';
  xmlURIPtr uri = xmlParseURI(kept);
  crt::Free(kept);
  if (!uri) return false;
  xmlFreeURI(uri);
  return true;
}

}  // namespace nodus::sax
