/*
 * Imitates a socket layer without a network. Sockets are slots in socks, opened by Add and freed
 * by Delete; Send appends to the sent list of a socket, and Inject fills the queue that Receive
 * reads from. A test drives the node through Tick and Event, which call m_node directly, so the
 * node must be set before either is used. Most setters only keep their values for the test to
 * read, and result fields can force failures. No method here takes a lock, so calls must not
 * overlap between threads.
 */
#include "QVFakeSocketLayer.h"

#include <algorithm>
#include <cstring>
#include <string>

int QVFakeSocketLayer::SetMDU(uint32_t value)
{
    mduCalls++;
    // Accepts 1 to 1280. A refused value such as 0 or 1281 is counted, but mdu keeps its old
    // value.
    if (value < 1 || value > 1280)
        return 0;
    mdu = value;
    return 1;
}

int QVFakeSocketLayer::Initialize(IQVSys*)
{
    // Counted even when initResult makes the start fail.
    initCount++;
    if (m_log)
        m_log->Add("Socket.Initialize()");
    return initResult;
}

void QVFakeSocketLayer::Clean()
{
    cleanCount++;
    if (m_log)
        m_log->Add("Socket.Clean()");
}

int QVFakeSocketLayer::SetRelayList(const QVRelayItem*, uint32_t count, uint32_t fromServer)
{
    // Only the count and the source flag are kept; the items themselves are not looked at.
    relayCount = count;
    relayFromServer = fromServer;
    return 1;
}

int QVFakeSocketLayer::SetLocalAddr(const QVNetAddr* addr)
{
    localAddr = *addr;
    localAddrCalls++;
    return 1;
}

// The address is written even when selfAddrResult reports a failure.
int QVFakeSocketLayer::GetSelfAddr(QVNetAddr* addr, uint32_t)
{
    *addr = selfAddr;
    return selfAddrResult;
}

void* QVFakeSocketLayer::GetDrivPriv(uint32_t driver)
{
    return driver == 0 ? drivPriv : driver == 3 ? lanPriv : nullptr;
}

// Unless the test sets queueFree, the answer depends on both arguments, so a test can tell which
// socket and priority were asked about: socket 2 with priority 3 gives 123.
int QVFakeSocketLayer::SendQueueFree(uint32_t sock, uint32_t prio)
{
    if (queueFree >= 0)
        return queueFree;
    return static_cast<int>(100 + sock * 10 + prio);
}

int QVFakeSocketLayer::RecvCheck(uint32_t, uint32_t*)
{
    return 0;
}

int QVFakeSocketLayer::SendQueueSize(uint32_t, uint32_t, uint32_t* freeBytes, uint32_t* queued)
{
    // Both outputs are optional, and the queue is reported as having nothing in it and no room.
    if (freeBytes)
        *freeBytes = 0;
    if (queued)
        *queued = 0;
    return 0;
}

int QVFakeSocketLayer::RecvQueueSize(uint32_t, uint32_t, uint32_t* freeBytes, uint32_t* queued)
{
    if (freeBytes)
        *freeBytes = 0;
    if (queued)
        *queued = 0;
    return 0;
}

int QVFakeSocketLayer::SendDropHandle(uint32_t sock, uint32_t, uint32_t handle)
{
    // The request is only noted; messages already in the sent list stay there.
    dropHandles.emplace_back(sock, handle);
    return 0;
}

// Plays the layer's clock in steps of 10 ms. The time moves before the node is called, so Tick(3)
// on a clock at 0 reports 10, 20 and 30, and a later Tick goes on from there.
void QVFakeSocketLayer::Tick(uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        timeMs += 10;
        m_node->OnTick(timeMs);
    }
}

// Hands an event to the node as the layer would and returns the node's own answer.
int QVFakeSocketLayer::Event(uint32_t kind, uint32_t prio, uint32_t method, uint32_t object,
                             uint32_t param, uint32_t caller, uint32_t flag, uint32_t sock)
{
    return m_node->SocketEvent(kind, prio, method, object, param, caller, flag, sock);
}

