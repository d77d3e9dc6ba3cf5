// The login service's messages: login (3), keep-alive (0), logout (5),
// status (7), agent login and logout (14, 16), and the clients' answers to
// the server's own requests (26, 28); session expiry, the failure
// throttle and the password checks.
#include "CQVLoginService.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "CQVLog.h"
#include "IQVClass.h"
#include "qvOsRandom.h"
#include "qvResolve.h"

namespace {

// Peer class message codes the service reads and writes.
enum : uint32_t {
    kKeepAlive = 0,
    kLogin = 3,
    kLoginReply = 4,
    kLogout = 5,
    kStatus = 7,
    kStatusReply = 8,
    kNoAuth = 13,
    kAgentLogin = 14,
    kAgentReply = 15,
    kAgentLogout = 16,
    kParamPush = 20,
    kAddrReport = 26,
    kSvrResult = 28,
};

// Result codes of the replies.
enum : uint32_t {
    kErrParam = 2,
    // The same number as the message kNoAuth, but this one is a result code inside a reply.
    kErrNoAuth = 13,
    kErrBusy = QV_ERR_TRYLATER, // the password checks are full: ask again later
    kErrRefused = 14,
    kErrExists = 17,
    kErrNoRecord = 18,
};

} // namespace

CQVLoginService::CQVLoginService(const QVLoginConfig& config, const CQVLoginAccounts& accounts)
    : m_config(config), m_accounts(accounts)
{
}

// ---- helpers ----

std::string CQVLoginService::AddrText(uint32_t entry)
{
    // The text is for log lines, so a missing or unprintable address gives an empty string and not
    // an error.
    QVNetAddr addr{};
    char text[96] = "";
    if (!m_pHost->LoginPeerAddr(entry, &addr) || !qvAddrToText(&addr, text, sizeof(text)))
        return "";
    return text;
}

// Empty data sends nothing and returns 0 without a log line. Replies that carry an error code pass
// secondId 1; successful ones leave it at its default.
int CQVLoginService::Send(uint32_t entry, uint32_t method, const QVBytes& data, uint32_t param,
                          uint32_t secondId)
{
    if (data.empty())
        return 0;
    const int sent = m_pHost->LoginSend(entry, method, secondId, data.data(),
                                        static_cast<uint32_t>(data.size()), param);
    if (!sent)
        qvLog(1, "LoginService: send failed, Method=%u, Addr=%s", method, AddrText(entry).c_str());
    return sent;
}

void CQVLoginService::SendNoAuth(uint32_t entry)
{
    Send(entry, kNoAuth, qvErrorForm(0), 0);
}

// More than a lookup: a session whose entry now belongs to another peer object is ended here. A
// call can therefore erase from m_sessions and m_agents, so do not make it while iterating over
// either, and do not keep a Session pointer across a call that may end that session.
CQVLoginService::Session* CQVLoginService::SessionOf(uint32_t entry)
{
    auto it = m_sessions.find(entry);
    if (it == m_sessions.end())
        return nullptr;
    if (!m_pHost->LoginPeerValid(entry, it->second.object)) {
        // The entry went to another peer object meanwhile.
        EndSession(entry, "entry reused");
        return nullptr;
    }
    return &it->second;
}

// Compares names without asking the host whether the entry is still valid; RecvStatus follows up
// with SessionOf for that. UINT32_MAX means no session.
uint32_t CQVLoginService::EntryOfUser(const std::string& user) const
{
    for (const auto& [entry, s] : m_sessions)
        if (s.user == user)
            return entry;
    return UINT32_MAX;
}

// Returns the user's name, or an empty string when there was no session, which lets RecvLogout
// tell the two apart. The host is not told: callers that need the authorisation withdrawn or the
// peer dropped do so themselves.
std::string CQVLoginService::EndSession(uint32_t entry, const char* why)
{
    auto it = m_sessions.find(entry);
    if (it == m_sessions.end())
        return "";
    // Copied, because the log lines and the return value need the name after the erase.
    const std::string user = it->second.user;
    m_sessions.erase(it);
    // Agent logins live no longer than the session of the connection that made them. erase returns
    // the next element, so the loop steps forward only when it keeps one.
    for (auto a = m_agents.begin(); a != m_agents.end();) {
        if (a->second.entry == entry) {
            qvLog(1, "LoginService: agent logout, User=%s, Agent=%s, Reason=%s", a->first.c_str(),
                  user.c_str(), why);
            a = m_agents.erase(a);
        } else {
            ++a;
        }
    }
    qvLog(1, "LoginService: session ended, User=%s, Reason=%s", user.c_str(), why);
    return user;
}

