/*
 * Start works in stages, filling m_pid, then m_display, then m_dpy, and Stop undoes whichever of
 * them are set, so a Start that fails halfway can call it to clean up. The query methods go
 * through m_dpy and return false or 0 without it. Viewable and FindTopLevel also swap Xlib's error
 * handler while they look at windows that may vanish.
 */
#include "QVXvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kStartMs = 10000;
// Allowed once after SIGTERM and again after SIGKILL, so Stop may take about six seconds.
constexpr int kStopMs = 3000;

::Display* Dpy(void* p)
{
    return static_cast<::Display*>(p);
}

// Waits up to ms for the child to end; true when it did.
bool Reap(pid_t pid, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, which counts as ended.
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        // Checked after waitpid, so even a wait of 0 ms looks once.
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

QVXvfb::~QVXvfb()
{
    Stop();
}

bool QVXvfb::Start(uint32_t width, uint32_t height)
{
    Stop();
    int fds[2];
    // Close-on-exec keeps both ends out of exec'd programs; the child passes on a dup, which
    // doesn't inherit the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        m_error = "pipe failed";
        return false;
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const pid_t pid = fork();
    if (pid == 0) {
        // The write end must survive exec; everything else closes.
        const int fd = dup(fds[1]);
        const int null = open("/dev/null", O_RDWR);
        // Standard input, output and error go to /dev/null, so the server's messages stay out of
        // the test's output.
        if (fd < 0 || null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
            _exit(126);
        char fdText[16];
        snprintf(fdText, sizeof fdText, "%d", fd);
        execlp("Xvfb", "Xvfb", "-displayfd", fdText, "-nolisten", "tcp", "-screen", "0",
               screen.c_str(), "-noreset", static_cast<char*>(nullptr));
        // Reached only when exec fails. _exit skips the parent's exit handlers and its copied
        // stdio buffers; the pipe then closes, and the parent's read ends early instead of waiting
        // out kStartMs.
        _exit(127);
    }
    // While the parent held a write end, read could never report end of file for a dead server.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        m_error = "fork failed";
        return false;
    }
    m_pid = pid;
    // The server writes its display number and a line end when it is ready.
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
    // The number may come in pieces, so only the line end completes it: "9" and then "9\n" give
    // 99. The deadline is fixed, and each round waits for what is left of it.
    while (number.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
            break;
        char buf[32];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        // Zero is end of file: the server exited before it was ready.
        if (n <= 0)
            break;
        number.append(buf, size_t(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        m_error = "Xvfb did not start (is the xvfb package installed?)";
        // m_pid is already set, so this ends and reaps the child; m_display is still empty, so
        // DISPLAY stays untouched.
        Stop();
        return false;
    }
    // Drops the line end and whatever follows: "99\n" becomes 99 and the display name ":99".
    number.resize(number.find('\n'));
    m_display = ":" + number;
    const char* old = getenv("DISPLAY");
    // Tells an unset DISPLAY from an empty one, because Stop must unset the first and write back
    // the second.
    m_hadDisplay = old != nullptr;
    m_oldDisplay = old ? old : "";
    setenv("DISPLAY", m_display.c_str(), 1);
    m_dpy = XOpenDisplay(m_display.c_str());
    if (!m_dpy) {
        m_error = "cannot connect to " + m_display;
        Stop();
        return false;
    }
    return true;
}

void QVXvfb::Stop()
{
    // Closed while the server still runs: Xlib's default reaction to a lost connection is to end
    // the process.
    if (m_dpy) {
        XCloseDisplay(Dpy(m_dpy));
        m_dpy = nullptr;
    }
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        if (!Reap(m_pid, kStopMs)) {
            kill(m_pid, SIGKILL);
            Reap(m_pid, kStopMs);
        }
        m_pid = -1;
    }
    // A non-empty m_display means Start changed DISPLAY; clearing it keeps a second Stop from
    // restoring again.
    if (!m_display.empty()) {
        if (m_hadDisplay)
            setenv("DISPLAY", m_oldDisplay.c_str(), 1);
        else
            unsetenv("DISPLAY");
        m_display.clear();
    }
}

bool QVXvfb::ReadRoot(int32_t x, int32_t y, uint32_t width, uint32_t height,
                      std::vector<uint32_t>* pixels)
{
    if (!m_dpy || width == 0 || height == 0)
        return false;
    ::Display* dpy = Dpy(m_dpy);
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, width, height, AllPlanes, ZPixmap);
    if (!image)
        return false;
    pixels->resize(size_t(width) * height);
    // Row by row: at width 1024 the pixel at column 3, row 2 lands at 2 * 1024 + 3 = 2051. The
    // mask drops whatever lies above the 24 colour bits.
    for (uint32_t row = 0; row < height; ++row)
        for (uint32_t col = 0; col < width; ++col)
            (*pixels)[size_t(row) * width + col] =
                uint32_t(XGetPixel(image, int(col), int(row))) & 0xFFFFFF;
    XDestroyImage(image);
    return true;
}

bool QVXvfb::SendDelete(uintptr_t window)
{
    if (!m_dpy)
        return false;
    ::Display* dpy = Dpy(m_dpy);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = Window(window);
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window. A non-zero
    // status says only that the event was sent, not that the window closed.
    const Status ok = XSendEvent(dpy, Window(window), False, NoEventMask, &ev);
    XSync(dpy, False);
    return ok != 0;
}

bool QVXvfb::OthersCanGrab()
{
    if (!m_dpy)
        return false;
    ::Display* dpy = Dpy(m_dpy);
    const ::Window root = DefaultRootWindow(dpy);
    // Tries real grabs from the fixture's own connection; one held by another client makes the
    // call return something other than GrabSuccess.
    const bool keyboard =
        XGrabKeyboard(dpy, root, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    const bool pointer = XGrabPointer(dpy, root, False, ButtonPressMask, GrabModeAsync,
                                      GrabModeAsync, None, None, CurrentTime) == GrabSuccess;
    // Both are released whatever the results were; releasing a grab that isn't held does nothing.
    XUngrabKeyboard(dpy, CurrentTime);
    XUngrabPointer(dpy, CurrentTime);
    XSync(dpy, False);
    return keyboard && pointer;
}

namespace {

int IgnoreXError(::Display*, XErrorEvent*)
{
    return 0;
}

} // namespace

bool QVXvfb::Viewable(uintptr_t window)
{
    if (!m_dpy)
        return false;
    ::Display* dpy = Dpy(m_dpy);
    // A window that is gone is an X error: not the process's end here.
    XSync(dpy, False);
    // The sync before this gives errors of earlier requests to the old handler, and the sync after
    // the query collects this one's before the old handler returns. The handler is process-wide,
    // so errors on other connections are swallowed meanwhile too.
    auto* previous = XSetErrorHandler(IgnoreXError);
    XWindowAttributes a{};
    const Status ok = XGetWindowAttributes(dpy, Window(window), &a);
    XSync(dpy, False);
    XSetErrorHandler(previous);
    // IsViewable needs the ancestors mapped as well; a mapped window inside an unmapped parent
    // gives false.
    return ok != 0 && a.map_state == IsViewable;
}

uintptr_t QVXvfb::FindTopLevel(const std::string& name)
{
    if (!m_dpy)
        return 0;
    ::Display* dpy = Dpy(m_dpy);
    XSync(dpy, False);
    auto* previous = XSetErrorHandler(IgnoreXError);
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    uintptr_t found = 0;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) {
        // Looks only at direct children of the root, bottom of the stack first, so of two equal
        // titles the lower window is found. A child that vanishes after the query just fails
        // XFetchName.
        for (unsigned i = 0; i < count && !found; ++i) {
            char* title = nullptr;
            if (XFetchName(dpy, children[i], &title) && title && name == title)
                found = children[i];
            if (title)
                XFree(title);
        }
        if (children)
            XFree(children);
    }
    XSync(dpy, False);
    XSetErrorHandler(previous);
    return found;
}
