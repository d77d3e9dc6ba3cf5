// What the window layer offers a host beyond its windows: pictures (icons
// and menu bitmaps), icons in the desktop's system tray, the user's idle
// time and the installed font families.
//
// Threads: pictures, the idle time and the font list from any thread. A
// tray icon is a window of the layer owned by the thread that adds it; its
// calls come from that thread (the owner window's), which must pump its
// messages for the icon to draw and report clicks.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "qvOsGui.h"

// ---- Pictures ----------------------------------------------------------------------
// An icon or a bitmap: ARGB pixels (0xAARRGGBB, alpha not premultiplied),
// rows top first. Drawn over a background colour wherever the layer shows
// one (tray icons, menu items).
struct QVOsImage;
constexpr uint32_t QV_IMAGE_MAX_SIDE = 1024;

// A copy of the pixels; null for a size of 0 or above QV_IMAGE_MAX_SIDE, or
// when memory runs out.
QVOsImage* qvOsGuiCreateImage(const uint32_t* argb, uint32_t width, uint32_t height);
// The largest image of 24 or 32 bits a pixel of an icon file (.ico, at most
// 1 MiB; 32-bit images with an alpha channel keep it, the others take the
// AND mask). null when the file does not open or holds no such image.
QVOsImage* qvOsGuiLoadIconFile(const char* path);
QVOsImage* qvOsGuiCopyImage(const QVOsImage* image);
void qvOsGuiDestroyImage(QVOsImage* image);
// Size and pixels of a picture. 1, or 0 for null.
int qvOsGuiImageInfo(const QVOsImage* image, uint32_t* width, uint32_t* height);
int qvOsGuiImagePixels(const QVOsImage* image, std::vector<uint32_t>* argb);

// ---- System tray ---------------------------------------------------------------------
// An icon in the tray, known by its owner window and an id, as the shell's
// tray icons are. The icon is a window of the layer (QV_TRAY_SIDE pixels
// square until the tray sizes it) that draws a copy of the picture scaled
// to its size over the tray colour, shows the tip in a small popup while
// the pointer rests on it (and as its window title), and posts every
// button press and release on it to the owner as `message` with wParam =
// id and lParam = the mouse message (QV_WM_LBUTTONUP, QV_WM_RBUTTONDOWN,
// ...).
// X11: the freedesktop system-tray protocol: the icon window (with
// _XEMBED_INFO, mapped by the tray) is docked into the owner of the
// selection _NET_SYSTEM_TRAY_S<screen>; without one the icon is refused.
// Headless: a virtual tray along the top right corner of the screen, where
// injected input reaches the icons.
constexpr uint32_t QV_TRAY_SIDE = 24;
constexpr uint32_t QV_TRAY_BACK = 0x303030; // the colour under the picture

// Adds the icon; 1, or 0 when the id is taken for the owner, the owner is
// not a window, the picture is null or no tray takes the icon.
int qvOsGuiTrayAdd(QVOsWnd owner, uint32_t id, uint32_t message, const QVOsImage* image,
                   const char* tip);
// A new picture (copied) or tip for an icon. 1, or 0 for an unknown icon.
int qvOsGuiTraySetImage(QVOsWnd owner, uint32_t id, const QVOsImage* image);
int qvOsGuiTraySetTip(QVOsWnd owner, uint32_t id, const char* tip);
// Removes the icon from the tray (its window is destroyed). 1, or 0 for an
// unknown icon.
int qvOsGuiTrayDelete(QVOsWnd owner, uint32_t id);

// What the tray shows of an icon (tests, and headless the record of it).
struct QVOsTrayState {
    QVOsWnd wnd = 0;    // the icon's window
    QVOsWnd tipWnd = 0; // the tip's popup while it shows, else 0
    std::string tip;
    uint32_t imageWidth = 0;
    uint32_t imageHeight = 0;
    uint32_t imageChanges = 0; // pictures set since the icon was added
};
int qvOsGuiTrayState(QVOsWnd owner, uint32_t id, QVOsTrayState* state);

// ---- The user's idle time --------------------------------------------------------------
// Milliseconds since the user's last input: X11 the screen-saver
// extension's idle time (MIT-SCREEN-SAVER), headless the virtual input
// clock (since the last injected input, or the age a test set). 1, or 0
// when it cannot be had (no layer, no extension).
int qvOsGuiIdleTime(uint32_t* ms);
// Headless only: the last input happened `ms` ago. 1, or 0 elsewhere.
int qvOsGuiHeadlessSetInputAge(uint32_t ms);

// ---- The user's presses, by window --------------------------------------------------------
// A press is the user's button (1 to 3) or key going down in a top-level
// window: the one under the pointer for a button, the one holding the focus
// for a key, windows of other clients too (a browser's). Pointer moves,
// wheel turns, releases, a held key's repeats and Escape (which ends any
// grab of the layer's, Keyboard grab in the README) are no presses. X11:
// the input extension's raw presses (XTEST input counts as the user's);
// headless: injected presses, and those a test places.
// Each press takes the next serial of the process's layer (from 1).
struct QVOsPress {
    uint64_t serial = 0;
    uint32_t ageMs = 0; // since the press
};
// The last press in the top-level window that holds wnd (wnd itself, or
// its ancestor whose parent is the desktop). 1, or 0 when none was seen
// since the layer started (or no layer).
int qvOsGuiLastPress(QVOsWnd wnd, QVOsPress* press);
// The serial of the last press in any window (0: none yet).
uint64_t qvOsGuiPressSerial();
// Headless only: a press of the user in the top-level window that holds
// wnd (any id: one the layer does not know is a top-level window of
// another client), ageMs ago. 1, or 0 elsewhere.
int qvOsGuiHeadlessPress(QVOsWnd wnd, uint32_t ageMs);

// ---- Fonts ---------------------------------------------------------------------------------
// The family names of the installed fonts as fontconfig lists them with
// the user's configuration (FONTCONFIG_FILE, else the system's), each
// font's names in their order (a family named in several languages gives
// each name; the same name may come more than once). false when fontconfig
// cannot list them.
bool qvOsGuiFontFamilies(std::vector<std::string>* families);
