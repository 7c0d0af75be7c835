// Parsing bytes held in memory through a reader, as a host does: the bytes
// in a one-dimensional byte array inside a VARIANT.
#ifndef NODUS_TESTS_SUPPORT_PARSEBYTES_H
#define NODUS_TESTS_SUPPORT_PARSEBYTES_H

#include <string>

#include "platform/sax/sax.h"

namespace nodus::test {

// What reader->parse gives for `bytes`; E_OUTOFMEMORY when the array
// cannot be made.
com::HRESULT ParseBytes(sax::ISAXXMLReader* reader, const std::string& bytes);

}  // namespace nodus::test

#endif  // NODUS_TESTS_SUPPORT_PARSEBYTES_H
