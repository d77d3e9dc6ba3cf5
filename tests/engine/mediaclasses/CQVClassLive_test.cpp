// The Live class's frame on one node of the class worlds' stand-in: entries,
// requests, states, events and the two peer messages byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "CQVClassLive.h"
#include "CQVSandbox.h"
#include "QVDebugCapture.h"
#include "QVLiveFixture.h"
#include "qvDebug.h"

namespace {

using Live = CQVClassLive;
const std::vector<uint8_t> kNone(8, 255);

// A viewer of audio, opened (state 2).
const char* kViewerAudio =
    "(Source){0}(Media){0}(Delay){0}(CacheSize){0}(MaxPart){8}(TimerVal){0}(Param){}";

std::string OpenText(uint32_t source, uint32_t media, const std::string& param,
                     uint32_t maxPart = 8)
{
    char t[512];
    snprintf(t, sizeof(t),
             "(Source){%u}(Media){%u}(Delay){1000}(CacheSize){50}(MaxPart){%u}(TimerVal){0}"
             "(Param){%s}",
             source, media, maxPart, param.c_str());
    return t;
}

// ---- entries, requests, states ----

TEST(CQVClassLive, AddSetsDefaultsAndTheNearPeerCount)
{
    QVLiveNode n;
    const uint32_t priv = n.AddLive(0x08);
    const Live::Entry& e = n.E(priv);
    EXPECT_EQ(e.state, 1u);
    EXPECT_EQ(e.media, 0xFFFFu);
    EXPECT_EQ(e.partNum, 1u);
    for (uint32_t s : e.partState)
        EXPECT_EQ(s, 255u);
    EXPECT_EQ(e.extNo, 0xFFFFu);
    EXPECT_EQ(e.reqTimeout, 5u);
    EXPECT_EQ(e.cameraNo, 0xFFFFu);
    EXPECT_EQ(e.micNo, 0xFFFFu);
    EXPECT_EQ(e.speakerNo, 0xFFFFu);
    EXPECT_EQ(e.relayBits, 16u);
    EXPECT_EQ(e.maxPart, 8u);
    EXPECT_EQ(e.flag, 0x08u);
    EXPECT_EQ(n.flags[n.ObjectOf(priv)][1], 16u);
    EXPECT_EQ(n.live->BufSize(), 256u * 1024);

    EXPECT_EQ(n.Req(8, QV_LREQ_STATUS, ""), QV_ERR_PARAM);  // outside the table
    EXPECT_EQ(n.Req(3, QV_LREQ_STATUS, ""), QV_ERR_OBJECT); // free entry
    EXPECT_EQ(n.Req(priv, 99, ""), QV_ERR_METHOD);
    n.live->OnDelete(priv);
    EXPECT_EQ(n.live->EntryAt(priv), nullptr);
    EXPECT_EQ(n.Req(priv, QV_LREQ_STATUS, ""), QV_ERR_OBJECT);
}

TEST(CQVClassLive, OpenNormalisesMaxPartAndTakesTextValuesModulo65536)
{
    const uint32_t in[] = {0, 1, 3, 7, 9, 100};
    const uint32_t out[] = {1, 1, 2, 6, 8, 8};
    for (int i = 0; i < 6; i++) {
        QVLiveNode n;
        const uint32_t priv = n.AddLive();
        ASSERT_EQ(n.Req(priv, QV_LREQ_OPEN, OpenText(0, 0, "", in[i]).c_str()), 0);
        EXPECT_EQ(n.E(priv).maxPart, out[i]) << in[i];
    }

    QVLiveNode n;
    const uint32_t priv = n.AddLive();
    ASSERT_EQ(n.Req(priv, QV_LREQ_OPEN,
                    "(Source){65537}(Media){65536}(Delay){66536}(CacheSize){70000}"
                    "(MaxPart){65540}(TimerVal){70000}(Param){(Code){1}(Mode){0}}"),
              0);
    const Live::Entry& e = n.E(priv);
    EXPECT_EQ(e.source, 1u);
    EXPECT_EQ(e.media, 0u);
    EXPECT_EQ(e.delay, 1000u);
    EXPECT_EQ(e.cacheSize, 70000u);
    EXPECT_EQ(e.maxPart, 4u);
    EXPECT_EQ(e.timerVal, 70000u);
    EXPECT_EQ(e.mediaParam[0], 1u);
    EXPECT_EQ(e.state, 2u);
    EXPECT_EQ(n.disp[n.ObjectOf(priv)], Live::kDispOpen);

    // A second open, opening or running, changes nothing.
    EXPECT_EQ(n.Req(priv, QV_LREQ_OPEN, OpenText(0, 1, "", 2).c_str()), QV_ERR_SEND);
    n.live->ForceRunning(priv, 0, 0);
    EXPECT_EQ(n.Req(priv, QV_LREQ_OPEN, OpenText(0, 1, "", 2).c_str()), QV_ERR_SEND);
    EXPECT_EQ(e.maxPart, 4u);
    EXPECT_EQ(e.media, 0u);
}

TEST(CQVClassLive, OpenChecksItsSideAndMediaParameters)
{
    // A node that may not be a source refuses one, not a viewer.
    {
        QVLiveNode n;
        n.option = 0x80;
        const uint32_t priv = n.AddLive();
        EXPECT_EQ(n.Req(priv, QV_LREQ_OPEN, OpenText(1, 0, "(Code){0}(Mode){0}").c_str()),
                  QV_ERR_BUSY);
        EXPECT_EQ(n.E(priv).state, 1u);
        EXPECT_EQ(n.Req(priv, QV_LREQ_OPEN, OpenText(0, 1, "(Wnd){(Handle){7}}").c_str()), 0);
    }
    // A viewer keeps no Delay or CacheSize, and a window in 16-bit fields.
    {
        QVLiveNode n;
        const uint32_t priv = n.AddLive();
        ASSERT_EQ(n.Req(priv, QV_LREQ_OPEN,
                        OpenText(0, 1,
                                 "(Wnd){(PosX){65537}(PosY){2}(SizeX){320}(SizeY){240}"
                                 "(Handle){4242}}")
                            .c_str()),
                  0);
        const Live::Entry& e = n.E(priv);
        EXPECT_EQ(e.delay, 0u);
        EXPECT_EQ(e.cacheSize, 0u);
        EXPECT_EQ(e.wndPosX, 1u);
        EXPECT_EQ(e.wndSizeY, 240u);
        EXPECT_EQ(e.wndHandle, 4242u);
    }
    // A video viewer without a window plays nothing only with flag bit 0.
    {
        QVLiveNode n;
        const uint32_t shown = n.AddLive();
        const uint32_t hidden = n.AddLive(QV_LIVEF_NOPLAY, "quiet");
        EXPECT_EQ(n.Req(shown, QV_LREQ_OPEN, OpenText(0, 1, "").c_str()), QV_ERR_PARAM);
        EXPECT_EQ(n.Req(shown, QV_LREQ_OPEN, OpenText(0, 2, "").c_str()), QV_ERR_PARAM);
        EXPECT_EQ(n.E(shown).state, 1u);
        EXPECT_EQ(n.Req(hidden, QV_LREQ_OPEN, OpenText(0, 1, "").c_str()), 0);
    }
    // Source parameters by media.
    struct Case {
        uint32_t media;
        const char* param;
        int result;
    } cases[] = {
        {0, "(Code){2}(Mode){0}", 0},
        {0, "(Code){3}(Mode){0}", QV_ERR_PARAM},
        {0, "(Code){0}(Mode){1}", QV_ERR_PARAM},
        {0, "(Code){0}", QV_ERR_PARAM},
        {1, "(Code){4}(Mode){31}(Rate){40}", 0},
        {1, "(Code){0}(Mode){0}(Rate){40}", QV_ERR_PARAM},
        {1, "(Code){5}(Mode){0}(Rate){40}", QV_ERR_PARAM},
        {1, "(Code){1}(Mode){32}(Rate){40}", QV_ERR_PARAM},
        {1, "(Code){1}(Mode){0}", QV_ERR_PARAM},
        {3, "(Code){1}(Mode){0}", QV_ERR_PARAM},
        {2, "(Path){/nonexistent/clip.avi}", QV_ERR_PARAM},
    };
    for (const Case& c : cases) {
        QVLiveNode n;
        const uint32_t priv = n.AddLive();
        EXPECT_EQ(n.Req(priv, QV_LREQ_OPEN, OpenText(1, c.media, c.param).c_str()), c.result)
            << c.media << " " << c.param;
    }
}

TEST(CQVClassLive, MediaFileSourceMustLieInsideTheSandbox)
{
    char root[512];
    ASSERT_EQ(qvSandboxGetRoot(root, sizeof(root)), 1);
    const std::string inside = std::string(root) + "/clip.avi";
    const std::string outside = std::string(getenv("HOME")) + "/clip.avi";
    const std::string empty = std::string(root) + "/empty.avi";
    for (const std::string& p : {inside, outside}) {
        FILE* f = fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr) << p;
        fputs("RIFF", f);
        fclose(f);
    }
    fclose(fopen(empty.c_str(), "wb"));
    struct {
        std::string path;
        int result;
    } cases[] = {{inside, 0},
                 {outside, QV_ERR_PARAM},
                 {empty, QV_ERR_PARAM},
                 {std::string(root) + "/../clip.avi", QV_ERR_PARAM}};
    for (auto& c : cases) {
        QVLiveNode n;
        const uint32_t priv = n.AddLive();
        EXPECT_EQ(n.Req(priv, QV_LREQ_OPEN, OpenText(1, 2, "(Path){" + c.path + "}").c_str()),
                  c.result)
            << c.path;
        if (c.result == 0) {
            EXPECT_STREQ(n.E(priv).path, inside.c_str());
        }
    }
}

