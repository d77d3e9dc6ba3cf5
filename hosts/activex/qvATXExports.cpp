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

// Load and unload. The unload runs from the library's finalizer array,
// before the C++ static destructors of the library (the engine's
// process-wide services among them), so the application object still finds
// everything it stops.
__attribute__((constructor)) static void qvATXModuleLoad()
{
    qvATXAppInit();
}

__attribute__((destructor)) static void qvATXModuleUnload()
{
    qvATXAppExit();
}