int QVFakeCollect::Initialize(IQVSys*)
{
    // A forced failure leaves initialized as it was, so a test can tell a refused start from a
    // completed one.
    if (!initResult)
        return 0;
    initialized = true;
    return 1;
}

void QVFakeCollect::Clean()
{
    initialized = false;
    cleanCount++;
}

void QVFakeCollect::OnSecond(uint32_t seconds)
{
    secondCalls++;
    lastSecond = seconds;
}

// ---- the Peer class's operations ----

namespace {

bool SameAddr(const QVNetAddr& a, const QVNetAddr& b)
{
    // Two addresses are equal when the ip bytes and the port match; nothing else in them is
    // compared.
    return memcmp(a.ip, b.ip, sizeof(a.ip)) == 0 && a.port == b.port;
}

// Empty means that ip and port are both zero, so a zero ip with a port set is not empty.
bool EmptyAddr(const QVNetAddr& a)
{
    static const QVNetAddr zero{};
    return SameAddr(a, zero);
}

} // namespace

// Prepares an incoming socket for the test. It waits in newIds under the returned id and gets a
// slot only when Add is called with that id.
uint32_t QVFakeSocketLayer::NewId(const QVNetAddr& addr, const char* name, uint32_t flag)
{
    Sock s;
    s.addr = addr;
    s.flag = flag;
    // hasName separates a missing name from an empty one: GetPeerSockName fails for the first and
    // succeeds for the second.
    if (name) {
        s.name = name;
        s.hasName = true;
    }
    uint32_t id = nextNewId++;
    newIds[id] = s;
    return id;
}

int QVFakeSocketLayer::SockAt(const QVNetAddr& addr) const
{
    for (size_t i = 0; i < socks.size(); i++)
        if (socks[i].used && SameAddr(socks[i].addr, addr))
            return static_cast<int>(i);
    return -1;
}

// Opens a socket either from an id made by NewId or, with newId 0, from the address given. Returns
// the slot number, or -1 on failure.
int QVFakeSocketLayer::Add(QVNetAddr* addr, uint32_t newId, uint32_t cmnParam, uint32_t flag)
{
    // Forces the next calls to fail: with addFailures at 2, two calls answer -1 and the third goes
    // through. The id isn't used up by a forced failure, so the same Add can be repeated.
    if (addFailures > 0) {
        addFailures--;
        return -1;
    }
    Sock fresh;
    if (newId) {
        auto it = newIds.find(newId);
        if (it == newIds.end())
            return -1;
        fresh = it->second;
        // An id works once. The entry was copied to fresh first, because erasing it destroys the
        // original.
        newIds.erase(it);
        if (addr)
            *addr = fresh.addr;
    } else {
        // Opening by address needs a real one, so a null or all-zero address is refused.
        if (!addr || EmptyAddr(*addr))
            return -1;
        fresh.addr = *addr;
        (void)flag; // 1: dialled out by the class; nothing here depends on it
    }
    // One socket per address, as in the real layer.
    int found = SockAt(fresh.addr);
    // An address already open keeps its slot with its messages and restart count. The name and
    // flag change only if the new socket brings a name.
    if (found >= 0) {
        Sock& s = socks[found];
        s.cmnParam = cmnParam;
        if (fresh.hasName) {
            s.name = fresh.name;
            s.hasName = true;
            s.flag = fresh.flag;
        }
        return found;
    }
    fresh.used = true;
    fresh.cmnParam = cmnParam;
    // The lowest free slot is used first: with sockets 0, 1 and 2 open, deleting 1 gives the next
    // new address number 1. A number kept after Delete may therefore mean another peer.
    for (size_t i = 0; i < socks.size(); i++) {
        if (!socks[i].used) {
            socks[i] = fresh;
            return static_cast<int>(i);
        }
    }
    socks.push_back(fresh);
    return static_cast<int>(socks.size() - 1);
}

