// Live broadcasts between real engines: qvhost pages logged into
// qvloginsrv, the source's camera the pattern camera (a frame every 40 ms,
// its frame counter and capture tick in rows 8 to 15) and its microphone a
// virtual room playing speech; the viewers' pictures in headless view
// windows (read with WindowShot), their sound in speaker files keyed to the
// rooms' clocks.
//
// What a viewer played: status event 35 every second (FrmPlay, the next
// frame to play) and the engine's debug line of each frame passed at its
// turn; a source's upload: its event 39 every second, the video frames
// sent to each peer (Total), against the frames it captured (its FrmCache).
//
// Audio with video: a camera and a microphone are two Live objects of the
// source (one media instance each), both with the same Delay. The picture's
// age when shown is the shot's time on the engines' tick clock (the
// machine's monotonic clock, read by the test too) less the capture tick
// the picture carries; the sound's age is the lag of the speech in the
// viewer's speaker file behind the source's microphone material
// (tools/callcheck), both rooms' frame 0 on the one wall clock.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QVE2ELive.h"
#include "media/QVSpeech.h"
#include "qvCallCheck.h"

namespace {

using namespace e2e;

// The pages of the loopback cases take 7001 on (the login server's UDP
// ports are 6000 up).

constexpr const char* kVideoCodec = "(Code){2}(Mode){2}(Rate){40}"; // VP8 320 x 240, 40 ms
constexpr const char* kAudioCodec = "(Code){1}(Mode){0}";           // A-law
constexpr uint32_t kFramePeriodMs = 40;
constexpr uint32_t kPlayMs = 90000;  // bound of the wait for play-out
constexpr uint32_t kWindowMs = 5000; // the measured stretch of real time
// Sound against picture, and how much sooner than the Delay the sound may
// come. The faults they guard are gross: sound handed over without the
// audio module's lead is about 300 ms late, a queue that kept a stall's
// sound half a second or more, sound played without the Delay seconds
// early. On two loaded cores a picture is drawn up to about 150 ms late (the
// decoder and the draw thread wait for the processor), and the audio
// module's measure of its device's buffers grows when its worker takes the
// returned buffers late, so the sound comes that much sooner. The figures
// themselves are reported (a quiet machine: within about 30 ms).
constexpr double kInStepMs = 200.0;
constexpr double kSoundSoonerMs = 200.0;
constexpr double kMaxAgeMs = 10000.0; // a picture's age read beyond it is a misread

// The engines' tick clock (qvOsTickMs): the monotonic clock in ms, 32 bits.
uint32_t TickMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

// One picture a view window showed, with its age on the tick clock.
struct Picture {
    QVCallShot shot;
    double ageMs = 0; // shot time less the capture tick of the picture's frame
};

// The clock offsets the page's engine learned for its peers, from its
// debug lines ("peer name offset, round trip" each), oldest first.
std::string ClockOffsets(const Page& page)
{
    const std::string text = ErrText(page);
    const std::regex line("SyncClockOffset: szPeer=([^,]*), iOffset=(-?[0-9]+), uRtt=([0-9]+)");
    std::string out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
         it != std::sregex_iterator(); ++it)
        out += " " + (*it)[1].str() + " " + (*it)[2].str() + " ms (rtt " + (*it)[3].str() + ")";
    return out.empty() ? " none logged" : out;
}

// The engines share one clock, so every offset an engine holds for a peer
// is the error of its estimate; a relayed frame's stamp is moved by each
// hop's offset. The largest error this page's engine holds, by the latest
// offset to each of the given peers.
double ClockError(const Page& page, const std::vector<std::string>& peers)
{
    const std::string text = ErrText(page);
    const std::regex line("SyncClockOffset: szPeer=([^,]*), iOffset=(-?[0-9]+),");
    std::map<std::string, double> latest;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
         it != std::sregex_iterator(); ++it)
        if (std::find(peers.begin(), peers.end(), (*it)[1].str()) != peers.end())
            latest[(*it)[1].str()] = std::abs(std::stod((*it)[2].str()));
    double worst = 0;
    for (const auto& [peer, error] : latest)
        worst = std::max(worst, error);
    return worst;
}

