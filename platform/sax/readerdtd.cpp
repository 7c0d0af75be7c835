// The XML library's entities and DTD declarations: entities looked up in the
// document only, declarations reported to the declaration and DTD handlers.
#include "platform/sax/readerimpl.h"

#include "platform/sax/declformat.h"

namespace nodus::sax::reader {

// Serves libxml2's callbacks for entities and DTD declarations. Entity declarations are first
// recorded in the libxml2 document, where later lookups find them, and then go to the declaration
// or DTD handler if one is set; notation, element and attribute declarations are reported without
// being recorded here. Text reaches the handlers as UTF-16 in buffers that belong to the reader
// and are filled again by later declarations, so a handler must copy what it wants to keep.
// Handler results pass through Check, and a failed conversion ends in OutOfMemory.
xmlEntityPtr SaxXmlReader::OnGetEntity(void* ctx, const xmlChar* name) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  if (self->Failed()) return nullptr;
  xmlEntityPtr entity = xmlGetPredefinedEntity(name);
  if (entity) return entity;
  // Without a document no declaration has been recorded, so there is nothing to search.
  if (!self->ctxt_->myDoc) return nullptr;
  // Only the document's own declarations: nothing is ever loaded to find
  // an entity.
  entity = xmlGetDocEntity(self->ctxt_->myDoc, name);
  // Only internal general entities referenced outside the DTD are charged here; while a subset is
  // being read, inSubset is not 0 and the entity is returned uncharged.
  if (entity && entity->etype == XML_INTERNAL_GENERAL_ENTITY && self->ctxt_->inSubset == 0) {
    // The length is a signed int: a negative one cast straight to size_t would become a huge
    // charge, so it counts as 0.
    if (!self->Expand(static_cast<std::size_t>(entity->length > 0 ? entity->length : 0),
                      SAX_E_ENTITY_EXPANSION,
                      "Entity references expand to far more text than the document holds\n")) {
      return nullptr;
    }
    // Comes after the charge, so an entity that was refused has no effect on the buffer size.
    self->RaiseBufferSize(entity);
  }
  return entity;
}

// After a failure the parser gets null and so has no replacement text to go on with.
xmlEntityPtr SaxXmlReader::OnGetParameterEntity(void* ctx, const xmlChar* name) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  return self->Failed() ? nullptr : xmlSAX2GetParameterEntity(self->ctxt_, name);
}

xmlParserInputPtr SaxXmlReader::OnResolveEntity(void*, const xmlChar*, const xmlChar*) {
  // No external resource is ever opened.
  return nullptr;
}

// The document has to exist first, because libxml2 attaches the subset to it and later stores the
// entity declarations in that subset.
void SaxXmlReader::OnInternalSubset(void* ctx, const xmlChar* name, const xmlChar* externalId,
                                    const xmlChar* systemId) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  if (!self->Failed() && self->NeedDocument()) {
    xmlSAX2InternalSubset(self->ctxt_, name, externalId, systemId);
  }
}

// libxml2 leaves the loading to this callback, so with an empty body the declarations in an
// external subset stay unknown.
void SaxXmlReader::OnExternalSubset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {
  // The external subset is never read.
}

// Null means only that memory ran out: a null `text` gives kEmpty with length 0. The result points
// into `buffer` and lasts until that buffer is next changed, which is why texts passed together
// each need a buffer of their own.
const char16_t* SaxXmlReader::Convert(Utf16Buffer& buffer, const xmlChar* text, int* length) {
  *length = 0;
  if (!text) return kEmpty;
  buffer.Clear();
  if (!buffer.AppendUtf8(Text(text), std::strlen(Text(text))) || !buffer.Terminate()) {
    return nullptr;
  }
  *length = Length(buffer.size());
  return buffer.data();
}

// Joins prefix and name in one buffer: "%" and "pe" give "%pe", which keeps a parameter entity
// apart from a general entity of the same name. Null means memory ran out.
const char16_t* SaxXmlReader::ConvertName(Utf16Buffer& buffer, const char* prefix,
                                          const xmlChar* name, int* length) {
  buffer.Clear();
  if (!buffer.AppendUtf8(prefix, std::strlen(prefix)) ||
      !buffer.AppendUtf8(Text(name), std::strlen(Text(name))) || !buffer.Terminate()) {
    return nullptr;
  }
  *length = Length(buffer.size());
  return buffer.data();
}

