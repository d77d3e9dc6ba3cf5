// The port-pattern probe of a client behind a symmetric NAT whose pattern is
// unknown or looks random. Batches of 8 fresh sockets ask one helper (or the
// server) for the public port each got; up to 128 ports are collected and
// their gaps analysed (qvUDP4PortPattern). A periodic or long sequential
// pattern is handed to the driver (ProbeFound), which makes it SymmetRute 5
// and reports it; the ports seen go out once as a statistics record.
//
// Owns: the probe's state, its table of ports and its probe sockets (closed
// by Stop, Reset, the end of a batch and the destructor).
//
// Threads and lock: the select thread (Step, on driver message 4, which the
// driver's timer posts every 100 ms while the probe runs) and the threads
// that apply a NAT verdict (Start, Stop); always under the driver's main
// lock, which guards the object. The environment is called under it too.
#pragma once
#include <cstdint>

#include "qvSockUDP4Msg.h"

// The driver, as the probe uses it (main lock held).
class IQVUDP4ProbeEnv {
public:
    virtual ~IQVUDP4ProbeEnv() = default;
    // The seconds tick.
    virtual uint32_t ProbeSeconds() = 0;
    // An IPv4 socket bound to *port or one of the tries ports after it:
    // the descriptor (the port bound in *port), or -1.
    virtual int ProbeOpen(uint32_t tries, uint32_t* port) = 0;
    // Starts (flag 1) or stops (0) the driver's step timer.
    virtual void ProbeTimer(uint32_t flag, uint32_t periodMs) = 0;
    // A pattern was found (the probe has ended in kFound).
    virtual void ProbeFound(uint32_t period, uint32_t count, uint32_t mult) = 0;
    // The port-pattern statistics record (size 0: it could not be written).
    virtual void ProbeStat(const uint8_t* rec, uint32_t size) = 0;
};

class CQVUDP4Probe {
public:
    static constexpr uint32_t kSockets = 8;
    static constexpr uint32_t kPorts = 128;
    enum : uint32_t {
        kIdle = 0,
        kRunning = 1,
        kFound = 2,
        kFailed = 3,
    };

    explicit CQVUDP4Probe(IQVUDP4ProbeEnv* env);
    ~CQVUDP4Probe() { CloseSockets(); }
    CQVUDP4Probe(const CQVUDP4Probe&) = delete;
    CQVUDP4Probe& operator=(const CQVUDP4Probe&) = delete;

    uint32_t State() const { return m_uState; }
    // Starts a probe through helper (which saw this node as seen); the probe
    // sockets start near the main socket's local port. Only when idle.
    void Start(const QVNetAddr4& helper, const QVNetAddr4& seen, uint32_t localPort);
    // One step: opens missing sockets, reads the answers and (re)sends the
    // requests for this node's public address pub.
    void Step(const QVNetAddr4& pub);
    // Back to idle: stops the timer and closes the sockets.
    void Stop();
    // Back to idle without touching the timer (the driver is cleaning).
    void Reset();

private:
    struct Entry {
        uint16_t received;
        uint16_t port;
    };
    void CloseSockets();
    void End(uint32_t state);
    void BatchDone();
    void RetryOrFail();
    uint32_t SortedPorts(uint16_t* out) const;
    void Record();

    IQVUDP4ProbeEnv* m_pEnv;
    uint32_t m_uState = kIdle;
    uint32_t m_uBasePort = 0, m_uNextPort = 0, m_uCollected = 0, m_uRetries = 0;
    uint32_t m_uStartTick = 0, m_uBatchTick = 0;
    QVNetAddr4 m_helper{}, m_seen{};
    int m_fd[kSockets];
    Entry m_table[kPorts]{};
};
