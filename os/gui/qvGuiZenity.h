// What the dialog provider's zenity dialogs share (qvOsGuiDialog.cpp):
// finding zenity, and the environment it is started with.
#pragma once
#include <string>
#include <vector>

// The zenity program when a dialog can be shown (the X11 backend runs and
// zenity is installed), else "" after a debug line that says why (from the
// caller `who`).
std::string qvGuiZenityProgram(const char* who);
// What zenity's environment gets added: a UTF-8 locale when the one the
// environment names is not installed (zenity would refuse UTF-8 texts).
std::vector<std::string> qvGuiZenityEnv();
