// The call session both call classes stand on (CQVCallSession through
// CQVCallClass), run once for each class on the two-node call bench: the
// open handshake and its refusals, waiters and retries, the close message,
// recordings and their backlog. Each row of kRows says what differs
// between the classes; what a class does on its own is in its own test.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "QVCallBench.h"

namespace {

struct CallRow {
    const QVCallKind* kind;
    uint32_t msgClose;             // the close message
    std::vector<uint32_t> streams; // the stream multicasts an open object holds, one each
    // Messages a new record sends its peer ahead of its own handshake
    // message (the Audio class's ability).
    uint32_t recordSends;
    uint32_t reqRecord, ctlRecord, ctlRecorded;
    const char* otherKey; // ReqRecord's flag of the other medium
    // Answers to event 32 the callee refuses (2), keeping the call open.
    std::vector<std::string> badAnswers;
    std::string localOption; // the own peer's recording instance, after Open()
};

void PrintTo(const CallRow& row, std::ostream* os)
{
    *os << row.kind->name;
}

const CallRow kRows[] = {
    {
        .kind = &kAudioCall,
        .msgClose = QV_AMSG_CLOSE,
        .streams = {QV_AMSG_AUDIO, QV_AMSG_AUDIOEX},
        .recordSends = 1,
        .reqRecord = QV_AREQ_RECORD,
        .ctlRecord = QV_AUDIO_CTL_RECORD,
        .ctlRecorded = QV_AUDIO_CTL_RECORDED,
        .otherKey = "HasVideo",
        // Code 3 is no codec; Mode is missing or not 0.
        .badAnswers = {"(Code){3}(Mode){0}", "(Code){1}", "(Code){0}(Mode){1}"},
        .localOption =
            "(Option){(Direct){16}(Flag){0}(Code){1}(Mode){0}(MicNo){65535}(SpeakerNo){65535}}",
    },
    {
        .kind = &kVideoCall,
        .msgClose = QV_VMSG_CLOSE,
        .streams = {QV_VMSG_FRAME},
        .recordSends = 0,
        .reqRecord = QV_VREQ_RECORD,
        .ctlRecord = QV_VIDEO_CTL_RECORD,
        .ctlRecorded = QV_VIDEO_CTL_RECORDED,
        .otherKey = "HasAudio",
        // Code 5 is no codec; Rate is missing; no window.
        .badAnswers = {"(Code){5}(Mode){3}(Rate){40}" + Wnd(0, 0, 320, 240, 9),
                       "(Code){2}(Mode){3}" + Wnd(0, 0, 320, 240, 9),
                       "(Code){2}(Mode){3}(Rate){40}"},
        .localOption = "(Option){(Direct){32}(Flag){0}(Code){2}(Mode){3}(Rate){40}(CameraNo){65535}"
                       "(Wnd){(PosX){0}(PosY){0}(SizeX){0}(SizeY){0}(Handle){0}}}",
    },
};

// ReqRecord's binary record and its answer, alike in both classes.
struct RecordBin {
    char peer[128];
    char path[256];
    uint32_t other;
};
static_assert(sizeof(RecordBin) == sizeof(QVAudioRecord) &&
              sizeof(RecordBin) == sizeof(QVVideoRecord));
static_assert(offsetof(RecordBin, other) == offsetof(QVAudioRecord, hasVideo) &&
              offsetof(RecordBin, other) == offsetof(QVVideoRecord, hasAudio));

class CallSession : public ::testing::TestWithParam<CallRow>, public QVCallBench {
protected:
    CallSession() : QVCallBench(*GetParam().kind), row(GetParam()) { }
    void SetUp() override { Make(kind.callFlag, kind.callFlag); }

    int Record(const std::string& peer, const std::string& path, uint32_t handle = 1,
               const std::string& extra = "")
    {
        return a->Request(callA, row.reqRecord, "(Peer){" + peer + "}(Path){" + path + "}" + extra,
                          handle);
    }
    // alice's module finished the recording of instance `inst`: its
    // answer carries the request's value, the result and the path.
    void RecordEnds(uint32_t inst, uint32_t value, uint32_t result, const std::string& path)
    {
        QVExtFileCtl done{};
        done.value = value;
        done.other = result;
        memcpy(done.path, path.c_str(), path.size() + 1);
        extA->ctlOut[row.ctlRecorded] = QVCallBytes(done);
        a->Post(inst, QV_EXT_EV_Status2, 0);
        bench->Pump();
    }

