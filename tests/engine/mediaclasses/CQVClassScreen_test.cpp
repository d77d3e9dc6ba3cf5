// The Screen class on the media class bench: alice shares her screen, bob
// views it; each holds a real CQVClassScreen with a recording screen module
// (extension 7) that hands out the images the test queues and records
// writes and control codes. The bench carries their messages, runs
// deferred work and drives the clock by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "CQVClassScreen.h"
#include "CQVExtScreen.h"
#include "CQVExtScreenCap.h"
#include "CQVExtScreenWnd.h"
#include "QVMediaBench.h"
#include "QVTestWait.h"
#include "qvMediaClassUtil.h"
#include "qvOsGui.h"
#include "qvOsTicker.h"

namespace {

constexpr uint32_t kExtScreen = 7;

// A screen module that records: opens (name and option text), closes,
// control codes with their input, writes with their number; reads give
// the images queued by number (an older number than asked is gone, as the
// module drops what it no longer holds); codes 0 and 2 give the queued
// mouse and key records.
class ScreenFake final : public QVRecordingExtBase {
public:
    struct Write {
        uint32_t number;
        std::vector<uint8_t> data;
    };

    int OnWrite(void*, uint32_t, void* data, uint32_t* size, uint32_t offset) override
    {
        auto* p = static_cast<uint8_t*>(data);
        writes.push_back({offset, std::vector<uint8_t>(p, p + *size)});
        return 3;
    }
    int OnRead(void*, uint32_t, void* data, uint32_t* size, uint32_t offset) override
    {
        reads.push_back(offset);
        auto it = images.find(offset);
        if (it == images.end() || it->second.size() >= *size)
            return 0;
        memcpy(data, it->second.data(), it->second.size());
        *size = static_cast<uint32_t>(it->second.size());
        return 3;
    }
    int OnCtrl(void* instance, uint32_t code, void* in, uint32_t inSize, void* out,
               uint32_t* outSize) override
    {
        RecordCtl(instance, code, in, inSize);
        if (code == QV_SCREEN_CTL_MOUSE_OUT || code == QV_SCREEN_CTL_KEY_OUT) {
            auto& q = code == QV_SCREEN_CTL_MOUSE_OUT ? mice : keys;
            if (q.empty() || !out || !outSize || *outSize < 8)
                return 0;
            memcpy(out, q.front().data(), 8);
            *outSize = 8;
            q.erase(q.begin());
            return 1;
        }
        return refuse.count(code) ? 0 : 1;
    }

    std::vector<Write> writes;
    std::vector<uint32_t> reads;
    std::map<uint32_t, std::vector<uint8_t>> images;
    std::vector<std::vector<uint8_t>> mice, keys;
    std::map<uint32_t, int> refuse; // control codes answered 0
};

std::string Open(uint32_t side, const std::string& title = "view", uint32_t wnd = 0)
{
    return "(Title){" + title + "}(NotifyTxt){gone quiet}(Side){" + std::to_string(side) +
        "}(Wnd){" + std::to_string(wnd) + "}(Option){0}";
}

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b)
{
    return b;
}

std::vector<uint8_t> Image(uint32_t n)
{
    return std::vector<uint8_t>(20 + n, static_cast<uint8_t>(n));
}

class ScreenBench : public ::testing::Test {
protected:
    void SetUp() override { Make(1); }

    // alice and bob with one "scr" object each, associated with the other's
    // peer; carol is a third node that knows the object too.
    void Make(uint32_t textMode)
    {
        TearDown();
        bench = std::make_unique<QVMediaBench>(textMode);
        a = &bench->Add("alice");
        b = &bench->Add("bob");
        c = &bench->Add("carol");
        extA = new ScreenFake();
        extB = new ScreenFake();
        for (auto [n, ext] : {std::pair{a, extA}, std::pair{b, extB}}) {
            n->AddClass(QV_CLASS_Screen, new CQVClassScreen());
            n->AttachExt(kExtScreen, ext);
        }
        scrA = a->AddObject("scr", QV_CLASS_Screen, a->Peer("bob"), 0);
        scrB = b->AddObject("scr", QV_CLASS_Screen, b->Peer("alice"), 0);
        a->Peer("carol");
        b->Peer("carol");
    }
    void TearDown() override
    {
        bench.reset();
        delete extA;
        delete extB;
        extA = extB = nullptr;
    }
    void OpenBoth()
    {
        ASSERT_EQ(a->Request(scrA, QV_SREQ_OPEN, Open(0)), 0);
        ASSERT_EQ(b->Request(scrB, QV_SREQ_OPEN, Open(1)), 0);
    }
    const CQVClassScreen::Entry& EntryOf(QVMediaNode* n, uint32_t obj)
    {
        return *static_cast<CQVClassScreen*>(n->classes[QV_CLASS_Screen])->EntryAt(n->Priv(obj));
    }
    // Hands a message to a node's object (by default "scr") as if `from`
    // had sent it.
    void Inject(QVMediaNode* to, const std::string& from, uint32_t method,
                std::vector<uint8_t> data, const std::string& object = "scr")
    {
        QVBenchMsg m;
        m.from = from;
        m.to = to->name;
        m.object = object;
        m.cls = QV_CLASS_Screen;
        m.method = method;
        m.data = std::move(data);
        to->Receive(m);
    }
    std::vector<uint8_t> Head(uint8_t code, size_t len)
    {
        std::vector<uint8_t> m(len, 0x5A);
        m[0] = code;
        for (size_t i = 1; i < 4 && i < len; i++)
            m[i] = 0;
        return m;
    }
    uint32_t AliveCount() const
    {
        uint32_t n = 0;
        for (const QVBenchMsg& m : bench->SentOf(QV_SMSG_INPUT))
            n += m.from == "alice" && m.data.size() == 4 && m.data[0] == QV_SIN_ALIVE ? 1 : 0;
        return n;
    }

