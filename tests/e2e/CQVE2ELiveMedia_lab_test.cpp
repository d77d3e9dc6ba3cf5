// A live broadcast of a media file between real engines: qvhost pages
// logged into qvloginsrv, all on 127.0.0.1 of one lab host (its own
// loopback). alice's Live object plays a file the test writes first (the
// pattern camera's pictures, coded as MJPEG by the ffmpeg program, with
// silence and a 40 ms beep of 1 kHz every 2 s as PCM, or 640 x 480 at 20
// frames a second with a hum and a beep every second as A-law); bob, carol
// and dave view it in headless view windows and hear it on their speakers.
//
// The play position a viewer reports (event 35, FrmPlay) is, for a media
// file, the file's frame number of the last frame it played; the pattern's
// cells carry the file's frame number too, so a window shot (or a
// snapshot) tells which frame is shown and its PSNR against the pattern
// frame of that number (tools/callcheck).
//
// Sound against picture: every picture is a marker (its frame number) and
// every beep one (it starts a frame's 40 ms). Shots of a viewer's window
// taken at known instants of the wall clock bound the instant its file
// time 0 was shown (a shot between two instants that shows frame n was
// taken while frame n was up: after it was drawn and before frame n + 1
// was); each beep in its speaker file (keyed to its room's clock, whose
// frame 0 qvhost gives on the wall clock) is heard at an instant whose
// distance from that, less the beep's own file time, is how much later
// than its picture the sound comes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "QVE2EMedia.h"
#include "QVTestFiles.h"
#include "qvCallCheck.h"

