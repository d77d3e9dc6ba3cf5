// Video calls between real engines: qvhost pages whose cameras are the
// pattern camera (moving bars, the frame counter and capture tick written
// into rows 8 to 15) and whose page windows are headless, logged into
// qvloginsrv. What a page window shows is read with qvhost's WindowShot
// line; its luma PSNR is taken against the camera's frame of the number the
// picture carries (tools/callcheck/qvCallCheck.h: the counter's cells may
// lag the picture by a few frames, the bars tell which frame it is).
//
// Views are 320 x 240 (size mode 2) at (0, 0) of the page window, VP8 at the
// video module's defaults (512 kbit/s, a key frame every 3 s), 25 frames a
// second.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "QVE2EMedia.h"
#include "qvCallCheck.h"

namespace {

using namespace e2e;

constexpr const char* kVideoOpen = "(Code){2}(Mode){2}(Rate){40}";
// Shots taken to judge a picture, and the bound of each wait for one.
constexpr int kShots = 5;
constexpr uint32_t kPictureMs = 15000;

// Lines of qvhost's standard error (the engine's debug lines) matching re.
size_t CountErr(const Page& page, const std::regex& re)
{
    const std::string text = ErrText(page);
    return size_t(
        std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

// Keeps a page's whole debug output beside the report (a failure message
// shows only its tail): the kept file's path, "" when it could not be kept.
std::string KeepErr(const Page& page)
{
    const std::string copy = TempDir() + "/" + page.Name() + "-err";
    {
        std::ofstream out(copy);
        out << ErrText(page);
        if (!out)
            return "";
    }
    return KeepFile(copy);
}

// A lab with the login server and the relay on s1; pages made by
// VideoPage end before the servers.
class E2EVideo : public MediaLab {
protected:
    // A logged-in page on node at addr with the pattern camera (a frame
    // every 40 ms) and a headless page window.
    Page* VideoPage(const std::string& node, const std::string& name, const std::string& addr,
                    const std::string& classes, const std::string& nodeText = "MaxPeer=32;Option=1")
    {
        return AddPage(node, name, addr, classes,
                       {"--gui", "headless", "--audio", "none", "--camera-pattern", "bars",
                        "--camera-period", "40"},
                       nodeText);
    }
    // Waits until the view shows a live picture of the camera: a shot with
    // a frame number above `after` at the PSNR floor; then kShots shots
    // 200 ms apart, the median of which is returned (ok false at the bound;
    // a shot on a loaded machine may catch a picture the draw thread is
    // still writing). *firstAt: the seconds until the first good shot;
    // *worst: the worst shot's PSNR (0 when one failed).
    QVCallShot LivePicture(Page& page, uint32_t view, uint32_t after = 0, double* firstAt = nullptr,
                           double* worst = nullptr)
    {
        const auto start = Clock::now();
        QVCallShot last;
        if (!AwaitPicture(page, view, kPictureMs, &last, after + 1)) {
            ADD_FAILURE() << page.Name() << "'s last shot: frame " << last.frame << " at "
                          << last.psnrY << " dB (stamp read: " << last.ok << ")";
            return QVCallShot{};
        }
        if (firstAt)
            *firstAt = Seconds(start, Clock::now());
        std::vector<QVCallShot> shots = {last};
        for (int k = 1; k < kShots; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            shots.push_back(Shot(page, view));
        }
        auto score = [](const QVCallShot& s) { return s.ok ? s.psnrY : 0.0; };
        std::sort(shots.begin(), shots.end(),
                  [&](const QVCallShot& a, const QVCallShot& b) { return score(a) < score(b); });
        if (worst)
            *worst = score(shots.front());
        return shots[shots.size() / 2];
    }
    // The Total of the page's last event 40 for peer from line index from
    // on, -1 when none came.
    static int64_t LastTotal(Page& page, const std::string& peer, size_t from = 0)
    {
        int64_t total = -1;
        const std::regex re("^OnExtRequest object=cam method=40 data=\\(Peer\\)\\{" + peer +
                            "\\}\\(Total\\)\\{([0-9]+)\\}");
        const std::vector<Line> lines = page.Lines();
        for (size_t i = from; i < lines.size(); ++i) {
            std::smatch m;
            if (std::regex_search(lines[i].text, m, re))
                total = std::stoll(m[1].str());
        }
        return total;
    }
    // Waits for `count` more events 40 for peer after line index from; the
    // Total of the last one (-1 at the bound).
    static int64_t NextTotals(Page& page, const std::string& peer, size_t from, int count)
    {
        const std::regex re("^OnExtRequest object=cam method=40 data=\\(Peer\\)\\{" + peer + "\\}");
        size_t at = from;
        for (int k = 0; k < count; ++k) {
            size_t index = 0;
            if (!page.Await(re, 10000, nullptr, at, &index))
                return -1;
            at = index + 1;
        }
        return LastTotal(page, peer, at - 1);
    }
};

// alice (behind a port-restricted router) calls bob (behind a restricted
// one) with VP8; bob's page answers. Bob's window shows alice's camera;
// event 40 comes once a second; bob pauses and resumes alice's sending;
// a short total loss on alice's link makes her sends fail (her priority-2
// send queue is kept small, 48 blocks, so it fills within the loss): she
// asks her coder for one key frame at most once the queue has room again,
// and bob's picture comes back.
TEST_F(E2EVideo, CallBehindTwoNatRoutersShowsTheCameraPausesAndRecovers)
{
    if (!StartLab({"--nat1", "portrestricted", "--nat2", "restricted"}, {"alice", "bob"}))
        return;
    Page* alice = VideoPage("a1", "alice", HostIp("a1", "portrestricted") + ":6001",
                            "QV_CLASS_Video:16", "MaxPeer=32;Option=1;SKTBufSize2=48");
    Page* bob = VideoPage("b1", "bob", HostIp("b1", "restricted") + ":6002", "QV_CLASS_Video:16");
    ASSERT_FALSE(HasFailure());
    const uint32_t wndA = View(*alice), wndB = View(*bob);
    ASSERT_NE(wndA, 0u) << alice->Tail();
    ASSERT_NE(wndB, 0u) << bob->Tail();
    alice->Send("ObjectAdd bob QV_CLASS_Peer");
    bob->Send("ObjectAdd alice QV_CLASS_Peer");
    // Flag 0x10: event 40 every second.
    ASSERT_EQ(Call(*alice, "ObjectAdd cam QV_CLASS_Video bob 16"), "1") << alice->Tail();
    ASSERT_EQ(Call(*bob, "ObjectAdd cam QV_CLASS_Video alice 16"), "1") << bob->Tail();
    ASSERT_TRUE(bob->SendNow("Answer none"));

    const size_t seenA = alice->Count(), seenB = bob->Count();
    ASSERT_TRUE(Request(*alice,
                        "ObjectRequest cam 32 open " + std::string(kVideoOpen) + Wnd(0, 0, wndA),
                        kMessageMs))
        << alice->Tail();
    Line ask;
    ASSERT_TRUE(
        bob->Await(std::regex("^OnExtRequest object=cam method=32 .*handle=[0-9]+ peer=alice "),
                   kMessageMs, &ask, seenB))
        << alice->Tail() << bob->Tail();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ask.text, m, std::regex(" handle=([0-9]+) ")));
    bob->Send("ObjectExtReply cam 0 " + m[1].str() + " " + kVideoOpen + Wnd(0, 0, wndB));
    Line opened;
    ASSERT_TRUE(alice->Await(std::regex("^OnReply object=cam error=0 .*param=open$"), kMessageMs,
                             &opened, seenA))
        << alice->Tail() << bob->Tail();
    const size_t openedAt = alice->Count();
    const auto openTime = Clock::now();

    // The picture both ways.
    double firstB = 0;
    double worstB = 0;
    const QVCallShot atB = LivePicture(*bob, wndB, 0, &firstB, &worstB);
    ASSERT_TRUE(atB.ok) << "bob's window never showed alice's camera\n" << bob->Tail();
    EXPECT_GE(atB.psnrY, kMinPsnr) << "frame " << atB.frame;
    const QVCallShot atA = LivePicture(*alice, wndA);
    ASSERT_TRUE(atA.ok) << "alice's window never showed bob's camera\n" << alice->Tail();
    EXPECT_GE(atA.psnrY, kMinPsnr) << "frame " << atA.frame;

    // Pause: bob asks alice to stop sending to him. Her Total for bob
    // stands still from her second event on, and his picture freezes.
    size_t mark = alice->Count();
    ASSERT_EQ(Call(*bob, "ObjectRequest cam 39 transfer (Peer){alice}(Local){1}(Remote){0}"), "0")
        << bob->Tail();
    const int64_t pausedAt = NextTotals(*alice, "bob", mark, 2);
    const int64_t stillPaused = NextTotals(*alice, "bob", alice->Count(), 1);
    ASSERT_GE(pausedAt, 0) << alice->Tail();
    EXPECT_EQ(stillPaused, pausedAt) << "alice went on sending while paused";
    const QVCallShot frozen1 = Shot(*bob, wndB);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const QVCallShot frozen2 = Shot(*bob, wndB);
    EXPECT_TRUE(frozen1.ok && frozen2.ok && frozen1.frame == frozen2.frame)
        << frozen1.frame << " then " << frozen2.frame;
    // Resume: Remote 256 resumes as well (any non-zero Remote).
    mark = alice->Count();
    ASSERT_EQ(Call(*bob, "ObjectRequest cam 39 transfer (Peer){alice}(Local){1}(Remote){256}"), "0")
        << bob->Tail();
    const int64_t resumed = NextTotals(*alice, "bob", mark, 2);
    EXPECT_GT(resumed, pausedAt) << alice->Tail();
    const QVCallShot back = LivePicture(*bob, wndB, frozen2.frame);
    EXPECT_TRUE(back.ok && back.psnrY >= kMinPsnr) << "after the resume: " << back.psnrY;

    // A total loss on alice's link until her sends fail, then clear.
    const std::regex failed("Send video failed");
    const std::regex asked("PeerCtlKeyRequest, key frame asked");
    const size_t failedBefore = CountErr(*alice, failed), askedBefore = CountErr(*alice, asked);
    const QVCallShot beforeLoss = Shot(*bob, wndB);
    ASSERT_EQ(lab->Command("impair", {"a1", "loss=99.99"}), 0);
    const auto lossEnd = Clock::now() + std::chrono::seconds(20);
    while (CountErr(*alice, failed) == failedBefore && Clock::now() < lossEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A little longer, so that frames fail in a row.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(lab->Command("impair", {"a1", "clear"}), 0);
    ASSERT_GT(CountErr(*alice, failed), failedBefore) << "no send failed during the loss";
    double recovered = 0;
    const QVCallShot after = LivePicture(*bob, wndB, beforeLoss.frame + 1, &recovered);
    ASSERT_TRUE(after.ok) << "bob's picture did not come back\n" << bob->Tail();
    EXPECT_GE(after.psnrY, kMinPsnr);
    // One request at most for the run; none when the coder's own key frame
    // (every 3 s) came before the queue was under a third full again (the
    // link's resends back off during the loss, so on a loaded machine the
    // queue can stay full that long).
    const size_t keyAsked = CountErr(*alice, asked) - askedBefore;
    EXPECT_LE(keyAsked, 1u) << "key-frame requests after one run of failed sends";
    const int64_t drops = [&] {
        const std::regex re("^OnExtRequest object=cam method=40 data=\\(Peer\\)\\{bob\\}"
                            "\\(Total\\)\\{[0-9]+\\}\\(Drop\\)\\{([0-9]+)\\}");
        int64_t d = -1;
        for (const Line& l : alice->Lines()) {
            std::smatch dm;
            if (std::regex_search(l.text, dm, re))
                d = std::stoll(dm[1].str());
        }
        return d;
    }();
    EXPECT_GT(drops, 0) << "the failed sends count in Drop";

    // Event 40 once a second for bob (the only record): since the open,
    // at least one for every two seconds (the host may batch them on a
    // loaded machine) and at most one a second, with slack at both ends.
    const double span = Seconds(openTime, Clock::now());
    size_t events = 0;
    const std::vector<Line> lines = alice->Lines();
    for (size_t i = openedAt; i < lines.size(); ++i)
        events += lines[i].text.rfind("OnExtRequest object=cam method=40 ", 0) == 0;
    EXPECT_GE(double(events), span / 2 - 1) << span << " s";
    EXPECT_LE(double(events), span + 2) << span << " s";

    // alice hangs up; bob's page hears of it.
    const size_t closedB = bob->Count();
    EXPECT_EQ(Call(*alice, "ObjectRequest cam 33 close"), "0") << alice->Tail();
    EXPECT_TRUE(bob->Await(std::regex("^OnExtRequest object=cam method=33 .*peer=alice "),
                           kMessageMs, nullptr, closedB))
        << bob->Tail();
    Report(Format("video call portrestricted/restricted (VP8 320x240): bob shows alice's camera "
                  "at %.1f dB (median of 5 shots, worst %.1f), alice shows bob's at %.1f dB; ",
                  atB.psnrY, worstB, atA.psnrY) +
           Format("after a total loss on alice's link (%.0f failed sends, ",
                  double(CountErr(*alice, failed) - failedBefore)) +
           Format("%.0f key frame asked) the picture came back %.1f s after the loss ended "
                  "(key-frame interval 3 s), at %.1f dB",
                  double(keyAsked), recovered, after.psnrY));
}

// Group mode: a fifth engine ("own", on s2, no video) owns the group
// "room"; pub (b2) and the viewers v1 (a1), v2 (b1) and v3 (a2) join it
// through their peer objects of the owner, and each opens a Video object
// of the group (pub with the cache catch-up). v1 and v2 join pub, each
// showing pub's camera while pub shows theirs in a view window per viewer;
// v3 joins two seconds later and shows pub's camera too (pub's frames to
// it come from the frame cache until a live key frame).
TEST_F(E2EVideo, GroupPublisherWithThreeViewersOneJoiningLate)
{
    if (!StartLab(
            {"--nat1", "portrestricted", "--nat2", "restricted", "--hosts", "2", "--servers", "2"},
            {"own", "pub", "v1", "v2", "v3"}))
        return;
    constexpr const char* kClasses = "QV_CLASS_Video:16";
    Page* own = VideoPage("s2", "own", "203.0.113.20:6000", kClasses);
    Page* pub = VideoPage("b2", "pub", HostIp("b2", "restricted") + ":6004", kClasses);
    Page* v1 = VideoPage("a1", "v1", HostIp("a1", "portrestricted") + ":6001", kClasses);
    Page* v2 = VideoPage("b1", "v2", HostIp("b1", "restricted") + ":6002", kClasses);
    Page* v3 = VideoPage("a2", "v3", HostIp("a2", "portrestricted") + ":6003", kClasses);
    ASSERT_FALSE(HasFailure());
    const std::vector<Page*> viewers = {v1, v2, v3};
    ASSERT_EQ(Call(*own, "ObjectAdd room QV_CLASS_Group - 7"), "1") << own->Tail();
    for (Page* p : {pub, v1, v2, v3}) {
        ASSERT_EQ(Call(*p, "ObjectAdd own QV_CLASS_Peer"), "1") << p->Tail();
        ASSERT_EQ(Call(*p, "ObjectAdd room QV_CLASS_Group own 3"), "1") << p->Tail();
        // Group mode; pub's with the cache catch-up (0x1 | 0x200).
        ASSERT_EQ(
            Call(*p, "ObjectAdd cam QV_CLASS_Video room " + std::string(p == pub ? "513" : "1")),
            "1")
            << p->Tail();
    }
    ASSERT_TRUE(pub->SendNow("Answer none"));
    ASSERT_EQ(Call(*pub, "ObjectRequest cam 32 open " + std::string(kVideoOpen)), "0")
        << pub->Tail();
    for (Page* v : viewers)
        ASSERT_EQ(Call(*v, "ObjectRequest cam 32 open " + std::string(kVideoOpen)), "0")
            << v->Tail();
    // pub's page answers each join with a view window of its own for that
    // viewer; each viewer shows pub in one view window.
    const uint32_t atPub[3] = {View(*pub, 0, 0), View(*pub, 320, 0), View(*pub, 0, 240)};
    const uint32_t atViewer[3] = {View(*v1), View(*v2), View(*v3)};
    for (size_t k = 0; k < 3; ++k)
        ASSERT_TRUE(atPub[k] && atViewer[k]) << pub->Tail() << viewers[k]->Tail();
    auto join = [&](size_t k) {
        Page* v = viewers[k];
        const size_t seenPub = pub->Count(), seenV = v->Count();
        ASSERT_TRUE(Request(*v, "ObjectRequest cam 35 join (Peer){pub}" + Wnd(0, 0, atViewer[k]),
                            kMessageMs))
            << v->Tail();
        Line ask;
        ASSERT_TRUE(pub->Await(
            std::regex("^OnExtRequest object=cam method=35 .*handle=[0-9]+ peer=" + v->Name() +
                       " "),
            kMessageMs, &ask, seenPub))
            << pub->Tail() << v->Tail() << "kept: " << KeepErr(*pub) << " " << KeepErr(*v);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(ask.text, m, std::regex(" handle=([0-9]+) ")));
        pub->Send("ObjectExtReply cam 0 " + m[1].str() + " (Peer){" + v->Name() + "}" +
                  Wnd(0, 0, atPub[k]));
        ASSERT_TRUE(v->Await(std::regex("^OnReply object=cam error=0 .*param=join$"), kMessageMs,
                             nullptr, seenV))
            << pub->Tail() << v->Tail();
    };
    join(0);
    join(1);
    ASSERT_FALSE(HasFatalFailure());
    std::string line =
        "video group (VP8 320x240, publisher and three viewers; median of 5 shots, worst):";
    for (size_t k = 0; k < 2; ++k) {
        double worst = 0;
        const QVCallShot s = LivePicture(*viewers[k], atViewer[k], 0, nullptr, &worst);
        ASSERT_TRUE(s.ok) << viewers[k]->Name() << " never showed pub's camera\n"
                          << viewers[k]->Tail();
        EXPECT_GE(s.psnrY, kMinPsnr) << viewers[k]->Name();
        line += " " + viewers[k]->Name() + Format(" %.1f dB (%.1f)", s.psnrY, worst);
    }
    // The late viewer: pub's frames to it wait for a key frame, and with
    // the cache catch-up the frames coded before one come from the cache
    // (a debug line each). The video module asks its coder for a key frame
    // when an instance joins a stream already coded, so the live key frame
    // follows within a frame or two and the cached frames before it are
    // few or none: reported, not required.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const std::regex cached("PeerCtlFrmSend, cache frame");
    const size_t cachedBefore = CountErr(*pub, cached);
    join(2);
    ASSERT_FALSE(HasFatalFailure());
    double firstAt = 0;
    const QVCallShot late = LivePicture(*v3, atViewer[2], 0, &firstAt);
    ASSERT_TRUE(late.ok) << "the late viewer never showed pub's camera\n" << v3->Tail();
    EXPECT_GE(late.psnrY, kMinPsnr);
    const size_t cachedFrames = CountErr(*pub, cached) - cachedBefore;
    line += " v3 (late)" +
        Format(" %.1f dB, %.0f cached frames first", late.psnrY, double(cachedFrames));
    // pub shows every viewer in its own part of the page window.
    for (size_t k = 0; k < 3; ++k) {
        const QVCallShot s = LivePicture(*pub, atPub[k]);
        EXPECT_TRUE(s.ok && s.psnrY >= kMinPsnr)
            << "pub's view of " << viewers[k]->Name() << ": " << s.psnrY;
        line += Format(k ? ", %.1f" : "; pub shows them at %.1f", s.psnrY);
    }
    line += " dB";
    // A viewer leaves: pub hears of it (event 36).
    const size_t seenPub = pub->Count();
    EXPECT_EQ(Call(*v1, "ObjectRequest cam 36 leave (Peer){pub}"), "0") << v1->Tail();
    EXPECT_TRUE(pub->Await(std::regex("^OnExtRequest object=cam method=36 .*peer=v1 "), kMessageMs,
                           nullptr, seenPub))
        << pub->Tail();
    for (Page* p : {pub, v1, v2, v3})
        EXPECT_EQ(Call(*p, "ObjectRequest cam 33 close"), "0") << p->Tail();
    Report(line);
}

} // namespace
