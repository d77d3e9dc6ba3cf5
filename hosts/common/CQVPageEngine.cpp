/*
 * Makes, runs and retires the engine module of a page. Start gives each module a new serial and
 * publishes it in m_current, which engine threads read; Dispatch serves a message only if its
 * serial is still that of m_module. Enter and Leave count the calls in progress, and Stop uses
 * that depth to choose between deleting a module and retiring it, so each Enter needs its Leave.
 */
#include "CQVPageEngine.h"

#include <new>

#include "CQVPageCore.h"

namespace {

// The serials of the process's modules: never 0, never reused while it runs.
std::atomic<uint32_t> g_serial{0};

uint32_t NextSerial()
{
    uint32_t serial = 0;
    // The counter wraps from 4294967295 to 0, which means no module; the loop then takes the next
    // value, 1.
    while (serial == 0)
        serial = ++g_serial;
    return serial;
}

} // namespace

IQVNode* (*CQVPageModule::s_newNode)() = nullptr;

CQVPageModule::~CQVPageModule()
{
    // Cleaned here while this class's overrides still apply; in the base destructor virtual calls
    // would no longer reach them. Stop has cleaned the module before deleting it, so Clean must
    // bear a second call.
    Clean();
}

int CQVPageModule::Post(uint32_t unit, uint32_t)
{
    return m_core.PostModule(unit, m_serial);
}

int CQVPageModule::EventReply(const char* object, int32_t error, const char* data,
                              const char* param)
{
    return m_core.Binding().CallReply(object, error, data, param);
}

int CQVPageModule::EventExtRequest(const char* object, uint32_t method, const char* data,
                                   uint32_t handle, const char* peer)
{
    return m_core.Binding().CallExtRequest(object, method, data, handle, peer);
}

void CQVPageModule::AskDevices(const char* host)
{
    m_core.Permit().Ask(host);
}

IQVNode* CQVPageModule::NewNode()
{
    return s_newNode ? s_newNode() : CQVModule::NewNode();
}

CQVPageEngine::~CQVPageEngine()
{
    Stop();
    DeleteRetired();
}

int CQVPageEngine::MakeParser()
{
    if (!m_parser)
        m_parser = qvOMLNew();
    return m_parser ? 1 : 0;
}

int CQVPageEngine::Start(const Texts& texts, uintptr_t context, const char* client,
                         const char* pageHost, const char** why)
{
    *why = "";
    const uint32_t serial = NextSerial();
    auto* module = new (std::nothrow) CQVPageModule(m_core, serial);
    if (!module)
        return 0;
    // Its posts count from here on.
    m_module = module;
    m_current.store(serial);
    // The texts go in before Initialize, and the first one refused ends the start with *why left
    // empty.
    if (!module->SetRelay(texts.relay) || !module->SetClass(texts.cls) ||
        !module->SetLocal(texts.local) || !module->SetServer(texts.server) ||
        !module->SetNode(texts.node) || !module->SetPageHost(pageHost))
        return 0;
    if (!module->Initialize(context, client)) {
        *why = module->StartError();
        return 0;
    }
    return 1;
}

void CQVPageEngine::Stop()
{
    CQVPageModule* module = m_module;
    // The pointer and the serial are cleared before Clean, so a callback during the cleaning finds
    // no module and new posts are refused.
    m_module = nullptr;
    m_current.store(0);
    if (module) {
        module->Clean();
        // On the stack of the call that runs: deleted when it returns.
        if (m_depth > 0)
            m_retired.push_back(module);
        else
            delete module;
    }
    if (m_parser) {
        m_parser->Delete();
        m_parser = nullptr;
    }
}

void CQVPageEngine::Dispatch(uint32_t unit, uint32_t serial)
{
    if (!m_module || serial != m_module->Serial())
        return;
    // OnMessage may run page code that calls Stop, which clears m_module; the raised depth keeps
    // the object alive until Leave.
    Enter();
    m_module->OnMessage(unit);
    Leave();
}

void CQVPageEngine::Leave()
{
    // Going from 2 to 1 deletes nothing; going from 1 to 0 deletes the retired modules.
    if (m_depth > 0 && --m_depth == 0)
        DeleteRetired();
}

void CQVPageEngine::DeleteRetired()
{
    std::vector<CQVPageModule*> retired;
    // Swapped out first, so the loop does not walk a list that a destructor could change.
    retired.swap(m_retired);
    for (CQVPageModule* module : retired)
        delete module;
}
