// The reader's errors: fatal ones and others to the error handler, the
// budgets and limits a document meets, and where the locator says the parse is.
#include "platform/sax/readerimpl.h"

#include <libxml/hash.h>

#include <cstdio>

namespace nodus::sax::reader {

void SaxXmlReader::Fatal(HRESULT status, const char* message, int line, int column) {
  if (Failed()) return;
  status_ = status;
  // Text after the last markup is no complete run: it is dropped.
  ClearText();
  if (!errors_ || !Message(message)) return;
  inError_ = true;
  errorLine_ = line > 0 ? line : 1;
  errorColumn_ = column > 0 ? column : 1;
  errors_->fatalError(&locator_, message_.data(), status);
  inError_ = false;
}

bool SaxXmlReader::Message(const char* message) {
  message_.Clear();
  std::size_t n = std::strlen(message);
  if (!message_.AppendUtf8(message, n)) return false;
  if ((n == 0 || message[n - 1] != '\n') && !message_.Append(u"\n", 1)) return false;
  return message_.Terminate();
}

void SaxXmlReader::Report(xmlErrorPtr error) {
  if (Failed() || !error) return;
  HRESULT status = XmlParseStatus(error->code);
  const char* message = error->message ? error->message : "Malformed document\n";
  // An undeclared prefix breaks the document's namespaces: as fatal as any
  // other well-formedness error.
  bool fatal = error->level == XML_ERR_FATAL ||
               (error->level == XML_ERR_ERROR && error->domain == XML_FROM_NAMESPACE);
  char truncated[96];
  if (finishing_ && error->code == XML_ERR_DOCUMENT_END && depth_ > 0) {
    // The push parser names input that stops inside an element as extra
    // content; it is the opposite.
    std::snprintf(truncated, sizeof truncated, "Premature end of data: %d element%s not closed\n",
                  depth_, depth_ == 1 ? "" : "s");
    status = XmlParseStatus(XML_ERR_TAG_NOT_FINISHED);
    message = truncated;
  }
  if (fatal) {
    Fatal(status, message, error->line, error->int2);
    return;
  }
  if (!errors_) return;
  if (!Message(message)) return OutOfMemory();
  inError_ = true;
  errorLine_ = error->line > 0 ? error->line : 1;
  errorColumn_ = error->int2 > 0 ? error->int2 : 1;
  HRESULT hr = error->level == XML_ERR_WARNING
                   ? errors_->ignorableWarning(&locator_, message_.data(), status)
                   : errors_->error(&locator_, message_.data(), status);
  inError_ = false;
  Check(hr);
}

bool SaxXmlReader::Check(HRESULT hr) {
  if (!FAILED(hr)) return true;
  if (!Failed()) {
    status_ = hr;
    ClearText();
  }
  return false;
}

bool SaxXmlReader::Expand(std::size_t bytes, HRESULT status, const char* message) {
  expandedBytes_ += bytes;
  if (expandedBytes_ <= kExpansionFactor * bytesIn_ + kExpansionAllowance) return true;
  Fatal(status, message, Line(), Column());
  return false;
}

bool SaxXmlReader::ChargeDefaults(int namespaceCount, const xmlChar** namespaces,
                                  int attributeCount, int defaultedCount,
                                  const xmlChar** attributes) {
  // Each as it would be written out: ` prefix:name="value"`.
  std::size_t bytes = 0;
  if (defaultedCount > 0 && defaultedCount <= attributeCount) {
    for (int i = attributeCount - defaultedCount; i < attributeCount; ++i) {
      const xmlChar** a = attributes + 5 * i;
      bytes += std::strlen(Text(a[0])) + (a[1] ? std::strlen(Text(a[1])) + 1 : 0) +
               static_cast<std::size_t>(a[4] - a[3]) + 4;
    }
  }
  if (namespaceDefaults_) {
    // ` xmlns:prefix="name"`
    for (int i = 0; i < namespaceCount; ++i) {
      const xmlChar* nsPrefix = namespaces[2 * i];
      const xmlChar* uri = namespaces[2 * i + 1];
      bytes += 9 + (nsPrefix ? std::strlen(Text(nsPrefix)) + 1 : 0) +
               (uri ? std::strlen(Text(uri)) : 0);
    }
  }
  return Expand(bytes, SAX_E_ATTRIBUTE_DEFAULTS,
                "Attribute defaults add far more to the document than it holds\n");
}

std::size_t* SaxXmlReader::DefaultsOf(const xmlChar* element) {
  if (2 * (defaultElements_ + 1) > defaultSlots_) {
    std::size_t slots = defaultSlots_ ? 2 * defaultSlots_ : 16;
    auto* grown = static_cast<DefaultCount*>(crt::Allocate(slots * sizeof(DefaultCount)));
    if (!grown) return nullptr;
    std::memset(static_cast<void*>(grown), 0, slots * sizeof(DefaultCount));
    for (std::size_t i = 0; i < defaultSlots_; ++i) {
      const DefaultCount& old = defaultCounts_[i];
      if (!old.element) continue;
      std::size_t at = reinterpret_cast<std::uintptr_t>(old.element) * 0x9E3779B97F4A7C15ull >> 32;
      while (grown[at & (slots - 1)].element) ++at;
      grown[at & (slots - 1)] = old;
    }
    crt::Free(defaultCounts_);
    defaultCounts_ = grown;
    defaultSlots_ = slots;
  }
  std::size_t at = reinterpret_cast<std::uintptr_t>(element) * 0x9E3779B97F4A7C15ull >> 32;
  for (;; ++at) {
    DefaultCount& slot = defaultCounts_[at & (defaultSlots_ - 1)];
    if (slot.element == element) return &slot.count;
    if (!slot.element) {
      slot = DefaultCount{element, 0};
      ++defaultElements_;
      return &slot.count;
    }
  }
}

bool SaxXmlReader::CountDefault(const xmlChar* element, const xmlChar* name, int def,
                                const xmlChar* defaultValue) {
  if (!defaultValue || !element || !name || def == XML_ATTRIBUTE_IMPLIED ||
      def == XML_ATTRIBUTE_REQUIRED) {
    return true;
  }
  // A second declaration of the same attribute gives no default: the
  // parser keeps the first, and has the names of all so far in this table.
  if (ctxt_->attsSpecial && xmlHashLookup2(ctxt_->attsSpecial, element, name)) return true;
  if (std::strncmp(Text(name), "xmlns", 5) == 0 && (name[5] == '\0' || name[5] == ':')) {
    namespaceDefaults_ = true;
  }
  std::size_t* count = DefaultsOf(element);
  if (!count) {
    OutOfMemory();
  } else if (++*count > kMaxDefaultsPerElement) {
    char message[96];
    std::snprintf(message, sizeof message,
                  "More than %zu attribute defaults declared for one element\n",
                  kMaxDefaultsPerElement);
    Fatal(SAX_E_ATTRIBUTE_DEFAULTS, message, Line(), Column());
  } else {
    return true;
  }
  xmlStopParser(ctxt_);
  return false;
}

bool SaxXmlReader::ReportTooManyNames() {
  char message[96];
  std::snprintf(message, sizeof message, "The document holds more than %zu distinct names\n",
                kMaxDistinctNames);
  Fatal(SAX_E_TOO_MANY_NAMES, message, Line(), Column());
  return true;
}

bool SaxXmlReader::DeclarationFits() {
  if (Failed()) return false;
  if (!TooManyNames()) return true;
  xmlStopParser(ctxt_);
  return false;
}

void SaxXmlReader::OnStructuredError(void* ctx, xmlErrorPtr error) {
  // libxml2's SAX2 helpers report their allocation failures with the
  // parser context in place of our user data; the reader is its user data.
  if (error && ctx && ctx == error->ctxt) ctx = static_cast<xmlParserCtxtPtr>(ctx)->userData;
  static_cast<SaxXmlReader*>(ctx)->Report(error);
}

void SaxXmlReader::OnUnattributedError(void* ctx, xmlErrorPtr error) {
  // A document read without that allocation would be missing a part.
  if (error && error->code == XML_ERR_NO_MEMORY) static_cast<SaxXmlReader*>(ctx)->OutOfMemory();
}

void SaxXmlReader::OnUnformattedMessage(void*, const char*, ...) {}


int SaxXmlReader::Line() const {
  if (inError_) return errorLine_;
  return ctxt_ ? xmlSAX2GetLineNumber(ctxt_) : 0;
}

int SaxXmlReader::Column() const {
  if (inError_) return errorColumn_;
  return ctxt_ ? xmlSAX2GetColumnNumber(ctxt_) : 0;
}

}  // namespace nodus::sax::reader
