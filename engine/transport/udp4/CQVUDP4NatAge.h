// The client's NAT age measurement: how long the NAT keeps an idle mapping.
// A fresh socket asks the server for an answer after a candidate lifetime
// (first 60 s); an answer that arrives proves the mapping lived that long,
// and a timeout tries a candidate 5 s shorter, down to 10 s. It runs once
// after the public address is known (again after the bind address changed).
//
// Owns: the detect socket, the candidate, the running request's id and
// start, and whether a measurement is done or asked for again.
//
// Threads and lock: the select thread (Step, once a second) and the threads
// that apply a loop reply or a bind address (Start, Close, MeasureAgain);
// always under the driver's main lock, which guards the object.
#pragma once
#include <cstdint>

#include "qvSockUDP4Msg.h"

class CQVUDP4NatAge {
public:
    static constexpr uint32_t kFirst = 60; // first candidate lifetime, seconds
    static constexpr uint32_t kStep = 5;
    static constexpr uint32_t kFloor = 10;

    // What a step found.
    enum : uint32_t {
        kNone = 0,     // still waiting (or nothing runs)
        kMeasured = 1, // the answer came: Candidate() is the lifetime
        kTimedOut = 2, // no answer: a shorter candidate was asked for
        kGaveUp = 3,   // no answer at the floor: the measurement ends
    };

    CQVUDP4NatAge() = default;
    ~CQVUDP4NatAge() { Close(); }
    CQVUDP4NatAge(const CQVUDP4NatAge&) = delete;
    CQVUDP4NatAge& operator=(const CQVUDP4NatAge&) = delete;

    // A measurement runs (its socket is open).
    bool Running() const { return m_hDetect >= 0; }
    uint32_t Candidate() const { return m_uCand; }
    // The next Start measures even when one ran or is done.
    void MeasureAgain() { m_bAgain = 1; }
    // Starts a measurement from the local IP towards the server main,
    // unless one runs or is done and none was asked for again.
    void Start(uint32_t localIp, const QVNetAddr4& main, uint32_t nowMs);
    // Closes the detect socket (the measurement stops, not done).
    void Close();
    // One step at nowMs (towards the server main).
    uint32_t Step(const QVNetAddr4& main, uint32_t nowMs);

private:
    bool Receive();
    void SendProbe(const QVNetAddr4& main);

    int m_hDetect = -1;
    uint32_t m_uCand = 0;
    uint32_t m_uStartMs = 0;
    uint32_t m_uId = 0;
    uint32_t m_bAgain = 0;
    uint32_t m_bDone = 0; // measured once; MeasureAgain arms it again
};