TEST(CQVClassLive, OpenTakesTheExactRecord)
{
    QVLiveNode n;
    const uint32_t priv = n.AddLive();
    QVLiveOpen rec{};
    rec.source = 1;
    rec.media = 0;
    rec.delay = 70000; // the record's values are taken whole
    rec.cacheSize = 9;
    rec.maxPart = 5;
    snprintf(rec.param, sizeof(rec.param), "(Code){1}(Mode){0}");
    EXPECT_EQ(n.ReqBin(priv, QV_LREQ_OPEN, rec, sizeof(rec) - 1), QV_ERR_PARAM);
    QVLiveOpen bad = rec;
    memset(bad.param, 'x', sizeof(bad.param));
    EXPECT_EQ(n.ReqBin(priv, QV_LREQ_OPEN, bad), QV_ERR_PARAM);
    EXPECT_EQ(n.live->OnRequest(priv, QV_LREQ_OPEN, nullptr, 0, 1), QV_ERR_PARAM);
    EXPECT_EQ(n.Req(priv, QV_LREQ_OPEN, "(Source){1}(Media){0}"), QV_ERR_PARAM);
    ASSERT_EQ(n.ReqBin(priv, QV_LREQ_OPEN, rec), 0);
    EXPECT_EQ(n.E(priv).delay, 70000u);
    EXPECT_EQ(n.E(priv).maxPart, 4u);
}

