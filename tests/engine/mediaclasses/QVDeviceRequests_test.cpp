// The page's requests that open a capture device, at once or later on the
// node's thread (calls, group talks, a callee taking a call or a joiner,
// previews and their moves, Live sources, screen shares, recordings of the
// own devices), ask the page host's permission before anything starts:
// without it (no answer yet, or denied) the request answers 13, the host
// is asked once and nothing opens; allowed, the request is taken as before
// and its instance opens with the device. Requests that only play what
// peers send need no permission and are never asked about.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "CQVClassLive.h"
#include "CQVClassScreen.h"
#include "CQVDeviceGate.h"
#include "CQVSandbox.h"
#include "CQVSysCommon.h"
#include "QVCallBench.h"
#include "qvOsTime.h"

namespace {

constexpr const char* kHost = "example.com";

struct Asker : IQVDeviceAsker {
    void AskDevices(const char* host) override { asked.push_back(host); }
    std::vector<std::string> asked;
};

// alice is a page's node: her classes see the system object through a
// gate for kHost over an in-memory permission table, and one recording
// module per extension number keeps the instances she opens. bob is a peer
// without a gate. Both hold the Audio, Video, Live and Screen classes and
// share the group "room"; each class's object is associated with the
// other's peer ("call", "cam", "scr") or with the room ("talk", "meet",
// "live").
struct Rig {
    Rig()
    {
        char buf[512];
        EXPECT_EQ(qvSandboxGetRoot(buf, sizeof(buf)), 1);
        root = std::string(buf) + "/devices";
        std::filesystem::create_directories(root);
        a = &bench.Add("alice");
        b = &bench.Add("bob");
        a->sys = &gate;
        for (QVMediaNode* n : {a, b}) {
            n->AddClass(QV_CLASS_Audio, new CQVClassAudio());
            n->AddClass(QV_CLASS_Video, new CQVClassVideo());
            n->AddClass(QV_CLASS_Live, new CQVClassLive());
            n->AddClass(QV_CLASS_Screen, new CQVClassScreen());
            n->Group("room", {"alice", "bob"});
        }
        a->AttachExt(QV_EXT_Audio, &audio);
        a->AttachExt(QV_EXT_Video, &video);
        a->AttachExt(QV_EXT_Screen, &screen);
        for (uint32_t ext : {QV_EXT_Audio, QV_EXT_Video, QV_EXT_Screen})
            b->AttachExt(ext, &bobs);
    }
    // The object `name` of class cls on node n, associated with the other
    // node's peer or (group) with the room.
    uint32_t Add(QVMediaNode* n, const char* name, uint32_t cls, uint32_t flag, bool group = false)
    {
        const uint32_t assoc = group ? n->Handle("room") : n->Peer(n == a ? "bob" : "alice");
        return n->AddObject(name, cls, assoc, flag);
    }
    // The page's answer to the last event `method` of node n's object.
    int Answer(QVMediaNode* n, uint32_t object, uint32_t method, const std::string& text)
    {
        const auto ev = n->EventsOf(method);
        EXPECT_FALSE(ev.empty());
        return ev.empty() ? -100 : n->ExtReply(object, 0, text, ev.back().handle);
    }
    // The answer bob's request `handle` got (-100: none yet).
    int BobsAnswer(uint32_t handle)
    {
        const QVBenchReply* r = b->ReplyTo(handle);
        return r ? r->error : -100;
    }

