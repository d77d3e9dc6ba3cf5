// The viewer window of a screen viewer instance: keeps a memory image of
// the remote screen's size, draws the blocks unpacked from each image into
// it, copies the visible part to the window with the scroll offsets, fits
// its own window to the image within the work area, and (while control is
// on) turns the local user's mouse and keys into input records queued in
// its instance through CQVExtScreen::FramePost.
//
// The window is either a top-level window of its own (class
// "qvExtCapWndClass", sized to the work area, created by the thread that
// opens the instance, which then owns it) or a page's host window, a
// window of the system object's window table whose messages arrive through
// the table's hook (IQVSysWndProc) on the host's thread.
//
// Private messages posted to the native window: 2048 the size of the next
// image (lParam height << 16 | width), 2049 draw the pending blocks, 2050
// show the notice box, 2051 close down. The own window's system menu
// (Shift+F10 or the Menu key open it as the layer's popup menu): items 257
// (control mode, with a check mark), 258 (event 133) and 259 (event 134)
// answer WM_SYSCOMMAND. Scroll bars are kept here as
// range, page and position and answer WM_HSCROLL and WM_VSCROLL; the layer
// draws neither (see the folder's README). The notice box's text is drawn
// with the layer's text (FreeType) and kept for tests (NoticeText).
//
// Threads and locks: Initialize and Close run on the opener's thread; the
// window messages on the window's owning thread; QueueBlock and the posts on
// the module's callers (OnWrite). m_lock guards the pending and free block
// lists; the close-done flag is atomic; everything else belongs to the
// window's thread. The module lock is never taken while m_lock is held.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "IQVSys.h"
#include "qvOsGui.h"
#include "qvOsLock.h"

class CQVExtScreen;

// Messages of the viewer window.
enum : uint32_t {
    QV_SCREEN_WM_SIZE = 2048,
    QV_SCREEN_WM_DRAW = 2049,
    QV_SCREEN_WM_NOTICE = 2050,
    QV_SCREEN_WM_CLOSEDOWN = 2051,
    QV_SCREEN_WM_SYSCOMMAND = 0x0112,     // wParam: the menu item
    QV_SCREEN_WM_HSCROLL = QV_WM_HSCROLL, // wParam: request | track position << 16
    QV_SCREEN_WM_VSCROLL = QV_WM_VSCROLL,
};

// Scroll requests (low word of WM_HSCROLL / WM_VSCROLL's wParam).
enum : uint32_t {
    QV_SB_LINEUP = 0,
    QV_SB_LINEDOWN = 1,
    QV_SB_PAGEUP = 2,
    QV_SB_PAGEDOWN = 3,
    QV_SB_THUMBTRACK = 5,
    QV_SB_TOP = 6,
    QV_SB_BOTTOM = 7,
};

// System menu items of the own window.
enum : uint32_t {
    QV_SCREEN_MENU_Control = 257,
    QV_SCREEN_MENU_CtrlAltDel = 258,
    QV_SCREEN_MENU_Desktop = 259,
};

// A scroll bar's state, kept as the window system keeps it: range 0 to max,
// the page, and the position within 0 to max(0, max - page + 1).
struct QVScreenScroll {
    int32_t max = 0;
    uint32_t page = 0;
    int32_t pos = 0;
};

class CQVExtScreenWnd final : private IQVSysWndProc {
public:
    static constexpr uint32_t kCloseWaits = 30;
    static constexpr uint32_t kCloseWaitMs = 50;

    CQVExtScreenWnd(CQVExtScreen* module, void* instance);
    ~CQVExtScreenWnd();
    CQVExtScreenWnd(const CQVExtScreenWnd&) = delete;
    CQVExtScreenWnd& operator=(const CQVExtScreenWnd&) = delete;

    // Binds to a host window (hostWnd != 0) or creates the own window with
    // the title (UTF-8). 1, or 0 when the own window cannot be made.
    int Initialize(uint32_t hostWnd, const char* title);
    void Close();

