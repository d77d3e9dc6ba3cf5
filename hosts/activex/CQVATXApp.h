// The control module's application object, one per process (per loaded
// copy of the module): it owns the process's system object, holds the
// named mutex "_QV_ATX_RUNNING_" while the module is loaded (the installer
// refuses to work while it sees it), starts the engine's networking at
// load, opens the log "atx" in the sandbox folder "ATXLog" at the first
// class object or control (a module loaded only for its registration, as
// the installer loads it, makes no folder and writes no log), and counts
// the live controls (the first starts the engine's system layer and applies
// the proxy settings, the last cleans it). The update checker's one per
// process is the page core's (CQVPagePrompt.h).
//
// The module makes it at load (qvATXAppInit, from the library's load-time
// constructor) and destroys it at unload (qvATXAppExit). A failed
// InitInstance cannot refuse the load on this platform, so the module then
// answers every export with a failure (qvATXAppReady is false).
//
// Threads: everything runs on the thread that loads the module or makes
// and frees the controls (the container's thread), except OnCapScreen,
// which the capture calls on the same thread; nothing is locked.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "CQVPageCapture.h"
#include "qvOsNamedMutex.h"

class CQVATXCtrl;

class CQVATXApp {
public:
    static constexpr const char* kRunningMutex = "_QV_ATX_RUNNING_";
    static constexpr uint32_t kLogFiles = 16;
    static constexpr uint32_t kSlotStep = 4;

    CQVATXApp();
    ~CQVATXApp();
    CQVATXApp(const CQVATXApp&) = delete;
    CQVATXApp& operator=(const CQVATXApp&) = delete;

    // At load: the running mutex and networking. False when either fails.
    bool InitInstance();
    // The log and its first line "ActiveX update time: %s", once: at the
    // first class object handed out or the first control.
    void OpenLog();
    // At unload: the window layer the module started is stopped and the
    // mutex is closed.
    void ExitInstance();

    // Called by the control's constructor and destructor.
    void CtrlAdd(CQVATXCtrl* ctrl);
    void CtrlDelete(CQVATXCtrl* ctrl);
    uint32_t CtrlCount() const;
    size_t SlotCount() const { return m_ctrls.size(); }

    // Reads PROXY.Host, PROXY.User and PROXY.Pass from the settings file and
    // hands them to the network object (enabled when the host is not
    // empty). 1, or 0 when the file cannot be read (the proxy stays).
    int ProxyApply();

    // The process's system object: a finished capture goes to the control
    // that asked while it is still registered; an open capture window
    // keeps the module loaded.
    CQVPageSys& Sys() { return m_sys; }
    const CQVPageSys& Sys() const { return m_sys; }

private:
    CQVPageSys m_sys;
    std::vector<CQVATXCtrl*> m_ctrls; // empty slots are null
    CQVOsNamedMutex m_running;
    bool m_startedLayer = false; // the window layer was started here
    bool m_logOpened = false;
};

// Makes the application object and runs InitInstance; true when it
// succeeded. Once per load.
bool qvATXAppInit();
// ExitInstance, then destroys the object.
void qvATXAppExit();
// The application object, null before qvATXAppInit or after qvATXAppExit.
CQVATXApp* qvATXGetApp();
// True when the module loaded well (InitInstance succeeded).
bool qvATXAppReady();
// The module's own file (the library, or the program it is linked into).
std::string qvATXModulePath();
