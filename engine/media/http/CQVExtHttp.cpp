/*
 * Carries the callers' half of a small HTTP server: it registers named resources, takes body
 * pieces from their owners, and starts and stops the listener. Sending to clients is left to the
 * worker thread; callers change the shared state under m_lock and then wake the worker with a
 * small message that the control socket sends to its own loopback address. OnInitialize has to
 * come first, because it creates that socket and opens are refused without it. A restart goes
 * through Listen, Stop and ListenStart under m_configLock, with m_lock taken only for short
 * sections so that the worker can finish and be joined.
 */
#include "CQVExtHttp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "CQVExtOption.h"
#include "CQVLog.h"
#include "CQVSandbox.h"
#include "IQVExtProc.h"
#include "QVNetAddr.h"
#include "qvDebug.h"
#include "qvExtEvent.h"
#include "qvExtHttpText.h"
#include "qvOsSocket.h"

namespace {

constexpr uint32_t kLocalLimit = 256;
constexpr uint32_t kTypeLimit = 128;

bool SetNonBlocking(int sock)
{
    // The current flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
    // alone would clear the others.
    int flags = fcntl(sock, F_GETFL, 0);
    return flags >= 0 && fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The IPv4 word of an address in network order.
uint32_t Ipv4Of(const QVNetAddr& addr)
{
    // The IPv4 address sits in the four bytes from offset 12. They are copied without swapping, so
    // the result can go straight into sin_addr.
    uint32_t ip;
    memcpy(&ip, addr.ip + 12, 4);
    return ip;
}

bool InRange(uint32_t ipNet, uint32_t net, uint32_t bits)
{
    uint32_t mask = bits ? ~0u << (32 - bits) : 0;
    return (ntohl(ipNet) & mask) == net;
}

} // namespace

void CQVExtHttpThread::Proc()
{
    m_owner.ServeLoop();
}

CQVExtHttp::~CQVExtHttp() = default;

void CQVExtHttp::Release()
{
    // The destructor is defaulted and frees neither the listed clients nor the resources, so the
    // cleanup has to run before the delete. After an earlier OnClean this call returns at once.
    OnClean();
    delete this;
}

void CQVExtHttp::Link(IQVExt*, uint32_t)
{
}

int CQVExtHttp::OnInitialize(IQVSys*, IQVExtProc* sink, uint32_t)
{
    CQVAutoLock config(m_configLock);
    // A repeated call succeeds but keeps the first sink and control socket.
    if (m_initialized)
        return 1;
    m_sink = sink;
    if (!MakeControlSocket()) {
        if (m_ctrlSock >= 0)
            qvOsSocketClose(m_ctrlSock);
        m_ctrlSock = -1;
        m_sink = nullptr;
        return 0;
    }
    m_initialized = true;
    return 1;
}

int CQVExtHttp::MakeControlSocket()
{
    m_ctrlSock = qvOsSocketOpen(AF_INET, SOCK_DGRAM);
    if (m_ctrlSock < 0 || !SetNonBlocking(m_ctrlSock)) {
        qvLog(0, "CQVExtHttp::OnInitialize ioctlsocket unblock failed. errno=%d", errno);
        return 0;
    }
    // The port stays 0, so the system picks a free one; qvOsSocketLocal below reads it back into
    // m_ctrlAddr, which SendMsg uses as its destination.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!qvOsSocketBind(m_ctrlSock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr))) {
        qvLog(0, "CQVExtHttp::OnInitialize bind failed. errno=%d", errno);
        return 0;
    }
    socklen_t len = sizeof(m_ctrlAddr);
    if (!qvOsSocketLocal(m_ctrlSock, reinterpret_cast<sockaddr*>(&m_ctrlAddr), &len)) {
        qvLog(0, "CQVExtHttp::OnInitialize getsockname failed. errno=%d", errno);
        return 0;
    }
    return 1;
}

void CQVExtHttp::OnClean()
{
    CQVAutoLock config(m_configLock);
    if (!m_initialized)
        return;
    // Stop comes before m_lock is taken and before the control socket is closed: the worker needs
    // the lock to end its pass, and the end message travels through that socket.
    Stop();
    {
        // The module goes away: its connections and whatever the owners
        // left open go with it.
        CQVAutoLock lock(m_lock);
        // Clients go before resources because each may point to one. The loop relies on
        // CloseClient taking the client off m_clients.
        while (!m_clients.empty())
            CloseClient(m_clients.back());
        while (!m_resources.empty()) {
            Resource* res = m_resources.back();
            m_resources.pop_back();
            // The handles die with the module, so an owner must not pass its instance pointer to
            // any operation after this.
            for (Handle* handle : res->handles)
                delete handle;
            delete res;
        }
    }
    qvOsSocketClose(m_ctrlSock);
    m_ctrlSock = -1;
    m_sink = nullptr;
    m_initialized = false;
    qvLog(1, "Extend http clean");
}

