// The classic browser plug-in interface as this plug-in and the project's
// test browser speak it on Linux x86-64 (LP64): its types, the plug-in's
// and the browser's function tables, and the values used here. Declared by
// the project from the interface's published layout; the sizes and offsets
// that a browser relies on are pinned below, so a slip in a declaration
// fails the build.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

// Errors and reasons are 16 bits wide on both sides of the interface; a wider type would change
// the signatures of the table entries.
typedef int16_t NPError;
typedef int16_t NPReason;
typedef unsigned char NPBool;
typedef char NPUTF8;
typedef char* NPMIMEType;
// An opaque handle that the browser makes from a name or an integer. Equal names give equal
// handles, so they can be compared as pointers.
typedef void* NPIdentifier;

// Results of the entry points.
constexpr NPError NPERR_NO_ERROR = 0;
constexpr NPError NPERR_GENERIC_ERROR = 1;
constexpr NPError NPERR_INVALID_INSTANCE_ERROR = 2;
constexpr NPError NPERR_INVALID_FUNCTABLE_ERROR = 3;
constexpr NPError NPERR_OUT_OF_MEMORY_ERROR = 5;
constexpr NPError NPERR_INVALID_PARAM = 9;

// Stream types of NPP_NewStream.
constexpr uint16_t NP_NORMAL = 1;
// The plug-in picks one of these values and stores it through the stype argument of newstream.
constexpr uint16_t NP_SEEK = 2;
constexpr uint16_t NP_ASFILE = 3;
constexpr uint16_t NP_ASFILEONLY = 4;

// One plug-in instance: pdata is the plug-in's, ndata the browser's.
struct NPP_t {
    // Each side writes only its own pointer. The NPP address itself identifies the instance in
    // later calls.
    void* pdata;
    void* ndata;
};
typedef NPP_t* NPP;

// Vertical comes before horizontal, and right and bottom are edges rather than sizes: the width is
// right minus left. The 16-bit fields limit an edge to 65535.
struct NPRect {
    uint16_t top;
    uint16_t left;
    uint16_t bottom;
    uint16_t right;
};

enum NPWindowType {
    NPWindowTypeWindow = 1,   // window: an X window id
    NPWindowTypeDrawable = 2, // windowless: drawn through GraphicsExpose
};

// The pointer takes 8 bytes, the four numbers 16 and the clip 8, which puts ws_info at 32 and type
// at 40; four bytes of padding complete the 48.
struct NPWindow {
    // For a windowed instance the id is carried in the pointer's bits and must be cast back, not
    // followed.
    void* window; // X window id (windowed), or a drawable / null (windowless)
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
    NPRect clipRect;
    void* ws_info; // NPSetWindowCallbackStruct*
    NPWindowType type;
};

// What ws_info points to on X11 (Display*, Visual*, Colormap).
struct NPSetWindowCallbackStruct {
    // Four bytes of padding follow this field, because display needs 8-byte alignment.
    int32_t type;
    void* display;
    void* visual;
    // An X resource id, which Xlib declares as unsigned long and which therefore takes 8 bytes
    // here.
    unsigned long colormap;
    unsigned int depth;
};

// Opaque records of entries this plug-in does not read.
struct NPSavedData;
// Incomplete types are enough, since the entries only pass pointers to them.
struct NPStream;
struct NPPrint;

// The length counts bytes, not characters, and is the only reliable end of the text: a terminating
// zero is not promised.
struct NPString {
    const NPUTF8* UTF8Characters;
    uint32_t UTF8Length;
};

// These values select the member of NPVariant's union that may be read. Void and Null have no
// member.
enum NPVariantType {
    NPVariantType_Void = 0,
    NPVariantType_Null = 1,
    NPVariantType_Bool = 2,
    NPVariantType_Int32 = 3,
    NPVariantType_Double = 4,
    NPVariantType_String = 5,
    NPVariantType_Object = 6,
};

struct NPObject;

// The 4-byte tag is padded to 8 and the largest member, NPString, takes 16, making 24. A string or
// object received as a result belongs to the receiver, who gives it up through
// releasevariantvalue.
struct NPVariant {
    NPVariantType type;
    union {
        bool boolValue;
        int32_t intValue;
        double doubleValue;
        NPString stringValue;
        NPObject* objectValue;
    } value;
};