    std::unique_ptr<QVMediaBench> bench;
    QVMediaNode *a = nullptr, *b = nullptr, *c = nullptr;
    ScreenFake *extA = nullptr, *extB = nullptr;
    uint32_t scrA = 0, scrB = 0;
};

// ReqOpen and close: the forms, the errors and what each opens.
TEST_F(ScreenBench, OpenAndCloseRequests)
{
    const std::string longTitle(128, 't');
    struct Case {
        const char* what;
        std::string text;
        int result;
    } cases[] = {
        {"no Side", "(Title){x}(NotifyTxt){n}(Wnd){0}(Option){0}", 2},
        {"no NotifyTxt", "(Title){x}(Side){0}(Wnd){0}(Option){0}", 2},
        {"Title of 128", Open(0, longTitle), 2},
        {"Side not a number", "(Title){x}(NotifyTxt){n}(Side){a}(Wnd){0}(Option){0}", 2},
        {"Side 2", Open(2), 1},
        {"Peer unknown", Open(0) + "(Peer){dave}", 2},
        {"Peer the own engine", Open(0) + "(Peer){alice}", 2},
        {"Peer not a peer object", Open(0) + "(Peer){scr}", 2},
        {"Peer of 128", Open(0) + "(Peer){" + longTitle + "}", 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(a->Request(scrA, QV_SREQ_OPEN, k.text), k.result);
        EXPECT_EQ(EntryOf(a, scrA).state, CQVClassScreen::kAdded);
    }
    EXPECT_TRUE(extA->insts.empty()) << "nothing opened for a refused request";
    EXPECT_EQ(a->RequestBin(scrA, QV_SREQ_OPEN, nullptr, 0), 2);
    EXPECT_EQ(a->Request(scrA, 99, ""), 4);
    EXPECT_EQ(a->ClassOf(scrA)->OnRequest(16, QV_SREQ_OPEN, "", 0, 1), 2);
    EXPECT_EQ(a->ClassOf(scrA)->OnRequest(5, QV_SREQ_OPEN, "", 0, 1), 5);
    EXPECT_EQ(a->Request(scrA, QV_SREQ_CTRL, "(Ctrl){1}(Param){1}"), 6) << "not open";

    // Binary record: unterminated Title is refused, a wrong size too.
    QVScreenOpen rec{};
    memset(rec.title, 'x', sizeof(rec.title));
    EXPECT_EQ(a->RequestBin(scrA, QV_SREQ_OPEN, &rec, sizeof(rec)), 2);
    EXPECT_EQ(a->RequestBin(scrA, QV_SREQ_OPEN, &rec, sizeof(rec) - 1), 2);
    // Binary, empty Title: the object's name names the instance.
    rec = {};
    rec.side = 1;
    rec.wnd = 77;
    strcpy(rec.notice, "quiet");
    EXPECT_EQ(b->RequestBin(scrB, QV_SREQ_OPEN, &rec, sizeof(rec)), 0);
    ASSERT_EQ(extB->insts.size(), 1u);
    EXPECT_EQ(extB->insts[0]->name, "scr");
    EXPECT_EQ(extB->insts[0]->option, "(Option){(Direct){1}(Mode){1}(Wnd){(Handle){77}}}");
    EXPECT_EQ(b->RequestBin(scrB, QV_SREQ_OPEN, &rec, sizeof(rec)), 6) << "twice";
    EXPECT_EQ(extB->insts.size(), 1u);
    // The longer record names the peer on the other side; its name must end
    // inside its field.
    b->DeleteObject(scrB);
    scrB = b->AddObject("scr", QV_CLASS_Screen, 0, 0);
    QVScreenOpenPeer withPeer{};
    withPeer.open = rec;
    memset(withPeer.peer, 'p', sizeof(withPeer.peer));
    EXPECT_EQ(b->RequestBin(scrB, QV_SREQ_OPEN, &withPeer, sizeof(withPeer)), 2);
    strcpy(withPeer.peer, "alice");
    EXPECT_EQ(b->RequestBin(scrB, QV_SREQ_OPEN, &withPeer, sizeof(withPeer)), 0);
    EXPECT_EQ(EntryOf(b, scrB).mainPeer, b->Peer("alice"));
    EXPECT_TRUE(EntryOf(b, scrB).settled);

    // Text form, sharing side; the module refusing the instance gives 1.
    extA->openFail = 1;
    EXPECT_EQ(a->Request(scrA, QV_SREQ_OPEN, Open(0)), 1);
    EXPECT_EQ(a->Request(scrA, QV_SREQ_OPEN, Open(0, "desk")), 0);
    EXPECT_EQ(extA->insts.back()->name, "desk");
    EXPECT_EQ(extA->insts.back()->option, "(Option){(Direct){0}(Mode){1}(Wnd){(Handle){0}}}");
    EXPECT_EQ(a->Request(scrA, QV_SREQ_OPEN, Open(0)), 6);
    const auto& e = EntryOf(a, scrA);
    EXPECT_EQ(e.state, CQVClassScreen::kOpen);
    EXPECT_EQ(e.mainPeer, a->Peer("bob"));
    EXPECT_EQ(a->MCastsOf(scrA, QV_SMSG_IMAGE), 1u);
    EXPECT_EQ(a->MCastsOf(scrA, QV_SMSG_INPUT), 1u);

    // Close: the instance and both multicasts go; a second close is quiet.
    EXPECT_EQ(a->Request(scrA, QV_SREQ_CLOSE, ""), 0);
    EXPECT_EQ(a->Request(scrA, QV_SREQ_CLOSE, ""), 0);
    EXPECT_EQ(EntryOf(a, scrA).state, CQVClassScreen::kAdded);
    EXPECT_EQ(extA->OpenCount(), 0u);
    EXPECT_EQ(a->MCastsOf(scrA, QV_SMSG_IMAGE) + a->MCastsOf(scrA, QV_SMSG_INPUT), 0u);
    // Deleting the open viewer closes its instance.
    b->DeleteObject(scrB);
    EXPECT_EQ(extB->OpenCount(), 0u);
}

// The main peer of an object on a group: the first member; a sync on the
// object names one when there is none, a sync off of it clears it.
TEST_F(ScreenBench, MainPeerFromGroupAndSync)
{
    const uint32_t g = a->Group("team", {"carol", "bob"});
    const uint32_t obj = a->AddObject("grp", QV_CLASS_Screen, g, 0);
    ASSERT_EQ(a->Request(obj, QV_SREQ_OPEN, Open(0)), 0);
    EXPECT_EQ(EntryOf(a, obj).mainPeer, a->Peer("carol"));

    const uint32_t lone = a->AddObject("lone", QV_CLASS_Screen, 0, 0);
    ASSERT_EQ(a->Request(lone, QV_SREQ_OPEN, Open(0)), 0);
    EXPECT_EQ(EntryOf(a, lone).mainPeer, 0u);
    a->ClassOf(lone)->OnNotify(a->Priv(lone), QV_NOTIFY_SYNC, a->Peer("bob"), 1);
    EXPECT_EQ(EntryOf(a, lone).mainPeer, a->Peer("bob"));
    EXPECT_NE(EntryOf(a, lone).mcImage, 0u);
    // Another peer's sync leaves the main peer; its own sync off clears it.
    a->ClassOf(lone)->OnNotify(a->Priv(lone), QV_NOTIFY_SYNC, a->Peer("carol"), 1);
    EXPECT_EQ(EntryOf(a, lone).mainPeer, a->Peer("bob"));
    a->ClassOf(lone)->OnNotify(a->Priv(lone), QV_NOTIFY_SYNC, a->Peer("carol"), 0);
    EXPECT_EQ(EntryOf(a, lone).mainPeer, a->Peer("bob"));
    a->ClassOf(lone)->OnNotify(a->Priv(lone), QV_NOTIFY_SYNC, a->Peer("bob"), 0);
    EXPECT_EQ(EntryOf(a, lone).mainPeer, 0u);
    EXPECT_EQ(EntryOf(a, lone).mcImage, 0u);
    EXPECT_EQ(EntryOf(a, lone).mcInput, 0u);
    // Without a main peer nothing goes out, and with nothing going out no
    // tick counts as free of lag.
    const size_t sent = bench->sent.size();
    bench->Advance(7000);
    for (size_t i = sent; i < bench->sent.size(); i++)
        EXPECT_NE(bench->sent[i].object, "lone");
    EXPECT_TRUE(a->EventsOf(QV_SEV_HELPER).empty());
}

// A group share with a bystander: carol's object syncs first on both sides,
// and she asks alice for a refresh before bob's viewer does (the first
// answer to alice's keep-alive), then forges a click, a key and
// Ctrl+Alt+Del. alice takes input only from the viewer she chose: the one
// her page named, or, named none, the group's first member once it answers
// her keep-alive. carol's messages never reach alice's desktop, bob's do;
// bob's input goes nowhere while his main peer is only his own pick.
TEST_F(ScreenBench, GroupShareTakesInputOnlyFromTheChosenViewer)
{
    struct Case {
        const char* what;
        std::vector<std::string> members; // alice's group, in its order
        std::string peerKey;              // alice's ReqOpen names her viewer
    } cases[] = {
        {"viewer named, carol first in the group", {"carol", "bob"}, "(Peer){bob}"},
        {"none named, bob first in the group", {"bob", "carol"}, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Make(1);
        const uint32_t gA = a->Group("room", k.members);
        const uint32_t gB = b->Group("room", {"alice", "carol"});
        const uint32_t shareA = a->AddObject("share", QV_CLASS_Screen, gA, 0);
        const uint32_t shareB = b->AddObject("share", QV_CLASS_Screen, gB, 0);
        for (auto [n, obj, other] :
             {std::tuple{a, shareA, "bob"}, std::tuple{b, shareB, "alice"}}) {
            n->ClassOf(obj)->OnNotify(n->Priv(obj), QV_NOTIFY_SYNC, n->Peer("carol"), 1);
            n->ClassOf(obj)->OnNotify(n->Priv(obj), QV_NOTIFY_SYNC, n->Peer(other), 1);
        }
        auto forge = [&](QVMediaNode* to, uint32_t method, std::vector<uint8_t> data) {
            Inject(to, "carol", method, std::move(data), "share");
        };
        auto forgeInput = [&] {
            forge(a, QV_SMSG_INPUT, Head(0x81, 12));
            forge(a, QV_SMSG_INPUT, Head(0x82, 12));
            forge(a, QV_SMSG_INPUT, Head(0x85, 4));
        };
        ASSERT_EQ(b->Request(shareB, QV_SREQ_OPEN, Open(1)), 0);
        ASSERT_EQ(a->Request(shareA, QV_SREQ_OPEN, Open(0) + k.peerKey), 0);
        EXPECT_EQ(EntryOf(a, shareA).mainPeer, a->Peer("bob"));
        forge(a, QV_SMSG_REFRESH, Bytes({0, 0, 0, 0, 0, 0, 0, 0})); // carol answers first
        forgeInput();
        EXPECT_TRUE(extA->ctls.empty()) << "carol's refresh and input";
        EXPECT_EQ(EntryOf(a, shareA).mainPeer, a->Peer("bob"));
        // bob's input goes nowhere while his main peer is his own pick.
        const uint32_t extH = extB->insts.back()->handle;
        extB->mice.push_back({1, 0, 1, 0, 0, 0, 0, 0});
        b->Post(extH, QV_SCREEN_EV_Mouse, 0);
        bench->Pump();
        EXPECT_TRUE(bench->SentOf(QV_SMSG_INPUT).empty()) << "input sent to a guessed peer";
        // alice's keep-alive goes to bob alone; he answers with a refresh.
        bench->Advance(1000);
        for (const QVBenchMsg& m : bench->SentOf(QV_SMSG_INPUT))
            EXPECT_EQ(m.to, m.from == "alice" ? "bob" : "alice");
        EXPECT_EQ(EntryOf(b, shareB).mainPeer, b->Peer("alice"));
        EXPECT_TRUE(EntryOf(a, shareA).settled);
        EXPECT_EQ(extA->CtlsOf(QV_SCREEN_CTL_REFRESH).size(), 1u) << "bob's refresh alone";

        forgeInput();
        forge(b, QV_SMSG_IMAGE, Bytes({0, 0, 0, 9, 1, 2, 3, 4}));
        EXPECT_TRUE(extB->writes.empty()) << "carol's image";
        const std::vector<uint8_t> mouse{10, 0, 20, 0, 1, 1, 0, 0};
        extB->mice.push_back(mouse);
        b->Post(extH, QV_SCREEN_EV_Mouse, 0);
        b->Post(extH, QV_SCREEN_EV_CtrlAltDel, 0);
        bench->Pump();
        auto m = extA->CtlsOf(QV_SCREEN_CTL_MOUSE_IN);
        ASSERT_EQ(m.size(), 1u) << "bob's click alone";
        EXPECT_EQ(m[0].in, mouse);
        EXPECT_TRUE(extA->CtlsOf(QV_SCREEN_CTL_KEY_IN).empty()) << "carol's key";
        EXPECT_EQ(extA->CtlsOf(QV_SCREEN_CTL_CAD).size(), 1u) << "bob's Ctrl+Alt+Del alone";
    }
}

// Unnamed, the group's first member is alice's pick, and carol, first in
// the list, never answers: bob's refresh and input are refused and alice
// stays unsettled. A named viewer stays her choice over its sync off and
// another member's sync on.
TEST_F(ScreenBench, AGroupShareSettlesOnNoOtherMember)
{
    const uint32_t g = a->Group("room", {"carol", "bob"});
    const uint32_t share = a->AddObject("share", QV_CLASS_Screen, g, 0);
    ASSERT_EQ(a->Request(share, QV_SREQ_OPEN, Open(0)), 0);
    Inject(a, "bob", QV_SMSG_REFRESH, Bytes({0, 0, 0, 0, 0, 0, 0, 0}), "share");
    Inject(a, "bob", QV_SMSG_INPUT, Head(0x85, 4), "share");
    EXPECT_TRUE(extA->ctls.empty());
    EXPECT_EQ(EntryOf(a, share).mainPeer, a->Peer("carol"));
    EXPECT_FALSE(EntryOf(a, share).settled);
    ASSERT_EQ(a->Request(share, QV_SREQ_CLOSE, ""), 0);

    ASSERT_EQ(a->Request(share, QV_SREQ_OPEN, Open(0) + "(Peer){bob}"), 0);
    IQVClass* cls = a->ClassOf(share);
    cls->OnNotify(a->Priv(share), QV_NOTIFY_SYNC, a->Peer("bob"), 0);
    EXPECT_EQ(EntryOf(a, share).mainPeer, 0u);
    cls->OnNotify(a->Priv(share), QV_NOTIFY_SYNC, a->Peer("carol"), 1);
    EXPECT_EQ(EntryOf(a, share).mainPeer, a->Peer("bob"));
    EXPECT_TRUE(EntryOf(a, share).settled);
    Inject(a, "carol", QV_SMSG_INPUT, Head(0x85, 4), "share");
    Inject(a, "bob", QV_SMSG_INPUT, Head(0x86, 4), "share");
    ASSERT_EQ(extA->ctls.size(), 1u);
    EXPECT_EQ(extA->ctls[0].code, static_cast<uint32_t>(QV_SCREEN_CTL_DESKTOP));
}

// The viewing side of a group share: carol, a bystander, syncs first and
// sends bob's viewer an image and a keep-alive before alice, the sharer,
// does. bob settles only on his own pick: the sharer his page named, or,
// named none, his group's first member. Nothing of carol's is drawn or
// quiets the silence notice, and nothing goes to carol: no refresh, no
// click, no Ctrl+Alt+Del. alice's image then is drawn and bob's input goes
// to her alone.
TEST_F(ScreenBench, GroupViewerTakesImagesOnlyFromTheChosenSharer)
{
    struct Case {
        const char* what;
        std::vector<std::string> members; // bob's group, in its order
        std::string peerKey;              // bob's ReqOpen names his sharer
    } cases[] = {
        {"none named, alice first in the group", {"alice", "carol"}, ""},
        {"sharer named, carol first in the group", {"carol", "alice"}, "(Peer){alice}"},
    };
    const std::vector<uint8_t> image{0, 0, 0, 9, 1, 2, 3, 4};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Make(1);
        const uint32_t g = b->Group("room", k.members);
        const uint32_t view = b->AddObject("share", QV_CLASS_Screen, g, 0);
        IQVClass* cls = b->ClassOf(view);
        cls->OnNotify(b->Priv(view), QV_NOTIFY_SYNC, b->Peer("carol"), 1);
        cls->OnNotify(b->Priv(view), QV_NOTIFY_SYNC, b->Peer("alice"), 1);
        ASSERT_EQ(b->Request(view, QV_SREQ_OPEN, Open(1) + k.peerKey), 0);
        const uint32_t extH = extB->insts.back()->handle;
        auto click = [&] {
            extB->mice.push_back({10, 0, 20, 0, 1, 1, 0, 0});
            b->Post(extH, QV_SCREEN_EV_Mouse, 0);
            b->Post(extH, QV_SCREEN_EV_CtrlAltDel, 0);
            bench->Pump();
        };
        auto sentTo = [&](const std::string& peer) {
            size_t n = 0;
            for (const QVBenchMsg& m : bench->sent)
                n += m.from == "bob" && m.to == peer ? 1 : 0;
            return n;
        };

        Inject(b, "carol", QV_SMSG_INPUT, Head(QV_SIN_ALIVE, 4), "share");
        Inject(b, "carol", QV_SMSG_IMAGE, image, "share");
        click();
        bench->Advance(6000);
        Inject(b, "carol", QV_SMSG_IMAGE, image, "share");
        EXPECT_TRUE(extB->writes.empty()) << "carol's image drawn";
        EXPECT_FALSE(extB->CtlsOf(QV_SCREEN_CTL_NOTICE).empty()) << "carol's messages quiet it";
        EXPECT_EQ(sentTo("carol"), 0u) << "refresh or input sent to carol";
        EXPECT_EQ(EntryOf(b, view).mainPeer, b->Peer("alice"));

        Inject(b, "alice", QV_SMSG_IMAGE, image, "share");
        ASSERT_EQ(extB->writes.size(), 1u) << "alice's image";
        EXPECT_EQ(extB->writes[0].number, 9u);
        EXPECT_TRUE(EntryOf(b, view).settled);
        click();
        Inject(b, "carol", QV_SMSG_IMAGE, image, "share");
        EXPECT_EQ(extB->writes.size(), 1u) << "carol's image after alice's";
        EXPECT_EQ(sentTo("carol"), 0u);
        size_t mice = 0, cad = 0;
        for (const QVBenchMsg& m : bench->SentOf(QV_SMSG_INPUT)) {
            EXPECT_EQ(m.to, "alice");
            mice += m.data[0] == QV_SIN_MOUSE ? 1 : 0;
            cad += m.data[0] == QV_SIN_CAD ? 1 : 0;
        }
        // A named sharer is bob's from the open on: his first click goes
        // to her too; his group's pick only once she was heard.
        const size_t clicks = k.peerKey.empty() ? 1 : 2;
        EXPECT_EQ(mice, clicks);
        EXPECT_EQ(cad, clicks);
    }
}

// ReqCtrl: only the viewing side; the refresh message and its errors, the
// module's control codes.
TEST_F(ScreenBench, CtrlRequests)
{
    OpenBoth();
    EXPECT_EQ(a->Request(scrA, QV_SREQ_CTRL, "(Ctrl){0}(Param){9}"), 2) << "sharing side";
    EXPECT_EQ(b->Request(scrB, QV_SREQ_CTRL, "(Ctrl){0}"), 2);
    EXPECT_EQ(b->Request(scrB, QV_SREQ_CTRL, "(Ctrl){4}(Param){0}"), 2);
    EXPECT_EQ(b->RequestBin(scrB, QV_SREQ_CTRL, nullptr, 0), 2);

    const QVScreenCtrl refresh{0, 0x01020304};
    EXPECT_EQ(b->RequestBin(scrB, QV_SREQ_CTRL, &refresh, sizeof(refresh)), 0);
    auto msgs = bench->SentOf(QV_SMSG_REFRESH);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].to, "alice");
    EXPECT_EQ(msgs[0].data, Bytes({0, 0, 0, 0, 1, 2, 3, 4}));
    bench->Pump();
    EXPECT_EQ(extA->CtlsOf(QV_SCREEN_CTL_REFRESH).size(), 1u);
    b->mcastFail = 1;
    EXPECT_EQ(b->Request(scrB, QV_SREQ_CTRL, "(Ctrl){0}(Param){0}"), 14);
    b->sendFail = 1;
    EXPECT_EQ(b->Request(scrB, QV_SREQ_CTRL, "(Ctrl){0}(Param){0}"), 6);

    struct Case {
        uint32_t ctrl, param, code;
        bool withParam;
    } cases[] = {{1, 1, QV_SCREEN_CTL_SWITCH, true},
                 {2, 0, QV_SCREEN_CTL_MENU_CAD, false},
                 {3, 0, QV_SCREEN_CTL_MENU_DESKTOP, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ctrl);
        const std::string text =
            "(Ctrl){" + std::to_string(k.ctrl) + "}(Param){" + std::to_string(k.param) + "}";
        EXPECT_EQ(a->Request(scrA, QV_SREQ_CTRL, text), 2) << "sharing side";
        EXPECT_EQ(b->Request(scrB, QV_SREQ_CTRL, text), 0);
        auto ctls = extB->CtlsOf(k.code);
        ASSERT_EQ(ctls.size(), 1u);
        EXPECT_EQ(ctls[0].in.size(), k.withParam ? 4u : 0u);
        extB->refuse[k.code] = 1;
        EXPECT_EQ(b->Request(scrB, QV_SREQ_CTRL, text), 2) << "the instance refuses";
    }
}