namespace {

using namespace e2e;

constexpr const char* kClasses = "QV_CLASS_Live:16";
// The file: 320 x 240 at 25 frames a second for 24 s (room for every step
// of the broadcast case on a loaded machine); a beep starts at 1 s and
// every 2 s after (frames 25, 75, ...).
constexpr uint32_t kFrames = 600;
constexpr uint32_t kPeriodMs = 40;
constexpr uint32_t kFirstBeepMs = 1000;
constexpr uint32_t kBeepEveryMs = 2000;
constexpr uint32_t kBeepMs = 40;
// Sound and picture of a viewer in step within this (the median of its
// beeps; the shots' own bounds add their width, up to a frame, so 340 or
// 350 ms in all). The fault it guards put the sound 400 ms and more
// behind. A loaded machine draws pictures late, which puts the sound ahead:
// with three runs of the test command on the machine a viewer's median
// came to -241 ms (beeps -161 to -290, the shots bounding its pictures'
// time only to +-222 ms), so the bound lies between that and the fault.
// The case prints the figures (within 50 ms on a quiet machine).
constexpr double kInStepMs = 300.0;
// How far the sound may move against its pictures at a stall of the sound
// device (the median of the last beeps before it against that of the
// beeps after): the fault it guards moved it by what the device or a late
// step kept, for good (190 to 280 ms of the case's 300 ms stall); with
// every core busy the medians alone differ by up to about 100 ms, so the
// bound lies between. Only the last beeps before the stall count: on a busy
// machine the viewers' first pictures are drawn late and catch up over a
// few seconds (a viewer's offset went from -290 to -150 ms before any
// stall), which is no step of the stall's and no fault of the file's.
constexpr double kGrowMs = 150.0;
constexpr size_t kBeepsBeforeStall = 3;
constexpr uint32_t kDelayMs = 1000;
// Bounds of the waits for the broadcast's events (sanitizer builds on a
// shared machine).
constexpr uint32_t kPlayMs = 30000;

// What a broadcast's file holds: the pattern's first `frames` pictures at
// a size and frame period (MJPEG) and, as long, sound (11025 Hz, mono, PCM
// or A-law): silence or a quiet hum (300 Hz at 1500, below the beeps'
// threshold), with a 40 ms beep of 1 kHz at 8000 from firstBeepMs on every
// beepEveryMs.
struct Material {
    uint32_t width = 320, height = 240, periodMs = kPeriodMs, frames = kFrames;
    bool alaw = false, hum = false;
    uint32_t firstBeepMs = kFirstBeepMs, beepEveryMs = kBeepEveryMs;
};

// The broadcast's material at path, in AVI.
bool WriteMaterial(const std::string& path, const Material& m, std::string* why)
{
    const std::string raw = path + ".rgb";
    if (!qvCallWritePatternRaw(raw, m.width, m.height, m.frames, m.periodMs)) {
        *why = "cannot write " + raw;
        return false;
    }
    const std::string pcm = path + ".pcm";
    std::vector<int16_t> sound(size_t(m.frames) * m.periodMs * kRate / 1000, 0);
    for (size_t i = 0; m.hum && i < sound.size(); ++i)
        sound[i] = int16_t(std::lround(1500 * std::sin(2 * M_PI * 300 * double(i) / kRate)));
    for (uint32_t at = m.firstBeepMs; at + kBeepMs <= m.frames * m.periodMs; at += m.beepEveryMs)
        for (uint32_t i = 0; i < kBeepMs * kRate / 1000; ++i)
            sound[size_t(at) * kRate / 1000 + i] =
                int16_t(std::lround(8000 * std::sin(2 * M_PI * 1000 * i / kRate)));
    std::ofstream(pcm, std::ios::binary)
        .write(reinterpret_cast<const char*>(sound.data()), std::streamsize(sound.size() * 2));
    int status = 0;
    const std::string size = std::to_string(m.width) + "x" + std::to_string(m.height);
    *why = qvTestShell("ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt rgb24 -s " + size +
                           " -r " + std::to_string(1000 / m.periodMs) + " -i '" + raw +
                           "' -f s16le -ar 11025 -ac 1 -i '" + pcm +
                           "' -c:v mjpeg -q:v 3 -pix_fmt yuvj420p -c:a " +
                           (m.alaw ? "pcm_alaw" : "pcm_s16le") + " -ac 1 -ar 11025 '" + path + "'",
                       &status);
    std::remove(raw.c_str());
    std::remove(pcm.c_str());
    return status == 0;
}

// The wall clock in microseconds (the clock of qvhost's room start notice).
int64_t WallUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A shot of a viewer's window: the frame it showed and the wall-clock
// instants (us) before and after the shot was taken.
struct Seen {
    int64_t before = 0, after = 0;
    uint32_t frame = 0;
};

// Where a viewer's file time 0 was shown on the wall clock (us), from its
// shots: each shot of frame n between instants b and a bounds it to
// [b - (n + 1) x period, a - n x period]. The middle of the bounds all
// shots share, and their half-width; with no common bound (a draw late by
// more than the shots' spread) the median of the shots' middles and a
// frame.
void PictureZero(const std::vector<Seen>& seen, double* zeroUs, double* widthUs,
                 uint32_t periodMs = kPeriodMs)
{
    const double period = periodMs * 1000.0;
    double lo = -1e300, hi = 1e300;
    std::vector<double> mids;
    for (const Seen& s : seen) {
        const double l = double(s.before) - (s.frame + 1) * period;
        const double h = double(s.after) - s.frame * period;
        lo = std::max(lo, l);
        hi = std::min(hi, h);
        mids.push_back((l + h) / 2);
    }
    if (lo <= hi) {
        *zeroUs = (lo + hi) / 2;
        *widthUs = (hi - lo) / 2;
    } else {
        *zeroUs = Median(mids);
        *widthUs = period;
    }
}

// Whether every viewer has at least `count` shots that read a frame.
bool EachHasShots(std::map<Page*, std::vector<Seen>>& seen, const std::vector<Page*>& viewers,
                  size_t count)
{
    for (Page* v : viewers)
        if (seen[v].size() < count)
            return false;
    return true;
}

// The instants (us, wall clock) at which beeps start in a speaker file
// whose room frame 0 was at startUs: a loud sample after 200 ms of quiet.
std::vector<double> BeepsHeard(const std::string& path, int64_t startUs)
{
    const std::vector<int16_t> s = ReadSpeaker(path);
    std::vector<double> at;
    int64_t lastLoud = -int64_t(kRate);
    for (size_t j = 0; j < s.size(); ++j) {
        if (s[j] <= 3000 && s[j] >= -3000)
            continue;
        if (int64_t(j) - lastLoud >= int64_t(kRate) / 5)
            at.push_back(double(startUs) + double(j) * 1e6 / kRate);
        lastLoud = int64_t(j);
    }
    return at;
}

// One event 35 of a Live object.
struct Status {
    bool ok = false;
    uint32_t play = 0, cache = 0, total = 0;
    Clock::time_point at;
};

// The login server on 127.0.0.1 of s1 (StartLoopback); the pages end
// before it.
class E2ELiveMedia : public MediaLab {
protected:
    // A logged-in page on s1's loopback with a headless page window and a
    // virtual room (its speakers go to a file).
    Page* LivePage(const std::string& name, uint32_t port)
    {
        return AddPage("s1", name, "127.0.0.1:" + std::to_string(port), kClasses,
                       {"--gui", "headless", "--speaker-wav", SpeakerPath(name)});
    }
    // The first event 35 of the object "show" from line index from on whose
    // play position satisfies ok, waiting up to ms; ok false at the bound.
    template <typename Pred>
    static Status AwaitStatus(Page& page, size_t from, uint32_t ms, Pred ok)
    {
        static const std::regex re("^OnExtRequest object=show method=35 data=\\(BitRate\\)\\{[0-9]+"
                                   "\\}\\(FrmRate\\)\\{[0-9]+\\}\\(FrmPlay\\)\\{([0-9]+)\\}\\("
                                   "FrmCache\\)\\{([0-9]+)\\}\\(FrmTotal\\)\\{([0-9]+)\\}");
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        size_t at = from;
        for (;;) {
            const std::vector<Line> lines = page.Lines();
            for (; at < lines.size(); ++at) {
                std::smatch m;
                if (!std::regex_search(lines[at].text, m, re))
                    continue;
                Status s{true, uint32_t(std::stoul(m[1].str())), uint32_t(std::stoul(m[2].str())),
                         uint32_t(std::stoul(m[3].str())), lines[at].at};
                if (ok(s))
                    return s;
            }
            if (Clock::now() > end || !page.Running())
                return Status{};
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // The case's pages: alice on port 6001, the viewers bob, carol and dave
    // on the next ports; false when one did not start or log in.
    bool LivePages(Page** alice, std::vector<Page*>* viewers)
    {
        *alice = LivePage("alice", 6001);
        for (const char* name : {"bob", "carol", "dave"})
            viewers->push_back(LivePage(name, 6002 + uint32_t(viewers->size())));
        return !HasFailure();
    }
    // The next event 35 after line index from.
    static Status NextStatus(Page& page, size_t from)
    {
        return AwaitStatus(page, from, 10000, [](const Status&) { return true; });
    }
    // alice broadcasts file to the viewers in the group "room" (alice owns
    // it and is a member; the viewers join through their peer objects of
    // alice): each page adds the Live object "show" and each viewer a view
    // window of w x h; the source opens the file and starts sending, then
    // each viewer opens, asks it for its init set and plays (a viewer writes
    // what it receives to its media only once its page starts playing).
    // The source's first status, the viewers' windows and their line
    // counts before their opens.
    void Broadcast(Page& alice, const std::vector<Page*>& viewers, const std::string& file,
                   uint32_t w, uint32_t h, Status* atSource, std::map<Page*, uint32_t>* view,
                   std::map<Page*, size_t>* opened)
    {
        ASSERT_TRUE(Group(alice, viewers, "room"));
        const std::string size = std::to_string(w) + " " + std::to_string(h);
        ASSERT_EQ(Call(alice, "ObjectAdd show QV_CLASS_Live room 0"), "1") << alice.Tail();
        for (Page* v : viewers) {
            ASSERT_EQ(Call(*v, "ObjectAdd show QV_CLASS_Live room 0"), "1") << v->Tail();
            const std::string got = Call(*v, "ViewWindow 0 0 " + size);
            ASSERT_FALSE(got.empty() || got == "0") << v->Tail();
            (*view)[v] = uint32_t(std::stoul(got));
        }
        const size_t seen = alice.Count();
        ASSERT_EQ(Call(alice,
                       "ObjectRequest show 32 open (Source){1}(Media){2}(Delay){" +
                           std::to_string(kDelayMs) +
                           "}(CacheSize){0}(MaxPart){1}(TimerVal){1}(Param){(Path){" + file + "}}"),
                  "0")
            << alice.Tail();
        *atSource = NextStatus(alice, seen);
        ASSERT_TRUE(atSource->ok) << "the source did not open the file\n" << alice.Tail();
        ASSERT_EQ(Call(alice, "ObjectRequest show 34 start (Action){1}(Param){0}"), "0")
            << alice.Tail();
        for (Page* v : viewers) {
            (*opened)[v] = v->Count();
            const std::string wnd = "(Wnd){(PosX){0}(PosY){0}(SizeX){" + std::to_string(w) +
                "}(SizeY){" + std::to_string(h) + "}(Handle){" + std::to_string((*view)[v]) + "}}";
            ASSERT_EQ(Call(*v,
                           "ObjectRequest show 32 open (Source){0}(Media){2}(Delay){0}(CacheSize){"
                           "0}(MaxPart){8}(TimerVal){1}(Param){" +
                               wnd + "}"),
                      "0")
                << v->Tail();
            ASSERT_EQ(Call(*v, "ObjectRequest show 34 play (Action){1}(Param){0}"), "0")
                << v->Tail();
        }
    }
    // Waits for the reply of a request tagged `tag` from line index from
    // on: its error, or -1 when none came.
    static int AwaitReply(Page& page, const std::string& tag, size_t from, Line* out)
    {
        Line got;
        if (!page.Await(std::regex("^OnReply object=show error=-?[0-9]+ .*param=" + tag + "$"),
                        kPlayMs, &got, from))
            return -1;
        if (out)
            *out = got;
        std::smatch m;
        std::regex_search(got.text, m, std::regex("error=(-?[0-9]+)"));
        return std::stoi(m[1].str());
    }
};

// alice broadcasts the file to bob, carol and dave in the group "room"
// (alice owns it and is a member; the viewers join through their peer
// objects of alice). Every viewer plays it, hears every beep and shows
// each beep's picture within the bound of its sound; bob records three
// seconds of what he plays and takes a snapshot of it; a pause stops the
// play positions and pictures, a resume moves them on; a seek moves the
// viewers' play positions and pictures there (halfway to the end, or back
// when the earlier steps took most of the file); at the file's end all
// report the whole file played. (A seek to a fixed 80 % came, on a loaded
// machine, after the file had ended: the viewers replayed its last fifth
// while still reporting the end.)
TEST_F(E2ELiveMedia, FileBroadcastPlaysPausesSeeksRecordsAndEnds)
{
    if (!StartLoopback({"alice", "bob", "carol", "dave"}))
        return;
    Page* alice = nullptr;
    std::vector<Page*> viewers;
    ASSERT_TRUE(LivePages(&alice, &viewers));
    Page *bob = viewers[0], *carol = viewers[1], *dave = viewers[2];
    const std::string file = alice->Sandbox() + "/show.avi";
    std::string why;
    ASSERT_TRUE(WriteMaterial(file, Material{}, &why)) << why;

    std::map<Page*, uint32_t> view;
    std::map<Page*, size_t> opened;
    Status atSource;
    Broadcast(*alice, viewers, file, 320, 240, &atSource, &view, &opened);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(atSource.total, kFrames);

    // Both play: their play positions move on and their windows show the
    // file's pictures.
    std::string report =
        "live media file (MJPEG 320x240, PCM beeps, delay 1000 ms) to 3 viewers on loopback:";
    for (Page* v : viewers) {
        const Status s = AwaitStatus(*v, opened[v], kPlayMs, [](const Status& st) {
            return st.play > 0 && st.play < kFrames;
        });
        ASSERT_TRUE(s.ok) << v->Name() << " plays nothing\n" << alice->Tail() << v->Tail();
        EXPECT_EQ(s.total, kFrames);
        const Status later = AwaitStatus(*v, v->Count(), 10000,
                                         [&](const Status& st) { return st.play >= s.play + 10; });
        EXPECT_TRUE(later.ok) << v->Name() << " stopped at " << s.play;
        QVCallShot shot;
        AwaitPicture(*v, view[v], kPlayMs, &shot);
        ASSERT_TRUE(shot.ok) << v->Name() << "'s window shows no picture of the file";
        EXPECT_GE(shot.psnrY, kMinPsnr) << v->Name() << ", frame " << shot.frame;
        report += " " + v->Name() + " frame " + std::to_string(shot.frame) + " at " +
            std::to_string(int(shot.psnrY)) + " dB;";
    }

    // Sound against picture: shots of every viewer's window in turn for
    // about 4 s (the beeps of that stretch are matched below). On a loaded
    // machine a shot can take a second, so the shots go on, up to 8 s in
    // all, until every viewer has five that read a frame; three bound a
    // viewer's picture time well enough.
    std::map<Page*, std::vector<Seen>> seen;
    const int64_t shotsFrom = WallUs();
    while (WallUs() - shotsFrom < 4000000 ||
           (!EachHasShots(seen, viewers, 5) && WallUs() - shotsFrom < 8000000)) {
        for (Page* v : viewers) {
            Seen one;
            one.before = WallUs();
            const QVCallShot shot = Shot(*v, view[v]);
            one.after = WallUs();
            one.frame = shot.frame;
            if (shot.ok && shot.psnrY >= kMinPsnr)
                seen[v].push_back(one);
        }
    }
    const int64_t shotsTo = WallUs();

    // bob records three seconds of what he plays and takes a snapshot.
    const std::string rec = bob->Sandbox() + "/rec.avi";
    const std::string snap = bob->Sandbox() + "/snap.jpg";
    const size_t recFrom = bob->Count();
    ASSERT_EQ(Call(*bob, "ObjectRequest show 36 rec (Path){" + rec + "}(HasAudio){1}(HasVideo){1}"),
              "-1")
        << bob->Tail();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const size_t snapFrom = bob->Count();
    ASSERT_EQ(Call(*bob, "ObjectRequest show 37 snap (Path){" + snap + "}"), "-1") << bob->Tail();
    Line snapped;
    EXPECT_EQ(AwaitReply(*bob, "snap", snapFrom, &snapped), 0) << bob->Tail();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(Call(*bob, "ObjectRequest show 36 stop (Path){}"), "0") << bob->Tail();
    Line recorded;
    EXPECT_EQ(AwaitReply(*bob, "rec", recFrom, &recorded), 0) << bob->Tail();
    EXPECT_NE(recorded.text.find("(Path){" + rec + "}"), std::string::npos) << recorded.text;

    // Pause: once the delay has passed, the play positions and pictures
    // stand still.
    ASSERT_EQ(Call(*alice, "ObjectRequest show 34 pause (Action){2}(Param){1}"), "0")
        << alice->Tail();
    std::this_thread::sleep_for(std::chrono::milliseconds(kDelayMs + 1500));
    std::map<Page*, Status> paused;
    std::map<Page*, QVCallShot> frozen;
    for (Page* v : viewers) {
        paused[v] = NextStatus(*v, v->Count());
        frozen[v] = Shot(*v, view[v]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (Page* v : viewers) {
        const Status still = NextStatus(*v, v->Count());
        ASSERT_TRUE(paused[v].ok && still.ok) << v->Tail();
        EXPECT_EQ(still.play, paused[v].play) << v->Name() << " played on while paused";
        const QVCallShot shot = Shot(*v, view[v]);
        EXPECT_TRUE(shot.ok && frozen[v].ok && shot.frame == frozen[v].frame)
            << v->Name() << ": " << frozen[v].frame << " then " << shot.frame;
    }

    // Resume: the positions move on from there. Each viewer's first report
    // after the resume counts, however long the others took to show theirs.
    std::map<Page*, size_t> beforeResume;
    for (Page* v : viewers)
        beforeResume[v] = v->Count();
    ASSERT_EQ(Call(*alice, "ObjectRequest show 34 resume (Action){2}(Param){0}"), "0")
        << alice->Tail();
    uint32_t least = kFrames, most = 0;
    for (Page* v : viewers) {
        const uint32_t from = paused[v].play;
        const Status s = AwaitStatus(*v, beforeResume[v], kPlayMs,
                                     [&](const Status& st) { return st.play > from + 5; });
        EXPECT_TRUE(s.ok) << v->Name() << " did not resume from " << from << "\n" << v->Tail();
        EXPECT_LT(s.play, from + 75) << v->Name() << " jumped on resume";
        least = std::min(least, s.play);
        most = std::max(most, s.play);
    }

    // A seek: the positions and pictures jump there. The target lies
    // halfway to the end from where they play (or halfway back when they
    // play near the end: on a loaded machine the steps before take a good
    // part of the file's 24 s), so the jump shows however long they took.
    const bool back = least > kFrames * 3 / 5;
    const uint32_t target = back ? least / 2 : (most + kFrames) / 2;
    std::map<Page*, size_t> beforeSeek;
    for (Page* v : viewers)
        beforeSeek[v] = v->Count();
    ASSERT_EQ(Call(*alice,
                   "ObjectRequest show 34 seek (Action){3}(Param){" + std::to_string(target) + "}"),
              "0")
        << alice->Tail();
    for (Page* v : viewers) {
        const Status s = AwaitStatus(*v, beforeSeek[v], kPlayMs, [&](const Status& st) {
            return back ? st.play < target + 40 : st.play >= target;
        });
        EXPECT_TRUE(s.ok) << v->Name() << " did not follow the seek to " << target << "\n"
                          << v->Tail();
        if (s.ok) {
            EXPECT_GE(s.play, target) << v->Name();
            EXPECT_LT(s.play, target + 40) << v->Name();
            // The pictures come a moment after the play position (each is
            // held for the sound beside it, about 0.35 s).
            QVCallShot shot;
            for (int k = 0; k < 10; ++k) {
                shot = Shot(*v, view[v]);
                if (shot.ok && shot.frame + 1 >= target && shot.psnrY >= kMinPsnr)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            EXPECT_TRUE(shot.ok && shot.frame + 1 >= target && shot.psnrY >= kMinPsnr)
                << v->Name() << " shows frame " << shot.frame << " at " << shot.psnrY << " dB";
        }
        beforeSeek[v] = v->Count();
    }
    report +=
        " resumed at " + std::to_string(least) + ", sought to " + std::to_string(target) + ";";

    // The end: the whole file reported as played.
    for (Page* v : viewers) {
        const Status s = AwaitStatus(*v, beforeSeek[v], kPlayMs, [](const Status& st) {
            return st.play == kFrames && st.cache == kFrames;
        });
        EXPECT_TRUE(s.ok) << v->Name() << " never reported the end\n" << v->Tail();
        // The window keeps the file's last picture (or, drawn a moment
        // late, the one before), shown once held for the sound beside it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const QVCallShot last = Shot(*v, view[v]);
        EXPECT_TRUE(last.ok && last.frame + 2 >= kFrames && last.frame < kFrames &&
                    last.psnrY >= kMinPsnr)
            << v->Name() << " shows frame " << last.frame << " at " << last.psnrY
            << " dB after the end";
        report += " " + v->Name() + " ends on frame " + std::to_string(last.frame) + ";";
    }
    report += " paused, resumed, sought and ended on every viewer;";

    // The snapshot: a JPEG of a picture of the file.
    {
        std::ifstream f(snap, std::ios::binary);
        std::string head(3, '\0');
        f.read(head.data(), 3);
        EXPECT_EQ(head, std::string("\xFF\xD8\xFF", 3)) << "the snapshot is no JPEG";
        int status = 0;
        const std::string ppm = TempDir() + "/snap.ppm";
        const std::string out = qvTestShell("ffmpeg -nostdin -v error -y -i '" + snap +
                                                "' -f image2 -c:v ppm '" + ppm + "'",
                                            &status);
        EXPECT_EQ(status, 0) << out;
        QVCallPicture pic;
        ASSERT_TRUE(qvCallReadPpm(ppm, &pic)) << out;
        const QVCallShot shot = qvCallCheckShot(pic);
        EXPECT_TRUE(shot.ok && shot.psnrY >= kMinPsnr)
            << "snapshot: frame " << shot.frame << " at " << shot.psnrY << " dB";
        report += " snapshot frame " + std::to_string(shot.frame) + " at " +
            std::to_string(int(shot.psnrY)) + " dB;";
    }
    // The recording: the ffmpeg program reads it whole, with video and
    // audio of about three seconds.
    {
        int status = 0;
        const std::string errors =
            qvTestShell("ffmpeg -nostdin -v error -i '" + rec + "' -f null -", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(errors, "") << "the ffmpeg program's complaints about the recording";
        // Video: frames over the stream's rate; audio: decoded samples at
        // 11025 Hz (a PCM stream in AVI gives no duration).
        const std::string video = qvTestShell("ffprobe -v error -count_frames -select_streams v:0 "
                                              "-show_entries stream=nb_read_frames,r_frame_rate "
                                              "-of csv=p=0 '" +
                                                  rec + "'",
                                              &status);
        std::smatch m;
        double videoSeconds = 0;
        if (std::regex_search(video, m, std::regex("([0-9]+)/([0-9]+),([0-9]+)")) &&
            std::stod(m[1].str()) > 0)
            videoSeconds = std::stod(m[3].str()) * std::stod(m[2].str()) / std::stod(m[1].str());
        const std::string samples =
            qvTestShell("ffmpeg -nostdin -v error -i '" + rec +
                            "' -map 0:a:0 -f s16le -ac 1 -ar 11025 - | wc -c",
                        &status);
        const double audioSeconds = std::strtod(samples.c_str(), nullptr) / 2 / 11025;
        EXPECT_GT(videoSeconds, 2.0) << video;
        EXPECT_LT(videoSeconds, 5.0) << video;
        EXPECT_GT(audioSeconds, 2.0) << samples;
        EXPECT_LT(audioSeconds, 5.0) << samples;
        char text[120];
        snprintf(text, sizeof(text), " recording of %.2f s video, %.2f s audio", videoSeconds,
                 audioSeconds);
        report += text;
    }
    for (Page* p : {alice, bob, carol, dave})
        EXPECT_EQ(Call(*p, "ObjectRequest show 33 close"), "0") << p->Tail();

    // The beeps each viewer heard while its window was shot (its speaker
    // file is whole once its page has ended): every beep of that stretch
    // is heard, and in step with the pictures.
    std::vector<std::string> names;
    std::vector<int64_t> roomStart;
    std::vector<std::vector<Seen>> shots;
    for (Page* v : viewers) {
        names.push_back(v->Name());
        roomStart.push_back(RoomStart(*v));
        shots.push_back(seen[v]);
    }
    TearDown();
    for (size_t n = 0; n < names.size(); ++n) {
        const std::string& name = names[n];
        ASSERT_GE(shots[n].size(), 3u) << name << "'s shots that read a frame";
        double zero = 0, width = 0;
        PictureZero(shots[n], &zero, &width);
        std::vector<double> offsets;
        std::vector<int64_t> heard;
        for (double at : BeepsHeard(SpeakerPath(name), roomStart[n])) {
            if (at < shotsFrom - 1500000.0 || at > shotsTo + 1000000.0)
                continue;
            // The beep whose file time lies nearest (they are 2 s apart).
            const double fileMs = (at - zero) / 1000;
            const int64_t k = std::llround((fileMs - kFirstBeepMs) / kBeepEveryMs);
            offsets.push_back(fileMs - kFirstBeepMs - double(k) * kBeepEveryMs);
            heard.push_back(k);
        }
        // The beeps whose pictures were shown during the shots.
        const double firstMs = (double(shotsFrom) - zero) / 1000;
        const double lastMs = (double(shotsTo) - zero) / 1000;
        std::vector<int64_t> due;
        for (int64_t k = 0; double(kFirstBeepMs) + k * kBeepEveryMs < lastMs; ++k)
            if (double(kFirstBeepMs) + k * kBeepEveryMs >= firstMs)
                due.push_back(k);
        for (int64_t k : due)
            EXPECT_NE(std::find(heard.begin(), heard.end(), k), heard.end())
                << name << " did not hear the beep at " << kFirstBeepMs + k * kBeepEveryMs
                << " ms of the file";
        ASSERT_FALSE(offsets.empty()) << name << " heard no beep";
        const double median = Median(offsets);
        std::string each;
        for (double o : offsets)
            each += Format(" %+.0f", o);
        EXPECT_LE(std::fabs(median), kInStepMs + std::min(width / 1000, double(kPeriodMs)))
            << name << "'s sound against its picture (ms, each beep):" << each
            << "; the shots bound its picture's time to +-" << width / 1000 << " ms";
        report += " " + name +
            Format(": %.0f beeps heard, sound %+.0f ms on the picture (+-%.0f ms;",
                   double(heard.size()), median, width / 1000) +
            each + Format(" [%.0f shots]);", double(shots[n].size()));
    }
    Report(report);
}

// Sound against picture over a whole file: alice broadcasts 640 x 480 at
// 20 frames a second with A-law sound, a quiet hum all through (sound that
// plays on, so a viewer's audio queue keeps whatever it gathers) and a beep
// every second; bob, carol and dave view it in 640 x 480 windows, shot in
// turn to the end. A few seconds in, each viewer's sound device stalls for
// 300 ms (qvhost's RoomStall), as a loaded machine's device or play-out
// step comes late: the sound it kept plays that much later from then on.
// Each beep is measured against the pictures shown within 1.5 s of it on
// its side of the stall (at least two shots): every viewer's sound is in
// step where the stall found it (the median of the last beeps before it)
// and after it (the median of all after), and the stall moved it no more
// than a loaded machine may. The figures are printed.
TEST_F(E2ELiveMedia, FileSoundKeepsWithItsPicturesToTheEnd)
{
    if (!StartLoopback({"alice", "bob", "carol", "dave"}))
        return;
    Page* alice = nullptr;
    std::vector<Page*> viewers;
    ASSERT_TRUE(LivePages(&alice, &viewers));
    Material m;
    m.width = 640;
    m.height = 480;
    m.periodMs = 50;
    m.frames = 400; // 20 s: on a loaded machine the stall may come 9 s in
    m.alaw = true;
    m.hum = true;
    m.beepEveryMs = 1000;
    const std::string file = alice->Sandbox() + "/hum.avi";
    std::string why;
    ASSERT_TRUE(WriteMaterial(file, m, &why)) << why;

    std::map<Page*, uint32_t> view;
    std::map<Page*, size_t> opened;
    Status atSource;
    Broadcast(*alice, viewers, file, 640, 480, &atSource, &view, &opened);
    ASSERT_FALSE(HasFatalFailure());
    for (Page* v : viewers)
        ASSERT_TRUE(
            AwaitStatus(*v, opened[v], kPlayMs, [](const Status& st) { return st.play > 0; }).ok)
            << v->Name() << " plays nothing\n"
            << v->Tail();

    // Shots of every viewer's window in turn until each has shown the
    // file's end (bounded); the stall 3 s in.
    std::map<Page*, std::vector<Seen>> seen;
    std::map<Page*, bool> ended;
    const int64_t shotsFrom = WallUs();
    int64_t stallAt = 0;
    while (WallUs() - shotsFrom < int64_t(kPlayMs) * 1000 && ended.size() < viewers.size()) {
        // The stall 3 s in, once every viewer has a few shots to measure
        // the beeps before it by (a loaded machine takes them slowly).
        if (!stallAt && EachHasShots(seen, viewers, 6) && WallUs() - shotsFrom > 3000000) {
            stallAt = WallUs();
            for (Page* v : viewers)
                EXPECT_EQ(Call(*v, "RoomStall 300"), "1") << v->Tail();
        }
        for (Page* v : viewers) {
            Seen one;
            one.before = WallUs();
            QVCallPicture pic;
            const bool took = TakeShot(*v, std::to_string(view[v]), &pic);
            one.after = WallUs();
            // The frame a shot shows: its cells' number, when their tick
            // agrees (MJPEG keeps every picture whole; checking each
            // picture's PSNR at this size would space the shots out).
            uint32_t frame = 0, tick = 0;
            if (!took || !qvCallReadStamp(pic, &frame, &tick) || tick != frame * m.periodMs ||
                frame >= m.frames)
                continue;
            one.frame = frame;
            seen[v].push_back(one);
            if (frame + 1 >= m.frames)
                ended[v] = true;
        }
    }
    for (Page* p : {alice, viewers[0], viewers[1], viewers[2]})
        EXPECT_EQ(Call(*p, "ObjectRequest show 33 close"), "0") << p->Tail();
    std::vector<std::string> names;
    std::vector<int64_t> roomStart;
    std::vector<std::vector<Seen>> shots;
    for (Page* v : viewers) {
        EXPECT_TRUE(ended[v]) << v->Name() << " did not show the file's end";
        names.push_back(v->Name());
        roomStart.push_back(RoomStart(*v));
        shots.push_back(seen[v]);
    }
    ASSERT_NE(stallAt, 0) << "the file ended before the stall";
    TearDown();

    std::string report = "live media file (MJPEG 640x480 20 fps, A-law hum and a beep a "
                         "second, 20 s, delay 1000 ms) to 3 viewers, each speaker stalled 300 ms "
                         "3 s in; sound on picture before and after the stall:";
    for (size_t n = 0; n < names.size(); ++n) {
        std::vector<double> before, after, widths;
        std::string each;
        double zero = 0, width = 0;
        PictureZero(shots[n], &zero, &width, m.periodMs);
        for (double at : BeepsHeard(SpeakerPath(names[n]), roomStart[n])) {
            // The beep's number by the zero of all the shots, then its
            // offset against the pictures shown near it.
            const int64_t k = std::llround(((at - zero) / 1000 - m.firstBeepMs) / m.beepEveryMs);
            const double beepMs = double(m.firstBeepMs) + double(k) * m.beepEveryMs;
            if (k < 0 || beepMs + kBeepMs > double(m.frames) * m.periodMs)
                continue;
            // The second after the stall is not measured: the pictures
            // catch up there.
            const int64_t caughtUp = stallAt + 1000000;
            const bool beforeStall = at < double(stallAt);
            if (!beforeStall && at <= double(caughtUp)) {
                each += " |";
                continue;
            }
            // The shots on the beep's side of the stall (the stall moves
            // the pictures with the sound), within 1.5 s of it.
            std::vector<Seen> near;
            for (const Seen& s : shots[n]) {
                const bool sameSide = beforeStall ? s.after < stallAt : s.before > caughtUp;
                if (sameSide && std::fabs(double(s.frame) * m.periodMs - beepMs) <= 1500)
                    near.push_back(s);
            }
            if (near.size() < 2)
                continue;
            double localZero = 0, localWidth = 0;
            PictureZero(near, &localZero, &localWidth, m.periodMs);
            const double offset = (at - localZero) / 1000 - beepMs;
            (beforeStall ? before : after).push_back(offset);
            widths.push_back(localWidth / 1000);
            each += Format(" %+.0f", offset);
        }
        each += Format(" [%.0f shots]", double(shots[n].size()));
        ASSERT_FALSE(before.empty()) << names[n] << ": no beep measured before the stall" << each;
        ASSERT_GE(after.size(), 3u) << names[n] << ": beeps measured after the stall" << each;
        // Where the stall found the sound: the last beeps before it.
        const double early = Median(std::vector<double>(
            before.end() - std::ptrdiff_t(std::min(before.size(), kBeepsBeforeStall)),
            before.end()));
        const double late = Median(after);
        // The shots bound a picture's time to +- their width (up to a frame).
        const double inStep = kInStepMs + std::min(Median(widths), double(m.periodMs));
        EXPECT_LE(std::fabs(early), inStep) << names[n] << ", before the stall:" << each;
        EXPECT_LE(std::fabs(late), inStep) << names[n] << ", after the stall:" << each;
        EXPECT_LE(std::fabs(late - early), kGrowMs)
            << names[n] << "'s sound moved against its pictures at the stall:" << each;
        report += " " + names[n] + Format(" %+.0f then %+.0f ms (", early, late) + each + ");";
    }
    Report(report);
}

} // namespace
