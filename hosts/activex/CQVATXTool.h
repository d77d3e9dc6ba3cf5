// The control's desktop facilities, one per control: the tray icon with
// its tip, flashing and menu; popup menus built from the page's item
// lists; idle and network detection; the font list; the settings dialog
// and the about box of the control menu. The host
// commands TrayIcon, PopupMenu, DetectIdle, DetectNet, ListFont and Setting
// reach it through Command; the control window's timers 1026 (flashing),
// 1027 (idle) and 1028 (network), the tray's callback (0x0C02), menu
// choices (WM_MENUCOMMAND, by position) and the control menu's items
// through the On... calls. What the user
// does comes back to the page as host events 256 (tray click), 257 (menu
// item), 258 (idle) and 259 (network), through the control's module queue.
//
// Item lists (OML): one element per item, its name naming the item, with
// Txt (the text; empty or absent makes a separator), Img ("check" in any
// case for a checked item, else the file of a picture shown with it) and
// Opt (given back when the item is chosen).
//
// Paths from the page (the tray icon's file, the items' pictures) pass the
// sandbox check; one that does not is a file that does not load.
//
// Files: CQVATXTool.cpp (commands, timers, idle and network checks, fonts,
// Clean), CQVATXToolMenu.cpp (tray icon, flashing, menus, pictures),
// CDlgSetting.cpp (the dialogs).
//
// Threads: the control's thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CQVStrBuf.h"
#include "qvOsGui.h"
#include "qvOsGuiDesktop.h"

class CCheckNetAlive;
class CQVATXCtrl;
class CTrayIcon;
class IQVOMLParser;
class IQVString;

class CQVATXTool {
public:
    // The control menu's command ids.
    static constexpr uint32_t kMenuAbout = 32768;
    static constexpr uint32_t kMenuSetting = 32769;
    // The control window's timers.
    static constexpr uintptr_t kFlashTimer = 1026;
    static constexpr uintptr_t kIdleTimer = 1027;
    static constexpr uintptr_t kNetTimer = 1028;
    static constexpr uint32_t kFlashMs = 500;
    static constexpr uint32_t kCheckMs = 1000;
    // The host events.
    static constexpr uint32_t kEventTrayClick = 256;
    static constexpr uint32_t kEventMenuItem = 257;
    static constexpr uint32_t kEventIdle = 258;
    static constexpr uint32_t kEventNet = 259;
    // Lists read from a command: at most this many items.
    static constexpr uint32_t kMaxItems = 256;
    // Menu pictures: loaded at this size.
    static constexpr uint32_t kMenuImageSide = 64;

    explicit CQVATXTool(CQVATXCtrl& owner);
    ~CQVATXTool();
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

    // Timers, tray icon, menu pictures and lists (every Stop).
    void Clean();

    // ---- the operations behind the commands (tests drive them too) ----
    // Sets the tray icon (a picture file, "" keeps the current one), its tip
    // and its menu list. 1, or 0 when no picture can be had.
    int TraySet(const char* iconPath, const char* tip, const char* menuList);
    void TrayDelete();
    // Starts or stops flashing. 1, or 0 without a tray icon or when the
    // flash picture or the timer cannot be had.
    int TrayFlash(bool start);
    // Shows the list as a popup menu at the pointer. 1 when it shows.
    int PopupMenu(const char* list);
    // Idle detection with a threshold in milliseconds (0 stops). 1, or 0
    // when the timer cannot be set.
    int IdleStart(uint32_t thresholdMs);
    // Network detection on (flag non-zero) or off. 1, or 0 when the check
    // or its timer cannot be had.
    int NetStart(uint32_t flag);
    // "(face){}" for every installed face, the names escaped.
    std::string ListFont();

    CQVATXCtrl& Owner() { return m_owner; }
    // State (tests).
    const CTrayIcon* Tray() const { return m_tray.get(); }
    bool Flashing() const { return m_flashTimer != 0; }
    const std::string& MenuList() const { return m_menuList; }
    const std::string& TrayMenuList() const { return m_trayMenuList; }
    bool IdleOn() const { return m_idleTimer != 0; }
    bool NetOn() const { return m_netTimer != 0; }
    size_t MenuImageCount() const { return m_menuImages.size(); }

    // Test seam: the face names of the installed fonts (null: fontconfig's).
    static bool (*s_fontFamilies)(std::vector<std::string>* families);

private:
    struct MenuImage {
        std::string path;
        QVOsImage* image; // null: the file did not load
    };
    // Deletes pictures with the layer's call.
    struct ImageFree {
        void operator()(QVOsImage* image) const { qvOsGuiDestroyImage(image); }
    };

    QVOsWnd Window() const;
    void RaiseEvent(uint32_t code, const std::string& data);
    QVOsImage* LoadIconFile(const std::string& path);
    const QVOsImage* MenuImageLoad(const std::string& path);
    void FreeMenuImages();
    void OnFlashTick();
    void OnIdleTick();
    void OnNetTick();
    void CmdTrayIcon(IQVOMLParser* parser, IQVString* param);
    void CmdPopupMenu(IQVOMLParser* parser, IQVString* param);
    // The list of at most kMaxItems elements inside MenuItem, "" for none.
    static std::string ItemList(IQVOMLParser* parser, IQVString* param);

    CQVATXCtrl& m_owner;
    // Tray icon, its menu and the last menu shown.
    std::string m_trayIconPath;
    std::string m_trayMenuList;
    std::string m_menuList;
    std::unique_ptr<CTrayIcon> m_tray;
    std::unique_ptr<QVOsImage, ImageFree> m_icon;      // the tray icon's own picture
    std::unique_ptr<QVOsImage, ImageFree> m_flashIcon; // while flashing
    uintptr_t m_flashTimer = 0;
    uint32_t m_flashState = 0;
    // Idle detection.
    uintptr_t m_idleTimer = 0;
    uint32_t m_idleState = 0;
    uint32_t m_idleThreshold = 0;
    // Menu pictures, one per path, until Clean.
    std::vector<MenuImage> m_menuImages;
    // Network detection.
    uintptr_t m_netTimer = 0;
    uint32_t m_netState = 0;
    std::unique_ptr<CCheckNetAlive> m_netCheck;
};