// Images go out in number order with the number in front, each
// acknowledgement sending the next; a number the module dropped is
// skipped; a refused send keeps its image for the next chance.
TEST_F(ScreenBench, ImagePacingAndSkip)
{
    OpenBoth();
    const uint32_t extH = extA->insts[0]->handle;
    for (uint32_t n : {1u, 2u, 3u, 5u, 6u})
        extA->images[n] = Image(n);
    a->Post(extH, QV_SCREEN_EV_Image, 1);
    bench->Pump();
    a->Post(extH, QV_SCREEN_EV_Image, 5);
    bench->Pump();
    std::vector<uint32_t> numbers;
    for (const QVBenchMsg& m : bench->SentOf(QV_SMSG_IMAGE)) {
        ASSERT_GE(m.data.size(), 4u);
        EXPECT_EQ(m.prio, 2u);
        const uint32_t n = qvmc::ReadBE(m.data.data());
        numbers.push_back(n);
        EXPECT_EQ(std::vector<uint8_t>(m.data.begin() + 4, m.data.end()), Image(n));
    }
    EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 2, 3, 5}));
    std::vector<uint32_t> written;
    for (const auto& w : extB->writes) {
        written.push_back(w.number);
        EXPECT_EQ(w.data, Image(w.number));
    }
    EXPECT_EQ(written, numbers) << "the viewer draws what the main peer sent";
    EXPECT_EQ(EntryOf(a, scrA).next, 6u);

    // A refused send: image 6 stays and goes with the next announcement.
    a->sendFail = 1;
    a->Post(extH, QV_SCREEN_EV_Image, 6);
    bench->Pump();
    EXPECT_EQ(bench->SentOf(QV_SMSG_IMAGE).size(), 4u);
    EXPECT_EQ(EntryOf(a, scrA).next, 6u);
    extA->images[7] = Image(7);
    a->Post(extH, QV_SCREEN_EV_Image, 7);
    bench->Pump();
    auto sent = bench->SentOf(QV_SMSG_IMAGE);
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(qvmc::ReadBE(sent[4].data.data()), 6u);
    EXPECT_EQ(qvmc::ReadBE(sent[5].data.data()), 7u);

    // An acknowledgement of the image multicast schedules the next send;
    // the input multicast's are kept; another multicast is freed at its
    // final report.
    const auto& e = EntryOf(a, scrA);
    IQVClass* cls = a->ClassOf(scrA);
    QVMCastResult res{1, 0, 1, 0};
    a->PendingDisp().clear();
    EXPECT_EQ(cls->OnMCast(a->Priv(scrA), 0, &res, e.mcImage, a->Peer("bob")), 0);
    EXPECT_EQ(a->PendingDisp()[scrA], 1u);
    a->PendingDisp().clear();
    EXPECT_EQ(cls->OnMCast(a->Priv(scrA), 0, &res, e.mcInput, 0), 0);
    EXPECT_TRUE(a->PendingDisp().empty());
    EXPECT_EQ(cls->OnMCast(a->Priv(scrA), 0, &res, 0x7770002, a->Peer("bob")), 0);
    EXPECT_EQ(cls->OnMCast(a->Priv(scrA), 0, &res, 0x7770002, 0), 1);
    // Nothing announced past 7: the acknowledgement sends nothing again.
    extA->images[8] = Image(8);
    a->PendingDisp()[scrA] = 1;
    bench->Pump();
    EXPECT_EQ(bench->SentOf(QV_SMSG_IMAGE).size(), 6u);
}