int CQVExtHttp::OnOpen(void** instance, const char* name, const char* option, uint32_t,
                       uint32_t instHandle, IQVExtProc* sink)
{
    if (!instance || !name || !m_initialized)
        return 0;
    int32_t type = 0;
    int64_t length = 0;
    char local[kLocalLimit] = {};
    char contentType[kTypeLimit] = {};
    {
        CQVExtOption options;
        if (!options.Parse(option))
            return 0;
        type = options.Int("Option.Type");
        length = options.Number("Option.CntLength");
        options.Text("Option.Local", local, sizeof(local));
        options.Text("Option.CntType", contentType, sizeof(contentType));
    }
    uint32_t ok = 0;
    // A memory resource must announce a body of 1 to 4294967295 bytes. A file resource must
    // announce none, since NewResource takes its length from the file itself.
    if ((type == 0 && length > 0 && length <= 0xFFFFFFFFll) || (type == 1 && length == 0)) {
        CQVAutoLock lock(m_lock);
        Resource* res = nullptr;
        // Reusing a match keeps names unique in the list. The later opener's type, path, content
        // type and length are checked above but then ignored in favour of the first opener's.
        for (Resource* r : m_resources)
            if (r->name == name)
                res = r;
        if (!res) {
            res = NewResource(name, static_cast<uint32_t>(type), local, contentType,
                              static_cast<uint32_t>(length));
            if (res) {
                res->hExt = instHandle;
                res->sink = qvExtEventSink(QV_EXT_Http, sink, m_sink);
            }
        }
        Handle* handle = res ? new (std::nothrow) Handle{res} : nullptr;
        if (handle && res) {
            res->handles.push_back(handle);
            *instance = handle;
            ok = 1;
        } else if (res && res->handles.empty()) {
            // Only a resource created by this call can have no handles here, so a failed handle
            // allocation undoes it; a shared resource stays for its other openers.
            FreeResource(res);
        }
    }
    qvLog(3, "CQVExtHttp::OnOpen, lpszName=%s, uRet=%u", name, ok);
    return static_cast<int>(ok);
}

CQVExtHttp::Resource* CQVExtHttp::NewResource(const char* name, uint32_t type, const char* local,
                                              const char* contentType, uint32_t length)
{
    if (type == 1) {
        // Only files inside the sandbox are published; a folder or a file
        // whose length does not fit 32 bits is refused.
        uint64_t size = 0;
        if (!local[0] || !qvSandboxFileSize(local, &size) || size > 0xFFFFFFFFull)
            return nullptr;
        length = static_cast<uint32_t>(size);
    }
    Resource* res = new (std::nothrow) Resource;
    if (!res)
        return nullptr;
    res->name = name;
    res->type = type;
    res->local = type == 1 ? local : "";
    res->length = length;
    res->contentType = contentType[0] ? contentType : qvExtHttpContentType(name);
    m_resources.push_back(res);
    return res;
}

void CQVExtHttp::Resource::CloseFile()
{
    qvOsFdClose(fd);
    // Resetting the number keeps a later call, such as the destructor's, from closing a descriptor
    // that the system has since given to another file.
    fd = -1;
}

// With m_lock held: takes the resource off the list, orphans its other
// handles and frees it.
void CQVExtHttp::FreeResource(Resource* res)
{
    m_resources.erase(std::remove(m_resources.begin(), m_resources.end(), res), m_resources.end());
    // The handles stay allocated until their own OnClose. Until then the null tells OnWrite and
    // OnClose that the resource is gone.
    for (Handle* handle : res->handles)
        handle->resource = nullptr;
    delete res;
}

void CQVExtHttp::OnClose(void* instance, uint32_t)
{
    if (!instance)
        return;
    CQVAutoLock lock(m_lock);
    Handle* handle = static_cast<Handle*>(instance);
    Resource* res = handle->resource;
    if (res) {
        // The closing handle leaves the list first, so FreeResource touches only the other
        // openers' handles.
        res->handles.erase(std::remove(res->handles.begin(), res->handles.end(), handle),
                           res->handles.end());
        if (Client* client = res->client) {
            // Both links are cut before the resource is freed, so the worker cannot reach it
            // through the client. The connection itself is left to the worker, which gets the
            // client's id instead of a pointer that could be stale by then.
            client->resource = nullptr;
            res->client = nullptr;
            SendMsg(kMsgClose, client->id);
        }
        FreeResource(res);
    }
    delete handle;
}

