// Client side of NAT detection: loop requests and replies with the server,
// external loop requests to the helpers, the verdict, when the NAT age
// measurement (CQVUDP4NatAge) starts and what its result does, the
// full-cone notice, port tracking and the NAT observation record.
// Everything runs under the main lock.
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

#include "CQVLog.h"
#include "CQVSocketUDP4.h"
#include "qvDebug.h"
#include "qvOsSocket.h"
#include "qvSockUDP4Nat.h"

namespace {

constexpr uint32_t kHelperMaxRequests = 10;
constexpr uint32_t kNoAnswer = 0x0001; // helper address extra bit
constexpr uint32_t kAgeFloor = CQVUDP4NatAge::kFloor;

uint32_t NatTypeOf(uint32_t uType)
{
    return uType & QV_NAT_TYPE_MASK;
}

} // namespace

// ---- Loop requests ----

void CQVSocketUDP4::SendLoopRequest()
{
    CQVAutoLock guard(m_lock);
    QVUDP4Loop loop{};
    loop.kind = QV_UDP4_LOOP_REQUEST;
    loop.flags = m_bReportPending ? QV_UDP4_LOOP_REPORT : 0;
    loop.local = m_addrLocal;
    loop.local.extra = 0;
    for (uint32_t i = 0; i < QV_UDP4_HELPERS; ++i)
        loop.helper[i] = m_helper[i].addr;
    if (m_bReportPending)
        loop.nat = m_nat;
    uint8_t buf[QV_UDP4_LOOP_SIZE];
    qvUDP4LoopWrite(loop, buf);
    SockSend64(buf, sizeof(buf), m_addrMain);
    qvDebugOut("SocketUDP4::SendLoopRequest");
}

void CQVSocketUDP4::LoopRequestStep()
{
    CQVAutoLock guard(m_lock);
    if (!m_uEnabled.load() || m_uServer || m_uMainKind != 1)
        return;
    uint32_t uPeriod = 0;
    if (m_addrPub.ip != 0)
        uPeriod = (m_uLocalKind == 1 && NatTypeOf(m_nat.type) != 0) ? 60 : m_nat.keep;
    else
        uPeriod = m_uTryCount < 3 ? 3 : 3 * m_uTryCount;
    const uint32_t uNow = m_uTick.load();
    if (uNow - m_uLastSend < uPeriod)
        return;
    ++m_uTryCount;
    m_uLastSend = uNow;
    SendLoopRequest();
}

// ---- Loop reply ----