// The answer is 0 whether or not a socket was closed, so a test should look at deleted instead.
int QVFakeSocketLayer::Delete(uint32_t sock)
{
    if (sock >= socks.size() || !socks[sock].used)
        return 0;
    deleted.push_back(sock);
    // This also discards the sent and waiting messages of the socket, so a test must read SentOf
    // before the delete.
    socks[sock] = Sock{};
    return 0;
}

int QVFakeSocketLayer::InitRestart(uint32_t sock)
{
    if (sock >= socks.size() || !socks[sock].used)
        return 0;
    // Only counted; the queues of the socket stay as they are.
    socks[sock].restarts++;
    return 1;
}

int QVFakeSocketLayer::SetCmnParam(uint32_t sock, uint32_t value)
{
    if (sock >= socks.size() || !socks[sock].used)
        return 0;
    socks[sock].cmnParam = value;
    return 1;
}

int QVFakeSocketLayer::GetSockFlag(uint32_t sock, uint32_t* flag)
{
    if (sock >= socks.size() || !socks[sock].used || !flag)
        return 0;
    *flag = socks[sock].flag;
    return 1;
}

// The size must include the closing zero, so a name of 5 characters needs 6 bytes. Fails without
// writing for an unnamed socket.
int QVFakeSocketLayer::GetPeerSockName(uint32_t sock, char* buffer, uint32_t size)
{
    if (sock >= socks.size() || !socks[sock].used || !socks[sock].hasName || !buffer ||
        socks[sock].name.size() + 1 > size)
        return 0;
    memcpy(buffer, socks[sock].name.c_str(), socks[sock].name.size() + 1);
    return 1;
}

int QVFakeSocketLayer::SetPeerAddr(uint32_t sock, const QVNetAddr* addr)
{
    if (sock >= socks.size() || !socks[sock].used || !addr)
        return 0;
    // Stored even when peerAddrResult reports a failure; GetPeerAddrInfo returns it as second.
    socks[sock].peerAddr = *addr;
    return peerAddrResult;
}

// Each output may be null. main is the address the socket was opened with, and the three numbered
// addresses always come back empty.
int QVFakeSocketLayer::GetPeerAddrInfo(uint32_t sock, uint32_t* kind, QVNetAddr* main,
                                       QVNetAddr* addr1, QVNetAddr* addr2, QVNetAddr* second,
                                       QVNetAddr* addr3)
{
    if (sock >= socks.size() || !socks[sock].used)
        return 0;
    if (kind)
        *kind = 0;
    if (main)
        *main = socks[sock].addr;
    for (QVNetAddr* a : {addr1, addr2, addr3})
        if (a)
            *a = QVNetAddr{};
    if (second)
        *second = socks[sock].peerAddr;
    return 1;
}

// As the real layer: 0 when the event is queued, else a negative result.
int QVFakeSocketLayer::RecvEventPost(uint32_t sock, uint32_t prio, uint32_t method, uint32_t object,
                                     uint32_t param, uint32_t unreliable)
{
    // The socket is checked before postResult, so an unknown socket answers -4 whatever failure
    // the test has set.
    if (sock >= socks.size() || !socks[sock].used)
        return -4;
    if (postResult < 0)
        return postResult;
    posts.push_back({sock, prio, method, object, param, unreliable});
    return 0;
}

int QVFakeSocketLayer::SetPeerMDU(uint32_t sock, uint32_t value)
{
    if (sock >= socks.size() || !socks[sock].used || value < 1 || value > 1280)
        return 0;
    // One value serves all sockets, so the last accepted call is the one a test sees.
    peerMdu = value;
    return 1;
}

int QVFakeSocketLayer::SetPeerSockSel(uint32_t sock, uint32_t sel)
{
    if (sock >= socks.size() || !socks[sock].used || sel > 2)
        return 0;
    peerSockSel = sel;
    return 1;
}

