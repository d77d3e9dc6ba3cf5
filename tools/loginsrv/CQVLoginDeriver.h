// The login server's password checks, off the node's dispatch thread: a
// PBKDF2 derivation takes tens of milliseconds, and on the dispatch thread
// every sync, keep-alive and status request waited behind the derivations
// queued before it. One worker thread derives in turn; the service queues
// a check and finishes the login when the worker hands the result back.
//
// Bounds (server-wide): at most kQueueMax checks wait or run at once, and
// at most kPerGroup of one address group (an IPv4 address, an IPv6 /64:
// several users behind one NAT may log in at once); a check beyond them is
// refused at once (the service answers it busy). Each check has a rank:
// 0 when neither its group nor its user has failures on record, else
// kUserBlamed, kGroupBlamed or both (a group's failures weigh more: its
// guesses are a guesser's; a guessed user from a fresh address may be the
// user). When every place is taken, a check takes the place of the newest
// waiting check of the highest rank above its own, which is refused
// instead. Checks run by rank, and within a rank the group served least
// recently goes next: guesses never make a client who has not failed wait
// behind them, also not fresh addresses' first guesses once their user
// failed, and no group waits behind another group's queue, only behind
// one check of each group of its rank ahead of it.
//
// Threads and locks: Submit, TakeDone and Pending on the node's dispatch
// thread or wherever the service runs (under the node lock); the worker
// derives without any lock and calls the wake function after each check,
// outside m_lock. m_lock guards the queues. Start and Stop on the owner's
// thread, Stop never while the caller holds what the wake function waits
// for (the node lock); Running on any thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CQVLoginAccounts.h"
#include "qvOsLock.h"

class CQVLoginDeriver {
public:
    static constexpr uint32_t kQueueMax = 128;
    static constexpr uint32_t kPerGroup = 8;

    // Rank bits of a check: failures on record for its user, its group.
    static constexpr uint32_t kUserBlamed = 1;
    static constexpr uint32_t kGroupBlamed = 2;

    struct Check {
        uint64_t id = 0;
        std::string group; // the address group it came from
        std::string user;  // the user it logs in
        uint32_t rank = 0; // kUserBlamed | kGroupBlamed: runs after lower ranks
        const CQVLoginAccounts::Account* account = nullptr; // null: unknown user
        std::string pass;                                   // cleared once derived
        bool ok = false;                                    // the result
        bool refused = false; // gave its place to a blameless group's check: busy
    };
    enum Admit : uint32_t {
        kQueued = 0,
        kGroupBusy = 1, // kPerGroup checks of its group wait or run
        kFull = 2,      // kQueueMax checks wait or run
    };

    explicit CQVLoginDeriver(const CQVLoginAccounts& accounts) : m_accounts(accounts) { }
    ~CQVLoginDeriver() { Stop(); }
    CQVLoginDeriver(const CQVLoginDeriver&) = delete;
    CQVLoginDeriver& operator=(const CQVLoginDeriver&) = delete;

    // Starts the worker; wake runs on it after every finished check.
    bool Start(std::function<void()> wake);
    // Tests: takes checks without a worker; RunOne derives them.
    void StartHeld() { m_bRunning = true; }
    // Ends the worker (the check it derives finishes first) and drops what
    // waits and what was not taken.
    void Stop();
    // Checks are taken (Start or StartHeld); any thread.
    bool Running() const { return m_bRunning.load(); }

    Admit Submit(Check check);
    // A check of user from group failed: the waiting checks of the group,
    // and those of the user, go after the others.
    void Blame(const std::string& group, const std::string& user);
    // The finished checks, in the order they finished, and the refused
    // ones that gave their place.
    std::vector<Check> TakeDone();
    // Checks waiting, running or finished and not taken.
    uint32_t Pending();
    // Without a worker (StartHeld): derives the next check here; false
    // when none waits.
    bool RunOne();

private:
    // The next check to derive: the lowest rank first, then the group
    // served least recently, then the oldest; false when none waits.
    bool Next(Check* out) QV_REQUIRES(m_lock);
    uint32_t HeldBy(const std::string& group) const QV_REQUIRES(m_lock);
    // Refuses the newest waiting check of the highest rank above `rank` to
    // make room; false when there is none.
    bool Displace(uint32_t rank) QV_REQUIRES(m_lock);
    void Derive(Check& check) const;
    void Finish(Check&& check);
    void Run();

    const CQVLoginAccounts& m_accounts;
    std::function<void()> m_wake;
    mutable CQVMutex m_lock;
    std::condition_variable m_cv;
    std::deque<Check> m_waiting QV_GUARDED_BY(m_lock);
    std::vector<std::string> m_running QV_GUARDED_BY(m_lock); // groups whose check is being derived
    std::vector<Check> m_done QV_GUARDED_BY(m_lock);
    // A group's last turn, while it holds checks.
    std::map<std::string, uint64_t> m_served QV_GUARDED_BY(m_lock);
    uint64_t m_uTurn QV_GUARDED_BY(m_lock) = 0;
    bool m_stop QV_GUARDED_BY(m_lock) = false;
    std::atomic<bool> m_bRunning{false};
    std::thread m_thread;
};