void CQVSocketUDP4::ActLoopReply(const uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    QVUDP4Loop loop{};
    if (!qvUDP4LoopRead(p, uLen, &loop))
        return;
    QVNetAddr pubOut{};
    {
        CQVAutoLock guard(m_lock);
        if (!qvAddr4Equal(src, m_addrMain)) {
            qvLog(1, "SocketUDP4::ActLoopReply, Error proxy. AddrProxy=%u.%u.%u.%u:%u",
                  QV_ADDR4_ARGS(src));
            return;
        }
        const bool bFirst = m_addrPub.ip == 0;
        QVNetAddr4 pub = loop.seen;
        pub.extra = 0;
        if (!bFirst && !qvAddr4Equal(pub, m_addrPub)) {
            m_holeTab.FreeAll();
            if (pub.ip != m_addrPub.ip) {
                m_probe.Stop();
                SprayCloseAll();
            }
        }
        m_addrPub = pub;
        m_uTryCount = 0;
        bool bAcked = false;
        if (loop.hasNat) {
            if (!m_bReportPending) {
                ApplyReplyNat(loop);
            } else if (loop.flags & QV_UDP4_LOOP_REPORT) {
                m_bReportPending = 0;
                bAcked = true;
            }
        }
        FwdNodeOffer(bFirst || bAcked); // the verdict says whether this node may forward
        const uint32_t bChanged = TakeReplyHelpers(loop);
        uint32_t uBits = 0;
        if (NatTypeOf(m_nat.type) != 0) {
            uBits = bChanged ? uint32_t(kProbeListChanged) : 0u;
            if (bFirst && NatTypeOf(m_nat.type) == QV_NAT_SYMMETRIC) {
                if (m_nat.rute == 1)
                    uBits = bChanged ? uint32_t(kProbeListChanged | kProbeFirstSeq)
                                     : uint32_t(kProbeFirstSeq);
                if (m_nat.type & QV_NAT_MULTI_IP)
                    uBits |= kProbeMultiIp;
            }
        } else {
            uBits = bChanged ? uint32_t(kProbeTypeUnknown | kProbeListChanged)
                             : uint32_t(kProbeTypeUnknown);
        }
        if (uBits != 0) {
            const uint32_t uNow = m_uTick.load();
            for (Helper& h : m_helper) {
                h.seen = QVNetAddr4{};
                h.requests = 0;
                h.tick = uNow;
            }
            m_uProbing |= uBits;
            m_uStatNatDone = 0;
            m_uStatPortDone = 0;
            AskHelpers();
        }
        qvDebugOut("SocketUDP4::ActLoopReply, AddrPub=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(m_addrPub));
        qvLog(3, "SocketUDP4::ActLoopReply, AddrPub=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(m_addrPub));
        if (m_nat.keep <= kAgeFloor)
            DetectStart();
        ProbeStartMaybe();
        pubOut = qvAddr4ToAddr(m_addrPub);
    }
    if (m_uEnabled.load())
        m_pProc->OnAddrUpdate(QV_ADDRTYPE_UDP4, &pubOut);
}

void CQVSocketUDP4::ApplyReplyNat(const QVUDP4Loop& loop)
{
    const QVUDP4Nat& n = loop.nat;
    if (n.keep > kAgeFloor) {
        m_nat.keep = n.keep;
        m_natAge.Close();
    } else {
        m_nat.keep = kAgeFloor;
    }
    if (m_probe.State() == CQVUDP4Probe::kFound)
        return; // the probe's own finding stands
    m_nat.type = n.type;
    if (NatTypeOf(n.type) != QV_NAT_SYMMETRIC || n.rute != 5) {
        if (m_nat.rute == 0 || m_nat.rute != n.rute) {
            m_nat.rute = n.rute;
            m_nat.sameIp = n.sameIp;
            m_nat.data[0] = n.data[0];
            m_nat.data[1] = n.data[1];
            m_nat.data[2] = 0;
        }
        SprayCloseAll();
    } else if (n.data[0] != 0 && n.data[1] != 0 && n.data[2] != 0) {
        m_nat.rute = 5;
        m_nat.sameIp = n.sameIp;
        memcpy(m_nat.data, n.data, sizeof(m_nat.data));
        SprayOpenMaybe();
    } else {
        SprayCloseAll();
    }
    HoleNatChanged();
    const uint32_t uType = NatTypeOf(m_nat.type);
    const uint32_t uFlag = m_nat.type & ~QV_NAT_TYPE_MASK;
    qvDebugOut("SocketUDP4::ActLoopReply, NatType=%u, NatFlag=%u, NatKeep=%u, SymmetRute=%u", uType,
               uFlag, m_nat.keep, m_nat.rute);
    qvLog(3, "SocketUDP4::ActLoopReply, NatType=%u, NatFlag=%u, NatKeep=%u, SymmetRute=%u", uType,
          uFlag, m_nat.keep, m_nat.rute);
}

uint32_t CQVSocketUDP4::TakeReplyHelpers(const QVUDP4Loop& loop)
{
    uint32_t bChanged = 0;
    for (uint32_t i = 0; i < loop.helperCount; ++i) {
        QVNetAddr4 a = loop.helper[i];
        a.extra = 0;
        const QVNetAddr4& old = m_helper[i].addr;
        if ((old.extra & kNoAnswer) || (old.ip != 0 && !qvAddr4Equal(old, a)))
            bChanged = 1;
        m_helper[i].addr = a;
    }
    return bChanged;
}

// ---- Helpers ----

bool CQVSocketUDP4::HelperWaiting(const Helper& h) const
{
    return h.addr.ip != 0 && h.seen.ip == 0 && h.requests <= 3 && m_uTick.load() - h.tick <= 3;
}

bool CQVSocketUDP4::AnyHelperWaiting() const
{
    for (const Helper& h : m_helper) {
        if (HelperWaiting(h))
            return true;
    }
    return false;
}

void CQVSocketUDP4::AskHelpers()
{
    const uint32_t uNow = m_uTick.load();
    bool bSilent = false;
    for (Helper& h : m_helper) {
        if (h.addr.ip == 0 || qvAddr4Complete(h.seen))
            continue;
        if (h.requests < kHelperMaxRequests) {
            uint8_t buf[QV_UDP4_SMALL];
            QVNetAddr4 pub = m_addrPub;
            pub.extra = 0;
            qvUDP4AddrMsgWrite(buf, QV_UDP4_EXT_LOOP_REQUEST, 0, pub);
            QVNetAddr4 to = h.addr;
            to.extra = 0;
            SockSend64(buf, sizeof(buf), to);
            ++h.requests;
            h.tick = uNow;
        } else if (!(h.addr.extra & kNoAnswer)) {
            h.addr.extra |= kNoAnswer;
            bSilent = true;
        }
    }
    if (bSilent)
        SendLoopRequest(); // so the server learns which helpers are silent
    StatNatMaybe();
}

void CQVSocketUDP4::StatNatMaybe()
{
    if (m_uStatNatDone || AnyHelperWaiting() || m_addrPub.ip == 0)
        return;
    m_uStatNatDone = 1;
    QVNetAddr4 pairs[QV_UDP4_HELPERS][2];
    uint32_t n = 0;
    for (const Helper& h : m_helper) {
        if (!qvAddr4Complete(h.addr) || !qvAddr4Complete(h.seen))
            continue;
        pairs[n][0] = h.addr;
        pairs[n][0].extra = 0;
        pairs[n][1] = h.seen;
        ++n;
    }
    uint8_t rec[28 + 16 * QV_UDP4_HELPERS];
    const uint32_t uSize =
        qvUDP4StatNatWrite(m_addrLocal, m_addrMain, m_addrPub, pairs, n, rec, sizeof(rec));
    if (uSize != 0)
        StatPut(4, rec, uSize);
}

void CQVSocketUDP4::ActExtLoopReply(const uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    if (uLen < QV_UDP4_SMALL)
        return;
    CQVAutoLock guard(m_lock);
    if (m_uProbing == 0)
        return;
    Helper* pHelper = nullptr;
    for (Helper& h : m_helper) {
        if (h.addr.ip != 0 && qvAddr4Equal(h.addr, src))
            pHelper = &h;
    }
    if (pHelper == nullptr)
        return;
    QVNetAddr4 seen = qvAddr4Read(p + 4);
    seen.extra = 0;
    const bool bChanged = !qvAddr4Equal(seen, pHelper->seen);
    pHelper->seen = seen;
    pHelper->requests = 0;
    pHelper->tick = m_uTick.load();
    qvDebugOut("SocketUDP4::ActExtLoopReply, AddrPubExt=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(seen));
    qvLog(3, "SocketUDP4::ActExtLoopReply, AddrPubExt=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(seen));
    if (bChanged && (m_uProbing & (kProbeTypeUnknown | kProbeListChanged | kProbeFirstSeq)))
        HelperCheckNatInfo();
    if (!AnyHelperWaiting()) {
        m_uProbing = 0;
        StatNatMaybe();
    }
}

// ---- Verdict ----

int CQVSocketUDP4::HelperCheckNatInfo()
{
    if (AnyHelperWaiting())
        return 0;
    QVNetAddr4 obs[1 + QV_UDP4_HELPERS];
    uint32_t n = 0;
    obs[n++] = m_addrPub;
    for (const Helper& h : m_helper) {
        if (h.seen.ip != 0)
            obs[n++] = h.seen;
    }
    const uint32_t uHelper0Seen = m_helper[0].seen.ip != 0 ? m_helper[0].seen.port : 0;
    QVUDP4Verdict v{};
    if (!qvUDP4NatVerdict(obs, n, m_addrMain.port, m_helper[0].addr.port, uHelper0Seen, &v))
        return 0;

    int bChanged = 0;
    if (v.type != m_nat.type) {
        m_nat.type = v.type;
        bChanged = 1;
        if (NatTypeOf(v.type) != QV_NAT_SYMMETRIC)
            m_probe.Stop();
    }
    if (NatTypeOf(v.type) == QV_NAT_SYMMETRIC) {
        if (v.rute == 2) {
            if (m_nat.rute != 5) {
                bChanged |= m_nat.rute != 2;
                m_nat.rute = 2;
                m_nat.sameIp = v.mainIp;
                m_nat.data[0] = v.data[0];
                m_nat.data[1] = v.data[1];
                m_nat.data[2] = 0;
            }
        } else {
            m_probe.Stop();
            bChanged |= m_nat.rute != v.rute;
            m_nat.rute = v.rute;
            m_nat.sameIp = v.mainIp;
            memcpy(m_nat.data, v.data, sizeof(m_nat.data));
        }
    } else {
        m_nat.rute = 0;
        m_nat.sameIp = 0;
        memset(m_nat.data, 0, sizeof(m_nat.data));
    }
    if (!bChanged)
        return 0;
    if (NatTypeOf(m_nat.type) != QV_NAT_SYMMETRIC || m_nat.rute == 1 || m_nat.rute == 3 ||
        m_nat.rute == 4)
        SprayCloseAll();
    if (m_uProbing & (kProbeTypeUnknown | kProbeListChanged)) {
        m_bReportPending = 1;
        SendLoopRequest();
    }
    HoleNatChanged();
    ProbeStartMaybe();
    const uint32_t uType = NatTypeOf(m_nat.type);
    const uint32_t uFlag = m_nat.type & ~QV_NAT_TYPE_MASK;
    qvDebugOut("SocketUDP4::HelperCheckNatInfo, NatType=%u, NatFlag=%u, NatKeep=%u, "
               "SymmetRute=%u, SameIP=%u.%u.%u.%u",
               uType, uFlag, m_nat.keep, m_nat.rute, QV_IP4_ARGS(m_nat.sameIp));
    qvLog(3,
          "SocketUDP4::HelperCheckNatInfo, NatType=%u, NatFlag=%u, NatKeep=%u, SymmetRute=%u, "
          "SameIP=%u.%u.%u.%u",
          uType, uFlag, m_nat.keep, m_nat.rute, QV_IP4_ARGS(m_nat.sameIp));
    return 1;
}

void CQVSocketUDP4::PortTrack(const QVNetAddr4& seen)
{
    if (NatTypeOf(m_nat.type) != QV_NAT_SYMMETRIC || seen.ip != m_nat.sameIp)
        return;
    if (m_nat.rute == 1 || m_nat.rute == 2) {
        if (seen.port > m_nat.data[0])
            m_nat.data[0] = seen.port;
    } else if (m_nat.rute == 4) {
        const uint32_t uPort = seen.port;
        if (uPort > m_nat.data[0] && uPort - m_nat.data[0] <= 10)
            m_nat.data[0] = uPort;
        else if (uPort > m_nat.data[1] && uPort - m_nat.data[1] <= 10)
            m_nat.data[1] = uPort;
    }
}

// ---- NAT age ----

void CQVSocketUDP4::DetectStart()
{
    if (m_uServer || m_uNat64 || m_uLocalKind != 2 || m_uMainKind != 1)
        return;
    m_natAge.Start(m_addrLocal.ip, m_addrMain, m_uNowMs.load());
}

void CQVSocketUDP4::DetectTimerProc()
{
    CQVAutoLock guard(m_lock);
    if (!m_natAge.Running() || m_uMainKind != 1)
        return;
    switch (m_natAge.Step(m_addrMain, m_uNowMs.load())) {
    case CQVUDP4NatAge::kMeasured:
        m_nat.keep = m_natAge.Candidate();
        m_bReportPending = 1;
        SendLoopRequest();
        qvDebugOut("SocketUDP4::DetectTimerProc, NAT age detect finish, NatKeep=%u", m_nat.keep);
        qvLog(3, "SocketUDP4::DetectTimerProc, NAT age detect finish, NatKeep=%u", m_nat.keep);
        return;
    case CQVUDP4NatAge::kTimedOut:
    case CQVUDP4NatAge::kGaveUp:
        qvDebugOut("SocketUDP4::DetectTimerProc, NAT age detect timeout, NatKeep=%u", m_nat.keep);
        qvLog(3, "SocketUDP4::DetectTimerProc, NAT age detect timeout, NatKeep=%u", m_nat.keep);
        return;
    default:
        return;
    }
}

// ---- Full-cone test ----

void CQVSocketUDP4::ActExtFullConeForward(const uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    if (uLen < QV_UDP4_FC_SIZE)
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
    RecentAdd(tested);
}

void CQVSocketUDP4::ActExtFullConeNotify(const uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    if (uLen < QV_UDP4_FC_SIZE)
        return;
    CQVAutoLock guard(m_lock);
    const QVNetAddr4 tested = qvAddr4Read(p + 12);
    if (m_addrPub.ip == 0 || !qvAddr4Equal(tested, m_addrPub))
        return;
    // Only a datagram from a stranger proves the NAT lets anyone in: not
    // from a helper, a peer with a hole, or an address this node sent to.
    QVNetAddr4 sender = qvAddr4Read(p + 4);
    sender.extra = 0;
    for (const Helper& h : m_helper) {
        if (h.addr.ip != 0 && qvAddr4Equal(h.addr, sender))
            return;
    }
    if (m_holeTab.Find(sender) != nullptr || m_holeTab.FindByHole(sender) != nullptr ||
        RecentHas(sender))
        return;
    if (!(m_nat.type & QV_NAT_FULL_CONE)) {
        m_nat.type |= QV_NAT_FULL_CONE;
        m_bReportPending = 1;
        qvDebugOut("SocketUDP4::ActExtFullConeNotify, The router is a FULL CONE NAT! "
                   "AddrFwd=%u.%u.%u.%u:%u",
                   QV_ADDR4_ARGS(src));
        qvLog(3,
              "SocketUDP4::ActExtFullConeNotify, The router is a FULL CONE NAT! "
              "AddrFwd=%u.%u.%u.%u:%u",
              QV_ADDR4_ARGS(src));
    }
    if (m_bReportPending)
        SendLoopRequest();
}

void CQVSocketUDP4::RecentAdd(const QVNetAddr4& a)
{
    if (a.ip == 0)
        return;
    const uint32_t uNow = m_uTick.load();
    Recent* pSlot = nullptr;
    for (Recent& r : m_recent) {
        if (qvAddr4Equal(r.addr, a)) {
            r.tick = uNow;
            return;
        }
        if (pSlot == nullptr && r.addr.ip == 0)
            pSlot = &r;
    }
    if (pSlot == nullptr) {
        pSlot = &m_recent[0];
        for (Recent& r : m_recent) {
            if (uNow - r.tick > uNow - pSlot->tick)
                pSlot = &r;
        }
    }
    pSlot->addr = a;
    pSlot->addr.extra = 0;
    pSlot->tick = uNow;
}

bool CQVSocketUDP4::RecentHas(const QVNetAddr4& a) const
{
    for (const Recent& r : m_recent) {
        if (r.addr.ip != 0 && qvAddr4Equal(r.addr, a))
            return true;
    }
    return false;
}
