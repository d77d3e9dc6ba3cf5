// Requests and replies between classes and the host through the node, served
// by hand on a manually driven clock: handle units and their buffers, the
// hand-off to the host, immediate answers, request time-outs, the server
// node's quarter rule and objects with their own host side.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "IQVNodeProc.h"
#include "QVNodeFixture.h"

namespace {

// A host side that records what reaches it and answers as told.
class QVTestNodeProc final : public IQVNodeProc {
public:
    // The log is borrowed and must outlive this object. The tag tells two host sides apart when
    // they write to the same log.
    explicit QVTestNodeProc(QVCallLog* log, std::string tag = "Host") : m_log(log), m_tag(tag) { }

    int OnReply(uint32_t object, int32_t error, const void* data, uint32_t size,
                uint32_t param) override
    {
        Keep(data, size);
        m_log->Add(m_tag + ".OnReply(" + Hex(object) + "," + std::to_string(error) + "," +
                   Text(data) + "," + std::to_string(size) + "," + std::to_string(param) + ")");
        return replyResult;
    }
    // Logs the request before running the hook, so whatever the hook causes stands after it in the
    // log. The answer is read last, so the hook may still change it.
    int OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                     uint32_t handle, uint32_t peer) override
    {
        Keep(data, size);
        m_log->Add(m_tag + ".OnExtRequest(" + Hex(object) + "," + std::to_string(method) + "," +
                   Text(data) + "," + std::to_string(size) + "," + std::to_string(handle) + "," +
                   Hex(peer) + ")");
        if (during)
            during();
        return answer;
    }

    // 0 answers the request at once, a positive value is a failure that is passed on to the class,
    // and -1 means the answer comes later through ObjectExtReply.
    int answer = 0;
    // Reaches the caller of ObjReply just for objects with their own host side; other replies are
    // queued and have returned before the host sees them.
    int replyResult = 0;
    // Runs inside OnExtRequest, to act while the node is still in the host call. Empty means
    // nothing is run.
    std::function<void()> during;
    std::vector<uint8_t> lastBytes; // the data seen last, with its terminator

private:
    // Copies the bytes, since the node may free or reuse its buffer after the call. It reads one
    // byte past size and so relies on the node's terminator: 300 bytes give 301 here. Null data
    // leaves the copy empty.
    void Keep(const void* data, uint32_t size)
    {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        lastBytes.assign(p, p ? p + size + 1 : p);
    }
    // Reads the data as a C string, so binary data is cut at its first zero byte. Null gets its
    // own mark to keep it apart from an empty text.
    static std::string Text(const void* data)
    {
        return data ? static_cast<const char*>(data) : "<null>";
    }
    static std::string Hex(uint32_t v)
    {
        char text[16];
        snprintf(text, sizeof(text), "0x%x", v);
        return text;
    }

    QVCallLog* m_log;
    std::string m_tag;
};

// Requests and replies enter through the class-side proc and wait in handle units until
// DispatchPending hands them to the host; answers return to the class as OnExtReply lines in the
// same log. Time moves just when a test ticks the socket.
class NodeHost : public QVNodeTest {
protected:
    QVTestNodeProc host{&calls};
    IQVClassProc* proc = nullptr;
    uint32_t p = 0, d = 0;

    // Starts a node served by hand with the test host side; p is a peer
    // object, d a Data object.
    void StartHost(IQVNodeProc* nodeProc)
    {
        Make(true);
        ASSERT_EQ(node->ClassAttach(&data, QV_CLASS_Data, 16), 1);
        ASSERT_EQ(node->ClassAttach(&file, QV_CLASS_File, 16), 1);
        ASSERT_EQ(node->Initialize(nullptr, nodeProc, &option), 1);
        proc = node->ClassProc();
        p = AddPeer("P");
        d = node->ObjectAdd("D", QV_CLASS_Data, 0, 0);
        ASSERT_NE(d, 0u);
        calls.Clear();
    }
    void StartHost() { StartHost(&host); }