TEST(CQVClassLive, SetParamItemsAndLimits)
{
    QVLiveNode n;
    const uint32_t priv = n.AddLive();
    const uint32_t obj = n.ObjectOf(priv);
    const Live::Entry& e = n.E(priv);
    struct Case {
        const char* text;
        int result;
    } cases[] = {
        {"(Item){0}(Value){3}", 0},
        {"(Item){1}(Value){5}", 0},
        {"(Item){2}(Value){2}", 0},
        {"(Item){3}(Value){45}", QV_ERR_PARAM},
        {"(Item){3}(Value){270}", 0},
        {"(Item){4}(Value){3}", QV_ERR_PARAM},
        {"(Item){4}(Value){2}", 0},
        {"(Item){5}(Value){65536}", QV_ERR_PARAM},
        {"(Item){6}(Value){65536}", QV_ERR_PARAM},
        {"(Item){5}(Value){65535}", 0},
        {"(Item){6}(Value){7}", 0},
        {"(Item){7}(Value){1}", QV_ERR_PARAM},
        {"(Item){0}(Value){x}", QV_ERR_PARAM},
        {"(Item){0}", QV_ERR_PARAM},
    };
    for (const Case& c : cases)
        EXPECT_EQ(n.Req(priv, QV_LREQ_PARAM, c.text), c.result) << c.text;
    EXPECT_EQ(e.relayBits, 24u);
    EXPECT_EQ(n.flags[obj][1], 16u);
    EXPECT_EQ(e.cameraNo, 2u);
    EXPECT_EQ(e.outRotate, 3u);
    EXPECT_EQ(e.outMirror, 2u);
    EXPECT_EQ(e.micNo, 65535u);
    EXPECT_EQ(e.speakerNo, 7u);

    QVLiveParam rec{};
    rec.item = 1;
    snprintf(rec.value, sizeof(rec.value), "1000");
    EXPECT_EQ(n.ReqBin(priv, QV_LREQ_PARAM, rec), 0);
    EXPECT_EQ(n.flags[obj][1], 256u);
    memset(rec.value, '1', sizeof(rec.value));
    EXPECT_EQ(n.ReqBin(priv, QV_LREQ_PARAM, rec), QV_ERR_PARAM);
}

