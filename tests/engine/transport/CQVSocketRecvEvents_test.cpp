// Received-message events against the messages they announce: two socket
// layers on the in-memory stand-in, driven by hand. The receiving node
// reads on every event the way the classes do: a message to object 0 with
// any object filter (as the Peer class reads its own messages), a message
// to an object with that object as the filter (as the Data class does).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CQVSocket.h"
#include "QVSocketPair.h"

namespace {

constexpr uint32_t kDataObject = 77;

struct Got {
    uint32_t eventObject;
    std::string text;
    uint32_t object;
};

class RecvEvents : public CQVSocketPair {
protected:
    // b reads the message of each received-message event (reliable or
    // unreliable, as the event says); what it read is kept.
    void ReadOnEvents(const std::function<void()>& afterFirst = nullptr)
    {
        b->node.m_hook = [this, afterFirst](const CQVFakeSockNode::Ev& e) {
            if (e.kind != 4)
                return 1;
            if (afterFirst && got.empty())
                afterFirst();
            char buf[256];
            QVSockMsg m{};
            m.prio = e.prio;
            m.method = 0xFFFF;
            m.object = e.object; // 0: any object, as the Peer class reads
            m.data = buf;
            m.size = sizeof(buf);
            const int r = e.flag ? b->sock.ReceiveUnrel(sb, &m) : b->sock.Receive(sb, &m);
            if (r <= 0)
                return 0;
            got.push_back({e.object, std::string(buf, static_cast<size_t>(r)), m.object});
            return 1;
        };
    }
    int SendText(uint32_t object, uint16_t method, const std::string& text, bool bUnrel = false)
    {
        QVSockMsg m{};
        m.prio = 0;
        m.object = object;
        m.method = method;
        m.data = const_cast<char*>(text.data());
        m.size = static_cast<uint32_t>(text.size());
        return bUnrel ? a->sock.SendUnrel(sa, &m, 0) : a->sock.Send(sa, &m, 0);
    }
    std::vector<Got> got;
};

// alice's engine sends two Peer messages and a Data message right behind
// them; bob's node reads the first when its event comes, and the other
// two arrive while that read is going on. The window update of the read and
// the arrival both announce the second message: its second event must not
// hand the Data message to the Peer reader, where it would be lost.
TEST_F(RecvEvents, ASecondEventForAMessageAlreadyReadHandsOverNothing)
{
    Make();
    Connect();
    ReadOnEvents([this] {
        ASSERT_EQ(SendText(0, 2, "update-chat"), 11);
        ASSERT_EQ(SendText(kDataObject, 0, "first-message"), 13);
        a->Settle();
        net->Deliver(now + 1);
    });
    ASSERT_EQ(SendText(0, 1, "report-chat"), 11);
    Ticks(20);
    ASSERT_EQ(got.size(), 3u);
    for (const Got& g : got)
        EXPECT_EQ(g.object, g.eventObject) << g.text << " read on the event of another object";
    EXPECT_EQ(got[0].text, "report-chat");
    EXPECT_EQ(got[1].text, "update-chat");
    EXPECT_EQ(got[2].text, "first-message");
    uint32_t prio = 0;
    EXPECT_EQ(b->sock.RecvCheck(sb, &prio), 0);
}

// A refused event drops the message it announced, and only that one: when
// the message was taken meanwhile (a reader under the node lock on another
// thread), the drop must not take the next message, here one of another
// object with the same method. Reliable and unreliable messages alike.
TEST_F(RecvEvents, ARefusedEventWhoseMessageIsGoneDropsNothing)
{
    for (const bool bUnrel : {false, true}) {
        SCOPED_TRACE(bUnrel ? "unreliable" : "reliable");
        got.clear();
        Make();
        Connect();
        ReadOnEvents();
        auto read = b->node.m_hook;
        int refused = 0;
        b->node.m_hook = [&](const CQVFakeSockNode::Ev& e) {
            if (e.kind == 4 && e.object == 0 && refused == 0) {
                refused++;
                read(e);  // taken by another reader ...
                return 0; // ... and the event's own handler refuses it
            }
            return read(e);
        };
        ASSERT_EQ(SendText(0, 0, "keepalive", bUnrel), 9);
        ASSERT_EQ(SendText(kDataObject, 0, "first-message", bUnrel), 13);
        Ticks(20);
        ASSERT_EQ(refused, 1);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].text, "keepalive");
        EXPECT_EQ(got[1].text, "first-message");
        EXPECT_EQ(got[1].object, kDataObject);
    }
}

} // namespace
