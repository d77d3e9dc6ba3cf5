/*
 * Answers a page's calls and carries events between the page and its engine. Call sorts each
 * method one of three ways: to the binding or UtilCmd, to the OML helper, which works without an
 * engine, or to the running module. Start reads the option texts held in m_texts, so a text
 * changed later counts only from the next Start. A module's report goes from PostModule through
 * the binding's message to OnPageMessage and on to the engine's Dispatch, with its serial compared
 * at both ends because the module can be replaced on the way.
 */
#include "CQVPageCore.h"

#include <strings.h>

#include <cstdio>

#include "CQVLog.h"
#include "qvHostControl.h"

namespace {

// Room for the whole mouse text: its fixed characters take 20, two int32 values at most 11 each
// and the terminator 1, so an action of up to 85 bytes fits whatever the coordinates are.
constexpr size_t kMouseTextSize = 128;

} // namespace

CQVPageCore::CQVPageCore(IQVPageBinding& binding, const QVPageTraits& traits)
    : m_binding(binding), m_traits(traits)
{
}

CQVPageCore::~CQVPageCore()
{
    // The engine is stopped here and not left to the members' destructors: m_permit, m_prompt and
    // m_capture are declared after m_engine and so are destroyed before it, while a running module
    // can still call back into the core, for instance through AskDevices.
    m_prompt.End();
    m_engine.Stop();
}

// ---- methods ------------------------------------------------------------------------

void CQVPageCore::Call(const QVPageMethod& method, const char* const* t, const int32_t* n,
                       QVPageAnswer* answer)
{
    // Reset first, because the paths below may return without writing: an answer object used again
    // then holds an empty text and 0, not the last call's result.
    answer->kind = method.result;
    answer->text.clear();
    answer->value = 0;
    switch (method.op) {
    case QVPageOp::UtilCmd:
        answer->text = UtilCmd(t[0], t[1]);
        return;
    case QVPageOp::UtilGetWndRect:
        answer->text = m_binding.WndRect();
        return;
    case QVPageOp::Start:
        answer->value = m_binding.StartPage();
        return;
    case QVPageOp::PumpMessage:
        answer->value = m_binding.PumpMessage(uint32_t(n[0]));
        return;
    default:
        break;
    }
    // The argument rule also picks the target: Lenient methods are the OML ones and need no
    // module, the others need one.
    if (method.rule == QVPageArgRule::Lenient)
        CallOml(method, t, n, answer);
    else
        CallObject(method, t, n, answer);
}

void CQVPageCore::CallOml(const QVPageMethod& method, const char* const* t, const int32_t* n,
                          QVPageAnswer* answer)
{
    // Without the helper the answer keeps the empty text that Call has set.
    if (!m_oml.Init())
        return;
    const char* text = "";
    switch (method.op) {
    case QVPageOp::OmlEncode:
        text = m_oml.omlEncode(t[0]);
        break;
    case QVPageOp::OmlDecode:
        text = m_oml.omlDecode(t[0]);
        break;
    case QVPageOp::OmlSetName:
        text = m_oml.omlSetName(t[0], t[1], t[2]);
        break;
    case QVPageOp::OmlSetClass:
        text = m_oml.omlSetClass(t[0], t[1], t[2]);
        break;
    case QVPageOp::OmlSetContent:
        text = m_oml.omlSetContent(t[0], t[1], t[2]);
        break;
    case QVPageOp::OmlNewEle:
        text = m_oml.omlNewEle(t[0], t[1], t[2]);
        break;
    case QVPageOp::OmlGetEle:
        // The page's integers arrive signed and are taken as unsigned here, so -1 becomes
        // 4294967295.
        text = m_oml.omlGetEle(t[0], t[1], uint32_t(n[0]), uint32_t(n[1]));
        break;
    case QVPageOp::OmlDeleteEle:
        text = m_oml.omlDeleteEle(t[0], t[1], uint32_t(n[0]), uint32_t(n[1]));
        break;
    case QVPageOp::OmlGetName:
        text = m_oml.omlGetName(t[0], t[1]);
        break;
    case QVPageOp::OmlGetClass:
        text = m_oml.omlGetClass(t[0], t[1]);
        break;
    case QVPageOp::OmlGetContent:
        text = m_oml.omlGetContent(t[0], t[1]);
        break;
    case QVPageOp::OmlInsertEle:
        text = m_oml.omlInsertEle(t[0], t[1], uint32_t(n[0]), t[2], t[3], t[4]);
        break;
    default:
        break;
    }
    // A null result becomes an empty text, since a std::string must not be assigned a null
    // pointer.
    answer->text = text ? text : "";
}

