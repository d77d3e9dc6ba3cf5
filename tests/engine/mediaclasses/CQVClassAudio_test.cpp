// The Audio class on the call bench (QVCallBench.h): alice and bob each
// hold a real CQVClassAudio with a recording audio module; the bench
// carries their messages, runs deferred work and drives the clock by hand.
// What the class shares with the Video class (the handshake, its refusals
// and retries, closing, recordings and their backlog) is tested once for
// both in CQVCallSession_test.cpp; here is what is the Audio class's own.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "CQVClassAudio.h"
#include "CQVExtAvi.h"
#include "CQVSandbox.h"
#include "QVAudioModuleRig.h"
#include "QVCallBench.h"
#include "QVMediaBench.h"
#include "QVTestFFmpeg.h"
#include "QVTestWait.h"

namespace {

// The audio module binds FFmpeg (AAC): keep its libraries loaded for the
// leak checker.

// Two nodes with one "call" object each, associated with the other's peer.
class AudioBench : public QVCallClassTest<CQVClassAudio> {
protected:
    AudioBench() : QVCallClassTest(kAudioCall) { }
    CQVClassAudio& Audio(QVMediaNode* n) { return Class(n); }
};

// ---- the call ----

// Each side's instance opens with its own code (the caller's request, the
// callee's answer) and the default devices.
TEST_F(AudioBench, CallInstancesTakeEachSidesCode)
{
    Call(0, "(Code){2}(Mode){0}");
    ASSERT_EQ(State(b, callB), CQVClassAudio::kOpen);
    EXPECT_EQ(EntryOf(a, callA).code, 1u);
    EXPECT_EQ(EntryOf(b, callB).code, 2u);
    ASSERT_NE(InstOf(a, callA, "bob"), 0u);
    ASSERT_NE(InstOf(b, callB, "alice"), 0u);
    const std::string rest = "(Mode){0}(MicNo){65535}(SpeakerNo){65535}}";
    EXPECT_EQ(extA->Find(InstOf(a, callA, "bob"))->option,
              "(Option){(Direct){3}(Flag){0}(Code){1}" + rest);
    EXPECT_EQ(extB->Find(InstOf(b, callB, "alice"))->option,
              "(Option){(Direct){3}(Flag){0}(Code){2}" + rest);
}

// ReqOpen takes codes 0 to 2 with Mode 0, as a text or the 8-byte record.
TEST_F(AudioBench, OpenRequestChecksCodeAndMode)
{
    EXPECT_EQ(a->Request(callA, QV_AREQ_OPEN, "(Code){3}(Mode){0}"), QV_ERR_PARAM);
    EXPECT_EQ(a->Request(callA, QV_AREQ_OPEN, "(Mode){0}"), QV_ERR_PARAM);
    EXPECT_EQ(a->RequestBin(callA, QV_AREQ_OPEN, nullptr, 0), QV_ERR_SYSTEM);
    EXPECT_EQ(State(a, callA), CQVClassAudio::kIdle);
    QVAudioOpen open{1, 0};
    EXPECT_EQ(a->RequestBin(callA, QV_AREQ_OPEN, &open, sizeof(open), 9), QV_ERR_LATER);
}

// ---- group mode ----

TEST_F(AudioBench, GroupModeOpensAnInstancePerMemberWithoutHandshake)
{
    QVMediaBench gb;
    QVRecordingExt ext;
    QVMediaNode& n = gb.Add("alice");
    n.AddClass(QV_CLASS_Audio, new CQVClassAudio());
    n.AttachExt(QV_EXT_Audio, &ext);
    const uint32_t grp = n.Group("room", {"alice", "bob", "carol"});
    const uint32_t talk = n.AddObject("talk", QV_CLASS_Audio, grp, QV_AUDF_GROUP);
    EXPECT_EQ(n.Request(talk, QV_AREQ_OPEN, "(Code){2}(Mode){0}"), 0);
    gb.Pump();
    auto& cls = *static_cast<CQVClassAudio*>(n.classes[QV_CLASS_Audio]);
    EXPECT_EQ(cls.EntryAt(n.Priv(talk))->state, CQVClassAudio::kOpen);
    EXPECT_EQ(cls.PeerCount(n.Priv(talk)), 2u);
    EXPECT_EQ(ext.OpenCount(), 2u);
    EXPECT_TRUE(gb.SentOf(QV_AMSG_OPENREQ).empty());
    // Handshake messages are ignored in group mode; a peer's sync adds it.
    const uint32_t dave = n.Peer("dave");
    n.ObjNotify(talk, QV_NOTIFY_SYNC, dave, 1);
    gb.Pump();
    EXPECT_EQ(ext.OpenCount(), 3u);
    n.ObjNotify(talk, QV_NOTIFY_SYNC, dave, 0);
    gb.Pump();
    EXPECT_EQ(ext.OpenCount(), 2u);
    EXPECT_EQ(n.Request(talk, QV_AREQ_CLOSE, ""), 0);
    EXPECT_EQ(ext.OpenCount(), 0u);
    EXPECT_TRUE(gb.SentOf(QV_AMSG_CLOSE).empty());
}

// ---- option texts ----

TEST(AudioOption, PerPeerTextsFromFlagsDelayAndCode)
{
    struct Case {
        uint32_t flag, delay, code;
        const char* text;
    } cases[] = {
        {0x4 | 0x200, 0, 1,
         "(Option){(Direct){1}(Flag){4}(Code){1}(Mode){0}(MicNo){65535}(SpeakerNo){65535}}"},
        {0x8 | 0x400, 200, 0,
         "(Option){(Direct){2}(Flag){9}(Code){0}(Mode){0}(MicNo){65535}(SpeakerNo){65535}}"},
        {0x4 | 0x8, 0, 2,
         "(Option){(Direct){1}(Flag){0}(Code){2}(Mode){0}(MicNo){65535}(SpeakerNo){65535}}"},
        {0x200 | 0x400, 50, 0,
         "(Option){(Direct){3}(Flag){5}(Code){0}(Mode){0}(MicNo){65535}(SpeakerNo){65535}}"},
    };
    for (const Case& c : cases) {
        CQVClassAudio::Entry e;
        e.flag = c.flag;
        e.delay = c.delay;
        e.code = c.code;
        char text[200];
        CQVClassAudio::PeerOption(e, text, sizeof(text));
        EXPECT_STREQ(text, c.text);
    }
}

// ---- ReqSetParam ----

TEST_F(AudioBench, SetParamItems)
{
    const std::string inside = root + "/tone.wav";
    struct Case {
        uint32_t item;
        std::string value;
        int result;
        uint32_t code; // control code sent, 0xFF none
        std::vector<uint8_t> in;
    } cases[] = {
        {1, "3", 0, QV_AUDIO_CTL_MIC_NO, U32s({3})},
        {2, "4", 0, QV_AUDIO_CTL_MIC_OPTION, U32s({4})},
        {4, "1", 0, QV_AUDIO_CTL_IN_KIND, U32s({1})},
        {5, "2", 0, QV_AUDIO_CTL_OUT_KIND, U32s({2})},
        {6, "1", 0, QV_AUDIO_CTL_AEC, U32s({1})},
        {7, "9", 0, QV_AUDIO_CTL_SPEAKER_NO, U32s({9})},
        {11, "1", 0, QV_AUDIO_CTL_AEC_MOBILE, U32s({1})},
        {19, "1", 0, QV_AUDIO_CTL_DIRECT_PLAY, U32s({1})},
        {3, "(TailLen){5}", 0, QV_AUDIO_CTL_DETECT, U32s({5, 0})},
        {14, "(Mobile){1}(NoiseSupLevel){2}", 0, QV_AUDIO_CTL_PROCESSOR,
         U32s({1, 0xFFFFFFFF, 0xFFFFFFFF, 2, 0xFFFFFFFF})},
        {15, "(Delay){120}", 0, QV_AUDIO_CTL_AEC_DELAY, U32s({0xFFFF, 120})},
        {0, "(Debug){1}", 1, QV_AUDIO_CTL_DEBUG, U32s({1, 0, 0})}, // the module refuses it
        {14, "not oml", 1, 0xFF, {}},
        {9, "2", 0, 0xFF, {}},
        {20, "1", 2, 0xFF, {}},
        {1, "x", 2, 0xFF, {}},
        {16, "/etc/passwd", 2, 0xFF, {}}, // outside the sandbox
    };
    extA->ctlResult[QV_AUDIO_CTL_DEBUG] = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        extA->ctls.clear();
        // OML values stand inside Value as elements.
        const std::string text = "(Item){" + std::to_string(c.item) + "}(Value){" + c.value + "}";
        EXPECT_EQ(a->Request(callA, QV_AREQ_SETPARAM, text), c.result);
        std::vector<QVRecordingExt::Ctl> sent;
        for (auto& ctl : extA->ctls)
            sent.push_back(ctl);
        if (c.code == 0xFF) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].code, c.code);
            EXPECT_EQ(sent[0].in, c.in);
        }
        EXPECT_EQ(extA->OpenCount(), 0u); // the control instance is closed
    }
    // The control instance's option text.
    EXPECT_EQ(extA->insts.back()->option, "(Option){(Direct){0}(Flag){0}(Code){0}(Mode){0}}");
    EXPECT_EQ(EntryOf(a, callA).micNo, 2u);
    // Item 16 inside the sandbox: the path at byte 16 of 272 bytes.
    extA->ctls.clear();
    QVAudioSetParam bin{16, {}};
    memcpy(bin.value, inside.c_str(), inside.size() + 1);
    EXPECT_EQ(a->RequestBin(callA, QV_AREQ_SETPARAM, &bin, sizeof(bin)), 0);
    ASSERT_EQ(extA->ctls.size(), 1u);
    EXPECT_EQ(extA->ctls[0].code, uint32_t{QV_AUDIO_CTL_AEC_TONE});
    ASSERT_EQ(extA->ctls[0].in.size(), 272u);
    EXPECT_STREQ(reinterpret_cast<const char*>(extA->ctls[0].in.data() + 16), inside.c_str());
    EXPECT_EQ(a->RequestBin(callA, QV_AREQ_SETPARAM, &bin, sizeof(bin) - 1), QV_ERR_PARAM);
    // A failed control instance fails every item.
    extA->openFail = 1;
    EXPECT_EQ(a->Request(callA, QV_AREQ_SETPARAM, "(Item){9}(Value){1}"), QV_ERR_SYSTEM);
}

