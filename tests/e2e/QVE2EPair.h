// Two logged-in pages that find each other through the login server, talk
// over Data objects "chat" and send a file through File objects "box": the
// steps the end-to-end cases share, each with a bounded wait and a failure
// text that says what the pages saw.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "QVE2EKit.h"

namespace e2e {

// Generous bounds: sanitizer builds on a shared machine, relays that are
// tried only after UDP failed.
inline constexpr uint32_t kLoginMs = 120000;
inline constexpr uint32_t kMessageMs = 120000;
inline constexpr uint32_t kFileMs = 180000;
inline constexpr const char* kClasses = "QV_CLASS_Data:16;QV_CLASS_File:16";

// A result line's value ("ObjectRequest = 0" -> "0"), "" when none came.
inline std::string Call(Page& page, const std::string& line)
{
    const size_t seen = page.Count();
    const std::string call = line.substr(0, line.find(' '));
    Line got;
    if (!page.Send(line) || !page.Await(std::regex("^" + call + " = "), 30000, &got, seen))
        return "";
    return got.text.substr(call.size() + 3);
}

// The page's own peer object and its login; *at the time of the reply.
inline ::testing::AssertionResult LogIn(Page& page, const std::string& pass,
                                        Clock::time_point* at = nullptr)
{
    page.Send("ObjectAdd " + page.Name() + " QV_CLASS_Peer - 1");
    if (!page.Login(pass, kLoginMs, at))
        return ::testing::AssertionFailure() << page.Name() << " did not log in\n" << page.Tail();
    return ::testing::AssertionSuccess();
}

// Each page adds the other as a peer object (no address: the server says
// where it is), a Data object "chat" and a File object "box" for it.
inline void Befriend(Page& a, Page& b)
{
    for (auto [self, other] : {std::pair<Page*, Page*>{&a, &b}, {&b, &a}}) {
        self->Send("ObjectAdd " + other->Name() + " QV_CLASS_Peer");
        self->Send("ObjectAdd chat QV_CLASS_Data " + other->Name());
        self->Send("ObjectAdd box QV_CLASS_File " + other->Name());
    }
}

// from sends a Data message; to's page gets it within the bound. *at: when
// it arrived.
inline ::testing::AssertionResult Message(Page& from, Page& to, const std::string& text,
                                          uint32_t ms = kMessageMs, Clock::time_point* at = nullptr)
{
    const size_t seen = to.Count();
    from.Send("ObjectRequest chat 32 msg " + text);
    Line line;
    const std::regex re("^OnExtRequest object=chat method=32 data=" + text +
                        " handle=[0-9]+ peer=" + from.Name() + " ");
    if (!to.Await(re, ms, &line, seen))
        return ::testing::AssertionFailure()
            << to.Name() << " did not get \"" << text << "\" from " << from.Name() << "\n"
            << from.Tail() << to.Tail();
    if (at)
        *at = line.at;
    return ::testing::AssertionSuccess();
}

// The path code (Through) of page's peer object of other, -1 when unknown.
inline int PathTo(Page& page, const std::string& other)
{
    const size_t seen = page.Count();
    page.Send("ObjectRequest " + other + " 38 info -");
    Line line;
    if (!page.Await(std::regex("^OnReply object=" + other + " error=0 .*param=info$"), 30000, &line,
                    seen))
        return -1;
    return ThroughOf(line.text);
}

// Sends a request line again while the engine refuses it with 14 (an
// object not yet synced with its peer cannot send yet); true once taken
// (0, or -1: the answer follows).
inline bool Request(Page& page, const std::string& line, uint32_t ms)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    const std::regex result("^ObjectRequest = (-?[0-9]+)$");
    while (Clock::now() < end) {
        const size_t seen = page.Count();
        page.Send(line);
        Line got;
        if (!page.Await(result, 30000, &got, seen))
            return false;
        const std::string value = got.text.substr(got.text.find("= ") + 2);
        if (value == "0" || value == "-1")
            return true;
        if (value != "14")
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
}

// from puts a file of size bytes to to through their "box" objects; the
// copy has the same SHA-256. *seconds: from the put to the receiver's final
// status. name: the file's name in both sandboxes.
inline ::testing::AssertionResult SendFile(Page& from, Page& to, uint32_t size,
                                           const std::string& name, double* seconds = nullptr,
                                           uint32_t ms = kFileMs)
{
    const std::string src = from.Sandbox() + "/" + name;
    const std::string dst = to.Sandbox() + "/" + name;
    if (!WritePattern(src, size, size ^ 0x5eed))
        return ::testing::AssertionFailure() << "cannot write " << src;
    const size_t fromSeen = from.Count(), toSeen = to.Count();
    to.SendNow("Answer none");
    const auto start = Clock::now();
    const std::string put = "ObjectRequest box 32 put (Path){" + src + "}(PeerPath){" + name +
        "}(TimerVal){1}(Offset){0}(Size){0}";
    if (!Request(from, put, ms))
        return ::testing::AssertionFailure() << from.Name() << "'s put was refused\n"
                                             << from.Tail();
    Line ask;
    if (!to.Await(std::regex("^OnExtRequest object=box method=32 data=.* handle=[0-9]+ peer=" +
                             from.Name() + " "),
                  ms, &ask, toSeen)) {
        to.Send("Answer 0");
        return ::testing::AssertionFailure() << to.Name() << " was not asked about the file\n"
                                             << from.Tail() << to.Tail();
    }
    std::smatch m;
    std::regex_search(ask.text, m, std::regex(" handle=([0-9]+) "));
    to.Send("ObjectExtReply box 0 " + m[1].str() + " (Path){" + dst + "}(TimerVal){1}");
    to.Send("Answer 0");
    Line done;
    if (!to.Await(std::regex("^OnExtRequest object=box method=34 data=.*\\(Status\\)\\{3\\}"), ms,
                  &done, toSeen))
        return ::testing::AssertionFailure() << to.Name() << "'s transfer did not end\n"
                                             << from.Tail() << to.Tail();
    if (seconds)
        *seconds = Seconds(start, done.at);
    if (!from.Await(std::regex("^OnReply object=box error=0 .*param=put$"), 30000, nullptr,
                    fromSeen))
        return ::testing::AssertionFailure() << from.Name() << "'s put failed\n"
                                             << from.Tail() << to.Tail();
    const std::string a = FileSha256(src), b = FileSha256(dst);
    if (a.empty() || a != b)
        return ::testing::AssertionFailure()
            << "the file arrived different: " << FileDiff(src, dst) << "\n"
            << from.Tail() << to.Tail();
    return ::testing::AssertionSuccess();
}

// Ends a page's script and checks that qvhost ended cleanly (every line
// taken; under the sanitizers no error and no leak).
inline ::testing::AssertionResult Finish(Page& page)
{
    const int status = page.Finish(60000);
    if (status != 0)
        return ::testing::AssertionFailure()
            << page.Name() << "'s qvhost ended with status " << status << "\n"
            << page.Tail(60);
    return ::testing::AssertionSuccess();
}

// A lab made with the given options and its login server on s1 (not yet
// started); skips the calling case where no lab can be made.
inline void NewLab(const std::vector<std::string>& options, std::unique_ptr<QVLab>* lab,
                   std::unique_ptr<LoginServer>* server)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    *lab = std::make_unique<QVLab>(options);
    ASSERT_TRUE((*lab)->IsUp());
    *server = std::make_unique<LoginServer>(**lab);
}