void CQVPageCore::CallObject(const QVPageMethod& method, const char* const* t, const int32_t* n,
                             QVPageAnswer* answer)
{
    CQVModule* module = m_engine.Module();
    if (!module) {
        // Before Start, after Stop, or Start without Type bit 0.
        answer->value = method.noEngine;
        return;
    }
    switch (method.op) {
    case QVPageOp::ObjectAdd:
        answer->value = module->ObjectAdd(t[0], t[1], t[2], uint32_t(n[0]));
        break;
    case QVPageOp::ObjectDelete:
        module->ObjectDelete(t[0]);
        break;
    case QVPageOp::ObjectEnum:
        answer->text = module->ObjectEnum(t[0], t[1]).Str();
        break;
    case QVPageOp::ObjectGetClass:
        answer->text = module->ObjectGetClass(t[0]).Str();
        break;
    case QVPageOp::ObjectSetGroup:
        answer->value = module->ObjectSetGroup(t[0], t[1]);
        break;
    case QVPageOp::ObjectGetGroup:
        answer->text = module->ObjectGetGroup(t[0]).Str();
        break;
    case QVPageOp::ObjectSync:
        answer->value = module->ObjectSync(t[0], t[1], uint32_t(n[0]));
        break;
    case QVPageOp::ObjectRequest:
        answer->value = module->ObjectRequest(t[0], uint32_t(n[0]), t[1], t[2]);
        break;
    case QVPageOp::ObjectExtReply:
        answer->value = module->ObjectExtReply(t[0], n[0], t[1], uint32_t(n[1]));
        break;
    default:
        break;
    }
}

std::string CQVPageCore::UtilCmd(const char* command, const char* param)
{
    command = command ? command : "";
    param = param ? param : "";
    // The running module is asked first, and only a command it answers with 0 goes on to CapScreen
    // and then the binding. Without a module the host's commandsUnstarted trait decides: when it
    // is false the answer is empty, not the trait's text for an unknown command.
    if (CQVModule* module = m_engine.Module()) {
        CQVStrBuf answer;
        if (module->UtilCmd(command, param, answer))
            return answer.Str();
    } else if (!m_traits.commandsUnstarted) {
        return "";
    }
    if (strcasecmp(command, "CapScreen") == 0)
        return m_capture.Command(m_engine.Parser(), param);
    std::string answer;
    if (m_binding.HostCommand(command, param, &answer))
        return answer;
    return m_traits.unknown;
}

// ---- start and stop -----------------------------------------------------------------

int CQVPageCore::Start()
{
    // A second Start stops the first engine (the callbacks and the window
    // stay).
    m_engine.Stop();
    const std::string control = m_texts[size_t(QVPageProp::Control)].Str();
    if (!ApplyControl(control.c_str()) || !m_engine.MakeParser())
        return 0;
    // Only bit 0 counts: Type 3 makes a module, while Type 2 leaves just the parser and Start
    // still succeeds.
    if ((m_type & 1) && !StartModule())
        return 0;
    // The checker's setting is 1 unless the Control text gives an Update value.
    uint32_t update = 1;
    qvHostOptionInt(control.c_str(), "Update", &update);
    m_prompt.Start(update, m_binding.SysParam());
    return 1;
}

