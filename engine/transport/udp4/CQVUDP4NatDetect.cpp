// Client NAT detection of the UDP over IPv4 driver: loop requests and
// replies with the server, external loop requests to the helpers, the
// verdict, the NAT age measurement's result, the full-cone notice, port
// tracking and the NAT observation record. Everything runs under the
// driver's main lock.
#include <cstring>

#include "CQVLog.h"
#include "CQVUDP4NatDetect.h"
#include "qvDebug.h"

namespace {

// Builds the client's view of its NAT in m_nat from the server's loop replies and from the public
// addresses the helpers report. ReplyHelpers stores the helper list and sets bits in m_uProbing,
// AskHelpers sends the requests, and ExtLoopReply collects the answers until HelperCheckNatInfo
// can make a verdict. A local finding sets m_bReportPending; from then on loop requests carry
// m_nat, and the server's own verdict is not applied, until a reply echoes the report flag.
// ReplyHelpers reads the type in m_nat, so a verdict from the same reply has to go through
// ReplyVerdict first.
constexpr uint32_t kHelperMaxRequests = 10;
constexpr uint32_t kNoAnswer = 0x0001; // helper address extra bit
constexpr uint32_t kAgeFloor = CQVUDP4NatAge::kFloor;

uint32_t NatTypeOf(uint32_t type)
{
    return type & QV_NAT_TYPE_MASK;
}

} // namespace

CQVUDP4NatDetect::CQVUDP4NatDetect(IQVUDP4NatEnv* env) : m_pEnv(env)
{
    // LoopStep uses keep as its period in seconds, so 0 would make a loop request due at every
    // call once the public address is known.
    m_nat.keep = 10;
}

// ---- Life cycle ----

void CQVUDP4NatDetect::Clear()
{
    // Close does not reset the measurement's done flag: after a finished one, StartAge does
    // nothing until MeasureAgain is called.
    m_age.Close();
    m_uTryCount = 0;
    for (Helper& h : m_helper)
        h = Helper{};
    m_nat = QVUDP4Nat{};
    m_nat.keep = 10;
    m_bReportPending = 0;
    m_uProbing = 0;
    for (Recent& r : m_recent)
        r = Recent{};
}

void CQVUDP4NatDetect::StatRestart()
{
    m_uStatNatDone = 0;
    m_uStatPortDone = 0;
}

void CQVUDP4NatDetect::Restart()
{
    m_uTryCount = 0;
    // Counts as a send, so LoopStep waits 3 s before its first request.
    m_uLastSend = m_pEnv->NatSeconds();
}

bool CQVUDP4NatDetect::IsHelper(const QVNetAddr4& src) const
{
    for (const Helper& h : m_helper) {
        if (h.addr.ip != 0 && qvAddr4Equal(h.addr, src))
            return true;
    }
    return false;
}

// ---- Loop requests ----

void CQVUDP4NatDetect::SendLoopRequest()
{
    QVUDP4Loop loop{};
    loop.kind = QV_UDP4_LOOP_REQUEST;
    loop.flags = m_bReportPending ? QV_UDP4_LOOP_REPORT : 0;
    loop.local = m_pEnv->NatLocal();
    loop.local.extra = 0;
    for (uint32_t i = 0; i < QV_UDP4_HELPERS; ++i)
        loop.helper[i] = m_helper[i].addr;
    // The verdict goes only together with the report flag; otherwise loop.nat stays zero.
    if (m_bReportPending)
        loop.nat = m_nat;
    uint8_t buf[QV_UDP4_LOOP_SIZE];
    qvUDP4LoopWrite(loop, buf);
    m_pEnv->NatSend(buf, sizeof(buf), m_pEnv->NatMain());
    qvDebugOut("SocketUDP4::SendLoopRequest");
}

