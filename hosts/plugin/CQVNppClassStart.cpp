// An instance's life: construction, Start with the plug-in's own steps,
// Stop, NPP_Destroy and deallocate, and the work that waits for an
// interrupted call to return.
#include "CQVNppClass.h"

#include "CQVLog.h"
#include "qvHostControl.h"
#include "qvNppBrowser.h"
#include "qvNppEntry.h"
#include "qvNppLive.h"

namespace {

const QVPageTraits kTraits = {
    "qvNPP",  // log lines
    "NPPLog", // the log's folder
    "npp",    // the log's name
    false,    // without an engine module utilCmd answers ""
    "",       // a command nobody knows answers ""
};

} // namespace

CQVNppClass::CQVNppClass(NPP instance, NPObject* object)
    : m_object(object),
      m_serial(qvNppLiveAdd(this, instance)),
      m_delivery(instance, m_serial),
      m_page(*this, kTraits)
{
}

CQVNppClass::~CQVNppClass()
{
    Stop();
    qvNppLiveRemove(m_serial);
}

int CQVNppClass::Start()
{
    if (m_page.Start())
        return 1;
    qvLog(0, "qvNPP: Start failed!");
    Stop();
    return 0;
}

int CQVNppClass::ApplyHostOptions(const char* control)
{
    uint32_t value = 0;
    qvHostOptionInt(control, "PumpMessage", &value);
    m_delivery.SetPumpMessage(value);
    return 1;
}

bool CQVNppClass::ClientText(std::string* text)
{
    *text = "client=qvnpp;";
    return true;
}

std::string CQVNppClass::DeviceHost()
{
    // The browser's location of the page; "" when it cannot tell.
    std::string host;
    if (!qvNpnPageHost(m_delivery.Instance(), &host))
        host.clear();
    return host;
}

CQVSysCommon* CQVNppClass::System()
{
    return &qvNppSys();
}

uintptr_t CQVNppClass::PageWindow()
{
    // The browser's X window shows the page; a windowless instance's own
    // window is never shown, so without it no capture starts.
    unsigned long browser = 0;
    if (qvNpnGetValue(m_delivery.Instance(), NPNVnetscapeWindow, &browser) == NPERR_NO_ERROR &&
        browser)
        return browser;
    return m_window.Wnd();
}

QVPagePromptTexts CQVNppClass::PromptTexts(bool chinese)
{
    if (chinese)
        return {"Quovanta提示", "Quovanta客户端有新版本：%s，是否下载安装？",
                "Quovanta客户端下载完成，是否安装？"};
    return {"Quovanta info", "Quovanta client has a new version: %s, download and install ?",
            "Quovanta client is complete download, whether install it ?"};
}

void CQVNppClass::ReleaseCallbacks()
{
    NPObject* callbacks[] = {m_onReply, m_onExtRequest};
    m_onReply = nullptr;
    m_onExtRequest = nullptr;
    for (NPObject* callback : callbacks)
        qvNpnReleaseObject(callback);
}

void CQVNppClass::Stop()
{
    SetWnd(nullptr);
    ReleaseCallbacks();
    m_page.Stop();
    m_delivery.Clear();
}

void CQVNppClass::Destroy()
{
    Stop();
    m_delivery.Forget();
    qvNppLiveForget(m_serial);
}

void CQVNppClass::Deallocate()
{
    Stop();
    // No plug-in thread call reaches it from here on.
    qvNppLiveRemove(m_serial);
    if (m_page.Engine().Depth() > 0) {
        m_freePending = true;
        return;
    }
    delete reinterpret_cast<CQVNppObject*>(m_object);
}

void CQVNppClass::Leave()
{
    m_page.Engine().Leave();
    if (m_page.Engine().Depth() == 0 && m_freePending)
        delete reinterpret_cast<CQVNppObject*>(m_object);
}