// For a session the client did not end itself: it is told with message 13, which a logout does
// without.
void CQVLoginService::Revoke(uint32_t entry, const char* why)
{
    EndSession(entry, why);
    SendNoAuth(entry);
    m_pHost->LoginRevoke(entry);
}

void CQVLoginService::KeepAnswer(const std::string& line)
{
    qvLog(1, "LoginService: %s", line.c_str());
    m_answers.push_back(line);
    while (m_answers.size() > kAnswersKept)
        m_answers.pop_front();
}

// ---- dispatch ----

int CQVLoginService::OnMessage(uint32_t entry, const QVSockMsg& msg)
{
    if (!m_pHost)
        return 0;
    // Any message on a live session counts as a sign of life, also one the switch does not handle,
    // so a busy client does not expire for want of keep-alives.
    if (Session* s = SessionOf(entry))
        s->lastSeen = m_pHost->LoginNow();
    switch (msg.method) {
    // With a session there is nothing left to do, as the time was refreshed above and no reply is
    // sent. Without one the client learns that it has to log in again.
    case kKeepAlive:
        if (!SessionOf(entry))
            SendNoAuth(entry);
        return 1;
    case kLogin:
        RecvLogin(entry, msg);
        return 1;
    case kLogout:
        RecvLogout(entry);
        return 1;
    case kStatus:
        RecvStatus(entry, msg);
        return 1;
    case kAgentLogin:
        RecvAgentLogin(entry, msg);
        return 1;
    case kAgentLogout:
        RecvAgentLogout(entry, msg);
        return 1;
    case kAddrReport:
        RecvAddrReport(entry, msg);
        return 1;
    case kSvrResult:
        RecvSvrResult(entry, msg);
        return 1;
    default:
        return 0;
    }
}

void CQVLoginService::OnPeerGone(uint32_t entry)
{
    EndSession(entry, "peer gone");
}

void CQVLoginService::OnEntryFree(uint32_t entry)
{
    EndSession(entry, "peer deleted");
}

void CQVLoginService::OnTimer(uint32_t now)
{
    m_uNow = now;
    if (!m_pHost)
        return;
    // With the default of 30 s the limit is 70 s: a session last seen at 100 is kept at 170 and
    // ended at 171.
    const uint32_t limit = 2 * m_config.expire + 10;
    // Collected first, since EndSession erases from m_sessions and would invalidate the loop's
    // iterator.
    std::vector<uint32_t> expired;
    for (const auto& [entry, s] : m_sessions)
        if (now - s.lastSeen > limit)
            expired.push_back(entry);
    for (uint32_t entry : expired) {
        EndSession(entry, "expired");
        m_pHost->LoginDrop(entry);
    }
    // A record goes when its last failure is old enough and no block is running. Its mere presence
    // matters: Blocked and the rank given in Check look at whether one exists, so erasing it gives
    // the user or address a fresh start.
    for (auto* table : {&m_failUser, &m_failAddr})
        for (auto it = table->begin(); it != table->end();)
            it = now - it->second.last > kFailForget && now >= it->second.blockedUntil
                ? table->erase(it)
                : std::next(it);
}

// ---- login ----

std::string CQVLoginService::AddrGroup(uint32_t entry)
{
    // The port is left out, so new connections from one address stay in one group. For IPv6 the
    // first 8 bytes are used, which puts a whole /64 together. Peers whose address the host cannot
    // give share the empty group.
    QVNetAddr addr{};
    if (!m_pHost->LoginPeerAddr(entry, &addr))
        return "";
    if (qvAddrType(&addr) == QV_ADDR_IPV6)
        return qvHexOf(addr.ip, 8) + "::/64";
    char text[16];
    // The longest text has 15 characters and fits the buffer with its terminating zero.
    snprintf(text, sizeof(text), "%u.%u.%u.%u", addr.ip[12], addr.ip[13], addr.ip[14], addr.ip[15]);
    return text;
}

