// INI input: the loader, the line reader and the callbacks that build the tree.
#include "config/inireader.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/crt/alloc.h"

namespace nodus {
namespace {

// Bytes asked of the file at a time: few system calls per megabyte, and a
// block that stays in the cache while its lines are examined.
constexpr std::size_t kReadBlockSize = 64 * 1024;
// The first size of the buffer for lines that span two reads; it doubles
// whenever a longer line comes.
constexpr std::size_t kInitialLineCapacity = 512;
// The UTF-8 byte-order mark, skipped at the very start of a file.
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr std::size_t kByteOrderMarkLength = sizeof kByteOrderMark - 1;

bool IsTrailingBlank(char c) { return c == '\n' || c == '\r' || c == ' '; }

// TrimLineEnd over a text of known length; returns the new length.
std::size_t TrimEnd(char* text, std::size_t length) {
  while (length > 0 && IsTrailingBlank(text[length - 1])) --length;
  text[length] = '\0';
  return length;
}

void DestroyContext(IniBuildContext* context) {
  if (!context) return;
  crt::Free(context->section);
  if (context->store) context->store->Release();
  crt::Delete(context);
}

}  // namespace

CfgIniReader* CfgIniReader::Make(IniBuildContext* context, const char* path) {
  void* memory = crt::Allocate(sizeof(CfgIniReader));
  if (!memory) return nullptr;
  auto* reader = new (memory) CfgIniReader();
  reader->context_ = context;
  if (!path) return reader;
  reader->file_ = std::fopen(path, "rb");
  if (!reader->file_) return reader;
  // A directory opens for reading on Linux, and only its first read fails;
  // it is no INI file, so it is treated like one that does not open.
  struct stat info;
  if (fstat(fileno(reader->file_), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::fclose(reader->file_);
    reader->file_ = nullptr;
    return reader;
  }
  reader->block_ = static_cast<char*>(crt::Allocate(kReadBlockSize));
  if (!reader->block_) {
    crt::Delete(reader);
    return nullptr;
  }
  // The reader reads whole blocks itself; a stdio buffer would only add a copy.
  std::setvbuf(reader->file_, nullptr, _IONBF, 0);
  return reader;
}

CfgIniReader::~CfgIniReader() {
  if (file_) std::fclose(file_);
  crt::Free(block_);
  crt::Free(line_);
}

void CfgIniReader::SetCallbacks(KeyValueCallback onKeyValue, SectionCallback onSection) {
  onKeyValue_ = onKeyValue;
  onSection_ = onSection;
}

bool CfgIniReader::AppendToLine(const char* bytes, std::size_t length) {
  std::size_t needed = lineLength_ + length + 1;
  if (needed > lineCapacity_) {
    std::size_t capacity = lineCapacity_ ? lineCapacity_ : kInitialLineCapacity;
    while (capacity < needed) capacity *= 2;
    auto* grown = static_cast<char*>(crt::Reallocate(line_, capacity));
    if (!grown) {
      lineFailed_ = true;
      return false;
    }
    line_ = grown;
    lineCapacity_ = capacity;
  }
  std::memcpy(line_ + lineLength_, bytes, length);
  lineLength_ += length;
  line_[lineLength_] = '\0';
  return true;
}

char* CfgIniReader::NextLine() {
  for (;;) {
    if (blockPos_ < blockLength_) {
      char* start = block_ + blockPos_;
      std::size_t available = blockLength_ - blockPos_;
      auto* lf = static_cast<char*>(std::memchr(start, '\n', available));
      if (!lf) {
        // The line goes on in the next block.
        blockPos_ = blockLength_;
        if (!gathering_) lineLength_ = 0;
        gathering_ = true;
        if (!AppendToLine(start, available)) return nullptr;
        continue;
      }
      blockPos_ = static_cast<std::size_t>(lf - block_) + 1;
      if (!gathering_) {
        // The common case: the line lies whole in the block and is examined
        // where it is, without a copy.
        *lf = '\0';
        return start;
      }
      gathering_ = false;
      if (!AppendToLine(start, static_cast<std::size_t>(lf - start))) return nullptr;
      return line_;
    }
    std::size_t got = std::fread(block_, 1, kReadBlockSize, file_);
    blockLength_ = got;
    blockPos_ = 0;
    if (got == 0) {
      // The end of the file or a read error: a last line without LF counts.
      if (!gathering_) return nullptr;
      gathering_ = false;
      return line_;
    }
  }
}

int32_t CfgIniReader::ParseLines() {
  if (!file_) return 0;
  bool inSection = context_->wholeFile;
  bool stop = false;
  bool first = true;
  while (!stop) {
    char* text = NextLine();
    if (!text) break;
    if (first) {
      first = false;
      if (std::strncmp(text, kByteOrderMark, kByteOrderMarkLength) == 0) {
        text += kByteOrderMarkLength;
      }
    }
    HandleLine(text, &inSection, &stop);
    if (context_->failed) break;
  }
  if (lineFailed_) context_->failed = true;
  return 1;
}

void CfgIniReader::HandleLine(char* text, bool* inSection, bool* stop) {
  std::size_t length = TrimEnd(text, std::strlen(text));
  if (length == 0) return;
  if (text[0] == '[' && length >= 2 && text[length - 1] == ']') {
    char* header = text + 1;
    std::size_t headerLength = length - 2;
    header[headerLength] = '\0';
    if (!*inSection) {
      // The wanted section is matched on the untrimmed text in the brackets.
      if (headerLength == context_->sectionLength &&
          std::memcmp(header, context_->section, headerLength) == 0) {
        TrimEnd(header, headerLength);
        if (onSection_) onSection_(context_, header);
        *inSection = true;
      }
      return;
    }
    if (!context_->wholeFile) {
      *stop = true;
      return;
    }
    TrimEnd(header, headerLength);
    if (onSection_) onSection_(context_, header);
    return;
  }
  if (text[0] == ';' || text[0] == '#') return;
  if (!*inSection) return;
  auto* equals = static_cast<char*>(std::memchr(text, '=', length));
  if (!equals) return;
  *equals = '\0';
  TrimEnd(text, static_cast<std::size_t>(equals - text));
  // The value ends where the trimmed line ends.
  if (onKeyValue_) onKeyValue_(context_, text, equals + 1);
}

void CfgIniReader::OnSection(IniBuildContext* context, const char* name) {
  if (!context || !name) return;
  if (context->wholeFile) {
    // The loader makes the store and the root before the first line.
    CfgObj* child = context->store && context->root
                        ? CfgObj::MakeIn(context->store, name, std::strlen(name))
                        : nullptr;
    // Sections are the root's children in file order: the cursor, unless it
    // is the root itself, is the last of them.
    CfgObj* previous = context->cursor != context->root ? context->cursor : nullptr;
    if (child) context->root->AppendLoadedChild(child, previous);
    context->cursor = child;
    if (!child) context->failed = true;
    return;
  }
  CfgObj* node = CfgObj::Make();
  if (!node) {
    context->failed = true;
    return;
  }
  if (node->SetName(name) != 0) context->failed = true;
  // Held as the root even when nameless, so that the loader destroys it.
  context->root = node;
  context->cursor = node;
}

int32_t CfgIniReader::OnKeyValue(IniBuildContext* context, const char* key, const char* value) {
  if (!context || !context->cursor || !key || !value) return -1;
  int32_t result = context->cursor->AddLoadedAttr(key, value, std::strlen(value));
  // A refusal of a name that SetAttr accepts is a failed allocation.
  if (result != 0 && IsUsableAttrName(key)) context->failed = true;
  return result;
}

char* CfgIniReader::TrimLineEnd(char* text) {
  if (text) TrimEnd(text, std::strlen(text));
  return text;
}

RCfgObj* CfgIniLoader::LoadIniFile(const char* path, const char* rootPath) {
  if (!path || !rootPath) return nullptr;
  bool wholeFile = rootPath[0] == '\0';
  if (!wholeFile && rootPath[0] != '/') return nullptr;
  auto* context = crt::New<IniBuildContext>();
  if (!context) return nullptr;
  context->wholeFile = wholeFile;
  // Everything after the first '/' names the section, further slashes too.
  const char* section = wholeFile ? rootPath : rootPath + 1;
  context->section = crt::CopyString(section);
  context->sectionLength = std::strlen(section);
  CfgIniReader* reader = nullptr;
  bool ok = context->section != nullptr;
  if (ok && wholeFile) {
    context->store = CfgTreeStore::Make();
    context->root =
        context->store ? CfgObj::MakeIn(context->store, path, std::strlen(path)) : nullptr;
    ok = context->root != nullptr;
    // Keys before the first header belong to the file as a whole.
    context->cursor = context->root;
  }
  if (ok) {
    reader = CfgIniReader::Make(context, path);
    ok = reader != nullptr;
  }
  if (ok) {
    reader->SetCallbacks(&CfgIniReader::OnKeyValue, &CfgIniReader::OnSection);
    ok = reader->ParseLines() == 1 && !context->failed;
  }
  crt::Delete(reader);
  CfgObj* root = context->root;
  DestroyContext(context);
  if (!ok) {
    CfgObj::Destroy(root);
    return nullptr;
  }
  return root ? root->AsReader() : nullptr;
}

}  // namespace nodus
