// Test fakes around the connection manager: a socket driver that records
// what the manager asks of it and reports addresses the way real drivers
// do (a loopback message at Enable, the address in its MsgProc), and a
// socket-layer sink that records what the manager delivers.
// Threads: none; the tests drive the manager by hand (manual drive).
#pragma once
#include <cstring>
#include <initializer_list>
#include <vector>

#include "IQVSockManager.h"
#include "IQVSocketDriv.h"
#include "IQVSocketLANPriv.h"
#include "IQVSocketProc.h"
#include "IQVSocketUDP4Priv.h"
#include "qvSockCtrl.h"

class CQVFakeDriv final : public IQVSocketDriv, public IQVSocketLANPriv, public IQVSocketUDP4Priv {
public:
    struct Sent {
        uint32_t type; // the driver's only type, or 6 when it serves several
        QVNetAddr dst;
        std::vector<uint8_t> bytes;
        QVNetAddr tunnel;
        bool hasTunnel;
        uint32_t flag;
    };

    // The address types it serves (16 for a LAN driver); every Enable of
    // one of them is written to *pEnableLog when given.
    CQVFakeDriv(std::initializer_list<uint32_t> types, std::vector<uint32_t>* pEnableLog = nullptr)
        : m_types(types), m_pEnableLog(pEnableLog)
    {
    }

    bool Serves(uint32_t t) const
    {
        for (uint32_t s : m_types)
            if (s == t)
                return true;
        return false;
    }

    void* GetPriv(uint32_t) override
    {
        if (m_bLan)
            return static_cast<IQVSocketLANPriv*>(this);
        return Serves(0) ? static_cast<IQVSocketUDP4Priv*>(this) : nullptr;
    }
    int Initialize(uintptr_t, IQVSocketProc* pProc, const uint32_t params[4]) override
    {
        m_pProc = pProc;
        memcpy(m_params, params, sizeof(m_params));
        ++m_inits;
        return m_initOk;
    }
    void Clean() override { ++m_cleans; }
    int Enable(uint32_t t, uint32_t flag) override
    {
        if (!Serves(t))
            return 0;
        if (flag && m_pEnableLog != nullptr)
            m_pEnableLog->push_back(t);
        const uint32_t i = t < 6 ? t : 6;
        if (flag && m_failEnable[i])
            return 0;
        m_enabled[i] = flag != 0;
        if (t < 6 && m_report)
            m_pProc->OnPostMsg(t, 0, flag, t);
        return 1;
    }
    uint32_t IsEnable() override
    {
        for (bool b : m_enabled)
            if (b)
                return 1;
        return 0;
    }
    int Send(const QVNetAddr* pDst, QVDrivBuf* pBuf, const QVNetAddr* pTunnel,
             uint32_t uFlag) override
    {
        Sent s{m_types.size() == 1 ? m_types[0] : 6u,
               *pDst,
               std::vector<uint8_t>(qvDrivBufBytes(pBuf), qvDrivBufBytes(pBuf) + pBuf->length),
               pTunnel != nullptr ? *pTunnel : QVNetAddr{},
               pTunnel != nullptr,
               uFlag};
        m_sent.push_back(s);
        m_headroom = pBuf->offset;
        return m_sendResult != 0 ? m_sendResult : static_cast<int>(pBuf->length);
    }
    int GetPeerInfo(const QVNetAddr*, uint32_t* pThrough, QVNetAddr* p1, QVNetAddr* p2,
                    QVNetAddr* p3) override
    {
        if (pThrough != nullptr)
            *pThrough = m_through;
        if (p1 != nullptr)
            *p1 = m_info1;
        if (p2 != nullptr)
            *p2 = QVNetAddr{};
        if (p3 != nullptr)
            *p3 = QVNetAddr{};
        return IsEnable() ? 1 : 0;
    }
    void TryConnect(const QVNetAddr*, const QVNetAddr*, uint32_t) override { ++m_tryConnects; }
    void Tunnel(const QVNetAddr*, const QVNetAddr*, const QVNetAddr* pSeen) override
    {
        ++m_tunnels;
        m_seen = *pSeen;
    }
    void DeleteNotify(const QVNetAddr*) override { ++m_deletes; }
    int SetAddrMain(const QVNetAddr* pAddr, uint32_t uFlag) override
    {
        m_main = *pAddr;
        m_mainFlag = uFlag;
        return 1;
    }
    int SetBindAddr(const QVNetAddr* pAddr) override
    {
        m_bind = *pAddr;
        ++m_binds;
        return 1;
    }
    int SetOption(uint32_t uOption, const void* pValue, uint32_t uSize) override
    {
        m_lastOption = uOption;
        if (pValue != nullptr && uSize >= 4)
            memcpy(&m_lastOptionValue, pValue, 4);
        return 1;
    }
    int GetOption(uint32_t, void*, uint32_t) override { return 1; }
    void SelectProc(int, uint32_t, uint32_t, uint32_t) override { }
    // msg 0: the address of type p2 exists (p1 1, while enabled) or is gone.
    void MsgProc(uint32_t uMsg, uint32_t uP1, uint32_t uP2) override
    {
        ++m_msgs;
        if (uMsg != 0 || uP2 >= 6)
            return;
        if (uP1 && m_enabled[uP2])
            m_pProc->OnAddrUpdate(uP2, &m_local[uP2]);
        else if (!uP1 && !m_enabled[uP2])
            m_pProc->OnAddrUpdate(uP2, nullptr);
    }
    void TimerProc(uint32_t) override { ++m_timers; }

