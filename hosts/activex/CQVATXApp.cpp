#include "CQVATXApp.h"

#include <dlfcn.h>
#include <limits.h>
#include <memory>
#include <stdlib.h>
#include <unistd.h>

#include "CQVATXCtrl.h"
#include "CQVLog.h"
#include "CQVModule.h"
#include "CQVSysNet.h"
#include "qvFile.h"
#include "qvHostControl.h"
#include "qvHostDebug.h"
#include "qvMediaBackend.h"
#include "qvSock.h"
#include "qvSys.h"

namespace {

// A plain pointer: the module's unload (qvATXAppExit) frees it, in its
// order, not a static destructor of its own.
CQVATXApp* g_app = nullptr;
bool g_ready = false;

constexpr uint32_t kTimeSize = 64;

} // namespace

// A finished capture goes to the control that asked (still registered).
static void ReportCapture(uintptr_t param, const char* path)
{
    reinterpret_cast<CQVATXCtrl*>(param)->Page().ReportCapture(path);
}

CQVATXApp::CQVATXApp() : m_sys(&ReportCapture)
{
}

CQVATXApp::~CQVATXApp() = default;

bool CQVATXApp::InitInstance()
{
    if (!m_running.Open(kRunningMutex) || !m_running.Hold())
        return false;
    return qvSockInit(0, nullptr) != 0;
}

void CQVATXApp::OpenLog()
{
    if (m_logOpened)
        return;
    m_logOpened = true;
    qvHostOpenLog(CQVLog::kDefaultMask, "ATXLog", "atx", 0, kLogFiles);
    char time[kTimeSize] = "";
    qvFileInfo(qvATXModulePath().c_str(), nullptr, time, sizeof time);
    qvLog(0, "ActiveX update time: %s", time);
}

void CQVATXApp::ExitInstance()
{
    if (m_startedLayer) {
        qvMediaBackendsClean();
        m_startedLayer = false;
    }
    m_running.Close();
}

void CQVATXApp::CtrlAdd(CQVATXCtrl* ctrl)
{
    OpenLog();
    if (CtrlCount() == 0) {
        // The window layer is the module's own unless the program that loaded
        // it (a test) already runs one in this copy.
        if (qvOsGuiCurrent() == QVOsGuiBackend::Auto)
            m_startedLayer = qvMediaBackendsInit(QVMediaBackends{}) == 1;
        qvSysInit();
        ProxyApply();
    }
    for (CQVATXCtrl*& slot : m_ctrls)
        if (!slot) {
            slot = ctrl;
            return;
        }
    const size_t first = m_ctrls.size();
    m_ctrls.resize(first + kSlotStep, nullptr);
    m_ctrls[first] = ctrl;
}

void CQVATXApp::CtrlDelete(CQVATXCtrl* ctrl)
{
    bool found = false;
    for (CQVATXCtrl*& slot : m_ctrls)
        if (slot == ctrl) {
            slot = nullptr;
            found = true;
        }
    if (found && CtrlCount() == 0)
        qvSysClean();
}

uint32_t CQVATXApp::CtrlCount() const
{
    uint32_t count = 0;
    for (CQVATXCtrl* slot : m_ctrls)
        if (slot)
            ++count;
    return count;
}

int CQVATXApp::ProxyApply()
{
    return CQVSysNet::Instance().LoadProxySetting(nullptr) ? 1 : 0;
}

bool qvATXAppInit()
{
    if (g_app)
        return g_ready;
    // The engine's process-wide services first, so that they outlive the
    // application object at unload.
    qvModuleProcessStart();
    // The container's standard error is no debugger: the log takes them.
    qvHostDebugToLog();
    g_app = new CQVATXApp;
    g_ready = g_app->InitInstance();
    return g_ready;
}

void qvATXAppExit()
{
    if (!g_app)
        return;
    g_app->ExitInstance();
    delete g_app;
    g_app = nullptr;
    g_ready = false;
}

CQVATXApp* qvATXGetApp()
{
    return g_app;
}

bool qvATXAppReady()
{
    return g_app && g_ready;
}

std::string qvATXModulePath()
{
    Dl_info info{};
    std::string path;
    if (dladdr(reinterpret_cast<void*>(&qvATXModulePath), &info) && info.dli_fname)
        path = info.dli_fname;
    char resolved[PATH_MAX];
    if (path.empty() || path[0] != '/') {
        const ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
        if (n <= 0)
            return path;
        resolved[n] = 0;
        return resolved;
    }
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}
