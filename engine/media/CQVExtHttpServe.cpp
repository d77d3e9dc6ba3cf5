// The worker side of the local HTTP server: one loop that waits on the
// control socket, the listening socket and the clients, accepts, reads
// request heads and sends responses. Runs on CQVExtHttpThread only; every
// client and resource step holds m_lock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "CQVExtHttp.h"
#include "CQVLog.h"
#include "qvExtHttpText.h"
#include "qvFile.h"
#include "qvHandle.h"
#include "qvOsTime.h"
#include "qvUtil.h"

namespace {

// A request line of this length or more is not taken as a request, so its client is closed once
// the head is complete.
constexpr uint32_t kRequestLineLimit = 1024;
constexpr char kHead[] = "HTTP/1.1 200 OK\r\nServer:qvATX 1.0\r\nCache-Control:no-cache\r\n"
                         "Content-Type:%s\r\nContent-Length:%u\r\n\r\n";

// EINTR counts as well: nothing was transferred, and the caller simply tries again in a later
// pass.
bool WouldBlock(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

} // namespace

// Each pass builds the socket sets under the lock, waits without it so that other threads can get
// at clients and resources, then handles either one control message or the ready sockets.
void CQVExtHttp::ServeLoop()
{
    uint32_t mark = qvOsTickMs();
    while (!m_stopping) {
        QVSockSet readSet;
        QVSockSet writeSet;
        qvSockSetZero(&readSet);
        qvSockSetZero(&writeSet);
        qvSockSetAdd(&readSet, m_ctrlSock);
        int listenSock = -1;
        {
            CQVAutoLock lock(m_lock);
            listenSock = m_listenSock;
            if (listenSock >= 0)
                qvSockSetAdd(&readSet, listenSock);
            // At most kClientsPerPass per direction; the starting point
            // moves on, so clients beyond that get their turn in later
            // passes even while the first ones stay idle on keep-alive.
            size_t count = m_clients.size();
            uint32_t reads = 0;
            uint32_t writes = 0;
            bool skipped = false;
            for (size_t i = 0; i < count; ++i) {
                // The modulo also covers a start left beyond the end after clients were closed. A
                // client that finds no room is noted as skipped and is simply not polled in this
                // pass.
                Client* client = m_clients[(m_passStart + i) % count];
                if (client->want & kWantRead) {
                    if (reads < kClientsPerPass && qvSockSetAdd(&readSet, client->sock))
                        ++reads;
                    else
                        skipped = true;
                }
                if (client->want & kWantWrite) {
                    if (writes < kClientsPerPass && qvSockSetAdd(&writeSet, client->sock))
                        ++writes;
                    else
                        skipped = true;
                }
            }
            // With 10 clients and a limit of, say, 4, the passes start at 0, 4, 8 and 2. Testing
            // count avoids a modulo by 0 when there are no clients.
            m_passStart = skipped && count ? (m_passStart + kClientsPerPass) % count : 0;
        }
        // The unsigned difference stays right when the tick counter wraps. The wait is at most
        // what is left of one second, so m_stopping is looked at regularly even with no traffic.
        uint32_t since = qvOsTickMs() - mark;
        int timeout = since >= 1000 ? 0 : static_cast<int>(1000 - since);
        int ready = qvSockSelect(0, &readSet, &writeSet, nullptr, timeout);
        if (ready < 0) {
            qvLog(0, "ExtHttp::ThreadProc, select failed, errno=%d", errno);
            qvSleep(200);
            continue;
        }
        if (ready == 0 || qvOsTickMs() - mark >= 1000)
            mark = qvOsTickMs();
        if (qvSockSetIsSet(&readSet, m_ctrlSock)) {
            if (!ServeMessage())
                return;
            // The select results are dropped, because the message may have closed a client or
            // changed what it waits for. The next pass polls afresh.
            continue;
        }
        CQVAutoLock lock(m_lock);
        ServeClients(readSet, writeSet, listenSock >= 0 && qvSockSetIsSet(&readSet, listenSock));
    }
}

// One control datagram. false when it ends the worker.
bool CQVExtHttp::ServeMessage()
{
    uint8_t data[64];
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    ssize_t got =
        recvfrom(m_ctrlSock, data, sizeof(data), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0) {
        if (!WouldBlock(errno))
            qvLog(0, "CQVExtHttp: Receive msg failed, uErr=%u", static_cast<unsigned>(errno));
        return true;
    }
    // Only the module's own socket sends control messages.
    if (fromLen != sizeof(from) || from.sin_addr.s_addr != m_ctrlAddr.sin_addr.s_addr ||
        from.sin_port != m_ctrlAddr.sin_port || got < 8)
        return true;
    // Code and client id are the first 8 bytes in host byte order; memcpy avoids a misaligned read
    // from the byte buffer.
    uint32_t code;
    uint32_t id;
    memcpy(&code, data, 4);
    memcpy(&id, data + 4, 4);
    qvLog(3, "CQVExtHttp: MessageProc, msg=%u", code);
    // Every code above kMsgClose ends the worker, so a new client message needs a value below
    // kMsgClose and its own branch further down; without one it would close the client.
    if (code > kMsgClose)
        return false;
    CQVAutoLock lock(m_lock);
    // Clients are named by id, not by pointer: one that was closed while the message was under way
    // is not found, and the message is dropped.
    Client* client = FindClient(id);
    if (!client)
        return true;
    if (code == kMsgWantRead)
        client->want |= kWantRead;
    else if (code == kMsgWantWrite)
        client->want |= kWantWrite;
    else
        CloseClient(client);
    return true;
}

void CQVExtHttp::ServeClients(const QVSockSet& readable, const QVSockSet& writable,
                              bool acceptReady)
{
    // The clients that were polled; one accepted now waits for the next pass.
    std::vector<Client*> polled = m_clients;
    // Accepting comes before any client is closed in this pass, so the new socket cannot reuse the
    // number of one just closed and be taken for ready.
    if (acceptReady)
        Accept();
    // Walks the copy because CloseClient removes entries from m_clients.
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
                Complete(client);
                break;
            default:
                // A client still waiting for a request has nothing to send. Left set, the write
                // wish would make select return at once in every pass.
                client->want &= ~kWantWrite;
                break;
            }
        }
        // CloseClient deletes the client, so this must stay the last use of the pointer in the
        // round.
        if (!ok)
            CloseClient(client);
    }
}

