// The module's class factories and what its exports answer: one static
// factory per class (the control, the property page), the class-object
// lookup behind DllGetClassObject and the unload answer behind
// DllCanUnloadNow (S_OK when no object of the module lives, no factory
// reference is held, no lock is set and no capture window is open).
//
// Threads: the container's thread (the counts are atomic all the same).
#pragma once
#include <cstdint>

#include "qvComBase.h"

// The class object of a class of the module, asked for iid.
// CLASS_E_CLASSNOTAVAILABLE for another class or when the module did not
// load well.
HRESULT qvATXGetClassObject(REFCLSID clsid, REFIID iid, void** object);
// S_OK when the module may be unloaded, else S_FALSE.
HRESULT qvATXCanUnloadNow();

// Counts a module object coming (+1) or going (-1).
void qvATXObjectCount(int delta);
// The module's objects, factory references and locks.
uint32_t qvATXUseCount();
