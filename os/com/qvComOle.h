// The embedding interfaces between a control and its container, in the
// component model's slot order: the control's IOleObject, and the
// container's client site, in-place site and container object. Types of the
// model that the layer does not build (monikers, data objects, advise sinks,
// verb enumerators, frames, palettes, messages) travel as opaque pointers:
// a control here never dereferences them and answers E_NOTIMPL.
//
// A native window (the model's HWND) is the window layer's id, carried as
// uintptr_t.
//
// IQVHostLoop is this platform's addition: on Windows every window of a
// thread is served by the one message loop of the system; here a control
// module carries its own window layer, so the container lends its loop: it
// watches a descriptor the control gives and calls the control back on its
// own thread when the descriptor is readable. A container answers
// QueryInterface for it on its client site.
//
// Threads: every call on these interfaces happens on the container's
// thread (the thread that created the control).
#pragma once
#include <cstdint>

#include "qvComBase.h"

struct RECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};
struct SIZEL {
    int32_t cx;
    int32_t cy;
};

constexpr GUID IID_IOleObject = {0x00000112, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID IID_IOleWindow = {0x00000114, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID IID_IOleClientSite = {0x00000118, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID IID_IOleInPlaceSite = {0x00000119, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID IID_IOleContainer = {0x0000011B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The page's document (a dispatch interface: its "location" property is an
// object whose "hostname" property is the page's host name).
constexpr GUID IID_IHTMLDocument2 = {
    0x332C4425, 0x26CB, 0x11D0, {0xB4, 0x83, 0x00, 0xC0, 0x4F, 0xD9, 0x01, 0x19}};
constexpr GUID IID_IQVHostLoop = {
    0xEDECF633, 0xCF89, 0x443E, {0xA4, 0x67, 0xFF, 0xAF, 0xC7, 0x46, 0xB0, 0xCA}};

constexpr int32_t OLEIVERB_SHOW = -1;
constexpr int32_t OLEIVERB_INPLACEACTIVATE = -5;
constexpr uint32_t OLECLOSE_SAVEIFDIRTY = 0;
constexpr uint32_t OLECLOSE_NOSAVE = 1;
constexpr uint32_t DVASPECT_CONTENT = 1;
constexpr uint32_t OLEMISC_RECOMPOSEONRESIZE = 0x1;
constexpr uint32_t OLEMISC_CANTLINKINSIDE = 0x10;
constexpr uint32_t OLEMISC_INSIDEOUT = 0x80;
constexpr uint32_t OLEMISC_ACTIVATEWHENVISIBLE = 0x100;
constexpr uint32_t OLEMISC_SETCLIENTSITEFIRST = 0x20000;

class IOleContainer;

class IOleWindow : public IUnknown {
public:
    virtual HRESULT GetWindow(uintptr_t* window) = 0;
    virtual HRESULT ContextSensitiveHelp(int32_t enterMode) = 0;

protected:
    ~IOleWindow() = default;
};

class IOleInPlaceSite : public IOleWindow {
public:
    virtual HRESULT CanInPlaceActivate() = 0;
    virtual HRESULT OnInPlaceActivate() = 0;
    virtual HRESULT OnUIActivate() = 0;
    virtual HRESULT GetWindowContext(void** frame, void** document, RECT* position, RECT* clip,
                                     void* frameInfo) = 0;
    virtual HRESULT Scroll(SIZEL extent) = 0;
    virtual HRESULT OnUIDeactivate(int32_t undoable) = 0;
    virtual HRESULT OnInPlaceDeactivate() = 0;
    virtual HRESULT DiscardUndoState() = 0;
    virtual HRESULT DeactivateAndUndo() = 0;
    virtual HRESULT OnPosRectChange(const RECT* position) = 0;

protected:
    ~IOleInPlaceSite() = default;
};

class IOleClientSite : public IUnknown {
public:
    virtual HRESULT SaveObject() = 0;
    virtual HRESULT GetMoniker(uint32_t assign, uint32_t which, void** moniker) = 0;
    virtual HRESULT GetContainer(IOleContainer** container) = 0;
    virtual HRESULT ShowObject() = 0;
    virtual HRESULT OnShowWindow(int32_t show) = 0;
    virtual HRESULT RequestNewObjectLayout() = 0;

protected:
    ~IOleClientSite() = default;
};

// IParseDisplayName's one slot, then IOleContainer's two.
class IOleContainer : public IUnknown {
public:
    virtual HRESULT ParseDisplayName(void* bindContext, LPOLESTR name, uint32_t* eaten,
                                     void** moniker) = 0;
    virtual HRESULT EnumObjects(uint32_t flags, void** enumerator) = 0;
    virtual HRESULT LockContainer(int32_t lock) = 0;

protected:
    ~IOleContainer() = default;
};

class IOleObject : public IUnknown {
public:
    virtual HRESULT SetClientSite(IOleClientSite* site) = 0;
    virtual HRESULT GetClientSite(IOleClientSite** site) = 0;
    virtual HRESULT SetHostNames(const OLECHAR* application, const OLECHAR* object) = 0;
    virtual HRESULT Close(uint32_t saveOption) = 0;
    virtual HRESULT SetMoniker(uint32_t which, void* moniker) = 0;
    virtual HRESULT GetMoniker(uint32_t assign, uint32_t which, void** moniker) = 0;
    virtual HRESULT InitFromData(void* dataObject, int32_t creation, uint32_t reserved) = 0;
    virtual HRESULT GetClipboardData(uint32_t reserved, void** dataObject) = 0;
    // parentWindow is a native window; position the rectangle in it.
    virtual HRESULT DoVerb(int32_t verb, void* message, IOleClientSite* site, int32_t index,
                           uintptr_t parentWindow, const RECT* position) = 0;
    virtual HRESULT EnumVerbs(void** enumerator) = 0;
    virtual HRESULT Update() = 0;
    virtual HRESULT IsUpToDate() = 0;
    virtual HRESULT GetUserClassID(CLSID* clsid) = 0;
    virtual HRESULT GetUserType(uint32_t form, LPOLESTR* type) = 0;
    virtual HRESULT SetExtent(uint32_t aspect, SIZEL* size) = 0;
    virtual HRESULT GetExtent(uint32_t aspect, SIZEL* size) = 0;
    virtual HRESULT Advise(void* sink, uint32_t* connection) = 0;
    virtual HRESULT Unadvise(uint32_t connection) = 0;
    virtual HRESULT EnumAdvise(void** enumerator) = 0;
    virtual HRESULT GetMiscStatus(uint32_t aspect, uint32_t* status) = 0;
    virtual HRESULT SetColorScheme(void* palette) = 0;

protected:
    ~IOleObject() = default;
};

// Called on the container's thread when a watched descriptor is readable.
class IQVHostLoopSink {
public:
    virtual void OnReady(int fd) = 0;

protected:
    ~IQVHostLoopSink() = default;
};

class IQVHostLoop : public IUnknown {
public:
    // Watches fd until Unwatch with the same pair; the sink must stay valid
    // until then. A descriptor may be watched by several sinks.
    virtual HRESULT Watch(int fd, IQVHostLoopSink* sink) = 0;
    virtual HRESULT Unwatch(int fd, IQVHostLoopSink* sink) = 0;

protected:
    ~IQVHostLoop() = default;
};
