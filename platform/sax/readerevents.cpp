// The XML library's content events, to the handlers: character runs,
// elements and their attributes, prefixes, instructions, references.
#include "platform/sax/readerimpl.h"

#include <cstdio>

#include "platform/crt/keyedhash.h"

namespace nodus::sax::reader {

const xmlSAXHandler& SaxXmlReader::Handler() {
  static const xmlSAXHandler handler = [] {
    xmlSAXHandler h;
    std::memset(&h, 0, sizeof h);
    h.initialized = XML_SAX2_MAGIC;
    h.internalSubset = OnInternalSubset;
    h.externalSubset = OnExternalSubset;
    h.getEntity = OnGetEntity;
    h.getParameterEntity = OnGetParameterEntity;
    h.resolveEntity = OnResolveEntity;
    h.entityDecl = OnEntityDecl;
    h.notationDecl = OnNotationDecl;
    h.attributeDecl = OnAttributeDecl;
    h.elementDecl = OnElementDecl;
    h.unparsedEntityDecl = OnUnparsedEntityDecl;
    h.startDocument = OnStartDocument;
    h.endDocument = OnEndDocument;
    h.startElementNs = OnStartElement;
    h.endElementNs = OnEndElement;
    h.reference = OnReference;
    h.characters = OnCharacters;
    h.cdataBlock = OnCharacters;
    h.ignorableWhitespace = OnCharacters;
    h.processingInstruction = OnProcessingInstruction;
    h.comment = OnComment;
    // Every message goes to the structured handler; the unformatted ones
    // are set only so that nothing ever falls back to printing.
    h.warning = OnUnformattedMessage;
    h.error = OnUnformattedMessage;
    h.fatalError = OnUnformattedMessage;
    h.serror = OnStructuredError;
    return h;
  }();
  return handler;
}

bool SaxXmlReader::FlushRun() {
  if (text8_.size() != 0) {
    if (utf8_) {
      bool ok = Skip() || Check(utf8_->charactersUtf8(text8_.data(), text8_.size()));
      ClearText();
      return ok;
    }
    // The handler changed during the run: it gets the run as UTF-16.
    if (!text_.AppendUtf8(text8_.data(), text8_.size())) {
      OutOfMemory();
      return false;
    }
    text8_.Clear();
  }
  if (text_.size() == 0) return !Failed();
  bool ok = true;
  if (content_) ok = Skip() || Check(content_->characters(text_.data(), Length(text_.size())));
  text_.Clear();
  return ok;
}

bool SaxXmlReader::Convert(const char* text, std::size_t n, Piece* out) {
  out->direct = nullptr;
  out->offset = names_.size();
  if (!names_.AppendUtf8(text, n)) return false;
  out->length = names_.size() - out->offset;
  return true;
}

bool SaxXmlReader::DictName(const xmlChar* name, Piece* out) {
  if (!name) {
    *out = Piece{kEmpty, 0, 0};
    return true;
  }
  out->direct = names16_.Find(Text(name), &out->length);
  return out->direct || Convert(Text(name), std::strlen(Text(name)), out);
}

bool SaxXmlReader::QualifiedName(const xmlChar* prefix, const xmlChar* localName,
                                 const Piece& local, Piece* out) {
  if (!prefix) {
    // Filled field by field: the caller usually reads `local` right after
    // writing it, and a whole-struct copy would stall on that.
    out->length = local.length;
    return true;
  }
  out->direct = nullptr;
  out->offset = names_.size();
  if (!names_.AppendUtf8(Text(prefix), std::strlen(Text(prefix))) || !names_.Append(u":", 1) ||
      !names_.AppendUtf8(Text(localName), std::strlen(Text(localName)))) {
    return false;
  }
  out->length = names_.size() - out->offset;
  return true;
}

void SaxXmlReader::ExpandValue(const xmlChar* value, std::size_t n, const char** text,
                               std::size_t* length, xmlChar** expanded) {
  *text = Text(value);
  *length = n;
  *expanded = nullptr;
  if (!std::memchr(value, '&', n)) return;
  ExpandReferences(value, n, text, length, expanded);
}

void SaxXmlReader::ExpandReferences(const xmlChar* value, std::size_t n, const char** text,
                                    std::size_t* length, xmlChar** expanded) {
  // A value the parser cannot expand (it has reported why) stands as written.
  *expanded =
      xmlStringLenDecodeEntities(ctxt_, value, static_cast<int>(n), XML_SUBSTITUTE_REF, 0, 0, 0);
  if (!*expanded) return;
  *text = Text(*expanded);
  *length = std::strlen(*text);
}

bool SaxXmlReader::ElementNames(const xmlChar* localName, const xmlChar* prefix, const xmlChar* uri,
                                Piece* local, Piece* qName, Piece* ns) {
  names16_.NextEvent();
  names_.Clear();
  return DictName(uri, ns) && DictName(localName, local) &&
         QualifiedName(prefix, localName, *local, qName);
}

void SaxXmlReader::OnStartDocument(void* ctx) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  if (self->Failed()) return;
  if (self->content_ && !self->Skip()) self->Check(self->content_->startDocument());
}