// Message 1 and 2 on the sharing side: the layouts, the exact minimum of
// the mouse and key codes, and only from the main peer.
TEST_F(ScreenBench, InputMessagesOnTheSharingSide)
{
    OpenBoth();
    struct Case {
        const char* what;
        const char* from;
        uint32_t method;
        std::vector<uint8_t> data;
        int code; // the control code that follows, -1 none
        size_t in;
    } cases[] = {
        {"mouse", "bob", 1, Head(0x81, 12), QV_SCREEN_CTL_MOUSE_IN, 8},
        {"mouse of 11", "bob", 1, Head(0x81, 11), -1, 0},
        {"key", "bob", 1, Head(0x82, 12), QV_SCREEN_CTL_KEY_IN, 8},
        {"key of 11", "bob", 1, Head(0x82, 11), -1, 0},
        {"Ctrl+Alt+Del", "bob", 1, Head(0x85, 4), QV_SCREEN_CTL_CAD, 0},
        {"desktop", "bob", 1, Head(0x86, 4), QV_SCREEN_CTL_DESKTOP, 0},
        {"keep-alive", "bob", 1, Head(0xFF, 4), -1, 0},
        {"3 bytes", "bob", 1, Head(0x85, 3), -1, 0},
        {"refresh", "bob", 2, Bytes({0, 0, 0, 0, 0, 0, 0, 1}), QV_SCREEN_CTL_REFRESH, 0},
        {"refresh, first word 1", "bob", 2, Bytes({0, 0, 0, 1, 0, 0, 0, 0}), -1, 0},
        {"refresh of 7", "bob", 2, Bytes({0, 0, 0, 0, 0, 0, 0}), -1, 0},
        {"image to the sharing side", "bob", 0, Image(3), -1, 0},
        {"third peer's mouse", "carol", 1, Head(0x81, 12), -1, 0},
        {"third peer's key", "carol", 1, Head(0x82, 12), -1, 0},
        {"third peer's Ctrl+Alt+Del", "carol", 1, Head(0x85, 4), -1, 0},
        {"third peer's refresh", "carol", 2, Bytes({0, 0, 0, 0, 0, 0, 0, 0}), -1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        extA->ctls.clear();
        extA->writes.clear();
        Inject(a, k.from, k.method, k.data);
        EXPECT_TRUE(extA->writes.empty());
        if (k.code < 0) {
            EXPECT_TRUE(extA->ctls.empty());
            continue;
        }
        ASSERT_EQ(extA->ctls.size(), 1u);
        EXPECT_EQ(extA->ctls[0].code, static_cast<uint32_t>(k.code));
        EXPECT_EQ(extA->ctls[0].in.size(), k.in);
        if (k.in) {
            EXPECT_EQ(extA->ctls[0].in, std::vector<uint8_t>(k.data.begin() + 4, k.data.end()));
        }
    }
}

// On the viewing side: images only from the main peer, at least 8 bytes;
// input codes and refreshes change nothing there.
TEST_F(ScreenBench, MessagesOnTheViewingSide)
{
    OpenBoth();
    struct Case {
        const char* what;
        const char* from;
        uint32_t method;
        std::vector<uint8_t> data;
        bool written;
    } cases[] = {
        {"image", "alice", 0, Bytes({0, 0, 0, 9, 1, 2, 3, 4}), true},
        {"image of 7", "alice", 0, Bytes({0, 0, 0, 9, 1, 2, 3}), false},
        {"third peer's image", "carol", 0, Bytes({0, 0, 0, 9, 1, 2, 3, 4}), false},
        {"mouse to the viewer", "alice", 1, Head(0x81, 12), false},
        {"Ctrl+Alt+Del to the viewer", "alice", 1, Head(0x85, 4), false},
        {"refresh to the viewer", "alice", 2, Bytes({0, 0, 0, 0, 0, 0, 0, 0}), false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        extB->ctls.clear();
        extB->writes.clear();
        Inject(b, k.from, k.method, k.data);
        EXPECT_TRUE(extB->ctls.empty());
        ASSERT_EQ(extB->writes.size(), k.written ? 1u : 0u);
        if (k.written) {
            EXPECT_EQ(extB->writes[0].number, 9u);
            EXPECT_EQ(extB->writes[0].data, Bytes({1, 2, 3, 4}));
        }
    }
}

// The viewer's input travels to the sharing side and is replayed there.
TEST_F(ScreenBench, ViewerInputReachesTheSharingSide)
{
    OpenBoth();
    const uint32_t extH = extB->insts[0]->handle;
    const std::vector<uint8_t> mouse{10, 0, 20, 0, 1, 1, 0, 0};
    const std::vector<uint8_t> key{0x41, 0, 0, 0, 1, 0, 1, 0};
    extB->mice.push_back(mouse);
    extB->keys.push_back(key);
    b->Post(extH, QV_SCREEN_EV_Mouse, 0);
    b->Post(extH, QV_SCREEN_EV_Key, 0);
    b->Post(extH, QV_SCREEN_EV_Mouse, 0); // nothing queued: nothing sent
    b->Post(extH, QV_SCREEN_EV_CtrlAltDel, 0);
    b->Post(extH, QV_SCREEN_EV_Desktop, 0);
    bench->Pump();
    auto sent = bench->SentOf(QV_SMSG_INPUT);
    ASSERT_EQ(sent.size(), 4u);
    for (const QVBenchMsg& m : sent) {
        EXPECT_EQ(m.to, "alice");
        EXPECT_EQ(m.prio, 0u);
    }
    std::vector<uint8_t> want{0x81, 0, 0, 0};
    want.insert(want.end(), mouse.begin(), mouse.end());
    EXPECT_EQ(sent[0].data, want);
    EXPECT_EQ(sent[2].data, Bytes({0x85, 0, 0, 0}));
    EXPECT_EQ(sent[3].data, Bytes({0x86, 0, 0, 0}));
    auto m = extA->CtlsOf(QV_SCREEN_CTL_MOUSE_IN);
    auto k = extA->CtlsOf(QV_SCREEN_CTL_KEY_IN);
    ASSERT_EQ(m.size(), 1u);
    ASSERT_EQ(k.size(), 1u);
    EXPECT_EQ(m[0].in, mouse);
    EXPECT_EQ(k[0].in, key);
    EXPECT_EQ(extA->CtlsOf(QV_SCREEN_CTL_CAD).size(), 1u);
    EXPECT_EQ(extA->CtlsOf(QV_SCREEN_CTL_DESKTOP).size(), 1u);
}

// The own window's close request: event 35 with Event 0 in both text
// modes; the window stays until the object is closed.
TEST_F(ScreenBench, OwnWindowCloseEvent)
{
    for (uint32_t textMode : {1u, 0u}) {
        SCOPED_TRACE(textMode);
        Make(textMode);
        OpenBoth();
        b->Post(extB->insts[0]->handle, QV_SCREEN_EV_Close, 0);
        bench->Pump();
        auto evs = b->EventsOf(QV_SEV_HELPER);
        ASSERT_EQ(evs.size(), 1u);
        EXPECT_EQ(evs[0].handle, 0u);
        EXPECT_EQ(evs[0].peer, 0u);
        if (textMode) {
            EXPECT_EQ(evs[0].text, "(Event){0}(Param){0}");
        } else {
            EXPECT_EQ(evs[0].data, std::vector<uint8_t>(8, 0));
        }
        EXPECT_EQ(extB->OpenCount(), 1u);
        EXPECT_EQ(EntryOf(b, scrB).state, CQVClassScreen::kOpen);
    }
}

// The sharing side's timer: keep-alives every second and no Event 1 while
// no image flows; with images acknowledged every second Event 1 comes every
// three seconds.
TEST_F(ScreenBench, KeepAliveAndLagFreeEvent)
{
    Make(0);
    OpenBoth();
    bench->Advance(10000);
    EXPECT_EQ(AliveCount(), 10u);
    EXPECT_TRUE(a->EventsOf(QV_SEV_HELPER).empty()) << "no Event 1 without images";
    EXPECT_TRUE(extB->CtlsOf(QV_SCREEN_CTL_NOTICE).empty()) << "the keep-alive holds";

    const uint32_t extH = extA->insts[0]->handle;
    for (uint32_t n = 1; n <= 6; n++) {
        extA->images[n] = Image(n);
        a->Post(extH, QV_SCREEN_EV_Image, n);
        bench->Pump();
        bench->Advance(1000);
    }
    auto evs = a->EventsOf(QV_SEV_HELPER);
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].data, Bytes({1, 0, 0, 0, 0, 0, 0, 0}));
    // Idle again: the count starts over and no event follows.
    bench->Advance(6000);
    EXPECT_EQ(a->EventsOf(QV_SEV_HELPER).size(), 2u);
}

