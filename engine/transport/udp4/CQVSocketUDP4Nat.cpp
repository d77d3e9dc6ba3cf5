// Client NAT detection in the UDP over IPv4 driver: what a loop reply does
// to the public address, the holes, the probe, the spray sockets and the
// forward-node role; when the loop requests and the NAT age measurement
// run; the full-cone test's datagrams; the detection's environment. The
// verdict, the helpers and the requests are CQVUDP4NatDetect's. Everything
// runs under the main lock.
#include "CQVLog.h"
#include "CQVSocketUDP4.h"
#include "qvDebug.h"

// ---- Loop requests and replies ----

void CQVSocketUDP4::LoopRequestStep()
{
    CQVAutoLock guard(m_lock);
    if (!m_uEnabled.load() || m_uServer || m_uMainKind != 1)
        return;
    m_natDet.LoopStep(m_addrPub.ip != 0, m_uLocalKind == 1);
}

void CQVSocketUDP4::PubChanged(const QVNetAddr4& pub)
{
    m_holeTab.FreeAll();
    if (pub.ip != m_addrPub.ip) {
        m_probe.Stop();
        SprayCloseAll();
    }
}

void CQVSocketUDP4::ActLoopReply(const uint8_t* p, uint32_t len, const QVNetAddr4& src)
{
    QVUDP4Loop loop{};
    if (!qvUDP4LoopRead(p, len, &loop))
        return;
    QVNetAddr pubOut{};
    {
        CQVAutoLock guard(m_lock);
        if (!qvAddr4Equal(src, m_addrMain)) {
            qvLog(1, "SocketUDP4::ActLoopReply, Error proxy. AddrProxy=%u.%u.%u.%u:%u",
                  QV_ADDR4_ARGS(src));
            return;
        }
        const bool first = m_addrPub.ip == 0;
        QVNetAddr4 pub = loop.seen;
        pub.extra = 0;
        if (!first && !qvAddr4Equal(pub, m_addrPub))
            PubChanged(pub);
        m_addrPub = pub;
        const bool acked = m_natDet.ReplyVerdict(loop);
        FwdNodeOffer(first || acked); // the verdict says whether this node may forward
        m_natDet.ReplyHelpers(loop, first);
        qvDebugOut("SocketUDP4::ActLoopReply, AddrPub=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(m_addrPub));
        qvLog(3, "SocketUDP4::ActLoopReply, AddrPub=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(m_addrPub));
        if (m_natDet.Nat().keep <= CQVUDP4NatAge::kFloor)
            DetectStart();
        ProbeStartMaybe();
        pubOut = qvAddr4ToAddr(m_addrPub);
    }
    if (m_uEnabled.load())
        m_pProc->OnAddrUpdate(QV_ADDRTYPE_UDP4, &pubOut);
}

void CQVSocketUDP4::ActExtLoopReply(const uint8_t* p, uint32_t len, const QVNetAddr4& src)
{
    CQVAutoLock guard(m_lock);
    m_natDet.ExtLoopReply(p, len, src);
}

// ---- NAT age ----

void CQVSocketUDP4::DetectStart()
{
    if (m_uServer || m_uNat64 || m_uLocalKind != 2 || m_uMainKind != 1)
        return;
    m_natDet.StartAge(m_addrLocal.ip);
}

void CQVSocketUDP4::DetectTimerProc()
{
    CQVAutoLock guard(m_lock);
    if (m_uMainKind != 1)
        return;
    m_natDet.AgeStep();
}

// ---- Full-cone test ----

void CQVSocketUDP4::ActExtFullConeForward(const uint8_t* p, uint32_t len, const QVNetAddr4& src)
{
    if (len < QV_UDP4_FC_SIZE)
        return;
    (void)src;
    CQVAutoLock guard(m_lock);
    QVNetAddr4 tested = qvAddr4Read(p + 12);
    tested.extra = 0;
    if (!qvAddr4Complete(tested) || m_addrPub.ip == 0 || m_holeTab.Find(tested) != nullptr)
        return;
    uint8_t buf[QV_UDP4_FC_SIZE];
    QVNetAddr4 pub = m_addrPub;
    pub.extra = 0;
    qvUDP4FcWrite(buf, QV_UDP4_FC_NOTICE, pub, tested);
    SockSend64(buf, sizeof(buf), tested);
    m_natDet.RecentAdd(tested);
}

void CQVSocketUDP4::ActExtFullConeNotify(const uint8_t* p, uint32_t len, const QVNetAddr4& src)
{
    if (len < QV_UDP4_FC_SIZE)
        return;
    CQVAutoLock guard(m_lock);
    const QVNetAddr4 tested = qvAddr4Read(p + 12);
    if (m_addrPub.ip == 0 || !qvAddr4Equal(tested, m_addrPub))
        return;
    // Only a datagram from a stranger proves the NAT lets anyone in: not
    // from a helper, a peer with a hole, or an address this node sent to.
    QVNetAddr4 sender = qvAddr4Read(p + 4);
    sender.extra = 0;
    if (m_natDet.IsHelper(sender) || m_holeTab.Find(sender) != nullptr ||
        m_holeTab.FindByHole(sender) != nullptr || m_natDet.RecentHas(sender))
        return;
    m_natDet.FullConeSeen(src);
}

// ---- The detection's environment ----

bool CQVSocketUDP4::NatProbeFound()
{
    return m_probe.State() == CQVUDP4Probe::kFound;
}

void CQVSocketUDP4::NatProbeStop()
{
    m_probe.Stop();
}