TEST(CQVClassLive, StatusFormulas)
{
    struct Case {
        Live::StatusIn in;
        uint32_t bitRate, frmRate, frmPlay, frmCache;
    } cases[] = {
        {{10, 5000, 0, 0, 0, 0, 0, 0}, 4000, 0, 0, 0},
        {{300, 7400, 0, 0, 0, 0, 0, 0}, 200, 0, 0, 0},
        {{10, 0, 25, 0, 0, 0, 0, 0}, 0, 3, 0, 0},
        {{10, 0, 24, 0, 0, 0, 0, 0}, 0, 2, 0, 0},
        {{0, 5000, 25, 4, 9, 0, 0, 0}, 0, 0, 4, 9},
        // The file has ended: everything counts as played.
        {{10, 0, 0, 40, 40, 3, 900, 0}, 0, 0, 900, 900},
        {{10, 0, 0, 39, 40, 3, 900, 0}, 0, 0, 39, 40},
        {{10, 0, 0, 40, 40, 1, 900, 0}, 0, 0, 40, 40},
    };
    for (const Case& c : cases) {
        const QVLiveStatus s = Live::StatusValues(c.in);
        EXPECT_EQ(s.bitRate, c.bitRate) << c.in.tickCount << " " << c.in.bytes;
        EXPECT_EQ(s.frmRate, c.frmRate) << c.in.frameCount;
        EXPECT_EQ(s.frmPlay, c.frmPlay);
        EXPECT_EQ(s.frmCache, c.frmCache);
        EXPECT_EQ(s.frmTotal, c.in.frmTotal);
    }
}

TEST(CQVClassLive, StatusRequestPostsEvent35WhileRunning)
{
    for (uint32_t textMode : {1u, 0u}) {
        QVLiveNode n(textMode);
        const uint32_t priv = n.AddLive();
        EXPECT_EQ(n.Req(priv, QV_LREQ_STATUS, ""), QV_ERR_STATE);
        ASSERT_EQ(n.Req(priv, QV_LREQ_OPEN, kViewerAudio), 0);
        EXPECT_EQ(n.Req(priv, QV_LREQ_STATUS, ""), QV_ERR_STATE);
        n.RunDisp(); // the open: a viewer waits for its init set
        EXPECT_EQ(n.E(priv).state, 2u);
        n.live->ForceRunning(priv, 0, 0);
        Live::Entry& e = n.E(priv);
        e.media = 1;
        e.cookie = 77;
        e.initSet[1] = {77, 30, 130, 100, 101, 0, 0, 0, 0};
        e.tickCount = 10;
        e.bytes = 5000;
        e.frames = 25;
        e.frmTotal = 0;
        e.frmKeyCount = 4;
        EXPECT_EQ(n.Req(priv, QV_LREQ_STATUS, ""), 0);
        n.RunDisp();
        ASSERT_EQ(n.events.size(), 1u);
        EXPECT_EQ(n.events[0].code, QV_LEV_STATUS);
        if (textMode) {
            EXPECT_EQ(n.events[0].text,
                      "(BitRate){4000}(FrmRate){3}(FrmPlay){101}(FrmCache){130}"
                      "(FrmTotal){0}(FrmKeyCount){4}");
        } else {
            ASSERT_EQ(n.events[0].bytes.size(), sizeof(QVLiveStatus));
            QVLiveStatus s;
            memcpy(&s, n.events[0].bytes.data(), sizeof(s));
            EXPECT_EQ(s.bitRate, 4000u);
            EXPECT_EQ(s.frmPlay, 101u);
            EXPECT_EQ(s.frmKeyCount, 4u);
        }
    }
}