    const CallRow& row;
};

INSTANTIATE_TEST_SUITE_P(Classes, CallSession, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.kind->name); });

// ---- the open handshake ----

TEST_P(CallSession, AnsweredCallOpensBothSidesAndOneHangUpClosesThem)
{
    ASSERT_FALSE(row.streams.empty());
    Call();
    const QVBenchReply* r = a->ReplyTo(7);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->error, 0);
    EXPECT_EQ(State(a, callA), QVCallObj::kOpen);
    EXPECT_EQ(State(b, callB), QVCallObj::kOpen);
    // One record with its instance on each side.
    EXPECT_EQ(PeerCount(a, callA), 1u);
    EXPECT_EQ(PeerCount(b, callB), 1u);
    EXPECT_NE(InstOf(a, callA, "bob"), 0u);
    EXPECT_NE(InstOf(b, callB, "alice"), 0u);
    EXPECT_EQ(extA->OpenCount(), 1u);
    EXPECT_EQ(extB->OpenCount(), 1u);
    // The waiter is taken, the reply multicast freed; the streams stay.
    EXPECT_TRUE(a->waiters.empty());
    EXPECT_EQ(b->MCastsOf(callB, kCallMsgAnswer), 0u);
    EXPECT_EQ(bench->SentOf(kCallMsgAsk).size(), 1u);
    for (uint32_t m : row.streams) {
        EXPECT_EQ(a->MCastsOf(callA, m), 1u) << m;
        EXPECT_EQ(b->MCastsOf(callB, m), 1u) << m;
    }

    // alice hangs up: both idle, instances closed, streams gone. Her close
    // message comes three times before bob's deferred work runs: one event.
    EXPECT_EQ(a->Request(callA, kCallReqClose, ""), 0);
    ASSERT_EQ(bench->queue.size(), 1u);
    ASSERT_EQ(bench->queue.front().method, row.msgClose);
    for (int k = 0; k < 2; ++k)
        b->Receive(bench->queue.front());
    bench->Pump();
    EXPECT_EQ(State(a, callA), QVCallObj::kIdle);
    EXPECT_EQ(State(b, callB), QVCallObj::kIdle);
    EXPECT_EQ(b->EventsOf(kCallEvClosed).size(), 1u);
    EXPECT_EQ(extA->OpenCount() + extB->OpenCount(), 0u);
    for (uint32_t m : row.streams)
        EXPECT_EQ(a->MCastsOf(callA, m) + b->MCastsOf(callB, m), 0u) << m;
}

// The callee's page refuses (its code reaches the caller, both idle) or
// answers what the class cannot take (2 to the page, nothing goes back and
// both wait); either way the reply multicast is freed and nothing opens.
TEST_P(CallSession, RefusalsAndBadAnswers)
{
    struct Case {
        int32_t error;
        std::string answer;
        bool refused;
    };
    ASSERT_FALSE(row.badAnswers.empty());
    std::vector<Case> cases = {{7, "", true}, {12, "", true}};
    for (const std::string& bad : row.badAnswers)
        cases.push_back({0, bad, false});
    size_t ran = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        SCOPED_TRACE(c.answer);
        Make(kind.callFlag, kind.callFlag);
        Call(c.error, c.answer, c.refused ? QV_OK : QV_ERR_PARAM);
        EXPECT_EQ(b->MCastsOf(callB, kCallMsgAnswer), 0u);
        const QVBenchReply* r = a->ReplyTo(7);
        EXPECT_EQ(r != nullptr, c.refused);
        if (r) {
            EXPECT_EQ(r->error, c.error);
        }
        const uint32_t state = c.refused ? QVCallObj::kIdle : QVCallObj::kOpening;
        EXPECT_EQ(State(a, callA), state);
        EXPECT_EQ(State(b, callB), state);
        EXPECT_EQ(extA->OpenCount() + extB->OpenCount(), 0u);
        ++ran;
    }
    EXPECT_EQ(ran, cases.size());
}

