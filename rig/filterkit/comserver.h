// What an in-process COM server of the rig needs around its classes: a class
// factory over a creation function, the server lock count and the module's
// own path for registration.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <string>

namespace fkit {

// Makes an instance for riid; `context` is what was given to the factory.
// Called with ppv checked and cleared and without an outer object.
using Creator = HRESULT (*)(const void* context, REFIID riid, void** ppv);

// The class object for one class (what DllGetClassObject hands out). The
// factory counts among the kit's live objects.
HRESULT GetClassFactory(Creator create, const void* context, REFIID riid, void** ppv);

// LockServer calls not yet undone.
long ServerLocks();

// True when nothing of the kit's (factories included) is alive or locked.
bool KitIdle();

std::wstring ModulePath(HINSTANCE module);

}  // namespace fkit