    // Whole node seconds on the manual clock, serving every 100 ms step.
    void RunSeconds(uint32_t seconds)
    {
        // Ten steps make a second, so RunSeconds(3) ticks and dispatches 30 times. Dispatching
        // after each step lets a time-out show up in the second it falls due.
        for (uint32_t i = 0; i < seconds * 10; i++) {
            socket.Tick(10);
            node->DispatchPending();
        }
    }

    // Sends a text: the final 1 marks it as such and the size is left at 0. The result tells
    // whether the node took the request, not what the host answered, unless the object has its own
    // host side.
    int Request(uint32_t object, uint32_t method, uint32_t handle, const char* text = "(A){1}")
    {
        return proc->ObjExtRequest(object, method, text, 0, handle, p, 1);
    }

    // Expected line for an answer without data. The first number tells the Data objects apart: 0
    // for the one StartHost adds, 1 for a Data object added after it.
    std::string ExtReply(int32_t error, uint32_t handle, uint32_t priv = 0)
    {
        return "Data.OnExtReply(" + std::to_string(priv) + "," + std::to_string(error) + ",0," +
            std::to_string(handle) + ")";
    }
};

// ---- hand-off and immediate answers ----

TEST_F(NodeHost, HostAnswersComeBackOnTheNextWakeUp)
{
    struct Case {
        int answer;
        uint32_t handle;
        bool toClass;
        bool logged;
    } cases[] = {
        {0, 7, true, false},   // answered at once
        {14, 8, true, true},   // a failure of the host still reaches the class
        {0, 0, false, false},  // no handle: nobody waits for an answer
        {-1, 9, false, false}, // answered later
    };
    StartHost();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        calls.Clear();
        host.answer = c.answer;
        ASSERT_EQ(Request(d, 40, c.handle), 1);
        EXPECT_EQ(calls.Count("Host."), 0u) << "the host is called from the dispatch work only";
        EXPECT_EQ(node->HandleUnitsQueued(), 1u);
        // The first pass hands the unit to the host. An immediate answer is queued and needs a
        // second pass, so the class is not called back from within the hand-off.
        uint32_t passes = node->DispatchPending();
        EXPECT_EQ(calls.Count("Host.OnExtRequest(" + Hex(d) + ",40,(A){1},0," +
                              std::to_string(c.handle) + "," + Hex(p) + ")"),
                  1u);
        EXPECT_EQ(calls.Count(ExtReply(c.answer, c.handle)), c.toClass ? 1u : 0u);
        EXPECT_EQ(calls.Count("Data.OnExtReply("), c.toClass ? 1u : 0u);
        EXPECT_EQ(passes, c.toClass ? 2u : 1u) << "the answer waits for the next pass";
        EXPECT_EQ(
            Logged(1,
                   "Node::DispHandle, Call OnExtRequest failed, iErr=" + std::to_string(c.answer)),
            c.logged);
        EXPECT_EQ(node->HandleUnitsQueued(), 0u);
    }
    // Each unit is free again before the next request, so four requests need just one.
    EXPECT_EQ(node->HandleUnitsMade(), 1u) << "one unit, reused";
    EXPECT_EQ(node->ReqTimeoutsPending(), 0u) << "the time-out is off";
}

TEST_F(NodeHost, RepliesReachTheHostWithTheirParameter)
{
    StartHost();
    ASSERT_EQ(proc->ObjReply(d, 6, "(R){2}", 0, 99, 1), 1);
    ASSERT_EQ(proc->ObjReply(d, 0, nullptr, 0, 98, 1), 1) << "a reply without data";
    node->DispatchPending();
    // The reply with null data is logged as an empty text and not as "<null>": the host is given a
    // pointer to a terminated empty string.
    EXPECT_EQ(calls.Lines(),
              (std::vector<std::string>{"Host.OnReply(" + Hex(d) + ",6,(R){2},0,99)",
                                        "Host.OnReply(" + Hex(d) + ",0,,0,98)"}));
}

