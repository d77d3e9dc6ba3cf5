// The browser control: the object a page creates to reach the engine.
//
// COM identity: the object itself is the control's IUnknown and IOleObject
// (the container embeds it through them); its IDispatch (XDisp, a member
// whose QueryInterface, AddRef and Release are the control's) is the
// page's: eight properties and twenty-six methods with fixed DISPIDs
// (qvATXTypeLib.h), dispatched by the control itself (CQVATXCtrlDisp.cpp).
//
// Window: when the container gives a client site with a page window (its
// in-place site's window), the control window is made at once as a child
// of it with an empty rectangle; without one, Start makes a window of its
// own that is never shown. The window's own procedure stands for the
// class library's message map (create, paint, timers, mouse, context menu,
// menu commands, tray notices); Start subclasses it with qvATXWndProc, which
// runs the previous procedure first, then records sizes, serves engine
// reports (0x0C00) and update notices (0x0C01), and hands paint, key, scroll
// and mouse messages and every message from 0x0400 up (except 0x0C00 and
// 0x0C01) to the system object's WndDispatch, where engine window
// procedures bound to the window see them.
//
// Start (CQVATXCtrl.cpp) stops what ran, subclasses and registers the
// window, applies the Control option text and, when its Type has bit 0,
// starts an engine module with the page's host name in its client text.
// Engine reports reach the page on this thread only, in the order their
// messages were posted; the script timer (35) and mouse actions (260) call
// OnExtRequest directly; the tray, menu, idle and network events go
// through the module's queue (and are dropped without a module).
//
// Files: CQVATXCtrl.cpp (COM identity, embedding, window, Start and Stop,
// events), CQVATXCtrlDisp.cpp (the dispatch interface), CQVATXCtrlCmd.cpp
// (the Control options and the host commands).
//
// Threads: every operation runs on the container's thread, which made the
// control; engine threads reach it only through CQVATXModule::Post.
// Ownership: the container holds references; the last Release stops the
// control and frees it. The control holds one reference on each stored
// callback and on the client site.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "CQVATXTool.h"
#include "CQVOMLHelper.h"
#include "CQVStrBuf.h"
#include "IQVOMLParser.h"
#include "qvComOle.h"
#include "qvComPropPage.h"
#include "qvComVariant.h"
#include "qvOsGui.h"

class CQVATXLoop;
class CQVATXModule;

class CQVATXCtrl final : public IOleObject {
public:
    static constexpr uintptr_t kScriptTimer = 1024;
    static constexpr uint32_t kHostNameMax = 63;

    // The class factory's creation: a new control, asked for iid.
    static HRESULT Create(REFIID iid, void** object);

