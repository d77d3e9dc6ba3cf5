// One icon in the desktop's tray for a control window (id 0): added when
// made (only for a window that exists; whether the tray took it is kept),
// its picture and tip changed while it is there, removed once. The tray
// tells the window of clicks with the callback message (0x0C02, wParam 0,
// lParam the mouse message). The icon picture stays its owner's: the tray
// shows a copy.
//
// Threads: the control's thread (the owner window's).
#pragma once
#include <cstdint>

#include "qvOsGuiDesktop.h"

class CTrayIcon {
public:
    // The tip field's size in UTF-16 units, its terminator included.
    static constexpr uint32_t kTipUnits = 128;

    CTrayIcon(QVOsWnd owner, uint32_t message, const char* tip, QVOsImage* icon, uint32_t id);
    ~CTrayIcon();
    CTrayIcon(const CTrayIcon&) = delete;
    CTrayIcon& operator=(const CTrayIcon&) = delete;

    bool Added() const { return m_added; }
    // Shows another picture or tip while the icon is in the tray. A tip is
    // cut to what the field holds (kTipUnits with the terminator), on a
    // character boundary.
    void SetIcon(QVOsImage* icon);
    void SetTip(const char* tip);
    // The picture shown, null while the icon is not in the tray.
    QVOsImage* GetIcon() const { return m_added ? m_icon : nullptr; }
    // Removes the icon from the tray (once).
    void Delete();

private:
    QVOsWnd m_owner;
    uint32_t m_id;
    QVOsImage* m_icon;
    bool m_added = false;
};