TEST_F(NodeHost, TheHostIsCalledWithoutTheNodeLock)
{
    StartHost();
    // Another thread needs the node lock while the host is being called.
    int fromOtherThread = -99;
    // The call has to come from another thread, as a lock that its owner may take again would not
    // show up in a call from this one.
    host.during = [&] {
        auto other =
            std::async(std::launch::async, [&] { return node->ObjectRequest(d, 40, "", 0, 0); });
        ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "the node lock was held while calling the host";
        fromOtherThread = other.get();
    };
    ASSERT_EQ(Request(d, 40, 3), 1);
    node->DispatchPending();
    // The start value -99 is gone, so the other thread's request ran to its end during the host
    // call.
    EXPECT_EQ(fromOtherThread, 0);
}

TEST_F(NodeHost, WithoutAHostSideUnitsAreDropped)
{
    StartHost(nullptr);
    ASSERT_EQ(Request(d, 40, 3), 1);
    ASSERT_EQ(proc->ObjReply(d, 0, "x", 0, 1, 1), 1);
    node->DispatchPending();
    EXPECT_EQ(calls.Count("Data.OnExtReply("), 0u);
    EXPECT_EQ(node->HandleUnitsQueued(), 0u);
    // Both units were queued at the same time, so two had to be made. They are accepted as usual
    // and dropped at dispatch, without an answer to the class.
    EXPECT_EQ(node->HandleUnitsMade(), 2u);
}

TEST_F(NodeHost, BadArgumentsAndObjects)
{
    StartHost();
    EXPECT_EQ(proc->ObjExtRequest(d, 40, nullptr, 4, 1, 0, 0), 0) << "no data with a size";
    EXPECT_EQ(proc->ObjExtRequest(0x12345, 40, "x", 0, 1, 0, 1), 0);
    EXPECT_EQ(proc->ObjReply(d, 0, nullptr, 4, 1, 0), 0);
    EXPECT_EQ(proc->ObjReply(0x12345, 0, "x", 0, 1, 1), 0);
    // The four refused calls above were turned down before a unit was taken.
    EXPECT_EQ(node->HandleUnitsMade(), 0u);
    EXPECT_EQ(node->ObjectExtReply(0x12345, 0, "", 0, 1), QV_ERR_OBJECT);
    EXPECT_EQ(proc->ObjExtReply(0x12345, 0, "", 0, 1), QV_ERR_OBJECT);
    // An answer for an object deleted before delivery is dropped.
    ASSERT_EQ(Request(d, 40, 5), 1);
    // The request is already queued, so the host still gets it; its immediate answer then finds no
    // object.
    node->ObjectDelete(d);
    node->DispatchPending();
    EXPECT_EQ(calls.Count("Host.OnExtRequest("), 1u);
    EXPECT_EQ(calls.Count("Data.OnExtReply("), 0u);
    node->Clean();
    EXPECT_EQ(node->ObjectExtReply(p, 0, "", 0, 1), 0) << "not running";
    EXPECT_EQ(node->ObjectRequest(p, 40, "", 0, 1), QV_ERR_SYSTEM) << "not running";
}

// ---- units and buffers ----

TEST_F(NodeHost, NoFreeHandleUnit)
{
    option.maxHandle = 4;
    StartHost();
    for (uint32_t i = 1; i <= 4; i++)
        ASSERT_EQ(Request(d, 40, i), 1);
    // Requests and replies draw on the same four units, so the reply below is refused as well.
    EXPECT_EQ(Request(d, 40, 5), 0);
    EXPECT_TRUE(Logged(0, "Node::ObjExtRequest: No free handle unit!"));
    EXPECT_EQ(proc->ObjReply(d, 0, "x", 0, 1, 1), 0);
    EXPECT_TRUE(Logged(0, "Node: Object reply: No free handle unit!"));
    EXPECT_EQ(node->HandleUnitsQueued(), 4u);
    node->DispatchPending();
    EXPECT_EQ(calls.Count("Host.OnExtRequest("), 4u);
    EXPECT_EQ(Request(d, 40, 6), 1) << "handed-off units are free again";
    EXPECT_EQ(node->HandleUnitsMade(), 4u);
}