TEST(CQVClassLive, TimerRaisesTicksAndThePeriodicStatus)
{
    QVLiveNode n;
    const uint32_t priv = n.AddLive();
    ASSERT_EQ(n.Req(priv, QV_LREQ_OPEN,
                    "(Source){0}(Media){0}(Delay){0}(CacheSize){0}(MaxPart){8}(TimerVal){3}"
                    "(Param){}"),
              0);
    n.RunDisp();
    n.live->ForceRunning(priv, 0, 0);
    for (uint32_t s = 1; s <= 6; s++)
        n.live->OnTimer(s);
    n.RunDisp();
    EXPECT_EQ(n.E(priv).tickCount, 6u);
    EXPECT_EQ(n.events.size(), 1u); // the two periods meet in one pending status
    EXPECT_EQ(n.live->Now(), 6u);
}

TEST(CQVClassLive, RelayListAndItsReply)
{
    for (uint32_t textMode : {1u, 0u}) {
        QVLiveNode n(textMode);
        const uint32_t priv = n.AddLive();
        const char* alice = "(Flag){0}(Action){1}(Direction){0}(Peer){alice}";
        EXPECT_EQ(n.Req(priv, QV_LREQ_RELAY, alice), QV_ERR_STATE);
        ASSERT_EQ(n.Req(priv, QV_LREQ_OPEN, kViewerAudio), 0);
        EXPECT_EQ(n.Req(priv, QV_LREQ_RELAY, alice), 0);
        EXPECT_EQ(n.Req(priv, QV_LREQ_RELAY, "(Flag){0}(Action){1}(Direction){5}(Peer){carol}"), 0);
        EXPECT_EQ(n.Req(priv, QV_LREQ_RELAY, "(Flag){0}(Action){1}(Direction){0}(Peer){}"),
                  QV_ERR_PARAM);
        EXPECT_EQ(n.Req(priv, QV_LREQ_RELAY, "(Flag){0}(Action){0}(Direction){0}(Peer){carol}"), 0);
        EXPECT_EQ(n.Req(priv, QV_LREQ_RELAY, "(Flag){1}(Action){1}(Direction){1}(Peer){bob}", 9),
                  QV_ERR_LATER);
        ASSERT_EQ(n.replies.size(), 1u);
        EXPECT_EQ(n.replies[0].handle, 9u);
        EXPECT_EQ(n.replies[0].error, 0);
        if (textMode) {
            EXPECT_EQ(n.replies[0].text, "(PeerSize){2}(PeerList){(alice){0}(bob){1}}");
        } else {
            ASSERT_EQ(n.replies[0].bytes.size(), 4u + 2 * 128);
            uint32_t count = 0;
            memcpy(&count, n.replies[0].bytes.data(), 4);
            EXPECT_EQ(count, 2u);
            EXPECT_STREQ(reinterpret_cast<const char*>(n.replies[0].bytes.data() + 4), "alice");
            EXPECT_STREQ(reinterpret_cast<const char*>(n.replies[0].bytes.data() + 132), "bob");
        }
    }
    QVLiveNode n(0);
    const uint32_t priv = n.AddLive();
    ASSERT_EQ(n.Req(priv, QV_LREQ_OPEN, kViewerAudio), 0);
    QVLiveRelay rec{};
    rec.action = 1;
    EXPECT_EQ(n.ReqBin(priv, QV_LREQ_RELAY, rec), QV_ERR_PARAM); // empty Peer
}

