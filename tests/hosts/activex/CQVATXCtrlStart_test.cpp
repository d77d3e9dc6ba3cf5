// The control's running core on the node stand-in: the return conventions
// of OnExtRequest and OnReply, Start twice, the page's host name in the
// client text, a start without engine (Type 0) with its script timer,
// PumpMessage, the background, the window procedure's forwarding, mouse
// actions and the capture report.
#include <gtest/gtest.h>

#include <vector>

#include "QVATXRig.h"
#include "QVDebugCapture.h"
#include "qvSys.h"

namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new QVATXEnv);

// Both nodes write into one log, so the order of calls across two engines can be checked. The rig
// is not made here, because one test builds a rig of its own per row and others choose when to
// start.
class ATXStart : public ::testing::Test {
protected:
    void TearDown() override { rig.Drop(); }
    void Options(const char* control) { rig.Options(control); }
    // A request of the engine for object `name` (made first), answered as
    // the page's function f answers.
    uint32_t Object(const char* name)
    {
        QVATXResult r;
        rig.Call(27, {qvTestText(name), qvTestText("QV_CLASS_Data"), qvTestText(""), qvTestInt(0)},
                 r);
        return node.HandleOfName(name);
    }

    QVCallLog calls;
    // Members are destroyed in reverse order: the rig goes first, then the list of nodes, the
    // nodes and the log they write to. Keep the log above the nodes and the rig last.
    QVFakeNode node{&calls};
    QVFakeNode second{&calls};
    QVATXFakeNodes nodes{{&node, &second}};
    QVATXRig rig;
};

TEST_F(ATXStart, OnExtRequestAndOnReplyReturnConventions)
{
    ASSERT_TRUE(rig.Make());
    Options("Type=1");
    ASSERT_EQ(rig.Start(), 1);
    const uint32_t obj = Object("obj");
    CQVATXFunction* f = rig.Func("f");
    VARIANT v;
    struct Case {
        const char* what;
        std::function<void()> program;
        int answer; // sent back at once when 0 or more; -2: not set at all
        const char* debug;
    };
    // The answer is read as follows: an integer counts as it is, and a text is read like a number,
    // so "  +12abc" gives 12 and "abc" gives 0, which is still an answer and is sent. A negative
    // result, no value or a real number sends nothing at once. A failing call, a script error and
    // an exception all answer 1.
    const Case cases[] = {
        {"an integer",
         [&] {
             v = qvTestInt(7);
             f->AnswerValue(v);
         },
         7, ""},
        {"a text read as a number",
         [&] {
             v = qvTestText("7");
             f->AnswerValue(v);
         },
         7, ""},
        {"a text with blanks, sign, tail",
         [&] {
             v = qvTestText("  +12abc");
             f->AnswerValue(v);
         },
         12, ""},
        {"a text without digits",
         [&] {
             v = qvTestText("abc");
             f->AnswerValue(v);
         },
         0, ""},
        {"a negative text",
         [&] {
             // Read as the number -1, this ends like a function that returns nothing: no reply
             // goes out at once.
             v = qvTestText("-1");
             f->AnswerValue(v);
         },
         -1, ""},
        {"no value: answered later", [&] { f->AnswerNone(); }, -1, ""},
        {"a real number",
         [&] {
             v = VARIANT{};
             v.vt = VT_R8;
             v.dblVal = 3;
             f->AnswerValue(v);
         },
         -1, ""},
        {"a failing call", [&] { f->AnswerFail(E_FAIL); }, 1, ""},
        {"a script error", [&] { f->AnswerError(); }, 1, ""},
        {"a function that throws", [&] { f->AnswerThrow(); }, 1, "OnExtRequest exception\r\n"},
    };
    ASSERT_EQ(rig.PutFunction(4, f), S_OK);
    uint32_t handle = 100;
    for (const Case& c : cases) {
        // The variant is initialised even for programs that never touch it, so that the
        // VariantClear after them is valid in every round.
        VariantInit(&v);
        c.program();
        VariantClear(&v);
        calls.Clear();
        QVDebugCapture debug;
        const size_t before = f->CallCount();
        // This -1 only says that the request was taken. The page's function runs later, while the
        // rig serves, and its answer travels back through ObjectExtReply with the same handle.
        ASSERT_EQ(node.proc()->OnExtRequest(obj, 32, "(M){1}", 0, ++handle, 0), -1) << c.what;
        ASSERT_TRUE(rig.Serve(5000, [&] { return f->CallCount() == before + 1; })) << c.what;
        // The wait above ends on the function's call count, which tells nothing about the reply.
        // Serving a little longer lets a reply show up in the log, including one that should not
        // come.
        rig.Serve(20);
        char expected[64];
        snprintf(expected, sizeof expected, "Node.ObjectExtReply(0x%x,%d,null,%u)", obj, c.answer,
                 handle);
        EXPECT_EQ(calls.Count(expected), c.answer >= 0 ? 1u : 0u)
            << c.what << ::testing::PrintToString(calls.Lines());
        // The exact line is counted first, then replies of any form. A reply with a wrong value or
        // handle therefore fails too, also in the rows where none is expected.
        EXPECT_EQ(calls.Count("Node.ObjectExtReply"), c.answer >= 0 ? 1u : 0u) << c.what;
        EXPECT_NE(debug.Text().find(c.debug), std::string::npos) << c.what;
    }
    // The handle starts at 100 and is raised before each of the ten requests, so the last one
    // carries 110. Adding a case shifts this number.
    EXPECT_EQ(f->Calls().back().args,
              (std::vector<std::string>{"s:obj", "i:32", "s:(M){1}", "i:110", "s:"}));
    // Without a function the request is answered with 1.
    rig.ctrl->Stop(true);
    QVDebugCapture debug;
    EXPECT_EQ(rig.ctrl->FireExtRequest("o", 1, "", 0, ""), 1);
    rig.ctrl->FireReply("o", 0, "", "");
    EXPECT_NE(debug.Text().find("OnExtRequest m_pOnExtRequest is NULL\r\n"), std::string::npos);
    EXPECT_NE(debug.Text().find("OnReply m_pOnReply is NULL\r\n"), std::string::npos);
    // A function can be set again after Stop(true), with no engine running; FireReply then calls
    // it directly, and its exception ends as a debug line instead of reaching the caller.
    CQVATXFunction* r = rig.Func("r");
    r->AnswerThrow();
    ASSERT_EQ(rig.PutFunction(5, r), S_OK);
    rig.ctrl->FireReply("o", 0, "", "");
    EXPECT_NE(debug.Text().find("OnReply exception\r\n"), std::string::npos);
}