    CQVSysCommon sys; // the process's object behind the gate
    CQVDevicePermit table{""};
    Asker asker;
    CQVDeviceGate gate{sys, table, asker, kHost};
    QVRecordingExt audio, video, screen, bobs; // outlive the nodes
    QVMediaBench bench;
    QVMediaNode* a = nullptr;
    QVMediaNode* b = nullptr;
    std::string root; // a sandbox folder for recordings
};

const std::string kAudioOpen = "(Code){1}(Mode){0}";
std::string VideoOpen(uint32_t wnd)
{
    return "(Code){2}(Mode){3}(Rate){40}" + Wnd(0, 0, 320, 240, wnd);
}
std::string LiveOpen(uint32_t source, uint32_t media, const std::string& param)
{
    return "(Source){" + std::to_string(source) + "}(Media){" + std::to_string(media) +
        "}(Delay){500}(CacheSize){50}(MaxPart){8}(TimerVal){0}(Param){" + param + "}";
}
std::string ScreenOpen(uint32_t side)
{
    return "(Title){t}(NotifyTxt){n}(Side){" + std::to_string(side) + "}(Wnd){0}(Option){0}";
}

// One request of the page on alice. `setup` readies what it needs (with
// every device allowed); `request` makes it; `complete` lets what follows
// an accepted request happen (a peer's answer), told whether it was; the
// capture instance is the one of module `module` whose option text holds
// `capture` (null: none opens within the case).
struct Row {
    const char* what;
    uint32_t kinds;    // the devices it needs (0: none)
    int allowedAnswer; // its answer when allowed
    QVRecordingExt Rig::*module;
    const char* capture;
    std::function<void(Rig&)> setup;
    std::function<int(Rig&)> request;
    std::function<void(Rig&, bool accepted)> complete;
};

void Nothing(Rig&, bool)
{
}

std::vector<Row> Rows()
{
    using R = Rig;
    return {
        {"audio call", QV_SYS_DEVICE_Microphone, QV_ERR_LATER, &R::audio, "(Direct){3}",
         [](R& r) {
             r.Add(r.a, "call", QV_CLASS_Audio, 0);
             r.Add(r.b, "call", QV_CLASS_Audio, 0);
         },
         [](R& r) { return r.a->Request(r.a->Handle("call"), QV_AREQ_OPEN, kAudioOpen, 7); },
         [](R& r, bool accepted) {
             EXPECT_EQ(r.b->EventsOf(QV_AEV_OPEN).size(), accepted ? 1u : 0u);
             if (accepted) {
                 EXPECT_EQ(r.Answer(r.b, r.b->Handle("call"), QV_AEV_OPEN, kAudioOpen), 0);
             }
         }},
        {"audio group talk", QV_SYS_DEVICE_Microphone, QV_OK, &R::audio, "(Direct){3}",
         [](R& r) { r.Add(r.a, "talk", QV_CLASS_Audio, QV_AUDF_GROUP, true); },
         [](R& r) { return r.a->Request(r.a->Handle("talk"), QV_AREQ_OPEN, kAudioOpen); }, Nothing},
        {"audio call taken", QV_SYS_DEVICE_Microphone, QV_OK, &R::audio, "(Direct){3}",
         [](R& r) {
             r.Add(r.a, "call", QV_CLASS_Audio, 0);
             const uint32_t call = r.Add(r.b, "call", QV_CLASS_Audio, 0);
             EXPECT_EQ(r.b->Request(call, QV_AREQ_OPEN, kAudioOpen, 7), QV_ERR_LATER);
             r.bench.Pump();
         },
         [](R& r) { return r.Answer(r.a, r.a->Handle("call"), QV_AEV_OPEN, kAudioOpen); },
         [](R& r, bool accepted) { EXPECT_EQ(r.BobsAnswer(7), accepted ? 0 : QV_ERR_BUSY); }},
        {"audio recording of the own microphone", QV_SYS_DEVICE_Microphone, QV_ERR_LATER, &R::audio,
         "(Direct){16}",
         [](R& r) {
             const uint32_t call = r.Add(r.a, "call", QV_CLASS_Audio, 0);
             EXPECT_EQ(r.a->Request(call, QV_AREQ_OPEN, kAudioOpen), QV_ERR_LATER);
         },
         [](R& r) {
             return r.a->Request(r.a->Handle("call"), QV_AREQ_RECORD,
                                 "(Peer){alice}(Path){" + r.root + "/own.avi}");
         },
         Nothing},
        {"audio call that only plays", 0, QV_ERR_LATER, &R::audio, "(Direct){2}",
         [](R& r) {
             r.Add(r.a, "call", QV_CLASS_Audio, QV_AUDF_RECVONLY);
             r.Add(r.b, "call", QV_CLASS_Audio, 0);
         },
         [](R& r) { return r.a->Request(r.a->Handle("call"), QV_AREQ_OPEN, kAudioOpen); },
         [](R& r, bool) {
             EXPECT_EQ(r.Answer(r.b, r.b->Handle("call"), QV_AEV_OPEN, kAudioOpen), 0);
         }},
        {"video preview", QV_SYS_DEVICE_Camera, QV_OK, &R::video, "(Direct){16}",
         [](R& r) { r.Add(r.a, "cam", QV_CLASS_Video, QV_VIDF_PREVIEW); },
         [](R& r) { return r.a->Request(r.a->Handle("cam"), QV_VREQ_OPEN, VideoOpen(5)); },
         Nothing},
        {"video preview moved (its camera reopens)", QV_SYS_DEVICE_Camera, QV_OK, &R::video,
         "(Direct){16}",
         [](R& r) {
             const uint32_t cam = r.Add(r.a, "cam", QV_CLASS_Video, QV_VIDF_PREVIEW);
             EXPECT_EQ(r.a->Request(cam, QV_VREQ_OPEN, VideoOpen(5)), QV_OK);
         },
         [](R& r) {
             return r.a->Request(r.a->Handle("cam"), QV_VREQ_MOVE,
                                 "(Peer){}" + Wnd(10, 10, 320, 240, 6));
         },
         Nothing},
        {"video call", QV_SYS_DEVICE_Camera, QV_ERR_LATER, &R::video, "(Direct){3}",
         [](R& r) {
             r.Add(r.a, "cam", QV_CLASS_Video, 0);
             r.Add(r.b, "cam", QV_CLASS_Video, 0);
         },
         [](R& r) { return r.a->Request(r.a->Handle("cam"), QV_VREQ_OPEN, VideoOpen(5), 7); },
         [](R& r, bool accepted) {
             EXPECT_EQ(r.b->EventsOf(QV_VEV_OPEN).size(), accepted ? 1u : 0u);
             if (accepted) {
                 EXPECT_EQ(r.Answer(r.b, r.b->Handle("cam"), QV_VEV_OPEN, VideoOpen(9)), 0);
             }
         }},
        {"video call taken", QV_SYS_DEVICE_Camera, QV_OK, &R::video, "(Direct){3}",
         [](R& r) {
             r.Add(r.a, "cam", QV_CLASS_Video, 0);
             const uint32_t cam = r.Add(r.b, "cam", QV_CLASS_Video, 0);
             EXPECT_EQ(r.b->Request(cam, QV_VREQ_OPEN, VideoOpen(9), 7), QV_ERR_LATER);
             r.bench.Pump();
         },
         [](R& r) { return r.Answer(r.a, r.a->Handle("cam"), QV_VEV_OPEN, VideoOpen(5)); },
         [](R& r, bool accepted) { EXPECT_EQ(r.BobsAnswer(7), accepted ? 0 : QV_ERR_BUSY); }},
        {"video group join", QV_SYS_DEVICE_Camera, QV_ERR_LATER, &R::video, "(Direct){3}",
         [](R& r) {
             for (QVMediaNode* n : {r.a, r.b})
                 EXPECT_EQ(n->Request(r.Add(n, "meet", QV_CLASS_Video, QV_VIDF_GROUP, true),
                                      QV_VREQ_OPEN, VideoOpen(0)),
                           QV_OK);
         },
         [](R& r) {
             return r.a->Request(r.a->Handle("meet"), QV_VREQ_JOIN,
                                 "(Peer){bob}" + Wnd(0, 0, 320, 240, 5), 7);
         },
         [](R& r, bool accepted) {
             if (!accepted)
                 return;
             r.bench.Pump();
             EXPECT_EQ(r.Answer(r.b, r.b->Handle("meet"), QV_VEV_JOIN,
                                "(Peer){alice}" + Wnd(0, 0, 320, 240, 9)),
                       0);
         }},
        {"video joiner taken", QV_SYS_DEVICE_Camera, QV_OK, &R::video, "(Direct){3}",
         [](R& r) {
             for (QVMediaNode* n : {r.a, r.b})
                 EXPECT_EQ(n->Request(r.Add(n, "meet", QV_CLASS_Video, QV_VIDF_GROUP, true),
                                      QV_VREQ_OPEN, VideoOpen(0)),
                           QV_OK);
             EXPECT_EQ(r.b->Request(r.b->Handle("meet"), QV_VREQ_JOIN,
                                    "(Peer){alice}" + Wnd(0, 0, 320, 240, 9), 7),
                       QV_ERR_LATER);
             r.bench.Pump();
         },
         [](R& r) {
             return r.Answer(r.a, r.a->Handle("meet"), QV_VEV_JOIN,
                             "(Peer){bob}" + Wnd(0, 0, 320, 240, 5));
         },
         [](R& r, bool accepted) { EXPECT_EQ(r.BobsAnswer(7), accepted ? 0 : QV_ERR_BUSY); }},
        {"video recording of the own camera", QV_SYS_DEVICE_Camera, QV_ERR_LATER, &R::video,
         "(Direct){32}",
         [](R& r) {
             const uint32_t cam = r.Add(r.a, "cam", QV_CLASS_Video, 0);
             EXPECT_EQ(r.a->Request(cam, QV_VREQ_OPEN, VideoOpen(5)), QV_ERR_LATER);
         },
         [](R& r) {
             return r.a->Request(r.a->Handle("cam"), QV_VREQ_RECORD,
                                 "(Peer){alice}(Path){" + r.root + "/own.mp4}");
         },
         Nothing},
        {"video call that only plays", 0, QV_ERR_LATER, &R::video, "(Direct){2}",
         [](R& r) {
             r.Add(r.a, "cam", QV_CLASS_Video, QV_VIDF_RECVONLY);
             r.Add(r.b, "cam", QV_CLASS_Video, 0);
         },
         [](R& r) { return r.a->Request(r.a->Handle("cam"), QV_VREQ_OPEN, VideoOpen(5)); },
         [](R& r, bool) {
             EXPECT_EQ(r.Answer(r.b, r.b->Handle("cam"), QV_VEV_OPEN, VideoOpen(9)), 0);
         }},
        {"Live microphone source", QV_SYS_DEVICE_Microphone, QV_OK, &R::audio, "(Direct){1}",
         [](R& r) { r.Add(r.a, "live", QV_CLASS_Live, 0, true); },
         [](R& r) {
             return r.a->Request(r.a->Handle("live"), QV_LREQ_OPEN, LiveOpen(1, 0, kAudioOpen));
         },
         Nothing},
        {"Live camera source", QV_SYS_DEVICE_Camera, QV_OK, &R::video, "(Direct){1}",
         [](R& r) { r.Add(r.a, "live", QV_CLASS_Live, 0, true); },
         [](R& r) {
             return r.a->Request(r.a->Handle("live"), QV_LREQ_OPEN,
                                 LiveOpen(1, 1, "(Code){2}(Mode){3}(Rate){40}"));
         },
         Nothing},
        // (its instance opens once a source's init set comes)
        {"Live viewer", 0, QV_OK, &R::audio, nullptr,
         [](R& r) { r.Add(r.a, "live", QV_CLASS_Live, 0, true); },
         [](R& r) { return r.a->Request(r.a->Handle("live"), QV_LREQ_OPEN, LiveOpen(0, 0, "")); },
         Nothing},
        {"screen share", QV_SYS_DEVICE_Screen, QV_OK, &R::screen, "(Direct){0}",
         [](R& r) { r.Add(r.a, "scr", QV_CLASS_Screen, 0); },
         [](R& r) { return r.a->Request(r.a->Handle("scr"), QV_SREQ_OPEN, ScreenOpen(0)); },
         Nothing},
        {"screen viewer", 0, QV_OK, &R::screen, "(Direct){1}",
         [](R& r) { r.Add(r.a, "scr", QV_CLASS_Screen, 0); },
         [](R& r) { return r.a->Request(r.a->Handle("scr"), QV_SREQ_OPEN, ScreenOpen(1)); },
         Nothing},
    };
}

// How many instances of `module` opened with `capture` in their option.
size_t Opened(const QVRecordingExt& module, const char* capture)
{
    if (!capture)
        return 0;
    size_t n = 0;
    for (const auto& inst : module.insts)
        n += inst->option.find(capture) != std::string::npos ? 1 : 0;
    return n;
}

enum class Word {
    None,
    Denied,
    Allowed
};

TEST(DeviceRequests, EachCapturingRequestWithoutPermissionDeniedAndAllowed)
{
    for (const Row& row : Rows()) {
        for (Word word : {Word::None, Word::Denied, Word::Allowed}) {
            SCOPED_TRACE(
                std::string(row.what) + ", " +
                (word == Word::None ? "no answer" : (word == Word::Denied ? "denied" : "allowed")));
            Rig r;
            // What the request stands on is made while every device is
            // allowed; then the user's word is what the case says.
            ASSERT_EQ(r.table.Check(kHost, QV_SYS_DEVICE_All, qvOsTickMs()),
                      CQVDevicePermit::Verdict::Ask);
            r.table.Answer(kHost, true, true, qvOsTickMs());
            row.setup(r);
            r.bench.Pump();
            r.table.Clear();
            if (word != Word::None) {
                const uint32_t kinds = row.kinds ? row.kinds : uint32_t(QV_SYS_DEVICE_All);
                ASSERT_EQ(r.table.Check(kHost, kinds, qvOsTickMs()), CQVDevicePermit::Verdict::Ask);
                r.table.Answer(kHost, true, word == Word::Allowed, qvOsTickMs());
            }
            const size_t before = Opened(r.*row.module, row.capture);
            const bool takes = row.kinds == 0 || word == Word::Allowed;

            EXPECT_EQ(row.request(r), takes ? row.allowedAnswer : QV_ERR_BUSY);
            r.bench.Pump();
            row.complete(r, takes);
            r.bench.Pump();

            EXPECT_EQ(Opened(r.*row.module, row.capture), before + (takes && row.capture ? 1 : 0));
            const bool asks = row.kinds != 0 && word == Word::None;
            EXPECT_EQ(r.asker.asked,
                      asks ? std::vector<std::string>{kHost} : std::vector<std::string>{});
            EXPECT_EQ(r.table.Question(kHost), asks ? row.kinds : 0u);
        }
    }
}

} // namespace