    // ---- IUnknown ----
    HRESULT QueryInterface(REFIID iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    // ---- IOleObject (the rest answer E_NOTIMPL) ----
    HRESULT SetClientSite(IOleClientSite* site) override;
    HRESULT GetClientSite(IOleClientSite** site) override;
    HRESULT SetHostNames(const OLECHAR*, const OLECHAR*) override { return S_OK; }
    HRESULT Close(uint32_t saveOption) override;
    HRESULT SetMoniker(uint32_t, void*) override { return E_NOTIMPL; }
    HRESULT GetMoniker(uint32_t, uint32_t, void**) override { return E_NOTIMPL; }
    HRESULT InitFromData(void*, int32_t, uint32_t) override { return E_NOTIMPL; }
    HRESULT GetClipboardData(uint32_t, void**) override { return E_NOTIMPL; }
    // OLEIVERB_SHOW and OLEIVERB_INPLACEACTIVATE place the control window
    // at the rectangle (in the page window) and show it.
    HRESULT DoVerb(int32_t verb, void* message, IOleClientSite* site, int32_t index,
                   uintptr_t parentWindow, const RECT* position) override;
    HRESULT EnumVerbs(void**) override { return E_NOTIMPL; }
    HRESULT Update() override { return S_OK; }
    HRESULT IsUpToDate() override { return S_OK; }
    HRESULT GetUserClassID(CLSID* clsid) override;
    HRESULT GetUserType(uint32_t, LPOLESTR*) override { return E_NOTIMPL; }
    HRESULT SetExtent(uint32_t, SIZEL*) override { return E_NOTIMPL; }
    HRESULT GetExtent(uint32_t, SIZEL*) override { return E_NOTIMPL; }
    HRESULT Advise(void*, uint32_t*) override { return E_NOTIMPL; }
    HRESULT Unadvise(uint32_t) override { return E_NOTIMPL; }
    HRESULT EnumAdvise(void**) override { return E_NOTIMPL; }
    HRESULT GetMiscStatus(uint32_t aspect, uint32_t* status) override;
    HRESULT SetColorScheme(void*) override { return E_NOTIMPL; }

    // ---- the page's operations (UTF-8) ----
    // Start (DISPID 28): 1 when the host (and with Type bit 0 the engine)
    // started; 0 after stopping again.
    int Start(uint32_t option);
    // Stops the engine: unsubclasses and unregisters the window, cleans the
    // tool, cleans and deletes the module, frees the parser, kills the
    // script timer; with forget the callbacks are released too.
    void Stop(bool forget);
    // PumpMessage (DISPID 32).
    int PumpMessage(uint32_t loop);
    // utilCmd (DISPID 29): the module's commands first, then the host's.
    std::string UtilCmd(const char* command, const char* param);
    // utilGetWndRect (DISPID 19).
    std::string GetWndRect();
    // Applies a Control option text (CQVATXCtrlCmd.cpp). 1 or 0.
    int ApplyControl(const char* text);

    // ---- events to the page ----
    // Invokes OnExtRequest: its answer (the number it gave; -1 for none);
    // 1 when it is missing, fails or throws.
    int FireExtRequest(const char* object, uint32_t method, const char* data, uint32_t handle,
                       const char* peer);
    // Invokes OnReply (errors are logged).
    void FireReply(const char* object, int32_t error, const char* data, const char* param);
    // A host event through the module's queue: the module's answer, 0
    // without a module.
    int HostEvent(uint32_t code, const char* data);
    // Event 260 "(Action){%s}(X){%d}(Y){%d}".
    void MouseAction(const char* action, int32_t x, int32_t y);
    // A finished screen capture: host event 32 "(Path){...}" (with a module).
    void ReportCapPath(const char* path);

    // ---- state (tests and the dispatch) ----
    CQVATXModule* Module() const { return m_module; }
    IOleClientSite* Site() const { return m_site; }
    QVOsWnd Window() const { return m_wnd; }
    QVOsWnd PageWindow() const { return m_pageWnd; }
    uint32_t SysHandle() const { return m_sysWnd; }
    uint32_t Type() const { return m_type; }
    bool Subclassed() const { return m_prevProc != nullptr; }
    uintptr_t ScriptTimer() const { return m_scriptTimer; }
    uint32_t ClientWidth() const { return m_clientWidth; }
    uint32_t ClientHeight() const { return m_clientHeight; }
    IDispatch* Dispatch() { return &m_xDisp; }
    CQVATXTool& Tool() { return m_tool; }
    // The OML parser of the host commands, from a successful Start to the
    // next Stop (null otherwise).
    IQVOMLParser* Parser() const { return m_parser; }
    bool Modified() const { return m_modified; }

    // Test seam: the window timer call that ApplyControl uses for Timer.
    static int (*s_setTimer)(QVOsWnd wnd, uintptr_t id, uint32_t periodMs);

private:
    // The control's IDispatch; its identity is the control's.
    class XDisp final : public IDispatch {
    public:
        explicit XDisp(CQVATXCtrl& ctrl) : m_ctrl(ctrl) { }
        HRESULT QueryInterface(REFIID iid, void** object) override
        {
            return m_ctrl.QueryInterface(iid, object);
        }
        uint32_t AddRef() override { return m_ctrl.AddRef(); }
        uint32_t Release() override { return m_ctrl.Release(); }
        HRESULT GetTypeInfoCount(uint32_t* count) override;
        HRESULT GetTypeInfo(uint32_t index, LCID locale, ITypeInfo** info) override;
        HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, uint32_t count, LCID locale,
                              DISPID* ids) override;
        HRESULT Invoke(DISPID id, REFIID iid, LCID locale, uint16_t flags, DISPPARAMS* params,
                       VARIANT* result, EXCEPINFO* exception, uint32_t* argError) override;

    private:
        CQVATXCtrl& m_ctrl;
    };