// Two calls that cross are both refused (15, not idle), as is every call
// to a node that refuses calls (13, option bit 0x80); the pages are never
// asked and both objects end idle.
TEST_P(CallSession, CrossingCallsAndTheRefuseOption)
{
    struct Case {
        uint32_t optionA, optionB;
        bool crossing;
        int32_t gotA, gotB;
    } cases[] = {
        {0, 0, true, QV_ERR_SEND, QV_ERR_SEND},
        {0x80, 0x80, true, QV_ERR_BUSY, QV_ERR_BUSY},
        {0, 0x80, false, QV_ERR_BUSY, 0},
    };
    size_t ran = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.optionA);
        SCOPED_TRACE(c.optionB);
        Make(kind.callFlag, kind.callFlag);
        a->option = c.optionA;
        b->option = c.optionB;
        ASSERT_EQ(a->Request(callA, kCallReqOpen, kind.open(7), 7), QV_ERR_LATER);
        if (c.crossing) {
            ASSERT_EQ(b->Request(callB, kCallReqOpen, kind.open(9), 8), QV_ERR_LATER);
        }
        bench->Pump();
        EXPECT_TRUE(a->EventsOf(kCallEvOpen).empty());
        EXPECT_TRUE(b->EventsOf(kCallEvOpen).empty());
        ASSERT_NE(a->ReplyTo(7), nullptr);
        EXPECT_EQ(a->ReplyTo(7)->error, c.gotA);
        if (c.crossing) {
            ASSERT_NE(b->ReplyTo(8), nullptr);
            EXPECT_EQ(b->ReplyTo(8)->error, c.gotB);
        }
        EXPECT_EQ(State(a, callA), QVCallObj::kIdle);
        EXPECT_EQ(State(b, callB), QVCallObj::kIdle);
        ++ran;
    }
    EXPECT_EQ(ran, std::size(cases));
}

// The caller waits a day for the answer; once its waiter expires it is
// answered 12 and idle, without records.
TEST_P(CallSession, UnansweredCallExpiresAfterTheWaiter)
{
    ASSERT_NE(Ask(), 0u);
    ASSERT_EQ(a->waiters.size(), 1u);
    EXPECT_EQ(a->waiterSeconds[a->waiters.begin()->first], 86400u);
    EXPECT_EQ(a->ReplyTo(7), nullptr);
    ExpireWaiter(7);
    EXPECT_EQ(State(a, callA), QVCallObj::kIdle);
    EXPECT_EQ(PeerCount(a, callA), 0u);
}

// bob's accepted answer is lost on the way: bob is open, alice waits until
// her waiter expires, then she is answered 12 and idle.
TEST_P(CallSession, LostAnswerLeavesTheCallerToItsWaiter)
{
    const uint32_t reply = Ask();
    ASSERT_NE(reply, 0u);
    bench->Drop("bob", "alice", int(row.recordSends) + 1);
    EXPECT_EQ(b->ExtReply(callB, 0, kind.open(9), reply), 0);
    bench->Pump();
    ASSERT_EQ(bench->lost.size(), row.recordSends + 1);
    EXPECT_EQ(bench->lost.back().method, kCallMsgAnswer);
    EXPECT_EQ(State(b, callB), QVCallObj::kOpen);
    EXPECT_EQ(State(a, callA), QVCallObj::kOpening);
    EXPECT_EQ(a->ReplyTo(7), nullptr);
    ExpireWaiter(7);
    EXPECT_EQ(State(a, callA), QVCallObj::kIdle);
}

