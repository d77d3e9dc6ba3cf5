/*
 * Finds peers on the local network by scan requests and answers, and carries transport datagrams
 * over the same UDP socket. A scan runs as loopback messages on the select thread: PrivScanStart
 * posts message 1, ScanLaunch broadcasts and posts message 2, and ScanUnicast sweeps single hosts
 * in steps. SelectProc hands scan messages to ScanMessage, which answers them or fills the peer
 * list, and passes other datagrams to OnData. Socket, peer list and seconds clock share m_lock,
 * which must be recursive because methods holding it call others that take it. Initialize has to
 * precede PrivEnable.
 */
#include "CQVSocketLAN.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <new>
#include <sys/ioctl.h>

#include "CQVLog.h"
#include "IQVSysNet.h"
#include "qvDebug.h"
#include "qvOsSocket.h"
#include "qvResolve.h"
#include "qvSockAddr.h"
#include "qvSockLanMsg.h"

namespace {

const char* FamilyText(uint32_t family)
{
    return family == 0 ? "IPv4" : "IPv6";
}

} // namespace

CQVSocketLAN::CQVSocketLAN() = default;

CQVSocketLAN::~CQVSocketLAN()
{
    Clean();
}

void* CQVSocketLAN::GetPriv(uint32_t)
{
    // The cast to the interface comes before the conversion to void*, because the caller turns the
    // pointer back into that interface type.
    return static_cast<IQVSocketLANPriv*>(&m_priv);
}

int CQVSocketLAN::Initialize(uintptr_t, IQVSocketProc* proc,
                             const uint32_t params[QV_DRIV_PARAM_COUNT])
{
    if (proc == nullptr || params == nullptr)
        return 0;
    // Frees the receive buffer of an earlier start, which the allocation below would otherwise
    // leak.
    Clean();
    CQVAutoLock guard(m_lock);
    m_pProc = proc;
    m_uServerMode = params[QV_DRIV_PARAM_SERVER];
    m_pRecv = new (std::nothrow) uint8_t[kRecvSize];
    if (m_pRecv == nullptr) {
        Clean();
        return 0;
    }
    memset(m_local, 0, sizeof(m_local));
    m_uLocalCount = 0;
    m_uBoundPort = 0;
    m_uSeconds = 0;
    m_uScanSends.store(0);
    return 1;
}

void CQVSocketLAN::Clean()
{
    CQVAutoLock guard(m_lock);
    m_uEnabled.store(0);
    SockClose();
    // Peers go together with the clock: their stamps are values of m_uSeconds, and one that
    // outlived the reset to 0 would make the unsigned ages wrap to huge numbers.
    m_peers.clear();
    delete[] m_pRecv;
    m_pRecv = nullptr;
    m_uSeconds = 0;
}

uint32_t CQVSocketLAN::IsEnable()
{
    return m_uEnabled.load();
}

// Answers 0 while no socket is open, since SockClose resets the port.
uint16_t CQVSocketLAN::BoundPort()
{
    CQVAutoLock guard(m_lock);
    return m_uBoundPort;
}

uint32_t CQVSocketLAN::Seconds()
{
    CQVAutoLock guard(m_lock);
    return m_uSeconds;
}

bool CQVSocketLAN::SendFailed()
{
    CQVAutoLock guard(m_lock);
    return m_uSendFailed != 0;
}

// The address is only tested, not kept: LAN peers are reached without the server.
int CQVSocketLAN::SetAddrMain(const QVNetAddr* addr, uint32_t)
{
    return addr != nullptr && qvAddrType(addr) != QV_ADDR_NONE ? 1 : 0;
}

// ---- Socket ----