TEST_F(ATXStart, ASecondStartStopsTheFirstEngineBeforeTheNext)
{
    ASSERT_TRUE(rig.Make());
    Options("Type=1");
    ASSERT_EQ(rig.Start(), 1);
    ASSERT_EQ(rig.Start(), 1);
    // Initialize is logged with its arguments, so it is matched by its beginning and cut at the
    // bracket; Release has none and is compared whole. The released() checks below then tell which
    // of the two nodes was let go.
    const std::vector<std::string> lines = calls.Lines();
    std::vector<std::string> order;
    for (const std::string& l : lines)
        if (l.rfind("Node.Initialize", 0) == 0 || l == "Node.Release()")
            order.push_back(l.substr(0, l.find('(')));
    EXPECT_EQ(order,
              (std::vector<std::string>{"Node.Initialize", "Node.Release", "Node.Initialize"}));
    EXPECT_TRUE(node.released());
    EXPECT_FALSE(second.released());
    // A failed start leaves no module: the second node refuses.
    second.Reset();
    // The second node is set to refuse and Rewind(1) makes it the next one handed out. The control
    // is still running at this point, so the checks after the failed Start also show that nothing
    // of the earlier run is left: no module, no subclassing, no handle.
    second.initResult = 0;
    QVATXFakeNodes::Rewind(1);
    EXPECT_EQ(rig.Start(), 0);
    EXPECT_EQ(rig.ctrl->Module(), nullptr);
    EXPECT_FALSE(rig.ctrl->Subclassed());
    EXPECT_EQ(rig.ctrl->SysHandle(), 0u);
}

