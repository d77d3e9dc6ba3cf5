// Extension instances and events of the node, served by hand: opening on a
// module or as an event-only instance, the instance calls, the table's
// limits, delivery of posted events to the owner class, drops for closed
// instances, and refusal once the node is cleaned.
#include <algorithm>

#include "QVFakeExt.h"
#include "QVNodeFixture.h"
#include "qvAlloc.h"

namespace {

// Opens extension instances through the class-side proc, posts events to them and compares the
// shared call log with the expected lines. A post only queues the event; the owner class named at
// opening sees it when the test calls DispatchPending, so the log is often cleared between the
// two. A handle carries the unit number in its upper 16 bits and a cookie below, which lets a
// stale handle be told from a reused unit. Options have to be set before StartWithExt, because
// Initialize reads them.
class NodeExt : public QVNodeTest {
protected:
    QVFakeExt ext{"Ext", &calls};
    // Null until StartWithExt has run; a test that calls Make itself has to set it.
    IQVClassProc* proc = nullptr;

    // Attaches come before Initialize, and the log is emptied last so that tests can compare whole
    // logs. A failing ASSERT leaves just this helper, not the test that called it.
    void StartWithExt()
    {
        Make();
        ASSERT_EQ(node->ExtAttach(&ext, QV_EXT_File, 3), 1);
        ASSERT_EQ(node->ClassAttach(&data, QV_CLASS_Data, 16), 1);
        ASSERT_EQ(node->ClassAttach(&file, QV_CLASS_File, 16), 1);
        ASSERT_EQ(node->Initialize(nullptr, nullptr, &option), 1);
        proc = data.proc();
        calls.Clear();
    }