TEST_F(AudioBench, SetParamFlagsDelayAndLink)
{
    struct Case {
        uint32_t item;
        uint32_t bit;
    } flags[] = {{8, QV_AUDF_RELIABLE}, {12, QV_AUDF_PAUSESEND}, {13, QV_AUDF_PAUSEPLAY}};
    for (const Case& c : flags) {
        EXPECT_EQ(
            a->Request(callA, QV_AREQ_SETPARAM, "(Item){" + std::to_string(c.item) + "}(Value){1}"),
            0);
        EXPECT_EQ(EntryOf(a, callA).flag & c.bit, c.bit);
        EXPECT_EQ(
            a->Request(callA, QV_AREQ_SETPARAM, "(Item){" + std::to_string(c.item) + "}(Value){0}"),
            0);
        EXPECT_EQ(EntryOf(a, callA).flag & c.bit, 0u);
    }
    EXPECT_EQ(a->Request(callA, QV_AREQ_SETPARAM, "(Item){17}(Value){49}"), 0);
    EXPECT_EQ(EntryOf(a, callA).delay, 0u);
    EXPECT_EQ(a->Request(callA, QV_AREQ_SETPARAM, "(Item){17}(Value){50}"), 0);
    EXPECT_EQ(EntryOf(a, callA).delay, 50u);

    // Item 18 links a video object: notification 5 with the own handle;
    // its notification 6 adds its delay.
    const uint32_t video = a->AddObj("cam", QV_CLASS_Video, 0, 0);
    EXPECT_EQ(a->Request(callA, QV_AREQ_SETPARAM, "(Item){18}(Value){cam}"), 0);
    ASSERT_FALSE(a->notes.empty());
    EXPECT_EQ(a->notes.back(), (std::array<uint32_t, 4>{video, 5, 0, callA}));
    a->ObjNotify(callA, QV_ANOTIFY_DELAY, 0, 150);
    bench->Pump();
    EXPECT_EQ(EntryOf(a, callA).delay, 200u);

    Open();
    EXPECT_EQ(a->Request(callA, QV_AREQ_SETPARAM, "(Item){17}(Value){100}"), QV_ERR_STATE);
    // The instance opened with the delay carries Flag 1.
    EXPECT_NE(extA->Find(InstOf(a, callA, "bob"))->option.find("(Flag){1}"), std::string::npos);
    // Linked delay back to 0 with own 50: still on, no control 18; the
    // link's own delay of 0 with own 0 would switch it off (below).
    extA->ctls.clear();
    a->ObjNotify(callA, QV_ANOTIFY_DELAY, 0, 0);
    bench->Pump();
    EXPECT_EQ(EntryOf(a, callA).delay, 50u);
    EXPECT_TRUE(extA->CtlsOf(QV_AUDIO_CTL_FLAG).empty());
}