    // ---- IQVSocketUDP4Priv (a UDP4 driver) ----
    uint32_t SetParam(uint32_t, const uint32_t*) override { return 0; }
    // Bound to the bind address it was given, as a socket is.
    int BoundAddr(QVNetAddr* pAddr) override
    {
        if (!m_enabled[0])
            return 0;
        *pAddr = m_bind;
        return 1;
    }

    // ---- IQVSocketLANPriv (when m_bLan) ----
    int Enable(uint32_t, uint32_t, const char*, const char*) override { return 1; }
    int ReEnable() override
    {
        ++m_reEnables;
        return 1;
    }
    int IsAddrLan(const QVNetAddr* pAddr) override
    {
        for (const QVNetAddr& a : m_lanPeers)
            if (qvAddrEqual(&a, pAddr))
                return 1;
        return 0;
    }
    int ScanStart(uint32_t) override
    {
        ++m_scans;
        return 1;
    }
    uint32_t ScanGet(QVLanScanItem*, uint32_t) override { return 0; }
    int ScanHasResult(const char*) override { return 0; }

    // The control messages sent with an action (all when 0), in order.
    std::vector<QVCtrlMsg> Ctrl(uint8_t action = 0, std::vector<Sent>* pWhere = nullptr) const
    {
        std::vector<QVCtrlMsg> out;
        for (const Sent& s : m_sent) {
            QVCtrlMsg m;
            if (qvCtrlMsgRead(s.bytes.data(), static_cast<uint32_t>(s.bytes.size()), &m) &&
                (action == 0 || m.action == action)) {
                out.push_back(m);
                if (pWhere != nullptr)
                    pWhere->push_back(s);
            }
        }
        return out;
    }
    size_t CountCtrl(uint8_t action) const { return Ctrl(action).size(); }
    // Sends whose first bytes are not a control message.
    size_t CountOther() const
    {
        size_t n = 0;
        for (const Sent& s : m_sent) {
            QVCtrlMsg m;
            if (!qvCtrlMsgRead(s.bytes.data(), static_cast<uint32_t>(s.bytes.size()), &m))
                ++n;
        }
        return n;
    }

    std::vector<uint32_t> m_types;
    std::vector<uint32_t>* m_pEnableLog;
    IQVSocketProc* m_pProc = nullptr;
    uint32_t m_params[4] = {};
    int m_initOk = 1;
    bool m_report = true; // post the address message at Enable
    bool m_bLan = false;
    bool m_failEnable[7] = {};
    bool m_enabled[7] = {};
    QVNetAddr m_local[6] = {};
    std::vector<QVNetAddr> m_lanPeers;
    std::vector<Sent> m_sent;
    uint32_t m_headroom = 0;
    int m_sendResult = 0; // 0: the datagram's length
    uint32_t m_through = 0;
    QVNetAddr m_info1{};
    QVNetAddr m_seen{}, m_main{}, m_bind{};
    uint32_t m_mainFlag = 0, m_lastOption = 0, m_lastOptionValue = 0;
    int m_inits = 0, m_cleans = 0, m_tryConnects = 0, m_tunnels = 0, m_deletes = 0;
    int m_binds = 0, m_msgs = 0, m_timers = 0, m_reEnables = 0, m_scans = 0;
};

// The socket layer as the manager sees it: records every call.
class CQVFakeMgrSink final : public IQVSockManagerSink {
public:
    struct Data {
        QVNetAddr src;
        std::vector<uint8_t> bytes;
        uint32_t sockId, lan;
    };
    struct Ev {
        uint32_t sockId, value;
    };
    void SockEventData(const QVNetAddr* pSrc, const uint8_t* pData, uint32_t uLen, uint32_t uSockId,
                       uint32_t uLan) override
    {
        m_data.push_back({*pSrc, std::vector<uint8_t>(pData, pData + uLen), uSockId, uLan});
    }
    void SockEventConnect(uint32_t uSockId, uint32_t uAction) override
    {
        m_connects.push_back({uSockId, uAction});
    }
    void SockEventReport(uint32_t uSockId, uint32_t uCode) override
    {
        m_reports.push_back({uSockId, uCode});
    }
    size_t Reports(uint32_t uCode) const
    {
        size_t n = 0;
        for (const Ev& e : m_reports)
            n += e.value == uCode ? 1 : 0;
        return n;
    }
    std::vector<Data> m_data;
    std::vector<Ev> m_connects;
    std::vector<Ev> m_reports;
};