// The viewer's notice: after 5 seconds without any message, again every
// second, and not once messages return.
TEST_F(ScreenBench, SilenceNotice)
{
    OpenBoth();
    bench->Drop("alice", "bob", 100);
    bench->Advance(4000);
    EXPECT_TRUE(extB->CtlsOf(QV_SCREEN_CTL_NOTICE).empty());
    bench->Advance(1000);
    auto notes = extB->CtlsOf(QV_SCREEN_CTL_NOTICE);
    ASSERT_EQ(notes.size(), 1u);
    ASSERT_EQ(notes[0].in.size(), 132u);
    EXPECT_EQ(qvmc::ReadBE(notes[0].in.data()), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(notes[0].in.data() + 4), "gone quiet");
    bench->Advance(2000);
    EXPECT_EQ(extB->CtlsOf(QV_SCREEN_CTL_NOTICE).size(), 3u);
    // A third peer's keep-alive does not count as the sharing peer's.
    Inject(b, "carol", QV_SMSG_INPUT, Head(0xFF, 4));
    bench->Advance(1000);
    EXPECT_EQ(extB->CtlsOf(QV_SCREEN_CTL_NOTICE).size(), 4u);
    Inject(b, "alice", QV_SMSG_INPUT, Head(0xFF, 4));
    bench->Advance(1000);
    EXPECT_EQ(extB->CtlsOf(QV_SCREEN_CTL_NOTICE).size(), 4u);
}

