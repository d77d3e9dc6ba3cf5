// The browser's function table, kept by NP_Initialize, and the calls into
// the browser that the plug-in makes through it. Every call checks that the
// browser gave the entry; a missing one answers as a failure.
//
// Threads: the browser's plug-in thread, except qvNpnAsyncCall (any thread,
// as the interface allows). The table is set before any instance exists
// and cleared by NP_Shutdown after the last one is gone.
#pragma once
#include <cstdint>
#include <string>

#include "qvNpapi.h"

// Keeps the browser's table (null forgets it).
void qvNpnSetTable(const NPNetscapeFuncs* table);
const NPNetscapeFuncs* qvNpnTable();

void* qvNpnMemAlloc(uint32_t size);
void qvNpnMemFree(void* ptr);
// The identifier's UTF-8 name (free it with qvNpnMemFree), null when it has
// none.
NPUTF8* qvNpnUTF8FromIdentifier(NPIdentifier identifier);
NPObject* qvNpnCreateObject(NPP npp, NPClass* aClass);
NPObject* qvNpnRetainObject(NPObject* object);
void qvNpnReleaseObject(NPObject* object);
bool qvNpnInvokeDefault(NPP npp, NPObject* object, const NPVariant* args, uint32_t count,
                        NPVariant* result);
void qvNpnReleaseVariantValue(NPVariant* variant);
// Asks the browser to run func(userData) on its plug-in thread. False when
// the browser has no such entry.
bool qvNpnAsyncCall(NPP npp, NPPluginThreadCallback func, void* userData);
void qvNpnInvalidateRect(NPP npp, NPRect* rect);
NPError qvNpnSetValue(NPP npp, NPPVariable variable, void* value);
NPError qvNpnGetValue(NPP npp, NPNVariable variable, void* value);
// The page's host name: window.location.hostname of the instance's page.
// False when the browser cannot tell (an entry missing, a step failing, a
// name that is not a string).
bool qvNpnPageHost(NPP npp, std::string* host);
