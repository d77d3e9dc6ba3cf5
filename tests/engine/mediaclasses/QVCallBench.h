// The two-node bench of the call classes (Audio and Video) on the media
// class bench: alice and bob each hold one real class with a recording
// module, and one call object associated with the other's peer. What the
// bench needs to know of a class is its QVCallKind (kAudioCall,
// kVideoCall): the call session's tests run on both kinds, each class's
// own tests on its kind, with typed accessors of their own.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CQVClassAudio.h"
#include "CQVClassVideo.h"
#include "CQVSandbox.h"
#include "QVMediaBench.h"

// The requests, events and handshake messages both classes number alike.
constexpr uint32_t kCallReqOpen = QV_AREQ_OPEN;
constexpr uint32_t kCallReqClose = QV_AREQ_CLOSE;
constexpr uint32_t kCallEvOpen = QV_AEV_OPEN;
constexpr uint32_t kCallEvClosed = QV_AEV_CLOSED;
constexpr uint32_t kCallMsgAsk = QV_AMSG_OPENREQ;
constexpr uint32_t kCallMsgAnswer = QV_AMSG_OPENREPLY;
static_assert(kCallReqOpen == uint32_t{QV_VREQ_OPEN} && kCallReqClose == uint32_t{QV_VREQ_CLOSE} &&
              kCallEvOpen == uint32_t{QV_VEV_OPEN} && kCallEvClosed == uint32_t{QV_VEV_CLOSED} &&
              kCallMsgAsk == uint32_t{QV_VMSG_OPENREQ} &&
              kCallMsgAnswer == uint32_t{QV_VMSG_OPENREPLY});

// Words in the byte order the module controls take them.
inline std::vector<uint8_t> U32s(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> out(words.size() * 4);
    size_t i = 0;
    for (uint32_t w : words) {
        memcpy(out.data() + i, &w, 4);
        i += 4;
    }
    return out;
}

// A window of the Video class's texts.
inline std::string Wnd(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t handle)
{
    return "(Wnd){(PosX){" + std::to_string(x) + "}(PosY){" + std::to_string(y) + "}(SizeX){" +
        std::to_string(w) + "}(SizeY){" + std::to_string(h) + "}(Handle){" +
        std::to_string(handle) + "}}";
}

// How the bench makes, drives and inspects one call class.
struct QVCallKind {
    const char* name;   // in test names
    uint32_t cls, ext;  // the class and its module's extension index
    const char* object; // the call objects' name
    uint32_t callFlag;  // the call objects' flags, unless a test says other
    // ReqOpen (and the page's answer to event 32) drawing into window
    // `wnd`, as a text and as the binary record.
    std::string (*open)(uint32_t wnd);
    std::vector<uint8_t> (*openBin)(uint32_t wnd);
    // Readies a node's module before its object is made (`self`: the node).
    void (*prepare)(QVRecordingExt* ext, const std::string& self);
    // The class made, and the call session's inspection (CQVCallClass):
    // QVCallKindOf fills them.
    IQVClass* (*make)() = nullptr;
    const QVCallObj* (*entryAt)(IQVClass*, uint32_t priv) = nullptr;
    const QVCallPeer* (*peerAt)(IQVClass*, uint32_t priv, const char* name) = nullptr;
    uint32_t (*peerCount)(IQVClass*, uint32_t priv) = nullptr;
    uint32_t (*backlogCount)(IQVClass*) = nullptr;
};

// The kind `k` with the make and the inspection of class C.
template <class C>
constexpr QVCallKind QVCallKindOf(QVCallKind k)
{
    k.make = [] { return static_cast<IQVClass*>(new C()); };
    k.entryAt = [](IQVClass* c, uint32_t i) -> const QVCallObj* {
        return static_cast<C*>(c)->EntryAt(i);
    };
    k.peerAt = [](IQVClass* c, uint32_t i, const char* name) -> const QVCallPeer* {
        return static_cast<C*>(c)->PeerAt(i, name);
    };
    k.peerCount = [](IQVClass* c, uint32_t i) { return static_cast<C*>(c)->PeerCount(i); };
    k.backlogCount = [](IQVClass* c) { return static_cast<C*>(c)->BacklogCount(); };
    return k;
}

template <class Rec>
std::vector<uint8_t> QVCallBytes(const Rec& rec)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&rec);
    return {p, p + sizeof(rec)};
}

inline constexpr QVCallKind kAudioCall = QVCallKindOf<CQVClassAudio>({
    .name = "Audio",
    .cls = QV_CLASS_Audio,
    .ext = QV_EXT_Audio,
    .object = "call",
    .callFlag = 0,
    .open = [](uint32_t) { return std::string("(Code){1}(Mode){0}"); },
    .openBin = [](uint32_t) { return QVCallBytes(QVAudioOpen{1, 0}); },
    .prepare = [](QVRecordingExt*, const std::string&) {},
});

// Video calls draw into a window; alice's camera stands turned by 1, bob's
// by 3 (the rotation byte of the handshake).
inline constexpr QVCallKind kVideoCall = QVCallKindOf<CQVClassVideo>({
    .name = "Video",
    .cls = QV_CLASS_Video,
    .ext = QV_EXT_Video,
    .object = "cam",
    .callFlag = 0xA0,
    .open = [](uint32_t wnd) { return "(Code){2}(Mode){3}(Rate){40}" + Wnd(0, 0, 320, 240, wnd); },
    .openBin = [](uint32_t wnd) { return QVCallBytes(QVVideoOpen{2, 3, 40, {0, 0, 320, 240, wnd}}); },
    .prepare =
        [](QVRecordingExt* ext, const std::string& self) {
            ext->ctlOut[QV_VIDEO_CTL_IMG_ROTATE] = {uint8_t(self == "alice" ? 1 : 3), 0, 0, 0};
        },
});

