// The worker side of the local HTTP server: one loop that waits on the
// control socket, the listening socket and the clients, accepts, reads
// request heads and sends responses. Runs on CQVExtHttpThread only; every
// client and resource step holds m_lock.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "CQVExtHttp.h"
#include "CQVLog.h"
#include "CQVSandbox.h"
#include "qvExtHttpText.h"
#include "qvHandle.h"
#include "qvHttpHead.h"
#include "qvOsSocket.h"
#include "qvOsTime.h"
#include "qvUtil.h"

namespace {

constexpr uint32_t kRequestLineLimit = 1024;
// Room for the response head (its content type is under 128 bytes).
constexpr uint32_t kHeadRoom = 512;
constexpr char kHead[] = "HTTP/1.1 200 OK\r\nServer:qvATX 1.0\r\nCache-Control:no-cache\r\n"
                         "Content-Type:%s\r\nContent-Length:%u\r\n\r\n";

bool WouldBlock(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

} // namespace

void CQVExtHttp::ServeLoop()
{
    uint32_t wait = 1000;
    while (!m_stopping) {
        QVSockSet readSet;
        QVSockSet writeSet;
        qvSockSetZero(&readSet);
        qvSockSetZero(&writeSet);
        qvSockSetAdd(&readSet, m_ctrlSock);
        int listenSock = -1;
        {
            // Every client fits the sets (kClientsMax), so each is polled
            // in every pass: idle ones cannot hold up the others.
            CQVAutoLock lock(m_lock);
            listenSock = m_listenSock;
            if (listenSock >= 0)
                qvSockSetAdd(&readSet, listenSock);
            for (Client* client : m_clients) {
                if (client->want & kWantRead)
                    qvSockSetAdd(&readSet, client->sock);
                if (client->want & kWantWrite)
                    qvSockSetAdd(&writeSet, client->sock);
            }
        }
        int ready = qvSockSelect(0, &readSet, &writeSet, nullptr, static_cast<int>(wait));
        if (ready < 0) {
            qvLog(0, "ExtHttp::ThreadProc, select failed, errno=%d", errno);
            qvSleep(200);
            continue;
        }
        if (qvSockSetIsSet(&readSet, m_ctrlSock)) {
            if (!ServeMessage())
                return;
            continue;
        }
        CQVAutoLock lock(m_lock);
        ServeClients(readSet, writeSet, listenSock >= 0 && qvSockSetIsSet(&readSet, listenSock));
        wait = ExpireClients(qvOsTickMs());
    }
}

// One control datagram. false when it ends the worker.
bool CQVExtHttp::ServeMessage()
{
    uint8_t data[64];
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    ssize_t got = qvOsSocketRecvFrom(m_ctrlSock, data, sizeof(data), 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0) {
        if (!WouldBlock(errno))
            qvLog(0, "CQVExtHttp: Receive msg failed, uErr=%u", static_cast<unsigned>(errno));
        return true;
    }
    // Only the module's own socket sends control messages.
    if (fromLen != sizeof(from) || from.sin_addr.s_addr != m_ctrlAddr.sin_addr.s_addr ||
        from.sin_port != m_ctrlAddr.sin_port || got < 8)
        return true;
    uint32_t code;
    uint32_t id;
    memcpy(&code, data, 4);
    memcpy(&id, data + 4, 4);
    qvLog(3, "CQVExtHttp: MessageProc, msg=%u", code);
    // A stop whose worker ended on the flag before reading its end message
    // leaves that message queued: the next worker reads it with no stop
    // asked, and goes on.
    if (code > kMsgClose)
        return !m_stopping;
    CQVAutoLock lock(m_lock);
    Client* client = FindClient(id);
    if (!client)
        return true;
    if (code == kMsgWantRead) {
        client->want |= kWantRead;
    } else if (code == kMsgWantWrite) {
        client->want |= kWantWrite;
        if (client->state == kStateBody)
            SendTimed(client); // the owner wrote: the client's turn again
    } else {
        CloseClient(client);
    }
    return true;
}

void CQVExtHttp::ServeClients(const QVSockSet& readable, const QVSockSet& writable,
                              bool acceptReady)
{
    // The clients that were polled; one accepted now waits for the next pass.
    std::vector<Client*> polled = m_clients;
    if (acceptReady)
        Accept();
    for (Client* client : polled) {
        bool ok = true;
        if (qvSockSetIsSet(&readable, client->sock) && client->state == kStateHead)
            ok = RecvHead(client);
        if (ok && qvSockSetIsSet(&writable, client->sock) && (client->want & kWantWrite)) {
            switch (client->state) {
            case kStateSendHead:
                ok = SendHead(client);
                break;
            case kStateBody:
                ok = SendBody(client);
                break;
            case kStateDone:
                ok = Complete(client);
                break;
            default:
                client->want &= ~kWantWrite;
                break;
            }
        }
        if (!ok)
            CloseClient(client);
    }
}

uint32_t CQVExtHttp::ExpireClients(uint32_t now)
{
    uint32_t next = 1000;
    std::vector<Client*> expired;
    for (Client* client : m_clients) {
        if (!client->timed)
            continue;
        const int32_t left = static_cast<int32_t>(client->deadline - now);
        if (left <= 0)
            expired.push_back(client);
        else if (static_cast<uint32_t>(left) < next)
            next = static_cast<uint32_t>(left);
    }
    for (Client* client : expired) {
        const char* what = client->state != kStateHead ? "response not taken"
            : client->headBegun                        ? "request head"
                                                       : "idle connection";
        qvLog(3, "CQVExtHttp: %s timed out, closed, Client=%u", what, client->id);
        CloseClient(client);
    }
    return next;
}

// Takes what waits in the listening socket's queue, a bounded number at a
// time so the connected clients are served in between.
void CQVExtHttp::Accept()
{
    const uint32_t now = qvOsTickMs();
    for (uint32_t i = 0; i < kAcceptPerPass && AcceptOne(now); ++i) { }
}

// One connection from the queue; false when none waits (or accept failed).
bool CQVExtHttp::AcceptOne(uint32_t now)
{
    qvLog(3, "CQVExtHttp::SockAccept 0");
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    int sock = qvOsSocketAccept(m_listenSock, reinterpret_cast<sockaddr*>(&addr), &len,
                                SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (sock < 0) {
        if (!WouldBlock(errno)) {
            qvLog(0, "qvExtHttp Accept failed");
            qvLog(0, "CQVExtHttp::SockAccept 1");
        }
        return false;
    }
    if (OverLimit(sock, addr.sin_addr.s_addr))
        return true;
    int sendBuffer = kSendBuffer;
    if (!qvOsSocketSetInt(sock, SOL_SOCKET, SO_SNDBUF, sendBuffer)) {
        qvLog(0, "CQVExtHttp::SockAccept 2");
        qvOsSocketClose(sock);
        return true;
    }
    Client* client = new (std::nothrow) Client;
    if (!client) {
        qvLog(0, "CQVExtHttp::SockAccept 4");
        qvOsSocketClose(sock);
        return true;
    }
    client->id = NewClientId();
    client->sock = sock;
    client->ip = addr.sin_addr.s_addr;
    client->port = ntohs(addr.sin_port);
    // The first head is due within the head time of the connection.
    client->deadline = now + m_limits.headMs;
    m_clients.push_back(client);
    return true;
}

bool CQVExtHttp::OverLimit(int sock, uint32_t ip)
{
    uint32_t fromIp = 0;
    for (const Client* client : m_clients)
        fromIp += client->ip == ip;
    const bool full = m_clients.size() >= m_limits.maxClients;
    if (!full && fromIp < m_limits.maxPerAddr)
        return false;
    qvLog(3, "CQVExtHttp: connection refused, %s, Clients=%u, FromAddr=%u",
          full ? "too many connections" : "too many from one address",
          static_cast<unsigned>(m_clients.size()), fromIp);
    qvOsSocketClose(sock);
    return true;
}

bool CQVExtHttp::GrowHead(Client* client)
{
    if (client->fill + 1 < client->cap)
        return true;
    if (client->fill >= kHeadMax)
        return false; // a head longer than allowed
    const uint32_t cap = client->cap ? std::min(client->cap * 2, kHeadMax + 1) : kHeadStart;
    uint8_t* grown = new (std::nothrow) uint8_t[cap];
    if (!grown)
        return false;
    if (client->fill)
        memcpy(grown, client->buf, client->fill);
    delete[] client->buf;
    client->buf = grown;
    client->cap = cap;
    return true;
}

bool CQVExtHttp::SetBuffer(Client* client, uint32_t size)
{
    client->fill = client->pos = 0;
    if (client->cap == size)
        return true;
    FreeBuffer(client);
    client->buf = new (std::nothrow) uint8_t[size];
    if (!client->buf)
        return false;
    client->cap = size;
    return true;
}

void CQVExtHttp::FreeBuffer(Client* client)
{
    delete[] client->buf;
    client->buf = nullptr;
    client->cap = 0;
    client->fill = client->pos = 0;
}

// Reads what arrived of a request head; binds the request once the head is
// complete. false closes the client.
bool CQVExtHttp::RecvHead(Client* client)
{
    qvLog(3, "CQVExtHttp::SockRecvHead 0");
    if (!GrowHead(client))
        return false;
    uint32_t room = client->cap - 1 - client->fill;
    ssize_t got = qvOsSocketRecv(client->sock, client->buf + client->fill, room, 0);
    if (got < 0 && WouldBlock(errno))
        return true;
    if (got <= 0)
        return false;
    qvLog(3, "CQVExtHttp::SockRecvHead 1");
    if (!client->headBegun) {
        // From its first byte on, a head has the head time to complete.
        client->headBegun = true;
        client->deadline = qvOsTickMs() + m_limits.headMs;
    }
    client->fill += static_cast<uint32_t>(got);
    client->buf[client->fill] = 0;
    return TakeHead(client);
}

bool CQVExtHttp::TakeHead(Client* client)
{
    const char* text = reinterpret_cast<const char*>(client->buf);
    const uint32_t headLen = qvHttpHeadEnd(text, client->fill);
    qvLog(3, "CQVExtHttp::SockRecvHead Head=%s", text);
    if (headLen == 0)
        return true;
    // The last "GET " line of the head is the request.
    const char* line = nullptr;
    uint32_t lineLen = 0;
    std::string_view request;
    if (qvHttpHeadFind(text, headLen, "GET ", 0, kRequestLineLimit, &line, &lineLen))
        request = std::string_view(line, lineLen);
    // The path between the request line's first '/' and the next blank;
    // decode it before the buffer is emptied (the view points into it).
    size_t slash = request.find('/');
    size_t blank = slash == std::string_view::npos ? slash : request.find(' ', slash);
    if (blank == std::string_view::npos)
        return false;
    std::string name = qvExtHttpDecode(std::string(request.substr(slash + 1, blank - slash - 1)));
    // What came after the head is the next request: answered after this one.
    client->pipelined.assign(text + headLen, client->fill - headLen);
    FreeBuffer(client);
    return BindRequest(client, name);
}

bool CQVExtHttp::BindRequest(Client* client, const std::string& name)
{
    Resource* res = nullptr;
    for (Resource* r : m_resources)
        if (r->name == name)
            res = r;
    if (!res || res->client)
        return false;
    if (res->type == 1) {
        // The file may have changed since it was published: opened anew in
        // its folder inside the sandbox, and served from that descriptor.
        CQVSandboxFile file;
        struct stat st;
        res->CloseFile();
        if (!file.Open(res->local.c_str()) || (res->fd = file.OpenRead()) < 0 ||
            fstat(res->fd, &st) != 0 || uint64_t(st.st_size) > 0xFFFFFFFFull) {
            res->CloseFile();
            return false;
        }
        res->length = static_cast<uint32_t>(st.st_size);
    }
    // The response's buffer: the head, then pieces of the body, never
    // larger than the body needs.
    if (!SetBuffer(client, std::min(kBufferSize, std::max(kHeadRoom, res->length))))
        return false;
    res->client = client;
    client->resource = res;
    Post(res, QV_EXT_EV_Opened, 0);
    client->sent = 0;
    client->state = kStateSendHead;
    client->want = kWantWrite;
    SendTimed(client);
    return true;
}

void CQVExtHttp::SendTimed(Client* client)
{
    client->timed = true;
    client->deadline = qvOsTickMs() + m_limits.idleMs;
}

// Sends the buffer from the send position; empties it when all is sent.
// false on a send error.
bool CQVExtHttp::SendPending(Client* client)
{
    if (client->pos < client->fill) {
        ssize_t sent =
            qvOsSocketSend(client->sock, client->buf + client->pos, client->fill - client->pos, 0);
        if (sent < 0)
            return WouldBlock(errno);
        client->pos += static_cast<uint32_t>(sent);
        if (client->state == kStateBody)
            client->sent += static_cast<uint32_t>(sent);
        if (sent > 0)
            SendTimed(client); // the client takes its response: its time starts again
    }
    if (client->pos == client->fill)
        client->fill = client->pos = 0;
    return true;
}

bool CQVExtHttp::SendHead(Client* client)
{
    Resource* res = client->resource;
    if (!res)
        return false;
    if (client->fill == 0 && client->pos == 0) {
        int len = snprintf(reinterpret_cast<char*>(client->buf), client->cap, kHead,
                           res->contentType.c_str(), res->length);
        if (len <= 0 || static_cast<uint32_t>(len) >= client->cap)
            return false;
        client->fill = static_cast<uint32_t>(len);
    }
    if (!SendPending(client))
        return false;
    if (client->fill != 0)
        return true;
    qvLog(3, "CQVExtHttp::SockSendHead send head complete");
    // Nothing of the body is sent yet and the buffer is empty.
    client->state = kStateBody;
    return BodyStep(client);
}

bool CQVExtHttp::SendBody(Client* client)
{
    if (!client->resource || !SendPending(client))
        return false;
    return BodyStep(client);
}

// Moves the body on: done once all of it is sent; with the buffer empty, a
// service resource asks its owner for more and a file reads its next piece.
bool CQVExtHttp::BodyStep(Client* client)
{
    Resource* res = client->resource;
    if (client->sent >= res->length) {
        client->state = kStateDone;
        return Complete(client);
    }
    if (client->fill != 0)
        return true;
    if (res->type == 0) {
        // The owner writes the next piece at its own pace: no time runs.
        Post(res, QV_EXT_EV_Service, client->sent);
        client->want &= ~kWantWrite;
        client->timed = false;
        return true;
    }
    return Refill(client);
}

// Reads the file's next piece into the empty buffer, never past the length
// announced in the head. A file that ends early fails the response.
bool CQVExtHttp::Refill(Client* client)
{
    Resource* res = client->resource;
    const uint32_t len = std::min(client->cap - client->fill, res->length - client->sent);
    ssize_t got = -1;
    do
        got = pread(res->fd, client->buf + client->fill, len, off_t(client->sent));
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return false;
    client->fill += uint32_t(got);
    return true;
}

bool CQVExtHttp::Complete(Client* client)
{
    if (Resource* res = client->resource) {
        Post(res, QV_EXT_EV_End, 0);
        res->client = nullptr;
        res->CloseFile();
    }
    client->resource = nullptr;
    // Idle on keep-alive: no buffer, and the idle time runs.
    FreeBuffer(client);
    client->state = kStateHead;
    client->want = kWantRead;
    client->timed = true;
    client->headBegun = false;
    client->deadline = qvOsTickMs() + m_limits.idleMs;
    if (client->pipelined.empty())
        return true;
    // The next request arrived with the last one: it is taken now, as if
    // just read (the head time runs from here).
    std::string next;
    next.swap(client->pipelined);
    const auto size = static_cast<uint32_t>(next.size());
    if (!SetBuffer(client, std::max(kHeadStart, size + 1)))
        return false;
    memcpy(client->buf, next.data(), size);
    client->fill = size;
    client->buf[size] = 0;
    client->headBegun = true;
    client->deadline = qvOsTickMs() + m_limits.headMs;
    return TakeHead(client);
}

void CQVExtHttp::CloseClient(Client* client)
{
    m_clients.erase(std::remove(m_clients.begin(), m_clients.end(), client), m_clients.end());
    qvOsSocketClose(client->sock);
    if (Resource* res = client->resource) {
        Post(res, QV_EXT_EV_End, 0);
        res->client = nullptr;
        res->CloseFile();
    }
    FreeBuffer(client);
    delete client;
}

CQVExtHttp::Client* CQVExtHttp::FindClient(uint32_t id)
{
    for (Client* client : m_clients)
        if (client->id == id)
            return client;
    return nullptr;
}

uint32_t CQVExtHttp::NewClientId()
{
    for (;;) {
        uint32_t id = qvRand32();
        if (id && !FindClient(id))
            return id;
    }
}