// ---- ReqRecordLocal ----

// The page records the conversation through control 16 on a control
// instance.
TEST_F(AudioBench, RecordLocalDrivesTheConversationControl)
{
    Open();
    const std::string path = root + "/me.avi";
    extA->ctls.clear();
    EXPECT_EQ(a->Request(callA, QV_AREQ_RECORDLOCAL, "(Path){" + path + "}(Action){1}(MicNo){}"),
              0);
    auto c16 = extA->CtlsOf(QV_AUDIO_CTL_CONVERSATION);
    ASSERT_EQ(c16.size(), 1u);
    ASSERT_EQ(c16[0].in.size(), 276u);
    uint32_t words[5];
    memcpy(words, c16[0].in.data(), 20);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 0xFFFFu);
    EXPECT_EQ(words[2], 0xFFFFu);
    EXPECT_EQ(words[4], 100u);
    EXPECT_EQ(a->Request(callA, QV_AREQ_RECORDLOCAL, "(Path){" + root + "/x.wav}(Action){1}"),
              QV_ERR_PARAM);
    extA->ctlResult[QV_AUDIO_CTL_CONVERSATION] = 0;
    EXPECT_EQ(a->Request(callA, QV_AREQ_RECORDLOCAL, "(Path){}(Action){0}"), QV_ERR_SYSTEM);
}

// ---- volume ----