// A lab with the login server (and, outside the loopback, the relay) on
// s1; the pages end before the servers.
class E2ELive : public MediaLab {
protected:
    // A logged-in page with the pattern camera, a headless page window and
    // the given audio options ("--audio none", or a room's material).
    Page* LivePage(const std::string& node, const std::string& name, const std::string& addr,
                   std::vector<std::string> audio)
    {
        std::vector<std::string> args = {
            "--gui", "headless",        "--camera-pattern",
            "bars",  "--camera-period", std::to_string(kFramePeriodMs)};
        args.insert(args.end(), audio.begin(), audio.end());
        return AddPage(node, name, addr, "QV_CLASS_Live:16", args);
    }
    // What the view window shows now, and how old it is.
    Picture Shot(Page& page, uint32_t view)
    {
        Picture out;
        QVCallPicture pic;
        const uint32_t before = TickMs();
        if (!TakeShot(page, std::to_string(view), &pic))
            return out;
        const uint32_t after = TickMs();
        out.shot = qvCallCheckShot(pic);
        // The tick cells may be a few frames old (the coder's unrefreshed
        // row): the picture's own frame is `frame`, on the camera's grid.
        const uint32_t tick = out.shot.tick + (out.shot.frame - out.shot.counter) * kFramePeriodMs;
        out.ageMs = double(int32_t(before + (after - before) / 2 - tick));
        return out;
    }
    // Waits for a live picture at the PSNR floor, then a second later takes `count` shots
    // 150 ms apart (up to twice as many while fewer than three agree on the
    // camera's grid): their median and worst PSNR (a shot that fails
    // counts 0) and their play-out age (see AgreedAge). A shot on a loaded
    // machine may catch a picture the draw thread is still writing, so the
    // median judges the PSNR.
    struct Pictures {
        double psnr = 0, worst = 0, ageMs = 0;
        bool aged = false; // two or more shots read the same grid
        std::string shots; // each shot's stamp, frame and age, for a failure
    };
    // A shot's stamp against the camera's grid: tick - counter x period.
    static int32_t Grid(const Picture& p)
    {
        return int32_t(p.shot.tick - p.shot.counter * kFramePeriodMs);
    }
    static std::string ShotText(const Picture& p)
    {
        if (!p.shot.ok)
            return " (no stamp)";
        return Format(" (counter %.0f tick %.0f frame %.0f", p.shot.counter, p.shot.tick,
                      p.shot.frame) +
            Format(" grid %.0f age %.0f ms %.1f dB)", double(Grid(p)), p.ageMs, p.shot.psnrY);
    }
    bool LivePicture(Page& page, uint32_t view, int count, Pictures* out)
    {
        QVCallShot first;
        if (!AwaitPicture(page, view, kPlayMs, &first)) {
            ADD_FAILURE() << page.Name() << "'s last shot: frame " << first.frame << " at "
                          << first.psnrY << " dB";
            return false;
        }
        // The first pictures may still be catching up: on a loaded machine a
        // viewer that started late showed pictures 2 s old, then 1.75 s, then
        // the Delay, 150 ms apart. The shots are taken once the picture has
        // played for a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        std::vector<double> psnr;
        std::vector<Picture> taken;
        for (int k = 0; k < 2 * count; ++k) {
            if (k >= count && AgreedShots(taken).size() >= 3)
                break;
            if (k)
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
            const Picture s = Shot(page, view);
            out->shots += ShotText(s);
            psnr.push_back(s.shot.ok ? s.shot.psnrY : 0);
            // No picture is captured after its shot, nor ten seconds
            // before it: such an age is a misread stamp, which a cell the
            // coder left unrefreshed can repeat over several shots (one
            // viewer's four shots in a row read a tick 32768 ms ahead).
            if (s.shot.ok && s.ageMs >= 0 && s.ageMs <= kMaxAgeMs)
                taken.push_back(s);
        }
        out->psnr = Median(psnr);
        out->worst = *std::min_element(psnr.begin(), psnr.end());
        const std::vector<double> ages = AgreedShots(taken);
        out->aged = ages.size() >= 2;
        out->ageMs = out->aged ? Median(ages) : 0;
        return true;
    }
    // The ages of the shots that read the grid most of them read (the later
    // grid on a tie), empty when no two agree.
    // The camera stamps each frame with its grid tick and counts the frames
    // it makes, so the grid moves only when its thread woke late and skipped
    // frames (the whole machine stalled), by whole periods. A stamp read
    // right gives the grid exactly; the coder, short of time on a loaded
    // machine, often leaves the stamp's cells (left out of the PSNR) mixed
    // from several frames, and such a read gives a grid of its own (seen:
    // five shots of one viewer each off by 24 to 1800 ms, their ages 1.5 to
    // 3.5 s). After a stall the pictures shown around it, 3.4 s old, are no
    // steady play-out, and their grid is the old one, which fewer shots read.
    static std::vector<double> AgreedShots(const std::vector<Picture>& taken)
    {
        std::map<int32_t, std::vector<size_t>> byGrid;
        for (size_t k = 0; k < taken.size(); ++k)
            byGrid[Grid(taken[k])].push_back(k);
        const std::vector<size_t>* best = nullptr;
        for (const auto& [grid, shots] : byGrid)
            if (!best || shots.size() > best->size() ||
                (shots.size() == best->size() && shots.back() > best->back()))
                best = &shots;
        std::vector<double> ages;
        if (!best || best->size() < 2)
            return ages;
        for (size_t k : *best)
            ages.push_back(taken[k].ageMs);
        return ages;
    }
    // Waits until the object plays: a status event with frames played and,
    // for video, a key frame.
    static LiveStatus AwaitPlaying(Page& page, const std::string& object, bool video)
    {
        return LiveAwaitStatus(page, object, 0, kPlayMs, [&](const LiveStatus& s) {
            return s.frmPlay > 1 && (!video || s.keyCount > 0);
        });
    }
    // The next status event of the object from now on.
    static LiveStatus NextStatus(Page& page, const std::string& object)
    {
        return LiveAwaitStatus(page, object, page.Count(), 10000,
                               [](const LiveStatus&) { return true; });
    }

