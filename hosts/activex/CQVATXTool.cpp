// The tool's commands, its timers, the idle and network checks, the font
// list and Clean.
#include "CQVATXTool.h"

#include <strings.h>

#include <algorithm>

#include "CCheckNetAlive.h"
#include "CDlgSetting.h"
#include "CQVATXCtrl.h"
#include "CTrayIcon.h"
#include "IQVOMLParser.h"
#include "qvHostControl.h"
#include "qvOML.h"

namespace {

// IsCommand accepts just these names, and Command has a branch for each; a new command needs both.
const char* const kCommands[] = {"TrayIcon",  "PopupMenu", "DetectIdle",
                                 "DetectNet", "ListFont",  "Setting"};

// The content of a top-level element of the parameter text, "" when absent.
std::string Content(IQVOMLParser* parser, IQVString* text, const char* name)
{
    const char* value = parser->GetContent(text, name);
    return value ? value : "";
}

uint32_t Number(const std::string& text)
{
    // Text that does not start with a number gives 0, and so does an absent element. For
    // DetectIdle and DetectNet that means stop. "5000" gives 5000.
    return uint32_t(strtoul(text.c_str(), nullptr, 10));
}

} // namespace

bool (*CQVATXTool::s_fontFamilies)(std::vector<std::string>*) = nullptr;

CQVATXTool::CQVATXTool(CQVATXCtrl& owner) : m_owner(owner)
{
}

CQVATXTool::~CQVATXTool()
{
    Clean();
}

bool CQVATXTool::IsCommand(const char* name)
{
    if (!name)
        return false;
    for (const char* command : kCommands)
        if (strcasecmp(name, command) == 0)
            return true;
    return false;
}

void CQVATXTool::Command(const char* name, const char* param, CQVStrBuf& result)
{
    // "0" is the answer unless a branch below replaces it, so a missing parser or parameter text
    // reports failure.
    result.Assign("0");
    // ListFont and Setting come before the parser check because they take no parameters; they work
    // on a control that is not started.
    if (strcasecmp(name, "ListFont") == 0) {
        result.Assign(ListFont().c_str());
        return;
    }
    if (strcasecmp(name, "Setting") == 0) {
        qvATXSettingDialog();
        result.Assign("1");
        return;
    }
    // The others read their parameters with the control's parser, which
    // lives from a successful Start to the next Stop.
    IQVOMLParser* parser = m_owner.Parser();
    QVHostString text(param);
    if (!parser || !text.s)
        return;
    if (strcasecmp(name, "TrayIcon") == 0) {
        CmdTrayIcon(parser, text.s);
        result.Assign("1");
    } else if (strcasecmp(name, "PopupMenu") == 0) {
        CmdPopupMenu(parser, text.s);
        result.Assign("1");
    } else if (strcasecmp(name, "DetectIdle") == 0) {
        IdleStart(Number(Content(parser, text.s, "Timeout")));
        result.Assign("1");
    } else if (strcasecmp(name, "DetectNet") == 0) {
        result.Assign(NetStart(Number(Content(parser, text.s, "Flag"))) ? "1" : "0");
    }
}

QVOsWnd CQVATXTool::Window() const
{
    return m_owner.Window();
}

void CQVATXTool::RaiseEvent(uint32_t code, const std::string& data)
{
    m_owner.HostEvent(code, data.c_str());
}

// Returns 0 for a timer that is not the tool's, so the caller can tell that it was not handled.
int CQVATXTool::OnTimer(uintptr_t id)
{
    switch (id) {
    case kFlashTimer:
        OnFlashTick();
        return 1;
    case kIdleTimer:
        OnIdleTick();
        return 1;
    case kNetTimer:
        OnNetTick();
        return 1;
    default:
        return 0;
    }
}

void CQVATXTool::OnMenuItem(uint32_t id)
{
    if (id == kMenuSetting)
        qvATXSettingDialog();
    else if (id == kMenuAbout)
        qvATXAboutBox();
}

// ---- Idle detection -------------------------------------------------------------------

