// The module's registration in the registry store (os/com/CQVRegistry.h),
// behind DllRegisterServer and DllUnregisterServer. It writes the standard
// keys of the component model for the values of the type library and the
// two classes:
//
//   HKEY_CLASSES_ROOT\TypeLib\{lib}\1.0          @ help string, FLAGS, HELPDIR,
//                                                0\linux = the module's file
//   HKEY_CLASSES_ROOT\Interface\{iid}            the two dispatch interfaces
//   HKEY_CLASSES_ROOT\Component Categories\{cat} "409" = description
//   HKEY_CLASSES_ROOT\CLSID\{ctrl}               @ type name, InprocServer32 (the
//                                                module's file, ThreadingModel
//                                                Apartment), ProgID, Control,
//                                                ToolboxBitmap32, MiscStatus\1,
//                                                TypeLib, Version,
//                                                Implemented Categories\{cat}
//   HKEY_CLASSES_ROOT\qvATX.qvATXCtrl            @ type name, CLSID
//   HKEY_CLASSES_ROOT\CLSID\{page}, ...PropPage  the property page's class
//
// Register: the type library (failure: SELFREG_E_TYPELIB), then each
// factory: the control's categories one step at a time (safe for scripting,
// safe for initialising; a failing step stops before the class keys are
// written) and its class, then the property page (failure:
// SELFREG_E_CLASS). Unregister: the type library, then the control's two
// implemented categories (both must go), its class and ProgID, then the
// page. Each step is one locked edit of the store.
//
// Threads: the thread that calls the exports.
#pragma once
#include "qvComBase.h"

HRESULT qvATXRegisterServer();
HRESULT qvATXUnregisterServer();

// The component-category steps (the standard categories manager's).
HRESULT qvCategoryCreate(const GUID& category, const char* description);
HRESULT qvCategoryRegister(const CLSID& clsid, const GUID& category);
HRESULT qvCategoryUnregister(const CLSID& clsid, const GUID& category);
