// Client NAT detection of the UDP over IPv4 driver: the loop requests to the
// server and their pacing, the verdict a loop reply brings or the helpers'
// answers make (type, flags, how long the NAT keeps a mapping, the port
// pattern of a symmetric NAT), the helper table and the external loop
// requests to it, the NAT age measurement's result, the full-cone notice,
// port tracking and the NAT observation record.
//
// Owns: the verdict (QVUDP4Nat), whether a report to the server is pending,
// the probing bits, the helper table, the recent destinations (whose
// datagrams do not prove a full cone), the NAT age measurement
// (CQVUDP4NatAge), the loop requests' try count and last send, and whether
// the NAT and port records went. The public, local and server addresses,
// the holes, the port-pattern probe and the spray sockets stay the
// driver's: it is told through the environment when the verdict changes.
//
// Threads and lock: the select thread (replies, the second's work), the
// socket layer's sending threads and the manager's thread (the loop
// request of a new address, Clear), always under the driver's main lock,
// which guards the object; the environment is called under it too.
#pragma once
#include <cstdint>

#include "CQVUDP4NatAge.h"
#include "qvSockUDP4Msg.h"
#include "qvSockUDP4Nat.h"

// The driver, as NAT detection uses it (main lock held).
class IQVUDP4NatEnv {
public:
    virtual ~IQVUDP4NatEnv() = default;
    // The seconds tick and the select thread's last millisecond value.
    virtual uint32_t NatSeconds() = 0;
    virtual uint32_t NatMillis() = 0;
    // Sends a datagram on the main socket.
    virtual int NatSend(const uint8_t* p, uint32_t len, const QVNetAddr4& to) = 0;
    // This node's public address (ip 0 while unknown), local address and
    // the server's address.
    virtual QVNetAddr4 NatPub() = 0;
    virtual QVNetAddr4 NatLocal() = 0;
    virtual QVNetAddr4 NatMain() = 0;
    // A statistics record (action 4: the NAT observation).
    virtual void NatStat(uint32_t action, const uint8_t* rec, uint32_t size) = 0;
    // The port-pattern probe found the pattern (its finding stands against
    // the server's verdict); stop it; start it when the verdict asks for it.
    virtual bool NatProbeFound() = 0;
    virtual void NatProbeStop() = 0;
    virtual void NatProbeStart() = 0;
    // The spray sockets: closed, or opened when the verdict has a pattern.
    virtual void NatSprayClose() = 0;
    virtual void NatSprayOpen() = 0;
    // The verdict changed: holes still without a hole address ask again.
    virtual void NatHolesRenew() = 0;
};

class CQVUDP4NatDetect {
public:
    struct Helper {
        QVNetAddr4 addr; // extra bit 0: never answered
        QVNetAddr4 seen; // AddrPubExt
        uint32_t requests;
        uint32_t tick;
    };
    // Probing bits.
    enum : uint32_t {
        kProbeTypeUnknown = 0x01,
        kProbeListChanged = 0x02,
        kProbeFirstSeq = 0x04,
        kProbeMultiIp = 0x08,
    };
    static constexpr uint32_t kRecent = 4;

    explicit CQVUDP4NatDetect(IQVUDP4NatEnv* env);
    CQVUDP4NatDetect(const CQVUDP4NatDetect&) = delete;
    CQVUDP4NatDetect& operator=(const CQVUDP4NatDetect&) = delete;

    const QVUDP4Nat& Nat() const { return m_nat; }
    bool ReportPending() const { return m_bReportPending != 0; }
    uint32_t Probing() const { return m_uProbing; }
    uint32_t TryCount() const { return m_uTryCount; }
    uint32_t LastSend() const { return m_uLastSend; }
    const Helper& HelperAt(uint32_t i) const { return m_helper[i]; }
    // src is one of the helpers.
    bool IsHelper(const QVNetAddr4& src) const;
    // The measurement's candidate lifetime, 0 while none runs.
    uint32_t AgeCandidate() const { return m_age.Running() ? m_age.Candidate() : 0; }

    // ---- Life cycle ----
    // No verdict, helpers or destinations, no measurement (Clean).
    void Clear();
    // Initialize: the NAT and port records may go again.
    void StatRestart();
    // The address changed: loop requests start over from the first try.
    void Restart();
    void ResetTries() { m_uTryCount = 0; }
    // A datagram to the server went (it refreshes the mapping too).
    void MarkSent() { m_uLastSend = m_pEnv->NatSeconds(); }
    void MeasureAgain() { m_age.MeasureAgain(); }

    // ---- Loop requests and replies ----
    void SendLoopRequest();
    // The loop request of this second, when due (pubKnown: the public
    // address is known; localPublic: the local address is public).
    void LoopStep(bool pubKnown, bool localPublic);
    // The verdict part of a loop reply from the server: taken, or the
    // pending report acknowledged. True when it acknowledged one.
    bool ReplyVerdict(const QVUDP4Loop& loop);
    // The helper part: the new helper list, and the helpers asked again
    // when the list or the verdict asks for it (first: the first reply).
    void ReplyHelpers(const QVUDP4Loop& loop, bool first);
    // The external loop reply of a helper.
    void ExtLoopReply(const uint8_t* p, uint32_t len, const QVNetAddr4& src);

    // ---- The second's work (hole maintenance) ----
    // Unknown type: the helpers are asked and the verdict made when they
    // answered. Symmetric: the helpers still probed are asked again, and a
    // pending report goes.
    void MaintainUnknown();
    void MaintainSymmetric();

    // ---- NAT age ----
    // Starts a measurement from localIp towards the server (unless one
    // runs or is done).
    void StartAge(uint32_t localIp);
    // One step of a running measurement.
    void AgeStep();

    // ---- Observations ----
    // The public address a peer or helper saw: a symmetric NAT's port
    // tracking.
    void PortTrack(const QVNetAddr4& seen);
    // A stranger's datagram reached this node: the NAT is a full cone
    // (sender: the address that was asked to send).
    void FullConeSeen(const QVNetAddr4& sender);
    // A destination this node sent to (its datagrams prove no full cone).
    void RecentAdd(const QVNetAddr4& a);
    bool RecentHas(const QVNetAddr4& a) const;
    // The port-pattern probe's finding: rute 5 at the public IP.
    void SetPattern(uint32_t sameIp, uint32_t period, uint32_t count, uint32_t mult);
    // The port record may go once: true the first time.
    bool StatPortOnce();

private:
    struct Recent {
        QVNetAddr4 addr;
        uint32_t tick;
    };

    void ApplyReplyNat(const QVUDP4Loop& loop);
    uint32_t TakeReplyHelpers(const QVUDP4Loop& loop);
    void AskHelpers();
    bool HelperWaiting(const Helper& h) const;
    bool AnyHelperWaiting() const;
    void StatNatMaybe();
    int HelperCheckNatInfo();
    // The helpers' verdict taken into m_nat: true when it changed.
    bool TakeVerdict(const QVUDP4Verdict& v);

    IQVUDP4NatEnv* m_pEnv;
    QVUDP4Nat m_nat{};
    uint32_t m_bReportPending = 0;
    uint32_t m_uProbing = 0;
    Helper m_helper[QV_UDP4_HELPERS]{};
    Recent m_recent[kRecent]{};
    CQVUDP4NatAge m_age; // SetBindAddr arms it again
    uint32_t m_uTryCount = 0;
    uint32_t m_uLastSend = 0;
    uint32_t m_uStatNatDone = 0;
    uint32_t m_uStatPortDone = 0;
};
