// The process's choice of platform backends, made once by a host before
// qvSysInit: the window layer's X11 or headless backend (the audio and
// camera backends are chosen apart, devices/qvMediaBackends.h). The default is the
// product's: X11 when a display opens, else headless. Servers never call
// it; they open no window.
// Threads: both calls from the host's main thread, while no engine runs.
#pragma once
#include "qvOsGui.h"
#include "qvOsGuiDialog.h"

struct QVMediaBackends {
    QVOsGuiBackend gui = QVOsGuiBackend::Auto;
    // File dialogs: zenity when installed (with a display), scripted, none.
    QVOsDialogProvider dialogs = QVOsDialogProvider::Auto;
};

// Starts the chosen backends. 1, or 0 when one cannot start (X11 asked for
// without a display).
int qvMediaBackendsInit(const QVMediaBackends& choice);
// Stops them (every window of the layer is destroyed).
void qvMediaBackendsClean();