bool SaxXmlReader::NeedDocument() {
  // The document node holds the DTD's entities; a document without a DTD
  // never needs one, so it is made as the DTD begins.
  if (ctxt_->myDoc) return true;
  xmlSAX2StartDocument(ctxt_);
  if (ctxt_->myDoc) return true;
  OutOfMemory();
  return false;
}

void SaxXmlReader::OnEndDocument(void* ctx) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  if (!self->Flush()) return;
  if (self->content_ && !self->Skip()) self->Check(self->content_->endDocument());
}

bool SaxXmlReader::RepeatsAttribute(int namespaceCount, int attributeCount,
                                    const xmlChar** attributes) {
  // The parser finds repeated attributes by their interned local and
  // namespace names, and keeps entity references in a namespace name as
  // written: "urn:~x" and "urn:&tilde;x" are one namespace that it takes
  // for two. Only such names need a second look. Without a namespace
  // declared by this tag or an open element, the only namespace an
  // attribute can have is the xml prefix's, a constant: nothing to look at.
  if (namespaceCount == 0 && prefixCount_ == 0) return false;
  auto spelledWithReference = [&](int i) {
    const xmlChar* uri = attributes[5 * i + 2];
    return uri && std::strchr(Text(uri), '&');
  };
  int first = 0;
  while (first < attributeCount && !spelledWithReference(first)) ++first;
  if (first == attributeCount) return false;
  // Each such name is expanded once; the attributes are then looked up by
  // (local name, namespace as meant) in a set, where two that the parser
  // held apart (their namespace names written differently) meet.
  auto count = static_cast<std::size_t>(attributeCount);
  auto** expanded = static_cast<xmlChar**>(crt::Allocate(count * sizeof(xmlChar*)));
  crt::KeyedSet seen;
  if (!expanded || !seen.Reserve(count)) {
    crt::Free(expanded);
    OutOfMemory();
    return true;
  }
  std::memset(expanded, 0, count * sizeof(xmlChar*));
  bool repeated = false;
  for (int i = 0; i < attributeCount && !repeated && !Failed(); ++i) {
    const xmlChar* uri = attributes[5 * i + 2];
    if (!uri) continue;
    const char* meant = Text(uri);
    if (i >= first && spelledWithReference(i)) {
      expanded[i] = xmlStringDecodeEntities(ctxt_, uri, XML_SUBSTITUTE_REF, 0, 0, 0);
      if (!expanded[i]) {
        if (!Failed()) OutOfMemory();
        break;
      }
      meant = Text(expanded[i]);
    }
    // Interned: one local name, one address. The same spelling twice is
    // the parser's own to report.
    auto local = static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(attributes[5 * i]));
    const void* other = seen.Add(local, meant, std::strlen(meant), uri);
    repeated = other && other != uri;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (expanded[i]) xmlFree(expanded[i]);
  }
  crt::Free(expanded);
  if (repeated && !Failed()) {
    Fatal(XmlParseStatus(XML_NS_ERR_ATTRIBUTE_REDEFINED),
          "Namespaced attribute redefined: its namespace name is spelled two ways\n", Line(),
          Column());
  }
  return Failed();
}

