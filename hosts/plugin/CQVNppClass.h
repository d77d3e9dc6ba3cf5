// One plug-in instance behind its scriptable object: the binding of the
// page core (hosts/common, CQVPageCore.h) to the browser's plug-in
// interface. It turns the browser's script values into the core's UTF-8
// texts and integers and back (write-only properties, argument counts that
// must match), calls the page's functions with the plug-in's conventions,
// and owns the instance's parts:
//   - the page core (vocabulary, options, engine, capture, update prompt);
//   - the delivery of the core's messages to the browser's plug-in thread
//     (CQVNppDelivery.h);
//   - the window (CQVNppWindow.h);
//   - the page's two functions, one reference held on each.
//
// Calls the page interrupts: the page's functions run inside the plug-in's
// own calls (a plug-in thread call, the window procedure, a browser
// event). While such a call runs (the core's depth above 0), what would
// free code on its stack waits until the outermost call returns: a stopped
// engine module is kept (retired, its posts refused) and a deallocated
// object is freed then. NPP_Destroy forgets the browser instance at once,
// so no browser call is made with it afterwards.
//
// Files: CQVNppClass.cpp (the script interface), CQVNppClassStart.cpp
// (Start, Stop, NPP_Destroy and deallocate, the binding's Start steps),
// CQVNppClassEvent.cpp (the page's functions, serving messages).
//
// Threads: every entry on the browser's plug-in thread, except PostToPage
// (engine threads, the update checker's thread).
#pragma once
#include <cstdint>
#include <string>

#include "CQVNppDelivery.h"
#include "CQVNppWindow.h"
#include "CQVPageCore.h"
#include "qvNpapi.h"

class CQVNppClass final : public IQVPageBinding {
public:
    CQVNppClass(NPP instance, NPObject* object);
    ~CQVNppClass();
    CQVNppClass(const CQVNppClass&) = delete;
    CQVNppClass& operator=(const CQVNppClass&) = delete;

    // ---- script interface (CQVNppClass.cpp) ----
    bool HasMethod(NPIdentifier name);
    bool Invoke(NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result);
    bool HasProperty(NPIdentifier name);
    bool SetProperty(NPIdentifier name, const NPVariant* value);

    // ---- life (CQVNppClassStart.cpp) ----
    int Start();
    // Detaches the window, releases the callbacks, ends the capture, the
    // engine and the update checker, and drops queued events. The browser
    // instance is kept (a failed Start leaves the object usable until
    // NPP_Destroy).
    void Stop();
    // NPP_Destroy: Stop, then forget the browser instance.
    void Destroy();
    // The object's deallocate: Stop, leave the live instances, and free the
    // object now or, inside an interrupted call, when it returns.
    void Deallocate();
    // A call of the browser into the instance that may reach the page
    // (CQVNppCall pairs them); Leave may free the object (nothing may use
    // it afterwards).
    void Enter() { m_page.Engine().Enter(); }
    void Leave();

    // ---- events (CQVNppClassEvent.cpp) ----
    // A plug-in thread call (kQueued: the oldest queued message), or a
    // window message.
    void OnMsg(uint32_t message, uint32_t wParam, uint32_t lParam);
    // NPP_SetWindow (null: detach).
    void SetWnd(const NPWindow* window);
    // A finished screen capture of this instance (the system object).
    void ReportCapture(const char* path) { m_page.ReportCapture(path); }

    // ---- IQVPageBinding ----
    int PostToPage(uint32_t message, uint32_t wParam, uint32_t lParam) override;
    int CallExtRequest(const char* object, uint32_t method, const char* data, uint32_t handle,
                       const char* peer) override;
    int CallReply(const char* object, int32_t error, const char* data, const char* param) override;
    int StartPage() override { return Start(); }
    std::string WndRect() override { return m_window.Rect(); }
    int PumpMessage(uint32_t) override { return 0; }
    bool HostCommand(const char*, const char*, std::string*) override { return false; }
    int ApplyHostOptions(const char* control) override;
    bool ClientText(std::string* text) override;
    CQVSysCommon* System() override;
    uintptr_t SysParam() override { return reinterpret_cast<uintptr_t>(this); }
    // The browser's window (NPNVnetscapeWindow), else the instance's own.
    uintptr_t PageWindow() override;
    QVPagePromptTexts PromptTexts(bool chinese) override;
    std::string DeviceHost() override;

    // ---- parts ----
    CQVPageCore& Page() { return m_page; }
    CQVNppDelivery& Delivery() { return m_delivery; }
    CQVNppWindow& Window() { return m_window; }
    NPObject* Object() const { return m_object; }
    uint64_t Serial() const { return m_serial; }

private:
    bool InvokeMethod(const QVPageMethod& method, const NPVariant* args, uint32_t count,
                      NPVariant* result);
    int CallPage(NPObject* function, NPVariant* args, uint32_t count, int32_t def);
    void ReleaseCallbacks();

    NPObject* m_object; // the scriptable object this state belongs to
    uint64_t m_serial;
    CQVNppDelivery m_delivery;
    CQVNppWindow m_window{*this};
    NPObject* m_onReply = nullptr;
    NPObject* m_onExtRequest = nullptr;
    bool m_freePending = false;
    CQVPageCore m_page;
};

// A call of the browser into the instance for the guard's life: Enter when
// made, Leave when it ends, which may free the object (nothing may use it
// after the guard).
class CQVNppCall {
public:
    explicit CQVNppCall(CQVNppClass* cls) : m_cls(cls) { m_cls->Enter(); }
    ~CQVNppCall() { m_cls->Leave(); }
    CQVNppCall(const CQVNppCall&) = delete;
    CQVNppCall& operator=(const CQVNppCall&) = delete;

private:
    CQVNppClass* const m_cls;
};

// The scriptable object: the browser's header, then the instance state.
struct CQVNppObject {
    NPObject header;
    CQVNppClass cls;
    CQVNppObject(NPP instance, NPClass* aClass) : header{aClass, 0}, cls(instance, &header) { }
};