TEST_F(NodeHost, BuffersGrowInStepsAndOnlySmallOnesAreKept)
{
    StartHost();
    std::vector<uint8_t> bytes(70000);
    // The pattern holds zero bytes, the first at index 73 (73 * 7 + 1 = 512). The logged text
    // stops there, which is why the full contents are compared through lastBytes.
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    // 300 bytes: a 512-byte buffer, freed with the unit.
    ASSERT_EQ(proc->ObjExtRequest(d, 40, bytes.data(), 300, 1, p, 0), 1);
    // One byte is added for the terminator and the sum rounded up to a multiple of 256: 301
    // becomes 512.
    EXPECT_EQ(node->HandleBufferBytes(), 512u);
    node->DispatchPending();
    ASSERT_EQ(host.lastBytes.size(), 301u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 300, host.lastBytes.begin()));
    EXPECT_EQ(host.lastBytes[300], 0) << "terminated";
    EXPECT_EQ(node->HandleBufferBytes(), 0u);
    // 255 bytes fit the 256 bytes a unit keeps.
    ASSERT_EQ(proc->ObjExtRequest(d, 40, bytes.data(), 255, 2, p, 0), 1);
    node->DispatchPending();
    // 255 bytes and the terminator fill 256 exactly, so this buffer stays with the free unit for
    // the next request.
    EXPECT_EQ(node->HandleBufferBytes(), 256u);
    // 64 KiB and more keep their whole size (no 16-bit truncation).
    ASSERT_EQ(proc->ObjReply(d, 0, bytes.data(), 70000, 3, 0), 1);
    // 70001 rounds up to 274 * 256 = 70144. A size cut to 16 bits would have left 4464 bytes.
    EXPECT_EQ(node->HandleBufferBytes(), 70144u);
    node->DispatchPending();
    EXPECT_EQ(calls.Count("Host.OnReply(" + Hex(d) + ",0,"), 1u);
    ASSERT_EQ(host.lastBytes.size(), 70001u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), host.lastBytes.begin()));
    EXPECT_EQ(node->HandleBufferBytes(), 0u);
    EXPECT_EQ(node->HandleUnitsMade(), 1u);
    // A text goes whole with size 0, whatever size the class gave.
    std::string text(1000, 'T');
    // The flag 1 makes the node measure the text itself: the 5 is ignored, all 1000 characters
    // arrive and the host sees size 0.
    ASSERT_EQ(proc->ObjExtRequest(d, 41, text.c_str(), 5, 4, p, 1), 1);
    node->DispatchPending();
    EXPECT_EQ(calls.Count("Host.OnExtRequest(" + Hex(d) + ",41," + text + ",0,4,"), 1u);
}

TEST_F(NodeHost, ServerNodeKeepsTheLastQuarterForItsOwnPeer)
{
    option.type = 1;
    option.maxHandle = 128;
    StartHost();
    uint32_t other = AddPeer("Other");
    peer.selfPeer = p;
    // Request i finds 128 - (i - 1) free units. The 97th finds 32, exactly a quarter, and is
    // taken; after it 31 are left and the rule applies.
    for (uint32_t i = 1; i <= 97; i++)
        ASSERT_EQ(Request(d, 40, i), 1) << i; // the 97th still finds 32 units
    EXPECT_EQ(node->HandleUnitsQueued(), 97u);
    EXPECT_EQ(Request(d, 40, 100), 0) << "Data object refused";
    // Method 32 is allowed for the node's own peer, so this refusal comes from the object alone;
    // the next one comes from the method alone.
    EXPECT_EQ(Request(other, 32, 101), 0) << "another peer";
    EXPECT_EQ(Request(p, 40, 102), 0) << "own peer, other method";
    for (uint32_t method : {32u, 33u, 43u, 44u})
        EXPECT_EQ(Request(p, method, 103), 1) << method;
    EXPECT_EQ(proc->ObjReply(d, 0, "x", 0, 1, 1), 1) << "replies are not held back";
    // A refusal by the quarter rule is silent, unlike one for want of a free unit.
    EXPECT_FALSE(LoggedPrefix("Node::ObjExtRequest"));
}