bool SaxXmlReader::StartPrefixMappings(int namespaceCount, const xmlChar** namespaces) {
  std::size_t wanted = prefixCount_ + static_cast<std::size_t>(namespaceCount);
  if (wanted > prefixCapacity_) {
    std::size_t capacity = prefixCapacity_ ? prefixCapacity_ : 16;
    while (capacity < wanted) capacity *= 2;
    void* grown = crt::Reallocate(prefixes_, capacity * sizeof(const xmlChar*));
    if (!grown) {
      OutOfMemory();
      return false;
    }
    prefixes_ = static_cast<const xmlChar**>(grown);
    prefixCapacity_ = capacity;
  }
  declaredAt_[depth_] = namespaceCount;
  for (int i = 0; i < namespaceCount; ++i) {
    const xmlChar* nsPrefix = namespaces[2 * i];
    prefixes_[prefixCount_++] = nsPrefix;
    if (!content_ || Skip()) continue;
    int prefixLength, uriLength;
    const char16_t* p = Convert(nameText_, nsPrefix, &prefixLength);
    const char16_t* u = Convert(valueText_, namespaces[2 * i + 1], &uriLength);
    if (!p || !u) {
      OutOfMemory();
      return false;
    }
    if (!Check(content_->startPrefixMapping(p, prefixLength, u, uriLength))) return false;
  }
  return true;
}

bool SaxXmlReader::EndPrefixMappings() {
  int declared = declaredAt_[depth_];
  for (int i = 0; i < declared; ++i) {
    const xmlChar* nsPrefix = prefixes_[--prefixCount_];
    if (!content_ || Skip()) continue;
    int prefixLength;
    const char16_t* p = Convert(nameText_, nsPrefix, &prefixLength);
    if (!p) {
      OutOfMemory();
      return false;
    }
    if (!Check(content_->endPrefixMapping(p, prefixLength))) return false;
  }
  return true;
}

bool SaxXmlReader::GrowAttributes(std::size_t count) {
  std::size_t capacity = 2 * attrsCapacity_;
  while (capacity < count) capacity *= 2;
  // The arrays are filled anew for each tag: nothing in them is carried over.
  auto* attrs8 = static_cast<Utf8Attribute*>(crt::Allocate(capacity * sizeof(Utf8Attribute)));
  auto* gathered =
      attrs8 ? static_cast<GatheredAttribute*>(crt::Allocate(capacity * sizeof(GatheredAttribute)))
             : nullptr;
  if (!gathered) {
    crt::Free(attrs8);
    return false;
  }
  if (attrsCapacity_ > kHeldAttributes) {
    crt::Free(attrs8_);
    crt::Free(gathered_);
  }
  attrs8_ = attrs8;
  gathered_ = gathered;
  attrsCapacity_ = capacity;
  return true;
}

bool SaxXmlReader::GatherAttributes(int attributeCount, int defaultedCount,
                                    const xmlChar** attributes) {
  attrsMade_ = 0;
  std::size_t count = attributeCount > 0 ? static_cast<std::size_t>(attributeCount) : 0;
  // Of the values the start tag itself holds, the parser records which it
  // had to rework (any with a reference, a character outside printable
  // ASCII, or a line end); the others, the usual ones, hold no '&' to look
  // for. The defaulted ones, which come last, it does not record.
  std::size_t recorded = 0;
  if (g_parserRecordsReworkedValues && defaultedCount >= 0 && defaultedCount <= attributeCount) {
    recorded = count - static_cast<std::size_t>(defaultedCount);
  }
  const int* reworked = ctxt_->attallocs;
  if (!reworked) recorded = 0;
  if (count > attrsCapacity_ && !GrowAttributes(count)) {
    OutOfMemory();
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const xmlChar** a = attributes + 5 * i;
    Utf8Attribute& out = attrs8_[i];
    out.localName = Text(a[0]);
    out.localNameLength = NameLength(a[0]);
    std::size_t n = static_cast<std::size_t>(a[4] - a[3]);
    if (i < recorded && !reworked[i]) {
      out.value = Text(a[3]);
      out.valueLength = n;
      gathered_[i].expanded = nullptr;
      continue;
    }
    ExpandValue(a[3], n, &out.value, &out.valueLength, &gathered_[i].expanded);
    if (gathered_[i].expanded) attrsExpanded_ = true;
    if (Failed()) {  // expanding the value hit an error
      attrsMade_ = i + 1;
      return false;
    }
  }
  attrsMade_ = count;
  return true;
}