TEST_F(AudioBench, VolumeSetAndRead)
{
    Open();
    extA->ctls.clear();
    EXPECT_EQ(a->Request(callA, QV_AREQ_VOLUME,
                         "(Peer){}(Action){1}(Type){0}(Volume){40}(Max){100}(Min){0}"),
              0);
    ASSERT_EQ(extA->CtlsOf(QV_AUDIO_CTL_VOLUME).size(), 1u);
    EXPECT_EQ(extA->CtlsOf(QV_AUDIO_CTL_VOLUME)[0].in, U32s({0xFFFF, 40}));
    EXPECT_EQ(extA->CtlsOf(QV_AUDIO_CTL_VOLUME)[0].handle, InstOf(a, callA, "bob"));
    EXPECT_EQ(a->Request(callA, QV_AREQ_VOLUME,
                         "(Peer){}(Action){1}(Type){1}(Volume){30}(Max){100}(Min){0}"),
              0);
    EXPECT_EQ(extA->CtlsOf(QV_AUDIO_CTL_VOLUME)[1].in, U32s({30, 0xFFFF}));
    extA->ctlOut[QV_AUDIO_CTL_VOLUME_GET] = U32s({55, 66});
    EXPECT_EQ(a->Request(callA, QV_AREQ_VOLUME,
                         "(Peer){}(Action){0}(Type){1}(Volume){0}(Max){0}(Min){0}", 50),
              QV_ERR_LATER);
    ASSERT_NE(a->ReplyTo(50), nullptr);
    EXPECT_EQ(a->ReplyTo(50)->text, "(Peer){}(Action){0}(Type){1}(Volume){55}(Max){100}(Min){0}");
    EXPECT_EQ(a->Request(callA, QV_AREQ_VOLUME,
                         "(Peer){}(Action){1}(Type){0}(Volume){70000}(Max){0}(Min){0}"),
              QV_ERR_PARAM);
    EXPECT_EQ(a->Request(callA, QV_AREQ_VOLUME,
                         "(Peer){nobody}(Action){1}(Type){0}(Volume){1}(Max){0}(Min){0}"),
              QV_ERR_PARAM);
    EXPECT_EQ(extA->OpenCount(), 1u); // only bob's instance
}

// ---- speech switches and event 36 ----

TEST_F(AudioBench, SpeechSwitchesInBothForms)
{
    for (uint32_t textMode : {1u, 0u}) {
        SCOPED_TRACE(textMode);
        Make(QV_AUDF_LEVEL, QV_AUDF_LEVEL, textMode);
        EXPECT_EQ(a->Request(callA, QV_AREQ_SPEECH, "(Peer){bob}(ActSelf){0}(ActPeer){1}"),
                  QV_ERR_STATE);
        if (textMode)
            Open();
        else {
            QVAudioOpen open{1, 0};
            ASSERT_EQ(a->RequestBin(callA, QV_AREQ_OPEN, &open, sizeof(open), 7), QV_ERR_LATER);
            bench->Pump();
            auto ev = b->EventsOf(QV_AEV_OPEN);
            ASSERT_EQ(ev.size(), 1u);
            EXPECT_EQ(b->classes[QV_CLASS_Audio]->OnExtReply(b->Priv(callB), 0, &open, sizeof(open),
                                                             ev[0].handle),
                      0);
            bench->Pump();
            ASSERT_EQ(State(a, callA), CQVClassAudio::kOpen);
        }
        // Levels first, so that switching off reports 0.
        b->Post(InstOf(b, callB, "alice"), QV_EXT_EV_Status1, (20u << 16) | 10u);
        bench->Pump();
        b->events.clear();
        if (textMode) {
            EXPECT_EQ(a->Request(callA, QV_AREQ_SPEECH, "(Peer){bob}(ActSelf){0}(ActPeer){1}"), 0);
        } else {
            QVAudioSpeech s{"bob", 0, 1};
            EXPECT_EQ(a->RequestBin(callA, QV_AREQ_SPEECH, &s, sizeof(s)), 0);
        }
        bench->Pump();
        EXPECT_EQ(PeerOf(a, callA, "bob")->actSelf, 0u);
        // bob stops playing alice's frames and keeps sending his own.
        EXPECT_EQ(PeerOf(b, callB, "alice")->actPeer, 0u);
        EXPECT_EQ(PeerOf(b, callB, "alice")->actSelf, 1u);
        auto ev = b->EventsOf(QV_AEV_SPEECH);
        ASSERT_EQ(ev.size(), 1u);
        if (textMode) {
            EXPECT_EQ(ev[0].text, "(Peer){alice}(ActSelf){0}(ActPeer){1}");
        } else {
            ASSERT_EQ(ev[0].data.size(), sizeof(QVAudioSpeech));
            QVAudioSpeech got;
            memcpy(&got, ev[0].data.data(), sizeof(got));
            EXPECT_STREQ(got.peer, "alice");
            EXPECT_EQ(got.actSelf, 0u); // the same meaning as the text form
            EXPECT_EQ(got.actPeer, 1u);
        }
        // bob's play level was 20: it is reported as 0 now.
        auto lv = b->EventsOf(QV_AEV_LEVEL);
        ASSERT_EQ(lv.size(), 1u);
        if (textMode) {
            EXPECT_EQ(lv[0].text, "(VolMic){10}(VolSpk){0}");
        } else {
            EXPECT_EQ(lv[0].data, U32s({10, 0}));
        }
    }
}

// ---- the frame relay ----

class AudioRelay : public AudioBench {
protected:
    void SetUp() override
    {
        AudioBench::SetUp();
        Open();
        instA = InstOf(a, callA, "bob");
        instB = InstOf(b, callB, "alice");
        bench->sent.clear();
    }
    // alice's instance captures one frame.
    void Capture(uint32_t seq, std::vector<uint8_t> bytes, uint8_t flag = 2, uint32_t time = 0)
    {
        extA->Queue(instA, flag, time, std::move(bytes));
        a->Post(instA, QV_EXT_EV_Data, seq);
        bench->Pump();
    }
    uint32_t instA = 0, instB = 0;
};