TEST_F(NodeHost, ClientNodeHasNoQuarterRule)
{
    option.maxHandle = 128;
    StartHost();
    // The last quarter is open to a Data object here, so all 128 units can be queued.
    for (uint32_t i = 1; i <= 128; i++)
        ASSERT_EQ(Request(d, 40, i), 1) << i;
}

// ---- request time-outs ----

TEST_F(NodeHost, UnansweredRequestTimesOutAfterSixtySeconds)
{
    option.extReqTimeout = 1; // 1 to 60 become 60
    StartHost();
    EXPECT_EQ(node->ReqTimeoutBuckets(), 64u);
    host.answer = -1;
    // Moves the clock away from its start. A limit counted from there would already fire 57
    // seconds after the request, within the 59 checked below.
    RunSeconds(3);
    ASSERT_EQ(Request(d, 40, 21), 1);
    node->DispatchPending();
    EXPECT_EQ(node->ReqTimeoutsPending(), 1u);
    RunSeconds(59);
    EXPECT_EQ(calls.Count("Data.OnExtReply("), 0u);
    RunSeconds(1);
    EXPECT_EQ(calls.Count(ExtReply(QV_ERR_TIMEOUT, 21)), 1u);
    EXPECT_EQ(node->ReqTimeoutsPending(), 0u);
    // Long enough for a second full time-out, so an entry left behind would be reported again.
    RunSeconds(120);
    EXPECT_EQ(calls.Count("Data.OnExtReply("), 1u) << "once";
    // The host's late answer still reaches the class.
    EXPECT_EQ(node->ObjectExtReply(d, 0, "(L){1}", 0, 21), 0);
    EXPECT_EQ(calls.Count(ExtReply(0, 21)), 1u);
}

TEST_F(NodeHost, WithoutTheTimeOutNothingExpires)
{
    StartHost();
    EXPECT_EQ(node->ReqTimeoutBuckets(), 2u);
    host.answer = -1;
    ASSERT_EQ(Request(d, 40, 21), 1);
    node->DispatchPending();
    EXPECT_EQ(node->ReqTimeoutsPending(), 0u);
    // More than twice the shortest time-out of 60 seconds.
    RunSeconds(130);
    EXPECT_EQ(calls.Count("Data.OnExtReply("), 0u);
}

TEST_F(NodeHost, AnswerBeforeTheTimeOutRemovesOnlyItsEntry)
{
    option.extReqTimeout = 90;
    StartHost();
    host.answer = -1;
    // Same handle on two objects, two handles on one object.
    ASSERT_EQ(Request(d, 40, 5), 1);
    // An entry is found by object and handle together. Were the handle alone the key, answering 5
    // on the Data object would also remove this one.
    ASSERT_EQ(Request(p, 40, 5), 1);
    ASSERT_EQ(Request(d, 40, 6), 1);
    ASSERT_EQ(Request(d, 40, 0), 1); // no handle: no entry
    node->DispatchPending();
    EXPECT_EQ(node->ReqTimeoutsPending(), 3u);
    RunSeconds(10);
    EXPECT_EQ(node->ObjectExtReply(d, 2, "", 0, 5), 0);
    EXPECT_EQ(calls.Count(ExtReply(2, 5)), 1u);
    EXPECT_EQ(proc->ObjExtReply(d, 3, "", 0, 6), 0) << "the class-side answer too";
    // Answers from the host side and from the class side both remove their entry; what stays is
    // the peer's request.
    EXPECT_EQ(node->ReqTimeoutsPending(), 1u);
    // With the 10 seconds above this makes 90, the full limit, so the peer's request now ends with
    // error 12.
    RunSeconds(80);
    EXPECT_EQ(calls.Count("Peer.OnExtReply(0,12,0,5)"), 1u);
    EXPECT_EQ(calls.Count("Data.OnExtReply("), 2u) << "no error 12 for the answered ones";
}

