// INI input: one section, or every section, of an INI file read into a tree
// of configuration nodes.
#ifndef NODUS_CONFIG_INIREADER_H
#define NODUS_CONFIG_INIREADER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "config/cfgobj.h"
#include "nodus/cfgsvr.h"

namespace nodus {

// The state of one load, shared by the loader, the reader and its callbacks.
struct IniBuildContext {
  // The node that the load returns; in whole-file mode made before reading.
  CfgObj* root = nullptr;
  // The node that receives the attributes of the key/value lines being read.
  CfgObj* cursor = nullptr;
  // Where a whole-file load makes its nodes (held by the context; made with
  // the root before reading), or null for one section: its nodes are then
  // blocks of their own.
  CfgTreeStore* store = nullptr;
  // Every section is read ("" root path), rather than the one named below.
  bool wholeFile = false;
  // The wanted section's name, owned; empty in whole-file mode.
  char* section = nullptr;
  std::size_t sectionLength = 0;
  // A node, an attribute or a buffer could not be allocated: reading stops
  // and the load yields null rather than part of the file.
  bool failed = false;
};

// Reads an INI file line by line and reports section headers and key/value
// lines to two callbacks. Lines end after LF; the bytes are taken as they
// are, in the file's own code page. A line's text ends at its first NUL byte,
// as a C string would: the rest of such a line is ignored.
class CfgIniReader {
 public:
  using SectionCallback = void (*)(IniBuildContext* context, const char* name);
  using KeyValueCallback = int32_t (*)(IniBuildContext* context, const char* key,
                                       const char* value);

  // A reader over the file at `path`, opened for reading with no line-end
  // translation; null when memory is short. A file that does not open still
  // gives a reader, whose ParseLines then returns 0.
  static CfgIniReader* Make(IniBuildContext* context, const char* path);
  // Closes the file and frees the reader's buffers.
  ~CfgIniReader();
  CfgIniReader(const CfgIniReader&) = delete;
  CfgIniReader& operator=(const CfgIniReader&) = delete;

  void SetCallbacks(KeyValueCallback onKeyValue, SectionCallback onSection);

  // Reads the file in one pass, reporting to the callbacks: 0 when there is
  // no open file, else 1. In single-section mode reading stops at the header
  // after the wanted section. A read error ends the reading like the end of
  // the file. A line buffer that cannot grow sets the context's `failed`.
  int32_t ParseLines();

  // The callbacks that build the tree. OnSection makes the section's node
  // (a child of the root in whole-file mode, the root itself otherwise) and
  // makes it the cursor. OnKeyValue sets the attribute on the cursor and
  // hands back SetAttr's result. Both set `failed` when an allocation fails.
  static void OnSection(IniBuildContext* context, const char* name);
  static int32_t OnKeyValue(IniBuildContext* context, const char* key, const char* value);

  // Removes every trailing LF, CR and space in place; returns `text`.
  static char* TrimLineEnd(char* text);

 private:
  CfgIniReader() = default;

  // The next line as a NUL-terminated text in the reader's own buffers, or
  // null at the end of the file, after a read error or when the line buffer
  // cannot grow (then `lineFailed_` is set).
  char* NextLine();
  // Appends bytes to the line being gathered across reads.
  bool AppendToLine(const char* bytes, std::size_t length);
  void HandleLine(char* text, bool* inSection, bool* stop);

  IniBuildContext* context_ = nullptr;
  std::FILE* file_ = nullptr;
  KeyValueCallback onKeyValue_ = nullptr;
  SectionCallback onSection_ = nullptr;
  // The block last read from the file.
  char* block_ = nullptr;
  std::size_t blockLength_ = 0;
  std::size_t blockPos_ = 0;
  // A line that spans reads is gathered here; grown as needed, never shrunk.
  char* line_ = nullptr;
  std::size_t lineLength_ = 0;
  std::size_t lineCapacity_ = 0;
  bool gathering_ = false;
  bool lineFailed_ = false;
};

// The stateless loader made for each INI load.
class CfgIniLoader {
 public:
  // The root of the tree read from the INI file at `path`, or null. The
  // root carries no reference yet. `rootPath` "" reads every section: the
  // root is named `path` exactly as given, has the keys before the first
  // header as its attributes and one child per header, in file order.
  // "/" followed by a name reads only the first section of that name (the
  // rest of the root path, further slashes included, compared with the text
  // between the brackets, spaces and all): the root is that section. Null
  // for a null argument, a root path that is neither, a file that does not
  // open, an absent section, or any allocation that fails.
  RCfgObj* LoadIniFile(const char* path, const char* rootPath);
};

}  // namespace nodus

#endif  // NODUS_CONFIG_INIREADER_H
