// The server's own helper sockets (see CQVUDP4OwnHelpers.h).
#include "CQVUDP4OwnHelpers.h"

#include <cerrno>
#include <sys/socket.h>

#include "CQVLog.h"
#include "qvDebug.h"
#include "qvOsSocket.h"

namespace {

constexpr uint32_t kPortOffset = 1000;
constexpr uint32_t kPortStep = 5;
constexpr uint32_t kTries = 200;

} // namespace

CQVUDP4OwnHelpers::CQVUDP4OwnHelpers()
{
    // -1 marks a closed entry. Close and Has test for fd >= 0, so a zeroed entry would pass for an
    // open descriptor 0.
    for (Entry& e : m_own)
        e = Entry{-1, 0, 0};
}

int CQVUDP4OwnHelpers::Open(const OpenFn& fnOpen, uint32_t mainPort, uint32_t bindIp,
                            uint32_t bufSize)
{
    const int size = static_cast<int>(bufSize);
    // port goes into fnOpen as the first port to try and comes back as the one bound. With main
    // port 8000 the first try is 9000; if 9003 is bound, the next socket starts at 9008.
    uint32_t port = mainPort + kPortOffset;
    for (uint32_t i = 0; i < kCount; ++i) {
        // Bound to the served address like the main socket (any address only
        // when that is what the server serves): a server configured on one
        // address opens no ports on the others.
        const int fd = fnOpen(kTries, &port);
        bool ok = fd >= 0;
        if (!ok) {
            qvLog(0, "SocketUDP4::NatHelperInit, Open socket failed, uInd=%u", i);
        } else if (!qvOsSocketSetInt(fd, SOL_SOCKET, SO_SNDBUF, size)) {
            qvLog(0, "SocketUDP4::NatHelperInit, set send buffer size failed, errno=%d, size=%u",
                  errno, bufSize);
            ok = false;
        } else if (!qvOsSocketSetInt(fd, SOL_SOCKET, SO_RCVBUF, size)) {
            qvLog(0, "SocketUDP4::NatHelperInit, set recv buffer size failed, errno=%d, size=%u",
                  errno, bufSize);
            ok = false;
        }
        if (!ok) {
            // This descriptor is not in m_own yet, so Close would miss it. It is closed here, and
            // Close then takes the sockets of the earlier rounds.
            if (fd >= 0)
                qvOsSocketClose(fd);
            Close();
            qvLog(0, "SocketUDP4::NatHelperInit, failed.");
            return 0;
        }
        // The old entry is overwritten without being closed, so a second Open needs a Close before
        // it.
        m_own[i] = Entry{fd, bindIp, static_cast<uint16_t>(port)};
        port += kPortStep;
    }
    qvDebugOut("SocketUDP4::NatHelperInit, success");
    qvLog(3, "SocketUDP4::NatHelperInit, success");
    return 1;
}

void CQVUDP4OwnHelpers::Close()
{
    for (Entry& e : m_own) {
        if (e.fd >= 0)
            qvOsSocketClose(e.fd);
        e = Entry{-1, 0, 0};
    }
}

bool CQVUDP4OwnHelpers::Has(int fd) const
{
    bool ours = false;
    // Closed entries hold -1, so without the test for fd >= 0 a caller passing -1 would match
    // them.
    for (const Entry& e : m_own)
        ours |= e.fd >= 0 && e.fd == fd;
    return ours;
}

uint16_t CQVUDP4OwnHelpers::Port(uint32_t i) const
{
    return i < kCount && m_own[i].fd >= 0 ? m_own[i].port : 0;
}

bool CQVUDP4OwnHelpers::Addr(uint32_t i, QVNetAddr4* addr) const
{
    // A socket bound to any address has ip 0. It is open, but there is no address to give a
    // client.
    if (i >= kCount || m_own[i].fd < 0 || m_own[i].ip == 0)
        return false;
    *addr = QVNetAddr4{m_own[i].ip, m_own[i].port, 0};
    return true;
}

uint32_t CQVUDP4OwnHelpers::Choose(uint32_t first, uint32_t end, uint32_t* index)
{
    uint32_t filled = first;
    // The bound of kCount steps ends the search when too few sockets are usable. m_uRotate lives
    // on between calls: with all usable, m_uRotate 9 and slots 1 to 2 to fill, the sockets are 9
    // and 0, and the next call starts at 1.
    for (uint32_t t = 0; t < kCount && filled < end; ++t) {
        const uint32_t i = m_uRotate++ % kCount;
        if (m_own[i].fd >= 0 && m_own[i].ip != 0)
            index[filled++] = i;
    }
    return filled;
}