    // Builds the log line expected for one delivered event. The private value is the one given to
    // ExtOpen, not to the post: opening with 5 and posting (1, 2, 3) gives sub 1, type 2, param 3,
    // priv 5.
    std::string Extend(uint32_t inst, uint32_t sub, uint32_t type, uint32_t param, uint32_t priv,
                       const char* tag = "Data")
    {
        return std::string(tag) + ".OnExtend(" + Hex(inst) + "," + std::to_string(sub) + "," +
            std::to_string(type) + "," + std::to_string(param) + "," + std::to_string(priv) + ")";
    }
};

TEST_F(NodeExt, EventOnlyInstanceCarriesPostedEventsToItsOwner)
{
    StartWithExt();
    uint32_t h = proc->ExtOpen(255, "ev", nullptr, 0, 5, QV_CLASS_Data);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(calls.Count("Ext."), 0u); // no module behind it
    EXPECT_EQ(proc->ExtPostEvent(h, 1, 2, 3), 1);
    EXPECT_EQ(proc->ExtPostEvent(h, 4, 5, 6), 1);
    EXPECT_EQ(calls.Count("Data."), 0u); // only on the dispatch thread
    node->DispatchPending();
    EXPECT_EQ(calls.Lines(),
              (std::vector<std::string>{Extend(h, 1, 2, 3, 5), Extend(h, 4, 5, 6, 5)}));
    uint8_t buffer[8];
    uint32_t size = sizeof(buffer);
    // With no module to serve them, read, write and control all return 0.
    EXPECT_EQ(proc->ExtRead(h, 0, buffer, &size, 0), 0);
    EXPECT_EQ(proc->ExtWrite(h, 0, buffer, &size, 0), 0);
    EXPECT_EQ(proc->ExtCtrl(h, 0, nullptr, 0, nullptr, nullptr), 0);
    // Index 0..15 without a module behaves the same.
    uint32_t bare = proc->ExtOpen(9, "x", nullptr, 0, 1, QV_CLASS_File);
    ASSERT_NE(bare, 0u);
    proc->ExtPostEvent(bare, 0, 7, 0);
    calls.Clear();
    node->DispatchPending();
    EXPECT_EQ(calls.Lines(), (std::vector<std::string>{Extend(bare, 0, 7, 0, 1, "File")}));
}

TEST_F(NodeExt, ModuleInstanceForwardsCallsAndModuleEvents)
{
    StartWithExt();
    uint32_t h = proc->ExtOpen(QV_EXT_File, "name", "(Option){}", 0, 2, QV_CLASS_Data);
    ASSERT_NE(h, 0u);
    // The module gets the finished handle during the open and logs it in decimal, whereas OnExtend
    // lines show it in hex.
    EXPECT_EQ(calls.Lines(),
              (std::vector<std::string>{"Ext.OnOpen(name," + std::to_string(h) + ")"}));
    uint8_t buffer[4] = {};
    uint32_t size = 4;
    // The results 3 and 1 tell write from read, and both differ from the 0 of an instance without
    // a module.
    EXPECT_EQ(proc->ExtWrite(h, 0, buffer, &size, 0), 3);
    EXPECT_EQ(proc->ExtRead(h, 0, buffer, &size, 0), 1);
    EXPECT_EQ(proc->ExtCtrl(h, 0, nullptr, 0, nullptr, nullptr), 1);
    // The module reports through the sink the node gave it.
    ASSERT_NE(ext.sink, nullptr);
    EXPECT_EQ(ext.sink->OnExtEvent(h, 0, QV_EXT_EV_Data, 11), 1);
    calls.Clear();
    node->DispatchPending();
    EXPECT_EQ(calls.Lines(), (std::vector<std::string>{Extend(h, 0, QV_EXT_EV_Data, 11, 2)}));
    calls.Clear();
    proc->ExtClose(h, 7);
    EXPECT_EQ(calls.Lines(), (std::vector<std::string>{"Ext.OnClose(7)"}));
    proc->ExtClose(h, 7); // stale: nothing
    EXPECT_EQ(calls.Count("Ext.OnClose"), 1u);
    EXPECT_EQ(proc->ExtWrite(h, 0, buffer, &size, 0), 0);
    EXPECT_EQ(proc->ExtRead(h, 0, buffer, &size, 0), 0);
}

TEST_F(NodeExt, EventsOfAnInstanceClosedBeforeDeliveryAreDropped)
{
    StartWithExt();
    uint32_t h = proc->ExtOpen(255, "a", nullptr, 0, 0, QV_CLASS_Data);
    proc->ExtPostEvent(h, 0, 1, 1);
    // The event with param 1 was accepted while the handle was valid, so the handle has to be
    // checked again at delivery.
    proc->ExtClose(h, 0);
    // The unit is handed out again at once, with a new cookie.
    uint32_t again = proc->ExtOpen(255, "b", nullptr, 0, 0, QV_CLASS_Data);
    proc->ExtPostEvent(h, 0, 1, 2);
    proc->ExtPostEvent(0, 0, 1, 3);
    proc->ExtPostEvent(0xFFFF0001, 0, 1, 4);
    proc->ExtPostEvent(again, 0, 1, 5);
    node->DispatchPending();
    // The params 1 to 5 number the posts; just the fifth used a handle that is still open at
    // dispatch.
    EXPECT_EQ(calls.Lines(), (std::vector<std::string>{Extend(again, 0, 1, 5, 0)}));
}

TEST_F(NodeExt, TableHasAtLeastSixtyFourUnits)
{
    option.maxExtInst = 10;
    StartWithExt();
    EXPECT_EQ(node->ExtInstCapacity(), 64u);
    std::vector<uint32_t> open;
    for (int i = 0; i < 64; i++) {
        uint32_t h = proc->ExtOpen(255, "n", nullptr, 0, 0, QV_CLASS_Data);
        ASSERT_NE(h, 0u);
        open.push_back(h);
    }
    EXPECT_EQ(proc->ExtOpen(255, "n", nullptr, 0, 0, QV_CLASS_Data), 0u);
    // A full table refuses before the module is asked, hence no OnOpen in the log.
    EXPECT_EQ(proc->ExtOpen(QV_EXT_File, "n", nullptr, 0, 0, QV_CLASS_Data), 0u);
    EXPECT_EQ(calls.Count("Ext.OnOpen"), 0u);
    proc->ExtClose(open[10], 0);
    // The closed unit is the single free one, so it must come back. The upper halves alone are
    // compared, since the cookie changes.
    EXPECT_EQ(proc->ExtOpen(255, "n", nullptr, 0, 0, QV_CLASS_Data) >> 16, open[10] >> 16);
}

TEST_F(NodeExt, LargerInstanceCountIsKept)
{
    option.maxExtInst = 100;
    StartWithExt();
    EXPECT_EQ(node->ExtInstCapacity(), 100u);
}

TEST_F(NodeExt, RefusedOpenPutsTheUnitBackAtTheHead)
{
    StartWithExt();
    uint32_t first = proc->ExtOpen(255, "a", nullptr, 0, 0, QV_CLASS_Data);
    ext.openResult = 0;
    EXPECT_EQ(proc->ExtOpen(QV_EXT_File, "refused", nullptr, 0, 0, QV_CLASS_Data), 0u);
    // The caller gets 0, so the module's log line is the one place where the tried handle can be
    // read.
    std::vector<std::string> opens = calls.Matching("Ext.OnOpen(refused,");
    ASSERT_EQ(opens.size(), 1u);
    // "Ext.OnOpen(refused," is 19 characters long; stoul reads the digits after it and stops at
    // the bracket.
    uint32_t tried = static_cast<uint32_t>(std::stoul(opens[0].substr(19)));
    EXPECT_EQ(tried >> 16, (first >> 16) + 1);
    // Nothing reaches an owner through the refused handle.
    EXPECT_EQ(proc->ExtPostEvent(tried, 0, 0, 0), 1);
    calls.Clear();
    node->DispatchPending();
    EXPECT_EQ(calls.Count("Data.OnExtend"), 0u);
    uint32_t next = proc->ExtOpen(255, "b", nullptr, 0, 0, QV_CLASS_Data);
    // Same unit, new cookie: the refused open costs no unit, and the handle the module saw cannot
    // address the next instance.
    EXPECT_EQ(next >> 16, tried >> 16);
    EXPECT_NE(next, tried);
}

TEST_F(NodeExt, SteadyEventStreamReusesSpareEvents)
{
    StartWithExt();
    uint32_t h = proc->ExtOpen(255, "a", nullptr, 0, 0, QV_CLASS_Data);
    // The first round creates eight events and the second takes them from the spares, so the count
    // ends at 8 and not 16.
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 8; i++)
            ASSERT_EQ(proc->ExtPostEvent(h, 0, 0, i), 1);
        node->DispatchPending();
    }
    EXPECT_EQ(node->ExtSpareCount(), 8u);
    // With every allocation failing, posting still works from the spares.
    qvAllocFailAfter(0);
    // Results are merely summed while allocations fail and checked after the switch back. Eight
    // posts use up the eight spares; the ninth would need an allocation and returns 0.
    int posted = 0;
    for (int i = 0; i < 8; i++)
        posted += proc->ExtPostEvent(h, 0, 0, 100 + i);
    int refused = proc->ExtPostEvent(h, 0, 0, 200);
    qvAllocFailAfter(-1);
    EXPECT_EQ(posted, 8);
    EXPECT_EQ(refused, 0);
    calls.Clear();
    node->DispatchPending();
    EXPECT_EQ(calls.Count("Data.OnExtend"), 8u);
}