TEST_F(ATXStart, TheClientTextCarriesThePageHostName)
{
    const std::string host63(63, 'h');
    // The host name may take up to 63 bytes, counted in UTF-8 and not in characters: 21 characters
    // of three bytes make 63 and start, 22 make 66 and do not. A lone surrogate refuses the start,
    // whereas in a method's argument it becomes U+FFFD. Without a document the host part stays but
    // is empty; without a page window, or with a failing site, it is left out.
    const struct {
        const char* what;
        CQVATXSite::Kind kind;
        std::u16string host;
        int started;
        std::string client;
    } cases[] = {
        {"a page", CQVATXSite::Kind::Page, u"example.com", 1, "client=qvatx;host=example.com"},
        {"63 bytes", CQVATXSite::Kind::Page, std::u16string(63, u'h'), 1,
         "client=qvatx;host=" + host63},
        {"64 bytes", CQVATXSite::Kind::Page, std::u16string(64, u'h'), 0, ""},
        {"21 three-byte characters", CQVATXSite::Kind::Page, std::u16string(21, u'\x4E2D'), 1, ""},
        {"22 three-byte characters", CQVATXSite::Kind::Page, std::u16string(22, u'\x4E2D'), 0, ""},
        {"a lone surrogate", CQVATXSite::Kind::Page, u"a\xD800", 0, ""},
        {"an empty host name", CQVATXSite::Kind::Page, u"", 1, "client=qvatx;host="},
        {"no document", CQVATXSite::Kind::Bare, u"x", 1, "client=qvatx;host="},
        {"no page window", CQVATXSite::Kind::None, u"x", 1, "client=qvatx;"},
        {"a failing site", CQVATXSite::Kind::Fail, u"x", 1, "client=qvatx;"},
    };
    for (const auto& c : cases) {
        QVATXRig r;
        ASSERT_TRUE(r.Make(c.kind, c.host)) << c.what;
        // Each row has its own rig but shares the node and the log. Both are reset and the node
        // list is rewound, so every row starts on the first node and the count of 1 below covers
        // this row alone.
        node.Reset();
        QVATXFakeNodes::Rewind();
        calls.Clear();
        EXPECT_EQ(r.StartWith("Type=1"), c.started) << c.what;
        EXPECT_EQ(r.ctrl->Module() != nullptr, c.started == 1) << c.what;
        if (!c.client.empty()) {
            EXPECT_EQ(calls.Count("Node.Initialize(" + c.client + ")"), 1u)
                << c.what << ::testing::PrintToString(calls.Lines());
        }
        // The page window is the control window's parent when there is one.
        EXPECT_EQ(qvOsGuiParentOf(r.ctrl->Window()),
                  c.kind == CQVATXSite::Kind::Page || c.kind == CQVATXSite::Kind::Bare
                      ? r.container.Page()
                      : 0u)
            << c.what;
        // Type 0 needs no host name.
        ASSERT_EQ(r.Put(6, qvTestText("Type=0")), S_OK);
        // This holds for the refused rows as well: 64 bytes give 0 with Type=1 and 1 here.
        EXPECT_EQ(r.Start(), 1) << c.what;
    }
}

TEST_F(ATXStart, WithoutAnEngineTheScriptTimerAndTheHostSideStillWork)
{
    ASSERT_TRUE(rig.Make());
    Options("Type=0;Timer=20");
    CQVATXFunction* f = rig.Func("f");
    ASSERT_EQ(rig.PutFunction(4, f), S_OK);
    ASSERT_EQ(rig.Start(), 1);
    EXPECT_EQ(rig.ctrl->Module(), nullptr);
    EXPECT_EQ(rig.ctrl->ScriptTimer(), CQVATXCtrl::kScriptTimer);
    EXPECT_EQ(calls.Count("Node."), 0u);
    // Event 35 comes straight to the page, no engine needed.
    ASSERT_TRUE(rig.Serve(10000, [&] { return f->CallCount() >= 2; }));
    EXPECT_EQ(f->Calls()[0].args, (std::vector<std::string>{"s:", "i:35", "s:", "i:0", "s:"}));
    // OML and host commands work; Object methods answer 0; a tray click
    // (through the module's queue) is dropped.
    QVATXResult r;
    rig.Call(13, {qvTestText("n"), qvTestText("c"), qvTestText("t")}, r);
    EXPECT_EQ(r.Text(), "(n)[c]{t}");
    rig.Call(29, {qvTestText("wnd"), qvTestText("(Action){Maximize}")}, r);
    EXPECT_EQ(r.Text(), "1");
    rig.Call(27, {qvTestText("o"), qvTestText("QV_CLASS_Data"), qvTestText(""), qvTestInt(0)}, r);
    EXPECT_EQ(r.value.lVal, 0);
    const size_t before = f->CallCount();
    EXPECT_EQ(rig.ctrl->HostEvent(256, ""), 0);
    // Another Start without Timer stops the events.
    ASSERT_EQ(rig.Put(6, qvTestText("Type=0")), S_OK);
    ASSERT_EQ(rig.Start(), 1);
    EXPECT_EQ(rig.ctrl->ScriptTimer(), 0u);
    // The count is taken after the Start, since timer events may still have arrived before it.
    // From here on, further serving must not raise it.
    const size_t stopped = f->CallCount();
    rig.Serve(150);
    EXPECT_EQ(f->CallCount(), stopped);
    EXPECT_GE(stopped, before);
}

