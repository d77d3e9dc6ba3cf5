// One plug-in instance's state behind its scriptable object: the option
// texts and callbacks the page sets, the engine module Start makes, the
// window the engine draws into, and the delivery of the engine's events to
// the page's callbacks on the browser's plug-in thread.
//
// Files: CQVNppClass.cpp (the script interface: methods, properties, the
// capture command), CQVNppClassStart.cpp (Start, Stop, the Control
// options, calls that the page interrupts), CQVNppClassEvent.cpp (posting
// and serving events, the callbacks, mouse actions, the capture report, the
// update prompt), CQVNppClassWnd.cpp (the window: attaching, its procedure,
// the windowless drawing and input).
//
// The window. A windowed browser (NPWindowTypeWindow) gives an X window:
// the instance fills it with a child window of the window layer. A
// windowless browser (QtWebKit; NPWindowTypeDrawable) draws the plug-in
// itself: the instance keeps a hidden window of the layer of the area's
// size, the engine draws into its surface, and the instance copies the
// surface into the browser's drawable when the browser asks (GraphicsExpose)
// and asks for a repaint when the surface changed. Either window is
// registered with the system object (param: this instance) and runs
// qvNppWndProc; the browser's own X events of a windowless area become that
// window's mouse messages.
//
// Delivery of engine events (0x0C00, and the update checker's 0x0C01):
// window mode (a window given by a windowed browser, PumpMessage 0) posts
// the message to the layer window; queue mode (otherwise, always in a
// windowless browser) appends it to the pending list and asks the browser
// for one plug-in thread call per message (qvNppAsyncCall), which serves
// the oldest. Both keep post order. An 0x0C00 carries the serial of the
// module that posted it, so a message of a module that is gone is dropped.
//
// Calls the page interrupts: the page's callbacks run inside the plug-in's
// own calls (an async call, the window procedure, a browser event). While
// such a call runs (m_depth > 0), what would free code on its stack waits
// until the outermost call returns: a stopped engine module is kept
// (retired, its posts refused) and a deallocated object is freed then.
// NPP_Destroy forgets the browser instance at once, so no browser call is
// made with it afterwards.
//
// Threads and locks: every entry runs on the browser's plug-in thread,
// except PostMsg (engine threads, the update checker's thread) and
// UpdateNotice (the checker's thread). m_lock guards the two message lists
// and the delivery state engine threads read (instance, window, window
// mode, PumpMessage, module serial) and the update notice's text; PostMsg
// calls the browser's thread call under it, so NPP_Destroy, which clears
// the instance under it, is never crossed. No other lock is taken under it
// except the window layer's (posting) and the browser's own.
#pragma once
#include <cstdint>
#include <vector>

#include "CQVList.h"
#include "CQVOMLHelper.h"
#include "CQVStrBuf.h"
#include "IQVOMLParser.h"
#include "IQVSys.h"
#include "qvNpapi.h"
#include "qvOsGui.h"
#include "qvOsLock.h"

class CQVNppModule;
class CQVNPPUpdate;

// Window messages between the engine and the instance.
constexpr uint32_t QV_NPP_WM_MODULE = 0x0C00;  // wParam unit index, lParam module serial
constexpr uint32_t QV_NPP_WM_UPDATE = 0x0C01;  // wParam step, lParam flag
constexpr uint32_t QV_NPP_WM_MOUSE = 0x0C02;   // wParam the mouse message, lParam its lParam
constexpr uint32_t QV_NPP_MSG_QUEUED = 0xFFFF; // placeholder of a plug-in thread call

class CQVNppClass {
public:
    // One queued message.
    struct MSG_S {
        QVListLink link; // on m_freeMsgs or m_pendingMsgs
        uint32_t message;
        uint32_t wParam;
        uint32_t lParam;
    };

    CQVNppClass(NPP instance, NPObject* object);
    virtual ~CQVNppClass();
    CQVNppClass(const CQVNppClass&) = delete;
    CQVNppClass& operator=(const CQVNppClass&) = delete;

    // ---- script interface (CQVNppClass.cpp) ----
    bool HasMethod(NPIdentifier name);
    bool Invoke(NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result);
    bool HasProperty(NPIdentifier name);
    bool SetProperty(NPIdentifier name, const NPVariant* value);

    // ---- start and stop (CQVNppClassStart.cpp) ----
    int Start();
    // Detaches the window, releases the callbacks, stops the engine module,
    // releases the parser and drops queued events. The browser instance is
    // kept (a failed Start leaves the object usable until NPP_Destroy).
    void Stop();
    // NPP_Destroy: Stop, then forget the browser instance.
    void Destroy();
    // The object's deallocate: Stop, leave the live instances, and free the
    // object now or, inside an interrupted call, when it returns.
    void Deallocate();
    // Applies the Control option text: 1, or 0 (keys applied before the
    // failing step stay applied).
    int ApplyControl(const char* control);
    // Marks a call of the browser into the instance that may reach the
    // page; Leave may free the object (nothing may use it afterwards).
    void Enter() { ++m_depth; }
    void Leave();