    // From the module (any thread).
    void PostSize(uint32_t width, uint32_t height);
    int QueueBlock(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t bytesPerPixel,
                   uint32_t endOfFrame, const uint8_t* data, uint32_t length);
    void PostDraw();
    void SetNotice(const char* text);
    int Control(uint32_t code, uint32_t value);

    // The message handler of both kinds of window; 1 when the message was
    // handled (result in *result).
    int HandleMessage(uint32_t message, uintptr_t wParam, intptr_t lParam, intptr_t* result);

    // Observers for tests (the window's thread).
    QVOsWnd Native() const { return m_native; }
    uint32_t ImageWidth() const { return m_imageWidth; }
    uint32_t ImageHeight() const { return m_imageHeight; }
    // The memory image: BGRX, rows top first; empty when none exists.
    const std::vector<uint32_t>& Image() const { return m_image; }
    uint64_t ImageGeneration() const { return m_imageGeneration; }
    bool ControlOn() const { return m_control != 0; }
    bool ControlChecked() const { return m_menuChecked; }
    bool MenuAdded() const { return m_menuAdded; }
    QVOsWnd Popup() const { return m_popup; } // the open system menu, if any
    QVScreenScroll HScroll() const { return m_hScroll; }
    QVScreenScroll VScroll() const { return m_vScroll; }
    std::string NoticeText();
    bool CloseDone() const { return m_closeDone.load(); }

private:
    struct Block {
        uint32_t x, y, width, height, bytesPerPixel, endOfFrame;
        std::vector<uint8_t> data;
    };

    void OnMessage(uint32_t hWnd, uintptr_t nativeWnd, void* msg, uintptr_t hookParam) override;
    static intptr_t OwnProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
    void NewSize(uint32_t width, uint32_t height);
    void CreateImage();
    void DeleteImage();
    void Fit(uint32_t cw, uint32_t ch);
    void Paint();
    void Scroll(QVScreenScroll* bar, uint32_t request, uint32_t track, bool vertical);
    void ShowBars(); // the bars' state to the layer
    void DrawPending();
    void DrawBlock(const Block& block);
    void MouseReport(uint32_t message, uintptr_t wParam, intptr_t lParam);
    void KeyReport(uint32_t message, uintptr_t wParam, intptr_t lParam);
    // Shift+F10 and the Menu key open the system menu (own window); true
    // for the keys that belong to it.
    bool MenuKey(uint32_t message, uint32_t virtualKey);
    void OpenMenu();
    void SysCommand(uint32_t item);
    void ShowNotice();
    void CloseDown();

    CQVExtScreen* m_module;
    void* m_instance;
    uint32_t m_hostWnd = 0;
    std::atomic<bool> m_imageKnown{false};
    CQVLock m_lock;
    std::atomic<bool> m_closeDone{false};
    std::atomic<bool> m_detached{false}; // host window: messages no longer handled
    std::atomic<int> m_busy{0};          // host window: messages being handled
    std::atomic<QVOsWnd> m_nativeAtomic{0};
    QVOsWnd m_native = 0;
    bool m_own = false;
    uint32_t m_imageWidth = 0;
    uint32_t m_imageHeight = 0;
    std::vector<uint32_t> m_image; // the memory image (BGRX)
    uint64_t m_imageGeneration = 0;
    std::atomic<uint32_t> m_control{0};
    bool m_menuAdded = false;
    bool m_menuChecked = false;
    bool m_shift = false; // Shift held (key messages)
    QVOsWnd m_popup = 0;  // the system menu while open
    QVScreenScroll m_hScroll;
    QVScreenScroll m_vScroll;
    std::vector<std::unique_ptr<Block>> m_pending QV_GUARDED_BY(m_lock);
    std::vector<std::unique_ptr<Block>> m_free QV_GUARDED_BY(m_lock);
    std::string m_notice QV_GUARDED_BY(m_lock);
};