// The offset argument is unused: pieces go out in the order of the calls. Each accepted piece
// replaces the buffer's content, which is why the previous one must be sent completely first.
int CQVExtHttp::OnWrite(void* instance, uint32_t, void* data, uint32_t* size, uint32_t)
{
    if (!instance || !data || !size)
        return 0;
    CQVAutoLock lock(m_lock);
    Resource* res = static_cast<Handle*>(instance)->resource;
    Client* client = res ? res->client : nullptr;
    if (!client || res->type != 0 || client->state != kStateBody)
        return 0;
    if (client->pos < client->fill)
        return 1;
    // Never more than the body still due: extra bytes would reach the
    // client as the start of its next response.
    uint32_t due = res->length - client->sent;
    // With a length of 1000, 900 bytes sent, a cap of 1000 and 300 bytes offered, due is 100, so
    // 100 are taken and *size tells the owner so.
    uint32_t take = std::min({*size, client->cap, due});
    if (take == 0)
        return 0;
    memcpy(client->buf, data, take);
    client->fill = take;
    client->pos = 0;
    *size = take;
    // The bytes only wait in the buffer so far; the message makes the worker send them. It cannot
    // see a half-updated buffer, because m_lock is still held.
    SendMsg(kMsgWantWrite, client->id);
    return 3;
}

int CQVExtHttp::OnRead(void*, uint32_t, void*, uint32_t*, uint32_t)
{
    return 0;
}

int CQVExtHttp::OnCtrl(void* instance, uint32_t code, void* in, uint32_t inSize, void*, uint32_t*)
{
    if (instance || !in)
        return 0;
    if (code == QV_HTTP_CTL_LISTEN)
        return Listen(in, inSize);
    if (code == QV_HTTP_CTL_ALLOW_PRIVATE && inSize == 4) {
        uint32_t allow;
        memcpy(&allow, in, 4);
        CQVAutoLock config(m_configLock);
        // The setting is consulted at the next Listen; a listener that is already running is not
        // affected.
        m_allowPrivate = allow != 0;
        return 1;
    }
    if (code == QV_HTTP_CTL_LIMITS && inSize == sizeof(QVExtHttpLimits)) {
        QVExtHttpLimits limits;
        memcpy(&limits, in, sizeof(limits));
        // The share per address may not exceed the total: maxClients 10 with maxPerAddr 32 is
        // refused. Everything is checked before the store, so a refusal leaves the old limits
        // whole.
        if (limits.maxClients < 1 || limits.maxClients > kClientsMax || limits.maxPerAddr < 1 ||
            limits.maxPerAddr > limits.maxClients || limits.headMs < 100 ||
            limits.headMs > 600000 || limits.idleMs < 100 || limits.idleMs > 3600000)
            return 0;
        CQVAutoLock lock(m_lock);
        m_limits = limits;
        return 1;
    }
    return 0;
}

bool CQVExtHttp::AddressAllowed(uint32_t ipNet) const
{
    if (InRange(ipNet, 0x7F000000u, 8))
        return true;
    if (!m_allowPrivate)
        return false;
    // In dotted form these are 10/8, 100.64/10, 172.16/12, 192.168/16 and 169.254/16.
    return InRange(ipNet, 0x0A000000u, 8) || InRange(ipNet, 0x64400000u, 10) ||
        InRange(ipNet, 0xAC100000u, 12) || InRange(ipNet, 0xC0A80000u, 16) ||
        InRange(ipNet, 0xA9FE0000u, 16);
}

int CQVExtHttp::Listen(const void* in, uint32_t inSize)
{
    if (inSize != sizeof(QVNetAddr))
        return 0;
    QVNetAddr addr;
    memcpy(&addr, in, sizeof(addr));
    CQVAutoLock config(m_configLock);
    if (!m_initialized)
        return 0;
    const bool ipv4 = qvAddrType(&addr) == QV_ADDR_IPV4;
    // A private or link-local address the host did not allow is refused
    // before anything stops: the running listener stays, as the engine
    // module keeps it for a public address.
    if (ipv4 && !qvIsPublicAddr(Ipv4Of(addr)) && !AddressAllowed(Ipv4Of(addr))) {
        qvLog(1, "CQVExtHttp::ListenStart, address not allowed, listener kept");
        return 0;
    }
    Stop();
    // The listener is already down here, so a public or non-IPv4 address serves as the way to
    // switch the server off, and that counts as success.
    if (!ipv4 || qvIsPublicAddr(Ipv4Of(addr)))
        return 1;
    return ListenStart(Ipv4Of(addr), addr.port);
}