TEST_F(ATXStart, PumpMessageServesExactlyOneEngineMessage)
{
    ASSERT_TRUE(rig.Make());
    Options("Type=1");
    ASSERT_EQ(rig.Start(), 1);
    const uint32_t obj = Object("obj");
    CQVATXFunction* f = rig.Func("f");
    ASSERT_EQ(rig.PutFunction(4, f), S_OK);
    // All three requests are taken while nobody serves the loop, so the function has not run yet
    // and each PumpMessage below can be seen to deliver one.
    for (uint32_t h = 1; h <= 3; ++h)
        ASSERT_EQ(node.proc()->OnExtRequest(obj, 32, "x", 0, h, 0), -1);
    QVATXResult r;
    rig.Call(32, {qvTestInt(0)}, r);
    EXPECT_EQ(r.value.lVal, 1);
    EXPECT_EQ(f->CallCount(), 1u);
    rig.Call(32, {qvTestInt(0)}, r);
    EXPECT_EQ(f->CallCount(), 2u);
    // With a loop it serves until the thread quits (WM_QUIT, 0x0012).
    qvOsGuiPost(rig.ctrl->Window(), 0x0012, 0, 0);
    // The quit message is posted beforehand because this call returns only when it meets one. The
    // third request is still served first, which brings the count to 3, and the result is 0
    // instead of the 1 for a single message served.
    rig.Call(32, {qvTestInt(1)}, r);
    EXPECT_EQ(r.value.lVal, 0);
    EXPECT_EQ(f->CallCount(), 3u);
    for (const QVATXCall& c : f->Calls())
        EXPECT_TRUE(c.hostThread);
}

// An engine window procedure bound to the control window: what it sees,
// and whether the control paints the background.
class EngineProc final : public IQVSysWndProc {
public:
    // It only records the message number and draws nothing, so the pixels show whether the control
    // painted by itself.
    void OnMessage(uint32_t, uintptr_t, void* msg, uintptr_t) override
    {
        seen.push_back(static_cast<QVSysWndMsg*>(msg)->message);
    }
    std::vector<uint32_t> seen;
};

uint32_t PixelAt(QVOsWnd wnd, int32_t x, int32_t y)
{
    // The start value is neither black nor white, so a read that delivers nothing cannot pass for
    // a painted pixel. The mask drops the top byte, leaving the colour alone.
    uint32_t px = 0xDEAD;
    qvOsGuiReadSurface(wnd, x, y, 1, 1, &px);
    return px & 0xFFFFFF;
}