void SaxXmlReader::OnEntityDecl(void* ctx, const xmlChar* name, int type, const xmlChar* publicId,
                                const xmlChar* systemId, xmlChar* content) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  if (!self->DeclarationFits() || !self->NeedDocument()) return;
  // Recorded for expansion; external ones only by name, never fetched.
  xmlSAX2EntityDecl(self->ctxt_, name, type, publicId, systemId, content);
  // Looked at only after the recording, since references must resolve even when nobody listens to
  // declarations.
  ISAXDeclHandler* decl = self->decl_;
  if (!decl) return;
  bool parameter = type == XML_INTERNAL_PARAMETER_ENTITY || type == XML_EXTERNAL_PARAMETER_ENTITY;
  int nameLength;
  const char16_t* n = ConvertName(self->nameText_, parameter ? "%" : "", name, &nameLength);
  if (!n) return self->OutOfMemory();
  if (type == XML_INTERNAL_GENERAL_ENTITY || type == XML_INTERNAL_PARAMETER_ENTITY) {
    int valueLength;
    const char16_t* v = Convert(self->valueText_, content ? content : BAD_CAST "", &valueLength);
    if (!v) return self->OutOfMemory();
    self->Check(decl->internalEntityDecl(n, nameLength, v, valueLength));
    return;
  }
  // An identifier that was not declared stays null with length 0, while one declared as empty
  // arrives as a non-null text of length 0. The failure test therefore looks at the source pointer
  // too: null from Convert is an error only if there was something to convert.
  int publicLength = 0, systemLength = 0;
  const char16_t* p = publicId ? Convert(self->publicIdText_, publicId, &publicLength) : nullptr;
  const char16_t* s = systemId ? Convert(self->systemIdText_, systemId, &systemLength) : nullptr;
  if ((publicId && !p) || (systemId && !s)) return self->OutOfMemory();
  self->Check(
      decl->externalEntityDecl(n, nameLength, p, p ? publicLength : 0, s, s ? systemLength : 0));
}

// Recorded in the document like other entities, but reported to the DTD handler instead of the
// declaration handler. Name and notation are required, so null from either conversion is a
// failure; the two identifiers may be absent.
void SaxXmlReader::OnUnparsedEntityDecl(void* ctx, const xmlChar* name, const xmlChar* publicId,
                                        const xmlChar* systemId, const xmlChar* notationName) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  if (!self->DeclarationFits() || !self->NeedDocument()) return;
  xmlSAX2UnparsedEntityDecl(self->ctxt_, name, publicId, systemId, notationName);
  ISAXDTDHandler* dtd = self->dtd_;
  if (!dtd) return;
  int nameLength, publicLength = 0, systemLength = 0, notationLength;
  const char16_t* n = Convert(self->nameText_, name, &nameLength);
  const char16_t* p = publicId ? Convert(self->publicIdText_, publicId, &publicLength) : nullptr;
  const char16_t* s = systemId ? Convert(self->systemIdText_, systemId, &systemLength) : nullptr;
  const char16_t* o = Convert(self->notationText_, notationName, &notationLength);
  if (!n || !o || (publicId && !p) || (systemId && !s)) return self->OutOfMemory();
  self->Check(
      dtd->unparsedEntityDecl(n, nameLength, p, publicLength, s, systemLength, o, notationLength));
}