TEST(CQVClassLive, ControlRecordAndSnapshotChecks)
{
    QVLiveNode n;
    const uint32_t src = n.AddLive();
    const uint32_t view = n.AddLive(0, "other");
    EXPECT_EQ(n.Req(src, QV_LREQ_CTRL, "(Action){1}(Param){0}"), QV_ERR_STATE);
    EXPECT_EQ(n.Req(src, QV_LREQ_RECORD, "(Path){a.avi}"), QV_ERR_STATE);
    ASSERT_EQ(n.Req(src, QV_LREQ_OPEN, OpenText(1, 1, "(Code){1}(Mode){0}(Rate){40}").c_str()), 0);
    ASSERT_EQ(n.Req(view, QV_LREQ_OPEN, kViewerAudio), 0);
    // A source stores its action for the deferred source step.
    EXPECT_EQ(n.Req(src, QV_LREQ_CTRL, "(Action){3}(Param){500}"), 0);
    EXPECT_EQ(n.E(src).action, 3u);
    EXPECT_EQ(n.E(src).actionParam, 500u);
    EXPECT_EQ(n.disp[n.ObjectOf(src)] & Live::kDispAction, Live::kDispAction);
    // A viewer plays or stops; other actions change nothing.
    EXPECT_EQ(n.Req(view, QV_LREQ_CTRL, "(Action){1}(Param){0}"), 0);
    EXPECT_EQ(n.E(view).play, 1u);
    EXPECT_EQ(n.Req(view, QV_LREQ_CTRL, "(Action){7}(Param){0}"), 0);
    EXPECT_EQ(n.E(view).play, 1u);
    // Action 4 needs an init set and video.
    EXPECT_EQ(n.Req(src, QV_LREQ_CTRL, "(Action){4}(Param){80}"), QV_ERR_STATE);
    n.E(view).initValid = 1;
    EXPECT_EQ(n.Req(view, QV_LREQ_CTRL, "(Action){4}(Param){80}"), QV_ERR_PARAM);
    n.E(src).initValid = 1;
    EXPECT_EQ(n.Req(src, QV_LREQ_CTRL, "(Action){4}(Param){80}"), QV_ERR_STATE); // refused
    // Recording and snapshot paths.
    EXPECT_EQ(n.Req(src, QV_LREQ_RECORD, "(Path){clip.wmv}"), QV_ERR_PARAM);
    EXPECT_EQ(n.Req(src, QV_LREQ_RECORD, "(Path){clip.MP4}"), QV_ERR_SYSTEM); // not built yet
    EXPECT_EQ(n.Req(src, QV_LREQ_CAMERA, "(Path){shot.jpg}"), QV_ERR_STATE);
    n.live->ForceRunning(src, 0, 0);
    EXPECT_EQ(n.Req(src, QV_LREQ_CAMERA, "(Path){shot.png}"), QV_ERR_PARAM);
    EXPECT_EQ(n.Req(src, QV_LREQ_CAMERA, "(Path){shot.jpeg}"), QV_ERR_PARAM); // no video module
}

TEST(CQVClassLive, DelayAnswersTheLinkedAudioObject)
{
    QVLiveNode n;
    const uint32_t priv = n.AddLive();
    QVLiveOpen rec{};
    rec.source = 1;
    rec.delay = 1500;
    snprintf(rec.param, sizeof(rec.param), "(Code){0}(Mode){0}");
    ASSERT_EQ(n.ReqBin(priv, QV_LREQ_OPEN, rec), 0);
    n.live->OnNotify(priv, 5, 0, 0x30002);
    ASSERT_EQ(n.notifies.size(), 1u);
    EXPECT_EQ(n.notifies[0].object, 0x30002u);
    EXPECT_EQ(n.notifies[0].type, 6u);
    EXPECT_EQ(n.notifies[0].flag, 1500u);
    n.live->OnNotify(priv, 9, 0, 0);
    EXPECT_EQ(n.notifies.size(), 1u);
}