TEST_F(ATXStart, TheWindowProcedureForwardsAndPaintsOnlyWithoutAnEngineProcedure)
{
    ASSERT_TRUE(rig.Make());
    // Left, top, right, bottom: 50 - 10 gives the width 40 and 40 - 10 the height 30. The state
    // text reports position 0, not the 10 of this rectangle.
    const RECT at{10, 10, 50, 40};
    ASSERT_EQ(rig.object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, rig.site, 0,
                                 rig.container.Page(), &at),
              S_OK);
    Options("Type=0");
    ASSERT_EQ(rig.Start(), 1);
    ASSERT_TRUE(rig.ctrl->Subclassed());
    const QVOsWnd wnd = rig.ctrl->Window();
    rig.Serve(100);
    EXPECT_EQ(rig.ctrl->ClientWidth(), 40u);
    EXPECT_EQ(rig.ctrl->ClientHeight(), 30u);
    QVATXResult r;
    rig.Call(19, {}, r);
    EXPECT_EQ(r.Text(),
              "(PosX){0}(PosY){0}(SizeX){40}(SizeY){30}(Handle){" +
                  std::to_string(rig.ctrl->SysHandle()) + "}");
    EXPECT_NE(rig.ctrl->SysHandle(), 0u);
    EXPECT_EQ(PixelAt(wnd, 5, 5), 0x000000u);

    // White, then a bound procedure: a paint leaves the pixels to it.
    QVOsDC* dc = qvOsGuiGetDC(wnd);
    qvOsGuiFill(dc, QVOsRect{0, 0, 40, 30}, 0xFFFFFF);
    qvOsGuiReleaseDC(dc);
    EngineProc proc;
    qvSysGet()->WndSetProc(rig.ctrl->SysHandle(), &proc, 0);
    qvOsGuiInvalidate(wnd, nullptr);
    // Four of these eight are forwarded, in the order posted: key down, mouse wheel, 0x0400 and
    // 0x0C02. The other four must not appear in what the procedure saw.
    const uint32_t messages[] = {QV_WM_KEYDOWN, QV_WM_MOUSEWHEEL, 0x0400, 0x0C01,
                                 0x0C00,        QV_WM_TIMER,      0x0203, 0x0C02};
    for (uint32_t m : messages)
        qvOsGuiPost(wnd, m, 0, 0);
    // The paint comes once the queue is empty, after the posted ones.
    EXPECT_TRUE(
        rig.Serve(10000, [&] { return !proc.seen.empty() && proc.seen.back() == QV_WM_PAINT; }));
    EXPECT_EQ(PixelAt(wnd, 5, 5), 0xFFFFFFu);
    EXPECT_EQ(
        proc.seen,
        (std::vector<uint32_t>{QV_WM_KEYDOWN, QV_WM_MOUSEWHEEL, 0x0400, 0x0C02, QV_WM_PAINT}));
    // The bound procedure is a local object, so it is unbound before it goes out of scope. With
    // none bound, the control paints its black background again.
    qvSysGet()->WndSetProc(rig.ctrl->SysHandle(), nullptr, 0);
    qvOsGuiInvalidate(wnd, nullptr);
    EXPECT_TRUE(rig.Serve(10000, [&] { return PixelAt(wnd, 5, 5) == 0x000000u; }));

    // Stop gives the window its procedure back and unregisters it.
    rig.ctrl->Stop(false);
    EXPECT_FALSE(rig.ctrl->Subclassed());
    EXPECT_EQ(rig.ctrl->SysHandle(), 0u);

    // The forwarding list itself.
    for (uint32_t m :
         {QV_WM_PAINT, 0x0012u, QV_WM_KEYDOWN, QV_WM_KEYUP, QV_WM_HSCROLL, QV_WM_VSCROLL,
          QV_WM_MOUSEMOVE, QV_WM_LBUTTONDOWN, QV_WM_LBUTTONUP, QV_WM_RBUTTONDOWN, QV_WM_RBUTTONUP,
          QV_WM_MBUTTONDOWN, QV_WM_MBUTTONUP, QV_WM_MOUSEWHEEL, 0x0400u, 0x0C02u, 0x1080u, 0xFFFFu})
        EXPECT_TRUE(qvATXForwards(m)) << m;
    // These sit next to forwarded numbers: 0x03FF is just below 0x0400, and 0x0C00, 0x0C01 and
    // 0x0C03 surround 0x0C02. The double click 0x0203 is held back here, though the control
    // reports it to the page as a mouse action.
    for (uint32_t m :
         {0x0C00u, 0x0C01u, 0x0C03u, QV_WM_SIZE, QV_WM_TIMER, QV_WM_CREATE, 0x0203u, 0x03FFu})
        EXPECT_FALSE(qvATXForwards(m)) << m;
}