    // ---- events (CQVNppClassEvent.cpp) ----
    // Any thread: 1 when posted or queued, 0 when the instance is gone, the
    // module no longer current, the window refused or memory ran out.
    int PostMsg(uint32_t message, uint32_t wParam, uint32_t lParam);
    // A plug-in thread call, or a window message: serves one message.
    void OnMsg(uint32_t message, uint32_t wParam, uint32_t lParam);
    // The page's callbacks with the plug-in's return conventions.
    int FireExtRequest(const char* object, uint32_t method, const char* data, uint32_t handle,
                       const char* peer);
    int FireReply(const char* object, int32_t error, const char* data, const char* param);
    void MouseAction(const char* action, int32_t x, int32_t y);
    // A finished screen capture of this instance (the system object).
    void ReportCapPath(const char* path);
    // The update checker's notice (its thread): kept, then posted as 0x0C01.
    void UpdateNotice(uint32_t step, uint32_t flag, const char* text);
    void OnUpdateMessage(uint32_t step, uint32_t flag);

    // ---- window (CQVNppClassWnd.cpp) ----
    void SetWnd(const NPWindow* window);
    intptr_t OnWndMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);
    // A windowless area's X event (NPP_HandleEvent): 1 when handled.
    int16_t HandleEvent(void* xevent);

    // ---- views (the object's entries and tests) ----
    NPP Instance();
    NPObject* Object() const { return m_object; }
    uint64_t Serial() const { return m_serial; }
    QVOsWnd Window() const { return m_wnd; }
    uint32_t SysWindow() const { return m_sysWnd; }
    uint32_t PumpMessageFlag();
    CQVNppModule* Module() const { return m_module; }

private:
    // The result kinds of the methods.
    enum class Result {
        String,
        Int32,
        Void,
    };
    struct Method;
    static const Method* FindMethod(const char* name);
    bool InvokeMethod(const Method& method, const NPVariant* args, uint32_t count,
                      NPVariant* result);
    void CallOml(const Method& method, const char* const* texts, const int32_t* ints,
                 NPVariant* result);
    void CallObject(const Method& method, const char* const* texts, const int32_t* ints,
                    NPVariant* result);
    void UtilCmd(const char* command, const char* param, NPVariant* result);
    void UtilGetWndRect(NPVariant* result);
    CQVStrBuf CmdCapScreen(const char* param);
    int CallPage(NPObject* function, NPVariant* args, uint32_t count, int32_t def);
    int StartModule();
    void UpdateStart(uint32_t flag);
    void UpdateEnd();
    // Stops the engine module (kept until the outermost call returns when
    // one runs), releases the parser and drops the module's queued events.
    void StopEngine();
    void CleanRetired();
    void FreeMessages();
    bool WindowMode() const;
    bool TakePending(MSG_S* out);
    int AttachWindow(const NPWindow& window);
    void DetachWindow();
    bool ClickIsDouble(intptr_t lParam);

    NPP m_npp;
    NPObject* m_object; // the scriptable object this state belongs to
    uint64_t m_serial = 0;
    IQVSys* m_sys;
    uint32_t m_pumpMessage = 0;
    uint32_t m_sysWnd = 0;
    QVOsWnd m_wnd = 0; // the layer window the engine draws into
    QVOsWndProc m_prevProc = nullptr;
    bool m_windowed = false;    // m_wnd fills a window the browser gave
    uintptr_t m_browserWnd = 0; // that window
    // The windowless area: its origin in the browser's drawable, visual and
    // depth (from the browser's window record).
    int32_t m_areaX = 0;
    int32_t m_areaY = 0;
    void* m_visual = nullptr;
    uint32_t m_colorDepth = 24;
    CQVNppModule* m_module = nullptr;
    uint32_t m_moduleSerial = 0;
    std::vector<CQVNppModule*> m_retired;
    CQVOMLHelper m_oml;
    IQVOMLParser* m_parser = nullptr;
    uint32_t m_type = 0;
    CQVStrBuf m_control, m_node, m_local, m_class, m_server, m_relay;
    NPObject* m_onReply = nullptr;
    NPObject* m_onExtRequest = nullptr;
    CQVLock m_lock;
    CQVList m_freeMsgs QV_GUARDED_BY(m_lock);
    CQVList m_pendingMsgs QV_GUARDED_BY(m_lock);
    CQVNPPUpdate* m_update = nullptr;
    CQVStrBuf m_updateText QV_GUARDED_BY(m_lock);
    uint32_t m_updateStep QV_GUARDED_BY(m_lock) = 255;
    uint32_t m_updateFlag QV_GUARDED_BY(m_lock) = 255;
    // Interrupted calls (the browser's plug-in thread only).
    uint32_t m_depth = 0;
    bool m_freePending = false;
    // The last left press, for double clicks made from press timing.
    uint32_t m_lastClickMs = 0;
    intptr_t m_lastClickAt = 0;
    bool m_lastClickOpen = false;
};

// The scriptable object: the browser's header, then the instance state.
struct CQVNppObject {
    NPObject header;
    CQVNppClass cls;
    CQVNppObject(NPP instance, NPClass* aClass) : header{aClass, 0}, cls(instance, &header) { }
};

// The window procedure of an instance's window.
intptr_t qvNppWndProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