// Declared ahead because NPObject points to its class while the class's functions take NPObject
// pointers.
struct NPClass;

// The header of every scriptable object; the class's allocate makes the
// whole block, the browser keeps the count.
struct NPObject {
    // A plug-in's own object type has to begin with this header, so that the same address serves
    // as both NPObject and the larger type.
    NPClass* _class;
    // Change it through retainobject and releaseobject: the release that reaches zero is what
    // leads to deallocate.
    uint32_t referenceCount;
};

typedef NPObject* (*NPAllocateFunctionPtr)(NPP npp, NPClass* aClass);
typedef void (*NPDeallocateFunctionPtr)(NPObject* npobj);
// Called when the instance goes away while the object may still be referenced; deallocate follows
// separately.
typedef void (*NPInvalidateFunctionPtr)(NPObject* npobj);
typedef bool (*NPHasMethodFunctionPtr)(NPObject* npobj, NPIdentifier name);
// The arguments stay the caller's, while result is filled by the callee. False reports that the
// call failed.
typedef bool (*NPInvokeFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* args,
                                    uint32_t argCount, NPVariant* result);
// Used when the object itself is called like a function, so there is no method name.
typedef bool (*NPInvokeDefaultFunctionPtr)(NPObject* npobj, const NPVariant* args,
                                           uint32_t argCount, NPVariant* result);
typedef bool (*NPHasPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPGetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, NPVariant* result);
typedef bool (*NPSetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name,
                                         const NPVariant* value);
typedef bool (*NPRemovePropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
// The callee allocates the array with the browser's memalloc and the caller frees it with memfree.
typedef bool (*NPEnumerationFunctionPtr)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
typedef bool (*NPConstructFunctionPtr)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                       NPVariant* result);

// The version tells the browser how far the class table reaches: enumerate needs at least 2 and
// construct 3.
constexpr uint32_t NP_CLASS_STRUCT_VERSION = 3;

// The version is padded to 8 bytes and twelve pointers follow, giving 104 bytes with construct at
// 96. Functions are found by position, so the order must not change.
struct NPClass {
    uint32_t structVersion;
    NPAllocateFunctionPtr allocate;
    NPDeallocateFunctionPtr deallocate;
    NPInvalidateFunctionPtr invalidate;
    NPHasMethodFunctionPtr hasMethod;
    NPInvokeFunctionPtr invoke;
    NPInvokeDefaultFunctionPtr invokeDefault;
    NPHasPropertyFunctionPtr hasProperty;
    NPGetPropertyFunctionPtr getProperty;
    NPSetPropertyFunctionPtr setProperty;
    NPRemovePropertyFunctionPtr removeProperty;
    NPEnumerationFunctionPtr enumerate;
    NPConstructFunctionPtr construct;
};

// Variables the browser asks of the plug-in (NPP_GetValue, NP_GetValue).
enum NPPVariable {
    // The variable decides what the untyped value pointer refers to: a string pointer for the
    // names, a boolean for the Bool entries, an object pointer for the scriptable object.
    NPPVpluginNameString = 1,
    NPPVpluginDescriptionString = 2,
    NPPVpluginWindowBool = 3,
    NPPVpluginTransparentBool = 4,
    NPPVpluginNeedsXEmbed = 14,
    NPPVpluginScriptableNPObject = 15,
};

// Variables the plug-in asks of the browser (NPN_GetValue).
enum NPNVariable {
    NPNVxDisplay = 1,
    NPNVxtAppContext = 2,
    NPNVnetscapeWindow = 3,
    // The high bit belongs to the value, so this is 0x1000000D and does not compare equal to 13.
    NPNVToolkit = 13 | 0x10000000,
    NPNVSupportsXEmbedBool = 14,
    // The object arrives with a reference for the caller, which has to release it, as
    // qvNpnPageHost does.
    NPNVWindowNPObject = 15,
    NPNVSupportsWindowless = 17,
};

enum NPFocusDirection {
    NPFocusNext = 0,
    NPFocusPrevious = 1,
};

typedef void (*NPPluginThreadCallback)(void* userData);
// A browser entry this plug-in never calls: kept as a slot of the table.
typedef void (*NPNUnusedFuncPtr)(void);

