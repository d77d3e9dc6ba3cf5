// The node's dispatch work and clock, served by hand (no dispatch thread):
// the 10 ms clock, class timers, deferred dispatch, notifications, the order
// of service and the delivery of socket events.
#include "QVNodeFixture.h"

namespace {

// Ticks only advance the clock and mark work as due. The classes are called when a test runs
// DispatchPending, so each test decides what is waiting at that moment.
class NodeDispatch : public QVNodeTest {
protected:
    // Ten ticks (one 100 ms step) and everything they wake.
    void Step100ms()
    {
        socket.Tick(10);
        node->DispatchPending();
    }
};

TEST_F(NodeDispatch, HundredTicksGiveTenPassesAndOneSecond)
{
    Start();
    // Ten steps of ten ticks are 100 ticks of 10 ms: ten passes and one second. GetTick counts the
    // single ticks, hence 100.
    for (int i = 0; i < 10; i++)
        Step100ms();
    EXPECT_EQ(node->TickPasses(), 10u);
    EXPECT_EQ(node->Seconds(), 1u);
    EXPECT_EQ(collect.secondCalls.load(), 1u);
    EXPECT_EQ(collect.lastSecond.load(), 1u);
    EXPECT_EQ(node->ClassProc()->GetTick(), 100u);
    EXPECT_EQ(node->ClassProc()->GetTickTime(), socket.timeMs);
}

TEST_F(NodeDispatch, TicksBeforeInitializeAreIgnored)
{
    // Make builds the node without starting it, so its clock must stand still.
    Make();
    socket.Tick(100);
    EXPECT_EQ(node->ClassProc()->GetTick(), 0u);
}

TEST_F(NodeDispatch, OneSecondClassTimerFiresEveryTenthPass)
{
    Start();
    std::vector<uint32_t> firedAt;
    // The pass number is noted at each firing, so the spacing can be checked and not just the
    // count.
    data.onTimer = [&](uint32_t) { firedAt.push_back(node->TickPasses()); };
    ASSERT_EQ(data.proc()->SetTimer(QV_CLASS_Data, 1), 1);
    for (int i = 0; i < 100; i++)
        Step100ms();
    ASSERT_EQ(firedAt.size(), 10u);
    for (size_t i = 1; i < firedAt.size(); i++)
        EXPECT_EQ(firedAt[i] - firedAt[i - 1], 10u);
    // The first firing is only bounded, as it may come before a full second is over; from then on
    // the spacing is exactly ten passes.
    EXPECT_LE(firedAt[0], 10u);
    // Timer 0 stops it; unattached or out-of-range classes are refused.
    EXPECT_EQ(data.proc()->SetTimer(QV_CLASS_Data, 0), 1);
    for (int i = 0; i < 20; i++)
        Step100ms();
    EXPECT_EQ(firedAt.size(), 10u);
    // Board is not attached here, and 16 is one past the last class index.
    EXPECT_EQ(data.proc()->SetTimer(QV_CLASS_Board, 1), 0);
    EXPECT_EQ(data.proc()->SetTimer(16, 1), 0);
}

TEST_F(NodeDispatch, UnfinishedDispatchIsServedAgainWithoutNewRequest)
{
    Start();
    uint32_t d = node->ObjectAdd("D", QV_CLASS_Data, 0, 0);
    int calls_ = 0;
    // What OnDisp returns is the set of flags still to be served. The first call returns 0x3 & 0x2
    // = 0x2, the second 0x2 again and the third 0, which ends the work.
    data.onDisp = [&](uint32_t, uint32_t flags) { return ++calls_ < 3 ? flags & 0x2 : 0u; };
    ASSERT_EQ(data.proc()->ObjDisp(d, 0x3), 1);
    EXPECT_EQ(data.proc()->ObjDisp(0x12345, 1), 0);
    calls.Clear();
    node->DispatchPending();
    auto lines = calls.Matching("Data.OnDisp");
    // All three calls happen within one DispatchPending: flags left over queue the object again
    // without another ObjDisp.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Data.OnDisp(0,0x3)");
    EXPECT_EQ(lines[1], "Data.OnDisp(0,0x2)");
    EXPECT_EQ(lines[2], "Data.OnDisp(0,0x2)");
}

TEST_F(NodeDispatch, ObjectDeletedInsideOnDispIsNotServedAgain)
{
    Start();
    uint32_t d = node->ObjectAdd("D", QV_CLASS_Data, 0, 0);
    // The handler deletes its object and still returns a flag as unfinished. The node must look
    // the object up again after the callback, or it would serve a slot that is no longer in use.
    data.onDisp = [&](uint32_t, uint32_t) {
        data.proc()->ObjDelete(d);
        return 1u;
    };
    data.proc()->ObjDisp(d, 1);
    calls.Clear();
    node->DispatchPending();
    EXPECT_EQ(calls.Count("Data.OnDisp"), 1u);
    EXPECT_EQ(node->ObjectGetHandle("D"), 0u);
}

TEST_F(NodeDispatch, NotificationForADeletedObjectIsDropped)
{
    Start();
    uint32_t d = node->ObjectAdd("D", QV_CLASS_Data, 0, 0);
    uint32_t e = node->ObjectAdd("E", QV_CLASS_Data, 0, 0);
    IQVClassProc* proc = data.proc();
    ASSERT_EQ(proc->ObjNotify(d, 300, 1, 2), 1);
    ASSERT_EQ(proc->ObjNotify(e, 301, 3, 4), 1);
    // The deletion comes after queueing and before delivery. Only D's notification may vanish; the
    // one for E behind it in the queue must still arrive.
    node->ObjectDelete(d);
    calls.Clear();
    node->DispatchPending();
    EXPECT_EQ(calls.Count("Data.OnNotify(0,300"), 0u);
    EXPECT_EQ(calls.Count("Data.OnNotify(1,301,0x3,4)"), 1u);
    // Once the object is gone, a new notification is already refused at queueing time.
    EXPECT_EQ(proc->ObjNotify(d, 302, 0, 0), 0) << "stale handle";
}

TEST_F(NodeDispatch, NotificationsAreDeliveredInOrderAndSparesCapped)
{
    Start();
    uint32_t d = node->ObjectAdd("D", QV_CLASS_Data, 0, 0);
    // 300 is chosen to exceed the 256 spare records the node keeps.
    for (uint32_t i = 0; i < 300; i++)
        ASSERT_EQ(data.proc()->ObjNotify(d, 1000 + i, i, 0), 1);
    calls.Clear();
    node->DispatchPending();
    auto lines = calls.Matching("Data.OnNotify");
    ASSERT_EQ(lines.size(), 300u);
    EXPECT_EQ(lines.front(), "Data.OnNotify(0,1000,0x0,0)");
    // The last one is number 299, which is 0x12b.
    EXPECT_EQ(lines.back(), "Data.OnNotify(0,1299,0x12b,0)");
    EXPECT_EQ(node->NotifySpareCount(), 256u);
    // Spares are reused: a second burst of 10 allocates nothing more.
    for (uint32_t i = 0; i < 10; i++)
        data.proc()->ObjNotify(d, 5, i, 0);
    // The ten new notifications are still queued, so their records have left the spares: 256 - 10
    // = 246.
    EXPECT_EQ(node->NotifySpareCount(), 246u);
}

// One wake-up serves the deferred dispatch, then the 100 ms work, then the
// notifications, all under the node lock.
TEST_F(NodeDispatch, OrderOfServiceInOneWakeUp)
{
    Start();
    uint32_t d = node->ObjectAdd("D", QV_CLASS_Data, 0, 0);
    uint32_t passOfFirstFire = 0;
    data.onTimer = [&](uint32_t) {
        // Zero means that the timer has not fired yet. Adding 1 keeps the value nonzero even at a
        // pass count of 0, so the loop below is sure to end.
        if (!passOfFirstFire)
            passOfFirstFire = node->TickPasses() + 1;
    };
    data.proc()->SetTimer(QV_CLASS_Data, 1);
    // Steps up to the first firing and then nine more passes, so that the timer is due in exactly
    // the next one.
    while (!passOfFirstFire)
        Step100ms();
    for (int i = 0; i < 9; i++)
        Step100ms();
    // The next 100 ms pass fires the timer again; queue the rest with it.
    data.proc()->ObjNotify(d, 9, 0, 0);
    // The dispatch is queued after the notification but served before it: the order goes by kind
    // of work, not by time of request.
    data.proc()->ObjDisp(d, 1);
    socket.Tick(10);
    calls.Clear();
    node->DispatchPending();
    // Seconds is read after the dispatch, so it is the second that was passed to OnTimer in that
    // pass.
    std::vector<std::string> expected{"Data.OnDisp(0,0x1)",
                                      "Data.OnTimer(" + std::to_string(node->Seconds()) + ")",
                                      "Data.OnNotify(0,9,0x0,0)"};
    EXPECT_EQ(calls.Lines(), expected);
}

// ---- socket events ----

TEST_F(NodeDispatch, ReceivedMessagesAreRoutedByObject)
{
    Start();
    uint32_t pe = 0;
    uint32_t p = AddPeer("P", 0, &pe);
    uint32_t d = node->ObjectAdd("D", QV_CLASS_Data, 0, 0);
    // A peer's socket carries the peer index in the upper 16 bits of its owner value, with the
    // lower 16 bits at 0.
    uint32_t caller = pe << 16;
    calls.Clear();
    // To a class object: its OnReceive with the peer object.
    EXPECT_EQ(socket.Event(QV_SOCKEV_RECEIVED, 2, 40, d, 77, caller, 1), 1);
    EXPECT_EQ(calls.Count("Data.OnReceive(0,2,40,77,0x1," + Hex(p) + ")"), 1u);
    // Messages to a Data object do not go through the backlog check.
    EXPECT_EQ(calls.Count("Peer.BacklogCheck"), 0u);
    // The peer does not accept the class: refused.
    peer.entries[pe].recvMask = ~(1u << QV_CLASS_Data);
    EXPECT_EQ(socket.Event(QV_SOCKEV_RECEIVED, 2, 40, d, 77, caller), 0);
    // The mask is opened again, so the refusals that follow have their own causes.
    peer.entries[pe].recvMask = 0xFFFFFFFF;
    // Owner value with low bits: not a peer's socket.
    EXPECT_EQ(socket.Event(QV_SOCKEV_RECEIVED, 2, 40, d, 77, caller | 5), 0);
    EXPECT_TRUE(LoggedPrefix("CQVNode::SockReceive, uCookie=5, uPrio=2, uMethod=40"));
    // Unknown object: the sender hears of it.
    EXPECT_EQ(socket.Event(QV_SOCKEV_RECEIVED, 1, 41, 0x7FFF0001, 3, caller), 0);
    EXPECT_EQ(calls.Count("Peer.SendError(" + std::to_string(pe) + ",1,41,0x7fff0001)"), 1u);
    EXPECT_TRUE(Logged(QV_NODE_DEBUG_LEVEL,
                       "CQVNode::SockReceive, SendError, uPrio=1, "
                       "uMethod=41, uObject=2147418113, uParam=3"));
    // Object 0: the Peer class's own message.
    EXPECT_EQ(socket.Event(QV_SOCKEV_RECEIVED, 0, 3, 0, 9, caller), 1);
    EXPECT_EQ(calls.Count("Peer.OnReceive(" + std::to_string(pe) + ",0,3,9,0x0," + Hex(p) + ")"),
              1u);
}

TEST_F(NodeDispatch, PeerAndGroupMessagesPassTheBacklogFirst)
{
    Start();
    uint32_t pe = 0;
    uint32_t p = AddPeer("P", 0, &pe);
    uint32_t g = node->ObjectAdd("G", QV_CLASS_Group, p, 0);
    uint32_t caller = pe << 16;
    calls.Clear();
    // A result of 1 means that the Peer class has kept the message. The event still counts as
    // handled, but the group must not see it yet.
    peer.backlogResult = 1;
    EXPECT_EQ(socket.Event(QV_SOCKEV_RECEIVED, 2, 1, g, 0, caller), 1);
    EXPECT_EQ(calls.Count("Peer.BacklogCheck(" + std::to_string(pe) + ",2,1," + Hex(g) + ")"), 1u);
    EXPECT_EQ(calls.Count("Group.OnReceive"), 0u);
    // A message handed back from the backlog goes straight to the class.
    EXPECT_EQ(socket.Event(QV_SOCKEV_BACKLOG, 2, 1, g, 0, caller), 1);
    EXPECT_EQ(calls.Count("Peer.BacklogCheck"), 1u);
    EXPECT_EQ(calls.Count("Group.OnReceive(0,2,1,0,0x10000," + Hex(p) + ")"), 1u);
}

TEST_F(NodeDispatch, ReportsAndSocketChangesReachThePeerClass)
{
    // For a report the parameter picks the call, while the other kinds are told apart by the kind
    // alone. Rows without a call are refused and must leave the log empty.
    struct Case {
        uint32_t kind, param, caller;
        int result;
        const char* call;
    } cases[] = {
        {QV_SOCKEV_REPORT, 1, 0x30000, 1, "Peer.SocketDrop(0x30000)"},
        {QV_SOCKEV_REPORT, 2, 0, 1, "Peer.SocketAddrChange()"},
        {QV_SOCKEV_REPORT, 6, 0, 1, "Peer.SocketNotifyPush()"},
        {QV_SOCKEV_REPORT, 7, 0, 1, "Peer.SocketNat64Detected()"},
        {QV_SOCKEV_REPORT, 8, 0x40000, 1, "Peer.SocketWaitStatus(0x40000)"},
        {QV_SOCKEV_REPORT, 3, 0, 0, nullptr},
        {QV_SOCKEV_NEW, 0, 0x2ffff, 1, "Peer.SocketNew(0x2ffff)"},
        {QV_SOCKEV_CONNECT, 0, 0x50000, 1, "Peer.SocketConnect(0x50000)"},
        {QV_SOCKEV_DROPPED, 0, 0, 0, nullptr},
        {9, 0, 0, 0, nullptr},
    };
    Start();
    for (const Case& c : cases) {
        // Names the failing row by one number: kind 9 with parameter 0 shows as 900.
        SCOPED_TRACE(c.kind * 100 + c.param);
        calls.Clear();
        EXPECT_EQ(socket.Event(c.kind, 4, 0, 0, c.param, c.caller), c.result);
        if (c.call)
            EXPECT_EQ(calls.Lines(), std::vector<std::string>{c.call});
        else
            EXPECT_TRUE(calls.Lines().empty());
    }
}

// A message sent outside a multicast (handle 0) tells the peer's class when
// it was delivered; other sub-types and foreign owner values do not.
TEST_F(NodeDispatch, DeliveryOfADirectMessageReachesThePeerClass)
{
    Start();
    uint32_t pe = 0;
    uint32_t p = AddPeer("P", 0, &pe);
    calls.Clear();
    // The event returns 0 even though the class is told, so only the recorded call shows that it
    // got through.
    EXPECT_EQ(socket.Event(QV_SOCKEV_DELIVERED, 1, 1, 100, 0, pe << 16), 0);
    EXPECT_EQ(
        calls.Lines(),
        std::vector<std::string>{"Peer.OnMCast(" + std::to_string(pe) + ",0,0x0," + Hex(p) + ")"});
    calls.Clear();
    EXPECT_EQ(socket.Event(QV_SOCKEV_DELIVERED, 1, 3, 100, 0, pe << 16), 0);
    EXPECT_EQ(socket.Event(QV_SOCKEV_DELIVERED, 1, 1, 100, 0, (pe << 16) | 1), 0);
    EXPECT_TRUE(calls.Lines().empty());
}

TEST_F(NodeDispatch, SocketEventsAreRefusedWhileNotRunning)
{
    // The node is built but not started, so the event must stop before it reaches the Peer class.
    Make();
    EXPECT_EQ(socket.Event(QV_SOCKEV_NEW, 0, 0, 0, 0, 1), 0);
    EXPECT_TRUE(calls.Lines().empty());
}

} // namespace
