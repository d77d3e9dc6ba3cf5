// The control's host commands beyond CapScreen (the page core's): Wnd, then
// the tool's (TrayIcon, PopupMenu, DetectIdle, DetectNet, ListFont,
// Setting); names without regard to case. The Control option text's own key
// of the control, Timer, is CQVATXCtrl::ApplyHostOptions.
#include <strings.h>

#include "CQVATXCtrl.h"
#include "qvHostControl.h"

namespace {

// Hops from the page window to its top-level window at most (a loop in a
// foreign window tree cannot hang the control).
constexpr int kMaxDepth = 64;

} // namespace

bool CQVATXCtrl::HostCommand(const char* name, const char* param, std::string* result)
{
    if (strcasecmp(name, "Wnd") == 0) {
        *result = CmdWnd(param) ? "1" : "0";
        return true;
    }
    if (!CQVATXTool::IsCommand(name))
        return false;
    CQVStrBuf answer;
    m_tool.Command(name, param, answer);
    *result = answer.Str();
    return true;
}

bool CQVATXCtrl::CmdWnd(const char* param)
{
    IQVOMLParser* parser = Parser();
    if (!parser)
        return false;
    QVHostString text(param);
    const char* found = text.s ? parser->GetContent(text.s, "Action") : nullptr;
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
