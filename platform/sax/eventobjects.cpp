// The locator and the attributes that the reader hands its handlers.
#include "platform/sax/eventobjects.h"

#include "platform/crt/alloc.h"
#include "platform/sax/utf16.h"

namespace nodus::sax {

using com::E_INVALIDARG;
using com::E_POINTER;
using com::FAILED;
using com::S_OK;

namespace {

// getType reports the length of this text as a literal 5, so the two must change together.
const char16_t kCdata[] = u"CDATA";

}  // namespace

// --- Locator ---------------------------------------------------------------

HRESULT Locator::getColumnNumber(int* column) {
  if (!column) return E_POINTER;
  *column = position_.Column();
  return S_OK;
}

HRESULT Locator::getLineNumber(int* line) {
  if (!line) return E_POINTER;
  *line = position_.Line();
  return S_OK;
}

// No public identifier is ever reported: the result is null, with S_OK.
HRESULT Locator::getPublicId(const char16_t** publicId) {
  if (!publicId) return E_POINTER;
  *publicId = nullptr;
  return S_OK;
}

// Hands out the pointer that position_ returns, without making a copy for the caller.
HRESULT Locator::getSystemId(const char16_t** systemId) {
  if (!systemId) return E_POINTER;
  *systemId = position_.SystemId();
  return S_OK;
}

// --- Attributes ------------------------------------------------------------

Attributes::~Attributes() { crt::Free(views_); }

// Makes room for `count` views, doubling from 16: a first request for 40 goes through 32 to 64. It
// never shrinks the array and leaves count_ alone. Growth may move the array, so pointers to views
// taken earlier must not be used afterwards.
bool Attributes::Reserve(int count) {
  if (count <= capacity_) return true;
  int capacity = capacity_ ? capacity_ : 16;
  while (capacity < count) capacity *= 2;
  void* grown = crt::Reallocate(views_, sizeof(AttributeView) * capacity);
  if (!grown) return false;
  // views_ and capacity_ change only once the allocation has succeeded, so they always agree.
  views_ = static_cast<AttributeView*>(grown);
  capacity_ = capacity;
  return true;
}

// The shared body of the indexed getters: the two member pointers choose which text and length of
// the view to return. Both output pointers are checked before the index, and on failure neither is
// written. The text is not copied, so it lasts only as long as what the view points to.
HRESULT Attributes::Field(int index, const char16_t* AttributeView::*text,
                          int AttributeView::*length, const char16_t** textOut,
                          int* lengthOut) const {
  if (!textOut || !lengthOut) return E_POINTER;
  const AttributeView* a = At(index);
  if (!a) return E_INVALIDARG;
  *textOut = a->*text;
  *lengthOut = a->*length;
  return S_OK;
}

HRESULT Attributes::getLength(int* length) {
  if (!length) return E_POINTER;
  *length = count_;
  return S_OK;
}

HRESULT Attributes::getURI(int index, const char16_t** uri, int* uriLength) {
  return Field(index, &AttributeView::uri, &AttributeView::uriLength, uri, uriLength);
}

HRESULT Attributes::getLocalName(int index, const char16_t** localName, int* localNameLength) {
  return Field(index, &AttributeView::localName, &AttributeView::localNameLength, localName,
               localNameLength);
}

HRESULT Attributes::getQName(int index, const char16_t** qName, int* qNameLength) {
  return Field(index, &AttributeView::qName, &AttributeView::qNameLength, qName, qNameLength);
}

// Compares namespace URI and local name in order and returns the first match.
HRESULT Attributes::getIndexFromName(const char16_t* uri, int uriLength, const char16_t* localName,
                                     int localNameLength, int* index) {
  // A null name is accepted when its length is 0, as for an attribute in no namespace. On
  // E_POINTER `index` is not written, whereas a failed search sets it to -1.
  if (!index || (!uri && uriLength) || (!localName && localNameLength)) return E_POINTER;
  for (int i = 0; i < count_; ++i) {
    if (SameText(views_[i].uri, views_[i].uriLength, uri, uriLength) &&
        SameText(views_[i].localName, views_[i].localNameLength, localName, localNameLength)) {
      *index = i;
      return S_OK;
    }
  }
  *index = -1;
  return E_INVALIDARG;
}

HRESULT Attributes::getIndexFromQName(const char16_t* qName, int qNameLength, int* index) {
  if (!index || (!qName && qNameLength)) return E_POINTER;
  for (int i = 0; i < count_; ++i) {
    if (SameText(views_[i].qName, views_[i].qNameLength, qName, qNameLength)) {
      *index = i;
      return S_OK;
    }
  }
  *index = -1;
  return E_INVALIDARG;
}

// Gives "CDATA" for every valid index, whatever type a DTD declares.
HRESULT Attributes::getType(int index, const char16_t** type, int* typeLength) {
  if (!type || !typeLength) return E_POINTER;
  // The view itself is not needed; At only checks the index here.
  if (!At(index)) return E_INVALIDARG;
  *type = kCdata;
  *typeLength = 5;
  return S_OK;
}

HRESULT Attributes::getValue(int index, const char16_t** value, int* valueLength) {
  return Field(index, &AttributeView::value, &AttributeView::valueLength, value, valueLength);
}

HRESULT Attributes::getValueFromName(const char16_t* uri, int uriLength, const char16_t* localName,
                                     int localNameLength, const char16_t** value,
                                     int* valueLength) {
  int index;
  HRESULT hr = getIndexFromName(uri, uriLength, localName, localNameLength, &index);
  // The output pointers are checked only in getValue, after the name is found: an unknown name
  // with a null `value` gives E_INVALIDARG, not E_POINTER. When the lookup fails, neither output
  // is written.
  return FAILED(hr) ? hr : getValue(index, value, valueLength);
}

// Works as getValueFromName does, but matches the qualified name, prefix included.
HRESULT Attributes::getValueFromQName(const char16_t* qName, int qNameLength,
                                      const char16_t** value, int* valueLength) {
  int index;
  HRESULT hr = getIndexFromQName(qName, qNameLength, &index);
  return FAILED(hr) ? hr : getValue(index, value, valueLength);
}

}  // namespace nodus::sax