void CQVExtHttp::Accept()
{
    qvLog(3, "CQVExtHttp::SockAccept 0");
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    // SOCK_CLOEXEC keeps the socket from being inherited by programs the process starts.
    int sock = accept4(m_listenSock, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (sock < 0) {
        qvLog(0, "qvExtHttp Accept failed");
        qvLog(0, "CQVExtHttp::SockAccept 1");
        return;
    }
    int sendBuffer = kSendBuffer;
    if (setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer)) != 0) {
        qvLog(0, "CQVExtHttp::SockAccept 2");
        close(sock);
        return;
    }
    // One thread serves all clients, so a blocking send to a slow reader would hold up the others.
    // From here on each failure must also close the socket, as no client owns it yet.
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
        qvLog(0, "CQVExtHttp::SockAccept 3");
        close(sock);
        return;
    }
    Client* client = new (std::nothrow) Client;
    if (!client) {
        qvLog(0, "CQVExtHttp::SockAccept 4");
        close(sock);
        return;
    }
    client->buf = new (std::nothrow) uint8_t[kBufferSize];
    if (!client->buf) {
        qvLog(0, "CQVExtHttp::SockAccept 5");
        delete client;
        close(sock);
        return;
    }
    client->id = NewClientId();
    client->sock = sock;
    client->ip = addr.sin_addr.s_addr;
    client->port = ntohs(addr.sin_port);
    m_clients.push_back(client);
}

