// The browser control: the object a page creates to reach the engine, and
// the binding of the page core (hosts/common, CQVPageCore.h) to the
// component model.
//
// COM identity: the object itself is the control's IUnknown and IOleObject
// (the container embeds it through them); its IDispatch (XDisp, a member
// whose QueryInterface, AddRef and Release are the control's) is the
// page's: eight properties and twenty-six methods with fixed DISPIDs
// (qvATXTypeLib.h), dispatched by the control itself (CQVATXCtrlDisp.cpp),
// which turns the model's values into the core's UTF-8 texts and integers
// and back.
//
// Owned parts:
//   - the page core (vocabulary, options, engine, capture, update prompt);
//   - the window with its procedures and the script timer (CQVATXWindow.h);
//   - the desktop side: tray, menus, idle and network checks, fonts,
//     dialogs (CQVATXTool.h);
//   - the container's side: the client site, its page window and the loop
//     it lends, and the page's two functions (one reference held on each).
//
// Start (CQVATXCtrl.cpp) stops what ran, makes and subclasses the window
// and runs the core's Start, whose Control keys include the control's own
// Timer and whose engine module gets the page's host name in its client
// text. Engine reports reach the page on this thread only, in the order
// their messages were posted; the script timer (35) and mouse actions
// (260) call OnExtRequest directly; the tray, menu, idle and network events
// go through the module's queue (and are dropped without a module).
//
// Files: CQVATXCtrl.cpp (COM identity, embedding, Start and Stop, the
// page's functions, PumpMessage), CQVATXCtrlDisp.cpp (the dispatch
// interface), CQVATXCtrlCmd.cpp (the Control option Timer and the host
// commands).
//
// Threads: every operation runs on the container's thread, which made the
// control; engine threads reach it only through PostToPage.
// Ownership: the container holds references; the last Release stops the
// control and frees it.
#pragma once
#include <cstdint>
#include <string>

#include "CQVATXTool.h"
#include "CQVATXWindow.h"
#include "CQVPageCore.h"
#include "qvComOle.h"
#include "qvComPropPage.h"
#include "qvComVariant.h"
#include "qvOsGui.h"

class CQVATXLoop;

class CQVATXCtrl final : public IOleObject, public IQVPageBinding {
public:
    static constexpr uintptr_t kScriptTimer = CQVATXWindow::kScriptTimer;
    static constexpr uint32_t kHostNameMax = 63;

    // A reference held for the length of a call that may run page script.
    class Hold {
    public:
        explicit Hold(CQVATXCtrl& ctrl) : m_ctrl(ctrl) { m_ctrl.AddRef(); }
        ~Hold() { m_ctrl.Release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        CQVATXCtrl& m_ctrl;
    };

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
    // Stops the engine: ends the page's capture, unsubclasses and
    // unregisters the window, cleans the tool, stops the engine module and
    // frees the parser, kills the script timer; with forget the callbacks
    // are released too.
    void Stop(bool forget);
    // utilCmd (DISPID 29): the module's commands first, then the host's.
    std::string UtilCmd(const char* command, const char* param)
    {
        return m_page.UtilCmd(command, param);
    }

    // ---- events to the page ----
    // Invokes OnExtRequest: its answer (the number it gave; -1 for none);
    // 1 when it is missing, fails or throws.
    int FireExtRequest(const char* object, uint32_t method, const char* data, uint32_t handle,
                       const char* peer);
    // Invokes OnReply (errors are logged).
    void FireReply(const char* object, int32_t error, const char* data, const char* param);
    // A host event through the module's queue: the module's answer, 0
    // without a module.
    int HostEvent(uint32_t code, const char* data) { return m_page.HostEvent(code, data); }

    // ---- IQVPageBinding ----
    int PostToPage(uint32_t message, uint32_t wParam, uint32_t lParam) override;
    int CallExtRequest(const char* object, uint32_t method, const char* data, uint32_t handle,
                       const char* peer) override
    {
        return FireExtRequest(object, method, data, handle, peer);
    }
    int CallReply(const char* object, int32_t error, const char* data, const char* param) override
    {
        FireReply(object, error, data, param);
        return 0;
    }
    int StartPage() override { return Start(0); }
    std::string WndRect() override;
    int PumpMessage(uint32_t loop) override;
    bool HostCommand(const char* name, const char* param, std::string* result) override;
    int ApplyHostOptions(const char* control) override;
    bool ClientText(std::string* text) override;
    CQVSysCommon* System() override;
    uintptr_t SysParam() override { return reinterpret_cast<uintptr_t>(this); }
    // The control's window: a child of the container's, which shows the page.
    uintptr_t PageWindow() override { return m_window.Wnd(); }
    QVPagePromptTexts PromptTexts(bool chinese) override;
    std::string DeviceHost() override;

    // ---- state (tests and the dispatch) ----
    CQVPageCore& Page() { return m_page; }
    CQVModule* Module() const { return m_page.Module(); }
    IOleClientSite* Site() const { return m_site; }
    QVOsWnd Window() const { return m_window.Wnd(); }
    QVOsWnd PageWindow() const { return m_pageWnd; }
    uint32_t SysHandle() const { return m_window.SysHandle(); }
    uint32_t Type() const { return m_page.Type(); }
    bool Subclassed() const { return m_window.Subclassed(); }
    uintptr_t ScriptTimer() const { return m_window.ScriptTimer(); }
    uint32_t ClientWidth() const { return m_window.ClientWidth(); }
    uint32_t ClientHeight() const { return m_window.ClientHeight(); }
    IDispatch* Dispatch() { return &m_xDisp; }
    CQVATXTool& Tool() { return m_tool; }
    // The OML parser of the host commands, from a successful Start to the
    // next Stop (null otherwise).
    IQVOMLParser* Parser() const { return m_page.Parser(); }
    bool Modified() const { return m_modified; }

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

    bool CreateWindow();
    bool PageHost(std::string* host);
    void Shutdown();
    // Invokes a page function with args (the last argument first). False
    // with *hr set when it failed, false with *threw when it threw.
    bool InvokeCallback(IDispatch* function, VARIANT* args, uint32_t count, VARIANT* result,
                        HRESULT* hr, bool* threw);
    void AttachLoop();
    void DetachLoop();
    void ReleaseSite();
    // The page member behind a DISPID (CQVATXCtrlDisp.cpp).
    HRESULT RunMethod(DISPID id, VARIANT* args, VARIANT* out);
    // The host command Wnd (CQVATXCtrlCmd.cpp).
    bool CmdWnd(const char* param);

    static constexpr uint32_t kDestroying = 1u << 30;
    uint32_t m_refs = 1;
    XDisp m_xDisp{*this};
    XPages m_xPages{*this};
    bool m_closed = false;
    bool m_modified = false;

    // The page's functions.
    IDispatch* m_onExtRequest = nullptr;
    IDispatch* m_onReply = nullptr;

    // Container.
    IOleClientSite* m_site = nullptr;
    IQVHostLoop* m_hostLoop = nullptr;
    CQVATXLoop* m_loop = nullptr;
    QVOsWnd m_pageWnd = 0;

    CQVATXWindow m_window{*this};
    CQVATXTool m_tool{*this};
    CQVPageCore m_page;
};