// A call that cannot be asked (no waiter, the message not sent) takes its
// record and waiter back and leaves the object idle; a second open while
// one runs, an unknown method and a bad object index are refused.
TEST_P(CallSession, OpenRequestFailures)
{
    a->waiterFail = 1;
    EXPECT_EQ(a->Request(callA, kCallReqOpen, kind.open(7)), QV_ERR_SYSTEM);
    EXPECT_EQ(PeerCount(a, callA), 0u);
    a->mcastFail = int(row.recordSends) + 1; // what the record sends, then message 1
    EXPECT_EQ(a->Request(callA, kCallReqOpen, kind.open(7)), QV_ERR_REFUSED);
    EXPECT_TRUE(a->waiters.empty());
    EXPECT_EQ(PeerCount(a, callA), 0u);
    EXPECT_EQ(State(a, callA), QVCallObj::kIdle);
    EXPECT_EQ(a->Request(callA, kCallReqOpen, kind.open(7), 9), QV_ERR_LATER);
    EXPECT_EQ(a->Request(callA, kCallReqOpen, kind.open(7)), QV_ERR_SEND);
    EXPECT_EQ(a->Request(callA, 99, ""), QV_ERR_METHOD);
    EXPECT_EQ(Cls(a).OnRequest(16, kCallReqClose, "", 0, 1), QV_ERR_PARAM);
    EXPECT_EQ(Cls(a).OnRequest(5, kCallReqClose, "", 0, 1), QV_ERR_OBJECT);
}

// An accepted answer that could not be sent waits on its reply multicast
// and goes out at the next second.
TEST_P(CallSession, FailedAnswerIsRetriedEverySecond)
{
    const uint32_t reply = Ask();
    ASSERT_NE(reply, 0u);
    b->sendFail = int(row.recordSends) + 1; // what the record sends, then the answer
    EXPECT_EQ(b->ExtReply(callB, 0, kind.open(9), reply), 0);
    bench->Pump();
    EXPECT_EQ(a->ReplyTo(7), nullptr);
    EXPECT_EQ(b->MCastsOf(callB, kCallMsgAnswer), 1u); // kept for the retry
    bench->Advance(1000);
    ASSERT_NE(a->ReplyTo(7), nullptr);
    EXPECT_EQ(a->ReplyTo(7)->error, 0);
    EXPECT_EQ(State(a, callA), QVCallObj::kOpen);
    EXPECT_EQ(State(b, callB), QVCallObj::kOpen);
    EXPECT_EQ(b->MCastsOf(callB, kCallMsgAnswer), 0u);
}

// ---- recordings ----

// A peer's recording asked while its instance is not open waits in the
// backlog and starts when the instance opens; the module's end answers it
// with the peer and the file.
TEST_P(CallSession, RecordingWaitsForThePeersInstance)
{
    const std::string path = root + "/bob.MP4";
    EXPECT_EQ(Record("bob", path), QV_ERR_STATE); // idle
    const uint32_t reply = Ask();
    ASSERT_NE(reply, 0u);
    // Paths of another kind or outside the sandbox.
    const std::string wrong[] = {root + "/x.wav", root + "/b.png", "/tmp/../etc/x.avi",
                                 "/etc/b.mp4"};
    for (const std::string& p : wrong)
        EXPECT_EQ(Record("bob", p, 20), QV_ERR_PARAM) << p;
    EXPECT_EQ(Record("bob", path, 21, std::string("(") + row.otherKey + "){1}"), QV_ERR_LATER);
    EXPECT_EQ(BacklogCount(a), 1u);
    EXPECT_EQ(Record("bob", path, 22), QV_ERR_SEND); // one waits already

    // bob's answer opens the instance, which starts the recording.
    ASSERT_EQ(b->ExtReply(callB, 0, kind.open(9), reply), 0);
    bench->Pump();
    EXPECT_EQ(BacklogCount(a), 0u);
    const uint32_t inst = InstOf(a, callA, "bob");
    auto starts = extA->CtlsOf(row.ctlRecord);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].handle, inst);
    QVExtFileCtl in{};
    ASSERT_EQ(starts[0].in.size(), sizeof(in));
    memcpy(&in, starts[0].in.data(), sizeof(in));
    EXPECT_EQ(in.kind, 0u);
    EXPECT_EQ(in.value, 21u);
    EXPECT_EQ(in.other, 1u);
    EXPECT_EQ(std::string(in.path), path);
    RecordEnds(inst, 21, 0, path);
    ASSERT_NE(a->ReplyTo(21), nullptr);
    EXPECT_EQ(a->ReplyTo(21)->error, 0);
    EXPECT_EQ(a->ReplyTo(21)->text, "(Peer){bob}(Path){" + path + "}");

    // On the open instance a start answers later, a stop at once; the
    // module's refusal comes back as the answer (no peer: the first record).
    EXPECT_EQ(Record("bob", root + "/b.avi", 23), QV_ERR_LATER);
    EXPECT_EQ(Record("bob", "", 24), 0);
    extA->ctlResult[row.ctlRecord] = 0;
    EXPECT_EQ(Record("", root + "/c.mov", 25), QV_ERR_REFUSED);
}