// Reads what arrived of a request head; binds the request once the head is
// complete. false closes the client.
bool CQVExtHttp::RecvHead(Client* client)
{
    qvLog(3, "CQVExtHttp::SockRecvHead 0");
    // One byte is held back for the NUL written after the received data, which the %s log below
    // relies on.
    uint32_t room = kBufferSize - 1 - client->fill;
    if (room == 0)
        return false; // a head longer than the buffer
    ssize_t got = recv(client->sock, client->buf + client->fill, room, 0);
    if (got < 0 && WouldBlock(errno))
        return true;
    // A result of 0 means the peer closed its side; it ends the client just as a real error does.
    if (got <= 0)
        return false;
    qvLog(3, "CQVExtHttp::SockRecvHead 1");
    client->fill += static_cast<uint32_t>(got);
    client->buf[client->fill] = 0;

    std::string_view text(reinterpret_cast<const char*>(client->buf), client->fill);
    std::string_view request;
    bool complete = false;
    size_t at = 0;
    // The whole buffer is scanned again after each read, so a head split over several packets
    // needs no saved parser state. A last line without its line end is left for the next read.
    for (size_t end; (end = text.find("\r\n", at)) != std::string_view::npos; at = end + 2) {
        std::string_view line = text.substr(at, end - at);
        if (line.empty()) {
            complete = true;
            break;
        }
        // Other methods leave the request empty; the search for '/' then fails and the client is
        // closed.
        if (line.size() < kRequestLineLimit && line.substr(0, 4) == "GET ")
            request = line;
    }
    qvLog(3, "CQVExtHttp::SockRecvHead Head=%s", reinterpret_cast<const char*>(client->buf));
    if (!complete)
        return true;
    // The path between the request line's first '/' and the next blank;
    // decode it before the buffer is emptied (the view points into it).
    size_t slash = request.find('/');
    // For "GET /a%20b HTTP/1.1" the slash is at 4 and the blank at 10, so the 5 characters "a%20b"
    // go to the decoder. Without a slash, npos is passed on and fails the check below.
    size_t blank = slash == std::string_view::npos ? slash : request.find(' ', slash);
    if (blank == std::string_view::npos)
        return false;
    std::string name = qvExtHttpDecode(std::string(request.substr(slash + 1, blank - slash - 1)));
    // The same buffer holds the response next, so both positions must start at 0; SendHead builds
    // the head only then.
    client->fill = 0;
    client->pos = 0;
    return BindRequest(client, name);
}

// The name is compared with the published resources and is not used as a file path. An unknown
// name, or a resource that is serving another client, closes the connection without a response.
bool CQVExtHttp::BindRequest(Client* client, const std::string& name)
{
    Resource* res = nullptr;
    for (Resource* r : m_resources)
        if (r->name == name)
            res = r;
    if (!res || res->client)
        return false;
    if (res->type == 1) {
        // The file may have changed since it was published.
        uint64_t size = 0;
        // The length is kept in 32 bits and printed with %u in the head, so a larger file is
        // refused.
        if (!qvFileInfo(res->local.c_str(), &size, nullptr, 0) || size > 0xFFFFFFFFull)
            return false;
        res->length = static_cast<uint32_t>(size);
    }
    // Resource and client point at each other. Both Complete and CloseClient undo the link; a
    // resource left linked would refuse every later request.
    res->client = client;
    client->resource = res;
    Post(res, QV_EXT_EV_Opened, 0);
    client->sent = 0;
    client->state = kStateSendHead;
    // Replaces the read wish, so the client is not polled for input while its response goes out.
    client->want = kWantWrite;
    return true;
}