int CQVPageCore::StartModule()
{
    std::string client;
    if (!m_binding.ClientText(&client))
        return 0;
    auto text = [&](QVPageProp p) { return m_texts[size_t(p)].Str(); };
    // Filled by position, so the order must stay that of the struct's fields. The pointers lead
    // into m_texts and are not copies: the option texts must not change until the engine's Start
    // has returned.
    const CQVPageEngine::Texts texts{text(QVPageProp::Relay), text(QVPageProp::Class),
                                     text(QVPageProp::Local), text(QVPageProp::Server),
                                     text(QVPageProp::Node)};
    const char* why = "";
    const std::string host = m_binding.DeviceHost();
    if (m_engine.Start(texts, m_binding.SysParam(), client.c_str(), host.c_str(), &why))
        return 1;
    // The reason is empty when memory ran out or a setter refused its text; only a failed
    // Initialize supplies one.
    qvLog(0, "%s: the engine did not start: %s", m_traits.logTag, why);
    return 0;
}

int CQVPageCore::ApplyControl(const char* control)
{
    uint32_t type = 0;
    // Without a Type value m_type stays as the previous Start left it, 0 at first.
    if (qvHostOptionInt(control, "Type", &type))
        m_type = type;
    // Only a folder inside the default sandbox root is taken.
    qvHostApplyDebugSandbox(control);
    // A refusal here ends the work before the log and the resolver are touched, but the type and
    // the sandbox are already applied.
    if (!m_binding.ApplyHostOptions(control))
        return 0;
    if (!qvHostApplyLog(control, m_traits.logFolder, m_traits.logName))
        return 0;
    qvHostApplyDns(control);
    return 1;
}

void CQVPageCore::Stop()
{
    // A capture of the page does not outlive it.
    m_capture.Cancel();
    // From here Current() is 0, so PostModule refuses what engine threads still report. A device
    // question that is waiting is then closed without an answer.
    m_engine.Stop();
    m_permit.End();
}

// ---- events -------------------------------------------------------------------------

int CQVPageCore::PostModule(uint32_t unit, uint32_t serial)
{
    // A report of a module that no longer runs is refused.
    if (serial == 0 || serial != m_engine.Current())
        return 0;
    return m_binding.PostToPage(QV_PAGE_WM_MODULE, unit, serial);
}

void CQVPageCore::OnPageMessage(uint32_t message, uint32_t wParam, uint32_t lParam)
{
    // The two values come back in the order PostModule gave them: the unit, then the serial.
    if (message == QV_PAGE_WM_MODULE)
        m_engine.Dispatch(wParam, lParam);
    else if (message == QV_PAGE_WM_UPDATE)
        m_prompt.OnMessage(wParam, lParam);
    else if (message == QV_PAGE_WM_DEVICES)
        m_permit.OnMessage();
}

int CQVPageCore::HostEvent(uint32_t code, const char* data)
{
    CQVModule* module = m_engine.Module();
    return module ? module->HostExtRequest(0, code, data, 0, 0) : 0;
}

void CQVPageCore::MouseAction(const char* action, int32_t x, int32_t y)
{
    char text[kMouseTextSize];
    std::snprintf(text, sizeof text, "(Action){%s}(X){%d}(Y){%d}", action, x, y);
    // Goes to the binding directly, so mouse actions reach the page even when no module runs.
    m_binding.CallExtRequest("", kEventMouse, text, 0, "");
}

void CQVPageCore::ReportCapture(const char* path)
{
    CQVStrBuf text;
    // The module is tested before the parser is used: Start makes the parser before the module and
    // Stop drops both, so a running module means there is a parser.
    if (m_engine.Module() && qvHostCaptureReport(m_engine.Parser(), path, text))
        HostEvent(kEventCapture, text.Str());
}