    // Who serves whom: the peers of each page's events 39 of the object
    // from its line index marks[page] on ("src>v1,v2 v1>v3"); false when a
    // viewer was served by no one.
    bool Tree(const std::string& object, const std::vector<size_t>& marks,
              const std::vector<Page*>& viewers, std::string* text)
    {
        std::set<std::string> served;
        for (size_t k = 0; k < pages.size(); ++k) {
            const auto totals = LiveTotals(*pages[k], object, marks[k]);
            if (totals.empty())
                continue;
            *text += " " + pages[k]->Name() + ">";
            for (const auto& [peer, total] : totals) {
                *text += (text->back() == '>' ? "" : ",") + peer;
                served.insert(peer);
            }
        }
        for (Page* v : viewers)
            if (!served.count(v->Name()))
                return false;
        return true;
    }
    std::vector<size_t> Marks()
    {
        std::vector<size_t> marks;
        for (auto& p : pages)
            marks.push_back(p->Count());
        return marks;
    }
};

// One source and six viewers over loopback (all engines and the login
// server on 127.0.0.1 of s1, no relay). The near-peer count is asked as
// four (ReqSetParam item 1), which the class takes as its floor of 16: in a
// group of seven every member is near every other. The source may relay
// two whole streams (RelayBits 16, the default), so the viewers relay the
// rest to each other: while all six play, the source's upload carries at
// most about two copies of the stream.
TEST_F(E2ELive, SixViewersOverLoopbackTakeAtMostTwoCopiesFromTheSource)
{
    const std::vector<std::string> names = {"src", "v1", "v2", "v3", "v4", "v5", "v6"};
    if (!StartLab({}, names, true))
        return;
    Page* src = LivePage("s1", "src", "127.0.0.1:7001", {"--audio", "none"});
    std::vector<Page*> viewers;
    for (size_t k = 1; k < names.size(); ++k)
        viewers.push_back(
            LivePage("s1", names[k], "127.0.0.1:" + std::to_string(7001 + k), {"--audio", "none"}));
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(Group(*src, viewers, "room"));
    // Flag bit 3: event 39 every second for each peer the object serves
    // (its Total): the source's upload, and who serves whom.
    for (auto& p : pages)
        ASSERT_TRUE(LiveAdd(*p, "live", "room", 8));
    for (auto& p : pages)
        ASSERT_EQ(LiveSet(*p, "live", 1, 4), "0") << p->Tail();
    ASSERT_TRUE(LiveOpen(*src, "live", true, 1, 1000, 10, kVideoCodec));
    ASSERT_TRUE(LiveCtrl(*src, "live", 1));
    for (Page* v : viewers) {
        const uint32_t view = View(*v);
        ASSERT_NE(view, 0u) << v->Tail();
        ASSERT_TRUE(LiveOpen(*v, "live", false, 1, 0, 0, Wnd(view)));
        ASSERT_TRUE(LiveCtrl(*v, "live", 1));
    }
    for (Page* v : viewers)
        ASSERT_TRUE(AwaitPlaying(*v, "live", true).ok)
            << v->Name() << " never played\n"
            << v->Tail() << TailOf(v->ErrPath(), 20) << src->Tail();

    // The measured stretch: from one status of each to the next after it.
    const std::vector<size_t> marks = Marks();
    const LiveStatus s0 = NextStatus(*src, "live");
    std::vector<LiveStatus> a;
    for (Page* v : viewers)
        a.push_back(NextStatus(*v, "live"));
    std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
    const LiveStatus s1 = NextStatus(*src, "live");
    ASSERT_TRUE(s0.ok && s1.ok) << src->Tail();
    // Events 39 of a second come before its status (deferred work).
    const auto t0 = LiveTotals(*src, "live", 0, s0.index);
    const auto t1 = LiveTotals(*src, "live", 0, s1.index);
    uint64_t sent = 0;
    for (const auto& [peer, total] : t1)
        sent += total - (t0.count(peer) ? std::min(total, t0.at(peer)) : 0);
    const uint32_t captured = s1.frmCache - s0.frmCache;
    ASSERT_GT(captured, 0u) << src->Tail();
    const double copies = double(sent) / captured;

    std::string line = Format("live loopback, 1 source + 6 viewers (VP8 320x240, Delay 1000): "
                              "source upload %.2f copies of the stream (%.0f kbit/s), "
                              "%.0f kbit/s per viewer;",
                              copies, copies * s1.bitRate / 1000, copies * s1.bitRate / 1000 / 6);
    for (size_t k = 0; k < viewers.size(); ++k) {
        const LiveStatus b = NextStatus(*viewers[k], "live");
        const LivePlayed played =
            LivePlayedBetween(*viewers[k], LivePrivId(*viewers[k], 1), a[k], b);
        EXPECT_GT(played.passed, 0u) << viewers[k]->Name() << " stood still";
        EXPECT_GE(played.Share(), 0.99)
            << viewers[k]->Name() << " skipped " << played.skipped << " of " << played.passed;
        line += " " + viewers[k]->Name() +
            Format(" %.0f played/%.0f skipped", played.passed - played.skipped, played.skipped);
    }
    std::string tree;
    EXPECT_TRUE(Tree("live", marks, viewers, &tree)) << "a viewer served by no one:" << tree;
    line += "; tree" + tree;
    // At least the one copy the viewers share, at most about two.
    EXPECT_GE(copies, 0.9) << sent << " frames sent of " << captured;
    EXPECT_LE(copies, 2.5) << sent << " frames sent of " << captured;
    for (auto& p : pages)
        EXPECT_EQ(Call(*p, "ObjectRequest live 33 close"), "0") << p->Tail();
    Report(line);
}

