// INI input: one section, or every section, of an INI file read into a tree
// of configuration nodes.
#ifndef NODUS_CONFIG_INIREADER_H
#define NODUS_CONFIG_INIREADER_H

#include <cstddef>
#include <cstdint>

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
  // The size of the buffer the file is read into, at first, and so the most
  // asked of the file at a time: few system calls per megabyte, and bytes
  // that stay in the cache while their lines are examined. It doubles
  // whenever one line fills it.
  static constexpr std::size_t kFirstBufferSize = 64 * 1024;

  using SectionCallback = void (*)(IniBuildContext* context, const char* name);
  using KeyValueCallback = int32_t (*)(IniBuildContext* context, const char* key,
                                       const char* value);

  // A reader over the file at `path`, opened for reading with no line-end
  // translation; null when memory is short. A file that does not open still
  // gives a reader, whose ParseLines then returns 0.
  static CfgIniReader* Make(IniBuildContext* context, const char* path);
  // Closes the file and frees the reader's buffer.
  ~CfgIniReader();
  CfgIniReader(const CfgIniReader&) = delete;
  CfgIniReader& operator=(const CfgIniReader&) = delete;

  void SetCallbacks(KeyValueCallback onKeyValue, SectionCallback onSection);

  // Reads the file in one pass, reporting to the callbacks: 0 when there is
  // no open file, else 1. In single-section mode reading stops at the header
  // after the wanted section. A read error ends the reading like the end of
  // the file. A buffer that cannot grow to hold a long line sets the
  // context's `failed`.
  int32_t ParseLines();

  // The callbacks that build the tree. OnSection makes the section's node
  // (a child of the root in whole-file mode, the root itself otherwise) and
  // makes it the cursor. OnKeyValue sets the attribute on the cursor and
  // hands back SetAttr's result. Both set `failed` when an allocation fails.
  // When these two are the callbacks, the reader builds the tree the same
  // way but hands on the lengths it already knows, so that no text is
  // measured twice.
  static void OnSection(IniBuildContext* context, const char* name);
  static int32_t OnKeyValue(IniBuildContext* context, const char* key, const char* value);

  // Removes every trailing LF, CR and space in place; returns `text`.
  static char* TrimLineEnd(char* text);

 private:
  CfgIniReader() = default;

  // OnSection and OnKeyValue over texts of known length (each also
  // NUL-terminated there): the one place where a load makes its sections'
  // nodes and their attributes.
  static void AddSection(IniBuildContext* context, const char* name, std::size_t length);
  static int32_t AddPair(IniBuildContext* context, const char* key, std::size_t keyLength,
                         const char* value, std::size_t valueLength);

  // The next line, without its LF and cut at its first NUL byte: false at
  // the end of the file, after a read error or when the buffer cannot grow
  // to hold the line (then `lineFailed_` is set). The text lies in the
  // buffer, which has room to write a NUL at its end.
  bool NextLine(char** text, std::size_t* length);
  // Moves the unread rest of the buffer (a line begun, not ended) to its
  // front and reads more of the file after it, growing the buffer when that
  // rest fills it. False when nothing more was read.
  bool Refill();
  // Points `nul_` at the first NUL byte of the unread bytes.
  void FindNul();
  void HandleLine(char* text, std::size_t length, bool* inSection, bool* stop);
  // A header's name or a key and its value, to the callback.
  void ReportSection(const char* name, std::size_t length);
  void ReportPair(const char* key, std::size_t keyLength, const char* value,
                  std::size_t valueLength);

  IniBuildContext* context_ = nullptr;
  int fd_ = -1;
  KeyValueCallback onKeyValue_ = nullptr;
  SectionCallback onSection_ = nullptr;
  // The bytes read and not yet taken are buffer_[position_, length_); the
  // buffer has `capacity_` bytes and one more, for a NUL after the last line.
  // Every line lies whole in it: a line that the end of a read cuts is moved
  // to the front before the next read.
  char* buffer_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t length_ = 0;
  std::size_t position_ = 0;
  // The first NUL byte at or after position_, or buffer_ + length_: lines
  // without one, nearly all, are never searched for it one by one.
  const char* nul_ = nullptr;
  bool atEnd_ = false;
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
