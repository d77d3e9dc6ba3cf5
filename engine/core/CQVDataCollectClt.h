// The NAT data-collect client: uploads records of network observations (the
// UDP over IPv4 driver's NAT observation and port-pattern records) to a
// collection server over UDP, and takes an optional answer for each.
//
// A record travels as an upload session: cut into slices of at most 1024
// bytes, each with a checksum; the server acknowledges the slices it holds
// with a 32-bit mask, missing slices are sent again, and the server's answer
// comes back in slices that the client acknowledges the same way. All work
// runs once a second (SecondProc, the node's dispatch thread).
//
// Datagram (big-endian), a 24-byte header and up to 1024 data bytes:
//   0 action | 1 flags (bit 0: acknowledgement) | 2 0 | 3 result (answers)
//   4 u32 session id
//   8 slice index (ack: the 32-bit mask at 8..11) | 9 slice count | 10 u16 0
//   12 u32 checksum of the slice's data | 16 8 bytes 0 | 24 data
//
// The collection server: a host name pattern in which "%u" stands for a
// digit chosen from 0 to 3 at each resolution, and ports base + 0..7 (base
// 6736), the index chosen at each successful resolution. No server name is
// built in: until SetServer names one the client takes records and sends
// nothing (the observations leave the machine only where a deployment asks
// for it).
//
// Threads and locks: PutRequest may come from any thread; every access to
// the sessions, sockets and server state takes m_lock. SecondProc runs on
// one thread (the node's dispatch thread) outside the node lock. The
// process-wide list (CQVDataCollectCltList) has its own lock, taken alone.
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "QVNetAddr.h"
#include "qvOsLock.h"

class CQVDataCollectClt {
public:
    static constexpr uint32_t kSlice = 1024;
    static constexpr uint32_t kHeader = 24;
    static constexpr uint32_t kMaxSessions = 16;
    static constexpr uint32_t kMaxRecord = 16384;
    static constexpr uint32_t kMaxAnswerSlices = 32;
    static constexpr uint32_t kDefaultTimeout = 30;
    static constexpr uint32_t kIdleClose = 15;
    static constexpr uint16_t kBasePort = 6736;

    // Session states.
    enum : uint32_t {
        kQueued = 1,
        kSent = 2,
        kWaitAnswer = 3,
        kReceiving = 4,
        kFinished = 5,
        kReported = 6,
    };
    // Result of a session that did not finish in time.
    static constexpr uint32_t kResultTimeout = 3;

    // A session as the tests see it.
    struct SessionView {
        uint32_t id, state, action, result, sliceCount, sliceMask;
        std::string answer;
    };
    // Report hook of an action: (context, session id, result).
    using ReportHook = std::function<void(const void* pCtx, uint32_t uId, uint32_t uResult)>;

    CQVDataCollectClt() = default;
    ~CQVDataCollectClt();
    CQVDataCollectClt(const CQVDataCollectClt&) = delete;
    CQVDataCollectClt& operator=(const CQVDataCollectClt&) = delete;

    // Registers the client under pCtx (the system object, or any context
    // value its users share) and allocates the buffer. 1, also when already
    // initialised; 0 on failure.
    int Initialize(const void* pCtx);
    // Closes the sockets, drops every session, leaves the list.
    void Clean();
    // The collection server: a host name pattern ("%u" for a digit 0 to 3;
    // empty: none, nothing is sent) and the base port (0: 6736).
    void SetServer(const char* pPattern, uint16_t uBasePort);
    // Queues a record (at most 16384 bytes). Its session id, or 0.
    uint32_t PutRequest(uint32_t uAction, uint32_t uValue, uint32_t uPriority, uint32_t uTimeout,
                        const void* pData, uint32_t uSize);
    // The once-a-second work; uSeconds is the node's seconds counter.
    void SecondProc(uint32_t uSeconds);