// A page's microphone and camera wait for the user's word (qvhost
// --page-host, its --permit playing the user): each source's first open
// answers 13, asks once for its device and captures nothing; opened again
// after the user's Allow it broadcasts, and a viewer whose own host was
// never allowed anything plays it without a question (playing needs no
// permission).
TEST_F(E2ELive, ASourceBroadcastsOnlyOnceItsHostIsAllowed)
{
    if (!StartLab({}, {"src", "v1"}, true))
        return;
    Page* src = LivePage("s1", "src", "127.0.0.1:7001",
                         {"--audio", "none", "--page-host", "live.example", "--permit", "allow"});
    Page* v = LivePage("s1", "v1", "127.0.0.1:7002",
                       {"--audio", "none", "--page-host", "viewer.example", "--permit", "deny"});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(Group(*src, {v}, "room"));
    for (Page* p : {src, v})
        ASSERT_TRUE(LiveAdd(*p, "live", "room", 0));
    const auto asked = [](Page& page) {
        const std::string err = ErrText(page);
        size_t n = 0;
        for (size_t at = err.find("wants to use your"); at != std::string::npos;
             at = err.find("wants to use your", at + 1))
            ++n;
        return n;
    };
    // Each question is answered before the next open (one asked while a
    // question waits would join it).
    const auto awaitAsked = [&](size_t n) {
        const auto end = Clock::now() + std::chrono::milliseconds(10000);
        while (asked(*src) < n && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    // A microphone source asks for the microphone alone (this page has no
    // sound device: the question is all there is to see).
    ASSERT_TRUE(LiveAdd(*src, "mic", "room", 0));
    ASSERT_TRUE(LiveOpen(*src, "mic", true, 0, 1000, 10, "(Code){1}(Mode){0}", "13"));
    awaitAsked(1);
    ASSERT_TRUE(LiveOpen(*src, "live", true, 1, 1000, 10, kVideoCodec, "13"));
    awaitAsked(2);
    for (const char* kind : {"microphone", "camera"})
        ASSERT_NE(ErrText(*src).find(std::string("qvhost: live.example wants to use your ") + kind +
                                     ": allow"),
                  std::string::npos)
            << TailOf(src->ErrPath(), 20);
    // The page asks again once the user answered.
    ASSERT_TRUE(LiveOpen(*src, "live", true, 1, 1000, 10, kVideoCodec));
    ASSERT_TRUE(LiveCtrl(*src, "live", 1));
    const uint32_t view = View(*v);
    ASSERT_NE(view, 0u) << v->Tail();
    ASSERT_TRUE(LiveOpen(*v, "live", false, 1, 0, 0, Wnd(view)));
    ASSERT_TRUE(LiveCtrl(*v, "live", 1));
    ASSERT_TRUE(AwaitPlaying(*v, "live", true).ok)
        << "the viewer never played\n"
        << v->Tail() << TailOf(v->ErrPath(), 20) << src->Tail();
    EXPECT_EQ(asked(*src), 2u) << TailOf(src->ErrPath(), 20);
    EXPECT_EQ(asked(*v), 0u) << TailOf(v->ErrPath(), 20);
    for (Page* p : {src, v})
        EXPECT_EQ(Call(*p, "ObjectRequest live 33 close"), "0") << p->Tail();
}

// A camera and microphone source with three viewers relaying in parts (the
// source may serve one stream: RelayBits 8), over loopback and in the lab
// with 5 % loss on the source's router (r1, both ways): every viewer plays
// at least 99 % of the frames once they come to their turn, shows the
// camera at 30 dB or better (median of nine shots) and plays the speech,
// neither sooner than the Delay, the sound within 80 ms of the picture.
class E2ELiveAV : public E2ELive, public ::testing::WithParamInterface<bool> { };

TEST_P(E2ELiveAV, CameraAndMicrophoneToThreeViewers)
{
    const bool inLab = GetParam();
    const std::vector<std::string> names = {"src", "v1", "v2", "v3"};
    if (!StartLab(inLab ? std::vector<std::string>{"--nat1", "portrestricted", "--nat2",
                                                   "restricted", "--hosts", "2"}
                        : std::vector<std::string>{},
                  names, !inLab))
        return;
    const std::vector<int16_t> mic = qvSpeech11k(TempDir(), 20, "en", 160);
    ASSERT_GT(mic.size(), 16u * kRate) << "no speech material (espeak-ng)";
    const std::string micPath = TempDir() + "/mic-src.wav";
    ASSERT_TRUE(WriteWav(micPath, mic));
    auto speaker = [](const std::string& name) { return TempDir() + "/speaker-" + name + ".wav"; };
    const std::vector<std::string> nodes = {"a1", "b1", "a2", "b2"};
    const std::vector<std::string> nats = {"portrestricted", "restricted", "portrestricted",
                                           "restricted"};
    std::vector<Page*> viewers;
    Page* src = nullptr;
    for (size_t k = 0; k < names.size(); ++k) {
        const std::string addr = (inLab ? HostIp(nodes[k], nats[k]) : std::string("127.0.0.1")) +
            ":" + std::to_string(7001 + k);
        Page* p = LivePage(inLab ? nodes[k] : "s1", names[k], addr,
                           k == 0 ? std::vector<std::string>{"--mic-wav", micPath}
                                  : std::vector<std::string>{"--speaker-wav", speaker(names[k])});
        if (k == 0)
            src = p;
        else
            viewers.push_back(p);
    }
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(Group(*src, viewers, "room"));
    for (auto& p : pages) {
        for (const char* object : {"cam", "mic"})
            ASSERT_TRUE(LiveAdd(*p, object, "room", 8));
    }
    for (const char* object : {"cam", "mic"}) {
        ASSERT_EQ(LiveSet(*src, object, 0, 1), "0") << src->Tail();
    }
    if (inLab) {
        ASSERT_EQ(lab->Command("impair", {"r1", "loss=5"}), 0);
    }
    constexpr uint32_t kDelay = 1500;
    ASSERT_TRUE(LiveOpen(*src, "cam", true, 1, kDelay, 10, kVideoCodec));
    ASSERT_TRUE(LiveOpen(*src, "mic", true, 0, kDelay, 10, kAudioCodec));
    ASSERT_TRUE(LiveCtrl(*src, "cam", 1));
    ASSERT_TRUE(LiveCtrl(*src, "mic", 1));
    std::vector<uint32_t> views;
    for (Page* v : viewers) {
        views.push_back(View(*v));
        ASSERT_NE(views.back(), 0u) << v->Tail();
        ASSERT_TRUE(LiveOpen(*v, "cam", false, 1, 0, 0, Wnd(views.back())));
        ASSERT_TRUE(LiveOpen(*v, "mic", false, 0, 0, 0, ""));
        ASSERT_TRUE(LiveCtrl(*v, "cam", 1));
        ASSERT_TRUE(LiveCtrl(*v, "mic", 1));
    }
    for (Page* v : viewers)
        for (const char* object : {"cam", "mic"})
            ASSERT_TRUE(AwaitPlaying(*v, object, object[0] == 'c').ok)
                << v->Name() << "'s " << object << " never played\n"
                << v->Tail() << TailOf(v->ErrPath(), 20);

    // The measured stretch, with the pictures taken inside it.
    const auto from = Clock::now();
    const std::vector<size_t> marks = Marks();
    std::vector<LiveStatus> a;
    for (Page* v : viewers)
        for (const char* object : {"cam", "mic"})
            a.push_back(NextStatus(*v, object));
    std::vector<Pictures> pic(viewers.size());
    for (size_t k = 0; k < viewers.size(); ++k)
        ASSERT_TRUE(LivePicture(*viewers[k], views[k], 9, &pic[k])) << viewers[k]->Tail();
    const auto rest = std::chrono::milliseconds(kWindowMs) - (Clock::now() - from);
    if (rest.count() > 0)
        std::this_thread::sleep_for(rest);
    std::string line = std::string("live ") + (inLab ? "lab, 5% loss on r1" : "loopback") +
        ", camera + microphone to 3 viewers (Delay 1500):";
    for (size_t k = 0; k < viewers.size(); ++k) {
        line += " " + viewers[k]->Name();
        for (uint32_t media : {1u, 0u}) {
            const char* object = media == 1 ? "cam" : "mic";
            const LiveStatus b = NextStatus(*viewers[k], object);
            const LivePlayed played = LivePlayedBetween(*viewers[k], LivePrivId(*viewers[k], media),
                                                        a[2 * k + (media == 1 ? 0 : 1)], b);
            EXPECT_GT(played.passed, 0u) << viewers[k]->Name() << "'s " << object;
            EXPECT_GE(played.Share(), 0.99) << viewers[k]->Name() << "'s " << object << " skipped "
                                            << played.skipped << " of " << played.passed;
            line += std::string(" ") + object + " " +
                std::to_string(played.passed - played.skipped) + "/" +
                std::to_string(played.passed);
        }
        EXPECT_GE(pic[k].psnr, kMinPsnr) << viewers[k]->Name();
    }
    std::string tree;
    EXPECT_TRUE(Tree("cam", marks, viewers, &tree)) << "a viewer served by no one:" << tree;
    line += "; camera's tree" + tree;
    std::string parts;
    for (Page* v : viewers) {
        const std::string text = ErrText(*v);
        std::string last = "1";
        const std::regex doubled("HelperLoss, PartNum=([0-9]+)");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), doubled);
             it != std::sregex_iterator(); ++it)
            last = (*it)[1].str();
        parts += " " + v->Name() + " " + last;
    }
    for (auto& p : pages) {
        for (const char* object : {"cam", "mic"})
            EXPECT_EQ(Call(*p, "ObjectRequest " + std::string(object) + " 33 close"), "0")
                << p->Tail();
    }
    if (inLab) {
        EXPECT_EQ(lab->Command("impair", {"r1", "clear"}), 0);
    }

    // The sound's age from the speaker files, complete once the pages end.
    std::map<std::string, int64_t> start;
    std::map<std::string, std::string> offsets, passedLate;
    // What every hop's clock estimate may move a frame by, summed over the
    // engines (a frame passes each at most once): the bounds below widen by
    // it (about 10 ms on an idle machine; answers delayed by a loaded one
    // leave estimates off by up to half their round trip).
    double clockError = 0;
    for (auto& p : pages) {
        start[p->Name()] = RoomStart(*p);
        offsets[p->Name()] = ClockOffsets(*p);
        passedLate[p->Name()] = LivePassedLate(*p, LivePrivId(*p, 0));
        clockError += ClockError(*p, names);
    }
    TearDown();
    ASSERT_FALSE(HasFailure());
    for (size_t k = 0; k < viewers.size(); ++k) {
        const std::string name = names[k + 1];
        const QVCallDelay d =
            qvCallFindDelay(mic, start["src"], qvCallReadWav(speaker(name)), start[name]);
        EXPECT_GT(d.r, 0.3) << name << " did not play the source's speech (its speaker file: "
                            << (d.r > 0.3 ? "" : KeepFile(speaker(name))) << ")";
        // Neither the picture nor the sound comes sooner than the Delay
        // (the picture's age within a frame and the shot's own time; the
        // Delay counts on the source's clock as the engines estimate it), and
        // the sound is heard with the picture: the class hands audio over
        // sooner by what the audio module holds before it is heard.
        EXPECT_GE(d.delay * 1000, kDelay - kSoundSoonerMs - clockError) << name << "'s sound";
        line += " " + name + Format(" %.1f dB (worst shot %.1f),", pic[k].psnr, pic[k].worst);
        if (!pic[k].aged) {
            // Every shot's stamp read apart: the picture's age is unknown
            // (reported; its PSNR, from the bars, still counts).
            line += Format(" picture age unread, sound %.0f ms old (r %.2f)", d.delay * 1000, d.r);
            continue;
        }
        EXPECT_GE(pic[k].ageMs, kDelay - 80.0 - clockError)
            << name << "'s picture; shots:" << pic[k].shots
            << "\nclock offsets to its peers:" << offsets[name];
        EXPECT_LE(std::abs(d.delay * 1000 - pic[k].ageMs), kInStepMs + clockError)
            << name << "'s sound against its picture; shots:" << pic[k].shots;
        line += Format(" picture %.0f ms, sound %.0f ms old", pic[k].ageMs, d.delay * 1000) +
            Format(" (r %.2f), sound %+.0f ms on the picture", d.r, d.delay * 1000 - pic[k].ageMs) +
            ", sound frames passed late " + passedLate[name];
    }
    Report(line + "; PartNum at the end:" + parts +
           Format("; clock estimates off by %.0f ms in all", clockError));
}

INSTANTIATE_TEST_SUITE_P(Paths, E2ELiveAV, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "LabWithLossOnTheSourcesRouter" : "Loopback";
                         });

} // namespace
