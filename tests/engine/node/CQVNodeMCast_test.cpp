// Multicasts and waiters of the node on the fake Peer and Group classes and
// a manually driven clock: destination build, sends and their results,
// delivery progress, drops, time-outs, freeing, and waiter time-outs.
#include <cstring>

#include "QVNodeFixture.h"
#include "qvAlloc.h"

namespace {

// Fixture for tests that act as the Data class: they call the node through proc, feed socket
// events and clock ticks by hand, and read the outcome from the call log or through the Peers,
// ResultOf and Alive helpers. Nothing moves unless a test steps the clock or raises an event, so
// counts and step numbers are exact.
class NodeMCast : public QVNodeTest {
protected:
    IQVClassProc* proc = nullptr;
    uint32_t p[3] = {}; // peer objects
    // Object handles and entries are not interchangeable: proc calls take p[i], while peer.entries
    // is indexed by e[i] and socket events carry e[i] in their upper 16 bits.
    uint32_t e[3] = {}; // their Peer class entries
    uint32_t g = 0;     // group object with p[0..2] as members
    uint32_t d = 0;     // Data object associated with the group

    // Options must be set before this call, because Start runs in it. An ASSERT failing in here
    // leaves only this helper, not the test that called it.
    void StartGroup()
    {
        Start();
        proc = data.proc();
        for (int i = 0; i < 3; i++)
            p[i] = AddPeer(("P" + std::to_string(i)).c_str(), 0, &e[i]);
        g = node->ObjectAdd("G", QV_CLASS_Group, 0, 0);
        uint32_t gp = 0;
        ASSERT_EQ(node->ObjectGetPrivate(g, &gp), 1);
        // The fake Group class keys its member lists by the group's private value, not its object
        // handle. The order given here is the order in which destinations are expected later.
        group.members[gp] = {p[0], p[1], p[2]};
        d = node->ObjectAdd("D", QV_CLASS_Data, g, 0);
        ASSERT_NE(d, 0u);
        // Drops the calls made by the setup, so that tests can compare the whole log.
        calls.Clear();
    }

    // One step is ten clock ticks followed by one dispatch, so a time-out of n seconds falls due
    // after 10 * n steps. Dispatching inside the loop lets a test tell in which step something
    // happened.
    void Step100ms(uint32_t steps = 1)
    {
        for (uint32_t i = 0; i < steps; i++) {
            socket.Tick(10);
            node->DispatchPending();
        }
    }

    // The log line expected for one OnMCast call. The tests use type 0 for a delivery, 1 for a
    // time-out and 2 for a dropped message; peerObj 0 stands for the multicast as a whole instead
    // of one peer.
    std::string MCastLine(uint32_t type, uint32_t mcast, uint32_t peerObj, uint32_t priv = 0)
    {
        return "Data.OnMCast(" + std::to_string(priv) + "," + std::to_string(type) + "," +
            Hex(mcast) + "," + Hex(peerObj) + ")";
    }

    // Raises a delivery event for one peer entry. The result is 1 if the node took the event and 0
    // if it ignored it, for example because the multicast is already freed.
    int Delivered(uint32_t entry, uint32_t mcast, uint32_t bytes = 100, uint32_t sub = 1)
    {
        return socket.Event(QV_SOCKEV_DELIVERED, 0, sub, bytes, mcast, entry << 16);
    }

    std::vector<uint32_t> Peers(uint32_t mcast)
    {
        uint32_t list[64];
        // count goes in as the room in the list and comes back as the number filled in. A refused
        // call yields an empty vector, so an empty result does not prove that the handle is valid.
        uint32_t count = 64;
        if (!proc->MCastPeers(mcast, list, &count))
            return {};
        return std::vector<uint32_t>(list, list + count);
    }

    // Mode 0 looks up the peers named by the caller. A peer that is no destination also reads as
    // all zeros, so a zero result alone does not show that the peer belongs to the multicast.
    QVMCastResult ResultOf(uint32_t mcast, uint32_t peerObj)
    {
        uint32_t count = 1;
        QVMCastResult r{};
        EXPECT_EQ(proc->MCastResults(mcast, &peerObj, &r, &count, 0), 1);
        return r;
    }

