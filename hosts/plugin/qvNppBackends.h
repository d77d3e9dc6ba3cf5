// The process's media backends, chosen when NP_Initialize starts the
// system layer. The plug-in leaves the product's choice (X11 when a display
// opens, ALSA, V4L2, zenity dialogs); the lab build of the plug-in
// (tools/npplab) links its own choice in place of qvNppBackends.cpp.
// Threads: the browser's plug-in thread, inside NP_Initialize and
// NP_Shutdown.
#pragma once
#include "qvMediaBackend.h"

// Fills the window and dialog choice and starts any device backends of its
// own. false fails NP_Initialize.
bool qvNppChooseBackends(QVMediaBackends* backends);
// Releases what qvNppChooseBackends made (after the system layer stopped).
void qvNppReleaseBackends();