// The own peer records through an instance of its own, closed when the
// recording ends; a recording that wrote nothing is answered with the
// module's result (7).
TEST_P(CallSession, OwnPeerRecordsThroughAnInstanceOfItsOwn)
{
    Open();
    struct Case {
        uint32_t handle, result;
        std::string path;
    } cases[] = {{40, 0, root + "/me.avi"}, {41, 7, root + "/empty.avi"}};
    size_t ran = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Record("alice", c.path, c.handle), QV_ERR_LATER);
        const uint32_t local = Obj(a, callA).localExt;
        ASSERT_NE(local, 0u);
        EXPECT_EQ(extA->Find(local)->option, row.localOption);
        RecordEnds(local, c.handle, c.result, c.path);
        ASSERT_NE(a->ReplyTo(c.handle), nullptr);
        EXPECT_EQ(a->ReplyTo(c.handle)->error, int32_t(c.result));
        EXPECT_EQ(a->ReplyTo(c.handle)->text, "(Peer){alice}(Path){" + c.path + "}");
        EXPECT_EQ(Obj(a, callA).localExt, 0u);
        EXPECT_FALSE(extA->Find(local)->open);
        ++ran;
    }
    EXPECT_EQ(ran, std::size(cases));
}

// Binary mode: a stop, or the object's close, answers the recording still
// waiting in the backlog with 6 (the answer record names the peer); the
// record is taken at its exact size with a terminated peer only.
TEST_P(CallSession, BacklogStopAndCloseAnswerTheWaitingRequest)
{
    Make(kind.callFlag, kind.callFlag, 0);
    const std::vector<uint8_t> open = kind.openBin(7);
    ASSERT_EQ(a->RequestBin(callA, kCallReqOpen, open.data(), uint32_t(open.size()), 7),
              QV_ERR_LATER);
    bench->Pump();
    RecordBin rec{};
    strcpy(rec.peer, "bob");
    snprintf(rec.path, sizeof(rec.path), "%s/a{b}.avi", root.c_str());
    EXPECT_EQ(a->RequestBin(callA, row.reqRecord, &rec, sizeof(rec), 30), QV_ERR_LATER);
    rec.path[0] = 0;
    EXPECT_EQ(a->RequestBin(callA, row.reqRecord, &rec, sizeof(rec), 31), 0);
    ASSERT_NE(a->ReplyTo(30), nullptr);
    EXPECT_EQ(a->ReplyTo(30)->error, QV_ERR_STATE);
    ASSERT_EQ(a->ReplyTo(30)->data.size(), sizeof(RecordBin));
    EXPECT_STREQ(reinterpret_cast<const char*>(a->ReplyTo(30)->data.data()), "bob");
    EXPECT_EQ(BacklogCount(a), 0u);

    snprintf(rec.path, sizeof(rec.path), "%s/d.avi", root.c_str());
    EXPECT_EQ(a->RequestBin(callA, row.reqRecord, &rec, sizeof(rec), 32), QV_ERR_LATER);
    EXPECT_EQ(a->RequestBin(callA, row.reqRecord, &rec, sizeof(rec) - 4), QV_ERR_PARAM);
    RecordBin bad = rec;
    memset(bad.peer, 'x', sizeof(bad.peer));
    EXPECT_EQ(a->RequestBin(callA, row.reqRecord, &bad, sizeof(bad)), QV_ERR_PARAM);
    EXPECT_EQ(a->RequestBin(callA, kCallReqClose, nullptr, 0), 0);
    ASSERT_NE(a->ReplyTo(32), nullptr);
    EXPECT_EQ(a->ReplyTo(32)->error, QV_ERR_STATE);
    EXPECT_EQ(BacklogCount(a), 0u);
    EXPECT_EQ(a->RequestBin(callA, row.reqRecord, &rec, sizeof(rec)), QV_ERR_STATE);
}

} // namespace