// The host may answer from its own thread while the hand-off still calls
// it; that answer must not be followed by a time-out.
TEST_F(NodeHost, AnswerDuringTheHostCallIsNotTimedOutLater)
{
    option.extReqTimeout = 60;
    StartHost();
    host.answer = -1;
    // Answers before OnExtRequest has returned its -1. The entry must not be left behind by that
    // order, or the class would get a time-out for a request already answered.
    host.during = [&] { node->ObjectExtReply(d, 0, "", 0, 31); };
    ASSERT_EQ(Request(d, 40, 31), 1);
    node->DispatchPending();
    // Taken off so that the second request gets just the immediate answer.
    host.during = nullptr;
    EXPECT_EQ(node->ReqTimeoutsPending(), 0u);
    host.answer = 0; // answered at once: no entry stays either
    ASSERT_EQ(Request(d, 40, 32), 1);
    node->DispatchPending();
    EXPECT_EQ(node->ReqTimeoutsPending(), 0u);
    RunSeconds(61);
    EXPECT_EQ(calls.Count("Data.OnExtReply(0,12,"), 0u);
    // The whole log is compared, which also shows that each request was answered exactly once and
    // that nothing followed in the 61 seconds.
    EXPECT_EQ(
        calls.Lines(),
        (std::vector<std::string>{
            "Host.OnExtRequest(" + Hex(d) + ",40,(A){1},0,31," + Hex(p) + ")", ExtReply(0, 31),
            "Host.OnExtRequest(" + Hex(d) + ",40,(A){1},0,32," + Hex(p) + ")", ExtReply(0, 32)}));
}

TEST_F(NodeHost, TimedOutRequestOfADeletedObjectIsDropped)
{
    option.extReqTimeout = 5;
    StartHost();
    host.answer = -1;
    ASSERT_EQ(Request(d, 40, 5), 1);
    node->DispatchPending();
    node->ObjectDelete(d);
    // The limit of 5 is raised to 60, so 61 seconds pass it. The entry has to go even though its
    // object no longer exists.
    RunSeconds(61);
    EXPECT_EQ(calls.Count("Data.OnExtReply("), 0u);
    EXPECT_EQ(node->ReqTimeoutsPending(), 0u);
}

// Units, answers and time-out entries still pending at Clean are freed
// (the leak check of the sanitiser build sees to it).
TEST_F(NodeHost, CleanFreesWhatIsPending)
{
    option.extReqTimeout = 60;
    StartHost();
    host.answer = -1;
    ASSERT_EQ(Request(d, 40, 1), 1);
    node->DispatchPending();
    // Request 1 was handed off with -1 and stays open as a time-out entry; the change affects
    // later hand-offs only.
    host.answer = 0;
    ASSERT_EQ(Request(d, 40, 2), 1);
    std::vector<uint8_t> big(1000);
    ASSERT_EQ(proc->ObjExtRequest(d, 40, big.data(), 1000, 3, p, 0), 1);
    // Declared in the test, so it has to live until Clean is done with the object that points to
    // it.
    QVTestNodeProc inner{&calls, "Inner"};
    uint32_t f = proc->ObjAdd("internal", QV_CLASS_Data, 0, 0, &inner);
    ASSERT_EQ(Request(f, 40, 4), 1); // an immediate answer waits
    EXPECT_EQ(node->ReqTimeoutsPending(), 1u);
    // Requests 2 and 3 hold the units, one with a large buffer. The object with its own host side
    // uses none; just its answer is waiting.
    EXPECT_EQ(node->HandleUnitsQueued(), 2u);
    node->Clean();
    EXPECT_EQ(node->HandleUnitsMade(), 0u);
    EXPECT_EQ(node->ReqTimeoutsPending(), 0u);
}