    // The control's ISpecifyPropertyPages: its one property page.
    class XPages final : public ISpecifyPropertyPages {
    public:
        explicit XPages(CQVATXCtrl& ctrl) : m_ctrl(ctrl) { }
        HRESULT QueryInterface(REFIID iid, void** object) override
        {
            return m_ctrl.QueryInterface(iid, object);
        }
        uint32_t AddRef() override { return m_ctrl.AddRef(); }
        uint32_t Release() override { return m_ctrl.Release(); }
        HRESULT GetPages(CAUUID* pages) override;

    private:
        CQVATXCtrl& m_ctrl;
    };

    CQVATXCtrl();
    ~CQVATXCtrl();
    CQVATXCtrl(const CQVATXCtrl&) = delete;
    CQVATXCtrl& operator=(const CQVATXCtrl&) = delete;

    // Window (CQVATXCtrl.cpp).
    bool CreateWindow();
    void DestroyWindow();
    int SubclassWnd();
    void UnsubclassWnd();
    static intptr_t BaseProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
    static intptr_t SubclassProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
    intptr_t OnBaseMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);
    void OnWndMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);
    void OnCreate();
    void OnEraseBkgnd();
    void OnTimer(uintptr_t id);
    void OnContextMenu(int32_t screenX, int32_t screenY);
    int StartEngine();
    bool PageHost(std::string* host);
    void Shutdown();
    // Invokes a page function with args (the last argument first). False
    // with *hr set when it failed, false with *threw when it threw.
    bool InvokeCallback(IDispatch* function, VARIANT* args, uint32_t count, VARIANT* result,
                        HRESULT* hr, bool* threw);
    void AttachLoop();
    void DetachLoop();
    void ReleaseSite();
    // The module's dispatch of a report; a module stopped meanwhile is
    // deleted when the outermost dispatch returns.
    void DispatchModule(uint32_t unit);
    void DeleteModule();
    // The page member behind a DISPID (CQVATXCtrlDisp.cpp).
    HRESULT RunMethod(DISPID id, VARIANT* args, VARIANT* out);

    // Host commands (CQVATXCtrlCmd.cpp).
    bool CmdCapScreen(const char* param);
    bool CmdWnd(const char* param);

    static constexpr uint32_t kDestroying = 1u << 30;
    uint32_t m_refs = 1;
    XDisp m_xDisp{*this};
    XPages m_xPages{*this};
    bool m_closed = false;
    bool m_modified = false;

    // Properties (UTF-8), callbacks.
    CQVStrBuf m_class, m_local, m_server, m_control, m_node, m_relay;
    IDispatch* m_onExtRequest = nullptr;
    IDispatch* m_onReply = nullptr;

    // Container.
    IOleClientSite* m_site = nullptr;
    IQVHostLoop* m_hostLoop = nullptr;
    CQVATXLoop* m_loop = nullptr;
    QVOsWnd m_pageWnd = 0;

    // Engine.
    CQVATXModule* m_module = nullptr;
    std::vector<CQVATXModule*> m_retired; // stopped inside a dispatch, cleaned
    uint32_t m_dispatching = 0;
    IQVOMLParser* m_parser = nullptr;
    CQVOMLHelper m_oml;
    uint32_t m_type = 0;

    // Window.
    QVOsWnd m_wnd = 0;
    uint32_t m_sysWnd = 0;
    QVOsWndProc m_prevProc = nullptr;
    uintptr_t m_scriptTimer = 0;
    uint32_t m_clientWidth = 0;
    uint32_t m_clientHeight = 0;

    CQVATXTool m_tool{*this};
};

// True for a message the control hands to the system object's WndDispatch.
bool qvATXForwards(uint32_t message);
