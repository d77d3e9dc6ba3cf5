/*
 * Answers HTTP requests on loopback from one server thread, with the exact reply bytes a test has
 * set for each path. Start binds the socket and launches Run, which accepts a client, hands it to
 * Serve and closes it before taking the next. Serve reads and records the head, copies the
 * matching reply under m_mutex, sends it, and may go on to Stream or Hold. Test calls change the
 * replies and read the records under the same mutex. The loops recheck m_stop between polls with a
 * time limit, so Stop can join the thread.
 */
#include "QVTestHttpServer.h"
#include "qvOsFile.h"
#include "qvOsLock.h"
#include "qvOsSocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kPollMs = 20;
// Checked before each read of up to 1024 bytes, so a head of exactly 16384 bytes may still grow to
// 17408.
constexpr size_t kMaxHead = 16384;
// A client that sends nothing is dropped after this long.
constexpr int kReadLimitMs = 10000;

} // namespace

bool QVTestHttpServer::Start()
{
    qvOsSocketStartup(); // a client gone away gives EPIPE to the replies' writes
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0)
        return false;
    int on = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // sin_port is still 0 from the zeroed address, so the kernel picks a free port and getsockname
    // reads it back.
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(m_listen, 16) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(m_listen);
        m_listen = -1;
        return false;
    }
    m_port = ntohs(addr.sin_port);
    // Cleared before the thread starts; after an earlier Stop, Run would otherwise leave at once.
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
    return true;
}

void QVTestHttpServer::Stop()
{
    // The order matters: Run polls m_listen until it ends, so the socket is closed only after the
    // join.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listen >= 0)
        close(m_listen);
    m_listen = -1;
}

std::string QVTestHttpServer::Location(const std::string& path) const
{
    return "127.0.0.1:" + std::to_string(m_port) + "/" + path;
}

void QVTestHttpServer::Set(const std::string& path, const std::string& reply, bool stall)
{
    CQVMutexGuard guard(m_mutex);
    // Keys carry the leading slash because Serve looks up the request's target as sent: "a/b" is
    // stored as "/a/b".
    m_replies["/" + path] = Reply{reply, stall};
}

void QVTestHttpServer::SetStream(const std::string& path, const std::string& reply, size_t chunk,
                                 int pauseMs, uint64_t cap)
{
    CQVMutexGuard guard(m_mutex);
    m_replies["/" + path] = Reply{reply, false, chunk, pauseMs, cap};
}

void QVTestHttpServer::Remove(const std::string& path)
{
    CQVMutexGuard guard(m_mutex);
    m_replies.erase("/" + path);
}

std::string QVTestHttpServer::Ok(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::vector<std::string> QVTestHttpServer::Requests()
{
    CQVMutexGuard guard(m_mutex);
    return m_requests;
}

int QVTestHttpServer::Count(const std::string& path)
{
    CQVMutexGuard guard(m_mutex);
    int n = 0;
    // The whole target must match, so a request for "/a?x=1" does not count for "a".
    for (const std::string& p : m_paths)
        n += p == "/" + path;
    return n;
}

void QVTestHttpServer::ClearRequests()
{
    CQVMutexGuard guard(m_mutex);
    m_requests.clear();
    m_paths.clear();
}

bool QVTestHttpServer::WaitStalled(int timeoutMs)
{
    CQVMutexGuard guard(m_mutex);
    return guard.WaitFor(m_changed, std::chrono::milliseconds(timeoutMs),
                         [this]() QV_REQUIRES(m_mutex) { return m_holding; });
}

void QVTestHttpServer::Run()
{
    while (!m_stop) {
        pollfd p = {m_listen, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0)
            continue;
        int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        Serve(client);
        close(client);
    }
}

void QVTestHttpServer::Serve(int client)
{
    std::string head;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadLimitMs);
    while (head.find("\r\n\r\n") == std::string::npos) {
        // The deadline covers the whole head, not each read, so a client trickling bytes is
        // dropped too, unanswered and unrecorded.
        if (m_stop || head.size() > kMaxHead || std::chrono::steady_clock::now() > deadline)
            return;
        pollfd p = {client, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0)
            continue;
        char buf[1024];
        ssize_t n = recv(client, buf, sizeof(buf), 0);
        if (n <= 0)
            return;
        head.append(buf, size_t(n));
    }
    // "GET /path HTTP/1.1"
    std::string path;
    // The target lies between the first two spaces: "GET /a HTTP/1.1" has them at 3 and 6, giving
    // the 2 characters from 4, "/a". With fewer spaces the path stays empty and gets the 404.
    size_t start = head.find(' ');
    if (start != std::string::npos) {
        size_t end = head.find(' ', start + 1);
        if (end != std::string::npos)
            path = head.substr(start + 1, end - start - 1);
    }
    Reply reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", false};
    {
        // The reply is copied and the lock released before sending, so a slow client does not
        // block the test's calls.
        CQVMutexGuard guard(m_mutex);
        m_requests.push_back(head);
        m_paths.push_back(path);
        auto it = m_replies.find(path);
        if (it != m_replies.end())
            reply = it->second;
    }
    if (!qvOsWriteAll(client, reply.bytes.data(), reply.bytes.size()))
        return;
    if (reply.chunk > 0)
        Stream(client, reply);
    else if (reply.stall)
        Hold(client);
}

void QVTestHttpServer::Stream(int client, const Reply& reply)
{
    const std::string filler(reply.chunk, 'x');
    uint64_t sent = 0;
    while (!m_stop && sent < reply.cap) {
        pollfd p = {client, POLLOUT, 0};
        if (poll(&p, 1, kPollMs) <= 0)
            continue;
        if (p.revents & (POLLERR | POLLHUP))
            return;
        // The last chunk is cut to meet the cap: chunk 1000 and cap 2500 give 1000, 1000 and 500
        // when each send takes all it is offered.
        const size_t want = size_t(std::min<uint64_t>(filler.size(), reply.cap - sent));
        const ssize_t n = send(client, filler.data(), want, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return;
        sent += uint64_t(n);
        m_streamSent += uint64_t(n);
        if (reply.pauseMs > 0) {
            // The pause, cut short by the client's close.
            pollfd in = {client, POLLIN, 0};
            // Bytes from the client end the stream just as its close does. Stop has to wait out a
            // pause already begun.
            if (poll(&in, 1, reply.pauseMs) > 0)
                return;
        }
    }
}

// Keeps a stalling reply's connection open until the client closes it or
// the server stops.
void QVTestHttpServer::Hold(int client)
{
    {
        CQVMutexGuard guard(m_mutex);
        // Set under the mutex before the notify, so a waiter cannot miss it between its check and
        // its sleep.
        m_holding = true;
    }
    m_changed.notify_all();
    while (!m_stop) {
        pollfd p = {client, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0)
            continue;
        char buf[256];
        // Bytes that arrive are dropped; only a close or an error ends the hold early.
        if (recv(client, buf, sizeof(buf), 0) <= 0)
            break;
    }
    CQVMutexGuard guard(m_mutex);
    m_holding = false;
}
