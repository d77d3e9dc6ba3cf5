// The server's queue of age probes: a client measuring how long its NAT
// keeps a mapping sends a request from a fresh socket with a delay; the
// server echoes it at once and sends the answer after the delay, which
// passes the client's NAT only while the mapping lives. The queue is
// bounded per source and in total and the delay is capped, so that the
// answers a (possibly spoofed) source can draw stay few and close.
//
// Owns: the probes waiting for their answer, in arrival order, and the
// count of each source IP's.
//
// Threads and lock: the select thread, under the driver's main lock, which
// guards the object. Answers go out through the function the caller gives.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>

#include "qvSockUDP4Msg.h"

class CQVUDP4AgeQueue {
public:
    static constexpr uint32_t kDelayMax = 120; // seconds
    static constexpr uint32_t kQueueMax = 1024;
    static constexpr uint32_t kPerSource = 4;

    using SendFn = std::function<void(const uint8_t* p, uint32_t len, const QVNetAddr4& to)>;

    // Queues the probe id of src asking for an answer after delay seconds
    // (capped), arrived at nowMs. false when the bounds leave no room: the
    // request is then ignored.
    bool Add(const QVNetAddr4& src, uint32_t id, uint32_t delay, uint32_t nowMs);
    // Sends every answer that is due at nowMs, and forgets its probe.
    void Answer(uint32_t nowMs, const SendFn& fnSend);
    void Clear();
    uint32_t Queued() const { return static_cast<uint32_t>(m_age.size()); }

private:
    struct Probe {
        QVNetAddr4 src;
        uint32_t id, delayMs, arriveMs;
    };
    std::deque<Probe> m_age;
    std::unordered_map<uint32_t, uint32_t> m_perIp;
};