int QVFakeSocketLayer::SetWndMin(uint32_t value)
{
    wndMin = value;
    return 1;
}

int QVFakeSocketLayer::SetRecvEnable(uint32_t enable)
{
    recvEnable = enable;
    return 1;
}

// Checks the socket first, then a forced result for this socket, then the general one. Only when
// neither applies is the message recorded in sent.
int QVFakeSocketLayer::Send(uint32_t sock, QVSockMsg* msg, uint32_t flags)
{
    if (sock >= socks.size() || !socks[sock].used || !msg)
        return -4;
    if (auto it = sockSendResult.find(sock); it != sockSendResult.end())
        return it->second;
    // From 0 upwards sendResult is returned as it stands and the message is not recorded.
    if (sendResult >= 0)
        return sendResult;
    Msg m;
    m.handle = msg->handle;
    m.object = msg->object;
    m.method = msg->method;
    m.secondId = msg->secondId;
    m.prio = msg->prio;
    m.param = msg->param;
    m.flags = flags;
    const uint8_t* p = static_cast<const uint8_t*>(msg->data);
    // The bytes are copied, so the caller may reuse its buffer after the call.
    if (p)
        m.data.assign(p, p + msg->size);
    socks[sock].sent.push_back(m);
    msg->count = 8;
    // An empty message answers 1, not 0, so that a recorded send is always positive.
    return static_cast<int>(msg->size ? msg->size : 1);
}

int QVFakeSocketLayer::SendUnrel(uint32_t sock, QVSockMsg* msg, uint32_t flags)
{
    int r = Send(sock, msg, flags);
    if (r > 0 && sendResult < 0)
        socks[sock].sent.back().unreliable = 1;
    return r;
}

// Takes the first waiting message that fits the filter in msg, in order of arrival, and returns
// its length. The result is 0 when nothing matches and -5 for an unknown socket.
int QVFakeSocketLayer::Receive(uint32_t sock, QVSockMsg* msg)
{
    if (sock >= socks.size() || !socks[sock].used || !msg)
        return -5;
    auto& q = socks[sock].recv;
    for (auto it = q.begin(); it != q.end(); ++it) {
        // Object 0, method 0xFFFF and a prio above 3 each match anything. With object 0, method 7
        // and prio 9, the oldest message of method 7 is taken whatever its object and priority.
        if ((msg->object && it->object != msg->object) ||
            (msg->method != 0xFFFF && it->method != msg->method) ||
            (msg->prio <= 3 && it->prio != msg->prio))
            continue;
        // msg->size is the room in the caller's buffer. A message that is too long stays queued,
        // so the call can be repeated with a larger buffer.
        if (it->data.size() > msg->size)
            return -6;
        if (!it->data.empty())
            memcpy(msg->data, it->data.data(), it->data.size());
        msg->object = it->object;
        msg->method = static_cast<uint16_t>(it->method);
        msg->secondId = static_cast<uint16_t>(it->secondId);
        msg->prio = it->prio;
        msg->param = it->param;
        msg->count = 0;
        // The length must be read before erase, which destroys the message.
        int n = static_cast<int>(it->data.size());
        q.erase(it);
        return n;
    }
    return 0;
}

int QVFakeSocketLayer::ReceiveUnrel(uint32_t sock, QVSockMsg* msg)
{
    // Both kinds of receive read the same queue, so the test doesn't have to choose one when
    // injecting.
    return Receive(sock, msg);
}

// Puts a message from the peer in the queue of a socket for a later Receive. The socket number
// must exist, as it isn't checked; null data gives an empty message.
void QVFakeSocketLayer::Inject(uint32_t sock, uint32_t method, const void* data, uint32_t size,
                               uint32_t object, uint32_t prio, uint32_t param, uint32_t secondId)
{
    Msg m;
    m.method = method;
    m.object = object;
    m.prio = prio;
    m.param = param;
    m.secondId = secondId;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (p)
        m.data.assign(p, p + size);
    socks[sock].recv.push_back(m);
}

