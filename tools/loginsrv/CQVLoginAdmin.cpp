#include "CQVLoginAdmin.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kIdleMs = 30000;
constexpr size_t kLineMax = 8192;

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int CQVLoginAdmin::Start(const std::string& path, Handler handler, std::string* error)
{
    sockaddr_un sa{};
    if (path.empty() || path.size() >= sizeof(sa.sun_path)) {
        *error = "admin socket path empty or too long";
        return 0;
    }
    struct stat st { };
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = "admin socket path exists and is not a socket: " + path;
            return 0;
        }
        unlink(path.c_str());
    }
    m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0 || pipe2(m_wake, O_CLOEXEC) != 0) {
        *error = std::string("admin socket: ") + strerror(errno);
        Stop();
        return 0;
    }
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    // Made private from the start: no moment in which others may connect.
    const mode_t old = umask(077);
    const int bound = bind(m_listen, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    umask(old);
    if (bound != 0 || chmod(path.c_str(), 0600) != 0 || listen(m_listen, 4) != 0) {
        *error = "admin socket " + path + ": " + strerror(errno);
        Stop();
        return 0;
    }
    m_path = path;
    m_handler = std::move(handler);
    m_thread = std::thread([this] { Run(); });
    return 1;
}

void CQVLoginAdmin::Stop()
{
    if (m_thread.joinable()) {
        const char c = 1;
        if (write(m_wake[1], &c, 1) < 0) {
            // The thread still ends at its next poll time-out.
        }
        m_thread.join();
    }
    for (int* fd : {&m_listen, &m_wake[0], &m_wake[1]})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    if (!m_path.empty()) {
        unlink(m_path.c_str());
        m_path.clear();
    }
}

void CQVLoginAdmin::Run()
{
    for (;;) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int n = poll(fds, 2, 1000);
        if (n < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        if (n <= 0 || !(fds[0].revents & POLLIN))
            continue;
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        Serve(fd);
        close(fd);
    }
}

void CQVLoginAdmin::Serve(int fd)
{
    std::string pending;
    char buf[1024];
    for (;;) {
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty())
                continue;
            if (!WriteAll(fd, m_handler(line) + "\n.\n"))
                return;
        }
        if (pending.size() > kLineMax)
            return;
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int n = poll(fds, 2, kIdleMs);
        if (n <= 0 || fds[1].revents)
            return;
        const ssize_t got = recv(fd, buf, sizeof(buf), 0);
        if (got <= 0)
            return;
        pending.append(buf, static_cast<size_t>(got));
    }
}
