// The plug-in's class of scriptable objects and its function table: what
// the exports hand the browser. The exports themselves (NP_Initialize,
// NP_Shutdown, NP_GetMIMEDescription, NP_GetValue) are the library's only
// symbols (npqvnpp.map).
#pragma once
#include <cstddef>
#include <cstdint>

#include "qvNpapi.h"

class CQVSysCommon;

// The function table's version.
constexpr uint16_t kNppTableVersion = 27;
// The shortest tables the plug-in works with: the browser's must reach the
// thread call, the plug-in's its last entry (setvalue).
constexpr size_t kNppBrowserTableMin = offsetof(NPNetscapeFuncs, pluginthreadasynccall) + 8;
constexpr size_t kNppPluginTableMin = offsetof(NPPluginFuncs, setvalue) + 8;

// The NPClass of the scriptable object (structure version 3).
extern NPClass qvNppObjectClass;

// The process's system object (qvSysGet answers it): made when the library
// is loaded, destroyed when it is unloaded; a finished screen capture goes
// to the instance that asked while its window is still registered.
CQVSysCommon& qvNppSys();

// Fills the plug-in's function table, at most `size` bytes of it (the size
// the browser gave), with the size field saying how much was filled.
void qvNppFillEntryPoints(NPPluginFuncs* table, uint16_t size);
