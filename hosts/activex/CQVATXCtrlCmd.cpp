// The control's option text and host commands. ApplyControl runs at every
// Start, in a fixed order: Type, Debug and Sandbox; Timer (a failure stops
// here, with the earlier keys applied); the log folder "ATXLog" and the log
// reopened with the level keys; the resolver keys. utilCmd asks the engine
// module's command table first, then the host's commands: CapScreen, Wnd,
// then the tool's (TrayIcon, PopupMenu, DetectIdle, DetectNet, ListFont,
// Setting); names without regard to case, anything else answers "0".
#include <strings.h>

#include "CQVATXCtrl.h"
#include "CQVATXModule.h"
#include "CQVSandbox.h"
#include "IQVSys.h"
#include "qvHostControl.h"
#include "qvSys.h"

namespace {

// Hops from the page window to its top-level window at most (a loop in a
// foreign window tree cannot hang the control).
constexpr int kMaxDepth = 64;

} // namespace

int CQVATXCtrl::ApplyControl(const char* text)
{
    uint32_t type = 0;
    if (qvHostOptionInt(text, "Type", &type))
        m_type = type;
    qvHostApplyDebugSandbox(text);
    uint32_t period = 0;
    if (qvHostOptionInt(text, "Timer", &period) && period != 0) {
        if (!s_setTimer(m_wnd, kScriptTimer, period))
            return 0;
        m_scriptTimer = kScriptTimer;
    }
    if (!qvHostApplyLog(text, "ATXLog", "atx"))
        return 0;
    qvHostApplyDns(text);
    return 1;
}

std::string CQVATXCtrl::UtilCmd(const char* command, const char* param)
{
    if (m_module) {
        CQVStrBuf answer;
        if (m_module->UtilCmd(command, param, answer))
            return answer.Str();
    }
    if (strcasecmp(command, "CapScreen") == 0)
        return CmdCapScreen(param) ? "1" : "0";
    if (strcasecmp(command, "Wnd") == 0)
        return CmdWnd(param) ? "1" : "0";
    if (CQVATXTool::IsCommand(command)) {
        CQVStrBuf answer;
        m_tool.Command(command, param, answer);
        return answer.Str();
    }
    return "0";
}

bool CQVATXCtrl::CmdCapScreen(const char* param)
{
    CQVStrBuf path;
    IQVSys* sys = qvSysGet();
    // The path is checked at once: the user would drag for nothing.
    return sys && qvHostCapScreenPath(m_parser, param, path) && qvSandboxPathCheck(path.Str()) &&
        sys->CapScreen(0, path.Str(), reinterpret_cast<uintptr_t>(this), 0) != 0;
}

bool CQVATXCtrl::CmdWnd(const char* param)
{
    if (!m_parser)
        return false;
    QVHostString text(param);
    const char* found = text.s ? m_parser->GetContent(text.s, "Action") : nullptr;
    if (!found)
        return false;
    const std::string action = found;
    // The page window's top-level ancestor.
    QVOsWnd target = m_pageWnd;
    for (int depth = 0; target && depth < kMaxDepth; ++depth) {
        const QVOsWnd parent = qvOsGuiParentOf(target);
        if (!parent)
            break;
        target = parent;
    }
    if (!target)
        return true;
    if (action == "Flash") {
        if (qvOsGuiForeground() != target)
            qvOsGuiSetState(target, QVOsWndState::Flash);
    } else if (action == "Maximize") {
        qvOsGuiSetState(target, QVOsWndState::Maximize);
    } else if (action == "Minimize") {
        qvOsGuiSetState(target, QVOsWndState::Minimize);
    } else if (action == "Restore") {
        qvOsGuiSetState(target, QVOsWndState::Restore);
    } else if (action == "Show") {
        qvOsGuiSetState(target, QVOsWndState::Show);
        qvOsGuiFocus(target);
    } else if (action == "Hide") {
        qvOsGuiSetState(target, QVOsWndState::Hide);
    }
    return true;
}
