// Client: the hole table's and the routes' environment, the per-second
// hole maintenance that also drives the helpers while the NAT type is
// unknown or symmetric, TryConnect and the hole inspection. The holes are
// CQVUDP4HoleTable's, the routes CQVUDP4HoleRoute's. Everything here holds
// the main lock.
#include "CQVLog.h"
#include "CQVSocketUDP4.h"
#include "qvDebug.h"

// ---- The hole table's environment ----

void CQVSocketUDP4::HoleRelease(Hole* hole)
{
    HoleSprayFree(hole);
    HoleFwdFree(hole);
}

void CQVSocketUDP4::ActHole(uint8_t* p, uint32_t len, const QVNetAddr4& src)
{
    QVNetAddr4 peer4{};
    {
        CQVAutoLock guard(m_lock);
        if (!m_holeTab.Recv(p, len, src, &peer4))
            return;
    }
    const QVNetAddr peer = qvAddr4ToAddr(peer4);
    m_pProc->OnConnect(QV_ADDRTYPE_UDP4, &peer, 1);
}

// ---- Maintenance ----

void CQVSocketUDP4::HoleMaintenance()
{
    CQVAutoLock guard(m_lock);
    if (!m_uEnabled.load() || m_uServer || m_uMainKind != 1 || m_addrPub.ip == 0)
        return;
    const uint32_t type = m_natDet.Nat().type & QV_NAT_TYPE_MASK;
    if (type == QV_NAT_UNKNOWN) {
        m_natDet.MaintainUnknown();
    } else if (type == QV_NAT_SYMMETRIC) {
        m_natDet.MaintainSymmetric();
        m_holeTab.MaintainSymmetric(m_natDet.Nat().keep);
        if (m_natDet.ReportPending())
            m_natDet.SendLoopRequest();
        HoleSprayMaintenance();
        return;
    }
    m_holeTab.FreeSilent(m_uTick.load());
}

// ---- Driver operations ----

void CQVSocketUDP4::TryConnect(const QVNetAddr* pMain, const QVNetAddr* pHelper, uint32_t)
{
    if (pMain == nullptr || m_uServer || !m_uEnabled.load())
        return;
    CQVAutoLock guard(m_lock);
    QVNetAddr4 main = qvAddr4FromAddr(pMain);
    main.extra = 0;
    if (m_uMainKind != 1 || !IsPublic(main.ip))
        return;
    if (m_addrPub.ip == 0)
        EstablishPub();
    if (m_addrPub.ip == 0 || qvAddr4Equal(main, m_addrMain) || main.ip == m_addrPub.ip)
        return;
    qvDebugOut("SocketUDP4::TryConnect, AddrMain=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(main));
    QVNetAddr4 helper{};
    if (pHelper != nullptr)
        helper = qvAddr4FromAddr(pHelper);
    helper.extra = 0;
    Hole* hole = m_holeTab.FindAny(main);
    if (hole == nullptr || !qvAddr4Complete(helper))
        return;
    m_route.SendExtPxy(hole, helper, &hole->main, 1);
    hole->relay = helper;
}

int CQVSocketUDP4::HoleView(const QVNetAddr4& main, uint32_t* flags, QVNetAddr4* hole)
{
    CQVAutoLock guard(m_lock);
    Hole* p = m_holeTab.Find(main);
    if (p == nullptr)
        return 0;
    if (flags != nullptr)
        *flags = p->flags;
    if (hole != nullptr)
        *hole = p->hole;
    return 1;
}