bool CQVLoginService::Blocked(const std::string& user, const std::string& group)
{
    const uint32_t now = m_pHost->LoginNow();
    // The signed difference keeps the test right when the clock wraps. With a block until 1060 it
    // gives 60 at time 1000, so active, and 0 at time 1060, so over.
    auto active = [now](const Fail& f) { return static_cast<int32_t>(f.blockedUntil - now) > 0; };
    auto addr = m_failAddr.find(group);
    if (addr != m_failAddr.end() && active(addr->second))
        return true;
    // A guessed user: only addresses without failures of their own on
    // record may still try, so the user's right password gets through.
    auto guarded = m_failUser.find(user);
    return guarded != m_failUser.end() && active(guarded->second) && addr != m_failAddr.end();
}

void CQVLoginService::Failed(const std::string& user, const std::string& group)
{
    const uint32_t now = m_pHost->LoginNow();
    // One failure counts twice, against the user and against the address group, each with its own
    // counter and block.
    for (auto [table, key] : {std::pair{&m_failUser, &user}, std::pair{&m_failAddr, &group}}) {
        Fail& f = (*table)[*key];
        // After a quiet time longer than kFailForget the count starts again, even if OnTimer has
        // not removed the record yet.
        if (now - f.last > kFailForget)
            f.count = 0;
        f.last = now;
        // The failure that reaches the limit starts the block itself. The count returns to 0, so
        // the next block takes another kFailLimit failures.
        if (++f.count >= kFailLimit) {
            f.count = 0;
            f.blockedUntil = now + kBlockSeconds;
            qvLog(1, "LoginService: too many failures, Key=%s, blocked for %u s", key->c_str(),
                  kBlockSeconds);
        }
    }
}

// Returns 0 for a right password, an error code, or kCheckPending when the worker will decide; in
// the last case the caller must not answer. It also fills check.account for the steps after it. A
// blocked user or group is turned away before any password work, and that refusal is not counted
// as a further failure.
uint32_t CQVLoginService::Check(LoginCheck& check, const std::string& pass)
{
    if (Blocked(check.user, check.group))
        return kErrRefused;
    // An invalid or unknown name is not refused here: its null account goes through the same
    // verification as a known one.
    check.account = CQVLoginAccounts::NameValid(check.user, m_config.name)
        ? m_accounts.Find(check.user)
        : nullptr;
    // A digest-secret account derives nothing (an empty password derives
    // all the same, to take as long as any other refusal).
    const bool digest =
        check.account && check.account->scheme == CQVLoginAccounts::kDigestSecret && !pass.empty();
    // The host checks a digest against the values of this connection, so it is done here and not
    // on the worker.
    if (digest || !m_deriver.Running()) {
        // No derivation, or no worker (tests).
        const int ok = m_accounts.Verify(check.account, pass, [&](const QVBytes& secret) {
            return m_pHost->LoginDigestCheck(check.entry, secret.data(),
                                             static_cast<uint32_t>(secret.size()),
                                             pass.c_str()) == 1;
        });
        return Verdict(check, ok != 0);
    }
    CQVLoginDeriver::Check job;
    // The number is the sole link between the worker's result and the request kept in m_pending. A
    // refused check uses one up as well, which does no harm.
    job.id = ++m_uNextCheck;
    job.group = check.group;
    job.user = check.user;
    // A single failure still on record is enough for a bit, long before a block. With records for
    // both the rank is 2 | 1 = 3, which runs last.
    job.rank = (m_failAddr.count(check.group) ? CQVLoginDeriver::kGroupBlamed : 0) |
        (m_failUser.count(check.user) ? CQVLoginDeriver::kUserBlamed : 0);
    job.account = check.account;
    job.pass = pass;
    const CQVLoginDeriver::Admit admit = m_deriver.Submit(std::move(job));
    if (admit != CQVLoginDeriver::kQueued) {
        LogBusy(check,
                admit == CQVLoginDeriver::kGroupBusy ? "its address has its share waiting"
                                                     : "too many waiting");
        return kErrBusy;
    }
    // The worker may be done already, but its result rests in the deriver until FinishChecks takes
    // it. The request must be stored before that call, or the result would be skipped as unknown.
    // FinishChecks may even answer this very check; returning kCheckPending then keeps the caller
    // from answering a second time.
    m_pending[m_uNextCheck] = check;
    FinishChecks(); // a guesser's check may have given its place: it is answered now
    return kCheckPending;
}