// Sends the buffer from the send position; empties it when all is sent.
// false on a send error.
bool CQVExtHttp::SendPending(Client* client)
{
    if (client->pos < client->fill) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which would end the process by default.
        ssize_t sent =
            send(client->sock, client->buf + client->pos, client->fill - client->pos, MSG_NOSIGNAL);
        if (sent < 0)
            return WouldBlock(errno);
        client->pos += static_cast<uint32_t>(sent);
        // Head bytes are not counted, so sent can be compared with the resource length and serve
        // as the offset of the next body byte.
        if (client->state == kStateBody)
            client->sent += static_cast<uint32_t>(sent);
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
    // A head that went out only in part leaves fill above 0, so the next call sends the rest
    // rather than building it again.
    if (client->fill == 0 && client->pos == 0) {
        int len = snprintf(reinterpret_cast<char*>(client->buf), kBufferSize, kHead,
                           res->contentType.c_str(), res->length);
        // snprintf returns the length it needed, so a value of kBufferSize or more means the head
        // was cut.
        if (len <= 0 || static_cast<uint32_t>(len) >= kBufferSize)
            return false;
        client->fill = static_cast<uint32_t>(len);
    }
    if (!SendPending(client))
        return false;
    if (client->fill != 0)
        return true;
    qvLog(3, "CQVExtHttp::SockSendHead send head complete");
    // Changed only after the head has left the buffer; earlier, SendPending would count head bytes
    // as body.
    client->state = kStateBody;
    if (res->length == 0) {
        client->state = kStateDone;
        Complete(client);
        return true;
    }
    if (res->type == 0) {
        Post(res, QV_EXT_EV_Service, client->sent);
        // The data of a type 0 resource comes from outside the loop. Until kMsgWantWrite sets the
        // wish again, the idle socket must not be polled, or select would return at once each
        // time.
        client->want &= ~kWantWrite;
        return true;
    }
    return Refill(client);
}

bool CQVExtHttp::SendBody(Client* client)
{
    Resource* res = client->resource;
    if (!res || !SendPending(client))
        return false;
    if (client->sent >= res->length) {
        client->state = kStateDone;
        Complete(client);
        return true;
    }
    // Unsent bytes go first; refilling or asking for more data needs an empty buffer.
    if (client->fill != 0)
        return true;
    if (res->type == 0) {
        Post(res, QV_EXT_EV_Service, client->sent);
        client->want &= ~kWantWrite;
        return true;
    }
    return Refill(client);
}

// Reads the file's next piece into the empty buffer, never past the length
// announced in the head. A file that ends early fails the response.
bool CQVExtHttp::Refill(Client* client)
{
    Resource* res = client->resource;
    // With a length of 2500 and 2000 sent, at most 500 bytes are read even if the file has grown
    // since the head was built.
    uint32_t len = std::min(kBufferSize - client->fill, res->length - client->sent);
    // sent is the right file offset only because the buffer is empty here; unsent bytes would be
    // read twice. A short read is fine, as the next call goes on from there.
    if (!qvFileRead(res->local.c_str(), client->buf + client->fill, &len,
                    static_cast<int64_t>(client->sent)) ||
        len == 0)
        return false;
    client->fill += len;
    return true;
}

// Frees the resource for the next request and puts the client back to reading a head, so the
// connection stays open for another one.
void CQVExtHttp::Complete(Client* client)
{
    if (Resource* res = client->resource) {
        Post(res, QV_EXT_EV_End, 0);
        res->client = nullptr;
    }
    client->resource = nullptr;
    client->fill = client->pos = 0;
    client->state = kStateHead;
    client->want = kWantRead;
}

void CQVExtHttp::CloseClient(Client* client)
{
    m_clients.erase(std::remove(m_clients.begin(), m_clients.end(), client), m_clients.end());
    close(client->sock);
    // A client closed in the middle of a response still posts the End event and releases its
    // resource, as a finished one does.
    if (Resource* res = client->resource) {
        Post(res, QV_EXT_EV_End, 0);
        res->client = nullptr;
    }
    delete[] client->buf;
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
        // Skips 0 and ids in use, so an id in a control message matches at most one open client.
        if (id && !FindClient(id))
            return id;
    }
}
