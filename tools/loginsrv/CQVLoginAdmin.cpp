/*
 * Answers text commands on a Unix socket from one background thread. Start prepares the path, the
 * listening socket and a wake pipe, then launches Run. Run polls them together with the open
 * connections, passes readable ones to Serve and lets Accept add a new one. Serve cuts the
 * received bytes into lines and sends back what the handler returns for each. Stop joins the
 * thread before it closes the shared descriptors, so the connection list needs no lock.
 */
#include "CQVLoginAdmin.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "qvOsTime.h"

namespace {

// MSG_NOSIGNAL makes a send to a closed reader fail with an error instead of raising SIGPIPE,
// which by default ends the process. A partial send is continued: if 1000 of 3000 bytes were
// taken, the next call starts at offset 1000.
bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false; // an error, or the reader took nothing for kSendMs
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int CQVLoginAdmin::Start(const std::string& path, Handler handler, std::string* error)
{
    sockaddr_un sa{};
    // A path as long as sun_path is refused too, because the copy below also needs room for the
    // terminating zero.
    if (path.empty() || path.size() >= sizeof(sa.sun_path)) {
        *error = "admin socket path empty or too long";
        return 0;
    }
    struct stat st { };
    // lstat judges a symbolic link itself, so a link is refused here even when it points to a
    // socket.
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
    // Path and handler are set before the thread exists, since Run uses the handler without a
    // lock.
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
        // Built anew each round because connections come and go: slot 0 is the listener, slot 1
        // the wake pipe, and slot i + 2 belongs to m_conns[i].
        std::vector<pollfd> fds = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        for (const Conn& c : m_conns)
            fds.push_back({c.fd, POLLIN, 0});
        // The time-out of one second lets the idle check below run even when nothing arrives.
        const int n = poll(fds.data(), fds.size(), 1000);
        if (n < 0 && errno != EINTR)
            break;
        if (fds[1].revents)
            break;
        const uint32_t now = qvOsTickMs();
        // Connections first (their slots match fds from index 2), then the
        // new one, so a closed slot is never read again.
        std::vector<Conn> kept;
        for (size_t i = 0; i < m_conns.size(); ++i) {
            Conn& c = m_conns[i];
            bool open = true;
            if (n > 0 && fds[i + 2].revents)
                open = Serve(c, now);
            else if (now - c.last >= kIdleMs)
                open = false;
            if (open)
                kept.push_back(std::move(c));
            else
                close(c.fd);
        }
        m_conns.swap(kept);
        if (n > 0 && (fds[0].revents & POLLIN))
            Accept(now);
    }
    for (const Conn& c : m_conns)
        close(c.fd);
    m_conns.clear();
}

void CQVLoginAdmin::Accept(uint32_t now)
{
    const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // A reader that stops taking answers cannot hold the admin thread.
    timeval limit{kSendMs / 1000, (kSendMs % 1000) * 1000};
    // 2000 ms becomes 2 s and 0 us. It is set before the limit check, so the refusal text is
    // bounded by it too.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (m_conns.size() >= kMaxConns) {
        WriteAll(fd, "error too many admin connections\n.\n");
        close(fd);
        return;
    }
    Conn c;
    c.fd = fd;
    c.last = now;
    m_conns.push_back(std::move(c));
}

bool CQVLoginAdmin::Serve(Conn& conn, uint32_t now)
{
    char buf[1024];
    // The socket itself is blocking, so MSG_DONTWAIT keeps a false wake-up from stalling the other
    // connections. One read a round takes at most 1024 bytes; the rest waits for the next poll.
    const ssize_t got = recv(conn.fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return true;
    if (got <= 0)
        return false;
    conn.last = now;
    conn.pending.append(buf, static_cast<size_t>(got));
    size_t eol;
    // From "a\r\nb\nc" the handler gets "a" and "b", while "c" stays pending until its newline
    // comes. Blank lines get no answer.
    while ((eol = conn.pending.find('\n')) != std::string::npos) {
        std::string line = conn.pending.substr(0, eol);
        conn.pending.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        if (!WriteAll(conn.fd, m_handler(line) + "\n.\n"))
            return false;
    }
    // Measured after the whole lines are gone: 8192 unfinished bytes may stay, 8193 close the
    // connection.
    return conn.pending.size() <= kLineMax;
}