TEST_F(NodeExt, PostingIsRefusedWhenTheNodeIsNotRunning)
{
    Make();
    EXPECT_EQ(node->ClassProc()->ExtPostEvent(0x10001, 0, 0, 0), 0);
    ASSERT_EQ(node->ExtAttach(&ext, QV_EXT_File, 3), 1);
    ASSERT_EQ(node->ClassAttach(&data, QV_CLASS_Data, 16), 1);
    ASSERT_EQ(node->Initialize(nullptr, nullptr, &option), 1);
    proc = data.proc();
    uint32_t h = proc->ExtOpen(255, "a", nullptr, 0, 0, QV_CLASS_Data);
    EXPECT_EQ(proc->ExtPostEvent(h, 0, 0, 1), 1); // left undelivered: freed by Clean
    calls.Clear();
    node->Clean();
    // Clean leaves the node object alive, so both ways in, the class proc and the module's sink,
    // can still be called and must answer 0.
    EXPECT_EQ(proc->ExtPostEvent(h, 0, 0, 2), 0);
    EXPECT_EQ(ext.sink->OnExtEvent(h, 0, 0, 3), 0);
    EXPECT_EQ(node->ExtInstCapacity(), 0u);
    EXPECT_EQ(calls.Count("Data.OnExtend"), 0u);
    // Modules are cleaned after the classes, then the lists go.
    std::vector<std::string> lines = calls.Lines();
    // Gives the position of the first line equal to the text, or the line count if there is none.
    auto at = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) - lines.begin();
    };
    EXPECT_LT(at("Data.OnClean()"), at("Ext.OnClean()"));
    EXPECT_TRUE(Logged(3, "Node: clean, All extend list clean"));
}