void CQVLoginService::LogBusy(const LoginCheck& check, const char* why)
{
    qvLog(1, "LoginService: password check refused, busy (%s), User=%s, Addr=%s", why,
          check.user.c_str(), AddrText(check.entry).c_str());
}

uint32_t CQVLoginService::Verdict(const LoginCheck& check, bool ok)
{
    if (!ok) {
        // Failed marks the records that later checks are ranked by; Blame raises those of this
        // group or user that already wait.
        Failed(check.user, check.group);
        m_deriver.Blame(check.group, check.user);
        return kErrNoAuth;
    }
    // Just the user's record is cleared. The address keeps its own until OnTimer drops it, so one
    // good login does not wipe out its failures on other users.
    m_failUser.erase(check.user);
    return 0;
}

void CQVLoginService::FinishChecks()
{
    for (CQVLoginDeriver::Check& done : m_deriver.TakeDone()) {
        auto it = m_pending.find(done.id);
        if (it == m_pending.end())
            continue;
        // Copied before the erase, because the steps below still need the request.
        const LoginCheck check = it->second;
        m_pending.erase(it);
        // The connection that asked may be gone, or its entry reused.
        if (!m_pHost->LoginPeerValid(check.entry, check.object))
            continue;
        if (done.refused)
            LogBusy(check, "its place went to an address without failures");
        // A displaced check was not derived, so it is answered busy without going through Verdict
        // and costs neither user nor address a failure.
        Answer(check, done.refused ? kErrBusy : Verdict(check, done.ok));
    }
}

// The common end of checks decided at once and those from the worker. The method kept in the
// request picks the kind of reply, and its param is passed back with it. check.account is used for
// code 0 alone, as it may be null for a refused login.
void CQVLoginService::Answer(const LoginCheck& check, uint32_t code)
{
    if (check.method == kAgentLogin) {
        AnswerAgent(check, code);
        return;
    }
    if (code) {
        qvLog(1, "LoginService: login, User=%s, Addr=%s, Code=%u", check.user.c_str(),
              AddrText(check.entry).c_str(), code);
        Send(check.entry, kLoginReply, qvErrorForm(code), check.param, 1);
        return;
    }
    LoginDone(check.entry, *check.account, check.param);
}

void CQVLoginService::RecvLogin(uint32_t entry, const QVSockMsg& msg)
{
    QVLoginMsg in;
    // Malformed data is answered with code 2 and adds no failure, since no password was tested.
    if (!qvLoginParse(static_cast<const uint8_t*>(msg.data), msg.size, &in)) {
        qvLog(1, "LoginService: login, User=?, Addr=%s, Code=%u (malformed)",
              AddrText(entry).c_str(), kErrParam);
        Send(entry, kLoginReply, qvErrorForm(kErrParam), msg.param, 1);
        return;
    }
    CheckThenAnswer(entry, kLogin, msg.param, in.user, in.pass);
}

void CQVLoginService::CheckThenAnswer(uint32_t entry, uint32_t method, uint32_t param,
                                      const std::string& user, std::string& pass)
{
    LoginCheck check;
    check.entry = entry;
    // Kept along with the entry number, so FinishChecks can tell whether the entry still belongs
    // to the connection that asked.
    check.object = m_pHost->LoginPeerObject(entry);
    check.method = method;
    check.param = param;
    check.user = user;
    check.group = AddrGroup(entry);
    const uint32_t code = Check(check, pass);
    // Check has used or copied the password by now, so the caller's string is overwritten here;
    // this is why it is passed by non-const reference.
    std::fill(pass.begin(), pass.end(), '\0');
    if (code != kCheckPending)
        Answer(check, code);
}

