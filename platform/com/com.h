// A small COM-style runtime: what the module needs of one, nothing more.
#ifndef NODUS_PLATFORM_COM_COM_H
#define NODUS_PLATFORM_COM_COM_H

#include <cstdint>

#include "platform/com/guid.h"

namespace nodus::com {

// Status of an operation: 0 and positive values succeed, negative ones fail.
using HRESULT = int32_t;

constexpr HRESULT MakeStatus(uint32_t bits) { return static_cast<HRESULT>(bits); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeStatus(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MakeStatus(0x80004002u);
constexpr HRESULT E_POINTER = MakeStatus(0x80004003u);
constexpr HRESULT E_FAIL = MakeStatus(0x80004005u);
constexpr HRESULT E_UNEXPECTED = MakeStatus(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = MakeStatus(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MakeStatus(0x80070057u);
// A failure-coded status that callers of the SAX reader take as success.
constexpr HRESULT E_TOLERATED = MakeStatus(0x800400CAu);
// CoCreateInstance on a thread that has not called CoInitialize.
constexpr HRESULT CO_E_NOTINITIALIZED = MakeStatus(0x800401F0u);
// CoCreateInstance of a class the runtime does not know.
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeStatus(0x80040154u);
// CoCreateInstance with an outer object: no class here can be aggregated.
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeStatus(0x80040110u);

constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// What a load takes as success from the reader: exactly S_OK and E_TOLERATED.
constexpr bool IsAcceptedStatus(HRESULT hr) { return hr == S_OK || hr == E_TOLERATED; }

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = MakeGuid("00000000-0000-0000-C000-000000000046");

// The root of every interface: identity and a reference count. Interfaces
// are tables of pure virtual functions in a fixed order; none has a virtual
// destructor, which would add slots. Objects destroy themselves on their last
// Release.
struct IUnknown {
  // On success *out holds the object with one reference added and S_OK is
  // returned; otherwise *out is null and E_NOINTERFACE (or E_POINTER when
  // out is null) is returned.
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  // The new count.
  virtual uint32_t AddRef() = 0;
  // The new count; 0 when the object has destroyed itself.
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Class contexts for CoCreateInstance; only in-process servers exist here.
constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
constexpr uint32_t CLSCTX_INPROC_HANDLER = 0x2;
constexpr uint32_t CLSCTX_LOCAL_SERVER = 0x4;

// Initialises the runtime for the calling thread. Calls nest: each adds one
// to the thread's count, and each CoUninitialize takes one away. S_OK for the
// first, S_FALSE for a nested call.
HRESULT CoInitialize(void* reserved);
void CoUninitialize();
// The calling thread's count of CoInitialize calls not yet balanced.
int CoInitializeCount();

// Makes an object of class `clsid` and asks it for `iid`. *out is set to the
// interface (one reference, the caller's) or null. Fails with E_POINTER (out
// null), CO_E_NOTINITIALIZED (thread not initialised), CLASS_E_NOAGGREGATION
// (outer given), REGDB_E_CLASSNOTREG (unknown class or no in-process context
// asked for), E_OUTOFMEMORY, or the object's E_NOINTERFACE.
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, uint32_t clsctx, const IID& iid,
                         void** out);

// Puts an object into its running state. Every object here is in-process and
// always running: S_OK, or E_INVALIDARG for null.
HRESULT OleRun(IUnknown* object);

}  // namespace nodus::com

#endif  // NODUS_PLATFORM_COM_COM_H