TEST_F(NodeExt, AttachRulesAndLinks)
{
    Make();
    QVFakeExt other{"Other", &calls};
    EXPECT_EQ(node->ExtAttach(nullptr, 1, 1), 0);
    // The slot index runs from 0 to 15 and the third argument from 1 to 65534; these calls try
    // values just outside.
    EXPECT_EQ(node->ExtAttach(&ext, 16, 1), 0);
    EXPECT_EQ(node->ExtAttach(&ext, 1, 0), 0);
    EXPECT_EQ(node->ExtAttach(&ext, 1, 65535), 0);
    ASSERT_EQ(node->ExtAttach(&ext, QV_EXT_Avi, 65534), 1);
    EXPECT_EQ(node->ExtAttach(&other, QV_EXT_Avi, 1), 0);  // taken
    EXPECT_EQ(node->ExtLink(QV_EXT_Avi, QV_EXT_Audio), 0); // nothing at 1 yet
    ASSERT_EQ(node->ExtAttach(&other, QV_EXT_Audio, 1), 1);
    EXPECT_EQ(node->ExtLink(QV_EXT_Avi, QV_EXT_Audio), 1);
    EXPECT_EQ(node->ExtLink(QV_EXT_Audio, 16), 0);
    EXPECT_EQ(ext.linked, &other);
    EXPECT_EQ(calls.Lines(), (std::vector<std::string>{"Ext.Link(1)"}));
    ASSERT_EQ(node->Initialize(nullptr, nullptr, &option), 1);
    // The third argument of ExtAttach arrives unchanged in the module's OnInitialize.
    EXPECT_EQ(calls.Count("Ext.OnInitialize(65534)"), 1u);
    EXPECT_EQ(calls.Count("Other.OnInitialize(1)"), 1u);
    node->Release(); // before the local module goes away
    // Cleared because the pointer must not be used or released again after Release.
    node = nullptr;
    EXPECT_EQ(calls.Count("Other.OnClean()"), 1u);
}

TEST_F(NodeExt, ExtensionTableFailureFailsInitialize)
{
    Make();
    ASSERT_EQ(node->ClassAttach(&data, QV_CLASS_Data, 16), 1);
    // The collect client, the classes and the modules need no allocation
    // here; the instance table is the first of the tables.
    qvAllocFailAfter(0);
    // The result is kept and allocation restored before anything is checked.
    int r = node->Initialize(nullptr, nullptr, &option);
    qvAllocFailAfter(-1);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(Logged(0, "Node: Initialize: Alloc ext instance list failed!"));
}

} // namespace