// The set-up of the cases with a login server: a lab made with the given
// options, qvloginsrv with the accounts alice and bob (fresh passwords
// passA and passB) and qvrelay, both on s1. StartLab skips the case where
// no lab can be made; the case returns when it gives false. StopServers
// checks that both servers ended cleanly. The members are destroyed in
// reverse: the servers before the lab.
class ServedLab : public ::testing::Test {
protected:
    // digest: the accounts keep the password (fast logins).
    bool StartLab(const std::vector<std::string>& options, bool digest = false)
    {
        MakeLab(options, digest);
        return !IsSkipped() && !HasFatalFailure();
    }
    void StopServers()
    {
        EXPECT_EQ(server->Stop(), 0) << server->Tail();
        EXPECT_EQ(relay->Stop(), 0) << relay->Tail();
    }

    std::unique_ptr<QVLab> lab;
    const std::string passA = NewPassword(), passB = NewPassword();
    std::unique_ptr<LoginServer> server;
    std::unique_ptr<Relay> relay;

private:
    void MakeLab(const std::vector<std::string>& options, bool digest)
    {
        NewLab(options, &lab, &server);
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(server->AddUsers({{"alice", passA}, {"bob", passB}}, digest));
        ASSERT_TRUE(server->Start()) << server->Tail();
        relay = std::make_unique<Relay>(*lab);
        ASSERT_TRUE(relay->Start()) << relay->Tail();
    }
};

} // namespace e2e