void CQVUDP4NatDetect::LoopStep(bool pubKnown, bool localPublic)
{
    // With the public address known, requests keep the mapping alive: every keep seconds, or every
    // 60 s when the local address is public and the type is known. Without it the wait grows with
    // the unanswered tries: 3 s for counts 0 to 2, then 9 s at 3 and 12 s at 4, until a reply
    // resets the count.
    uint32_t period = 0;
    if (pubKnown)
        period = (localPublic && NatTypeOf(m_nat.type) != 0) ? 60 : m_nat.keep;
    else
        period = m_uTryCount < 3 ? 3 : 3 * m_uTryCount;
    const uint32_t now = m_pEnv->NatSeconds();
    if (now - m_uLastSend < period)
        return;
    ++m_uTryCount;
    m_uLastSend = now;
    SendLoopRequest();
}

// ---- Loop reply ----

bool CQVUDP4NatDetect::ReplyVerdict(const QVUDP4Loop& loop)
{
    m_uTryCount = 0;
    if (!loop.hasNat)
        return false;
    // While a report is pending the server's verdict is older than ours and must not overwrite it.
    if (!m_bReportPending) {
        ApplyReplyNat(loop);
        return false;
    }
    // Without the echoed flag the report stays pending, and the next loop request repeats it.
    if (!(loop.flags & QV_UDP4_LOOP_REPORT))
        return false;
    m_bReportPending = 0;
    return true;
}

void CQVUDP4NatDetect::ReplyHelpers(const QVUDP4Loop& loop, bool first)
{
    const uint32_t changed = TakeReplyHelpers(loop);
    uint32_t bits = 0;
    if (NatTypeOf(m_nat.type) != 0) {
        bits = changed ? uint32_t(kProbeListChanged) : 0u;
        if (first && NatTypeOf(m_nat.type) == QV_NAT_SYMMETRIC) {
            if (m_nat.rute == 1)
                bits = changed ? uint32_t(kProbeListChanged | kProbeFirstSeq)
                               : uint32_t(kProbeFirstSeq);
            if (m_nat.type & QV_NAT_MULTI_IP)
                bits |= kProbeMultiIp;
        }
    } else {
        bits =
            changed ? uint32_t(kProbeTypeUnknown | kProbeListChanged) : uint32_t(kProbeTypeUnknown);
    }
    // A known type with an unchanged list normally ends here; the helpers are asked again only for
    // a reason held in the bits.
    if (bits == 0)
        return;
    const uint32_t now = m_pEnv->NatSeconds();
    // Forgetting the old answers and restarting the counts makes each listed helper waiting again,
    // so no verdict mixes old and new observations.
    for (Helper& h : m_helper) {
        h.seen = QVNetAddr4{};
        h.requests = 0;
        h.tick = now;
    }
    // Must be set before the answers come, since ExtLoopReply drops them while no bit is set.
    m_uProbing |= bits;
    m_uStatNatDone = 0;
    m_uStatPortDone = 0;
    AskHelpers();
}

