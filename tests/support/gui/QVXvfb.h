// A private X server for one test: Xvfb on a display number it picks itself
// (-displayfd), listening on no TCP port, with XTEST and MIT-SHM. Start
// points DISPLAY at it for this process; Stop (and the destructor) ends
// exactly this server and restores DISPLAY. The fixture keeps its own X
// connection, apart from the window layer's, to read the root window back
// and to act as a window manager would (closing a window through
// WM_DELETE_WINDOW).
//
// A missing Xvfb fails Start (tests fail rather than skip: the test script
// installs it). Threads: one thread uses an instance.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class QVXvfb {
public:
    QVXvfb() = default;
    ~QVXvfb();
    QVXvfb(const QVXvfb&) = delete;
    QVXvfb& operator=(const QVXvfb&) = delete;

    // Starts Xvfb with one screen of width x height x 24 and waits (at most
    // ten seconds) until it answers; sets DISPLAY. false with Error() set.
    bool Start(uint32_t width = 1024, uint32_t height = 768);
    void Stop();
    const std::string& DisplayName() const { return m_display; }
    const std::string& Error() const { return m_error; }

    // Pixels of a root rectangle, 0x00RRGGBB each, rows top first.
    bool ReadRoot(int32_t x, int32_t y, uint32_t width, uint32_t height,
                  std::vector<uint32_t>* pixels);
    // Asks a top-level window to close as a window manager does.
    bool SendDelete(uintptr_t window);
    // Whether another client can grab the keyboard and the pointer now
    // (let go at once): nothing holds the user's desktop.
    bool OthersCanGrab();
    // Whether a window is mapped and shows (an error, such as a window
    // that is gone, is false).
    bool Viewable(uintptr_t window);
    // A top-level window of any client by its title; 0 when none.
    uintptr_t FindTopLevel(const std::string& name);

private:
    pid_t m_pid = -1;
    void* m_dpy = nullptr; // the fixture's own Display*
    std::string m_display;
    std::string m_oldDisplay;
    bool m_hadDisplay = false;
    std::string m_error;
};
