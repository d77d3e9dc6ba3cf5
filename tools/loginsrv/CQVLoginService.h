// The login service of the project's login server: attached to the Peer
// class of a server node (IQVLoginService), it checks logins against the
// accounts, keeps one session per logged-in user, answers status requests,
// agent logins and logouts, expires silent sessions, pushes the configured
// parameters, and runs the admin commands (OnCall).
//
// Sessions: one per peer entry that logged in, keyed by the entry and its
// peer object handle; the peer object carries the user's name while the
// session lasts. Agent users (logged in through another user's connection)
// have no peer object here: they are records that name their agent's
// session. Failed logins are counted per source address (IPv6 addresses
// by their /64) and per user. Five failures from one address give 30
// seconds in which every login from it is answered 14. Five failures for
// one user give 30 seconds in which that user's logins are checked only
// from addresses without a failure of their own in the last 300 seconds
// (the others are answered 14): whoever guesses a known user's password
// cannot lock the user out, and each guess costs a fresh address.
//
// Password checks: with StartChecks the derivations run on the deriver's
// worker (CQVLoginDeriver), never on the node's dispatch thread, so sync,
// keep-alives and status requests never wait behind them; the login or
// agent login is answered when the worker hands its check back (the call
// "derived", made by the server on the worker). A check beyond the
// deriver's bounds is answered 25 at once (busy: ask again later, a code
// of its own, so a client tells it from a wrong password's 13) and counts
// as no failure. Checks of addresses and users without recent failures
// run first (CQVLoginDeriver's ranks).
// Without StartChecks (tests) the service derives at once. Digest-secret
// accounts are checked at once either way (no derivation).
//
// Threads and locks: every IQVLoginService call runs with the node lock
// held (see IQVLoginService.h), so the service needs no lock of its own.
// Calls to the host may call back into the service (OnPeerGone,
// OnEntryFree): the service ends its own records before it calls the
// host, and never holds an iterator across a host call.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "CQVLoginAccounts.h"
#include "CQVLoginConfig.h"
#include "CQVLoginDeriver.h"
#include "IQVLoginService.h"
#include "qvLoginWire.h"

class IQVNode;

class CQVLoginService final : public IQVLoginService {
public:
    static constexpr uint32_t kFailLimit = 5;     // failures before the block or guard
    static constexpr uint32_t kBlockSeconds = 30; // answers 14 meanwhile (see above)
    static constexpr uint32_t kFailForget = 300;  // a count older than this restarts
    static constexpr uint32_t kAnswersKept = 64;  // results of 26 and 28 kept for `results`

    // Both must outlive the service.
    CQVLoginService(const QVLoginConfig& config, const CQVLoginAccounts& accounts);

    // Password checks on the deriver's worker; wake runs there after each
    // and must make the node call OnCall with "derived" (qvLoginCall).
    bool StartChecks(std::function<void()> wake) { return m_deriver.Start(std::move(wake)); }
    // Ends the worker; not under the node lock (wake may wait for it).
    // Checks that did not finish are dropped: their clients ask again.
    void StopChecks() { m_deriver.Stop(); }
    // The command line that hands finished checks to their logins.
    static constexpr const char* kDerivedCall = "derived";

    // ---- IQVLoginService ----
    void OnAttach(IQVLoginHost* host) override { m_pHost = host; }
    int OnMessage(uint32_t entry, const QVSockMsg& msg) override;
    void OnPeerGone(uint32_t entry) override;
    void OnEntryFree(uint32_t entry) override;
    void OnTimer(uint32_t now) override;
    int OnCall(QVLoginCall* call) override;

    // ---- views (under the node lock) ----
    size_t SessionCount() const { return m_sessions.size(); }
    size_t AgentCount() const { return m_agents.size(); }
    size_t PendingChecks() const { return m_pending.size(); }
    CQVLoginDeriver& Deriver() { return m_deriver; }

private:
    struct Session {
        uint32_t object = 0;
        std::string user;
        uint32_t type = 0;
        uint32_t lastSeen = 0;
    };
    struct Agent {
        uint32_t type = 0;
        uint32_t entry = 0; // the agent's session
        std::string agentUser;
    };
    struct Fail {
        uint32_t count = 0;
        uint32_t last = 0;
        uint32_t blockedUntil = 0;
    };
    // A login (3) or agent login (14) whose password is being checked.
    struct LoginCheck {
        uint32_t entry = 0;
        uint32_t object = 0; // the entry's peer object when it asked
        uint32_t method = 0;
        uint32_t param = 0; // the message's, echoed
        std::string user;
        std::string group; // AddrGroup of the entry
        const CQVLoginAccounts::Account* account = nullptr;
    };
    static constexpr uint32_t kCheckPending = 0xFFFFFFFF;

