// The control's desktop facilities: the tray icon, popup menus, idle and
// network detection, the font list and the settings dialog behind the host
// commands TrayIcon, PopupMenu, DetectIdle, DetectNet, ListFont and Setting;
// the timers 1026 to 1028, the tray callback (message 0x0C02), menu
// commands (WM_MENUCOMMAND, the control menu's About and Setting items);
// and the update prompt (message 0x0C01). One per control; Stop cleans it.
//
// Not built yet: every command answers "0", as an unknown command does, and
// every notice is ignored; the control already routes all of them here, so
// filling this class in is all that remains.
//
// Threads: the control's thread only.
#pragma once
#include <cstdint>

#include "CQVStrBuf.h"

class CQVATXCtrl;

class CQVATXTool {
public:
    // The control menu's command ids.
    static constexpr uint32_t kMenuAbout = 32768;
    static constexpr uint32_t kMenuSetting = 32769;

    explicit CQVATXTool(CQVATXCtrl& owner) : m_owner(owner) { }
    CQVATXTool(const CQVATXTool&) = delete;
    CQVATXTool& operator=(const CQVATXTool&) = delete;

    // True for the names of the tool's host commands (without regard to
    // case).
    static bool IsCommand(const char* name);
    // Runs one of them: result "1", "0" or the font list.
    void Command(const char* name, const char* param, CQVStrBuf& result);

    // A timer of the control window: 1 when it was one of the tool's.
    int OnTimer(uintptr_t id);
    void OnTrayNotify(uintptr_t wParam, intptr_t lParam);
    void OnMenuCommand(uint32_t position);
    // The control menu's About (32768) and Setting (32769).
    void OnMenuItem(uint32_t id);

    // The update prompt: started at the end of every successful Start with
    // the Control option Update; the checker's notices arrive as 0x0C01;
    // ended when the control closes.
    void UpdateStart(uint32_t flag);
    void OnUpdateMessage(uintptr_t step, uintptr_t flag);
    void UpdateEnd();

    // Timers, tray icon, menu bitmaps and lists (Stop).
    void Clean();

    CQVATXCtrl& Owner() { return m_owner; }

private:
    CQVATXCtrl& m_owner;
};