// Copies of the messages of one method, in the order they were sent; empty for an unknown socket.
std::vector<QVFakeSocketLayer::Msg> QVFakeSocketLayer::SentOf(uint32_t sock, uint32_t method) const
{
    std::vector<Msg> out;
    if (sock < socks.size())
        for (const Msg& m : socks[sock].sent)
            if (m.method == method)
                out.push_back(m);
    return out;
}

int QVFakeSocketLayer::SendDropObject(uint32_t sock, uint32_t, uint32_t object)
{
    // Only noted, like SendDropHandle; the sent list is not changed.
    dropObjects.emplace_back(sock, object);
    return 1;
}

// Looks for a sent message equal to msg outside the byte range from first up to, but not
// including, end. Returns 0 if one is found and -4 if not; the recorded message keeps its old
// bytes.
int QVFakeSocketLayer::SendUpdatePending(uint32_t sock, QVSockMsg* msg, uint32_t, uint32_t first,
                                         uint32_t end)
{
    if (sock >= socks.size() || !socks[sock].used)
        return -5;
    if (!sentWaits || !msg)
        return -4;
    // With sentWaits every sent message still waits in the send queue.
    const uint8_t* p = static_cast<const uint8_t*>(msg->data);
    for (const Msg& m : socks[sock].sent) {
        // The sizes must be equal before the bytes are compared, which keeps the index below
        // within both buffers.
        if (m.object != msg->object || m.method != msg->method || m.secondId != msg->secondId ||
            m.param != msg->param || m.data.size() != msg->size)
            continue;
        bool same = true;
        // With size 8, first 2 and end 4, bytes 2 and 3 may differ, while 0, 1 and 4 to 7 must
        // match.
        for (uint32_t i = 0; i < msg->size && same; i++)
            same = (i >= first && i < end) || m.data[i] == p[i];
        if (same)
            return 0;
    }
    return -4;
}

int QVFakeSocketLayer::SendMove(uint32_t src, uint32_t dst)
{
    if (src >= socks.size() || dst >= socks.size() || !socks[src].used || !socks[dst].used)
        return 0;
    moves.emplace_back(src, dst);
    auto& from = socks[src].sent;
    // The moved messages go behind those already sent on dst and keep their own order. Clearing
    // the source then ensures that each is found on one socket only.
    socks[dst].sent.insert(socks[dst].sent.end(), from.begin(), from.end());
    from.clear();
    return 1;
}

// Lists the handles still open on a socket, each once and in the order of sending, up to max.
uint32_t QVFakeSocketLayer::SendHandles(uint32_t sock, uint32_t* handles, uint32_t max)
{
    if (sock >= socks.size() || !socks[sock].used)
        return 0;
    uint32_t n = 0;
    for (const Msg& m : socks[sock].sent) {
        // Skips messages without a handle, those the test marked as settled for this socket, and
        // repeats. Sent handles 5, 0, 5, 7 give 5 and 7, and the result is 2.
        if (!m.handle || settled.count({sock, m.handle}) ||
            std::find(handles, handles + n, m.handle) != handles + n)
            continue;
        if (n == max)
            break;
        handles[n++] = m.handle;
    }
    return n;
}

int QVFakeSocketLayer::SetSockName(const char* name)
{
    // Stored whatever sockNameResult answers; a null name becomes an empty string.
    sockName = name ? name : "";
    return sockNameResult;
}

int QVFakeSocketLayer::SetMainAddr(const QVNetAddr* addr, uint32_t)
{
    // A null address leaves the earlier mainAddr in place, and the answer is mainAddrResult either
    // way.
    if (addr)
        mainAddr = *addr;
    return mainAddrResult;
}

int QVFakeSocketLayer::SetRequestLimit(uint32_t limit)
{
    requestLimit = limit;
    return 1;
}
