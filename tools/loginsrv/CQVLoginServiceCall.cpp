// The login service's admin commands, one line each (the admin socket and
// the tests' C++ interface both come here, under the node lock):
//   list                               sessions and agent users
//   kick USER                          message 13, the session ends
//   notice USER N                      message 19 with N
//   push USER ITEM TEXT                message 20 (item, text)
//   resolve USER DOMAIN                message 25; the answer (26) is logged
//   udpreq USER IP:PORT CMD TIMEOUT HEX
//                                      message 27; the answer (28) is logged
//   results                            the answers of 26 and 28 kept so far
// and, from the server itself (never the admin socket):
//   derived                            finished password checks answered
#include <cstring>
#include <sstream>
#include <vector>

#include "CQVLog.h"
#include "CQVLoginService.h"
#include "IQVNode.h"
#include "qvLoginText.h"
#include "qvResolve.h"

namespace {

enum : uint32_t {
    kNotice = 19,
    kParamPush = 20,
    kResolve = 25,
    kSvrRequest = 27,
};

// Splits off the first word; the rest without its leading blanks.
std::string Word(std::string* rest)
{
    // Only the space character separates words, so a tab stays inside one. A blank or empty rest
    // gives "" and is cleared, which is how a missing argument reaches the commands.
    const size_t b = rest->find_first_not_of(' ');
    if (b == std::string::npos) {
        rest->clear();
        return "";
    }
    const size_t e = rest->find(' ', b);
    std::string word = rest->substr(b, e == std::string::npos ? std::string::npos : e - b);
    // Dropping the blanks here leaves the rest starting at its next word. With "bob 7  two
    // words", two calls return "bob" and "7" and leave "two  words", its inner blanks kept.
    const size_t next = e == std::string::npos ? e : rest->find_first_not_of(' ', e);
    *rest = next == std::string::npos ? "" : rest->substr(next);
    return word;
}

} // namespace

// Splits the line into a command and its arguments, runs the command and copies its text into the
// caller's buffer. Returns 0 for success and 2 for a refusal; the text then says why, except when
// the call itself is unusable and nothing is written.
int CQVLoginService::OnCall(QVLoginCall* call)
{
    if (!call || !call->line || !call->answer || !call->answerSize || !m_pHost)
        return 2;
    std::string rest = call->line;
    // Strips only line ends. Trailing blanks stay, and for push they are part of the text.
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r'))
        rest.pop_back();
    const std::string cmd = Word(&rest);
    std::string answer;
    if (cmd == "list") {
        answer = CmdList();
    } else if (cmd == "kick") {
        answer = CmdKick(Word(&rest));
    } else if (cmd == "notice") {
        // Word consumes from rest, and C++ leaves the order of evaluating call arguments open. The
        // user is therefore taken in its own statement, before the value.
        const std::string user = Word(&rest);
        answer = CmdNotice(user, Word(&rest));
    } else if (cmd == "push") {
        const std::string user = Word(&rest);
        const std::string item = Word(&rest);
        // The text is whatever remains, not one word, so it may hold blanks or be empty.
        answer = CmdPush(user, item, rest);
    } else if (cmd == "resolve") {
        const std::string user = Word(&rest);
        answer = CmdResolve(user, Word(&rest));
    } else if (cmd == "udpreq") {
        answer = CmdUdpReq(rest);
    } else if (cmd == "results") {
        answer = CmdResults();
    } else if (cmd == kDerivedCall) {
        FinishChecks();
        answer = "ok";
    } else {
        answer = "error unknown command";
    }
    // A longer answer is cut to answerSize - 1 characters plus the terminator. The result below is
    // judged from the full string, so cutting doesn't change it.
    snprintf(call->answer, call->answerSize, "%s", answer.c_str());
    return answer.rfind("error", 0) == 0 ? 2 : 0;
}

std::string CQVLoginService::CmdList()
{
    std::ostringstream out;
    for (const auto& [entry, s] : m_sessions)
        out << s.user << " " << AddrText(entry) << " type=" << s.type << "\n";
    for (const auto& [user, a] : m_agents)
        out << user << " via " << a.agentUser << " type=" << a.type << "\n";
    // The totals come last, after one line per session and agent user.
    out << "ok " << m_sessions.size() << " sessions, " << m_agents.size() << " agents";
    return out.str();
}

std::string CQVLoginService::CmdKick(const std::string& user)
{
    // UINT32_MAX means that no session has this user's name.
    const uint32_t entry = EntryOfUser(user);
    if (entry != UINT32_MAX) {
        Revoke(entry, "kicked");
        return "ok";
    }
    // An agent user has no session of its own, so dropping the record is the whole logout and no
    // message is sent. The agent's session goes on.
    if (m_agents.erase(user)) {
        qvLog(1, "LoginService: agent logout, User=%s, Reason=kicked", user.c_str());
        return "ok";
    }
    return "error no such user";
}

