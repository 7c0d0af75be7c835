// INI input: the loader, the line reader and the callbacks that build the tree.
#include "config/inireader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "platform/crt/alloc.h"
#include "platform/crt/readfile.h"

namespace nodus {
namespace {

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
  reader->fd_ = crt::OpenForReading(path);
  if (reader->fd_ < 0) return reader;
  // A directory opens for reading on Linux, and only its first read fails;
  // it is no INI file, so it is treated like one that does not open.
  struct stat info;
  if (fstat(reader->fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(reader->fd_);
    reader->fd_ = -1;
    return reader;
  }
  reader->buffer_ = static_cast<char*>(crt::Allocate(kFirstBufferSize + 1));
  if (!reader->buffer_) {
    crt::Delete(reader);
    return nullptr;
  }
  reader->capacity_ = kFirstBufferSize;
  reader->nul_ = reader->buffer_;
  return reader;
}

CfgIniReader::~CfgIniReader() {
  if (fd_ >= 0) ::close(fd_);
  crt::Free(buffer_);
}

void CfgIniReader::SetCallbacks(KeyValueCallback onKeyValue, SectionCallback onSection) {
  onKeyValue_ = onKeyValue;
  onSection_ = onSection;
}

void CfgIniReader::FindNul() {
  const void* nul = std::memchr(buffer_ + position_, '\0', length_ - position_);
  nul_ = nul ? static_cast<const char*>(nul) : buffer_ + length_;
}

bool CfgIniReader::Refill() {
  std::size_t rest = length_ - position_;
  if (position_ > 0) std::memmove(buffer_, buffer_ + position_, rest);
  position_ = 0;
  length_ = rest;
  bool more = false;
  if (rest == capacity_) {
    // One line fills the buffer: it doubles, and the line goes on reading.
    std::size_t capacity = capacity_ * 2;
    auto* grown = capacity > capacity_ ? static_cast<char*>(crt::Reallocate(buffer_, capacity + 1))
                                       : nullptr;
    if (grown) {
      buffer_ = grown;
      capacity_ = capacity;
    } else {
      lineFailed_ = true;
    }
  }
  if (!lineFailed_) {
    std::size_t asked = capacity_ - length_;
    std::size_t got = crt::ReadFully(fd_, buffer_ + length_, asked);
    length_ += got;
    // A short count is the end of the file or a read error: no further
    // read is made.
    atEnd_ = got < asked;
    more = got > 0;
  }
  FindNul();
  return more;
}

bool CfgIniReader::NextLine(char** text, std::size_t* length) {
  char* end;
  for (;;) {
    end = static_cast<char*>(std::memchr(buffer_ + position_, '\n', length_ - position_));
    if (end) break;
    if (!atEnd_ && !lineFailed_ && Refill()) continue;
    // A last line without LF counts; the buffer has room for its NUL.
    if (lineFailed_ || position_ == length_) return false;
    end = buffer_ + length_;
    break;
  }
  char* start = buffer_ + position_;
  position_ = end == buffer_ + length_ ? length_ : static_cast<std::size_t>(end - buffer_) + 1;
  const char* stop = end;
  if (nul_ < end) {
    stop = nul_;
    FindNul();
  }
  *text = start;
  *length = static_cast<std::size_t>(stop - start);
  return true;
}

int32_t CfgIniReader::ParseLines() {
  if (fd_ < 0) return 0;
  bool inSection = context_->wholeFile;
  bool stop = false;
  char* text;
  std::size_t length;
  if (NextLine(&text, &length)) {
    // Only the first line can begin with the byte-order mark: the loop has
    // no test for it.
    if (length >= kByteOrderMarkLength &&
        std::memcmp(text, kByteOrderMark, kByteOrderMarkLength) == 0) {
      text += kByteOrderMarkLength;
      length -= kByteOrderMarkLength;
    }
    HandleLine(text, length, &inSection, &stop);
    while (!stop && !context_->failed && NextLine(&text, &length)) {
      HandleLine(text, length, &inSection, &stop);
    }
  }
  if (lineFailed_) context_->failed = true;
  return 1;
}

void CfgIniReader::HandleLine(char* text, std::size_t length, bool* inSection, bool* stop) {
  length = TrimEnd(text, length);
  if (length == 0) return;
  if (text[0] == '[' && length >= 2 && text[length - 1] == ']') {
    char* header = text + 1;
    std::size_t headerLength = length - 2;
    header[headerLength] = '\0';
    if (!*inSection) {
      // The wanted section is matched on the untrimmed text in the brackets.
      if (headerLength == context_->sectionLength &&
          std::memcmp(header, context_->section, headerLength) == 0) {
        ReportSection(header, TrimEnd(header, headerLength));
        *inSection = true;
      }
      return;
    }
    if (!context_->wholeFile) {
      *stop = true;
      return;
    }
    ReportSection(header, TrimEnd(header, headerLength));
    return;
  }
  if (text[0] == ';' || text[0] == '#') return;
  if (!*inSection) return;
  auto* equals = static_cast<char*>(std::memchr(text, '=', length));
  if (!equals) return;
  *equals = '\0';
  std::size_t keyLength = TrimEnd(text, static_cast<std::size_t>(equals - text));
  // The value ends where the trimmed line ends.
  ReportPair(text, keyLength, equals + 1, static_cast<std::size_t>(text + length - equals - 1));
}

void CfgIniReader::ReportSection(const char* name, std::size_t length) {
  if (onSection_ == &OnSection) {
    AddSection(context_, name, length);
  } else if (onSection_) {
    onSection_(context_, name);
  }
}

void CfgIniReader::ReportPair(const char* key, std::size_t keyLength, const char* value,
                              std::size_t valueLength) {
  if (onKeyValue_ == &OnKeyValue) {
    AddPair(context_, key, keyLength, value, valueLength);
  } else if (onKeyValue_) {
    onKeyValue_(context_, key, value);
  }
}

void CfgIniReader::OnSection(IniBuildContext* context, const char* name) {
  if (!context || !name) return;
  AddSection(context, name, std::strlen(name));
}

void CfgIniReader::AddSection(IniBuildContext* context, const char* name, std::size_t length) {
  if (context->wholeFile) {
    // The loader makes the store and the root before the first line.
    CfgObj* child =
        context->store && context->root ? CfgObj::MakeIn(context->store, name, length) : nullptr;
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
  if (!context || !key || !value) return -1;
  return AddPair(context, key, std::strlen(key), value, std::strlen(value));
}

int32_t CfgIniReader::AddPair(IniBuildContext* context, const char* key, std::size_t keyLength,
                              const char* value, std::size_t valueLength) {
  if (!context->cursor) return -1;
  int32_t result = context->cursor->AddLoadedAttr(key, value, valueLength, keyLength);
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
