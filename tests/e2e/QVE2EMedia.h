// What the media cases (audio, video, board and screen, Live) share: the
// result value of a script line, the lab fixture with the login server
// (on s1's addresses with the relay, or on 127.0.0.1 of s1 without one)
// and the pages it ends before the servers, the group whose owner is a
// member, view windows and their shots, and the virtual rooms' WAV files
// and start instants.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "QVE2EPair.h"
#include "qvCallCheck.h"

namespace e2e {

// The login server of the loopback cases (on s1's own loopback); it binds
// its UDP side's ports from 6000 up in steps of 5.
inline constexpr const char* kLoopServer = "127.0.0.1:5000";
// The virtual rooms' sample rate (mono, 16 bits).
inline constexpr uint32_t kRate = 11025;
// The luma PSNR a shown picture must reach against its camera frame.
inline constexpr double kMinPsnr = 30.0;

// owner owns the group (flag 7) and is a member of it (request 32: an
// owner is no member of its own group until its page adds it); the others
// join it through their peer objects of the owner.
inline ::testing::AssertionResult Group(Page& owner, const std::vector<Page*>& others,
                                        const std::string& group)
{
    if (Call(owner, "ObjectAdd " + group + " QV_CLASS_Group - 7") != "1" ||
        Call(owner,
             "ObjectRequest " + group + " 32 add (Action){1}(PeerList){(" + owner.Name() +
                 "){0}}") != "0")
        return ::testing::AssertionFailure() << "the group was not made\n" << owner.Tail();
    for (Page* p : others)
        if (Call(*p, "ObjectAdd " + owner.Name() + " QV_CLASS_Peer") != "1" ||
            Call(*p, "ObjectAdd " + group + " QV_CLASS_Group " + owner.Name() + " 3") != "1")
            return ::testing::AssertionFailure() << p->Name() << " did not join\n" << p->Tail();
    return ::testing::AssertionSuccess();
}

// The window text of a view: a 320 x 240 view window at x, y.
inline std::string Wnd(uint32_t x, uint32_t y, uint32_t handle)
{
    return "(Wnd){(PosX){" + std::to_string(x) + "}(PosY){" + std::to_string(y) +
        "}(SizeX){320}(SizeY){240}(Handle){" + std::to_string(handle) + "}}";
}
inline std::string Wnd(uint32_t handle)
{
    return Wnd(0, 0, handle);
}

inline std::string ReadAll(const std::string& path)
{
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

// The engine's debug lines (qvhost's standard error).
inline std::string ErrText(const Page& page)
{
    return ReadAll(page.ErrPath());
}

inline std::string Format(const char* fmt, double a, double b = 0, double c = 0, double d = 0)
{
    char text[240];
    snprintf(text, sizeof(text), fmt, a, b, c, d);
    return text;
}
inline std::string Format(const char* fmt, const std::string& a)
{
    char text[240];
    snprintf(text, sizeof(text), fmt, a.c_str());
    return text;
}

inline double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A mono 16-bit WAV file at the rooms' rate (a microphone's material).
inline bool WriteWav(const std::string& path, const std::vector<int16_t>& s)
{
    std::ofstream f(path, std::ios::binary);
    auto le = [&](uint32_t v, int bytes) {
        for (int k = 0; k < bytes; ++k)
            f.put(char((v >> (8 * k)) & 0xFF));
    };
    const uint32_t data = uint32_t(s.size() * 2);
    f.write("RIFF", 4);
    le(36 + data, 4);
    f.write("WAVEfmt ", 8);
    le(16, 4);
    le(1, 2);
    le(1, 2);
    le(kRate, 4);
    le(kRate * 2, 4);
    le(2, 2);
    le(16, 2);
    f.write("data", 4);
    le(data, 4);
    f.write(reinterpret_cast<const char*>(s.data()), std::streamsize(data));
    return f.good();
}

// The speaker file of the page named name (qvhost's --speaker-wav).
inline std::string SpeakerPath(const std::string& name)
{
    return TempDir() + "/speaker-" + name + ".wav";
}

// The samples of a speaker file qvhost wrote (44-byte header, mono).
inline std::vector<int16_t> ReadSpeaker(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), {});
    std::vector<int16_t> s;
    if (b.size() <= 44)
        return s;
    s.resize((b.size() - 44) / 2);
    std::copy(b.begin() + 44, b.begin() + 44 + std::ptrdiff_t(s.size() * 2),
              reinterpret_cast<char*>(s.data()));
    return s;
}

// The wall-clock instant (us) of the room's frame 0 from qvhost's notice.
inline int64_t RoomStart(const Page& page)
{
    const std::string text = ErrText(page);
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("audio room frame 0 at ([0-9]+) us")))
        return 0;
    return std::stoll(m[1].str());
}

