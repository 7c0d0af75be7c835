// The text forms of DTD declarations that the reader reports: content
// models, attribute types and default kinds.
#ifndef NODUS_PLATFORM_SAX_DECLFORMAT_H
#define NODUS_PLATFORM_SAX_DECLFORMAT_H

#include <libxml/tree.h>

#include "platform/sax/utf16.h"

namespace nodus::sax {

// "EMPTY", "ANY", or the model written compactly, e.g. "(#PCDATA|b)*" or
// "(a,(b|c)+,d?)". `type` is an xmlElementTypeVal. False when memory is short.
bool AppendContentModel(Utf16Buffer& out, int type, const xmlElementContent* content);

// "CDATA", "ID", ..., "(a|b)" or "NOTATION (a|b)". `type` is an
// xmlAttributeType. False when memory is short.
bool AppendAttributeType(Utf16Buffer& out, int type, const xmlEnumeration* values);

// "#REQUIRED", "#IMPLIED", "#FIXED", or null for a plain default.
// `kind` is an xmlAttributeDefault.
const char16_t* AttributeDefaultText(int kind);

}  // namespace nodus::sax

#endif  // NODUS_PLATFORM_SAX_DECLFORMAT_H
