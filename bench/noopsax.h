// libxml2's SAX2 parse with handlers that do nothing: the engine under our
// reader, measured on its own.
#ifndef NODUS_BENCH_NOOPSAX_H
#define NODUS_BENCH_NOOPSAX_H

#include <libxml/parser.h>

#include <cstring>

namespace nodus::bench {

// Elements, text and errors are taken and dropped; nothing else is asked for.
inline xmlSAXHandler NoOpSaxHandler() {
  xmlSAXHandler h;
  std::memset(&h, 0, sizeof h);
  h.initialized = XML_SAX2_MAGIC;
  h.startElementNs = [](void*, const xmlChar*, const xmlChar*, const xmlChar*, int,
                        const xmlChar**, int, int, const xmlChar**) {};
  h.endElementNs = [](void*, const xmlChar*, const xmlChar*, const xmlChar*) {};
  h.characters = [](void*, const xmlChar*, int) {};
  h.serror = [](void*, xmlErrorPtr) {};
  return h;
}

}  // namespace nodus::bench

#endif  // NODUS_BENCH_NOOPSAX_H