// A lab with the login server (accounts for the given names) on s1, and
// the pages of the case, which TearDown ends before the servers. Outside
// the loopback the relay runs on s1 too and the pages name it; on the
// loopback the login server listens on 127.0.0.1 of s1 and the pages go on
// s1 too (a lab host's own loopback, so no port is shared with anything
// else on the machine).
class MediaLab : public ::testing::Test {
protected:
    bool StartLab(const std::vector<std::string>& options, const std::vector<std::string>& names,
                  bool onLoopback = false)
    {
        loopback = onLoopback;
        MakeLab(options, names);
        return !IsSkipped() && !HasFatalFailure();
    }
    bool StartLoopback(const std::vector<std::string>& names) { return StartLab({}, names, true); }
    void TearDown() override
    {
        for (auto& page : pages)
            if (page->Running()) {
                EXPECT_TRUE(Finish(*page));
            }
        pages.clear();
        if (server) {
            EXPECT_EQ(server->Stop(), 0) << server->Tail();
        }
        if (relay) {
            EXPECT_EQ(relay->Stop(), 0) << relay->Tail();
        }
        server.reset();
        relay.reset();
    }
    // A logged-in page of the case on node at addr with the given classes
    // and qvhost options (the login server's address added on the
    // loopback, the relay list outside it).
    Page* AddPage(const std::string& node, const std::string& name, const std::string& addr,
                  const std::string& classes, std::vector<std::string> args,
                  const std::string& nodeText = "MaxPeer=32;Option=1")
    {
        pages.push_back(std::make_unique<Page>(*lab, node, name));
        Page* page = pages.back().get();
        if (loopback)
            args.insert(args.end(), {"--server", std::string("Name=server;Addr=") + kLoopServer});
        EXPECT_TRUE(page->Start(addr, classes, loopback ? "" : RelayList(), nodeText, args));
        EXPECT_TRUE(LogIn(*page, pass[name]));
        return page;
    }
    // A view window of the page (a child of its page window at x, y,
    // 320 x 240): its handle in the system object's window table, 0 when
    // it was not made.
    static uint32_t View(Page& page, uint32_t x = 0, uint32_t y = 0)
    {
        const std::string got =
            Call(page, "ViewWindow " + std::to_string(x) + " " + std::to_string(y) + " 320 240");
        return got.empty() ? 0 : uint32_t(std::stoul(got));
    }
    // What a window (a handle, or a window text WindowShot takes) shows
    // now; false when the shot failed.
    bool TakeShot(Page& page, const std::string& wnd, QVCallPicture* pic)
    {
        const std::string path =
            TempDir() + "/shot-" + page.Name() + "-" + std::to_string(++shots) + ".ppm";
        const bool ok =
            Call(page, "WindowShot " + wnd + " " + path) == "1" && qvCallReadPpm(path, pic);
        std::remove(path.c_str());
        return ok;
    }
    // What the page's view window shows now, judged against the pattern
    // camera's frame of its number; ok false when the shot failed or
    // carries no stamp.
    QVCallShot Shot(Page& page, uint32_t view)
    {
        QVCallPicture pic;
        if (!TakeShot(page, std::to_string(view), &pic))
            return QVCallShot{};
        return qvCallCheckShot(pic);
    }
    // Shots of the view 100 ms apart until one shows frame `from` or a
    // later one at the PSNR floor (*got: that shot), within ms; false at
    // the bound or when the page ended, *got then the last shot. On a
    // loaded machine a window can stay blank for a while after its play
    // position has moved on.
    bool AwaitPicture(Page& page, uint32_t view, uint32_t ms, QVCallShot* got, uint32_t from = 0)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            *got = Shot(page, view);
            if (got->ok && got->frame >= from && got->psnrY >= kMinPsnr)
                return true;
            if (Clock::now() > end || !page.Running())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::unique_ptr<QVLab> lab;
    std::map<std::string, std::string> pass;
    std::unique_ptr<LoginServer> server;
    std::unique_ptr<Relay> relay;
    std::vector<std::unique_ptr<Page>> pages;
    bool loopback = false;
    int shots = 0;

private:
    void MakeLab(const std::vector<std::string>& options, const std::vector<std::string>& names)
    {
        NewLab(options, &lab, &server);
        if (IsSkipped() || HasFatalFailure())
            return;
        std::map<std::string, std::string> users;
        for (const std::string& name : names)
            users[name] = pass[name] = NewPassword();
        ASSERT_TRUE(server->AddUsers(users));
        ASSERT_TRUE(server->Start(loopback ? std::string("Addr=") + kLoopServer + "\n" : ""))
            << server->Tail();
        if (loopback)
            return;
        relay = std::make_unique<Relay>(*lab);
        ASSERT_TRUE(relay->Start()) << relay->Tail();
    }
};

} // namespace e2e