// Needs no document, as nothing is stored. The identifier check stands before the handler test, so
// a notation without identifiers stops the parse even when no DTD handler is set; one identifier
// of either kind is enough.
void SaxXmlReader::OnNotationDecl(void* ctx, const xmlChar* name, const xmlChar* publicId,
                                  const xmlChar* systemId) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  if (!self->DeclarationFits()) return;
  // The parser takes a notation without either identifier and leaves the
  // refusal to its own tree builder, which this reader does not use.
  if (!publicId && !systemId) {
    self->Fatal(XmlParseStatus(XML_ERR_NOTATION_PROCESSING),
                "Notation declared with neither a public nor a system identifier\n", self->Line(),
                self->Column());
    return;
  }
  ISAXDTDHandler* dtd = self->dtd_;
  if (!dtd) return;
  int nameLength, publicLength = 0, systemLength = 0;
  const char16_t* n = Convert(self->nameText_, name, &nameLength);
  const char16_t* p = publicId ? Convert(self->publicIdText_, publicId, &publicLength) : nullptr;
  const char16_t* s = systemId ? Convert(self->systemIdText_, systemId, &systemLength) : nullptr;
  if (!n || (publicId && !p) || (systemId && !s)) return self->OutOfMemory();
  self->Check(dtd->notationDecl(n, nameLength, p, publicLength, s, systemLength));
}

void SaxXmlReader::OnElementDecl(void* ctx, const xmlChar* name, int type,
                                 xmlElementContentPtr content) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  ISAXDeclHandler* decl = self->decl_;
  // DeclarationFits is called before the handler test, so its check also applies when no handler
  // is set.
  if (!self->DeclarationFits() || !decl) return;
  int nameLength;
  const char16_t* n = Convert(self->nameText_, name, &nameLength);
  // The model borrows valueText_, which is free here because an element declaration has no value.
  // `content` is only read; it stays the parser's to free, unlike the enumeration in
  // OnAttributeDecl.
  Utf16Buffer& model = self->valueText_;
  model.Clear();
  if (!n || !AppendContentModel(model, type, content) || !model.Terminate()) {
    return self->OutOfMemory();
  }
  self->Check(decl->elementDecl(n, nameLength, model.data(), Length(model.size())));
}

// Has no early return: every path, including failure and a missing handler, must reach the end,
// where the enumeration is freed.
void SaxXmlReader::OnAttributeDecl(void* ctx, const xmlChar* element, const xmlChar* name, int type,
                                   int def, const xmlChar* defaultValue, xmlEnumerationPtr tree) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  ISAXDeclHandler* decl = self->decl_;
  // The order matters: CountDefault runs only for a declaration that fits, but does so with or
  // without a handler.
  if (self->DeclarationFits() && self->CountDefault(element, name, def, defaultValue) && decl) {
    int elementLength, nameLength;
    const char16_t* e = Convert(self->elementText_, element, &elementLength);
    const char16_t* n = Convert(self->nameText_, name, &nameLength);
    Utf16Buffer& typeText = self->valueText_;
    typeText.Clear();
    // Short-circuits, so a failed name conversion also skips the type text, and `ok` gathers the
    // failures into one test below.
    bool ok = e && n && AppendAttributeType(typeText, type, tree) && typeText.Terminate();
    self->names_.Clear();
    Piece value{nullptr, 0, 0};
    if (ok && defaultValue) {
      const char* text;
      std::size_t length;
      xmlChar* expanded;
      // The default is reported with its references expanded. `expanded` is released only after
      // Convert has read `text`, which may point into it.
      self->ExpandValue(defaultValue, std::strlen(Text(defaultValue)), &text, &length, &expanded);
      ok = self->Convert(text, length, &value);
      xmlFree(expanded);
    }
    // Null for a plain default such as `a CDATA "x"`, which is then reported with length 0.
    const char16_t* mode = AttributeDefaultText(def);
    if (!ok) {
      // The expansion can fail the parse without a lack of memory; `ok` may still be true then, so
      // Failed() is asked before the handler is called.
      self->OutOfMemory();
    } else if (!self->Failed()) {
      self->Check(
          decl->attributeDecl(e, elementLength, n, nameLength, typeText.data(),
                              Length(typeText.size()), mode, mode ? Length(Utf16Length(mode)) : 0,
                              defaultValue ? self->At(value) : nullptr, Length(value.length)));
    }
  }
  // The enumeration is ours to free.
  if (tree) xmlFreeEnumeration(tree);
}


}  // namespace nodus::sax::reader