std::string CQVLoginService::CmdNotice(const std::string& user, const std::string& value)
{
    uint32_t n = 0;
    const uint32_t entry = EntryOfUser(user);
    if (entry == UINT32_MAX)
        return "error no such user";
    if (!qvLoginParseUInt(value, 0xFFFFFFFFu, &n))
        return "error bad value";
    return Send(entry, kNotice, qvNoticeBuild(n), 0) ? "ok" : "error not sent";
}

std::string CQVLoginService::CmdPush(const std::string& user, const std::string& item,
                                     const std::string& text)
{
    uint32_t n = 0;
    const uint32_t entry = EntryOfUser(user);
    if (entry == UINT32_MAX)
        return "error no such user";
    // The limit counts bytes, and a text of exactly kQVLoginParamMax still passes.
    if (!qvLoginParseUInt(item, 0xFFFFFFFFu, &n) || text.size() > kQVLoginParamMax)
        return "error bad item or text";
    return Send(entry, kParamPush, qvParamPushBuild(n, text), 0) ? "ok" : "error not sent";
}

std::string CQVLoginService::CmdResolve(const std::string& user, const std::string& domain)
{
    const uint32_t entry = EntryOfUser(user);
    if (entry == UINT32_MAX)
        return "error no such user";
    QVBytes msg = qvResolveBuild(domain);
    // An empty message means the domain was refused, so nothing is sent.
    if (msg.empty())
        return "error bad domain";
    return Send(entry, kResolve, msg, 0) ? "ok" : "error not sent";
}

std::string CQVLoginService::CmdUdpReq(const std::string& args)
{
    std::string rest = args;
    const std::string user = Word(&rest);
    const std::string target = Word(&rest);
    const std::string cmd = Word(&rest);
    const std::string timeout = Word(&rest);
    const std::string hex = Word(&rest);
    const uint32_t entry = EntryOfUser(user);
    if (entry == UINT32_MAX)
        return "error no such user";
    QVNetAddr addr{};
    int lookedUp = 0;
    uint32_t command = 0, seconds = 0;
    QVBytes payload;
    // Address literals only: a name lookup would block the node.
    if (target.empty() || !qvDomainToAddr(target.c_str(), 2, &addr, &lookedUp, 0, 1) || lookedUp ||
        addr.port == 0)
        return "error bad address";
    // The limit of 255 lets command and seconds fit the uint8_t casts below without loss: 255
    // passes, 256 is refused.
    if (!qvLoginParseUInt(cmd, 255, &command) || !qvLoginParseUInt(timeout, 255, &seconds) ||
        !qvHexParse(hex, &payload) || payload.size() > kQVSvrPayloadMax)
        return "error bad command, time-out or payload";
    // Taken only once the arguments have passed, so a refused command uses no id. The first id is
    // 1; a failed send still uses one up, leaving a gap.
    const uint32_t id = ++m_uNextReqId;
    QVBytes msg = qvSvrRequestBuild(addr, id, 0, static_cast<uint8_t>(command),
                                    static_cast<uint8_t>(seconds), payload);
    if (!Send(entry, kSvrRequest, msg, 0))
        return "error not sent";
    qvLog(1, "LoginService: udpreq, User=%s, Target=%s, Id=%u, Cmd=%u", user.c_str(),
          target.c_str(), id, command);
    return "ok id=" + std::to_string(id);
}

std::string CQVLoginService::CmdResults()
{
    std::string out;
    // Reading doesn't empty the list, so the same answers show again on the next call.
    for (const std::string& line : m_answers)
        out += line + "\n";
    return out + "ok " + std::to_string(m_answers.size()) + " results";
}

// Wraps the line in a QVLoginCall and passes it to the node as an object request. A command that
// was refused still returns 1, with its error text in *answer.
int qvLoginCall(IQVNode* node, uint32_t self, const std::string& line, std::string* answer)
{
    if (!node || !self || !answer)
        return 0;
    // The vector starts zeroed, so *answer becomes "" if the call returns without writing text. At
    // most 16383 characters of an answer fit.
    std::vector<char> buffer(16384);
    // The call only points at line and buffer, so both must stay alive and unchanged until
    // ObjectRequest returns.
    QVLoginCall call{QVLoginCall::kMagic, line.c_str(), buffer.data(),
                     static_cast<uint32_t>(buffer.size())};
    const int r = node->ObjectRequest(self, QV_PREQ_LOGINCALL, &call, sizeof(call), 0);
    // 0 and 2 are the results OnCall gives. With another value *answer is left as it was.
    if (r != 0 && r != 2)
        return 0;
    *answer = buffer.data();
    return 1;
}
