// Introductions through helpers in the driver: both modes relay 0x8F and
// 0x91 as a helper; a client's side of the external proxy and connect
// datagrams (CQVUDP4HoleRoute) runs under the main lock, and the socket
// layer is told of a peer connected or given up after it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "CQVLog.h"
#include "CQVSocketUDP4.h"
#include "qvDebug.h"
#include "qvOsSocket.h"

namespace {

QVNetAddr4 Plain(QVNetAddr4 a)
{
    a.extra = 0;
    return a;
}

} // namespace

int CQVSocketUDP4::HoleSendOn(int fd, const uint8_t* p, uint32_t len, const QVNetAddr4& dst)
{
    if (fd < 0 || fd == m_sock.Fd())
        return SockSend64(p, len, dst);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = dst.ip;
    sa.sin_port = htons(dst.port);
    const ssize_t n =
        qvOsSocketSendTo(fd, p, len, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    return n > 0 ? static_cast<int>(n) : -1;
}

bool CQVSocketUDP4::HoleIsHelper(const QVNetAddr4& src)
{
    if (qvAddr4Equal(src, m_addrMain))
        return true;
    return m_natDet.IsHelper(src);
}

void CQVSocketUDP4::ActExtPxyUp(uint8_t* p, uint32_t len, const QVNetAddr4& src, uint8_t kind)
{
    if (len < QV_UDP4_EXT_PXY_SHORT)
        return;
    const uint32_t size = len > QV_UDP4_EXT_PXY_SIZE ? QV_UDP4_EXT_PXY_SIZE : len;
    QVNetAddr4 to{};
    if (kind == QV_UDP4_EXT_PXY_REQ_UP) {
        to = Plain(qvAddr4Read(p + 20));
        p[1] = QV_UDP4_EXT_PXY_REQ_DOWN;
        qvAddr4Write(p + 4, Plain(src));
    } else {
        to = Plain(qvAddr4Read(p + 4));
        p[1] = QV_UDP4_EXT_PXY_REPLY_DOWN;
    }
    CQVAutoLock guard(m_lock);
    // A helper relays only to a public peer, and a server only to its own
    // clients: the destination is the sender's choice.
    if (!qvAddr4Complete(to) || !IsPublic(to.ip) || qvAddr4Equal(to, src))
        return;
    if (m_uServer && !m_server.IsClient(to))
        return;
    SockSend64(p, size, to);
}

// ---- A client's side ----

void CQVSocketUDP4::ActExtPxyRequestDown(const uint8_t* p, uint32_t len, const QVNetAddr4& src)
{
    CQVAutoLock guard(m_lock);
    m_route.ExtPxyRequestDown(p, len, src);
}

void CQVSocketUDP4::ActExtPxyReplyDown(const uint8_t* p, uint32_t len, const QVNetAddr4& src)
{
    QVNetAddr4 peer4{};
    {
        CQVAutoLock guard(m_lock);
        if (!m_route.ExtPxyReplyDown(p, len, src, &peer4))
            return;
    }
    const QVNetAddr peer = qvAddr4ToAddr(peer4);
    m_pProc->OnConnect(QV_ADDRTYPE_UDP4, &peer, 0);
}

void CQVSocketUDP4::ActExtCnntRequest(uint8_t* p, uint32_t len, const QVNetAddr4& src, int fd)
{
    CQVAutoLock guard(m_lock);
    m_route.ExtCnntRequest(p, len, src, fd);
}

void CQVSocketUDP4::ActExtCnntReply(const uint8_t* p, uint32_t len, const QVNetAddr4& src,
                                    uint8_t kind, int fd)
{
    QVNetAddr4 peer4{};
    {
        CQVAutoLock guard(m_lock);
        if (!m_route.ExtCnntReply(p, len, src, kind, fd, &peer4))
            return;
    }
    const QVNetAddr peer = qvAddr4ToAddr(peer4);
    m_pProc->OnConnect(QV_ADDRTYPE_UDP4, &peer, 1);
}
