// The client's NAT age measurement (see CQVUDP4NatAge.h).
#include "CQVUDP4NatAge.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>

#include "CQVLog.h"
#include "qvOsSocket.h"

// Runs one measurement at a time on its own UDP socket. Start opens it and sends the first probe;
// each later Step finds the answer, keeps waiting, or sends a shorter candidate from the same
// socket. An open m_hDetect means a run is active. m_bDone is set only when Step ends the run, so
// after Close cuts one short a later Start measures again.
void CQVUDP4NatAge::Start(uint32_t localIp, const QVNetAddr4& main, uint32_t nowMs)
{
    if (m_hDetect >= 0 && !m_bAgain)
        return;
    if (m_hDetect < 0 && m_bDone && !m_bAgain)
        return;
    Close();
    const int fd = qvOsSocketOpen(AF_INET, SOCK_DGRAM);
    if (fd < 0) {
        qvLog(0, "CQVSocketUDP4::DetectInit, Open detect socket failed");
        return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = localIp;
    if (!qvOsSocketSetNonBlocking(fd, true) ||
        !qvOsSocketBind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa))) {
        qvLog(0, "CQVSocketUDP4::DetectInit, Bind detect socket failed, err=%d, IP=%u.%u.%u.%u",
              errno, QV_IP4_ARGS(localIp));
        qvOsSocketClose(fd);
        return;
    }
    m_hDetect = fd;
    m_uCand = kFirst;
    m_uStartMs = nowMs;
    // Cleared only once the socket is bound: when opening or binding fails, a MeasureAgain request
    // stays armed for the next Start.
    m_bAgain = 0;
    m_bDone = 0;
    SendProbe(main);
}

void CQVUDP4NatAge::Close()
{
    if (m_hDetect >= 0) {
        qvOsSocketClose(m_hDetect);
        m_hDetect = -1;
    }
}

void CQVUDP4NatAge::SendProbe(const QVNetAddr4& main)
{
    uint8_t buf[QV_UDP4_SMALL];
    qvUDP4AgeWrite(buf, QV_UDP4_AGE_REQUEST, ++m_uId, m_uCand);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = main.ip;
    sa.sin_port = htons(main.port);
    qvOsSocketSendTo(m_hDetect, buf, sizeof(buf), 0, reinterpret_cast<const sockaddr*>(&sa),
                     sizeof(sa));
}

bool CQVUDP4NatAge::Receive()
{
    pollfd pfd{m_hDetect, POLLIN, 0};
    const int r = qvOsPoll(&pfd, 1, 0);
    if (r < 0) {
        qvLog(0, "SocketUDP4::DetectReceive, select failed, errno=%d", errno);
        return false;
    }
    if (r == 0)
        return false;
    // Bounded: a flood on the detect socket cannot hold the select thread.
    for (int i = 0; i < 16; ++i) {
        uint8_t buf[64];
        const ssize_t n = qvOsSocketRecv(m_hDetect, buf, sizeof(buf), MSG_TRUNC);
        if (n < 0)
            return false;
        // MSG_TRUNC makes n the datagram's real length, so one above 64 bytes is refused. The id
        // must be the newest probe's: a late answer to the 60 s request no longer counts once 55 s
        // was asked for.
        if (n >= static_cast<ssize_t>(QV_UDP4_SMALL) && n <= static_cast<ssize_t>(sizeof(buf)) &&
            buf[1] == QV_UDP4_AGE_ANSWER && qvGetU32(buf + 4) == m_uId)
            return true;
    }
    return false;
}

uint32_t CQVUDP4NatAge::Step(const QVNetAddr4& main, uint32_t nowMs)
{
    if (m_hDetect < 0)
        return kNone;
    if (Receive()) {
        Close();
        m_bDone = 1;
        return kMeasured;
    }
    // The candidate plus 5 s of grace: 60 s times out after 65000 ms. The unsigned difference
    // stays right when the counter wraps.
    if (nowMs - m_uStartMs < m_uCand * 1000 + 5000)
        return kNone;
    // Candidates 60, 55 and so on down to 15 are probed; the step from 15 reaches the floor and
    // ends the run.
    m_uCand -= kStep;
    if (m_uCand <= kFloor) {
        m_uCand = kFloor;
        Close();
        m_bDone = 1;
        return kGaveUp;
    }
    m_uStartMs = nowMs;
    SendProbe(main);
    return kTimedOut;
}