void CQVUDP4NatDetect::ApplyReplyNat(const QVUDP4Loop& loop)
{
    const QVUDP4Nat& n = loop.nat;
    // A server value above 10 s also ends a running measurement; anything lower is raised to 10
    // and leaves the measurement running.
    if (n.keep > kAgeFloor) {
        m_nat.keep = n.keep;
        m_age.Close();
    } else {
        m_nat.keep = kAgeFloor;
    }
    if (m_pEnv->NatProbeFound())
        return; // the probe's own finding stands
    m_nat.type = n.type;
    if (NatTypeOf(n.type) != QV_NAT_SYMMETRIC || n.rute != 5) {
        // With the same nonzero rute the local data is kept, because PortTrack may have moved its
        // ports past the server's values.
        if (m_nat.rute == 0 || m_nat.rute != n.rute) {
            m_nat.rute = n.rute;
            m_nat.sameIp = n.sameIp;
            m_nat.data[0] = n.data[0];
            m_nat.data[1] = n.data[1];
            m_nat.data[2] = 0;
        }
        // A rute 5 pattern is taken only when all three values are nonzero; otherwise the old rute
        // and data stay and only the spray sockets are closed.
        m_pEnv->NatSprayClose();
    } else if (n.data[0] != 0 && n.data[1] != 0 && n.data[2] != 0) {
        m_nat.rute = 5;
        m_nat.sameIp = n.sameIp;
        memcpy(m_nat.data, n.data, sizeof(m_nat.data));
        m_pEnv->NatSprayOpen();
    } else {
        m_pEnv->NatSprayClose();
    }
    m_pEnv->NatHolesRenew();
    const uint32_t type = NatTypeOf(m_nat.type);
    const uint32_t flag = m_nat.type & ~QV_NAT_TYPE_MASK;
    qvDebugOut("SocketUDP4::ActLoopReply, NatType=%u, NatFlag=%u, NatKeep=%u, SymmetRute=%u", type,
               flag, m_nat.keep, m_nat.rute);
    qvLog(3, "SocketUDP4::ActLoopReply, NatType=%u, NatFlag=%u, NatKeep=%u, SymmetRute=%u", type,
          flag, m_nat.keep, m_nat.rute);
}

uint32_t CQVUDP4NatDetect::TakeReplyHelpers(const QVUDP4Loop& loop)
{
    uint32_t changed = 0;
    for (uint32_t i = 0; i < loop.helperCount; ++i) {
        QVNetAddr4 a = loop.helper[i];
        a.extra = 0;
        const QVNetAddr4& old = m_helper[i].addr;
        // Filling an empty slot is no change. A helper marked silent counts as changed even at the
        // same address, so it gets a new round of requests. old refers to the slot itself, so the
        // comparison must come before the assignment.
        if ((old.extra & kNoAnswer) || (old.ip != 0 && !qvAddr4Equal(old, a)))
            changed = 1;
        m_helper[i].addr = a;
    }
    return changed;
}

// ---- Helpers ----

bool CQVUDP4NatDetect::HelperWaiting(const Helper& h) const
{
    // A helper holds up the verdict for at most three requests and 3 s after the last one. From
    // the fourth request on it no longer counts as waiting, though AskHelpers goes on up to ten.
    return h.addr.ip != 0 && h.seen.ip == 0 && h.requests <= 3 &&
        m_pEnv->NatSeconds() - h.tick <= 3;
}

bool CQVUDP4NatDetect::AnyHelperWaiting() const
{
    for (const Helper& h : m_helper) {
        if (HelperWaiting(h))
            return true;
    }
    return false;
}

void CQVUDP4NatDetect::AskHelpers()
{
    const uint32_t now = m_pEnv->NatSeconds();
    bool silent = false;
    for (Helper& h : m_helper) {
        if (h.addr.ip == 0 || qvAddr4Complete(h.seen))
            continue;
        if (h.requests < kHelperMaxRequests) {
            uint8_t buf[QV_UDP4_SMALL];
            QVNetAddr4 pub = m_pEnv->NatPub();
            pub.extra = 0;
            qvUDP4AddrMsgWrite(buf, QV_UDP4_EXT_LOOP_REQUEST, 0, pub);
            QVNetAddr4 to = h.addr;
            to.extra = 0;
            m_pEnv->NatSend(buf, sizeof(buf), to);
            ++h.requests;
            h.tick = now;
        } else if (!(h.addr.extra & kNoAnswer)) {
            // The bit is set once per silent helper, so the loop request below goes once and not
            // at every further call.
            h.addr.extra |= kNoAnswer;
            silent = true;
        }
    }
    if (silent)
        SendLoopRequest(); // so the server learns which helpers are silent
    StatNatMaybe();
}