// The real screen module on both nodes over the headless desktop: alice's
// painted framebuffer appears in bob's viewer window, and a click in that
// window is replayed on alice's desktop (the headless input log).
TEST(ScreenRealModules, DesktopAndClickBetweenTwoNodes)
{
    ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::Headless));
    ASSERT_EQ(qvOsGuiHeadlessSetScreen(160, 120), 1);
    ASSERT_EQ(qvOsGuiHeadlessPaintScreen(QVOsRect{0, 0, 160, 120}, 0x000000), 1);
    ASSERT_EQ(qvOsGuiHeadlessPaintScreen(QVOsRect{40, 30, 100, 70}, 0xFFFFFF), 1);
    CQVOsManualTicker ticker; // outlives the modules
    auto bench = std::make_unique<QVMediaBench>();
    QVMediaNode* a = &bench->Add("alice");
    QVMediaNode* b = &bench->Add("bob");
    auto* modA = new CQVExtScreen();
    auto* modB = new CQVExtScreen();
    ASSERT_EQ(modA->OnInitialize(nullptr, a, 32767), 1);
    ASSERT_EQ(modB->OnInitialize(nullptr, b, 32767), 1);
    modA->SetTicker(&ticker);
    for (auto [n, m] : {std::pair{a, modA}, std::pair{b, modB}}) {
        n->AddClass(QV_CLASS_Screen, new CQVClassScreen());
        n->AttachExt(kExtScreen, m);
    }
    const uint32_t scrA = a->AddObject("scr", QV_CLASS_Screen, a->Peer("bob"), 0);
    const uint32_t scrB = b->AddObject("scr", QV_CLASS_Screen, b->Peer("alice"), 0);
    ASSERT_EQ(a->Request(scrA, QV_SREQ_OPEN, Open(0)), 0);
    ASSERT_EQ(b->Request(scrB, QV_SREQ_OPEN, Open(1)), 0);
    ASSERT_EQ(b->insts.size(), 1u);
    CQVExtScreenWnd* wnd = CQVExtScreen::ViewerWindow(b->insts.begin()->second.instance);
    ASSERT_NE(wnd, nullptr);
    auto pump = [&] {
        bench->Pump();
        for (int i = 0; i < 100 && qvOsGuiPump() > 0; ++i) { }
    };

    const uint64_t before = modA->CapturePasses();
    ticker.Advance(CQVExtScreenCap::kPeriodMs);
    ASSERT_TRUE(qvTestWaitUntil([&] { return modA->CapturePasses() > before; }));
    // Grey mode: the white rectangle shows lighter than the black around it.
    auto px = [&](uint32_t x, uint32_t y) { return wnd->Image()[y * 160 + x] & 0xFF; };
    ASSERT_TRUE(qvTestWaitUntil([&] {
        pump();
        return wnd->ImageWidth() == 160 && px(70, 50) > px(10, 10) + 0x80;
    }));
    EXPECT_EQ(px(39, 29), px(10, 10));
    EXPECT_EQ(px(40, 30), px(99, 69));
    EXPECT_GT(bench->SentOf(QV_SMSG_IMAGE).size(), 0u);

    EXPECT_EQ(b->Request(scrB, QV_SREQ_CTRL, "(Ctrl){1}(Param){1}"), 0);
    QVOsRect rect{};
    ASSERT_EQ(qvOsGuiWindowRect(wnd->Native(), &rect), 1);
    const size_t start = qvOsGuiHeadlessInputLog().size();
    ASSERT_EQ(qvOsGuiInputMove(rect.left + 60, rect.top + 40), 1);
    ASSERT_EQ(qvOsGuiInputButton(1, 1), 1);
    EXPECT_TRUE(qvTestWaitUntil([&] {
        pump();
        const std::vector<std::string> log = qvOsGuiHeadlessInputLog();
        for (size_t i = start; i + 1 < log.size(); ++i)
            if (log[i] == "move 60 40" && log[i + 1] == "button 1 down")
                return true;
        return false;
    }));
    qvOsGuiInputButton(1, 0);
    bench.reset(); // closes both instances
    modA->Release();
    modB->Release();
    qvOsGuiShutdown();
}

} // namespace
