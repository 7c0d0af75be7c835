// Text forms of element and attribute declarations.
#include "platform/sax/declformat.h"

#include <cstring>

namespace nodus::sax {
namespace {

bool Ascii(Utf16Buffer& out, const char* text) { return out.AppendUtf8(text, std::strlen(text)); }

bool Utf8(Utf16Buffer& out, const xmlChar* text) {
  const char* bytes = reinterpret_cast<const char*>(text);
  return out.AppendUtf8(bytes, std::strlen(bytes));
}

// Writes the suffix of a particle. ONCE has none, so it appends nothing and still succeeds.
bool Occurrence(Utf16Buffer& out, xmlElementContentOccur occur) {
  switch (occur) {
    case XML_ELEMENT_CONTENT_OPT:
      return Ascii(out, "?");
    case XML_ELEMENT_CONTENT_MULT:
      return Ascii(out, "*");
    case XML_ELEMENT_CONTENT_PLUS:
      return Ascii(out, "+");
    case XML_ELEMENT_CONTENT_ONCE:
      break;
  }
  return true;
}

bool IsGroup(const xmlElementContent* c) {
  return c->type == XML_ELEMENT_CONTENT_SEQ || c->type == XML_ELEMENT_CONTENT_OR;
}

// The parser builds a group "(a,b,c)" as SEQ(a, SEQ(b, c)): the right-hand
// node of the same kind, without an occurrence of its own, continues the
// group; anything else in a group's place is a group of its own. Nesting is
// bounded by the parser's own limit on content model depth.
bool Content(Utf16Buffer& out, const xmlElementContent* c, bool parenthesised) {
  // An absent child adds no text and is not an error.
  if (!c) return true;
  switch (c->type) {
    case XML_ELEMENT_CONTENT_PCDATA:
      if (!Ascii(out, "#PCDATA")) return false;
      break;
    case XML_ELEMENT_CONTENT_ELEMENT:
      if (c->prefix && (!Utf8(out, c->prefix) || !Ascii(out, ":"))) return false;
      if (!Utf8(out, c->name)) return false;
      break;
    case XML_ELEMENT_CONTENT_SEQ:
    case XML_ELEMENT_CONTENT_OR: {
      if (parenthesised && !Ascii(out, "(")) return false;
      const char* separator = c->type == XML_ELEMENT_CONTENT_SEQ ? "," : "|";
      // A group on the left gets parentheses of its own, since only the right-hand side can
      // continue a group. For a null c1 the test falls back on c merely to avoid reading through
      // null; the call then returns at once.
      if (!Content(out, c->c1, IsGroup(c->c1 ? c->c1 : c))) return false;
      if (!Ascii(out, separator)) return false;
      const xmlElementContent* right = c->c2;
      // For SEQ(a, SEQ(b, c)) the inner node continues the outer one, giving "(a,b,c)". Were the
      // inner node marked PLUS, it would need its own parentheses to carry the suffix:
      // "(a,(b,c)+)".
      bool continues = right && right->type == c->type && right->ocur == XML_ELEMENT_CONTENT_ONCE;
      if (!Content(out, right, right && IsGroup(right) && !continues)) return false;
      if (parenthesised && !Ascii(out, ")")) return false;
      break;
    }
  }
  // Comes after the closing parenthesis, so the suffix applies to the whole group. A continuing
  // node is ONCE and adds nothing here.
  return Occurrence(out, c->ocur);
}

}  // namespace

// Text is appended piece by piece and nothing here takes it back, so after false `out` may hold
// the start of a model.
bool AppendContentModel(Utf16Buffer& out, int type, const xmlElementContent* content) {
  switch (type) {
    case XML_ELEMENT_TYPE_EMPTY:
      return Ascii(out, "EMPTY");
    case XML_ELEMENT_TYPE_ANY:
      return Ascii(out, "ANY");
    default:
      break;
  }
  // Any other type without a content tree adds no text and succeeds.
  if (!content) return true;
  if (IsGroup(content)) return Content(out, content, true);
  // A single particle is still written as a group: "(#PCDATA)", "(a)+".
  if (!Ascii(out, "(")) return false;
  // The occurrence belongs outside the added parentheses, so a PLUS on "a" gives "(a)+" and not
  // "(a+)". A shallow copy on the stack is changed to ONCE, which leaves the parser's node
  // untouched; its pointers still refer to the parser's data.
  xmlElementContent inner = *content;
  inner.ocur = XML_ELEMENT_CONTENT_ONCE;
  return Content(out, &inner, false) && Ascii(out, ")") && Occurrence(out, content->ocur);
}

// Keyword types return from the switch at once. NOTATION writes its keyword and goes on to the
// list of names below, which enumerations and any other value reach directly; an empty list gives
// "()".
bool AppendAttributeType(Utf16Buffer& out, int type, const xmlEnumeration* values) {
  switch (type) {
    case XML_ATTRIBUTE_CDATA:
      return Ascii(out, "CDATA");
    case XML_ATTRIBUTE_ID:
      return Ascii(out, "ID");
    case XML_ATTRIBUTE_IDREF:
      return Ascii(out, "IDREF");
    case XML_ATTRIBUTE_IDREFS:
      return Ascii(out, "IDREFS");
    case XML_ATTRIBUTE_ENTITY:
      return Ascii(out, "ENTITY");
    case XML_ATTRIBUTE_ENTITIES:
      return Ascii(out, "ENTITIES");
    case XML_ATTRIBUTE_NMTOKEN:
      return Ascii(out, "NMTOKEN");
    case XML_ATTRIBUTE_NMTOKENS:
      return Ascii(out, "NMTOKENS");
    case XML_ATTRIBUTE_NOTATION:
      if (!Ascii(out, "NOTATION ")) return false;
      break;
    default:
      break;
  }
  if (!Ascii(out, "(")) return false;
  for (const xmlEnumeration* v = values; v; v = v->next) {
    // The separator goes before each value except the first, so "a" and "b" become "(a|b)".
    if (v != values && !Ascii(out, "|")) return false;
    if (!Utf8(out, v->name)) return false;
  }
  return Ascii(out, ")");
}

const char16_t* AttributeDefaultText(int kind) {
  switch (kind) {
    case XML_ATTRIBUTE_REQUIRED:
      return u"#REQUIRED";
    case XML_ATTRIBUTE_IMPLIED:
      return u"#IMPLIED";
    case XML_ATTRIBUTE_FIXED:
      return u"#FIXED";
    default:
      return nullptr;
  }
}

}  // namespace nodus::sax