void CQVUDP4NatDetect::StatNatMaybe()
{
    const QVNetAddr4 pub = m_pEnv->NatPub();
    // An unknown public address or a waiting helper leaves the flag clear, so a later call tries
    // again.
    if (m_uStatNatDone || AnyHelperWaiting() || pub.ip == 0)
        return;
    // Set before the record is written: a write that yields size 0 is not tried again until the
    // flag is cleared.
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
    const uint32_t size =
        qvUDP4StatNatWrite(m_pEnv->NatLocal(), m_pEnv->NatMain(), pub, pairs, n, rec, sizeof(rec));
    if (size != 0)
        m_pEnv->NatStat(4, rec, size);
}

void CQVUDP4NatDetect::ExtLoopReply(const uint8_t* p, uint32_t len, const QVNetAddr4& src)
{
    if (len < QV_UDP4_SMALL)
        return;
    if (m_uProbing == 0)
        return;
    Helper* helper = nullptr;
    for (Helper& h : m_helper) {
        if (h.addr.ip != 0 && qvAddr4Equal(h.addr, src))
            helper = &h;
    }
    if (helper == nullptr)
        return;
    QVNetAddr4 seen = qvAddr4Read(p + 4);
    seen.extra = 0;
    // Compared before seen is overwritten; a repeated identical answer does not trigger a new
    // verdict.
    const bool changed = !qvAddr4Equal(seen, helper->seen);
    helper->seen = seen;
    helper->requests = 0;
    helper->tick = m_pEnv->NatSeconds();
    qvDebugOut("SocketUDP4::ActExtLoopReply, AddrPubExt=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(seen));
    qvLog(3, "SocketUDP4::ActExtLoopReply, AddrPubExt=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(seen));
    // kProbeMultiIp alone collects addresses for the record but makes no verdict.
    if (changed && (m_uProbing & (kProbeTypeUnknown | kProbeListChanged | kProbeFirstSeq)))
        HelperCheckNatInfo();
    if (!AnyHelperWaiting()) {
        // Cleared only after HelperCheckNatInfo, which reads the bits to decide whether the server
        // gets a report.
        m_uProbing = 0;
        StatNatMaybe();
    }
}

// ---- Verdict ----

bool CQVUDP4NatDetect::TakeVerdict(const QVUDP4Verdict& v)
{
    bool changed = false;
    if (v.type != m_nat.type) {
        m_nat.type = v.type;
        changed = true;
        if (NatTypeOf(v.type) != QV_NAT_SYMMETRIC)
            m_pEnv->NatProbeStop();
    }
    if (NatTypeOf(v.type) == QV_NAT_SYMMETRIC) {
        if (v.rute == 2) {
            // A pattern already found (rute 5) is more specific than rute 2 and stays; any other
            // rute replaces it and stops the probe.
            if (m_nat.rute != 5) {
                changed |= m_nat.rute != 2;
                m_nat.rute = 2;
                m_nat.sameIp = v.mainIp;
                m_nat.data[0] = v.data[0];
                m_nat.data[1] = v.data[1];
                m_nat.data[2] = 0;
            }
        } else {
            m_pEnv->NatProbeStop();
            changed |= m_nat.rute != v.rute;
            m_nat.rute = v.rute;
            m_nat.sameIp = v.mainIp;
            memcpy(m_nat.data, v.data, sizeof(m_nat.data));
        }
    } else {
        m_nat.rute = 0;
        m_nat.sameIp = 0;
        memset(m_nat.data, 0, sizeof(m_nat.data));
    }
    return changed;
}

// Makes the verdict from this node's public address and the addresses the helpers saw. Returns 1
// only when m_nat changed, and 0 while a helper is waiting, when no verdict can be made or when it
// is the same.
int CQVUDP4NatDetect::HelperCheckNatInfo()
{
    if (AnyHelperWaiting())
        return 0;
    QVNetAddr4 obs[1 + QV_UDP4_HELPERS];
    uint32_t n = 0;
    obs[n++] = m_pEnv->NatPub();
    for (const Helper& h : m_helper) {
        if (h.seen.ip != 0)
            obs[n++] = h.seen;
    }
    const uint32_t helper0Seen = m_helper[0].seen.ip != 0 ? m_helper[0].seen.port : 0;
    QVUDP4Verdict v{};
    if (!qvUDP4NatVerdict(obs, n, m_pEnv->NatMain().port, m_helper[0].addr.port, helper0Seen, &v))
        return 0;
    if (!TakeVerdict(v))
        return 0;
    // Rutes 2 and 5 leave the spray sockets as they are.
    if (NatTypeOf(m_nat.type) != QV_NAT_SYMMETRIC || m_nat.rute == 1 || m_nat.rute == 3 ||
        m_nat.rute == 4)
        m_pEnv->NatSprayClose();
    if (m_uProbing & (kProbeTypeUnknown | kProbeListChanged)) {
        // Set before the send, so this request already carries the new verdict. A change found
        // under kProbeFirstSeq alone stays local.
        m_bReportPending = 1;
        SendLoopRequest();
    }
    m_pEnv->NatHolesRenew();
    m_pEnv->NatProbeStart();
    const uint32_t type = NatTypeOf(m_nat.type);
    const uint32_t flag = m_nat.type & ~QV_NAT_TYPE_MASK;
    qvDebugOut("SocketUDP4::HelperCheckNatInfo, NatType=%u, NatFlag=%u, NatKeep=%u, "
               "SymmetRute=%u, SameIP=%u.%u.%u.%u",
               type, flag, m_nat.keep, m_nat.rute, QV_IP4_ARGS(m_nat.sameIp));
    qvLog(3,
          "SocketUDP4::HelperCheckNatInfo, NatType=%u, NatFlag=%u, NatKeep=%u, SymmetRute=%u, "
          "SameIP=%u.%u.%u.%u",
          type, flag, m_nat.keep, m_nat.rute, QV_IP4_ARGS(m_nat.sameIp));
    return 1;
}

// Sets the bit first so that answers are accepted and a new verdict is reported. Each AskHelpers
// renews the 3 s wait, so with one call a second a silent helper holds up the check until its
// fourth request.
void CQVUDP4NatDetect::MaintainUnknown()
{
    m_uProbing |= kProbeTypeUnknown;
    AskHelpers();
    HelperCheckNatInfo();
}

void CQVUDP4NatDetect::MaintainSymmetric()
{
    if (m_uProbing != 0)
        AskHelpers();
}

// Stores the probe's pattern and marks it for report, but sends nothing itself; the next loop
// request carries it.
void CQVUDP4NatDetect::SetPattern(uint32_t sameIp, uint32_t period, uint32_t count, uint32_t mult)
{
    m_nat.rute = 5;
    m_nat.sameIp = sameIp;
    m_nat.data[0] = period;
    m_nat.data[1] = count;
    m_nat.data[2] = mult;
    m_bReportPending = 1;
}

bool CQVUDP4NatDetect::StatPortOnce()
{
    if (m_uStatPortDone)
        return false;
    m_uStatPortDone = 1;
    return true;
}

// Follows a symmetric NAT's rising ports, counting only those seen at sameIp. Rutes 1 and 2 keep
// the highest port. Rute 4 keeps two rows, each moving up by at most 10 at a time: with 4000 and
// 5000 stored, 4006 moves the first, 5003 the second, and 4020 neither. Other rutes are left
// alone.
void CQVUDP4NatDetect::PortTrack(const QVNetAddr4& seen)
{
    if (NatTypeOf(m_nat.type) != QV_NAT_SYMMETRIC || seen.ip != m_nat.sameIp)
        return;
    if (m_nat.rute == 1 || m_nat.rute == 2) {
        if (seen.port > m_nat.data[0])
            m_nat.data[0] = seen.port;
    } else if (m_nat.rute == 4) {
        const uint32_t port = seen.port;
        if (port > m_nat.data[0] && port - m_nat.data[0] <= 10)
            m_nat.data[0] = port;
        else if (port > m_nat.data[1] && port - m_nat.data[1] <= 10)
            m_nat.data[1] = port;
    }
}

// ---- NAT age ----

void CQVUDP4NatDetect::StartAge(uint32_t localIp)
{
    m_age.Start(localIp, m_pEnv->NatMain(), m_pEnv->NatMillis());
}

void CQVUDP4NatDetect::AgeStep()
{
    if (!m_age.Running())
        return;
    switch (m_age.Step(m_pEnv->NatMain(), m_pEnv->NatMillis())) {
    case CQVUDP4NatAge::kMeasured:
        // An answer to the 45 s candidate makes keep 45, which is also LoopStep's new period.
        m_nat.keep = m_age.Candidate();
        m_bReportPending = 1;
        SendLoopRequest();
        qvDebugOut("SocketUDP4::DetectTimerProc, NAT age detect finish, NatKeep=%u", m_nat.keep);
        qvLog(3, "SocketUDP4::DetectTimerProc, NAT age detect finish, NatKeep=%u", m_nat.keep);
        return;
    // Neither outcome touches keep: even after giving up, the value already in m_nat stands.
    case CQVUDP4NatAge::kTimedOut:
    case CQVUDP4NatAge::kGaveUp:
        qvDebugOut("SocketUDP4::DetectTimerProc, NAT age detect timeout, NatKeep=%u", m_nat.keep);
        qvLog(3, "SocketUDP4::DetectTimerProc, NAT age detect timeout, NatKeep=%u", m_nat.keep);
        return;
    default:
        return;
    }
}

// ---- Full-cone notice ----

void CQVUDP4NatDetect::FullConeSeen(const QVNetAddr4& sender)
{
    if (!(m_nat.type & QV_NAT_FULL_CONE)) {
        m_nat.type |= QV_NAT_FULL_CONE;
        m_bReportPending = 1;
        qvDebugOut("SocketUDP4::ActExtFullConeNotify, The router is a FULL CONE NAT! "
                   "AddrFwd=%u.%u.%u.%u:%u",
                   QV_ADDR4_ARGS(sender));
        qvLog(3,
              "SocketUDP4::ActExtFullConeNotify, The router is a FULL CONE NAT! "
              "AddrFwd=%u.%u.%u.%u:%u",
              QV_ADDR4_ARGS(sender));
    }
    // Outside the block above, so each further notice sends the report again until the server
    // acknowledges it.
    if (m_bReportPending)
        SendLoopRequest();
}

void CQVUDP4NatDetect::RecentAdd(const QVNetAddr4& a)
{
    if (a.ip == 0)
        return;
    const uint32_t now = m_pEnv->NatSeconds();
    Recent* slot = nullptr;
    // The whole table is searched before a free slot is used, so an address stored behind a gap is
    // refreshed and not added twice.
    for (Recent& r : m_recent) {
        if (qvAddr4Equal(r.addr, a)) {
            r.tick = now;
            return;
        }
        if (slot == nullptr && r.addr.ip == 0)
            slot = &r;
    }
    if (slot == nullptr) {
        slot = &m_recent[0];
        for (Recent& r : m_recent) {
            // Comparing ages and not ticks stays right when the counter wraps. At 100 with ticks
            // 90, 70, 95 and 80, the ages are 10, 30, 5 and 20, and the second entry is replaced.
            if (now - r.tick > now - slot->tick)
                slot = &r;
        }
    }
    slot->addr = a;
    slot->addr.extra = 0;
    slot->tick = now;
}

// Entries do not expire with time; one counts until RecentAdd replaces it or Clear empties the
// table.
bool CQVUDP4NatDetect::RecentHas(const QVNetAddr4& a) const
{
    for (const Recent& r : m_recent) {
        if (r.addr.ip != 0 && qvAddr4Equal(r.addr, a))
            return true;
    }
    return false;
}