// The plug-in's entries, filled by the plug-in (NP_Initialize on Linux).
struct NPPluginFuncs {
    // Two 16-bit fields and four bytes of padding precede the first entry at offset 8.
    uint16_t size;
    uint16_t version;
    // argn and argv run in parallel: entry i of one names the attribute whose value is entry i of
    // the other, for i below argc.
    NPError (*newp)(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc, char* argn[],
                    char* argv[], NPSavedData* saved);
    NPError (*destroy)(NPP instance, NPSavedData** save);
    NPError (*setwindow)(NPP instance, NPWindow* window);
    NPError (*newstream)(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                         uint16_t* stype);
    NPError (*destroystream)(NPP instance, NPStream* stream, NPReason reason);
    void (*asfile)(NPP instance, NPStream* stream, const char* fname);
    // The answer limits how many bytes the browser offers in the next write; write itself returns
    // how many it took.
    int32_t (*writeready)(NPP instance, NPStream* stream);
    int32_t (*write)(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer);
    void (*print)(NPP instance, NPPrint* platformPrint);
    // On X11 the argument points to an XEvent. A nonzero result means the event was handled.
    int16_t (*event)(NPP instance, void* event);
    void (*urlnotify)(NPP instance, const char* url, NPReason reason, void* notifyData);
    // A data pointer among functions. It is as wide as they are, and removing it would shift
    // getvalue from 104 to 96.
    void* javaClass;
    // The variable enums are crosswise in the two tables: here getvalue takes the plug-in's
    // variables and setvalue the browser's, while NPNetscapeFuncs has them the other way round.
    NPError (*getvalue)(NPP instance, NPPVariable variable, void* value);
    NPError (*setvalue)(NPP instance, NPNVariable variable, void* value);
    NPBool (*gotfocus)(NPP instance, NPFocusDirection direction);
    void (*lostfocus)(NPP instance);
    void (*urlredirectnotify)(NPP instance, const char* url, int32_t status, void* notifyData);
    NPError (*clearsitedata)(const char* site, uint64_t flags, uint64_t maxAge);
    char** (*getsiteswithdata)(void);
    void (*didComposite)(NPP instance);
};

// The browser's entries, handed to NP_Initialize.
struct NPNetscapeFuncs {
    uint16_t size;
    uint16_t version;
    // Eight unused slots from here to uagent put memalloc at 8 + 64 = 72; dropping one would make
    // the later entries call the wrong functions.
    NPNUnusedFuncPtr geturl;
    NPNUnusedFuncPtr posturl;
    NPNUnusedFuncPtr requestread;
    NPNUnusedFuncPtr newstream;
    NPNUnusedFuncPtr write;
    NPNUnusedFuncPtr destroystream;
    NPNUnusedFuncPtr status;
    NPNUnusedFuncPtr uagent;
    // Memory whose ownership crosses the interface has to come from this allocator, because the
    // other side frees it with memfree.
    void* (*memalloc)(uint32_t size);
    void (*memfree)(void* ptr);
    NPNUnusedFuncPtr memflush;
    NPNUnusedFuncPtr reloadplugins;
    NPNUnusedFuncPtr getJavaEnv;
    NPNUnusedFuncPtr getJavaPeer;
    NPNUnusedFuncPtr geturlnotify;
    NPNUnusedFuncPtr posturlnotify;
    NPError (*getvalue)(NPP instance, NPNVariable variable, void* value);
    NPError (*setvalue)(NPP instance, NPPVariable variable, void* value);
    void (*invalidaterect)(NPP instance, NPRect* rect);
    NPNUnusedFuncPtr invalidateregion;
    NPNUnusedFuncPtr forceredraw;
    NPIdentifier (*getstringidentifier)(const NPUTF8* name);
    void (*getstringidentifiers)(const NPUTF8** names, int32_t nameCount,
                                 NPIdentifier* identifiers);
    NPIdentifier (*getintidentifier)(int32_t intid);
    bool (*identifierisstring)(NPIdentifier identifier);
    // The caller owns the returned text and frees it with memfree.
    NPUTF8* (*utf8fromidentifier)(NPIdentifier identifier);
    int32_t (*intfromidentifier)(NPIdentifier identifier);
    // Runs the class's allocate and returns the object with one reference, held by the caller.
    NPObject* (*createobject)(NPP npp, NPClass* aClass);
    NPObject* (*retainobject)(NPObject* obj);
    void (*releaseobject)(NPObject* obj);
    bool (*invoke)(NPP npp, NPObject* obj, NPIdentifier methodName, const NPVariant* args,
                   uint32_t argCount, NPVariant* result);
    bool (*invokeDefault)(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount,
                          NPVariant* result);
    bool (*evaluate)(NPP npp, NPObject* obj, NPString* script, NPVariant* result);
    bool (*getproperty)(NPP npp, NPObject* obj, NPIdentifier propertyName, NPVariant* result);
    bool (*setproperty)(NPP npp, NPObject* obj, NPIdentifier propertyName, const NPVariant* value);
    bool (*removeproperty)(NPP npp, NPObject* obj, NPIdentifier propertyName);
    bool (*hasproperty)(NPP npp, NPObject* obj, NPIdentifier propertyName);
    bool (*hasmethod)(NPP npp, NPObject* obj, NPIdentifier methodName);
    void (*releasevariantvalue)(NPVariant* variant);
    void (*setexception)(NPObject* obj, const NPUTF8* message);
    void (*pushpopupsenabledstate)(NPP npp, NPBool enabled);
    void (*poppopupsenabledstate)(NPP npp);
    bool (*enumerate)(NPP npp, NPObject* obj, NPIdentifier** identifier, uint32_t* count);
    // The one entry meant for calls from other threads: it queues func, which later runs on the
    // plug-in thread.
    void (*pluginthreadasynccall)(NPP instance, NPPluginThreadCallback func, void* userData);
    bool (*construct)(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount,
                      NPVariant* result);
    NPNUnusedFuncPtr getvalueforurl;
    NPNUnusedFuncPtr setvalueforurl;
    NPNUnusedFuncPtr getauthenticationinfo;
    NPNUnusedFuncPtr scheduletimer;
    NPNUnusedFuncPtr unscheduletimer;
    NPNUnusedFuncPtr popupcontextmenu;
    NPNUnusedFuncPtr convertpoint;
    NPNUnusedFuncPtr handleevent;
    NPNUnusedFuncPtr unfocusinstance;
    NPNUnusedFuncPtr urlredirectresponse;
};

