#include "qvSockUDP4Hole.h"

namespace {

QVNetAddr4 Entry(uint32_t uIp, uint32_t uPort, uint32_t uRange)
{
    QVNetAddr4 a{};
    a.ip = uIp;
    a.port = static_cast<uint16_t>(uPort);
    a.extra = static_cast<uint16_t>(uRange > 0xFFFF ? 0xFFFF : uRange);
    return a;
}

bool Listed(const QVNetAddr4* pList, uint32_t n, const QVNetAddr4& a)
{
    for (uint32_t i = 0; i < n; ++i) {
        if (qvAddr4Equal(pList[i], a))
            return true;
    }
    return false;
}

// Moves the offset of a sequential prediction up by 10 once more than 2
// seconds passed since it last moved.
void OffsetStep(QVUDP4HolePredict* pPred, uint32_t uNow)
{
    if (uNow - pPred->offsetTick > 2) {
        pPred->offset += 10;
        pPred->offsetTick = uNow;
    }
}

} // namespace

uint16_t qvUDP4FollowPort(uint32_t uPubPort, uint32_t uServerPort, uint32_t uPeerPort)
{
    uint32_t uPort = (uPubPort - (uServerPort - uPeerPort)) & 0xFFFF;
    if (uPort < 1024)
        uPort += 1024;
    return static_cast<uint16_t>(uPort);
}

uint32_t qvUDP4PredictCnnt(const QVUDP4PredictIn& in, QVUDP4HolePredict* pPred, QVNetAddr4* pOut,
                           uint32_t uMax)
{
    if (pPred == nullptr || pOut == nullptr || uMax == 0)
        return 0;
    uint32_t n = 0;
    if ((in.nat.type & QV_NAT_TYPE_MASK) != QV_NAT_SYMMETRIC) {
        pOut[n++] = in.pub;
        if (pPred->rute != 5)
            pPred->rute = 0;
    } else {
        const uint32_t uRute = in.nat.rute;
        bool bReset = false;
        if (pPred->rute != 5 && uRute != 5 && pPred->rute != uRute) {
            bReset = uRute == 1 || uRute == 4;
            pPred->rute = uRute;
        }
        if (bReset) {
            pPred->offset = 1;
            pPred->offsetTick = in.now;
        } else if (uRute == 1 || uRute == 4) {
            if (pPred->offset == 0) {
                pPred->offset = 1;
                pPred->offsetTick = in.now;
            } else {
                OffsetStep(pPred, in.now);
            }
        }
        const uint32_t uIp = in.nat.sameIp != 0 ? in.nat.sameIp : in.pub.ip;
        switch (uRute) {
        case 3:
            pOut[n++] =
                Entry(in.pub.ip, qvUDP4FollowPort(in.pub.port, in.server.port, in.peer.port), 1);
            break;
        case 1:
            pOut[n++] = Entry(uIp, in.nat.data[0] + pPred->offset, QV_UDP4_PREDICT_RANGE);
            break;
        case 4:
            pOut[n++] = Entry(uIp, in.nat.data[0] + pPred->offset, QV_UDP4_PREDICT_RANGE);
            if (n < uMax)
                pOut[n++] = Entry(uIp, in.nat.data[1] + pPred->offset, QV_UDP4_PREDICT_RANGE);
            break;
        case 5:
            pOut[n++] = Entry(in.pub.ip, in.pub.port, 1);
            break;
        default:
            pOut[n++] = Entry(uIp, in.nat.data[0], in.nat.data[1]);
            break;
        }
    }
    if (in.nat.type & QV_NAT_MULTI_IP) {
        for (uint32_t i = 0; i < in.seenCount && n < uMax && in.pSeen != nullptr; ++i) {
            const QVNetAddr4& s = in.pSeen[i];
            if (s.ip == 0 || s.ip == pOut[0].ip || Listed(pOut, n, s))
                continue;
            pOut[n++] = Entry(s.ip, s.port, 0);
        }
    }
    return n;
}