class QVCallBench {
public:
    explicit QVCallBench(const QVCallKind& k) : kind(k) { }
    ~QVCallBench() { Free(); }
    QVCallBench(const QVCallBench&) = delete;
    QVCallBench& operator=(const QVCallBench&) = delete;

    // A fresh bench: the two nodes, their modules and call objects.
    void Make(uint32_t flagA, uint32_t flagB, uint32_t textMode = 1)
    {
        Free();
        // Recording paths must lie inside the sandbox.
        char buf[512];
        ASSERT_EQ(qvSandboxGetRoot(buf, sizeof(buf)), 1);
        root = std::string(buf) + "/calls";
        std::filesystem::create_directories(root);
        bench = std::make_unique<QVMediaBench>(textMode);
        a = &bench->Add("alice");
        b = &bench->Add("bob");
        extA = new QVRecordingExt();
        extB = new QVRecordingExt();
        for (auto [n, ext] : {std::pair{a, extA}, std::pair{b, extB}}) {
            kind.prepare(ext, n->name);
            n->AddClass(kind.cls, kind.make());
            n->AttachExt(kind.ext, ext);
        }
        callA = a->AddObject(kind.object, kind.cls, a->Peer("bob"), flagA);
        callB = b->AddObject(kind.object, kind.cls, b->Peer("alice"), flagB);
    }
    // The nodes go before the modules their instances live in.
    void Free()
    {
        bench.reset();
        delete extA;
        delete extB;
        extA = extB = nullptr;
    }

    IQVClass& Cls(QVMediaNode* n) { return *n->classes.at(kind.cls); }
    const QVCallObj& Obj(QVMediaNode* n, uint32_t obj)
    {
        return *kind.entryAt(&Cls(n), n->Priv(obj));
    }
    uint32_t State(QVMediaNode* n, uint32_t obj) { return Obj(n, obj).state; }
    uint32_t PeerCount(QVMediaNode* n, uint32_t obj) { return kind.peerCount(&Cls(n), n->Priv(obj)); }
    uint32_t BacklogCount(QVMediaNode* n) { return kind.backlogCount(&Cls(n)); }
    // The module instance of the object's record of `peer` (0: none).
    uint32_t InstOf(QVMediaNode* n, uint32_t obj, const char* peer)
    {
        const QVCallPeer* p = kind.peerAt(&Cls(n), n->Priv(obj), peer);
        return p ? p->ext : 0;
    }

    // alice calls bob (request handle 7); bob's page hears event 32,
    // without a text. The event's reply multicast (0: no event came).
    uint32_t Ask()
    {
        const size_t before = b->EventsOf(kCallEvOpen).size();
        EXPECT_EQ(a->Request(callA, kCallReqOpen, kind.open(7), 7), QV_ERR_LATER);
        bench->Pump();
        auto ev = b->EventsOf(kCallEvOpen);
        EXPECT_EQ(ev.size(), before + 1);
        if (ev.size() != before + 1)
            return 0;
        EXPECT_EQ(ev.back().text, "");
        EXPECT_EQ(b->mcasts.count(ev.back().handle), 1u); // the reply multicast
        return ev.back().handle;
    }
    // alice calls bob; bob's page answers `error` with `answer`, which
    // OnExtReply answers with `expectAnswer`.
    void Call(int32_t error, const std::string& answer, int expectAnswer = 0)
    {
        const uint32_t reply = Ask();
        ASSERT_NE(reply, 0u);
        EXPECT_EQ(b->ExtReply(callB, error, answer, reply), expectAnswer);
        bench->Pump();
    }
    // bob's page takes the call, with a window of its own.
    void Call() { Call(0, kind.open(9)); }
    void Open()
    {
        Call();
        ASSERT_EQ(State(a, callA), QVCallObj::kOpen);
        ASSERT_EQ(State(b, callB), QVCallObj::kOpen);
    }
    // alice's one waiter expires: her request `handle` is answered 12.
    void ExpireWaiter(uint32_t handle)
    {
        ASSERT_EQ(a->waiters.size(), 1u);
        a->ExpireWaiter(a->waiters.begin()->first);
        bench->Pump();
        ASSERT_NE(a->ReplyTo(handle), nullptr);
        EXPECT_EQ(a->ReplyTo(handle)->error, QV_ERR_TIMEOUT);
    }

    const QVCallKind& kind;
    std::string root; // a sandbox folder for recordings
    std::unique_ptr<QVMediaBench> bench;
    QVMediaNode* a = nullptr;
    QVMediaNode* b = nullptr;
    QVRecordingExt* extA = nullptr;
    QVRecordingExt* extB = nullptr;
    uint32_t callA = 0, callB = 0;
};

// The fixture of one class's own tests: the bench on the class's kind,
// with the class's own types.
template <class C>
class QVCallClassTest : public ::testing::Test, public QVCallBench {
protected:
    explicit QVCallClassTest(const QVCallKind& k) : QVCallBench(k) { }
    void SetUp() override { Make(kind.callFlag, kind.callFlag); }

    C& Class(QVMediaNode* n) { return static_cast<C&>(Cls(n)); }
    const typename C::Entry& EntryOf(QVMediaNode* n, uint32_t obj)
    {
        return *Class(n).EntryAt(n->Priv(obj));
    }
    const typename C::Peer* PeerOf(QVMediaNode* n, uint32_t obj, const char* peer)
    {
        return Class(n).PeerAt(n->Priv(obj), peer);
    }
};
