// Whiteboards and screen sharing between real engines: qvhost pages on
// headless desktops, logged into qvloginsrv, all on 127.0.0.1 of one lab
// host (its own loopback, no relay). The pages share a group "room" that
// alice owns and is a member of; the others join it through their peer
// objects of alice.
//
// Boards draw into view windows of the page (ViewWindow); strokes are drawn
// by mouse messages posted to those windows (WindowMouse) and read back
// from what the windows show (WindowShot). The screen viewer makes its own
// window, found with WindowAt; alice's desktop is painted with ScreenPaint
// and her engine's replayed input read with InputLog (tools/host).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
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

constexpr const char* kClasses = "QV_CLASS_Board:8;QV_CLASS_Screen:8";
// Pens as ReqShape takes them (COLORREF 0x00BBGGRR) and as a shot shows
// them (0xRRGGBB).
constexpr uint32_t kRedPen = 0x0000FF, kRed = 0xFF0000;
constexpr uint32_t kBluePen = 0xFF0000, kBlue = 0x0000FF;
constexpr uint32_t kGreenPen = 0x00FF00;
constexpr uint32_t kWhite = 0xFFFFFF;
// The bound of a wait for something that needs the objects to sync first,
// and of one that does not.
constexpr uint32_t kSyncMs = 60000;
constexpr uint32_t kShowMs = 5000;

