// An instance's life: construction, Start with the Control options, Stop,
// NPP_Destroy and deallocate, and the work that waits for an interrupted
// call to return.
#include "CQVNppClass.h"

#include <new>

#include "CQVLog.h"
#include "CQVNPPUpdate.h"
#include "CQVNppModule.h"
#include "CQVNppSysCommon.h"
#include "qvHostControl.h"
#include "qvNppBrowser.h"
#include "qvNppLive.h"
#include "qvSys.h"

namespace {

constexpr char kClientText[] = "client=qvnpp;";

// The process's update checker is started once at most, ever.
bool g_updateStarted = false;

// The module serials of the process: never 0, never reused while it runs.
uint32_t g_moduleSerial = 0;

uint32_t NextModuleSerial()
{
    if (++g_moduleSerial == 0)
        ++g_moduleSerial;
    return g_moduleSerial;
}

} // namespace

CQVNppClass::CQVNppClass(NPP instance, NPObject* object)
    : m_npp(instance), m_object(object), m_sys(qvSysGet())
{
    m_serial = qvNppLiveAdd(this, instance);
}

CQVNppClass::~CQVNppClass()
{
    Stop();
    CleanRetired();
    qvNppLiveRemove(m_serial);
}

NPP CQVNppClass::Instance()
{
    CQVAutoLock guard(m_lock);
    return m_npp;
}

uint32_t CQVNppClass::PumpMessageFlag()
{
    CQVAutoLock guard(m_lock);
    return m_pumpMessage;
}

// ---- Start and stop ---------------------------------------------------------------

int CQVNppClass::Start()
{
    // A second Start stops the first engine (the callbacks and the window
    // stay).
    StopEngine();
    int ok = ApplyControl(m_control.Str());
    if (ok) {
        m_parser = qvOMLNew();
        ok = m_parser != nullptr;
    }
    if (ok && (m_type & 1))
        ok = StartModule();
    if (!ok) {
        qvLog(0, "qvNPP: Start failed!");
        Stop();
        return 0;
    }
    uint32_t update = 1;
    qvHostOptionInt(m_control.Str(), "Update", &update);
    UpdateStart(update);
    return 1;
}

int CQVNppClass::StartModule()
{
    const uint32_t serial = NextModuleSerial();
    auto* module = new (std::nothrow) CQVNppModule(this, serial);
    if (!module)
        return 0;
    if (!module->SetRelay(m_relay.Str()) || !module->SetClass(m_class.Str()) ||
        !module->SetLocal(m_local.Str()) || !module->SetServer(m_server.Str()) ||
        !module->SetNode(m_node.Str())) {
        delete module;
        return 0;
    }
    {
        // Posts of the new module count from here on.
        CQVAutoLock guard(m_lock);
        m_module = module;
        m_moduleSerial = serial;
    }
    if (!module->Initialize(reinterpret_cast<uintptr_t>(this), kClientText)) {
        qvLog(0, "qvNPP: %s", module->StartError());
        return 0; // Stop cleans and deletes it
    }
    return 1;
}

void CQVNppClass::StopEngine()
{
    CQVNppModule* module;
    {
        CQVAutoLock guard(m_lock);
        module = m_module;
        m_module = nullptr;
        m_moduleSerial = 0;
        // The module's queued events go with it; update notices stay.
        QVListLink* link = m_pendingMsgs.head;
        while (link) {
            QVListLink* next = link->next;
            auto* msg = reinterpret_cast<MSG_S*>(link);
            if (msg->message == QV_NPP_WM_MODULE) {
                qvListRemove(&m_pendingMsgs, link);
                qvListAppend(&m_freeMsgs, link);
            }
            link = next;
        }
    }
    if (module) {
        if (m_depth > 0) {
            // The module is on the stack of the call that runs: it is
            // cleaned when that call returns.
            m_retired.push_back(module);
        } else {
            module->Clean();
            delete module;
        }
    }
    if (m_parser) {
        m_parser->Delete();
        m_parser = nullptr;
    }
}

void CQVNppClass::CleanRetired()
{
    std::vector<CQVNppModule*> retired;
    retired.swap(m_retired);
    for (CQVNppModule* module : retired) {
        module->Clean();
        delete module;
    }
}

void CQVNppClass::FreeMessages()
{
    CQVAutoLock guard(m_lock);
    for (CQVList* list : {&m_freeMsgs, &m_pendingMsgs})
        while (QVListLink* link = qvListPopFront(list))
            delete reinterpret_cast<MSG_S*>(link);
}

void CQVNppClass::Stop()
{
    // A capture of the page does not outlive it.
    qvNppSys().CapScreenCancel(reinterpret_cast<uintptr_t>(this));
    SetWnd(nullptr);
    NPObject* callbacks[] = {m_onReply, m_onExtRequest};
    m_onReply = nullptr;
    m_onExtRequest = nullptr;
    for (NPObject* callback : callbacks)
        qvNpnReleaseObject(callback);
    StopEngine();
    FreeMessages();
}

void CQVNppClass::Destroy()
{
    Stop();
    {
        CQVAutoLock guard(m_lock);
        m_npp = nullptr;
    }
    qvNppLiveForget(m_serial);
}

void CQVNppClass::Deallocate()
{
    Stop();
    // No plug-in thread call reaches it from here on.
    qvNppLiveRemove(m_serial);
    if (m_depth > 0) {
        m_freePending = true;
        return;
    }
    delete reinterpret_cast<CQVNppObject*>(m_object);
}

void CQVNppClass::Leave()
{
    if (m_depth == 0 || --m_depth > 0)
        return;
    CleanRetired();
    if (m_freePending)
        delete reinterpret_cast<CQVNppObject*>(m_object);
}

// ---- Control options ------------------------------------------------------------

int CQVNppClass::ApplyControl(const char* control)
{
    uint32_t value = 0;
    if (qvHostOptionInt(control, "Type", &value))
        m_type = value;
    // Only a folder inside the default sandbox root is taken.
    qvHostApplyDebugSandbox(control);
    value = 0;
    qvHostOptionInt(control, "PumpMessage", &value);
    {
        CQVAutoLock guard(m_lock);
        m_pumpMessage = value;
    }
    if (!qvHostApplyLog(control, "NPPLog", "npp"))
        return 0;
    qvHostApplyDns(control);
    return 1;
}

// ---- Update checker ---------------------------------------------------------------

void CQVNppClass::UpdateStart(uint32_t flag)
{
    if (!flag || g_updateStarted)
        return;
    auto* update = new (std::nothrow) CQVNPPUpdate(this);
    if (!update)
        return;
    if (!update->Initialize(reinterpret_cast<uintptr_t>(this))) {
        delete update;
        return;
    }
    {
        CQVAutoLock guard(m_lock);
        m_update = update;
    }
    g_updateStarted = true;
    update->RunStep(0);
}

void CQVNppClass::UpdateEnd()
{
    CQVNPPUpdate* update = m_update;
    if (!update)
        return;
    update->RunStep(CQVUpdate::kStepEnd);
    {
        // After Clean no notice comes: forget it under the lock its notice
        // takes.
        CQVAutoLock guard(m_lock);
        m_update = nullptr;
    }
    delete update;
}