    // ---- Inspection and test seams ----
    void SetReportHook(uint32_t uAction, ReportHook hook);
    // Replaces the random choices (digit, port index, session ids): a value
    // in lo..hi.
    void SetRandom(std::function<uint32_t(uint32_t lo, uint32_t hi)> fn);
    // Replaces the name resolution (qvDomainToAddr without waiting): 1 with
    // the address, 0 not (yet).
    void SetResolver(std::function<int(const char* pName, QVNetAddr* pAddr)> fn);
    uint32_t SessionCount();
    int GetSession(uint32_t uIndex, SessionView* pView);
    // Socket flags: 1 IPv4 open, 2 IPv4 failed, 4 IPv6 open, 8 IPv6 failed.
    uint32_t SocketFlags();
    // The resolved server address (port 0 while unresolved).
    QVNetAddr ServerAddr();
    uint32_t PortIndex();

    // Slice checksum: h = h * 31 + data[i] for i = p, p + 8, ... while i <
    // min(length, id mod 1024).
    static uint32_t Checksum(const uint8_t* pData, uint32_t uLen, uint32_t uId, uint32_t uPort);

private:
    struct Session {
        uint32_t id, state, action, value, priority, timeout, result;
        uint32_t sliceCount, sliceMask, start, lastSend;
        uint8_t* data;
        uint32_t capacity, length;
        uint32_t stamp; // state 6: when reported
    };

    void Resolve();
    void Receive();
    void SendStep();
    void Report();
    void SetIdleIfEmpty();
    int SockFor(int family);
    void SockCloseAll();
    int SendTo(const uint8_t* pData, uint32_t uLen);
    void SendSlices(Session& s, bool bAll);
    void SendAck(const Session& s);
    void OnDatagram(const uint8_t* p, uint32_t uLen);
    void OnAnswerSlice(Session& s, const uint8_t* p, uint32_t uLen);
    void Finish(Session& s, uint32_t uResult);
    bool TimedOut(const Session& s) const;
    uint32_t Random(uint32_t lo, uint32_t hi);
    uint32_t NewId();
    static void FreeSession(Session& s);

    CQVLock m_lock;
    bool m_bInit = false;
    const void* m_pCtx = nullptr;
    std::string m_pattern;
    uint16_t m_uBasePort = kBasePort;
    bool m_bResolved = false;
    uint32_t m_uPortIndex = 0;
    uint32_t m_uRetry = 0;
    uint32_t m_uFailTime = 0;
    QVNetAddr m_server{};
    int m_h4 = -1;
    int m_h6 = -1;
    uint32_t m_uSockFlags = 0;
    uint8_t* m_pBuf = nullptr;
    uint32_t m_uClock = 0;
    uint32_t m_uIdleSince = 0;
    bool m_bIdle = false;
    uint32_t m_uWork = 0;
    uint32_t m_uLastId = 0;
    std::list<Session> m_sessions;
    ReportHook m_hooks[6];
    std::function<uint32_t(uint32_t, uint32_t)> m_fnRandom;
    std::function<int(const char*, QVNetAddr*)> m_fnResolve;
};

// Finds the client registered under pCtx and queues the record there. The
// session id, or 0 (no client, or refused).
uint32_t qvDataCollectPut(const void* pCtx, uint32_t uAction, uint32_t uValue, uint32_t uPriority,
                          uint32_t uTimeout, const void* pData, uint32_t uSize);

// The process-wide map from a context value to its client.
class CQVDataCollectCltList {
public:
    static CQVDataCollectCltList& Instance();
    // pClt null removes the entry of pCtx; else the entry is added or
    // replaced. 1, or 0 for a null context.
    int ClientSet(const void* pCtx, CQVDataCollectClt* pClt);
    // Runs fn with the client of pCtx (or null) under the list's lock, so the
    // client cannot be unregistered meanwhile.
    uint32_t WithClient(const void* pCtx, const std::function<uint32_t(CQVDataCollectClt*)>& fn);

private:
    CQVLock m_lock;
    std::list<std::pair<const void*, CQVDataCollectClt*>> m_list;
};