TEST_F(ATXStart, MouseActionsAndTheCaptureReportReachThePage)
{
    ASSERT_TRUE(rig.Make());
    const RECT at{0, 0, 60, 60};
    rig.object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, rig.site, 0, rig.container.Page(), &at);
    CQVATXFunction* f = rig.Func("f");
    ASSERT_EQ(rig.PutFunction(4, f), S_OK);
    Options("Type=0;Popup=0");
    ASSERT_EQ(rig.Start(), 1);
    const QVOsWnd wnd = rig.ctrl->Window();
    qvOsGuiPost(wnd, QV_WM_LBUTTONDOWN, 0, qvOsGuiMakeLParam(5, 6));
    qvOsGuiPost(wnd, QV_WM_LBUTTONUP, 0, qvOsGuiMakeLParam(7, 8));
    qvOsGuiPost(wnd, 0x0203, 0, qvOsGuiMakeLParam(1, 2));
    qvOsGuiPost(wnd, QV_WM_RBUTTONUP, 0, qvOsGuiMakeLParam(3, 4));
    ASSERT_TRUE(rig.Serve(5000, [&] { return f->CallCount() >= 4; }));
    std::vector<std::string> data;
    for (const QVATXCall& c : f->Calls()) {
        EXPECT_EQ(c.args[1], "i:260");
        data.push_back(c.args[2]);
    }
    // The popup action carries screen coordinates, while the three button actions keep the client
    // coordinates of the message. The client point (3, 4) is therefore converted before comparing.
    int32_t sx = 3, sy = 4;
    qvOsGuiClientToScreen(wnd, &sx, &sy);
    EXPECT_EQ(data,
              (std::vector<std::string>{"s:(Action){LButtonDown}(X){5}(Y){6}",
                                        "s:(Action){LButtonUp}(X){7}(Y){8}",
                                        "s:(Action){LButtonDClick}(X){1}(Y){2}",
                                        "s:(Action){PopupMenu}(X){" + std::to_string(sx) + "}(Y){" +
                                            std::to_string(sy) + "}"}));

    // The capture report: host event 32 through the module's queue, for a
    // control still registered only.
    Options("Type=1");
    // The report travels through the module's queue, which Type=0 does not have, so the control is
    // started again with an engine first.
    ASSERT_EQ(rig.Start(), 1);
    const size_t before = f->CallCount();
    qvSysGet()->OnCapScreen("/tmp/a(b).png", reinterpret_cast<uintptr_t>(rig.ctrl));
    ASSERT_TRUE(rig.Serve(5000, [&] { return f->CallCount() == before + 1; }));
    EXPECT_EQ(f->Calls().back().args[1], "i:32");
    // Brackets inside the path are escaped, "(" as &A and ")" as &B, so they cannot be taken for
    // the brackets of the surrounding text.
    EXPECT_EQ(f->Calls().back().args[2], "s:(Path){/tmp/a&Ab&B.png}");
    // A long path is cut to 511 bytes without splitting a character.
    std::string path = std::string(498, 'p');
    for (int i = 0; i < 5; ++i)
        path += "\xE4\xB8\xAD";
    qvSysGet()->OnCapScreen(path.c_str(), reinterpret_cast<uintptr_t>(rig.ctrl));
    ASSERT_TRUE(rig.Serve(5000, [&] { return f->CallCount() == before + 2; }));
    const std::string cut = f->Calls().back().args[2].substr(2);
    // "(Path){" takes 7 bytes and the letters 498, together 505; two characters of three bytes
    // reach 511 exactly. The other three characters and the closing brace are cut off.
    EXPECT_EQ(cut, "(Path){" + std::string(498, 'p') + "\xE4\xB8\xAD\xE4\xB8\xAD");
    rig.ctrl->Stop(false);
    // After Stop the control is no longer registered, so a report naming its pointer is dropped.
    qvSysGet()->OnCapScreen("/tmp/x.png", reinterpret_cast<uintptr_t>(rig.ctrl));
    rig.Serve(50);
    EXPECT_EQ(f->CallCount(), before + 2);
}

// A page that starts again from inside an engine event: the running module
// is stopped under its own dispatch and freed only when the event returns;
// the new engine runs.
TEST_F(ATXStart, AStartInsideAnEngineEventStopsTheModuleSafely)
{
    ASSERT_TRUE(rig.Make());
    Options("Type=1");
    ASSERT_EQ(rig.Start(), 1);
    const uint32_t obj = Object("obj");
    CQVATXFunction* f = rig.Func("f");
    VARIANT zero = qvTestInt(0);
    // An answer of 0 is normally sent back at once, so the missing reply below comes from the
    // stopped engine and not from the function's answer.
    f->AnswerValue(zero);
    ASSERT_EQ(rig.PutFunction(4, f), S_OK);
    f->onCall = [&](const CQVATXFunction&, const QVATXCall&) { EXPECT_EQ(rig.Start(), 1); };
    ASSERT_EQ(node.proc()->OnExtRequest(obj, 32, "x", 0, 1, 0), -1);
    ASSERT_TRUE(rig.Serve(5000, [&] { return f->CallCount() == 1; }));
    // The hook must go before the next event, or that one would start the engine yet again.
    f->onCall = nullptr;
    EXPECT_TRUE(node.released());
    EXPECT_FALSE(second.released());
    ASSERT_NE(rig.ctrl->Module(), nullptr);
    // The answer 0 of that event went nowhere (its engine is gone); the new
    // engine's event is answered.
    EXPECT_EQ(calls.Count("Node.ObjectExtReply"), 0u);
    // The object "obj" was made in the first engine only, so this request uses a name looked up in
    // the second. The log is shared, so the count of 1 covers both engines.
    second.proc()->OnExtRequest(second.HandleOfName("server"), 32, "y", 0, 2, 0);
    EXPECT_TRUE(rig.Serve(5000, [&] { return f->CallCount() == 2; }));
    EXPECT_EQ(calls.Count("Node.ObjectExtReply"), 1u);
}

} // namespace
