// The forward-node role of a client: announced to the server as a candidate
// (status 1), busy with its own traffic (2) or forwarding for one pair of
// peers (3). Reports (0xA3) go to the server within a window (30 s, or 8 s
// while forwarding) until the server confirms (0xA4). Forwarded datagrams
// (0xA5 and 0xA6 whose offset 12 is this node's public address) are passed
// from one side of the pair to the other; data is held to the rate limit
// per side in windows of at most 3 s, and anything the pair does not match
// is answered with at most one reject (0xA7) every 3 s.
//
// An active (0xA5) teaches the node where a side's datagrams come from; it
// is taken only from that side's main IP, so no third host can point the
// node at itself.
//
// Threads: the select thread (handlers, Step) and the socket layer's send
// path (AddTraffic), always under the driver's main lock.
#pragma once
#include <cstdint>

#include "qvSockUDP4Fwd.h"

class CQVUDP4FwdNode {
public:
    enum : uint32_t {
        kNone = 0,
        kCandidate = 1,
        kBusy = 2,
        kActive = 3,
    };
    static constexpr uint32_t kReportWindow = 30;      // seconds, status 1 and 2
    static constexpr uint32_t kReportWindowActive = 8; // seconds, status 3
    static constexpr uint32_t kIdle = 29;              // seconds without forwarding
    static constexpr uint32_t kTrafficSeconds = 8;     // consecutive seconds
    static constexpr uint32_t kTrafficMargin = 1024;   // bytes/s around the threshold
    static constexpr uint32_t kRateWindowMs = 3000;
    static constexpr uint32_t kRejectGap = 3; // seconds

    explicit CQVUDP4FwdNode(IQVUDP4FwdEnv* env) : m_pEnv(env) { }

    // The whole role state back to status 0 without a report.
    void Clear();
    // FwdNodeSetStatus: see the role rules in the source.
    void SetStatus(uint32_t status);
    // FwdNodeReport: sends 0xA3 while the window allows; 1 sent, 0 not.
    int Report(int newWindow);
    // Once a second: own-traffic check, idle check, pending report.
    void Step();
    // Bytes this node sent itself (Send).
    void AddTraffic(uint32_t bytes) { m_uOwnBytes += bytes; }
    // 0xA4 from the server.
    void OnConfirm(const QVUDP4Fwd& msg);
    // The node branches of 0xA5 and 0xA6 (offset 12 is AddrPub). p is the
    // received datagram; it is changed in place and sent on.
    void OnActive(uint8_t* p, uint32_t len, const QVNetAddr4& src);
    void OnData(uint8_t* p, uint32_t len, const QVNetAddr4& src);

    // ---- Inspection ----
    uint32_t Status() const { return m_uStatus; }
    uint32_t ReportPending() const { return m_bReport; }
    QVNetAddr4 Side(int i) const { return m_side[i].main; }
    QVNetAddr4 Actual(int i) const { return m_side[i].actual; }
    uint32_t Forwarded(int i) const { return m_side[i].count; }

private:
    struct PairSide {
        QVNetAddr4 main;
        QVNetAddr4 actual;
        uint32_t windowMs;
        uint32_t windowBytes;
        uint32_t count;
    };
    void Reset(uint32_t status);
    // The side whose main address a is, or -1.
    int SideOf(const QVNetAddr4& a) const;
    void Reject(const uint8_t* p, const QVNetAddr4& src);
    bool RateAllows(PairSide& s, uint32_t nowMs) const;

    IQVUDP4FwdEnv* m_pEnv;
    uint32_t m_uStatus = kNone;
    uint32_t m_bReport = 0;
    uint32_t m_uReportTick = 0;
    uint32_t m_bRejected = 0;
    uint32_t m_uRejectTick = 0;
    uint32_t m_uLastActive = 0;
    PairSide m_side[2]{};
    uint32_t m_uOwnBytes = 0;
    uint32_t m_uOwnSeconds = 0;
};
