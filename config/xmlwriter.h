// The XML writers: a tree as an indented file, and as compact text in a
// heap buffer. Both read any tree through RCfgObj, and a tree of our own
// nodes directly; they never change it.
#ifndef NODUS_CONFIG_XMLWRITER_H
#define NODUS_CONFIG_XMLWRITER_H

#include <cstddef>
#include <cstdint>

#include "nodus/cfgsvr.h"

namespace nodus {

// The encoding name that every declaration we write carries. Constant
// initialised, so it holds "GBK" before any code of the module runs. It is a
// label only: the bytes written are those the nodes hold.
extern const char XmlHeaderEncoding[];

// Size of the buffer a declaration is formatted into, terminator included.
constexpr std::size_t kXmlDeclarationSize = 64;

enum class XmlLayout {
  kFile,     // `<?xml version=...`, one space after "xml"
  kCompact,  // `<?xml  version=...`, two spaces after "xml"
};

// Formats the declaration of `layout` naming `encoding` into `out`, which
// holds kXmlDeclarationSize bytes; a declaration that would be longer is cut
// after its 63rd character. Returns the number of characters stored.
std::size_t FormatXmlDeclaration(char* out, XmlLayout layout, const char* encoding);

// The XML writer. It holds no data; the maker makes one for each save.
class CfgXmlWriter final {
 public:
  // Writes `cfg` and its descendants as an indented XML file, one element
  // per line, TAB indentation, CR LF line ends. The document goes to a new
  // file in the target's directory that replaces the target only once it is
  // complete and on disk.
  // Returns 0 when the document was written; -1 for a null argument or a
  // failure while writing (the target is then as it was); a positive errno
  // when the target's directory refuses the new file or the target cannot
  // be written.
  int32_t WriteFile(RCfgObj* cfg, const char* path);

  // Writes `cfg` and its descendants as compact XML into a new block from
  // crt::Allocate: 0 with *out the NUL-terminated text and *outLen its
  // length; -1 when `cfg` is null (*out and *outLen untouched) or memory ran
  // out (*out null, nothing left allocated). `out` and `outLen` must be
  // writable.
  int32_t SaveToBuffer(RCfgObj* cfg, char** out, int32_t* outLen);
  // The same, also storing the block's final size in bytes in *capacity on
  // success, so that its growth can be checked.
  int32_t SaveToBuffer(RCfgObj* cfg, char** out, int32_t* outLen, int32_t* capacity);
};

}  // namespace nodus

#endif  // NODUS_CONFIG_XMLWRITER_H
