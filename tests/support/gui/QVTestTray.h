// A small system tray for tests under a private Xvfb: on its own X
// connection it owns the selection _NET_SYSTEM_TRAY_S0 with a strip of
// QV_TEST_TRAY_SIDE-pixel cells along the top of the screen from x = Left(),
// announces itself (MANAGER on the root window) and, on a thread of its
// own, docks every window that asks (SYSTEM_TRAY_REQUEST_DOCK): reparents
// it into the next cell, sizes and maps it. A docked window that is
// destroyed, unmapped or taken away leaves the tray.
//
// Threads: the tray's thread reads its events; every public call may come
// from any thread (one lock over the connection). Start needs DISPLAY, and
// comes after the window layer's X11 backend has started: its error
// handler records X errors (a docked window that went away) instead of
// ending the process.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "qvOsLock.h"

constexpr int32_t QV_TEST_TRAY_SIDE = 24;

class QVTestTray {
public:
    QVTestTray() = default;
    ~QVTestTray() { Stop(); }
    QVTestTray(const QVTestTray&) = delete;
    QVTestTray& operator=(const QVTestTray&) = delete;

    bool Start(int32_t left = 600);
    void Stop();
    int32_t Left() const { return m_left; }

    // The docked windows, in the order they docked (a cell each).
    std::vector<uintptr_t> Icons();
    // Waits up to timeoutMs until count windows are docked.
    bool WaitIcons(size_t count, int timeoutMs = 10000);
    // The screen point in the middle of a docked window, false when it is
    // not docked.
    bool Centre(uintptr_t icon, int32_t* x, int32_t* y);
    // A docked window's _NET_WM_NAME (UTF-8), "" when it has none.
    std::string Name(uintptr_t icon);
    // The pixel (0x00RRGGBB) at a point of a docked window.
    bool Pixel(uintptr_t icon, int32_t x, int32_t y, uint32_t* rgb);

private:
    void Run();
    void Dock(unsigned long window) QV_REQUIRES(m_lock);
    void Forget(unsigned long window) QV_REQUIRES(m_lock);

    CQVMutex m_lock;
    void* m_dpy QV_GUARDED_BY(m_lock) = nullptr; // Display*
    unsigned long m_tray = 0;                    // set before the thread starts
    std::vector<unsigned long> m_icons QV_GUARDED_BY(m_lock);
    int32_t m_left = 0;
    int m_stopFd = -1;
    std::thread m_thread;
};