void CQVLoginService::LoginDone(uint32_t entry, const CQVLoginAccounts::Account& account,
                                uint32_t param)
{
    const std::string addr = AddrText(entry);
    // Newest wins: an older session of the user ends first.
    const uint32_t older = EntryOfUser(account.user);
    // When the older session is on this same connection it is kept and filled in again below,
    // together with its agent logins.
    if (older != UINT32_MAX && older != entry)
        Revoke(older, "logged in again elsewhere");
    // A direct login takes the user over from an agent. The other way round AnswerAgent refuses
    // with code 17.
    if (m_agents.erase(account.user))
        qvLog(1, "LoginService: agent login replaced, User=%s", account.user.c_str());
    if (Session* s = SessionOf(entry); s && s->user != account.user)
        EndSession(entry, "another user on the same connection");
    if (!m_pHost->LoginAuthorise(entry, account.user.c_str())) {
        qvLog(0, "LoginService: login, User=%s, Addr=%s, Code=%u (name in use)",
              account.user.c_str(), addr.c_str(), kErrExists);
        Send(entry, kLoginReply, qvErrorForm(kErrExists), param, 1);
        return;
    }
    uint8_t random[16];
    // Without random bytes there can be no session text, so the authorisation given just above is
    // taken back.
    if (!qvOsRandomBytes(random, sizeof(random))) {
        Send(entry, kLoginReply, qvErrorForm(1), param, 1);
        m_pHost->LoginRevoke(entry);
        return;
    }
    Session& s = m_sessions[entry];
    // SessionOf compares this object with the entry's current one to notice that the entry was
    // reused.
    s.object = m_pHost->LoginPeerObject(entry);
    s.user = account.user;
    s.type = account.type;
    s.lastSeen = m_pHost->LoginNow();
    const std::string sess = qvHexOf(random, sizeof(random));
    Send(entry, kLoginReply,
         qvLoginReplyBuild(m_config.expire, account.type, sess, account.param, m_config.version),
         param);
    qvLog(1, "LoginService: login, User=%s, Addr=%s, Code=0, Type=%u, Tenant=%08X",
          account.user.c_str(), addr.c_str(), account.type, qvTenantOf(account.user));
    // After the reply: the client's self peer object syncs with this one.
    m_pHost->LoginReport(entry);
    PushParams(entry);
}

void CQVLoginService::PushParams(uint32_t entry)
{
    if (!m_config.relayList.empty())
        Send(entry, kParamPush, qvParamPushBuild(0, m_config.relayList), 0);
    // Index i goes out as item i + 1, as item 0 is the relay list: UDP4FwdWait has index 2 and is
    // sent as item 3, its number as decimal text. Settings missing from the configuration are not
    // sent.
    for (uint32_t i = 0; i < 4; i++)
        if (m_config.udp4Set[i])
            Send(entry, kParamPush, qvParamPushBuild(i + 1, std::to_string(m_config.udp4[i])), 0);
}

void CQVLoginService::RecvLogout(uint32_t entry)
{
    // A repeated logout finds no session and does nothing; a logout gets no reply in either case.
    const std::string user = EndSession(entry, "logout");
    if (!user.empty())
        m_pHost->LoginRevoke(entry);
}

// ---- status ----

void CQVLoginService::RecvStatus(uint32_t entry, const QVSockMsg& msg)
{
    if (!SessionOf(entry)) {
        SendNoAuth(entry);
        return;
    }
    std::string name;
    if (!qvStatusParse(static_cast<const uint8_t*>(msg.data), msg.size, &name)) {
        Send(entry, kStatusReply, qvErrorForm(kErrParam), msg.param, 1);
        return;
    }
    uint32_t target = EntryOfUser(name);
    uint32_t type = 0;
    const std::string* agentName = nullptr;
    // A direct login is looked up before an agent login. SessionOf may find a session stale and
    // end it, with its agent logins; the search in m_agents comes after that, so it cannot return
    // an erased record. If the second SessionOf call ends the agent's session, the iterator is not
    // used again.
    if (target != UINT32_MAX && SessionOf(target)) {
        type = m_sessions[target].type;
    } else if (auto a = m_agents.find(name); a != m_agents.end() && SessionOf(a->second.entry)) {
        // A user logged in through an agent is reached at the agent's connection, so the addresses
        // below are the agent's, and its name goes into the reply.
        target = a->second.entry;
        type = a->second.type;
        agentName = &a->second.agentUser;
    } else {
        Send(entry, kStatusReply, qvErrorForm(kErrNoRecord), msg.param, 1);
        return;
    }
    QVNetAddr addr{}, priv{};
    char privText[96] = "";
    if (!m_pHost->LoginPeerAddr(target, &addr)) {
        Send(entry, kStatusReply, qvErrorForm(kErrNoRecord), msg.param, 1);
        return;
    }
    // The private address is optional: if it is missing or cannot be printed, empty text is sent.
    // A missing public address is answered above as no record.
    if (m_pHost->LoginPeerPrivate(target, &priv) &&
        !qvAddrToText(&priv, privText, sizeof(privText)))
        privText[0] = 0;
    Send(entry, kStatusReply, qvStatusReplyBuild(type, addr, privText, agentName), msg.param);
}