    // ---- messages (CQVLoginService.cpp) ----
    void RecvLogin(uint32_t entry, const QVSockMsg& msg);
    void RecvLogout(uint32_t entry);
    void RecvStatus(uint32_t entry, const QVSockMsg& msg);
    void RecvAgentLogin(uint32_t entry, const QVSockMsg& msg);
    void RecvAgentLogout(uint32_t entry, const QVSockMsg& msg);
    void RecvAddrReport(uint32_t entry, const QVSockMsg& msg);
    void RecvSvrResult(uint32_t entry, const QVSockMsg& msg);
    // Checks the password of a login (3) or agent login (14) from entry and
    // answers it, now or when its check comes back; pass is wiped.
    void CheckThenAnswer(uint32_t entry, uint32_t method, uint32_t param, const std::string& user,
                         std::string& pass);
    // Checks the user and password of a login or agent login: 0, 13, 14 or 25,
    // or kCheckPending when the deriver took it (answered by Answer later).
    uint32_t Check(LoginCheck& check, const std::string& pass);
    void LogBusy(const LoginCheck& check, const char* why);
    // Counts the check's outcome against the throttle: 0 or 13.
    uint32_t Verdict(const LoginCheck& check, bool ok);
    // Answers a login or agent login with the check's code.
    void Answer(const LoginCheck& check, uint32_t code);
    void AnswerAgent(const LoginCheck& check, uint32_t code);
    // Hands the deriver's finished checks to their logins.
    void FinishChecks();
    // The key failures of the entry's address count under: the IPv4
    // address, or the /64 of an IPv6 address.
    std::string AddrGroup(uint32_t entry);
    bool Blocked(const std::string& user, const std::string& group);
    void Failed(const std::string& user, const std::string& group);
    void LoginDone(uint32_t entry, const CQVLoginAccounts::Account& account, uint32_t param);
    void PushParams(uint32_t entry);
    // The session of the entry, or null (its peer object changed: dropped).
    Session* SessionOf(uint32_t entry);
    // Ends the entry's session and its agents; the user's name, or "".
    std::string EndSession(uint32_t entry, const char* why);
    // Ends a session, tells the client (13) and takes the name back.
    void Revoke(uint32_t entry, const char* why);
    uint32_t EntryOfUser(const std::string& user) const;
    std::string AddrText(uint32_t entry);
    int Send(uint32_t entry, uint32_t method, const QVBytes& data, uint32_t param,
             uint32_t secondId = 0);
    void SendNoAuth(uint32_t entry);
    void KeepAnswer(const std::string& line);

    // ---- admin commands (CQVLoginServiceCall.cpp) ----
    std::string CmdList();
    std::string CmdKick(const std::string& user);
    std::string CmdNotice(const std::string& user, const std::string& value);
    std::string CmdPush(const std::string& user, const std::string& item, const std::string& text);
    std::string CmdResolve(const std::string& user, const std::string& domain);
    std::string CmdUdpReq(const std::string& args);
    std::string CmdResults();

    const QVLoginConfig& m_config;
    const CQVLoginAccounts& m_accounts;
    IQVLoginHost* m_pHost = nullptr;
    uint32_t m_uNow = 0;
    std::map<uint32_t, Session> m_sessions; // by entry
    std::map<std::string, Agent> m_agents;  // by agent user
    std::map<std::string, Fail> m_failUser; // by user name
    std::map<std::string, Fail> m_failAddr; // by source address group
    std::deque<std::string> m_answers;      // logged answers of 26 and 28
    uint32_t m_uNextReqId = 0;
    CQVLoginDeriver m_deriver{m_accounts};
    std::map<uint64_t, LoginCheck> m_pending; // checks the deriver holds, by id
    uint64_t m_uNextCheck = 0;
};

// Runs one admin command line in the login service attached to the node's
// Peer class (the node's self peer object `self`), under the node lock, from
// any thread. 1 with *answer; 0 when the node has no service or refused.
int qvLoginCall(IQVNode* node, uint32_t self, const std::string& line, std::string* answer);