// With m_configLock held and the server stopped.
int CQVExtHttp::ListenStart(uint32_t ipNet, uint16_t port)
{
    qvLog(3, "CQVExtHttp::ListenStart 0");
    // The listening socket must not block: the worker accepts while holding m_lock, and waiting
    // there for a connection would stall every caller.
    int sock = qvOsSocketOpen(AF_INET, SOCK_STREAM);
    if (sock < 0 || !SetNonBlocking(sock)) {
        qvLog(0, "CQVExtHttp::ListenStart 1");
        if (sock >= 0)
            qvOsSocketClose(sock);
        return 0;
    }
    // A restart on the same port must not fail on connections of the last
    // run that linger in TIME_WAIT.
    int one = 1;
    qvOsSocketSetInt(sock, SOL_SOCKET, SO_REUSEADDR, one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = ipNet;
    addr.sin_port = htons(port);
    if (!qvOsSocketBind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr))) {
        qvLog(0, "CQVExtHttp::ListenStart 2");
        qvOsSocketClose(sock);
        return 0;
    }
    // A flood of connections must not fill the queue before the worker
    // accepts (and refuses) them: a client's connect would wait for a
    // retransmission.
    if (!qvOsSocketListen(sock, kListenQueue)) {
        qvLog(0, "CQVExtHttp::ListenStart 3");
        qvOsSocketClose(sock);
        return 0;
    }
    // The bound address is read back so that ListenPort reports the real port even when port 0 let
    // the system choose one.
    socklen_t len = sizeof(addr);
    qvOsSocketLocal(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    {
        CQVAutoLock lock(m_lock);
        m_listenSock = sock;
        m_listenPort = ntohs(addr.sin_port);
    }
    // Stop leaves the flag set after ending a worker, so it has to be cleared before the next one
    // starts, or that one would be told to end at once.
    m_stopping = false;
    if (!m_thread.Start(0, 0)) {
        qvLog(0, "CQVExtHttp::ListenStart 4");
        // The socket is already stored in m_listenSock, so Stop closes it and resets the port.
        Stop();
        return 0;
    }
    return 1;
}

// With m_configLock held (never m_lock: the worker needs it to finish its
// pass): ends the worker and closes the listening socket. Clients stay.
void CQVExtHttp::Stop()
{
    if (m_thread.IsRunning()) {
        // The flag ends the worker within a second even when the control
        // message is lost.
        m_stopping = true;
        SendMsg(kMsgEnd, 0);
        m_thread.Wait();
    }
    CQVAutoLock lock(m_lock);
    if (m_listenSock >= 0)
        qvOsSocketClose(m_listenSock);
    // The reset makes a repeated Stop harmless, as when OnClean follows a Listen that had already
    // stopped the server.
    m_listenSock = -1;
    m_listenPort = 0;
}

void CQVExtHttp::SendMsg(uint32_t code, uint32_t id)
{
    // The message is two 32-bit words in host order, since sender and receiver are the same
    // process. A failed send is only logged; callers are not told.
    uint32_t msg[2] = {code, id};
    if (m_ctrlSock < 0 ||
        qvOsSocketSendTo(m_ctrlSock, msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&m_ctrlAddr),
                         sizeof(m_ctrlAddr)) != static_cast<ssize_t>(sizeof(msg)))
        qvLog(3, "CQVExtHttp: Send msg, Err=%u", static_cast<unsigned>(errno));
}

void CQVExtHttp::Post(Resource* res, uint32_t type, uint32_t param)
{
    if (res && res->sink)
        res->sink->OnExtEvent(res->hExt, 0, type, param);
}

uint16_t CQVExtHttp::ListenPort()
{
    CQVAutoLock lock(m_lock);
    return m_listenPort;
}

uint32_t CQVExtHttp::ClientCount()
{
    CQVAutoLock lock(m_lock);
    return static_cast<uint32_t>(m_clients.size());
}

uint32_t CQVExtHttp::ResourceCount()
{
    CQVAutoLock lock(m_lock);
    return static_cast<uint32_t>(m_resources.size());
}

uint64_t CQVExtHttp::BufferBytes()
{
    CQVAutoLock lock(m_lock);
    uint64_t bytes = 0;
    // Adds up the allocated sizes, not the bytes waiting to be sent, so the sum shows the memory
    // held.
    for (const Client* client : m_clients)
        bytes += client->cap;
    return bytes;
}