// The login server on 127.0.0.1 of s1 (StartLoopback) with accounts for
// the names; the pages end before it.
class E2EBoard : public MediaLab {
protected:
    // A logged-in page on s1 at 127.0.0.1:port on the headless desktop.
    Page* DeskPage(const std::string& name, uint32_t port,
                   const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {"--gui", "headless", "--audio",
                                         "none",  "--camera", "none"};
        args.insert(args.end(), extra.begin(), extra.end());
        return AddPage("s1", name, "127.0.0.1:" + std::to_string(port), kClasses, args);
    }
    // The group "room": alice owns it (with a master allowed) and is a
    // member; every other page joins through its peer object of alice.
    // Returns once every page has seen the members it needs in its
    // member events (alice all, the others alice).
    void Room(Page& alice, const std::vector<Page*>& others)
    {
        ASSERT_TRUE(Group(alice, others, "room"));
        auto member = [](const std::string& name) {
            return std::regex("^OnExtRequest object=room method=33 data=.*\\(" + name + "\\)\\{");
        };
        for (Page* page : others) {
            EXPECT_TRUE(alice.Await(member(page->Name()), kSyncMs)) << alice.Tail();
            EXPECT_TRUE(page->Await(member("alice"), kSyncMs)) << page->Tail();
        }
    }
    // What a window shows; an empty picture when the shot failed.
    QVCallPicture Shot(Page& page, const std::string& wnd)
    {
        QVCallPicture pic;
        if (!TakeShot(page, wnd, &pic))
            pic = QVCallPicture{};
        return pic;
    }
    static uint32_t Pixel(const QVCallPicture& pic, uint32_t x, uint32_t y)
    {
        if (x >= pic.width || y >= pic.height)
            return 0xDEAD0000;
        const uint8_t* p = &pic.rgb[(size_t(y) * pic.width + x) * 3];
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
    // Whether every point shows the colour.
    static bool Shows(const QVCallPicture& pic,
                      const std::vector<std::pair<uint32_t, uint32_t>>& at, uint32_t rgb)
    {
        for (const auto& [x, y] : at)
            if (Pixel(pic, x, y) != rgb)
                return false;
        return true;
    }
    // Takes shots of the window until the points show the colour; false at
    // the bound. Between shots `again` runs every againMs (when given).
    bool AwaitColour(Page& page, const std::string& wnd,
                     const std::vector<std::pair<uint32_t, uint32_t>>& at, uint32_t rgb,
                     uint32_t ms, const std::function<void()>& again = nullptr,
                     uint32_t againMs = 0)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        auto next = Clock::now() + std::chrono::milliseconds(againMs);
        while (Clock::now() < end) {
            if (Shows(Shot(page, wnd), at, rgb))
                return true;
            if (again && Clock::now() >= next) {
                again();
                next = Clock::now() + std::chrono::milliseconds(againMs);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Waits until qvhost's standard error (the engine's debug lines) holds
    // the text; false at the bound.
    static bool AwaitErr(Page& page, const std::string& text, uint32_t ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (ErrText(page).find(text) == std::string::npos) {
            if (Clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    // A freehand stroke along a horizontal line at y from x0 to x1 in
    // steps of 20: the left button down, moves with it held, up.
    static void Stroke(Page& page, const std::string& wnd, uint32_t x0, uint32_t x1, uint32_t y)
    {
        const std::string at = " " + std::to_string(y);
        EXPECT_EQ(Call(page, "WindowMouse " + wnd + " down " + std::to_string(x0) + at), "1");
        for (uint32_t x = x0 + 20; x < x1; x += 20)
            EXPECT_EQ(Call(page, "WindowMouse " + wnd + " drag " + std::to_string(x) + at), "1");
        EXPECT_EQ(Call(page, "WindowMouse " + wnd + " up " + std::to_string(x1) + at), "1");
    }
    static std::string Shape(uint32_t colour)
    {
        return "ObjectRequest wb 34 shape (Shape){1}(Color){" + std::to_string(colour) +
            "}(Width){3}(Type){0}";
    }
};

using Points = std::vector<std::pair<uint32_t, uint32_t>>;

// alice and bob each open a board in a view window. alice's stroke shows
// on bob's board in her pen (red), bob's on hers in his (blue). Once alice
// is the group's master only her strokes count: bob's stroke stays off her
// board (and, as he may not change his tool, keeps his old pen on his own),
// while hers still reach him.
TEST_F(E2EBoard, StrokesReachTheOtherBoardAndOnlyTheMastersCount)
{
    if (!StartLoopback({"alice", "bob"}))
        return;
    Page* alice = DeskPage("alice", 6001);
    Page* bob = DeskPage("bob", 6002);
    ASSERT_FALSE(HasFailure());
    Room(*alice, {bob});
    ASSERT_FALSE(HasFailure());
    std::map<Page*, std::string> wnd;
    for (Page* page : {alice, bob}) {
        ASSERT_EQ(Call(*page, "ObjectAdd wb QV_CLASS_Board room"), "1") << page->Tail();
        wnd[page] = Call(*page, "ViewWindow 0 0 320 240");
        ASSERT_FALSE(wnd[page].empty() || wnd[page] == "0") << page->Tail();
        ASSERT_EQ(Call(*page, "ObjectRequest wb 32 open (Wnd){" + wnd[page] + "}"), "0")
            << page->Tail();
        ASSERT_EQ(Call(*page, Shape(page == alice ? kRedPen : kBluePen)), "0") << page->Tail();
    }
    // A stroke drawn before the boards have synced reaches nobody: drawn
    // again (the same line) until it shows.
    const Points lineA = {{40, 40}, {80, 40}, {120, 40}};
    int triesA = 1;
    const auto startA = Clock::now();
    Stroke(*alice, wnd[alice], 20, 140, 40);
    EXPECT_TRUE(Shows(Shot(*alice, wnd[alice]), lineA, kRed)) << "alice's own board";
    ASSERT_TRUE(AwaitColour(
        *bob, wnd[bob], lineA, kRed, kSyncMs,
        [&] {
            triesA++;
            Stroke(*alice, wnd[alice], 20, 140, 40);
        },
        3000))
        << "alice's stroke never showed on bob's board\n"
        << alice->Tail() << bob->Tail();
    const double secondsA = Seconds(startA, Clock::now());

    const Points lineB = {{40, 80}, {80, 80}, {120, 80}};
    int triesB = 1;
    const auto startB = Clock::now();
    Stroke(*bob, wnd[bob], 20, 140, 80);
    ASSERT_TRUE(AwaitColour(
        *alice, wnd[alice], lineB, kBlue, kSyncMs,
        [&] {
            triesB++;
            Stroke(*bob, wnd[bob], 20, 140, 80);
        },
        3000))
        << "bob's stroke never showed on alice's board\n"
        << alice->Tail() << bob->Tail();
    const double secondsB = Seconds(startB, Clock::now());

    // alice becomes the master; bob's page hears of it (event 34).
    const size_t seenB = bob->Count();
    ASSERT_EQ(Call(*alice, "ObjectRequest room 34 master (Peer){alice}"), "0") << alice->Tail();
    ASSERT_TRUE(
        bob->Await(std::regex("^OnExtRequest object=room method=34 data=\\(Peer\\)\\{alice"),
                   kShowMs * 6, nullptr, seenB))
        << bob->Tail();
    // The group tells its objects on the dispatch thread as it posts the
    // event: a moment for that work to have run.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // bob's tool change answers 0 and changes nothing: his next stroke is
    // drawn on his board in his old pen, and does not reach alice's.
    EXPECT_EQ(Call(*bob, Shape(kGreenPen)), "0") << bob->Tail();
    const Points lineC = {{40, 120}, {80, 120}, {120, 120}};
    // What alice's board shows there before: the page's background (a
    // board draws its white image only at the window's next paint).
    const QVCallPicture beforeC = Shot(*alice, wnd[alice]);
    ASSERT_GT(beforeC.width, 0u) << alice->Tail();
    Stroke(*bob, wnd[bob], 20, 140, 120);
    EXPECT_TRUE(AwaitColour(*bob, wnd[bob], lineC, kBlue, kShowMs))
        << "bob's own stroke after alice became master, at (80, 120): " << std::hex
        << Pixel(Shot(*bob, wnd[bob]), 80, 120);
    // alice's strokes still count; once hers has reached bob, a little
    // longer for his (the other way) to have reached her.
    const Points lineD = {{40, 160}, {80, 160}, {120, 160}};
    Stroke(*alice, wnd[alice], 20, 140, 160);
    EXPECT_TRUE(AwaitColour(*bob, wnd[bob], lineD, kRed, kShowMs * 2))
        << "the master's stroke after she became master\n"
        << alice->Tail() << bob->Tail();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const QVCallPicture atAlice = Shot(*alice, wnd[alice]);
    ASSERT_GT(atAlice.width, 0u) << alice->Tail();
    for (const auto& [x, y] : lineC)
        EXPECT_EQ(Pixel(atAlice, x, y), Pixel(beforeC, x, y))
            << "bob's stroke reached alice's board although alice is the master, at " << x;
    EXPECT_TRUE(Shows(atAlice, lineB, kBlue)) << "what was drawn before stays";

    for (Page* page : {alice, bob})
        EXPECT_EQ(Call(*page, "ObjectRequest wb 33 close"), "0") << page->Tail();
    Report(Format("board over loopback: alice's stroke on bob's board %.1f s after her first "
                  "(%.0f strokes until the boards synced), ",
                  secondsA, triesA) +
           Format("bob's on alice's %.1f s (%.0f strokes); with alice as master bob's stroke "
                  "stayed off her board and in his old pen, hers reached him",
                  secondsB, triesB));
}

// bob views alice's desktop in the viewer's own window. A rectangle painted
// on her desktop shows in his window (the delay measured three times); his
// click and keys in that window arrive in her engine's input log. carol, a
// third member of the group whose object was added first, asks alice for a
// refresh before bob's viewer opens and sends forged input messages to
// alice's Screen object (qvhost's raw seam): alice's page named bob as her
// viewer, and none of carol's input reaches her desktop.
TEST_F(E2EBoard, ScreenShowsTheDesktopAndTakesOnlyTheViewersInput)
{
    if (!StartLoopback({"alice", "bob", "carol"}))
        return;
    Page* alice = DeskPage("alice", 6001);
    Page* bob = DeskPage("bob", 6002);
    Page* carol = DeskPage("carol", 6003, {"--raw-class", "13"});
    ASSERT_FALSE(HasFailure());
    Room(*alice, {bob, carol});
    ASSERT_FALSE(HasFailure());
    // carol, the bystander, adds her object first, so it may sync first
    // with both: the sharer still takes only the viewer's input.
    ASSERT_EQ(Call(*carol, "ObjectAdd scr QV_CLASS_Screen room"), "1") << carol->Tail();
    for (Page* page : {alice, bob})
        ASSERT_EQ(Call(*page, "ObjectAdd scr QV_CLASS_Screen room"), "1") << page->Tail();
    for (Page* page : {alice, bob})
        ASSERT_TRUE(AwaitErr(*page, "CQVClassScreen::OnNotify, Sync on. Set peer main.", kSyncMs))
            << page->Tail();
    ASSERT_EQ(Call(*alice,
                   "ObjectRequest scr 32 open (Title){}(NotifyTxt){}(Side){0}(Wnd){0}"
                   "(Option){0}(Peer){bob}"),
              "0")
        << alice->Tail();
    // carol answers alice's share before bob can: a refresh, as a viewer
    // sends it when it first hears from its sharer.
    EXPECT_TRUE(Request(*carol,
                        "ObjectRequest scr 250 raw (Method){2}(Second){0}"
                        "(Data){0000000000000000}(Count){1}(Peer){alice}",
                        kSyncMs))
        << carol->Tail();
    ASSERT_EQ(Call(*bob,
                   "ObjectRequest scr 32 open (Title){desk}(NotifyTxt){quiet}(Side){1}"
                   "(Wnd){0}(Option){0}"),
              "0")
        << bob->Tail();
    // The viewer's own window covers the desktop (1024 x 768) and the page
    // window (640 x 480) only its corner.
    const std::string view = Call(*bob, "WindowAt 1000 700");
    ASSERT_EQ(view.rfind("0x", 0), 0u) << "no viewer window: " << view << bob->Tail();

    // The first picture: an image made before the objects synced reaches
    // nobody and its blocks are not sent again until they change, so bob
    // asks for a whole picture (a refresh) while it does not show.
    ASSERT_EQ(Call(*alice, "ScreenPaint 64 64 128 96 FFFFFF"), "1") << alice->Tail();
    const auto start = Clock::now();
    ASSERT_TRUE(AwaitColour(
        *bob, view, {{64, 64}, {191, 159}}, kWhite, kSyncMs,
        [&] { Call(*bob, "ObjectRequest scr 34 ctrl (Ctrl){0}(Param){0}"); }, 2000))
        << "alice's desktop never showed in bob's viewer\n"
        << alice->Tail() << bob->Tail();
    const double firstAt = Seconds(start, Clock::now());
    // Black shows as the darkest grey step (the capture's grey of black is
    // not 0): left of the rectangle as far from it.
    const QVCallPicture first = Shot(*bob, view);
    EXPECT_NE(Pixel(first, 10, 10), kWhite);
    EXPECT_EQ(Pixel(first, 63, 64), Pixel(first, 10, 10)) << "outside the rectangle";

    // Changes on a running share: each from its painting to the first shot
    // that shows it (measured, not required: bounded at a few seconds).
    std::vector<double> delays;
    for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t x = 300 + 150 * k, y = 300;
        const size_t seen = alice->Count();
        ASSERT_TRUE(alice->Send("ScreenPaint " + std::to_string(x) + " " + std::to_string(y) +
                                " 100 80 FFFFFF"));
        Line painted;
        ASSERT_TRUE(alice->Await(std::regex("^ScreenPaint = 1$"), 30000, &painted, seen));
        const bool shown = AwaitColour(*bob, view, {{x + 50, y + 40}}, kWhite, kShowMs);
        EXPECT_TRUE(shown) << "the change at " << x << " did not show within " << kShowMs << " ms";
        if (shown)
            delays.push_back(Seconds(painted.at, Clock::now()));
    }

    // bob's click and keys: input reporting on, then a move, a click and a
    // key in his viewer window.
    ASSERT_EQ(Call(*bob, "ObjectRequest scr 34 ctrl (Ctrl){1}(Param){1}"), "0") << bob->Tail();
    const std::string logFrom = Call(*alice, "InputLog 0");
    ASSERT_FALSE(logFrom.empty()) << alice->Tail();
    const std::string from = logFrom.substr(0, logFrom.find(' '));
    const auto inputAt = Clock::now();
    for (const char* line : {" move 60 40", " down 60 40", " up 60 40"})
        EXPECT_EQ(Call(*bob, "WindowMouse " + view + line), "1");
    EXPECT_EQ(Call(*bob, "WindowKey " + view + " 65 down"), "1");
    EXPECT_EQ(Call(*bob, "WindowKey " + view + " 65 up"), "1");
    // The entries of alice's log since `from`, in order, must hold these.
    auto holds = [&](const std::vector<std::string>& want, std::string* log) {
        const std::string got = Call(*alice, "InputLog " + from);
        *log = got;
        size_t at = 0;
        for (const std::string& entry : want) {
            at = got.find(entry, at);
            if (at == std::string::npos)
                return false;
            at += entry.size();
        }
        return true;
    };
    const std::vector<std::string> wanted = {"move 60 40", "button 1 down", "button 1 up",
                                             "key 65 down", "key 65 up"};
    std::string log;
    const auto inputEnd = Clock::now() + std::chrono::milliseconds(kSyncMs);
    while (!holds(wanted, &log) && Clock::now() < inputEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(holds(wanted, &log)) << "alice's input log: " << log << "\n"
                                     << alice->Tail() << bob->Tail();
    const double inputSeconds = Seconds(inputAt, Clock::now());

    // carol forges well-formed input to alice's object, three of each: a
    // key (virtual key 90 down), a click at (7, 9) and Ctrl+Alt+Del. Then
    // bob types once more; once his key is in, carol's messages (sent
    // before it) have long arrived.
    for (const char* forged :
         {"820000005A0000000100010000", "81000000070009000101000000", "85000000"})
        EXPECT_TRUE(Request(*carol,
                            std::string("ObjectRequest scr 250 raw (Method){1}(Second){0}(Data){") +
                                forged + "}(Count){3}(Peer){alice}",
                            kSyncMs))
            << forged << carol->Tail();
    EXPECT_EQ(Call(*bob, "WindowKey " + view + " 66 down"), "1");
    const std::vector<std::string> wanted66 = {"key 66 down"};
    const auto end66 = Clock::now() + std::chrono::milliseconds(kSyncMs);
    while (!holds(wanted66, &log) && Clock::now() < end66)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(holds(wanted66, &log)) << log;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    holds({}, &log);
    EXPECT_EQ(log.find("key 90 "), std::string::npos)
        << "carol's forged key reached alice's desktop: " << log;
    EXPECT_EQ(log.find("move 7 9"), std::string::npos)
        << "carol's forged click reached alice's desktop: " << log;
    EXPECT_EQ(ReadAll(alice->ErrPath()).find("SendCtrlAltDel"), std::string::npos)
        << "carol's forged Ctrl+Alt+Del reached alice's screen module";

    for (Page* page : {bob, alice})
        EXPECT_EQ(Call(*page, "ObjectRequest scr 33 close"), "0") << page->Tail();
    std::string line = Format("screen over loopback (desktop 1024x768, grey): alice's desktop in "
                              "bob's viewer %.1f s after the share opened; a change painted "
                              "showed after",
                              firstAt);
    for (double d : delays)
        line += Format(" %.2f", d);
    line += Format(" s; bob's click and keys in alice's input log after %.1f s; carol's forged "
                   "key, click and Ctrl+Alt+Del (3 each) ignored",
                   inputSeconds);
    Report(line);
}

} // namespace
