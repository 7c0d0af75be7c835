// A small COM-style runtime: what the module needs of one, nothing more.
#ifndef NODUS_PLATFORM_COM_COM_H
#define NODUS_PLATFORM_COM_COM_H

#include <cstdint>

namespace nodus::com {

using HRESULT = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;

// Initialises the runtime for the calling thread. Calls nest: each adds one
// to the thread's count, and each CoUninitialize takes one away.
HRESULT CoInitialize(void* reserved);
void CoUninitialize();
// The calling thread's count of CoInitialize calls not yet balanced.
int CoInitializeCount();

}  // namespace nodus::com

#endif  // NODUS_PLATFORM_COM_COM_H