// ---- agents ----

void CQVLoginService::RecvAgentLogin(uint32_t entry, const QVSockMsg& msg)
{
    // An agent must be logged in itself. Here the refusal is an agent reply with code 13, while a
    // status request in the same state gets message 13.
    if (!SessionOf(entry)) {
        Send(entry, kAgentReply, qvErrorForm(kErrNoAuth), msg.param, 1);
        return;
    }
    QVAgentLoginMsg in;
    if (!qvAgentLoginParse(static_cast<const uint8_t*>(msg.data), msg.size, &in)) {
        Send(entry, kAgentReply, qvErrorForm(kErrParam), msg.param, 1);
        return;
    }
    // Uses the same path as a direct login, so wrong passwords sent by an agent count against the
    // agent's own address group too.
    CheckThenAnswer(entry, kAgentLogin, msg.param, in.user, in.pass);
}

void CQVLoginService::AnswerAgent(const LoginCheck& check, uint32_t code)
{
    // The agent's own session may have ended while the check ran.
    Session* self = SessionOf(check.entry);
    if (!self) {
        Send(check.entry, kAgentReply, qvErrorForm(kErrNoAuth), check.param, 1);
        return;
    }
    // Tested after the password passed, so a wrong password keeps its own code even when the user
    // is online.
    if (!code && EntryOfUser(check.user) != UINT32_MAX)
        code = kErrExists; // logged in directly
    qvLog(1, "LoginService: agent login, User=%s, Agent=%s, Addr=%s, Code=%u", check.user.c_str(),
          self->user.c_str(), AddrText(check.entry).c_str(), code);
    if (code) {
        Send(check.entry, kAgentReply, qvErrorForm(code), check.param, 1);
        return;
    }
    // A record left by an earlier agent login of this user is overwritten, so the newest agent
    // holds it. The entry ties it to the agent's session, and EndSession removes it with that.
    Agent& a = m_agents[check.user];
    a.type = check.account->type;
    a.entry = check.entry;
    a.agentUser = self->user;
    Send(check.entry, kAgentReply, qvAgentReplyBuild(check.account->param), check.param);
}

void CQVLoginService::RecvAgentLogout(uint32_t entry, const QVSockMsg& msg)
{
    std::string user;
    if (!SessionOf(entry) ||
        !qvAgentLogoutParse(static_cast<const uint8_t*>(msg.data), msg.size, &user))
        return;
    auto it = m_agents.find(user);
    // Only the connection that holds the record may end it: an agent whose user has since logged
    // in through another cannot log that user out. Each refusal here is silent.
    if (it == m_agents.end() || it->second.entry != entry)
        return;
    qvLog(1, "LoginService: agent logout, User=%s, Agent=%s, Reason=logout", user.c_str(),
          it->second.agentUser.c_str());
    m_agents.erase(it);
}

// ---- answers to the server's requests ----

void CQVLoginService::RecvAddrReport(uint32_t entry, const QVSockMsg& msg)
{
    Session* s = SessionOf(entry);
    QVAddrReport in;
    if (!s || !qvAddrReportParse(static_cast<const uint8_t*>(msg.data), msg.size, &in))
        return;
    char text[96] = "";
    // An answer without a usable address is kept as well, with "none" in its place.
    if (qvAddrType(&in.addr) == QV_ADDR_NONE || !qvAddrToText(&in.addr, text, sizeof(text)))
        snprintf(text, sizeof(text), "%s", "none");
    KeepAnswer("resolve answer, User=" + s->user + ", Domain=" + in.domain + ", Addr=" + text);
}

void CQVLoginService::RecvSvrResult(uint32_t entry, const QVSockMsg& msg)
{
    Session* s = SessionOf(entry);
    QVSvrResult in;
    if (!s || !qvSvrResultParse(static_cast<const uint8_t*>(msg.data), msg.size, &in))
        return;
    // The data may hold any bytes, so it is written as hex to keep the answer on one readable
    // line.
    KeepAnswer("udpreq answer, User=" + s->user + ", Id=" + std::to_string(in.id) +
               ", Value=" + std::to_string(in.value) + ", Status=" + std::to_string(in.status) +
               ", Code=" + std::to_string(in.code) +
               ", Data=" + qvHexOf(in.data.data(), in.data.size()));
}