int CQVSocketLAN::SockOpen(uint32_t family)
{
    CQVAutoLock guard(m_lock);
    if (family > 1)
        return 0;
    // An open socket is kept as it is, even when the other family is asked for; changing the
    // family needs SockClose first.
    if (m_hSocket >= 0) {
        qvLog(3, "CQVSocketLAN::SockOpen, socket has opened");
        return 1;
    }
    const int h = qvOsSocketOpen(family == 0 ? AF_INET : AF_INET6, SOCK_DGRAM);
    if (h < 0) {
        qvLog(0, "CQVSocketLAN::SockOpen, Open socket failed");
        return 0;
    }
    const int size = static_cast<int>(kSockBuffer);
    const int one = 1;
    // The chain stops at the first option that fails, so errno still belongs to that call when it
    // is logged, before the close can change it.
    const char* fail = nullptr;
    if (!qvOsSocketSetNonBlocking(h, true))
        fail = "CQVSocketLAN::SockOpen, ioctlsocket failed, errno=%d";
    else if (!qvOsSocketSetInt(h, SOL_SOCKET, SO_SNDBUF, size))
        fail = "CQVSocketLAN::SockOpen, set SNDBUF failed, errno=%d";
    else if (!qvOsSocketSetInt(h, SOL_SOCKET, SO_RCVBUF, size))
        fail = "CQVSocketLAN::SockOpen, set RCVBUF failed, errno=%d";
    else if (!qvOsSocketSetInt(h, SOL_SOCKET, SO_BROADCAST, one))
        fail = "CQVSocketLAN::SockOpen, set BROADCAST failed, errno=%d";
    if (fail != nullptr) {
        qvLog(0, fail, errno);
        qvOsSocketClose(h);
        return 0;
    }
    // The first free of the three ports, on the wildcard address.
    for (uint32_t i = 0; i < kPorts; ++i) {
        QVNetAddr any{};
        any.port = static_cast<uint16_t>(kPortBase + i);
        sockaddr_storage sa;
        const socklen_t len = qvSockAddrOf(any, family == 0 ? AF_INET : AF_INET6, &sa);
        // A port in use makes the bind fail and the next one is tried. A peer may therefore sit on
        // any of these ports, which is why the scans send to each of them. Success also clears the
        // error state left by the previous socket.
        if (qvOsSocketBind(h, reinterpret_cast<const sockaddr*>(&sa), len)) {
            m_hSocket = h;
            m_uBoundPort = any.port;
            m_uSendFailed = 0;
            m_uSendErrors = 0;
            m_uFamily = family;
            return 1;
        }
    }
    qvLog(0, "CQVSocketLAN::SockOpen, Bind socket failed, errno=%d", errno);
    qvOsSocketClose(h);
    return 0;
}

void CQVSocketLAN::SockClose()
{
    CQVAutoLock guard(m_lock);
    if (m_hSocket >= 0)
        qvOsSocketClose(m_hSocket);
    m_hSocket = -1;
    // Family 2 stands for "no socket"; PrivScanStart and ScanLaunch refuse to work with it.
    m_uFamily = 2;
    m_uSendFailed = 0;
    m_uBoundPort = 0;
}