void SaxXmlReader::ReleaseAttributes() {
  std::size_t made = attrsMade_;
  for (std::size_t i = 0; i < made && attrsExpanded_; ++i) {
    if (gathered_[i].expanded) xmlFree(gathered_[i].expanded);
  }
  attrsMade_ = 0;
  attrsExpanded_ = false;
}

void SaxXmlReader::StartElementUtf16(const xmlChar* localName, const xmlChar* prefix,
                                     const xmlChar* uri, const xmlChar** attributes) {
  int count = static_cast<int>(attrsMade_);
  Piece local, qName, ns;
  bool ok = ElementNames(localName, prefix, uri, &local, &qName, &ns) && attributes_.Reserve(count);
  if (!ok) return OutOfMemory();
  // Every text first: the buffer may move while it grows.
  for (int i = 0; i < count; ++i) {
    const xmlChar** a = attributes + 5 * i;
    GatheredAttribute& g = gathered_[i];
    ok = DictName(a[2], &g.uri) && DictName(a[0], &g.localName) &&
         QualifiedName(a[1], a[0], g.localName, &g.qName) &&
         Convert(attrs8_[i].value, attrs8_[i].valueLength, &g.value);
    if (!ok) return OutOfMemory();
  }
  AttributeView* views = attributes_.views();
  for (int i = 0; i < count; ++i) {
    const GatheredAttribute& g = gathered_[i];
    AttributeView& v = views[i];
    v.uri = At(g.uri);
    v.uriLength = Length(g.uri.length);
    v.localName = At(g.localName);
    v.localNameLength = Length(g.localName.length);
    v.qName = QualifiedAt(attributes[5 * i + 1], g.qName, g.localName);
    v.qNameLength = Length(g.qName.length);
    v.value = At(g.value);
    v.valueLength = Length(g.value.length);
  }
  attributes_.SetCount(count);
  Check(content_->startElement(At(ns), Length(ns.length), At(local), Length(local.length),
                               QualifiedAt(prefix, qName, local), Length(qName.length),
                               &attributes_));
  attributes_.SetCount(0);
}

void SaxXmlReader::OnStartElement(void* ctx, const xmlChar* localName, const xmlChar* prefix,
                                  const xmlChar* uri, int namespaceCount,
                                  const xmlChar** namespaces, int attributeCount,
                                  int defaultedCount, const xmlChar** attributes) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  if (!self->Flush()) return;
  if (++self->depth_ > kMaxElementDepth) {
    char message[96];
    std::snprintf(message, sizeof message, "Elements are nested deeper than %d levels\n",
                  kMaxElementDepth);
    self->Fatal(SAX_E_TOO_DEEP, message, self->Line(), self->Column());
    return;
  }
  // Set for every element that opens, so that its end tag finds it.
  OpenName& open = self->openNames_[self->depth_];
  open.name = nullptr;
  if (self->TooManyNames()) return;
  if ((defaultedCount > 0 || self->namespaceDefaults_) &&
      !self->ChargeDefaults(namespaceCount, namespaces, attributeCount, defaultedCount,
                            attributes)) {
    return;
  }
  if (self->RepeatsAttribute(namespaceCount, attributeCount, attributes)) return;
  // Prefix mappings first, remembered for endPrefixMapping.
  if (!self->StartPrefixMappings(namespaceCount, namespaces) || !self->content_) return;
  // One route for either kind of handler: the attributes as the document
  // means them, gathered once, then the element in the handler's own form.
  if (self->GatherAttributes(attributeCount, defaultedCount, attributes)) {
    if (self->utf8_) {
      open = OpenName{localName, self->NameLength(localName)};
      if (!self->Skip()) {
        self->Check(self->utf8_->startElementUtf8(Text(localName), open.length, self->attrs8_,
                                                  self->attrsMade_));
      }
    } else if (!self->Skip()) {
      self->StartElementUtf16(localName, prefix, uri, attributes);
    }
  }
  self->ReleaseAttributes();
}