    bool Alive(uint32_t mcast)
    {
        // All outputs may be null, which makes the call a plain check of whether the handle is
        // still valid.
        return proc->MCastInfo(mcast, nullptr, nullptr, nullptr, nullptr, nullptr) == 1;
    }
};

const char kByte[] = "x";

TEST_F(NodeMCast, GroupSendSkipsAPeerRefusingTheClassAndCompletesAfterTwoDeliveries)
{
    StartGroup();
    // Clears only the Data bit for the second peer. It stays in the destination list, as the Peers
    // check shows, and is left out only when sending.
    peer.entries[e[1]].sendMask = ~(1u << QV_CLASS_Data);
    uint32_t h = proc->MCastAlloc(d, 7, 2, nullptr, 0, 0, 0, 99);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(Peers(h), (std::vector<uint32_t>{p[0], p[1], p[2]}));

    // The result counts failed sends. A peer skipped because of its mask is not a failure, so this
    // is 0 although only two of the three destinations were sent to.
    EXPECT_EQ(proc->MCastSend(h, 3, kByte, 1, 0, 0), 0);
    std::vector<std::string> sends = calls.Matching("Peer.Send(");
    EXPECT_EQ(
        sends,
        (std::vector<std::string>{"Peer.Send(" + std::to_string(e[0]) + ",0x0,0," + Hex(d) + ")",
                                  "Peer.Send(" + std::to_string(e[2]) + ",0x0,0," + Hex(d) + ")"}));
    EXPECT_EQ(peer.lastSend.handle, h);
    EXPECT_EQ(peer.lastSend.method, 7);
    EXPECT_EQ(peer.lastSend.secondId, 3);
    EXPECT_EQ(peer.lastSend.prio, 2u);
    EXPECT_EQ(peer.lastSend.param, 99u);

    calls.Clear();
    EXPECT_EQ(Delivered(e[0], h, 100), 1);
    EXPECT_EQ(calls.Lines(), (std::vector<std::string>{MCastLine(0, h, p[0])}));
    EXPECT_EQ(Delivered(e[2], h, 40), 1);
    // The second delivery brings two calls: one for the peer and a closing one with peer 0, since
    // both peers that were sent to have now answered. The skipped peer is not waited for.
    EXPECT_EQ(calls.Lines(),
              (std::vector<std::string>{MCastLine(0, h, p[0]), MCastLine(0, h, p[2]),
                                        MCastLine(0, h, 0)}));
    QVMCastResult r0 = ResultOf(h, p[0]);
    EXPECT_EQ(r0.sendResult, 1u);
    EXPECT_EQ(r0.queueCount, 7u);
    EXPECT_EQ(r0.sentTotal, 1u);
    EXPECT_EQ(r0.deliveredBytes, 100u);
    EXPECT_EQ(ResultOf(h, p[2]).deliveredBytes, 40u);
    QVMCastResult r1 = ResultOf(h, p[1]);
    EXPECT_EQ(r1.sendResult + r1.queueCount + r1.sentTotal + r1.deliveredBytes, 0u);
    // Completed: off the time-out list, so no time-out ever follows.
    calls.Clear();
    // The multicast was made with a time-out of 0 seconds, which would fire in the first step if
    // it were still pending.
    Step100ms(5);
    EXPECT_EQ(calls.Count("Data.OnMCast"), 0u);
}

TEST_F(NodeMCast, OwnerFlagsAndSyncValuesShapeEachMessage)
{
    StartGroup();
    // These two owner flags make the node add 1 and 8 to the flags of each message; with the
    // caller's 0x10 the Peer class sees 0x19.
    proc->ObjSetFlag(d, 0, (1u << 18) | (1u << 19));
    // The sync value replaces the object handle in messages to this one peer, so p[2] is addressed
    // with 0x55 instead of d.
    ASSERT_EQ(node->Direct()->ObjectSyncSet(d, 0x55, p[2]), 1);
    uint32_t h = proc->MCastAlloc(d, 1, 0, nullptr, 0, 0, 0, 0);
    EXPECT_EQ(proc->MCastSend(h, 0, kByte, 1, p[2], 0x10), 0);
    EXPECT_EQ(peer.lastSend.object, 0x55u);
    EXPECT_EQ(peer.lastSendFlags, 0x10u | 1u | 8u);
    // Flag 4: the unreliable mode, nothing recorded, no time-out.
    calls.Clear();
    EXPECT_EQ(proc->MCastSend(h, 0, kByte, 1, 0, 4), 0);
    // 0xd is the caller's 4 plus the 1 and 8 from the owner flags. The 1 after it is the mode,
    // which was 0 in the ordinary sends.
    EXPECT_EQ(calls.Count("Peer.Send(" + std::to_string(e[0]) + ",0xd,1,"), 1u);
    EXPECT_EQ(ResultOf(h, p[0]).sendResult, 0u);
}

TEST_F(NodeMCast, AllDestinationsFailingAnswersTheFailuresAndNeverTimesOut)
{
    StartGroup();
    peer.sendResult = 0;
    uint32_t h = proc->MCastAlloc(d, 1, 0, nullptr, 0, 0, 1, 0);
    EXPECT_EQ(proc->MCastSend(h, 0, kByte, 1, 0, 0), 3);
    // Thirty steps are three times the one-second time-out, so a multicast wrongly left on the
    // time-out list would show up here.
    Step100ms(30);
    EXPECT_EQ(calls.Count("Data.OnMCast"), 0u);
    // No destination usable at all: -1.
    for (uint32_t entry : e)
        peer.entries[entry].sendMask = 0;
    // With every mask empty no send is even tried. The -1 keeps this apart from 3, where all three
    // sends were tried and failed.
    EXPECT_EQ(proc->MCastSend(h, 0, kByte, 1, 0, 0), -1);
    EXPECT_EQ(proc->MCastSend(h, 0, kByte, 1, 0, 4), -1);
}

TEST_F(NodeMCast, TimeOutComesOnTheTwentiethTickAfterTheSendAndOnlyOnce)
{
    StartGroup();
    Step100ms(3); // the clock runs before the send; only the send counts
    uint32_t h = proc->MCastAlloc(d, 1, 0, nullptr, 0, 0, 2, 0);
    ASSERT_EQ(proc->MCastSend(h, 0, kByte, 1, 0, 0), 0);
    calls.Clear();
    uint32_t firedAt = 0;
    // Two seconds are 20 steps. Running on to 60 leaves room for a repeat at 40 or 60, which the
    // count of one call below rules out.
    for (uint32_t step = 1; step <= 60; step++) {
        Step100ms();
        size_t n = calls.Count(MCastLine(1, h, 0));
        if (n && !firedAt)
            firedAt = step;
    }
    EXPECT_EQ(firedAt, 20u);
    EXPECT_EQ(calls.Count("Data.OnMCast"), 1u);
    EXPECT_TRUE(Alive(h)); // a zero answer keeps it
    // A new send starts the count again; a reset takes it off the list.
    ASSERT_EQ(proc->MCastSend(h, 0, kByte, 1, 0, 0), 0);
    // Stops one step short of the new time-out. The reset then has to take effect before the 20th
    // step, and the five further steps pass that point without a second call.
    Step100ms(19);
    proc->MCastReset(h, 0);
    Step100ms(5);
    EXPECT_EQ(calls.Count("Data.OnMCast"), 1u);
    // The reset also clears the recorded results, while the multicast itself stays usable.
    EXPECT_EQ(ResultOf(h, p[0]).sendResult, 0u);
}

TEST_F(NodeMCast, TimeOutsBeyondTheTickRangeMeanNone)
{
    StartGroup();
    // 429496730 s would wrap to 4 ticks if multiplied blindly.
    for (uint32_t seconds : {429496729u, 429496730u, 0xFFFFFFFFu}) {
        uint32_t h = proc->MCastAlloc(d, 1, 0, nullptr, 0, 0, seconds, 0);
        ASSERT_EQ(proc->MCastSend(h, 0, kByte, 1, 0, 0), 0);
    }
    // The control case: its time-out of 0 seconds fires, which proves that the clock and dispatch
    // ran while the three long ones stayed silent.
    uint32_t zero = proc->MCastAlloc(d, 1, 0, nullptr, 0, 0, 0, 0);
    ASSERT_EQ(proc->MCastSend(zero, 0, kByte, 1, 0, 0), 0);
    calls.Clear();
    Step100ms(20);
    EXPECT_EQ(calls.Lines(), (std::vector<std::string>{MCastLine(1, zero, 0)}));
}

TEST_F(NodeMCast, ResultsModeOneListsFailedAndUnsentDestinations)
{
    StartGroup();
    peer.entries[e[1]].sendMask = 0; // never sent
    uint32_t h = proc->MCastAlloc(d, 1, 0, nullptr, 0, 0, 0, 0);
    // Single-peer sends: each result lands in that peer's own entry.
    EXPECT_EQ(proc->MCastSend(h, 0, "abc", 3, p[2], 0), 0);
    peer.sendResult = 0;
    // A send result of 0 from the Peer class counts as a failure, hence 1. The result stored for
    // p[2] by the earlier send is left as it was.
    EXPECT_EQ(proc->MCastSend(h, 0, kByte, 1, p[0], 0), 1);
    EXPECT_EQ(ResultOf(h, p[2]).sendResult, 3u);
    EXPECT_EQ(ResultOf(h, p[2]).sentTotal, 3u);
    EXPECT_EQ(ResultOf(h, p[0]).sendResult, 0u);
    // A single peer that is no destination is sent to but recorded nowhere.
    uint32_t outsider = AddPeer("Q");
    peer.sendResult = -1;
    EXPECT_EQ(proc->MCastSend(h, 0, kByte, 1, outsider, 0), 0);
    EXPECT_EQ(ResultOf(h, p[2]).sendResult, 3u);
    EXPECT_EQ(ResultOf(h, outsider).sendResult, 0u);

    uint32_t list[8] = {};
    QVMCastResult res[8] = {};
    uint32_t count = 8;
    // Mode 1 fills the list itself, in destination order, with the peers whose send result is 0:
    // p[0] failed, p[1] was never sent to, and p[2] is left out because its result is 3.
    ASSERT_EQ(proc->MCastResults(h, list, res, &count, 1), 1);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(list[0], p[0]);
    EXPECT_EQ(list[1], p[1]);
    // Too little room cuts the list short without failing the call, and in this mode the results
    // array may be null.
    count = 1;
    ASSERT_EQ(proc->MCastResults(h, list, nullptr, &count, 1), 1);
    EXPECT_EQ(count, 1u);
    // Refused calls: an unknown mode, mode 0 without room for results, and mode 1 without room for
    // the list.
    EXPECT_EQ(proc->MCastResults(h, list, res, &count, 2), 0);
    EXPECT_EQ(proc->MCastResults(h, list, nullptr, &count, 0), 0);
    EXPECT_EQ(proc->MCastResults(h, nullptr, res, &count, 1), 0);
}

TEST_F(NodeMCast, DestinationKindsFollowTheOwnersAssociation)
{
    StartGroup();
    uint32_t q = AddPeer("Q");
    const uint32_t given[] = {p[2], q, p[0]};
    // For an owner in a group, kind 1 keeps the given peers that are members, kind 2 takes the
    // members that were not given, and 9 uses the list as it stands. From {p2, q, p0} that makes
    // {p0, p2}, {p1} and {p2, q, p0}.
    uint32_t kept = proc->MCastAlloc(d, 1, 0, given, 3, 1, 0, 0);
    EXPECT_EQ(Peers(kept), (std::vector<uint32_t>{p[0], p[2]})); // group order
    uint32_t rest = proc->MCastAlloc(d, 1, 0, given, 3, 2, 0, 0);
    EXPECT_EQ(Peers(rest), (std::vector<uint32_t>{p[1]}));
    uint32_t asGiven = proc->MCastAlloc(d, 1, 0, given, 3, 9, 0, 0);
    EXPECT_EQ(Peers(asGiven), (std::vector<uint32_t>{p[2], q, p[0]}));

    // Without an association there is no group to filter by, so kind 1 takes the given list
    // unchanged and in its own order.
    uint32_t loose = node->ObjectAdd("L", QV_CLASS_Data, 0, 0);
    EXPECT_EQ(Peers(proc->MCastAlloc(loose, 1, 0, given, 2, 1, 0, 0)),
              (std::vector<uint32_t>{p[2], q}));
    uint32_t onPeer = node->ObjectAdd("OP", QV_CLASS_Data, q, 0);
    EXPECT_EQ(Peers(proc->MCastAlloc(onPeer, 1, 0, nullptr, 0, 0, 0, 0)),
              (std::vector<uint32_t>{q}));
    // A group or a peer can own a multicast too: the group sends to its members and the peer to
    // itself. The calls still go through the Data class's proc.
    EXPECT_EQ(Peers(proc->MCastAlloc(g, 1, 0, nullptr, 0, 0, 0, 0)),
              (std::vector<uint32_t>{p[0], p[1], p[2]}));
    EXPECT_EQ(Peers(proc->MCastAlloc(q, 1, 0, nullptr, 0, 0, 0, 0)), (std::vector<uint32_t>{q}));

    // An owner without any destination fails; its unit (the eighth, units
    // being handed out in table order) goes back to the head of the list.
    EXPECT_EQ(proc->MCastAlloc(loose, 1, 0, nullptr, 0, 0, 0, 0), 0u);
    EXPECT_TRUE(Logged(0, "Node: Alloc mcast: Attach object failed!"));
    EXPECT_EQ(proc->MCastAlloc(0x12345, 1, 0, nullptr, 0, 0, 0, 0), 0u);
    // The upper 16 bits of a handle are the unit's index. Seven multicasts hold units 0 to 6, so
    // getting 7 shows that the two failed calls above kept no unit.
    EXPECT_EQ(proc->MCastAlloc(d, 1, 0, nullptr, 0, 0, 0, 0) >> 16, 7u);
}

TEST_F(NodeMCast, DestinationCapacityGrowsInSixteensAndRebuildResetsResults)
{
    Start();
    proc = data.proc();
    std::vector<uint32_t> peers;
    for (int i = 0; i < 40; i++)
        peers.push_back(AddPeer(("R" + std::to_string(i)).c_str()));
    uint32_t owner = node->ObjectAdd("D", QV_CLASS_Data, 0, 0);
    // Room is rounded up to a multiple of 16: 17 peers get 32 places, 3 get 16, and the 39 of the
    // rebuild below get 48.
    uint32_t h = proc->MCastAlloc(owner, 1, 0, peers.data(), 17, 0, 0, 0);
    EXPECT_EQ(node->MCastDestCapacity(h), 32u);
    uint32_t small = proc->MCastAlloc(owner, 1, 0, peers.data(), 3, 0, 0, 0);
    EXPECT_EQ(node->MCastDestCapacity(small), 16u);
    EXPECT_EQ(proc->MCastSend(h, 0, kByte, 1, 0, 0), 0);
    // The 17th destination is the first one past the initial sixteen places, so its result shows
    // that the results table grew along with the list.
    EXPECT_EQ(ResultOf(h, peers[16]).sendResult, 1u);

    EXPECT_EQ(proc->MCastRebuild(h, peers.data(), 40, 1), 0);
    // Starting one peer later moves peers[16] from position 16 to 15. Its result must read 0
    // afterwards, neither kept for the peer nor taken over from the earlier holder of that
    // position.
    ASSERT_EQ(proc->MCastRebuild(h, peers.data() + 1, 39, 0), 1);
    EXPECT_EQ(node->MCastDestCapacity(h), 48u);
    EXPECT_EQ(Peers(h), std::vector<uint32_t>(peers.begin() + 1, peers.begin() + 40));
    EXPECT_EQ(ResultOf(h, peers[16]).sendResult, 0u);
    ASSERT_EQ(proc->MCastRebuild(h, peers.data(), 2, 0), 1);
    EXPECT_EQ(node->MCastDestCapacity(h), 48u); // never shrinks
    uint32_t two[2] = {};
    uint32_t count = 1;
    ASSERT_EQ(proc->MCastPeers(h, two, &count), 1);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(two[0], peers[0]);
}

TEST_F(NodeMCast, NonZeroAnswersFreeTheMulticast)
{
    StartGroup();
    // The callbacks capture this by reference, so changing it later alters what the class answers
    // without installing a new callback.
    int answer = 1;
    data.onMCast = [&](uint32_t, uint32_t, const QVMCastResult*, uint32_t, uint32_t) {
        return answer;
    };
    // Time-out.
    uint32_t timed = proc->MCastAlloc(d, 1, 0, nullptr, 0, 0, 0, 0);
    proc->MCastSend(timed, 0, kByte, 1, 0, 0);
    // A time-out of 0 seconds falls due in the very first step, and the answer 1 then frees the
    // multicast.
    Step100ms();
    EXPECT_FALSE(Alive(timed));
    // Completion: only the answer to the final call (peer 0) frees.
    const uint32_t one[] = {p[0]};
    uint32_t done = proc->MCastAlloc(d, 1, 0, one, 1, 0, 5, 0);
    EXPECT_EQ(Peers(done), (std::vector<uint32_t>{p[0]}));
    proc->MCastSend(done, 0, kByte, 1, 0, 0);
    data.onMCast = [&](uint32_t, uint32_t, const QVMCastResult* r, uint32_t, uint32_t peerObj) {
        EXPECT_NE(r, nullptr);
        if (r) {
            EXPECT_EQ(r->deliveredBytes, 100u);
        }
        // With a single destination one delivery event makes both calls. The peer's call gets 0
        // and the closing call gets 1, so the multicast has to survive the first to reach the
        // second.
        return peerObj ? 0 : 1;
    };
    EXPECT_EQ(Delivered(e[0], done), 1);
    EXPECT_FALSE(Alive(done));
    // Dropped message: type 2; zero keeps, non-zero frees.
    uint32_t dropped = proc->MCastAlloc(d, 1, 0, nullptr, 0, 0, 0, 0);
    answer = 0;
    data.onMCast = [&](uint32_t, uint32_t, const QVMCastResult*, uint32_t, uint32_t) {
        return answer;
    };
    calls.Clear();
    // The multicast was never sent, yet the drop is still reported: it needs a valid handle, not a
    // pending send. Once the class's answer has freed the multicast, the same event returns 0.
    EXPECT_EQ(socket.Event(QV_SOCKEV_DROPPED, 0, 0, 0, dropped, e[0] << 16), 1);
    EXPECT_EQ(calls.Lines(), (std::vector<std::string>{MCastLine(2, dropped, 0)}));
    EXPECT_TRUE(Alive(dropped));
    answer = 1;
    EXPECT_EQ(socket.Event(QV_SOCKEV_DROPPED, 0, 0, 0, dropped, e[0] << 16), 1);
    EXPECT_FALSE(Alive(dropped));
    EXPECT_EQ(socket.Event(QV_SOCKEV_DROPPED, 0, 0, 0, dropped, e[0] << 16), 0);
}

TEST_F(NodeMCast, ClassFreeingInsideACallbackStopsTheDelivery)
{
    StartGroup();
    uint32_t h = proc->MCastAlloc(d, 1, 0, nullptr, 0, 0, 0, 0);
    proc->MCastSend(h, 0, kByte, 1, 0, 0);
    data.onMCast = [&](uint32_t, uint32_t, const QVMCastResult*, uint32_t m, uint32_t) {
        // The class frees the multicast itself and then also answers non-zero, which asks the node
        // to free it. The handle is already stale when the node gets control back, so it must not
        // touch the unit again or make further calls.
        proc->MCastFree(m);
        return 1;
    };
    Delivered(e[0], h);
    Delivered(e[1], h);
    EXPECT_EQ(Delivered(e[2], h), 0); // gone after the first answer
    EXPECT_EQ(calls.Count("Data.OnMCast"), 1u);
}

TEST_F(NodeMCast, DeliveryEventsAreCheckedBeforeCounting)
{
    StartGroup();
    uint32_t h = proc->MCastAlloc(d, 1, 0, nullptr, 0, 0, 0, 0);
    proc->MCastSend(h, 0, kByte, 1, 0, 0);
    // Three events that must be ignored: low 16 bits that are not zero, an entry without a peer,
    // and a handle with its low bits changed. The last still has the right unit index, so the
    // index alone is not enough to accept it.
    EXPECT_EQ(socket.Event(QV_SOCKEV_DELIVERED, 0, 1, 5, h, (e[0] << 16) | 1), 0);
    EXPECT_EQ(socket.Event(QV_SOCKEV_DELIVERED, 0, 1, 5, h, 200u << 16), 0);
    EXPECT_EQ(socket.Event(QV_SOCKEV_DELIVERED, 0, 1, 5, h ^ 0x7, e[0] << 16), 0);
    EXPECT_EQ(calls.Count("Data.OnMCast"), 0u);
    EXPECT_EQ(ResultOf(h, p[0]).deliveredBytes, 0u);
    // A peer that is not a destination still counts as an answer, with no entry.
    uint32_t qe = 0;
    uint32_t q = AddPeer("Q", 0, &qe);
    // The event is accepted and reported under q's own object handle, although q joined after the
    // destinations were built.
    EXPECT_EQ(Delivered(qe, h), 1);
    EXPECT_EQ(calls.Count(MCastLine(0, h, q)), 1u);
    // An owner deleted meanwhile: its multicasts went with it.
    node->ObjectDelete(d);
    EXPECT_FALSE(Alive(h));
    EXPECT_EQ(Delivered(e[1], h), 0);
}

TEST_F(NodeMCast, OwnerListNextAndInfo)
{
    StartGroup();
    uint32_t a = proc->MCastAlloc(d, 5, 3, nullptr, 0, 0, 0, 77);
    uint32_t b = proc->MCastAlloc(d, 6, 1, nullptr, 0, 0, 0, 0);
    // priv and ownerPriv start with different values, so comparing them below fails if either call
    // leaves its output unwritten.
    uint32_t first = 0, priv = 9;
    ASSERT_EQ(proc->ObjGetInfo(d, nullptr, nullptr, &priv, &first), 1);
    EXPECT_EQ(first, a);
    // An owner's multicasts are chained in the order of their allocation. A second argument of 0
    // walks forward and 1 walks back, with 0 returned at the end.
    EXPECT_EQ(proc->MCastNext(a, 0), b);
    EXPECT_EQ(proc->MCastNext(b, 1), a);
    EXPECT_EQ(proc->MCastNext(b, 0), 0u);
    uint32_t owner = 0, method = 0, ownerPriv = 99, prio = 0, param = 0;
    ASSERT_EQ(proc->MCastInfo(a, &owner, &method, &ownerPriv, &prio, &param), 1);
    EXPECT_EQ(owner, d);
    EXPECT_EQ(method, 5u);
    EXPECT_EQ(ownerPriv, priv);
    EXPECT_EQ(prio, 3u);
    EXPECT_EQ(param, 77u);
    // A changed association frees the object's multicasts.
    ASSERT_EQ(node->ObjectSetGroup(d, 0), 1);
    EXPECT_FALSE(Alive(a));
    EXPECT_FALSE(Alive(b));
    ASSERT_EQ(proc->ObjGetInfo(d, nullptr, nullptr, nullptr, &first), 1);
    EXPECT_EQ(first, 0u);
    b = proc->MCastAlloc(g, 1, 0, nullptr, 0, 0, 0, 0);
    ASSERT_EQ(proc->ObjMCastFree(g), 1);
    EXPECT_FALSE(Alive(b));
}

TEST_F(NodeMCast, InvalidHandlesAndFullTables)
{
    // Set before StartGroup so that the node starts with only two multicast units and the third
    // allocation runs out.
    option.maxMCast = 2;
    StartGroup();
    // 0x10001 is the 65537 in the messages: unit 1, which no call has handed out yet.
    EXPECT_EQ(proc->MCastSend(0x10001, 0, kByte, 1, 0, 0), -1);
    EXPECT_TRUE(
        Logged(QV_NODE_DEBUG_LEVEL, "CQVNode::MCastSend: Multicast handle invalid. uMCast=65537"));
    EXPECT_TRUE(Logged(1, "Node:MCastSend: Multicast handle invalid. uMCast=65537"));
    uint32_t a = proc->MCastAlloc(d, 1, 0, nullptr, 0, 0, 0, 0);
    uint32_t b = proc->MCastAlloc(d, 1, 0, nullptr, 0, 0, 0, 0);
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_EQ(proc->MCastAlloc(d, 1, 0, nullptr, 0, 0, 0, 0), 0u);
    EXPECT_TRUE(Logged(0, "Node: Alloc mcast: No free mcast unit!"));
    proc->MCastFree(a);
    proc->MCastFree(a); // stale: nothing
    // The table has only a's unit to give, so this call reuses it. The old handle a is still
    // refused below, because the reused unit carries a different handle.
    EXPECT_NE(proc->MCastAlloc(d, 1, 0, nullptr, 0, 0, 0, 0), 0u);
    EXPECT_EQ(proc->MCastSend(a, 0, kByte, 1, 0, 0), -1);
    EXPECT_NE(proc->WaiterAlloc(d, 1, 0, 0), 0u);
    EXPECT_NE(proc->WaiterAlloc(d, 1, 0, 0), 0u);
    EXPECT_EQ(proc->WaiterAlloc(d, 1, 0, 0), 0u);
    EXPECT_TRUE(Logged(0, "Node: Alloc waiter: No free waiter unit!"));
}

TEST_F(NodeMCast, ResultsTableShortOfMemoryGivesTheUnitBack)
{
    StartGroup();
    // Member list and destination list succeed, the results table fails.
    qvAllocFailAfter(2);
    uint32_t h = proc->MCastAlloc(d, 1, 0, nullptr, 0, 0, 0, 0);
    qvAllocFailAfter(-1);
    EXPECT_EQ(h, 0u);
    EXPECT_TRUE(Logged(0, "Node: Alloc mcast: Attach result list failed!"));
    qvAllocFailAfter(0);
    EXPECT_EQ(proc->MCastAlloc(d, 1, 0, nullptr, 0, 0, 0, 0), 0u);
    qvAllocFailAfter(-1);
    EXPECT_TRUE(Logged(0, "Node: Alloc mcast: Attach object failed!"));
    uint32_t after = proc->MCastAlloc(d, 1, 0, nullptr, 0, 0, 0, 0);
    // Index 0 shows that both failed attempts returned the unit they had taken; otherwise this
    // allocation would get a later one.
    EXPECT_EQ(after >> 16, 0u); // the first unit, given back twice
    EXPECT_EQ(Peers(after).size(), 3u);
}

TEST_F(NodeMCast, WaitersNotifyOnTimeOutOrAreTaken)
{
    StartGroup();
    EXPECT_EQ(proc->WaiterAlloc(0, 1, 0, 0), 0u);
    uint32_t now = proc->WaiterAlloc(d, 0, 5, 6);
    uint32_t later = proc->WaiterAlloc(d, 2, 7, 8);
    uint32_t taken = proc->WaiterAlloc(d, 2, 9, 10);
    ASSERT_NE(now, 0u);
    Step100ms();
    // The waiter with 0 seconds fires in the first step and hands its two values, 5 and 6, to the
    // class. It is used up by that, so taking it afterwards returns 0.
    EXPECT_EQ(calls.Lines(), (std::vector<std::string>{"Data.OnNotify(0,4,0x5,6)"}));
    EXPECT_EQ(proc->WaiterTake(now, nullptr, nullptr), 0u);
    uint32_t v1 = 0, v2 = 0;
    // Taking a waiter returns its object and values and removes it, so it can be taken once and no
    // longer times out. Only the one holding 7 and 8 is left to fire.
    EXPECT_EQ(proc->WaiterTake(taken, &v1, &v2), d);
    EXPECT_EQ(v1, 9u);
    EXPECT_EQ(v2, 10u);
    EXPECT_EQ(proc->WaiterTake(taken, &v1, &v2), 0u);
    calls.Clear();
    uint32_t firedAt = 0;
    // Starts at 2 because one step has already run since the waiters were made; two seconds
    // therefore end at step 20.
    for (uint32_t step = 2; step <= 30 && !firedAt; step++) {
        Step100ms();
        if (calls.Count("Data.OnNotify(0,4,0x7,8)"))
            firedAt = step;
    }
    EXPECT_EQ(firedAt, 20u);
    EXPECT_EQ(proc->WaiterTake(later, nullptr, nullptr), 0u);
    // A waiter's object is not checked at alloc; a dead object gets nothing.
    calls.Clear();
    // Only object 0 is refused at allocation. This handle is accepted, and its missing object is
    // noticed when the waiter falls due.
    proc->WaiterAlloc(0x4242, 0, 0, 0);
    Step100ms();
    EXPECT_EQ(calls.Count("Data.OnNotify"), 0u);
    // Seconds beyond the tick range mean no time-out (429496730 s would
    // wrap to 4 ticks).
    uint32_t forever = proc->WaiterAlloc(d, 429496730, 1, 2);
    Step100ms(10);
    EXPECT_EQ(calls.Count("Data.OnNotify"), 0u);
    // That the waiter can still be taken shows it was kept without a time-out, not silently
    // dropped.
    EXPECT_EQ(proc->WaiterTake(forever, nullptr, nullptr), d);
}

TEST_F(NodeMCast, CleanFreesMulticastsAndWaiters)
{
    StartGroup();
    // Sent with its one-second time-out still running, so Clean has to free a multicast that is on
    // the time-out list, not just an idle one.
    uint32_t h = proc->MCastAlloc(d, 1, 0, nullptr, 0, 0, 1, 0);
    proc->MCastSend(h, 0, kByte, 1, 0, 0);
    uint32_t w = proc->WaiterAlloc(d, 1, 0, 0);
    node->Clean();
    EXPECT_TRUE(Logged(3, "Node: clean, Free waiter"));
    EXPECT_TRUE(Logged(3, "Node: clean, Free mcastlist"));
    EXPECT_FALSE(Alive(h));
    // Handles from before Clean are refused in the ordinary way afterwards: 0 for the waiter and
    // -1 for the send.
    EXPECT_EQ(proc->WaiterTake(w, nullptr, nullptr), 0u);
    EXPECT_EQ(proc->MCastSend(h, 0, kByte, 1, 0, 0), -1);
}

} // namespace