// Returns the bytes sent, 0 when the socket would block, and -1 on failure. Scan probes pass count
// false, so unreachable hosts met during a sweep do not mark the socket as failed.
int CQVSocketLAN::SockSend(const void* data, uint32_t uLen, const QVNetAddr* addr, bool count)
{
    CQVAutoLock guard(m_lock);
    if (m_hSocket < 0 || addr == nullptr)
        return -1;
    sockaddr_storage sa;
    const socklen_t len = qvSockAddrOf(*addr, m_uFamily == 0 ? AF_INET : AF_INET6, &sa);
    // Cleared so that a send that returns 0 without an error is not judged by an errno left from
    // an earlier call.
    errno = 0;
    const ssize_t n =
        qvOsSocketSendTo(m_hSocket, data, uLen, 0, reinterpret_cast<const sockaddr*>(&sa), len);
    if (n >= 1) {
        m_uSendErrors = 0;
        return static_cast<int>(n);
    }
    if (errno == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
    if (!count)
        return -1;
    // Only failures in a row add up, because each successful send resets the counter. Once over
    // the limit the mark stays until the socket is closed or reopened, and PrivScanStart then asks
    // for a reopen.
    if (++m_uSendErrors > kMaxSendErrors)
        m_uSendFailed = 1;
    qvDebugOut("SocketLAN::SockSend: errno=%d, ErrCount=%u", errno, m_uSendErrors);
    return -1;
}

// ---- Enable ----

int CQVSocketLAN::Enable(uint32_t addrType, uint32_t flag)
{
    if (addrType != QV_ADDRTYPE_LAN)
        return 0;
    // Switching on needs a peer name and a label, which this call does not carry, so nothing is
    // opened here; PrivEnable does that.
    if (flag)
        return 1;
    PrivEnable(0, 0, nullptr, nullptr);
    return 1;
}

// Enabling twice changes nothing: the first name, label and family stay. Disabling keeps the peer
// list, which only Clean empties as a whole.
int CQVSocketLAN::PrivEnable(uint32_t flag, uint32_t family, const char* peerName,
                             const char* label)
{
    if (m_uServerMode || m_pProc == nullptr)
        return 0;
    CQVAutoLock guard(m_lock);
    if (flag) {
        if (m_uEnabled.load())
            return 1;
        if (!SockOpen(family))
            return 0;
        // A failure in this group closes the socket again. The enabled mark is set only after it,
        // so other threads do not see a half-opened driver as enabled.
        if (!m_name.Assign(peerName, QV_LAN_TEXT_MAX) || !m_label.Assign(label, QV_LAN_TEXT_MAX) ||
            !m_pProc->OnSelectSet(QV_ADDRTYPE_LAN, m_hSocket, QV_SELECT_READ, 0)) {
            SockClose();
            return 0;
        }
        m_uEnabled.store(1);
        m_pProc->OnPostMsg(QV_ADDRTYPE_LAN, 0, 1, 0);
        qvDebugOut("SocketLAN::PrivEnable: Peer=%s, Label=%s", m_name.Str(), m_label.Str());
        return 1;
    }
    if (m_uEnabled.load()) {
        // The select entry goes before the socket is closed; otherwise the select thread could
        // wait on a descriptor number that the system has already given to another socket.
        m_pProc->OnSelectSet(QV_ADDRTYPE_LAN, m_hSocket, 0, 0);
        m_uEnabled.store(0);
        m_label.Free();
        m_name.Free();
        m_pProc->OnPostMsg(QV_ADDRTYPE_LAN, 0, 0, 0);
        SockClose();
    }
    return 1;
}

// Replaces the socket while the driver stays enabled, so name, label and peers survive. A disabled
// driver is left alone and answers 1.
int CQVSocketLAN::PrivReEnable()
{
    if (m_uServerMode || m_pProc == nullptr)
        return 0;
    CQVAutoLock guard(m_lock);
    if (!m_uEnabled.load())
        return 1;
    // Read before SockClose, which resets it to 2. If an earlier reopen failed it is already 2,
    // and IPv4 is used.
    const uint32_t family = m_uFamily != 2 ? m_uFamily : 0;
    if (m_hSocket >= 0)
        m_pProc->OnSelectSet(QV_ADDRTYPE_LAN, m_hSocket, 0, 0);
    m_pProc->OnPostMsg(QV_ADDRTYPE_LAN, 0, 0, 0);
    SockClose();
    // On failure the driver stays marked enabled without a socket.
    if (!SockOpen(family))
        return 0;
    m_pProc->OnSelectSet(QV_ADDRTYPE_LAN, m_hSocket, QV_SELECT_READ, 0);
    m_pProc->OnPostMsg(QV_ADDRTYPE_LAN, 0, 1, 0);
    qvDebugOut("SocketLAN::PrivReEnable: success");
    return 1;
}

// ---- Data ----

int CQVSocketLAN::Send(const QVNetAddr* dst, QVDrivBuf* buf, const QVNetAddr*, uint32_t)
{
    if (!m_uEnabled.load() || dst == nullptr || !qvDrivBufValid(buf))
        return -1;
    {
        // The stamp is set whether or not the datagram gets out; TimerProc compares it with
        // lastRecv to find peers that no longer answer.
        CQVAutoLock guard(m_lock);
        for (Peer& p : m_peers)
            if (qvAddrEqual(&p.addr, dst))
                p.lastSend = m_uSeconds;
    }
    return SockSend(qvDrivBufBytes(buf), buf->length, dst, true);
}

int CQVSocketLAN::GetPeerInfo(const QVNetAddr*, uint32_t* through, QVNetAddr* addr1,
                              QVNetAddr* addr2, QVNetAddr* addr3)
{
    // The peer argument is not needed, as every LAN peer is reached directly.
    return qvDrivPeerInfoDirect(m_uEnabled.load() != 0, QV_THROUGH_LAN, through, addr1, addr2,
                                addr3);
}

// A broadcast comes back to its sender. The port must match as well as the address, so a second
// engine on the same host, bound to another of the ports, still counts as a peer.
bool CQVSocketLAN::IsOwn(const QVNetAddr& src)
{
    CQVAutoLock guard(m_lock);
    if (src.port != m_uBoundPort)
        return false;
    for (uint32_t i = 0; i < m_uLocalCount; ++i)
        if (memcmp(m_local[i].ip, src.ip, sizeof(src.ip)) == 0)
            return true;
    return false;
}

void CQVSocketLAN::SelectProc(int socket, uint32_t, uint32_t, uint32_t)
{
    sockaddr_storage from{};
    ssize_t n = -1;
    uint8_t* recv = nullptr;
    {
        CQVAutoLock guard(m_lock);
        // An event may arrive for a socket that was closed or replaced in the meantime; it is
        // ignored.
        if (socket < 0 || socket != m_hSocket || m_pRecv == nullptr)
            return;
        recv = m_pRecv;
        socklen_t len = sizeof(from);
        // MSG_TRUNC answers the real size: a datagram that did not fit is
        // dropped instead of being read cut.
        n = qvOsSocketRecvFrom(socket, recv, kRecvSize, MSG_TRUNC | MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
    }
    QVNetAddr src;
    // The minimum of 4 bytes also makes the read of recv[1] below valid.
    if (n < 4 || n > static_cast<ssize_t>(kRecvSize) || !qvSockAddrRead(from, &src))
        return;
    if (IsOwn(src))
        return; // our own broadcast
    // The second byte tells the two kinds of traffic apart: 0x80 and above is a scan message,
    // anything lower goes to the manager.
    if (recv[1] >= 0x80) {
        ScanMessage(recv, static_cast<uint32_t>(n), src);
        return;
    }
    {
        CQVAutoLock guard(m_lock);
        for (Peer& p : m_peers)
            if (qvAddrEqual(&p.addr, &src))
                p.lastRecv = m_uSeconds;
    }
    // The view points straight into m_pRecv, without the lock, because OnData takes the manager's
    // lock and that one comes before the driver's. The buffer stays valid: only this thread
    // receives into it, and Clean runs after the select thread has stopped.
    QVDrivBuf buf{recv, 0, kRecvSize, static_cast<uint32_t>(n), 0};
    m_pProc->OnData(QV_ADDRTYPE_LAN, &src, &buf, 0);
}

void CQVSocketLAN::ScanMessage(const uint8_t* data, uint32_t n, const QVNetAddr& src)
{
    char addr[64];
    qvAddrToText(&src, addr, sizeof(addr));
    qvDebugOut("CQVSocketLAN::SelectProc, receive data. Addr=%s", addr);
    if (!m_uEnabled.load())
        return;
    uint8_t kind = 0;
    char text[QV_LAN_TEXT_MAX + 1];
    if (!qvLanMsgParse(data, n, &kind, text, sizeof(text)))
        return;
    if (kind == QV_LAN_SCAN_REQUEST) {
        uint8_t answer[QV_LAN_MSG_MAX];
        uint32_t len = 0;
        {
            // The lock covers label and name, which PrivEnable may free on another thread; the
            // answer is composed into a local buffer and sent after it.
            CQVAutoLock guard(m_lock);
            if (!qvLanLabelMatch(m_label.Str(), text))
                return;
            len = qvLanMsgCompose(answer, sizeof(answer), QV_LAN_SCAN_ANSWER, m_name.Str());
        }
        if (len != 0)
            SockSend(answer, len, &src, true);
    } else if (kind == QV_LAN_SCAN_ANSWER) {
        // An answer carries the peer's name, and its source address becomes the address of that
        // peer.
        PeerAdd(text, src);
    }
}

// The name is the key: a peer that answers again from another address or port keeps its single
// entry and gets the new address. Both stamps are renewed, so it starts with no silence counted
// against it.
int CQVSocketLAN::PeerAdd(const char* name, const QVNetAddr& addr)
{
    CQVAutoLock guard(m_lock);
    for (Peer& p : m_peers) {
        if (strcmp(p.name, name) == 0) {
            p.lastSend = p.lastRecv = m_uSeconds;
            p.addr = addr;
            return 1;
        }
    }
    char szAddr[64];
    qvAddrToText(&addr, szAddr, sizeof(szAddr));
    qvLog(1, "SocketLAN: LanAdd, Addr=%s, Peer=%s", szAddr, name);
    try {
        Peer p{};
        p.lastSend = p.lastRecv = m_uSeconds;
        p.addr = addr;
        // Peer was zeroed above and the copy leaves out the last byte, so the name stays
        // terminated even when cut.
        strncpy(p.name, name, sizeof(p.name) - 1);
        m_peers.push_back(p);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

// ---- Scans ----

int CQVSocketLAN::PrivScanStart(uint32_t ageLimit)
{
    if (m_uServerMode || !m_uEnabled.load() || m_pProc == nullptr)
        return 0;
    CQVAutoLock guard(m_lock);
    if (m_uFamily == 2)
        return 0;
    // A failed socket is opened again by the manager first (ReEnable), which
    // then starts the scan.
    if (m_uSendFailed)
        return m_pProc->OnPostMsg(QV_LOOP_TARGET_MANAGER, QV_LOOP_LAN_RESCAN, ageLimit, 0);
    return m_pProc->OnPostMsg(QV_ADDRTYPE_LAN, 1, ageLimit, 0);
}

void CQVSocketLAN::TryGetLocalAddr()
{
    IQVSysNet* net = qvSysNetGet();
    char names[16][QV_SYSNET_CARD_SIZE];
    // Without a net interface the count is 0, so the loop below never touches the null pointer.
    const uint32_t count = net != nullptr ? net->ListNetCardInfo(names, 16) : 0;
    qvDebugOut("CQVSocketLAN::TryGetLocalAddr, uNetCardCount=%u", count);
    QVNetAddr found[kMaxLocal]{};
    uint32_t uFound = 0;
    for (uint32_t i = 0; i < count && uFound < kMaxLocal; ++i) {
        QVNetAddr a{};
        if (!net->NetCardGetAddr(names[i], &a, 0) || qvAddrType(&a) != QV_ADDR_IPV4 ||
            a.ip[12] == 127)
            continue;
        char addr[64];
        qvAddrToText(&a, addr, sizeof(addr));
        qvDebugOut("CQVSocketLAN::TryGetLocalAddr, szItf=%s, szAddrIP=%s", names[i], addr);
        found[uFound++] = a;
    }
    // The cards are queried without the lock, which is held only to swap in the finished list.
    CQVAutoLock guard(m_lock);
    memcpy(m_local, found, sizeof(m_local));
    m_uLocalCount = uFound;
}

void CQVSocketLAN::ScanLaunch(uint32_t ageLimit)
{
    uint32_t family;
    uint8_t req[QV_LAN_MSG_MAX];
    uint32_t len;
    uint16_t base;
    {
        CQVAutoLock guard(m_lock);
        base = kPortBase;
        // A new scan drops a sweep that was paused by a full send queue.
        m_uSweepWait = 0;
        if (ageLimit != 0) {
            // Called back by remove_if here, under m_lock.
            m_peers.remove_if([&](const Peer& p) QV_NO_THREAD_SAFETY_ANALYSIS {
                // Both ages must exceed the limit. With limit 10 at second 100, a peer last heard
                // at 20 but sent to at 95 stays, as 100 - 95 = 5. A limit of 0 skips the removal.
                return m_uSeconds - p.lastSend > ageLimit && m_uSeconds - p.lastRecv > ageLimit;
            });
        }
        family = m_uFamily;
        len = qvLanMsgCompose(req, sizeof(req), QV_LAN_SCAN_REQUEST, m_label.Str());
    }
    if (family > 1 || len == 0)
        return;
    // Refreshed before the first probe leaves, because IsOwn needs the list to recognise our own
    // broadcast.
    if (family == 0)
        TryGetLocalAddr();
    QVNetAddr all{};
    if (family == 0) {
        memset(all.ip + 12, 0xFF, 4);
    } else {
        // ff02::1, the link-local all-nodes group, since IPv6 has no broadcast.
        all.ip[0] = 0xFF;
        all.ip[1] = 0x02;
        all.ip[15] = 0x01;
    }
    for (uint32_t i = 0; i < kPorts; ++i) {
        all.port = static_cast<uint16_t>(base + i);
        SockSend(req, len, &all, false);
        m_uScanSends.fetch_add(1);
    }
    qvDebugOut("CQVSocketLAN::MsgScanLaunch: send %s broadcast finish.", FamilyText(family));
    qvLog(2, "SocketLAN::MsgScanLaunch: send %s broadcast finish.", FamilyText(family));
    QVNetAddr local[kMaxLocal];
    uint32_t uLocal;
    {
        CQVAutoLock guard(m_lock);
        memcpy(local, m_local, sizeof(local));
        uLocal = m_uLocalCount;
    }
    // Subnet broadcast and unicast sweep work by replacing the last IPv4 byte, so without a local
    // IPv4 address the scan ends here.
    if (family != 0 || uLocal == 0) {
        qvDebugOut("CQVSocketLAN::MsgScanLaunch: not a invalid IPv4 local address.");
        qvLog(2, "SocketLAN::MsgScanLaunch: not a invalid IPv4 local address.");
        return;
    }
    for (uint32_t k = 0; k < uLocal; ++k) {
        QVNetAddr sub = local[k];
        sub.ip[15] = 255;
        for (uint32_t i = 0; i < kPorts; ++i) {
            sub.port = static_cast<uint16_t>(base + i);
            SockSend(req, len, &sub, false);
            m_uScanSends.fetch_add(1);
        }
    }
    qvDebugOut("CQVSocketLAN::MsgScanLaunch: send subnet broadcast finish.");
    qvLog(2, "SocketLAN::MsgScanLaunch: send subnet broadcast finish.");
    // The sweep starts from a message of its own, so the select thread can first read answers to
    // the broadcasts.
    if (!m_pProc->OnPostMsg(QV_ADDRTYPE_LAN, 2, 0, 0)) {
        qvDebugOut("CQVSocketLAN::MsgScanLaunch: Send unicast start message failed..");
        qvLog(0, "SocketLAN::MsgScanLaunch: Send unicast start message failed..");
    }
    qvDebugOut("CQVSocketLAN::MsgScanLaunch: finish.");
    qvLog(2, "SocketLAN::MsgScanLaunch: finish.");
}

// Bytes still waiting in the socket's send queue. Failure gives 0, which counts as room, so a
// sweep does not pause on an unreadable queue.
uint32_t CQVSocketLAN::OutQueued()
{
    CQVAutoLock guard(m_lock);
    int n = 0;
    if (m_hSocket < 0 || ioctl(m_hSocket, SIOCOUTQ, &n) != 0 || n < 0)
        return 0;
    return static_cast<uint32_t>(n);
}

// Sends one step of the sweep, from pos on. A position holds both port and host: p / 256 picks the
// port, p % 256 the last address byte. Position 300, for example, is host 44 on the second port.
void CQVSocketLAN::ScanUnicast(uint32_t pos)
{
    if (pos >= kSweepPositions)
        return;
    uint8_t req[QV_LAN_MSG_MAX];
    uint32_t len;
    QVNetAddr local[kMaxLocal];
    uint32_t uLocal;
    uint16_t base;
    {
        CQVAutoLock guard(m_lock);
        m_uSweepWait = 0;
        len = qvLanMsgCompose(req, sizeof(req), QV_LAN_SCAN_REQUEST, m_label.Str());
        memcpy(local, m_local, sizeof(local));
        uLocal = m_uLocalCount;
        base = kPortBase;
    }
    if (len == 0)
        return;
    const uint32_t end = pos + kSweepStep < kSweepPositions ? pos + kSweepStep : kSweepPositions;
    for (uint32_t p = pos; p < end; ++p) {
        if (OutQueued() > kSweepOutLimit) {
            // Room first, for the answers and the transport: TimerProc
            // resumes the sweep at this position.
            CQVAutoLock guard(m_lock);
            // Stored plus one, because 0 means that no sweep is waiting; a pause at position 0 is
            // kept as 1. Position p itself has not been sent yet.
            m_uSweepWait = p + 1;
            return;
        }
        const uint32_t host = p % 256;
        // 0 is the network address and 255 the broadcast address, which ScanLaunch has already
        // used.
        if (host == 0 || host == 255)
            continue;
        for (uint32_t k = 0; k < uLocal; ++k) {
            QVNetAddr to = local[k];
            to.ip[15] = static_cast<uint8_t>(host);
            to.port = static_cast<uint16_t>(base + p / 256);
            SockSend(req, len, &to, false);
            m_uScanSends.fetch_add(1);
        }
    }
    // Each step posts the next instead of looping on, which lets the select thread serve other
    // sockets in between. The chain ends at the last position or when the driver is disabled.
    if (m_uEnabled.load() && end < kSweepPositions &&
        !m_pProc->OnPostMsg(QV_ADDRTYPE_LAN, 2, end, 0))
        qvLog(0, "SocketLAN::MsgScanUnicast: Send unicast message failed. uNextPos=%u", end);
}

void CQVSocketLAN::MsgProc(uint32_t msg, uint32_t p1, uint32_t)
{
    // Drops scan steps that were queued before a disable.
    if (m_pProc == nullptr || !m_uEnabled.load())
        return;
    if (msg == 1)
        ScanLaunch(p1);
    else if (msg == 2)
        ScanUnicast(p1);
}

void CQVSocketLAN::TimerProc(uint32_t)
{
    CQVAutoLock guard(m_lock);
    // Counts while disabled too, so peers kept across a disable go on ageing.
    ++m_uSeconds;
    if (!m_uEnabled.load())
        return;
    // The mark is cleared only when the message was queued; otherwise the next tick tries again.
    if (m_uSweepWait != 0 && OutQueued() <= kSweepOutLimit &&
        m_pProc->OnPostMsg(QV_ADDRTYPE_LAN, 2, m_uSweepWait - 1, 0))
        m_uSweepWait = 0;
    // The engine kept sending to a peer that stopped answering.
    m_peers.remove_if([](const Peer& p) {
        // The first comparison keeps the unsigned subtraction from wrapping when the peer was
        // heard after the last send. A peer that is merely idle stays, because its lastSend does
        // not advance.
        return p.lastSend > p.lastRecv && p.lastSend - p.lastRecv > kStaleSeconds;
    });
}

// ---- Results ----

int CQVSocketLAN::PrivIsAddrLan(const QVNetAddr* addr)
{
    if (m_uServerMode || !m_uEnabled.load() || addr == nullptr)
        return 0;
    CQVAutoLock guard(m_lock);
    for (const Peer& p : m_peers)
        if (qvAddrEqual(&p.addr, addr))
            return 1;
    return 0;
}

// A null items asks for the number of peers. The list may change before the next call, so the copy
// is bounded by count and its return value is the number actually filled.
uint32_t CQVSocketLAN::PrivScanGet(QVLanScanItem* items, uint32_t count)
{
    if (m_uServerMode || !m_uEnabled.load())
        return 0;
    CQVAutoLock guard(m_lock);
    if (items == nullptr)
        return static_cast<uint32_t>(m_peers.size());
    uint32_t n = 0;
    for (const Peer& p : m_peers) {
        if (n >= count)
            break;
        items[n].addr = p.addr;
        memcpy(items[n].name, p.name, sizeof(items[n].name));
        ++n;
    }
    return n;
}

// Being listed is not enough: the peer must have been heard, by answer or transport data, within
// kResultSeconds. An older entry gives 0 although PrivScanGet still returns it.
int CQVSocketLAN::PrivScanHasResult(const char* peerName)
{
    if (m_uServerMode || !m_uEnabled.load() || peerName == nullptr)
        return 0;
    CQVAutoLock guard(m_lock);
    for (const Peer& p : m_peers) {
        if (strcmp(p.name, peerName) == 0 && m_uSeconds - p.lastRecv <= kResultSeconds) {
            qvLog(3, "QVSocketLAN::PrivScanHasResult: Get it!");
            return 1;
        }
    }
    return 0;
}
