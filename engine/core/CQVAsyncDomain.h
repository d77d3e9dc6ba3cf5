// The asynchronous name-lookup cache behind qvDomainToAddr: one entry per
// (host name, family key) holding the latest answer, and one lookup thread
// per pending entry.
//
// An answered entry is reused for 120 s (also an answer without a usable
// address, kind 2); a failed entry is looked up again at the next call.
// Entries not stamped for 120 s are dropped at the end of any Resolute.
//
// Ownership and threads:
// - Any thread may call Resolute, Flush and the counts.
// - The entries and the thread records live in a shared store. The entry
//   lock and the thread lock are each held briefly and never together; a
//   lookup runs outside both.
// - A pending entry is claimed, under the entry lock, by the one caller
//   that then starts (or restarts) its lookup; every other caller only
//   looks. A lookup stores its outcome in its record (thread lock) before
//   it lands the answer in the entry (entry lock), so whoever joins a
//   finished lookup also waits out its landing.
// - A lookup thread holds a reference to its record and the record holds
//   the store. The destructor joins no running thread and kills none: such
//   a thread finishes its lookup, lands the answer in the orphaned store
//   (where nobody reads it) and frees its record and, when it is the last,
//   the store.
#pragma once
#include <cstdint>
#include <memory>

#include "QVNetAddr.h"

class CQVAsyncDomain {
public:
    // How long an answer is reused and an unused entry kept, in ms.
    static constexpr uint32_t kLifetimeMs = 120000;
    // Step between two passes of a waiting Resolute.
    static constexpr uint32_t kPassMs = 100;
    // Stack asked for a lookup thread.
    static constexpr uint32_t kThreadStack = 0x20000;

    // Entry states.
    enum : uint32_t {
        kPending = 0,
        kAnswered = 1,
        kFailed = 2
    };

    CQVAsyncDomain();
    ~CQVAsyncDomain();
    CQVAsyncDomain(const CQVAsyncDomain&) = delete;
    CQVAsyncDomain& operator=(const CQVAsyncDomain&) = delete;

    // The process-wide cache that qvDomainToAddr uses.
    static CQVAsyncDomain& Instance();

    // Looks up host (at most 127 bytes) with family key 0, 1 or 2, waiting
    // up to timeoutMs in 100 ms passes (floor(timeoutMs / 100) + 1 passes at
    // most; 0 makes one pass and never sleeps). 1 with *kind and *addr when
    // the entry is answered (the kind may be 2), 0 while pending or when the
    // lookup failed.
    int Resolute(const char* host, uint32_t key, uint32_t* kind, QVNetAddr* addr,
                 uint32_t timeoutMs, int log);

    // Drops the entry of (host, key). A lookup still running for it keeps
    // running; its answer finds no entry and is dropped.
    void Flush(const char* host, uint32_t key);

    // For tests and diagnostics: entries, and thread records (running or
    // finished but not yet joined).
    uint32_t EntryCount();
    uint32_t ThreadCount();
    // Thread records whose lookup has not yet delivered its outcome.
    uint32_t RunningCount();

    struct Store;
    struct Record;

private:
    // Under the entry lock: finds or makes the entry, resets a stale one,
    // copies an answer out. *claim is set for the one caller that is to
    // start the lookup a pending entry needs.
    uint32_t EntryPass(const char* host, uint32_t key, bool firstPass, uint32_t* kind,
                       QVNetAddr* addr, bool* claim);
    // Under the thread lock: starts or restarts the claimed lookup, or
    // joins and frees a finished one. false when a claimed start failed.
    bool ThreadPass(const char* host, uint32_t key, bool claim, int log);
    void ClaimFailed(const char* host, uint32_t key);
    void Sweep();

    std::shared_ptr<Store> m_store;
};