void SaxXmlReader::OnEndElement(void* ctx, const xmlChar* localName, const xmlChar* prefix,
                                const xmlChar* uri) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  if (!self->Flush()) return;
  ISAXContentHandler* content = self->content_;
  if (self->utf8_) {
    const OpenName& open = self->openNames_[self->depth_];
    std::size_t length = open.name == localName ? open.length : std::strlen(Text(localName));
    if (!self->Skip() && !self->Check(self->utf8_->endElementUtf8(Text(localName), length))) return;
  } else if (content && !self->Skip() && !self->EndElementUtf16(localName, prefix, uri)) {
    return;
  }
  if (self->EndPrefixMappings()) --self->depth_;
}

bool SaxXmlReader::EndElementUtf16(const xmlChar* localName, const xmlChar* prefix,
                                   const xmlChar* uri) {
  Piece local, qName, ns;
  if (!ElementNames(localName, prefix, uri, &local, &qName, &ns)) {
    OutOfMemory();
    return false;
  }
  return Check(content_->endElement(At(ns), Length(ns.length), At(local), Length(local.length),
                                    QualifiedAt(prefix, qName, local), Length(qName.length)));
}

void SaxXmlReader::OnCharacters(void* ctx, const xmlChar* text, int length) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  if (self->Failed() || length <= 0) return;
  bool ok = self->utf8_ ? self->text8_.Append(Text(text), static_cast<std::size_t>(length))
                        : self->text_.AppendUtf8(Text(text), static_cast<std::size_t>(length));
  if (!ok) self->OutOfMemory();
}

void SaxXmlReader::OnProcessingInstruction(void* ctx, const xmlChar* target, const xmlChar* data) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  // The internal subset is parsed in one call: its instructions' targets
  // are counted as they come.
  if (self->ctxt_->inSubset && !self->DeclarationFits()) return;
  if (!self->Flush() || !self->content_ || self->Skip()) return;
  int targetLength, dataLength;
  const char16_t* t = Convert(self->nameText_, target, &targetLength);
  const char16_t* d = Convert(self->valueText_, data ? data : BAD_CAST "", &dataLength);
  if (!t || !d) return self->OutOfMemory();
  self->Check(self->content_->processingInstruction(t, targetLength, d, dataLength));
}

void SaxXmlReader::OnComment(void* ctx, const xmlChar*) {
  // A comment is markup: it ends the character run before it.
  static_cast<SaxXmlReader*>(ctx)->Flush();
}

void SaxXmlReader::OnReference(void* ctx, const xmlChar* name) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  if (self->Failed()) return;
  // Internal entities have been expanded in place; any other reference
  // (external, or declared only where the parser does not read) is skipped.
  xmlEntityPtr entity = self->ctxt_->myDoc ? xmlGetDocEntity(self->ctxt_->myDoc, name) : nullptr;
  if (entity && entity->etype == XML_INTERNAL_GENERAL_ENTITY) return;
  if (!self->Flush() || !self->content_) return;
  int nameLength;
  const char16_t* n = Convert(self->nameText_, name, &nameLength);
  if (!n) return self->OutOfMemory();
  self->Check(self->content_->skippedEntity(n, nameLength));
}


}  // namespace nodus::sax::reader