// ---- objects with their own host side ----

TEST_F(NodeHost, OverrideIsCalledAtOnce)
{
    StartHost();
    QVTestNodeProc inner{&calls, "Inner"};
    uint32_t f = proc->ObjAdd("internal", QV_CLASS_Data, 0, 0, &inner);
    ASSERT_NE(f, 0u);
    calls.Clear();
    // The request's result and the answer to the class are separate: error 5 makes the call return
    // 0, yet the class still receives the 5. With -1 the call succeeds and no answer follows.
    struct Case {
        int answer;
        int result;
        bool answered;
    } cases[] = {{0, 1, true}, {5, 0, true}, {-1, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        calls.Clear();
        inner.answer = c.answer;
        EXPECT_EQ(Request(f, 45, 30), c.result);
        EXPECT_EQ(calls.Count("Inner.OnExtRequest(" + Hex(f) + ",45,(A){1},0,30," + Hex(p) + ")"),
                  1u)
            << "synchronous";
        EXPECT_EQ(node->HandleUnitsQueued(), 0u);
        // The host side is called inside the request, but its answer still waits for the dispatch.
        node->DispatchPending();
        EXPECT_EQ(calls.Count(ExtReply(c.answer, 30, 1)), c.answered ? 1u : 0u);
        EXPECT_EQ(calls.Count("Host."), 0u);
    }
    inner.replyResult = 7;
    // The reply is handed over directly, so the host side's own result 7 comes back to the caller.
    EXPECT_EQ(proc->ObjReply(f, 4, "(R){1}", 0, 12, 1), 7);
    EXPECT_EQ(calls.Count("Inner.OnReply(" + Hex(f) + ",4,(R){1},0,12)"), 1u);
    EXPECT_EQ(node->HandleUnitsMade(), 0u);
}

// ---- class services not covered elsewhere ----

TEST_F(NodeHost, ClassByNameAndTimerArguments)
{
    StartHost();
    EXPECT_EQ(proc->GetClassByName("QV_CLASS_Group"), 1u);
    EXPECT_EQ(proc->GetClassByName("QV_CLASS_Data"), 4u);
    EXPECT_EQ(proc->GetClassByName("QV_CLASS_Table"), 0xFFFFu) << "not attached";
    // Names are matched with regard to case, and 0xFFFF stands for no such class; empty and null
    // names give the same result.
    EXPECT_EQ(proc->GetClassByName("qv_class_group"), 0xFFFFu);
    EXPECT_EQ(proc->GetClassByName(""), 0xFFFFu);
    EXPECT_EQ(proc->GetClassByName(nullptr), 0xFFFFu);
    // Class indexes end at 15, so 16 is refused like an index with no class attached.
    EXPECT_EQ(proc->SetTimer(16, 1), 0);
    EXPECT_EQ(proc->SetTimer(QV_CLASS_Table, 1), 0) << "not attached";
    EXPECT_EQ(proc->SetTimer(QV_CLASS_Data, 1), 1);
    EXPECT_EQ(proc->SetTimer(QV_CLASS_Data, 0), 1);
    // Two seconds would be enough for the one-second timer to fire had it stayed on.
    RunSeconds(2);
    EXPECT_EQ(calls.Count("Data.OnTimer("), 0u) << "seconds 0 takes the timer off";
}

} // namespace