TEST_F(AudioRelay, AbilityNegotiationPicksMessageZeroThenSix)
{
    // Each side announced its ability when its record was added, so both
    // already send 6; forget it on alice's side to see message 0 first.
    const_cast<CQVClassAudio::Peer*>(PeerOf(a, callA, "bob"))->ability = 0;
    const_cast<CQVClassAudio::Peer*>(PeerOf(b, callB, "alice"))->ability = 0;
    bench->sent.clear();
    Capture(5, {1, 2, 3}, 2);
    auto m0 = bench->SentOf(QV_AMSG_AUDIO);
    ASSERT_EQ(m0.size(), 1u);
    EXPECT_EQ(m0[0].data, (std::vector<uint8_t>{0, 0, 0, 5, 1, 2, 3}));
    EXPECT_EQ(m0[0].secondId, 2u);
    EXPECT_EQ(m0[0].flags, 4u); // unreliable
    EXPECT_EQ(m0[0].prio, 1u);
    // bob wrote it, stamped with his tick, and answered with his ability.
    ASSERT_EQ(extB->writes.size(), 1u);
    EXPECT_EQ(extB->writes[0].seq, 5u);
    EXPECT_EQ(extB->writes[0].data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(extB->writes[0].desc.flag, 2u);
    EXPECT_EQ(extB->writes[0].desc.codec, 1u);
    EXPECT_EQ(extB->writes[0].desc.marker, 1u);
    EXPECT_EQ(extB->writes[0].desc.time, b->NowMs());
    auto m5 = bench->SentOf(QV_AMSG_ABILITY);
    ASSERT_EQ(m5.size(), 1u);
    EXPECT_EQ(m5[0].from, "bob");
    EXPECT_EQ(m5[0].data, (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(PeerOf(a, callA, "bob")->ability, 2u);
    // Now alice sends message 6 with the 20-byte header.
    bench->sent.clear();
    Capture(6, {9, 9}, 3, 0x01020304);
    auto m6 = bench->SentOf(QV_AMSG_AUDIOEX);
    ASSERT_EQ(m6.size(), 1u);
    EXPECT_EQ(m6[0].data, (std::vector<uint8_t>{3, 1, 0, 1, 0, 0, 0, 6, 1, 2, 3,
                                                4, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9}));
    EXPECT_EQ(m6[0].secondId, 0u);
    // bob's first message 6 from alice makes him send 6 to her too.
    EXPECT_EQ(PeerOf(b, callB, "alice")->ability, 2u);
}

TEST_F(AudioRelay, FlagsPauseAndReliable)
{
    // 0x80: frames still read, then dropped.
    a->Request(callA, QV_AREQ_SETPARAM, "(Item){12}(Value){1}");
    Capture(1, {1});
    EXPECT_EQ(extA->readSeqs.size(), 1u);
    EXPECT_TRUE(bench->SentOf(QV_AMSG_AUDIOEX).empty());
    a->Request(callA, QV_AREQ_SETPARAM, "(Item){12}(Value){0}");
    // 0x10: reliable sends (flag 0).
    a->Request(callA, QV_AREQ_SETPARAM, "(Item){8}(Value){1}");
    Capture(2, {2});
    auto m6 = bench->SentOf(QV_AMSG_AUDIOEX);
    ASSERT_EQ(m6.size(), 1u);
    EXPECT_EQ(m6[0].flags, 0u);
    EXPECT_EQ(a->MCastsOf(callA, QV_AMSG_AUDIOEX), 1u); // the stream stays
    // 0x100 at bob: received frames ignored.
    const size_t written = extB->writes.size();
    b->Request(callB, QV_AREQ_SETPARAM, "(Item){13}(Value){1}");
    Capture(3, {3});
    EXPECT_EQ(extB->writes.size(), written);
    b->Request(callB, QV_AREQ_SETPARAM, "(Item){13}(Value){0}");
    Capture(4, {4});
    EXPECT_EQ(extB->writes.size(), written + 1);
    // Sending switched off for bob: read, not sent.
    bench->sent.clear();
    a->Request(callA, QV_AREQ_SPEECH, "(Peer){bob}(ActSelf){0}(ActPeer){1}");
    bench->Pump();
    Capture(5, {5});
    EXPECT_TRUE(bench->SentOf(QV_AMSG_AUDIOEX).empty());
}

TEST_F(AudioRelay, DelayQueueOnTheCommonClockAcrossTheTickWrap)
{
    // Close, set 200 ms, open again; the clocks wrap soon and bob's runs
    // 5 s ahead of alice's.
    a->Request(callA, QV_AREQ_CLOSE, "");
    bench->Pump();
    // bob's tick is 21 ms before its wrap.
    bench->nowMs = 0xFFFFFFEBu - 5000;
    b->skewMs = 5000;
    ASSERT_EQ(b->Request(callB, QV_AREQ_SETPARAM, "(Item){17}(Value){200}"), 0);
    Open();
    instA = InstOf(a, callA, "bob");
    instB = InstOf(b, callB, "alice");
    EXPECT_NE(extB->Find(instB)->option.find("(Flag){1}"), std::string::npos);
    // A frame captured 150 ms ago on alice's clock.
    Capture(1, {7, 7}, 2, bench->nowMs - 150);
    EXPECT_EQ(Audio(b).QueueCount(b->Priv(callB), "alice"), 1u);
    EXPECT_TRUE(extB->writes.empty());
    b->Post(instB, QV_EXT_EV_Service, 0);
    bench->Pump();
    EXPECT_TRUE(extB->writes.empty()); // 150 ms old
    bench->nowMs += 49;
    b->Post(instB, QV_EXT_EV_Service, 0);
    bench->Pump();
    EXPECT_TRUE(extB->writes.empty()); // 199 ms
    bench->nowMs += 1;                 // 200 ms, across the wrap of bob's tick
    b->Post(instB, QV_EXT_EV_Service, 0);
    bench->Pump();
    ASSERT_EQ(extB->writes.size(), 1u);
    EXPECT_EQ(extB->writes[0].seq, 1u);
    EXPECT_EQ(extB->writes[0].desc.time, b->NowMs() - 200);
    EXPECT_EQ(Audio(b).QueueCount(b->Priv(callB), "alice"), 0u);
    EXPECT_EQ(Audio(b).FreeFrames(b->Priv(callB)), 1u); // kept for reuse
    EXPECT_LT(b->NowMs(), 0x100u);                      // bob's tick wrapped on the way

    // Resync: asked once the record's last is 30 s old.
    bench->Advance(30000);
    b->syncs.clear();
    Capture(2, {8}, 2, bench->nowMs);
    ASSERT_EQ(b->syncs.size(), 1u);
    Capture(3, {8}, 2, bench->nowMs);
    EXPECT_EQ(b->syncs.size(), 1u);

    // The linked delay switched to 0 with own 200 keeps the queue; the
    // delay going off (notification only moves the linked part, so drop own
    // by reopening) is shown below through notification 6 on a fresh object.
    EXPECT_EQ(Audio(b).QueueCount(b->Priv(callB), "alice"), 2u);
}

// A frame whose converted stamp is ahead of bob's clock (alice's offset
// estimated long from a late sync answer) waits the delay from its stamp
// instead of being written at once; a stamp a whole delay or more ahead is
// a bad stamp and does not hold the queue.
TEST_F(AudioRelay, AFrameStampedAheadWaitsTheDelayFromItsStamp)
{
    a->Request(callA, QV_AREQ_CLOSE, "");
    bench->Pump();
    ASSERT_EQ(b->Request(callB, QV_AREQ_SETPARAM, "(Item){17}(Value){200}"), 0);
    Open();
    instA = InstOf(a, callA, "bob");
    instB = InstOf(b, callB, "alice");
    auto serve = [&] {
        b->Post(instB, QV_EXT_EV_Service, 0);
        bench->Pump();
    };
    Capture(1, {7}, 2, bench->nowMs + 100);
    serve();
    EXPECT_TRUE(extB->writes.empty()); // 100 ms ahead
    bench->nowMs += 299;
    serve();
    EXPECT_TRUE(extB->writes.empty()); // 199 ms after its stamp
    bench->nowMs += 1;
    serve();
    ASSERT_EQ(extB->writes.size(), 1u);
    Capture(2, {8}, 2, bench->nowMs + 200);
    serve();
    ASSERT_EQ(extB->writes.size(), 2u);
    EXPECT_EQ(extB->writes[1].seq, 2u);
}

TEST_F(AudioRelay, DelaySwitchedByTheLinkedObject)
{
    extB->ctls.clear();
    b->ObjNotify(callB, QV_ANOTIFY_DELAY, 0, 300);
    bench->Pump();
    ASSERT_EQ(extB->CtlsOf(QV_AUDIO_CTL_FLAG).size(), 1u);
    EXPECT_EQ(extB->CtlsOf(QV_AUDIO_CTL_FLAG)[0].in, U32s({1, 0}));
    Capture(1, {1}, 2, bench->nowMs);
    Capture(2, {2}, 2, bench->nowMs);
    EXPECT_EQ(Audio(b).QueueCount(b->Priv(callB), "alice"), 2u);
    b->ObjNotify(callB, QV_ANOTIFY_DELAY, 0, 0);
    bench->Pump();
    ASSERT_EQ(extB->CtlsOf(QV_AUDIO_CTL_FLAG).size(), 2u);
    EXPECT_EQ(extB->CtlsOf(QV_AUDIO_CTL_FLAG)[1].in, U32s({0xFFFFFFFE, 1}));
    EXPECT_EQ(Audio(b).QueueCount(b->Priv(callB), "alice"), 0u);
    EXPECT_EQ(Audio(b).FreeFrames(b->Priv(callB)), 0u);
    EXPECT_TRUE(extB->writes.empty()); // dropped, never played
    // Delay off: frames are written at once with the converted stamp.
    Capture(3, {3}, 2, 1234);
    ASSERT_EQ(extB->writes.size(), 1u);
    EXPECT_EQ(extB->writes[0].desc.time, 1234u);
}

TEST_F(AudioBench, DelayedFramesForAPeerWithoutInstanceAreNotKept)
{
    extB->openFail = 1; // bob's instance for alice does not open
    Open();
    ASSERT_EQ(InstOf(b, callB, "alice"), 0u);
    b->ObjNotify(callB, QV_ANOTIFY_DELAY, 0, 200);
    bench->Pump();
    const uint32_t instA = InstOf(a, callA, "bob");
    for (uint32_t seq = 1; seq <= 5; seq++) {
        extA->Queue(instA, 2, bench->nowMs, {1, 2, 3});
        a->Post(instA, QV_EXT_EV_Data, seq);
        bench->Pump();
    }
    EXPECT_EQ(bench->SentOf(QV_AMSG_AUDIOEX).size(), 5u);
    EXPECT_EQ(Audio(b).QueueCount(b->Priv(callB), "alice"), 0u);
}

TEST_F(AudioRelay, LevelsOnlyForSwitchedOnDirections)
{
    // Without flag 0x2 nothing is reported.
    a->Post(instA, QV_EXT_EV_Status1, (7u << 16) | 3u);
    bench->Pump();
    EXPECT_TRUE(a->EventsOf(QV_AEV_LEVEL).empty());
    Make(QV_AUDF_LEVEL | QV_AUDF_PLAYOFF, 0);
    Open();
    instA = InstOf(a, callA, "bob");
    a->Post(instA, QV_EXT_EV_Status1, (7u << 16) | 3u);
    bench->Pump();
    auto lv = a->EventsOf(QV_AEV_LEVEL);
    ASSERT_EQ(lv.size(), 1u);
    EXPECT_EQ(lv[0].text, "(VolMic){3}(VolSpk){0}"); // playing starts off
    EXPECT_EQ(lv[0].peer, a->Peer("bob"));
    EXPECT_EQ(lv[0].handle, 0u);
}

// ---- mends: malformed messages and records freed ----

TEST_F(AudioRelay, MalformedFloodChangesNothing)
{
    const size_t writes = extB->writes.size();
    auto inject = [&](uint32_t method, std::vector<uint8_t> data, uint32_t secondId = 0) {
        QVBenchMsg m;
        m.from = "alice";
        m.to = "bob";
        m.object = "call";
        m.cls = QV_CLASS_Audio;
        m.method = method;
        m.secondId = secondId;
        m.flags = 4;
        m.data = std::move(data);
        bench->queue.push_back(m);
    };
    for (int i = 0; i < 3; i++) {
        inject(QV_AMSG_AUDIO, {1, 2, 3});
        inject(QV_AMSG_AUDIO, {});
        inject(QV_AMSG_AUDIOEX, std::vector<uint8_t>(19, 0xFF));
        inject(QV_AMSG_AUDIOEX, std::vector<uint8_t>(20 + 1281, 0xFF));
        inject(QV_AMSG_AUDIOEX, std::vector<uint8_t>(2048 + 1, 0xFF)); // beyond the buffer
        inject(QV_AMSG_OPENREPLY, {0, 0}, 1);
        inject(QV_AMSG_OPENREQ, {});
        inject(QV_AMSG_SPEECH, {0, 0, 0});
        inject(QV_AMSG_ABILITY, {1});
        inject(77, {1, 2, 3, 4, 5});
        inject(0xFFFF, {});
    }
    bench->Pump();
    EXPECT_EQ(extB->writes.size(), writes);
    EXPECT_EQ(State(b, callB), CQVClassAudio::kOpen);
    EXPECT_TRUE(b->EventsOf(QV_AEV_SPEECH).empty());
    EXPECT_EQ(PeerOf(b, callB, "alice")->actPeer, 1u);
    // The call goes on: a full-size frame still arrives.
    Capture(9, std::vector<uint8_t>(1280, 0x5A));
    ASSERT_EQ(extB->writes.size(), writes + 1);
    EXPECT_EQ(extB->writes.back().data.size(), 1280u);
}

TEST_F(AudioBench, IdleObjectDeletedWithPeerRecordsFreesThem)
{
    // A sync adds a record while idle; deleting the idle object frees it
    // (the leak checker of the sanitizer build would see it otherwise).
    b->ObjNotify(callB, QV_NOTIFY_SYNC, b->Peer("carol"), 1);
    bench->Pump();
    EXPECT_EQ(Audio(b).PeerCount(b->Priv(callB)), 2u - 1u);
    EXPECT_EQ(State(b, callB), CQVClassAudio::kIdle);
    b->DeleteObject(callB);
    EXPECT_EQ(Audio(b).PeerCount(0), 0u);
    // Messages to an idle object are ignored.
    EXPECT_EQ(a->Request(callA, QV_AREQ_CLOSE, ""), 0);
}

} // namespace

// ---- real audio modules on virtual rooms ----

namespace {

// alice's microphone hears a tone; a call through the bench carries its
// frames from alice's real audio module to bob's, whose virtual speaker
// plays them; bob's recordings of her sound are answered at their stop;
// hanging up leaves both modules without instances.
TEST(AudioRealModules, ToneFromAliceReachesBobsSpeaker)
{
    QVAudioModuleRig rigA(false);
    QVAudioModuleRig rigB(false);
    ASSERT_TRUE(rigA.ok && rigB.ok);
    rigA.room.SetNearTone(440, 8000);
    rigB.room.SetNearSilence();
    std::mutex heardMutex;
    std::vector<int16_t> heard;
    rigB.room.SetSpeakerSink([&](const int16_t* s, uint32_t n) {
        std::lock_guard<std::mutex> guard(heardMutex);
        heard.insert(heard.end(), s, s + n);
    });
    QVMediaBench bench;
    QVMediaNode& a = bench.Add("alice");
    QVMediaNode& b = bench.Add("bob");
    a.AddClass(QV_CLASS_Audio, new CQVClassAudio());
    b.AddClass(QV_CLASS_Audio, new CQVClassAudio());
    // The module reports to the sink it was initialised with: the node's,
    // as in the engine.
    for (auto [node, rig] : {std::pair{&a, &rigA}, std::pair{&b, &rigB}}) {
        rig->module->OnClean();
        ASSERT_EQ(rig->module->OnInitialize(&rig->sys, node, 32767), 1);
        int32_t off = 0;
        rig->module->OnCtrl(nullptr, 10, &off, 4, nullptr, nullptr);
        node->AttachExt(QV_EXT_Audio, rig->module);
    }
    const uint32_t callA = a.AddObject("call", QV_CLASS_Audio, a.Peer("bob"), 0);
    const uint32_t callB = b.AddObject("call", QV_CLASS_Audio, b.Peer("alice"), 0);
    ASSERT_EQ(a.Request(callA, QV_AREQ_OPEN, "(Code){1}(Mode){0}", 7), QV_ERR_LATER);
    bench.Pump();
    auto ev = b.EventsOf(QV_AEV_OPEN);
    ASSERT_EQ(ev.size(), 1u);
    ASSERT_EQ(b.ExtReply(callB, 0, "(Code){1}(Mode){0}", ev[0].handle), 0);
    bench.Pump();
    ASSERT_NE(a.ReplyTo(7), nullptr);
    EXPECT_EQ(a.ReplyTo(7)->error, 0);
    for (int step = 0; step < 60; step++) {
        ASSERT_TRUE(rigA.Step(1, true));
        bench.Pump();
        ASSERT_TRUE(rigB.Step(1, false));
        bench.Pump();
    }
    size_t loud = 0, total = 0;
    {
        std::lock_guard<std::mutex> guard(heardMutex);
        total = heard.size();
        for (int16_t s : heard)
            loud += (s > 2000 || s < -2000) ? 1 : 0;
    }
    EXPECT_GT(total, 441u * 50);
    // A 440 Hz sine of amplitude 8000 is above 2000 most of the time.
    EXPECT_GT(loud, total / 3) << "bob's speaker did not play alice's tone";
    EXPECT_FALSE(bench.SentOf(QV_AMSG_AUDIOEX).empty());

    // bob records alice's sound through the real media-file module: the
    // answer comes to the request at the stop, with the path. Then a
    // recording that waits for a video half that never comes wrote
    // nothing: it is answered with 7 and leaves no file.
    auto* avi = new CQVExtAvi();
    avi->SetManualClock(&QVAudioModuleRig::s_now);
    ASSERT_EQ(avi->OnInitialize(&rigB.sys, &b, 32767), 1);
    rigB.module->Link(avi, QV_EXT_Avi);
    char dir[1024];
    ASSERT_EQ(qvSandboxGetSub("callrec", dir, sizeof(dir), 1), 1);
    const struct {
        uint32_t handle, hasVideo;
        const char* file;
        int32_t error;
    } recordings[] = {{31, 0, "alice.avi", 0}, {32, 1, "alone.avi", 7}};
    for (const auto& r : recordings) {
        const std::string path = std::string(dir) + "/" + r.file;
        const std::string req =
            "(Peer){alice}(Path){" + path + "}(HasVideo){" + std::to_string(r.hasVideo) + "}";
        ASSERT_EQ(b.Request(callB, QV_AREQ_RECORD, req, r.handle), QV_ERR_LATER) << r.file;
        for (int step = 0; step < 30; step++) {
            ASSERT_TRUE(rigA.Step(1, true));
            bench.Pump();
            ASSERT_TRUE(rigB.Step(1, false));
            bench.Pump();
            avi->Serve(QVAudioModuleRig::s_now.load());
        }
        EXPECT_EQ(b.Request(callB, QV_AREQ_RECORD, "(Peer){alice}(Path){}", 40), 0);
        ASSERT_TRUE(qvTestWaitUntil(
            [&] {
                bench.Pump();
                return b.ReplyTo(r.handle) != nullptr;
            },
            5000, 5))
            << r.file << ": the recording was never answered";
        EXPECT_EQ(b.ReplyTo(r.handle)->error, r.error) << r.file;
        EXPECT_EQ(b.ReplyTo(r.handle)->text, "(Peer){alice}(Path){" + path + "}");
        EXPECT_EQ(std::filesystem::exists(path), r.error == 0) << r.file;
    }

    EXPECT_EQ(a.Request(callA, QV_AREQ_CLOSE, ""), 0);
    bench.Pump();
    EXPECT_TRUE(a.insts.empty());
    EXPECT_TRUE(b.insts.empty());
    rigB.module->Link(nullptr, QV_EXT_Avi);
    avi->Release();
}

} // namespace