int CQVATXTool::IdleStart(uint32_t thresholdMs)
{
    // A running check is stopped first even when a new threshold follows. The state returns to
    // "not idle", so each start can report idleness afresh, and a failed timer leaves detection
    // off.
    if (m_idleTimer)
        qvOsGuiKillTimer(Window(), m_idleTimer);
    m_idleTimer = 0;
    m_idleState = 0;
    m_idleThreshold = 0;
    if (thresholdMs == 0)
        return 1;
    if (!qvOsGuiSetTimer(Window(), kIdleTimer, kCheckMs))
        return 0;
    m_idleTimer = kIdleTimer;
    m_idleThreshold = thresholdMs;
    return 1;
}

void CQVATXTool::OnIdleTick()
{
    uint32_t idle = 0;
    if (!qvOsGuiIdleTime(&idle))
        return; // the last input is not known: nothing to say
    // Events are raised on a change, not on each tick. With a threshold of 5000, an idle time of
    // 5000 is still active; 5400 raises (Idle){1} once, later ticks stay silent, and fresh input
    // that brings the time down to 200 raises (Idle){0}.
    if (idle > m_idleThreshold && m_idleState == 0) {
        m_idleState = 1;
        RaiseEvent(kEventIdle, "(Idle){1}");
    } else if (idle <= m_idleThreshold && m_idleState == 1) {
        m_idleState = 0;
        RaiseEvent(kEventIdle, "(Idle){0}");
    }
}

// ---- Network detection -------------------------------------------------------------------

int CQVATXTool::NetStart(uint32_t flag)
{
    if (flag == 0) {
        if (m_netTimer)
            qvOsGuiKillTimer(Window(), m_netTimer);
        m_netTimer = 0;
        // Because the state survives, switching detection off and on again does not repeat an
        // event the page already had; Clean resets it.
        m_netCheck.reset(); // the state stays
        return 1;
    }
    if (m_netCheck)
        return 1;
    // The check stays in a local until its timer runs, so a failure on either leaves the tool's
    // members untouched.
    auto check = std::make_unique<CCheckNetAlive>();
    if (!check->Loaded())
        return 0;
    if (!qvOsGuiSetTimer(Window(), kNetTimer, kCheckMs))
        return 0;
    m_netCheck = std::move(check);
    m_netTimer = kNetTimer;
    return 1;
}

void CQVATXTool::OnNetTick()
{
    if (!m_netCheck)
        return;
    const bool alive = m_netCheck->IsAlive();
    // The state begins at 0, so a network that is up is reported on the first tick, while one that
    // is down from the start raises nothing until it has been up once.
    if (alive && m_netState == 0) {
        m_netState = 1;
        RaiseEvent(kEventNet, "(Status){1}");
    } else if (!alive && m_netState == 1) {
        m_netState = 0;
        RaiseEvent(kEventNet, "(Status){0}");
    }
}

// ---- Fonts -----------------------------------------------------------------------------

std::string CQVATXTool::ListFont()
{
    std::vector<std::string> faces;
    const bool listed = s_fontFamilies ? s_fontFamilies(&faces) : qvOsGuiFontFamilies(&faces);
    std::string list;
    if (!listed)
        return list;
    std::vector<std::string> seen;
    for (const std::string& face : faces) {
        // Vertical faces, and a face already listed under exactly this name.
        if (face.empty() || face[0] == '@' ||
            std::find(seen.begin(), seen.end(), face) != seen.end())
            continue;
        // Comparison is by exact bytes, before escaping, so names that differ in case are both
        // listed.
        seen.push_back(face);
        // The name is escaped: a face may hold ( ) [ ] { } or &.
        CQVStrBuf escaped;
        escaped.Assign(face.c_str());
        if (!qvOMLEncode(escaped))
            continue;
        // A face named Arial adds (Arial){}; one that cannot be escaped is left out and the rest
        // still follow.
        list += "(" + std::string(escaped.Str()) + "){}";
    }
    return list;
}

// ---- Clean ------------------------------------------------------------------------------

void CQVATXTool::Clean()
{
    // Each step accepts a facility that is already off, so Clean can run at every Stop and again
    // from the destructor. NetStart(0) keeps the network state, hence the separate reset after it.
    IdleStart(0);
    NetStart(0);
    m_netState = 0;
    TrayDelete();
    FreeMenuImages();
    m_menuList.clear();
}
