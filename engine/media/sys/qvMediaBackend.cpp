/*
 * Starts the window layer a host chose and, only once that runs, sets its dialog provider;
 * cleaning shuts the layer down.
 */
#include "qvMediaBackend.h"

#include "qvDebug.h"

int qvMediaBackendsInit(const QVMediaBackends& choice)
{
    if (!qvOsGuiInit(choice.gui)) {
        qvDebugOut("Media: the window layer did not start");
        return 0;
    }
    qvDebugOut("Media: window layer %s", qvOsGuiBackendName());
    qvOsGuiDialogSetProvider(choice.dialogs);
    return 1;
}

void qvMediaBackendsClean()
{
    qvOsGuiShutdown();
}
