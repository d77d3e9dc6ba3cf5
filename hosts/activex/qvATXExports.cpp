// The four entry points of the control module, and its load and unload:
// the only symbols the library exports (qvATX.map). Each export answers a
// failure when the module did not load well.
#include "CQVATXApp.h"
#include "CQVATXFactory.h"
#include "qvATXRegister.h"

extern "C" {

HRESULT DllRegisterServer()
{
    return qvATXRegisterServer();
}

HRESULT DllUnregisterServer()
{
    return qvATXUnregisterServer();
}

HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object)
{
    return qvATXGetClassObject(clsid, iid, object);
}

HRESULT DllCanUnloadNow()
{
    return qvATXCanUnloadNow();
}

} // extern "C"

// Load and unload.
//
// dlclose runs the library's finalizers first (the unload below) and its
// static destructors after them, so the application object still finds the
// window layer and the engine's services it stops. A process that exits
// with the module loaded runs every static destructor first (the window
// layer ends its windows and its thread in its own), and the finalizers
// only after them: the unload then has nothing left to stop and must not
// touch what is gone, so it leaves the application object to the process's
// end. The exit is told apart by a handler of this library's own: exit runs
// it before the finalizers, dlclose after them.
extern "C" int __cxa_atexit(void (*func)(void*), void* arg, void* dso);
extern "C" void* __dso_handle;

namespace {

bool g_processExits = false;

void qvATXProcessExits(void*)
{
    g_processExits = true;
}

} // namespace

__attribute__((constructor)) static void qvATXModuleLoad()
{
    __cxa_atexit(qvATXProcessExits, nullptr, &__dso_handle);
    qvATXAppInit();
}

__attribute__((destructor)) static void qvATXModuleUnload()
{
    if (!g_processExits)
        qvATXAppExit();
}