// The Linux exports of a plug-in.
typedef NPError (*NP_InitializeFunc)(NPNetscapeFuncs* browser, NPPluginFuncs* plugin);
typedef NPError (*NP_ShutdownFunc)(void);
typedef const char* (*NP_GetMIMEDescriptionFunc)(void);
typedef NPError (*NP_GetValueFunc)(void* future, NPPVariable variable, void* value);

} // extern "C"

// The layout a browser relies on.
static_assert(sizeof(void*) == 8, "declared for LP64");
// The asserts check positions as well as totals, since two swapped members of equal size would
// leave the total unchanged.
static_assert(sizeof(NPP_t) == 16);
static_assert(sizeof(NPRect) == 8);
static_assert(sizeof(NPWindow) == 48 && offsetof(NPWindow, ws_info) == 32 &&
              offsetof(NPWindow, type) == 40);
static_assert(sizeof(NPString) == 16);
static_assert(sizeof(NPVariant) == 24 && offsetof(NPVariant, value) == 8);
static_assert(sizeof(NPObject) == 16);
static_assert(sizeof(NPClass) == 104 && offsetof(NPClass, construct) == 96);
static_assert(offsetof(NPPluginFuncs, newp) == 8 && offsetof(NPPluginFuncs, getvalue) == 104 &&
              offsetof(NPPluginFuncs, setvalue) == 112 &&
              offsetof(NPPluginFuncs, getsiteswithdata) == 152 && sizeof(NPPluginFuncs) == 168);
// The pinned entries are spread through the table, so a slot lost or added between two of them
// shows up near the mistake. The total is 8 + 55 * 8 = 448.
static_assert(offsetof(NPNetscapeFuncs, memalloc) == 72 &&
              offsetof(NPNetscapeFuncs, getvalue) == 136 &&
              offsetof(NPNetscapeFuncs, invalidaterect) == 152 &&
              offsetof(NPNetscapeFuncs, getstringidentifier) == 176 &&
              offsetof(NPNetscapeFuncs, createobject) == 224 &&
              offsetof(NPNetscapeFuncs, invokeDefault) == 256 &&
              offsetof(NPNetscapeFuncs, releasevariantvalue) == 312 &&
              offsetof(NPNetscapeFuncs, pluginthreadasynccall) == 352 &&
              sizeof(NPNetscapeFuncs) == 448);
