// Client: the hole table's and the routes' environment, the per-second
// hole maintenance that also drives the helpers while the NAT type is
// unknown or symmetric, TryConnect and the hole inspection. The holes are
// CQVUDP4HoleTable's, the routes CQVUDP4HoleRoute's. Everything here holds
// the main lock.
#include "CQVLog.h"
#include "CQVSocketUDP4.h"
#include "qvDebug.h"

// ---- The hole table's environment ----

void CQVSocketUDP4::HoleRelease(Hole* pHole)
{
    HoleSprayFree(pHole);
    HoleFwdFree(pHole);
}

void CQVSocketUDP4::ActHole(uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    QVNetAddr4 peer4{};
    {
        CQVAutoLock guard(m_lock);
        if (!m_holeTab.Recv(p, uLen, src, &peer4))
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
    const uint32_t uType = m_natDet.Nat().type & QV_NAT_TYPE_MASK;
    if (uType == QV_NAT_UNKNOWN) {
        m_natDet.MaintainUnknown();
    } else if (uType == QV_NAT_SYMMETRIC) {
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
    Hole* pHole = m_holeTab.FindAny(main);
    if (pHole == nullptr || !qvAddr4Complete(helper))
        return;
    m_route.SendExtPxy(pHole, helper, &pHole->main, 1);
    pHole->relay = helper;
}

int CQVSocketUDP4::HoleView(const QVNetAddr4& main, uint32_t* pFlags, QVNetAddr4* pHole)
{
    CQVAutoLock guard(m_lock);
    Hole* p = m_holeTab.Find(main);
    if (p == nullptr)
        return 0;
    if (pFlags != nullptr)
        *pFlags = p->flags;
    if (pHole != nullptr)
        *pHole = p->hole;
    return 1;
}