TEST(CQVClassLive, CloseResetsTheBroadcastAndKeepsTheSettings)
{
    QVLiveNode n;
    const uint32_t priv = n.AddLive();
    const uint32_t bob = n.Member("bob");
    EXPECT_EQ(n.Req(priv, QV_LREQ_CLOSE, ""), 0); // closed: nothing happens
    EXPECT_TRUE(n.disp.empty());
    ASSERT_EQ(n.Req(priv, QV_LREQ_PARAM, "(Item){2}(Value){1}"), 0);
    ASSERT_EQ(n.Req(priv, QV_LREQ_PARAM, "(Item){0}(Value){1}"), 0);
    ASSERT_EQ(n.Req(priv, QV_LREQ_OPEN, OpenText(0, 1, "(Wnd){(SizeX){64}(Handle){5}}", 4).c_str()),
              0);
    n.RunDisp(); // the peer list: bob
    ASSERT_NE(n.live->PeerRecord(priv, bob), nullptr);
    ASSERT_EQ(n.Req(priv, QV_LREQ_RELAY, "(Flag){0}(Action){1}(Direction){0}(Peer){bob}"), 0);
    n.live->ForceRunning(priv, 201, 202);
    Live::Entry& e = n.E(priv);
    e.delay = 800;
    e.cacheSize = 40;
    e.frmTotal = 9;
    e.initValid = 1;
    e.initPeer = bob;
    e.initTime = 3;
    e.cookie = 55;
    e.play = 1;
    e.action = 2;
    e.actionParam = 6;
    e.endMask = 3;
    e.tickCount = 4;
    e.timerVal = 2;
    e.partNum = 4;
    e.partState[2] = 1;
    e.mediaParam[0] = 2;

    EXPECT_EQ(n.Req(priv, QV_LREQ_CLOSE, ""), 0);
    ASSERT_EQ(n.sent.size(), 1u); // the release to bob
    EXPECT_EQ(n.sent[0].data[1], Live::kCmdRelease);
    n.RunDisp();
    EXPECT_EQ(e.state, 1u);
    for (uint32_t v : {e.frmTotal, e.cacheSize, e.initValid, e.initPeer, e.initTime, e.cookie,
                       e.play, e.action, e.actionParam, e.endMask, e.source, e.tickCount,
                       e.timerVal, e.audioMCast, e.videoMCast, e.extHandle})
        EXPECT_EQ(v, 0u);
    EXPECT_EQ(e.media, 0xFFFFu);
    EXPECT_EQ(e.extNo, 0xFFFFu);
    EXPECT_EQ(e.partNum, 1u);
    for (uint32_t s : e.partState)
        EXPECT_EQ(s, 255u);
    EXPECT_EQ(e.peers.head, nullptr);
    EXPECT_EQ(e.relay.head, nullptr);
    EXPECT_EQ(n.drops, std::vector<uint32_t>{bob << 8 | 2}); // bob's queued video
    EXPECT_EQ(n.freed, (std::vector<uint32_t>{201, 202}));
    // What outlives a close.
    EXPECT_EQ(e.delay, 800u);
    EXPECT_EQ(e.cameraNo, 1u);
    EXPECT_EQ(e.relayBits, 8u);
    EXPECT_EQ(e.maxPart, 4u);
    EXPECT_EQ(e.wndSizeX, 64u);
    EXPECT_EQ(e.wndHandle, 5u);
    EXPECT_EQ(e.mediaParam[0], 2u);
}

TEST(CQVClassLive, BufferGrowsInStepsUpToOneMebibyte)
{
    QVLiveNode n;
    const uint32_t priv = n.AddLive();
    n.Member("bob");
    ASSERT_EQ(n.Req(priv, QV_LREQ_OPEN, kViewerAudio), 0);
    const std::vector<uint8_t> big = QVLiveCmd(0, 0, 0, kNone, 0, std::vector<uint8_t>(1100000));
    const uint32_t sizes[] = {512, 768, 1024, 1024};
    for (uint32_t kib : sizes) {
        n.Recv(priv, "bob", 0, 1, big);
        EXPECT_EQ(n.live->BufSize(), kib * 1024);
    }
    // A message that fits now is read.
    n.Recv(priv, "bob", 0, 1, QVLiveCmd(0, 0, 0, kNone, 0, std::vector<uint8_t>(600000)));
    ASSERT_NE(n.live->PeerRecord(priv, n.Peer("bob")), nullptr);
    EXPECT_EQ(n.live->PeerRecord(priv, n.Peer("bob"))->work, CQVClassLive::kWorkSendInit);
}

} // namespace
