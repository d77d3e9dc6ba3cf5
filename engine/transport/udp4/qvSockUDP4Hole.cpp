/*
 * Works out the public addresses a peer should aim at to reach this node through its NAT. The
 * caller passes the current verdict and addresses in, and the state kept per hole carries the port
 * offset from one call to the next. A verdict that is not symmetric yields the public address,
 * while a symmetric one picks a port rule by its pattern. Addresses on further public IPs then
 * fill whatever room is left in the output.
 */
#include "qvSockUDP4Hole.h"

namespace {

// The port is cut to 16 bits, so a base plus offset above 65535 wraps around; the range is capped
// at 65535 instead.
QVNetAddr4 Entry(uint32_t ip, uint32_t port, uint32_t range)
{
    QVNetAddr4 a{};
    a.ip = ip;
    a.port = static_cast<uint16_t>(port);
    a.extra = static_cast<uint16_t>(range > 0xFFFF ? 0xFFFF : range);
    return a;
}

bool Listed(const QVNetAddr4* list, uint32_t n, const QVNetAddr4& a)
{
    for (uint32_t i = 0; i < n; ++i) {
        if (qvAddr4Equal(list[i], a))
            return true;
    }
    return false;
}

// Moves the offset of a sequential prediction up by 10 once more than 2
// seconds passed since it last moved.
void OffsetStep(QVUDP4HolePredict* pred, uint32_t now)
{
    // The unsigned difference stays right when the tick wraps. A long pause still moves the offset
    // by a single 10: base port 50000 gives 50001, then 50011.
    if (now - pred->offsetTick > 2) {
        pred->offset += 10;
        pred->offsetTick = now;
    }
}

} // namespace

uint16_t qvUDP4FollowPort(uint32_t pubPort, uint32_t serverPort, uint32_t peerPort)
{
    // With public port 40000, server port 5000 and peer port 6000 the result is 41000. A sum of
    // 66000 wraps to 464 and is lifted to 1488.
    uint32_t port = (pubPort - (serverPort - peerPort)) & 0xFFFF;
    if (port < 1024)
        port += 1024;
    return static_cast<uint16_t>(port);
}

uint32_t qvUDP4PredictCnnt(const QVUDP4PredictIn& in, QVUDP4HolePredict* pred, QVNetAddr4* out,
                           uint32_t max)
{
    // Room for one entry is guaranteed from here on, so only later entries check max.
    if (pred == nullptr || out == nullptr || max == 0)
        return 0;
    uint32_t n = 0;
    if ((in.nat.type & QV_NAT_TYPE_MASK) != QV_NAT_SYMMETRIC) {
        out[n++] = in.pub;
        // Clearing the pattern makes a later symmetric verdict with pattern 1 or 4 count as a
        // change, which restarts the offset. Spray mode (5) is left alone.
        if (pred->rute != 5)
            pred->rute = 0;
    } else {
        const uint32_t rute = in.nat.rute;
        bool reset = false;
        if (pred->rute != 5 && rute != 5 && pred->rute != rute) {
            reset = rute == 1 || rute == 4;
            pred->rute = rute;
        }
        if (reset) {
            pred->offset = 1;
            pred->offsetTick = in.now;
        } else if (rute == 1 || rute == 4) {
            if (pred->offset == 0) {
                pred->offset = 1;
                pred->offsetTick = in.now;
            } else {
                OffsetStep(pred, in.now);
            }
        }
        // The IP shared by the observations wins over the public address when the verdict carries
        // one.
        const uint32_t ip = in.nat.sameIp != 0 ? in.nat.sameIp : in.pub.ip;
        switch (rute) {
        case 3:
            out[n++] =
                Entry(in.pub.ip, qvUDP4FollowPort(in.pub.port, in.server.port, in.peer.port), 1);
            break;
        case 1:
            out[n++] = Entry(ip, in.nat.data[0] + pred->offset, QV_UDP4_PREDICT_RANGE);
            break;
        case 4:
            out[n++] = Entry(ip, in.nat.data[0] + pred->offset, QV_UDP4_PREDICT_RANGE);
            if (n < max)
                out[n++] = Entry(ip, in.nat.data[1] + pred->offset, QV_UDP4_PREDICT_RANGE);
            break;
        case 5:
            out[n++] = Entry(in.pub.ip, in.pub.port, 1);
            break;
        default:
            out[n++] = Entry(ip, in.nat.data[0], in.nat.data[1]);
            break;
        }
    }
    if (in.nat.type & QV_NAT_MULTI_IP) {
        for (uint32_t i = 0; i < in.seenCount && n < max && in.pSeen != nullptr; ++i) {
            const QVNetAddr4& s = in.pSeen[i];
            // An IP already covered by the first entry is skipped, as is an exact repeat of an
            // entry already written.
            if (s.ip == 0 || s.ip == out[0].ip || Listed(out, n, s))
                continue;
            out[n++] = Entry(s.ip, s.port, 0);
        }
    }
    return n;
}
