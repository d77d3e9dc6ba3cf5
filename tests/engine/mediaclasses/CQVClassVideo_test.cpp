// The Video class on the call bench (QVCallBench.h): alice and bob each
// hold a real CQVClassVideo with a recording video module; the bench
// carries their messages, runs deferred work and drives the clock by hand.
// What the class shares with the Audio class (the handshake, its refusals
// and retries, closing, recordings and their backlog) is tested once for
// both in CQVCallSession_test.cpp; here is what is the Video class's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CQVClassVideo.h"
#include "QVCallBench.h"
#include "QVMediaBench.h"

namespace {

// Codec, mode and rate without a window. That is enough for a group object, whose windows come
// with each join, and for a send-only one; a case that shows a picture appends Wnd().
const std::string kOpen = "(Code){2}(Mode){3}(Rate){40}";

// Two nodes with one "cam" object each, associated with the other's peer;
// alice's camera stands turned by 1, bob's by 3.
class VideoBench : public QVCallClassTest<CQVClassVideo> {
protected:
    VideoBench() : QVCallClassTest(kVideoCall) { }
    CQVClassVideo& Video(QVMediaNode* n) { return Class(n); }
    // Goes from the class's peer record to the instance handle in it, and from there to the text
    // the recording module got at open. A missing record, a zero handle or an unknown instance
    // gives "", so a comparison fails with readable text instead of a null access.
    std::string OptionOf(QVRecordingExt* ext, QVMediaNode* n, uint32_t obj, const char* peer)
    {
        const CQVClassVideo::Peer* p = PeerOf(n, obj, peer);
        if (!p || !p->ext || !ext->Find(p->ext))
            return "";
        return ext->Find(p->ext)->option;
    }
    // Both objects open in group mode; alice joins bob.
    void Join(int32_t error = 0)
    {
        // Needs both objects made with flag 0x1: only then does an open without a window return 0
        // at once. The ASSERTs in this helper leave just the helper, so a caller's test body runs
        // on after a failure here.
        ASSERT_EQ(a->Request(callA, QV_VREQ_OPEN, kOpen), 0);
        ASSERT_EQ(b->Request(callB, QV_VREQ_OPEN, kOpen), 0);
        // The request is numbered 5, which callers use to look up the final answer. Window handle
        // 7 belongs to alice and 9 to bob, so the two sides' options can be told apart.
        ASSERT_EQ(a->Request(callA, QV_VREQ_JOIN, "(Peer){bob}" + Wnd(0, 0, 320, 240, 7), 5),
                  QV_ERR_LATER);
        // The request has to reach bob before his page can answer it: the handle in his event is
        // what the reply below quotes. The second pump carries the answer back and completes the
        // join on alice's side.
        bench->Pump();
        auto ev = b->EventsOf(QV_VEV_JOIN);
        ASSERT_EQ(ev.size(), 1u);
        ASSERT_EQ(
            b->ExtReply(callB, error, "(Peer){alice}" + Wnd(0, 0, 320, 240, 9), ev.back().handle),
            0);
        bench->Pump();
    }
};

// ---- call mode ----

TEST_F(VideoBench, CallCarriesTheRotationByteIntoEachOptionText)
{
    Open();
    // Flags 0x20 | 0x80 give instance flag 10, plus 1 for receiving; each
    // side turns the other's picture by the other's camera.
    EXPECT_EQ(OptionOf(extB, b, callB, "alice"),
              "(Option){(Direct){3}(Flag){11}(Code){2}(Mode){3}(Rate){40}(ImgRotate){1}"
              "(CameraNo){65535}(Wnd){(PosX){0}(PosY){0}(SizeX){320}(SizeY){240}(Handle){9}}}");
    EXPECT_EQ(OptionOf(extA, a, callA, "bob"),
              "(Option){(Direct){3}(Flag){11}(Code){2}(Mode){3}(Rate){40}(ImgRotate){3}"
              "(CameraNo){65535}(Wnd){(PosX){0}(PosY){0}(SizeX){320}(SizeY){240}(Handle){7}}}");
    // Messages 1 and 2 carry the byte followed by three zeros.
    ASSERT_EQ(bench->SentOf(QV_VMSG_OPENREQ).size(), 1u);
    EXPECT_EQ(bench->SentOf(QV_VMSG_OPENREQ)[0].data, (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(bench->SentOf(QV_VMSG_OPENREPLY)[0].data, (std::vector<uint8_t>{3, 0, 0, 0}));
    // Once closed, a second close is refused.
    EXPECT_EQ(a->Request(callA, QV_VREQ_CLOSE, ""), 0);
    bench->Pump();
    EXPECT_EQ(a->Request(callA, QV_VREQ_CLOSE, ""), QV_ERR_STATE);
}

// An engine without the FFmpeg libraries (its video module answers control
// code 25 with 0 for H.264 and HEVC) cannot code H.264: its page's own
// open is refused with 2 at once, and a call it is asked to take in H.264
// is refused with 2, which the caller's page gets as its open's answer;
// both stay idle and nothing was opened, and VP8 still calls.
TEST_F(VideoBench, ACodecTheEngineLacksIsRefusedOnBothSides)
{
    const std::string h264 = "(Code){3}(Mode){3}(Rate){40}" + Wnd(0, 0, 320, 240, 7);
    // A control result of 0 means the module cannot do the codec. The open must then fail in the
    // call itself, with no QV_ERR_LATER and no message sent, as the two checks after it show.
    extA->ctlResult[QV_VIDEO_CTL_CODEC_USABLE] = 0;
    EXPECT_EQ(a->Request(callA, QV_VREQ_OPEN, h264, 7), QV_ERR_PARAM);
    EXPECT_EQ(State(a, callA), CQVClassVideo::kIdle);
    EXPECT_TRUE(bench->SentOf(QV_VMSG_OPENREQ).empty());
    // Alice's module answers normally again, so the second half tests bob's refusal alone.
    extA->ctlResult.erase(25);

    extB->ctlResult[QV_VIDEO_CTL_CODEC_USABLE] = 0;
    // Alice's own check passes now, so her request stays pending as number 8 until bob's side
    // decides.
    ASSERT_EQ(a->Request(callA, QV_VREQ_OPEN, h264, 8), QV_ERR_LATER);
    bench->Pump();
    auto ev = b->EventsOf(QV_VEV_OPEN);
    ASSERT_EQ(ev.size(), 1u);
    // Bob's page accepts with error 0, yet the class checks the codec itself before opening and
    // overrules it. The page learns this from the return value, alice's page through the answer to
    // request 8.
    EXPECT_EQ(b->ExtReply(callB, 0, "(Code){3}(Mode){3}(Rate){40}" + Wnd(0, 0, 320, 240, 9),
                          ev.back().handle),
              QV_ERR_PARAM);
    bench->Pump();
    ASSERT_NE(a->ReplyTo(8), nullptr);
    EXPECT_EQ(a->ReplyTo(8)->error, QV_ERR_PARAM);
    EXPECT_EQ(State(a, callA), CQVClassVideo::kIdle);
    EXPECT_EQ(State(b, callB), CQVClassVideo::kIdle);
    EXPECT_EQ(extA->OpenCount() + extB->OpenCount(), 0u);
    EXPECT_EQ(b->MCastsOf(callB, QV_VMSG_OPENREPLY), 0u);
    // VP8 needs no library: asked without the question.
    extA->ctlResult[QV_VIDEO_CTL_CODEC_USABLE] = 0;
    EXPECT_EQ(a->Request(callA, QV_VREQ_OPEN, kOpen + Wnd(0, 0, 320, 240, 7), 9), QV_ERR_LATER);
}

// Each row isolates one reason to refuse. A window needs non-zero sizes, a handle, and a position
// below the size on both axes: 320 against a size of 320 is refused, while the move test gets 10
// accepted. Codes 0 and 5, mode 32 and a missing rate are refused too.
TEST_F(VideoBench, OpenChecksTheCodecAndTheWindow)
{
    struct Case {
        uint32_t flag;
        std::string text;
        int want;
    } cases[] = {
        {0, kOpen + Wnd(0, 0, 320, 240, 7), QV_ERR_LATER},
        {0x4, kOpen, QV_ERR_LATER}, // send only: no window needed
        {0, kOpen, QV_ERR_PARAM},
        {0, kOpen + Wnd(0, 0, 0, 240, 7), QV_ERR_PARAM},
        {0, kOpen + Wnd(0, 0, 320, 0, 7), QV_ERR_PARAM},
        {0, kOpen + Wnd(320, 0, 320, 240, 7), QV_ERR_PARAM},
        {0, kOpen + Wnd(0, 240, 320, 240, 7), QV_ERR_PARAM},
        {0, kOpen + Wnd(0, 0, 320, 240, 0), QV_ERR_PARAM},
        {0, "(Code){5}(Mode){3}(Rate){40}" + Wnd(0, 0, 320, 240, 7), QV_ERR_PARAM},
        {0, "(Code){0}(Mode){3}(Rate){40}" + Wnd(0, 0, 320, 240, 7), QV_ERR_PARAM},
        {0, "(Code){2}(Mode){32}(Rate){40}" + Wnd(0, 0, 320, 240, 7), QV_ERR_PARAM},
        {0, "(Code){2}(Mode){3}" + Wnd(0, 0, 320, 240, 7), QV_ERR_PARAM},
        // Preview without a window opens at once, nothing checked.
        {0x2, "", 0},
        {0x2, "(Code){9}", 0},
        {0x2, "(Code){9}" + Wnd(0, 0, 320, 240, 7), QV_ERR_PARAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SCOPED_TRACE(c.flag);
        // A request changes the object's state, so each row starts from newly made objects.
        Make(c.flag, 0);
        EXPECT_EQ(a->Request(callA, QV_VREQ_OPEN, c.text), c.want);
        // The expected state follows from the answer: refused leaves the object idle, 0 means open
        // at once, and QV_ERR_LATER means opening, still waiting for bob.
        EXPECT_EQ(State(a, callA),
                  c.want == QV_ERR_PARAM ? CQVClassVideo::kIdle
                      : c.want == 0      ? CQVClassVideo::kOpen
                                         : CQVClassVideo::kOpening);
        // A refused open leaves nothing behind, so repeating it fails for the same reason with 2.
        // After an accepted one the object is no longer idle, and the repeat gets 15 whatever its
        // text says.
        EXPECT_EQ(a->Request(callA, QV_VREQ_OPEN, c.text), c.want == QV_ERR_PARAM ? 2 : 15);
    }
}

TEST_F(VideoBench, PreviewRecordAndItsSnapshot)
{
    // 0x2 makes the preview; 0x20 and 0x80 give the instance flag 10 seen below. The receive bit
    // is absent, so it is 10 here and not the 11 of a call.
    Make(0xA2, 0);
    // Code 0, refused for a call, is accepted for a preview even with a window, whereas code 9
    // with a window is not.
    ASSERT_EQ(
        a->Request(callA, QV_VREQ_OPEN, "(Code){0}(Mode){3}(Rate){30}" + Wnd(0, 0, 320, 240, 4)),
        0);
    bench->Pump();
    // A preview has no partner, so its record is kept under the empty peer name. Requests for it
    // pass an empty Peer field in the same way.
    const CQVClassVideo::Peer* p = PeerOf(a, callA, "");
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->ext, 0u);
    EXPECT_EQ(extA->Find(p->ext)->option,
              "(Option){(Direct){16}(Flag){10}(Code){0}(Mode){3}(Rate){30}(ImgRotate){0}"
              "(CameraNo){65535}(Wnd){(PosX){0}(PosY){0}(SizeX){320}(SizeY){240}(Handle){4}}}");
    const std::string& dir = root; // inside the sandbox
    struct Case {
        std::string path;
        int want;
    } cases[] = {
        {dir + "/a.JPEG", QV_ERR_LATER},
        {dir + "/a.jpg", QV_ERR_LATER},
        {dir + "/a.png", QV_ERR_PARAM},
        {"/etc/a.jpg", QV_ERR_PARAM}, // outside the sandbox
    };
    for (const Case& c : cases)
        EXPECT_EQ(a->Request(callA, QV_VREQ_CAMERA, "(Peer){}(Path){" + c.path + "}", 21), c.want)
            << c.path;
    auto ctl = extA->CtlsOf(QV_VIDEO_CTL_SNAPSHOT);
    // Only the two accepted paths reached the module; the refused ones were stopped before any
    // control was sent. Entry 0 is therefore the .JPEG request, which shows that the ending may be
    // in capitals.
    ASSERT_EQ(ctl.size(), 2u);
    ASSERT_EQ(ctl[0].in.size(), sizeof(QVExtFileCtl));
    QVExtFileCtl in{};
    // The recorded control is a plain byte vector, so the struct is copied out rather than read in
    // place through a cast.
    memcpy(&in, ctl[0].in.data(), sizeof(in));
    EXPECT_EQ(in.kind, uint32_t{QV_VIDEO_SNAP_DRAWN});
    // The request's number travels in the control record, which is how the answer finds its way
    // back to request 21 once the picture is done.
    EXPECT_EQ(in.value, 21u);
    EXPECT_EQ(std::string(in.path), dir + "/a.JPEG");
    // The picture is written: the preview has no peer, so error 1.
    std::vector<uint8_t> out(sizeof(QVExtFileCtl));
    // The module hands back the same record when asked for the finished snapshot. The number 21
    // and the path in the reply come from it.
    memcpy(out.data(), &in, sizeof(in));
    extA->ctlOut[QV_VIDEO_CTL_SNAPSHOT_GET] = out;
    // The status event only says that a picture is ready; the class then fetches the record with
    // the snapshot-get control and answers the page.
    a->Post(p->ext, QV_EXT_EV_Status1, 0);
    bench->Pump();
    const QVBenchReply* r = a->ReplyTo(21);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->error, 1);
    EXPECT_EQ(r->text, "(Peer){}(Path){" + dir + "/a.JPEG}");
    // Closing a preview sends nothing.
    EXPECT_EQ(a->Request(callA, QV_VREQ_CLOSE, ""), 0);
    EXPECT_EQ(a->Request(callA, QV_VREQ_CAMERA, "(Peer){}(Path){" + dir + "/b.jpg}"), QV_ERR_STATE);
    EXPECT_EQ(extA->OpenCount(), 0u);
}

TEST_F(VideoBench, MoveReopensTheInstance)
{
    Open();
    // The handle is copied now because the move replaces it in the peer record.
    const uint32_t before = PeerOf(a, callA, "bob")->ext;
    EXPECT_EQ(a->Request(callA, QV_VREQ_MOVE, "(Peer){bob}" + Wnd(10, 0, 320, 240, 7)), 0);
    // Neither an unknown peer nor a window with handle 0 may disturb the instance: the checks
    // below still find one open instance, at position 10.
    EXPECT_EQ(a->Request(callA, QV_VREQ_MOVE, "(Peer){carol}" + Wnd(10, 0, 320, 240, 7)),
              QV_ERR_PARAM);
    EXPECT_EQ(a->Request(callA, QV_VREQ_MOVE, "(Peer){}" + Wnd(0, 0, 320, 240, 0)), QV_ERR_PARAM);
    bench->Pump();
    // The request returned 0 before the work was done; the new instance is looked at after the
    // pump has run the deferred part.
    const uint32_t after = PeerOf(a, callA, "bob")->ext;
    EXPECT_NE(after, before);
    // The recording module keeps closed instances, so the old handle can still be looked up.
    // Together with the count of one below, this shows that the move leaves no second instance
    // running.
    EXPECT_FALSE(extA->Find(before)->open);
    EXPECT_NE(OptionOf(extA, a, callA, "bob").find("(PosX){10}"), std::string::npos);
    EXPECT_EQ(extA->OpenCount(), 1u);
}

// ---- group mode ----

TEST_F(VideoBench, JoinAndLeave)
{
    Make(0x1, 0x1);
    Join();
    // Message 3 (second id 1) went out beside message 8 and caused nothing.
    ASSERT_EQ(bench->SentOf(QV_VMSG_JOINREQ).size(), 1u);
    EXPECT_EQ(bench->SentOf(QV_VMSG_JOINREQ)[0].secondId, 1u);
    // The request repeats what alice opened with: code 2, mode 3, then the rate 40 after a zero
    // byte.
    EXPECT_EQ(bench->SentOf(QV_VMSG_JOINREQ)[0].data, (std::vector<uint8_t>{2, 3, 0, 40}));
    EXPECT_EQ(b->EventsOf(QV_VEV_JOIN).size(), 1u);
    const QVBenchReply* r = a->ReplyTo(5);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->error, 0);
    ASSERT_NE(PeerOf(a, callA, "bob"), nullptr);
    ASSERT_NE(PeerOf(b, callB, "alice"), nullptr);
    // As in a call, each side stores the turn of the other's camera: alice holds bob's 3 and bob
    // holds alice's 1.
    EXPECT_EQ(PeerOf(a, callA, "bob")->imgRotate, 3u);
    EXPECT_EQ(PeerOf(b, callB, "alice")->imgRotate, 1u);
    EXPECT_EQ(extA->OpenCount(), 1u);
    EXPECT_EQ(extB->OpenCount(), 1u);
    EXPECT_EQ(b->MCastsOf(callB, QV_VMSG_JOINREPLY), 0u);

    // A name without a record is refused, and the join with bob stays untouched for the next
    // request.
    EXPECT_EQ(a->Request(callA, QV_VREQ_LEAVE, "(Peer){carol}"), QV_ERR_PARAM);
    EXPECT_EQ(a->Request(callA, QV_VREQ_LEAVE, "(Peer){bob}"), 0);
    bench->Pump();
    EXPECT_EQ(b->EventsOf(QV_VEV_LEFT).size(), 1u);
    EXPECT_EQ(PeerOf(a, callA, "bob"), nullptr);
    EXPECT_EQ(PeerOf(b, callB, "alice"), nullptr);
    EXPECT_EQ(extA->OpenCount() + extB->OpenCount(), 0u);
    // Leaving removes the peer records and their instances but not the group: both objects stay
    // open and could be joined again, unlike after a close.
    EXPECT_EQ(State(a, callA), CQVClassVideo::kOpen);
    EXPECT_EQ(State(b, callB), CQVClassVideo::kOpen);
}

TEST_F(VideoBench, JoinRules)
{
    // Outside group mode.
    Make(0, 0x1);
    // Alice's object is idle as well as outside group mode. The answer is QV_ERR_BUSY and not
    // QV_ERR_STATE, so the mode is checked before the state.
    EXPECT_EQ(a->Request(callA, QV_VREQ_JOIN, "(Peer){bob}" + Wnd(0, 0, 320, 240, 7)), QV_ERR_BUSY);
    EXPECT_EQ(a->Request(callA, QV_VREQ_LEAVE, "(Peer){bob}"), QV_ERR_BUSY);
    // A group object that could not open stays opening: leave is refused.
    Make(0x1, 0x1);
    // One multicast of alice's fails, and it is the one her open needs.
    a->mcastFail = 1;
    EXPECT_EQ(a->Request(callA, QV_VREQ_OPEN, kOpen), QV_ERR_REFUSED);
    EXPECT_EQ(State(a, callA), CQVClassVideo::kOpening);
    EXPECT_EQ(a->Request(callA, QV_VREQ_LEAVE, "(Peer){bob}"), QV_ERR_STATE);
    // A refused join deletes the record and answers the code.
    Make(0x1, 0x1);
    Join(7);
    ASSERT_NE(a->ReplyTo(5), nullptr);
    EXPECT_EQ(a->ReplyTo(5)->error, 7);
    EXPECT_EQ(PeerOf(a, callA, "bob"), nullptr);
    EXPECT_EQ(PeerOf(b, callB, "alice"), nullptr);
    // The join waiter expires: 12, and the object stays open.
    Make(0x1, 0x1);
    ASSERT_EQ(a->Request(callA, QV_VREQ_OPEN, kOpen), 0);
    // What alice sends for the join is lost on the way, so no answer can come and request 6 is
    // left to its timeout.
    bench->Drop("alice", "bob", 2);
    ASSERT_EQ(a->Request(callA, QV_VREQ_JOIN, "(Peer){bob}" + Wnd(0, 0, 320, 240, 7), 6),
              QV_ERR_LATER);
    bench->Pump();
    ExpireWaiter(6);
    EXPECT_EQ(State(a, callA), CQVClassVideo::kOpen);
}

// The rounds build on each other. Handle 7 repeats the window of the first join, so alice keeps
// her instance; handle 8 differs, so it is replaced. Bob answers with the same window both times.
TEST_F(VideoBench, RenewedRecordKeepsItsInstanceWhenNothingChanged)
{
    Make(0x1, 0x1);
    Join();
    const uint32_t instA = PeerOf(a, callA, "bob")->ext;
    const uint32_t instB = PeerOf(b, callB, "alice")->ext;
    struct Case {
        uint32_t handle;
        bool kept;
    } cases[] = {{7, true}, {8, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handle);
        // Read again in each round, since the round before may have replaced the instance.
        const uint32_t before = PeerOf(a, callA, "bob")->ext;
        ASSERT_EQ(a->Request(callA, QV_VREQ_JOIN, "(Peer){bob}" + Wnd(0, 0, 320, 240, c.handle), 9),
                  QV_ERR_LATER);
        bench->Pump();
        // Events pile up over the rounds, and a reply must quote the newest one; an older handle
        // belongs to a join already answered.
        auto ev = b->EventsOf(QV_VEV_JOIN);
        ASSERT_EQ(b->ExtReply(callB, 0, "(Peer){alice}" + Wnd(0, 0, 320, 240, 9), ev.back().handle),
                  0);
        bench->Pump();
        EXPECT_EQ(PeerOf(a, callA, "bob")->ext == before, c.kept);
        EXPECT_EQ(extA->OpenCount(), 1u);
        EXPECT_EQ(extB->OpenCount(), 1u);
    }
    // bob's record went through an empty window on the way: reopened.
    EXPECT_NE(PeerOf(b, callB, "alice")->ext, instB);
    EXPECT_NE(PeerOf(a, callA, "bob")->ext, instA);
}

// The class asks the module for the size of the mode and picks its buffer from the answer. 1920 by
// 1200 still fits the usual 256 KB, 3840 by 2160 needs 512 KB.
TEST_F(VideoBench, LargeSizeModesGrowTheMessageBuffer)
{
    struct Case {
        uint32_t width, height, buf;
    } cases[] = {{1920, 1080, 256 * 1024}, {1920, 1200, 256 * 1024}, {3840, 2160, 512 * 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        // The buffer belongs to the class and lasts from one open to the next, so each size gets
        // new nodes.
        Make(0x1, 0x1);
        extA->ctlOut[QV_VIDEO_CTL_MODE_SIZE] = U32s({c.width, c.height});
        ASSERT_EQ(a->Request(callA, QV_VREQ_OPEN, "(Code){2}(Mode){11}(Rate){25}"), 0);
        EXPECT_EQ(Video(a).BufSize(), c.buf);
        // One open asks exactly once, passing the mode 11 from its text.
        ASSERT_EQ(extA->CtlsOf(QV_VIDEO_CTL_MODE_SIZE).size(), 1u);
        EXPECT_EQ(extA->CtlsOf(QV_VIDEO_CTL_MODE_SIZE)[0].in, U32s({11}));
    }
}

TEST_F(VideoBench, BinaryRecordsAtTheirExactSizes)
{
    Make(0x10, 0x10, 0);
    QVVideoOpen open{2, 3, 40, {0, 0, 320, 240, 7}};
    // A record one byte short is refused before it changes anything, so the same object can still
    // be opened by the next request.
    EXPECT_EQ(a->RequestBin(callA, QV_VREQ_OPEN, &open, sizeof(open) - 1), QV_ERR_PARAM);
    ASSERT_EQ(a->RequestBin(callA, QV_VREQ_OPEN, &open, sizeof(open), 7), QV_ERR_LATER);
    bench->Pump();
    auto ev = b->EventsOf(QV_VEV_OPEN);
    ASSERT_EQ(ev.size(), 1u);
    // Bob answers with the same record and puts in his own window handle.
    open.wnd.handle = 9;
    // The binary reply is handed straight to the class, with the struct and its exact size where
    // the other tests pass text.
    ASSERT_EQ(b->classes[QV_CLASS_Video]->OnExtReply(b->Priv(callB), 0, &open, sizeof(open),
                                                     ev.back().handle),
              0);
    bench->Pump();
    ASSERT_EQ(State(a, callA), CQVClassVideo::kOpen);
    QVVideoTransfer t{};
    // Four bytes, so that the closing zero of "bob" is copied too.
    memcpy(t.peer, "bob", 4);
    t.local = 1;
    t.remote = 0;
    EXPECT_EQ(a->RequestBin(callA, QV_VREQ_TRANSFER, &t, sizeof(t)), 0);
    // One byte too many is refused just like one too few: the size must match exactly.
    EXPECT_EQ(a->RequestBin(callA, QV_VREQ_TRANSFER, &t, sizeof(t) + 1), QV_ERR_PARAM);
    // Event 40 in its binary form: Peer, Total, Drop.
    bench->Advance(1000);
    auto st = a->EventsOf(QV_VEV_STAT);
    ASSERT_FALSE(st.empty());
    ASSERT_EQ(st.back().data.size(), sizeof(QVVideoTransfer));
    QVVideoTransfer got{};
    memcpy(&got, st.back().data.data(), sizeof(got));
    EXPECT_STREQ(got.peer, "bob");
    // The event reuses the transfer struct: local holds the total and remote the drops. Both are 0
    // because no frame was captured.
    EXPECT_EQ(got.local, 0u);
    EXPECT_EQ(got.remote, 0u);
}

// ---- settings and notifications ----

TEST_F(VideoBench, SetParamItems)
{
    // The field `at` counts 32-bit words in the control's input. Item 12 has its width in word 1,
    // at byte 4, and item 17 its rotation in word 7, at byte 28. There 90 degrees becomes 1, the
    // unusable 45 becomes -1, and a field left out, as in the rate row, leaves 0xFFFF in word 0.
    struct Case {
        uint32_t item;
        std::string value;
        int want;
        uint32_t ctl;     // the control sent (0: none)
        int32_t word = 0; // its word at `at`
        size_t at = 0;
    } cases[] = {
        {7, "20000", 0, 0},
        {7, "20001", QV_ERR_PARAM, 0},
        {2, "45", QV_ERR_PARAM, 0},
        {2, "90", 0, QV_VIDEO_CTL_ROTATION, 90},
        {0, "5", 0, QV_VIDEO_CTL_CAMERA_NO, 5},
        {12, "(Mode){32}(Width){640}(Height){480}", QV_ERR_PARAM, 0},
        {12, "(Mode){3}(Width){0}(Height){480}", QV_ERR_PARAM, 0},
        {12, "(Mode){3}(Width){640}(Height){480}", 0, QV_VIDEO_CTL_MODE_SIZE_SET, 640, 1},
        {17, "(ImageRotate){90}", 0, QV_VIDEO_CTL_CAMERA, 1, 7},
        {17, "(ImageRotate){45}", 0, QV_VIDEO_CTL_CAMERA, -1, 7},
        {17, "(Rate){15}", 0, QV_VIDEO_CTL_CAMERA, 0xFFFF, 0},
        {17, "5", QV_ERR_SYSTEM, 0},
        {18, "1", QV_ERR_PARAM, 0},
        {15, "2", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        SCOPED_TRACE(c.value);
        // All rows run on one object, so the recorded controls are cleared to show just what this
        // row sent.
        extA->ctls.clear();
        EXPECT_EQ(a->Request(callA, QV_VREQ_SETPARAM,
                             "(Item){" + std::to_string(c.item) + "}(Value){" + c.value + "}"),
                  c.want);
        std::vector<QVRecordingExt::Ctl> sent;
        for (const auto& k : extA->ctls)
            if (k.code != 0)
                sent.push_back(k);
        if (!c.ctl) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].code, c.ctl);
        int32_t w = 0;
        // Word 7 needs at least 32 bytes of input; without this check the copy below could read
        // past the end.
        ASSERT_GE(sent[0].in.size(), (c.at + 1) * 4);
        memcpy(&w, sent[0].in.data() + c.at * 4, 4);
        EXPECT_EQ(w, c.word);
    }
    // The refused 20001 did not replace the 20000 set before it. The camera number below is the 2
    // of item 15 in the last row, not the 5 that item 0 passed to the module.
    EXPECT_EQ(EntryOf(a, callA).delay, 20000u);
    EXPECT_EQ(EntryOf(a, callA).cameraNo, 2u);
    // Items 12 and 17 answer 6 when the module refuses.
    extA->ctlResult[QV_VIDEO_CTL_MODE_SIZE_SET] = 0;
    EXPECT_EQ(
        a->Request(callA, QV_VREQ_SETPARAM, "(Item){12}(Value){(Mode){3}(Width){6}(Height){4}}"),
        QV_ERR_STATE);
    EXPECT_EQ(extA->OpenCount(), 0u); // control instances closed
}

TEST_F(VideoBench, LinkedAudioObjectLearnsTheDelay)
{
    ASSERT_EQ(a->Request(callA, QV_VREQ_SETPARAM, "(Item){7}(Value){300}"), 0);
    // The object is linked to itself, so the delay note comes back to an id the test already
    // knows.
    a->ObjNotify(callA, QV_VNOTIFY_LINK, 0, callA);
    bench->Pump();
    bool found = false;
    // Other notes may have been recorded too, so any one with the right object, code and value 300
    // will do.
    for (const auto& n : a->notes)
        found |= n[0] == callA && n[1] == QV_VNOTIFY_DELAY && n[2] == 0 && n[3] == 300;
    EXPECT_TRUE(found);
}

} // namespace

// ---- the frame relay ----
namespace {

// A video module that hands out the frames the test put under their
// sequence numbers (live and cached alike) and records writes and controls.
class VideoFake final : public IQVExt {
public:
    struct Frm {
        uint8_t key;
        uint32_t time;
        std::vector<uint8_t> bytes;
    };
    struct Write {
        uint32_t handle, seq;
        QVExtVideoFrame desc;
        std::vector<uint8_t> data;
    };
    void Release() override { delete this; }
    void Link(IQVExt*, uint32_t) override { }
    int OnInitialize(IQVSys*, IQVExtProc*, uint32_t) override { return 1; }
    void OnClean() override { }
    // The handle itself serves as the instance pointer. Nothing is allocated, and OnWrite can turn
    // the pointer back into the handle it records.
    int OnOpen(void** instance, const char*, const char*, uint32_t, uint32_t handle,
               IQVExtProc*) override
    {
        *instance = reinterpret_cast<void*>(uintptr_t(handle));
        return 1;
    }
    void OnClose(void*, uint32_t) override { }
    // The offset argument carries the frame's sequence number. Anything but a full frame
    // descriptor is turned away with 0, and 3 reports a frame taken.
    int OnWrite(void* instance, uint32_t, void* data, uint32_t* size, uint32_t offset) override
    {
        if (!data || !size || *size != sizeof(QVExtVideoFrame))
            return 0;
        auto* d = static_cast<QVExtVideoFrame*>(data);
        // The payload is copied because the pointer in the descriptor belongs to the caller and
        // need not outlive the call. The recorded descriptor then has its pointer cleared so that
        // no test reads through it.
        Write w{uint32_t(uintptr_t(instance)), offset, *d, {d->data, d->data + d->size}};
        w.desc.data = nullptr;
        writes.push_back(std::move(w));
        return 3;
    }
    // The size field is the room in the buffer on entry and the frame's length on return. The
    // result is 1 for no such frame, 0 for too little room with the needed size filled in, and 3
    // for a frame delivered. The buffer growth test depends on the second case: a 300 KB frame
    // against 256 KB.
    int OnRead(void*, uint32_t, void* data, uint32_t* size, uint32_t offset) override
    {
        if (!data || !size || *size != sizeof(QVExtVideoFrame))
            return 0;
        auto it = frames.find(offset);
        if (it == frames.end())
            return 1;
        auto* d = static_cast<QVExtVideoFrame*>(data);
        const Frm& f = it->second;
        if (f.bytes.size() > d->size) {
            d->size = uint32_t(f.bytes.size());
            return 0;
        }
        memcpy(d->data, f.bytes.data(), f.bytes.size());
        d->key = f.key;
        // Codec, mode and rotation are fixed whatever the object was opened with; a test compares
        // the rotation 1 with what arrives at bob.
        d->codec = 2;
        d->mode = 3;
        d->rotation = 1;
        d->time = f.time;
        d->size = uint32_t(f.bytes.size());
        d->sequence = offset;
        return 3;
    }
    // Every control is accepted with 1. That covers the question about codecs too, so codes 3 and
    // 4 can be opened on this module.
    int OnCtrl(void*, uint32_t code, void*, uint32_t, void*, uint32_t*) override
    {
        ctls.push_back(code);
        return 1;
    }
    uint32_t CtlCount(uint32_t code) const
    {
        return uint32_t(std::count(ctls.begin(), ctls.end(), code));
    }
    std::map<uint32_t, Frm> frames;
    std::vector<Write> writes;
    std::vector<uint32_t> ctls;
};

class RelayBench : public ::testing::Test {
protected:
    void SetUp() override { Make(2, 0); }
    // Builds a complete call, up to both instances being open. Tests call it again inside their
    // loops, so it first takes down what an earlier call built; on the first call there is nothing
    // to take down.
    void Make(uint32_t code, uint32_t flag)
    {
        TearDown();
        bench = std::make_unique<QVMediaBench>(1);
        a = &bench->Add("alice");
        b = &bench->Add("bob");
        modA = new VideoFake();
        modB = new VideoFake();
        for (auto [n, m] : {std::pair{a, modA}, std::pair{b, modB}}) {
            n->AddClass(QV_CLASS_Video, new CQVClassVideo());
            n->AttachExt(QV_EXT_Video, m);
        }
        camA = a->AddObject("cam", QV_CLASS_Video, a->Peer("bob"), flag);
        camB = b->AddObject("cam", QV_CLASS_Video, b->Peer("alice"), flag);
        const std::string open =
            "(Code){" + std::to_string(code) + "}(Mode){3}(Rate){25}" + Wnd(0, 0, 320, 240, 7);
        ASSERT_EQ(a->Request(camA, QV_VREQ_OPEN, open, 7), QV_ERR_LATER);
        bench->Pump();
        auto ev = b->EventsOf(QV_VEV_OPEN);
        ASSERT_EQ(ev.size(), 1u);
        ASSERT_EQ(b->ExtReply(camB, 0, open, ev.back().handle), 0);
        bench->Pump();
        // The tests raise module events in the name of these instances, and the handles exist only
        // once the handshake is complete.
        instA = Video(a).PeerAt(a->Priv(camA), "bob")->ext;
        instB = Video(b).PeerAt(b->Priv(camB), "alice")->ext;
        ASSERT_NE(instA, 0u);
        ASSERT_NE(instB, 0u);
        // The handshake's messages are forgotten, so counts of sent messages start at the first
        // frame.
        bench->sent.clear();
    }
    void TearDown() override
    {
        // The bench goes first, because its nodes still refer to the two modules. Clearing the
        // pointers afterwards makes a second call harmless.
        bench.reset();
        delete modA;
        delete modB;
        modA = modB = nullptr;
    }
    CQVClassVideo& Video(QVMediaNode* n)
    {
        return *static_cast<CQVClassVideo*>(n->classes[QV_CLASS_Video]);
    }
    const CQVClassVideo::Peer& RecA() { return *Video(a).PeerAt(a->Priv(camA), "bob"); }
    // alice's camera captured frame `seq`.
    void Capture(uint32_t seq, uint8_t key, size_t size = 100)
    {
        // The payload is filled with the sequence number, so a frame can be recognised at bob's
        // end, and it is stamped with the bench's current time. The event carries only the number;
        // the class reads the frame itself through OnRead.
        modA->frames[seq] = {key, a->NowMs(), std::vector<uint8_t>(size, uint8_t(seq))};
        a->Post(instA, QV_EXT_EV_Data, seq);
        bench->Pump();
    }
    // The sequence numbers and key bytes of the frames sent so far.
    std::vector<std::pair<uint32_t, uint32_t>> Sent()
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const QVBenchMsg& m : bench->SentOf(QV_VMSG_FRAME)) {
            // A frame message starts with a 12-byte header: byte 0 is the key mark, repeated as
            // the message's second id, and bytes 6 and 7 are the sequence number, high byte first.
            // Frame 5 has 0 and 5 there.
            EXPECT_GE(m.data.size(), 12u);
            EXPECT_EQ(m.secondId, m.data[0]);
            out.push_back({(uint32_t(m.data[6]) << 8) | m.data[7], m.data[0]});
        }
        return out;
    }
    void Tick() // bob's instance may take frames
    {
        b->Post(instB, QV_EXT_EV_Service, 0);
        bench->Pump();
    }

    std::unique_ptr<QVMediaBench> bench;
    QVMediaNode* a = nullptr;
    QVMediaNode* b = nullptr;
    VideoFake* modA = nullptr;
    VideoFake* modB = nullptr;
    uint32_t camA = 0, camB = 0, instA = 0, instB = 0;
};

using Seqs = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(RelayBench, PredictiveCodecsStartAtAKeyFrame)
{
    struct Case {
        uint32_t code;
        Seqs sent;
    } cases[] = {
        {1, {{1, 0}, {2, 1}, {3, 0}}}, // JPEG: every frame at once
        {2, {{2, 1}, {3, 0}}},
        {3, {{2, 1}, {3, 0}}},
        {4, {{2, 1}, {3, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Make(c.code, 0);
        Capture(1, 0);
        Capture(2, 1);
        Capture(3, 0);
        EXPECT_EQ(Sent(), c.sent);
        // A frame held back before the first key frame is not counted: of three captured frames
        // the total is 3 for JPEG and 2 for the others.
        EXPECT_EQ(RecA().total, c.sent.size());
        // bob plays them in order, header taken apart.
        Tick();
        ASSERT_EQ(modB->writes.size(), c.sent.size());
        EXPECT_EQ(modB->writes.back().seq, 3u);
        EXPECT_EQ(modB->writes.back().desc.rotation, 1u);
        // Exactly 100 bytes of value 3, which shows that the header was cut off before the frame
        // reached the module.
        EXPECT_EQ(modB->writes.back().data, std::vector<uint8_t>(100, 3));
    }
}

TEST_F(RelayBench, LateViewerIsFedFromTheCacheUnderLiveNumbers)
{
    Make(2, QV_VIDF_CACHE);
    // The module's cache holds a key frame 0 and frame 1.
    modA->frames[0] = {1, a->NowMs(), std::vector<uint8_t>(50, 0xA0)};
    modA->frames[1] = {0, a->NowMs(), std::vector<uint8_t>(50, 0xA1)};
    // Bob has no key frame yet and 5 is not one, so cached frame 0 goes out in its place under the
    // number 5, marked as key. Live frame 6 is replaced by cached frame 1 in the same way.
    Capture(5, 0);
    Capture(6, 0);
    // The next cached frame would be 2, and the flag shows that the catch-up is still going on.
    EXPECT_EQ(RecA().cacheSeq, 2u);
    EXPECT_TRUE(RecA().frame & CQVClassVideo::kFrmFirstKey);
    Capture(7, 1); // a live key frame ends the catch-up
    Capture(8, 0);
    EXPECT_EQ(Sent(), (Seqs{{5, 1}, {6, 0}, {7, 1}, {8, 0}}));
    auto frames = bench->SentOf(QV_VMSG_FRAME);
    // The first payload byte after the header tells the source: 0xA0 and 0xA1 come from the cache,
    // while live frames 5 and 6 would hold their own numbers.
    EXPECT_EQ(frames[0].data[12], 0xA0);
    EXPECT_EQ(frames[1].data[12], 0xA1);
    EXPECT_FALSE(RecA().frame & CQVClassVideo::kFrmFirstKey);
}

// After a lost frame the following ones cannot be decoded, so they are held until a key frame
// comes. The camera is asked for one, and only once, however many frames pass meanwhile. With
// 600000 bytes already queued it is not asked at all.
TEST_F(RelayBench, FailedSendWaitsForAKeyFrameAndAsksOnce)
{
    struct Case {
        uint32_t queued; // bytes in the peer's frame queue (of 1 MB free)
        uint32_t asks;
    } cases[] = {{0, 1}, {600000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.queued);
        Make(2, 0);
        a->queueUsed = c.queued;
        Capture(1, 1);
        a->sendFail = 1;
        Capture(2, 0); // lost
        Capture(3, 0);
        Capture(4, 0);
        EXPECT_EQ(modA->CtlCount(QV_VIDEO_CTL_KEY_FRAME), c.asks);
        // Only the frame whose send failed counts as dropped, not the two held back after it.
        EXPECT_EQ(RecA().drop, 1u);
        Capture(5, 1);
        Capture(6, 0);
        // Frame 2 never left; 3 and 4 were held back.
        EXPECT_EQ(Sent(), (Seqs{{1, 1}, {5, 1}, {6, 0}}));
        // The key frame clears both marks, so a later loss can ask again.
        EXPECT_EQ(RecA().frame & (CQVClassVideo::kFrmWaitKey | CQVClassVideo::kFrmKeyAsked), 0u);
    }
}

TEST_F(RelayBench, ReceiveQueueDelayAndExpiry)
{
    // Delay 500: a frame 499 ms old waits, at 500 ms it is written.
    ASSERT_EQ(b->Request(camB, QV_VREQ_SETPARAM, "(Item){7}(Value){500}"), 0);
    Capture(1, 1);
    bench->Advance(499);
    Tick();
    EXPECT_TRUE(modB->writes.empty());
    bench->Advance(1);
    Tick();
    EXPECT_EQ(modB->writes.size(), 1u);

    struct Case {
        uint32_t delay, age;
        uint32_t left; // queued after the next arrival
    } cases[] = {{0, 999, 2}, {0, 1000, 1}, {333, 1000, 1}, {500, 1499, 2}, {500, 1500, 1}};
    // The rows fit a limit of three times the delay, but at least 1000 ms: 500 gives 1500, while
    // 333 gives 999 and so falls back to 1000. A limit of 1000 plus the delay would have kept the
    // third row's frame until 1333.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delay);
        SCOPED_TRACE(c.age);
        Make(2, 0);
        ASSERT_EQ(
            b->Request(camB, QV_VREQ_SETPARAM, "(Item){7}(Value){" + std::to_string(c.delay) + "}"),
            0);
        Capture(1, 1);
        bench->Advance(c.age);
        // Nothing is ticked here, so it is the arrival of frame 2 that throws out the expired
        // frame 1.
        Capture(2, 0);
        EXPECT_EQ(Video(b).QueueCount(b->Priv(camB), "alice"), c.left);
    }
}

TEST_F(RelayBench, ShortFramesAndTheBufferGrowth)
{
    // Twelve bytes are a header without a picture and are discarded; the thirteenth is the
    // smallest possible payload.
    for (size_t n : {12u, 13u}) {
        QVBenchMsg m{"alice", "bob", "cam", QV_CLASS_Video, QV_VMSG_FRAME, 1, 0, 2, 0, 0, {}};
        m.data.assign(n, 1);
        bench->Send(m);
    }
    bench->Pump();
    EXPECT_EQ(Video(b).QueueCount(b->Priv(camB), "alice"), 1u); // only the 13-byte one
    // The handmade messages would otherwise be counted among alice's frames below.
    bench->sent.clear();
    // A 300 KB key frame grows the buffer to 512 KB; one above 1 MB is
    // skipped with the buffer at 1 MB.
    EXPECT_EQ(Video(a).BufSize(), 256u * 1024);
    Capture(1, 1, 300 * 1024);
    EXPECT_EQ(Video(a).BufSize(), 512u * 1024);
    // The payload alone fills 1 MB, so with the header it cannot fit the largest buffer.
    Capture(2, 1, 1024 * 1024);
    EXPECT_EQ(Video(a).BufSize(), 1024u * 1024);
    EXPECT_EQ(Sent().size(), 1u);
    // bob's buffer was too small: that frame is lost, the buffer grown, and
    // the next one arrives whole.
    EXPECT_EQ(Video(b).BufSize(), 512u * 1024);
    Capture(3, 1, 300 * 1024);
    Tick();
    // The two writes are the 13-byte message from the start, still queued until this tick, and
    // frame 3.
    ASSERT_EQ(modB->writes.size(), 2u);
    EXPECT_EQ(modB->writes[1].seq, 3u);
    EXPECT_EQ(modB->writes[1].data.size(), 300u * 1024);
}

// The rows run on one call, so the second has to undo the pause of the first. Fields left out
// count as 0. A Remote of 256 must give the byte 1; cutting it down to its low byte would give 0
// and pause bob instead.
TEST_F(RelayBench, TransferPausesAndResumes)
{
    struct Case {
        std::string text;
        uint8_t byte; // of message 7
        bool paused;  // alice's sending to bob
    } cases[] = {
        {"(Peer){bob}", 0, true},
        {"(Peer){bob}(Local){1}(Remote){256}", 1, false}, // any non-zero resumes
        {"(Peer){}(Local){1}(Remote){1}", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        bench->sent.clear();
        EXPECT_EQ(a->Request(camA, QV_VREQ_TRANSFER, c.text), 0);
        bench->Pump();
        auto m = bench->SentOf(QV_VMSG_TRANSFER);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].data, (std::vector<uint8_t>{c.byte, 0, 0, 0}));
        EXPECT_EQ((RecA().frame & CQVClassVideo::kFrmPaused) != 0, c.paused);
        // bob's sending follows the byte.
        const auto* rb = Video(b).PeerAt(b->Priv(camB), "alice");
        // Byte 0 stops bob's sending to alice and 1 lets it go on.
        EXPECT_EQ((rb->frame & CQVClassVideo::kFrmPaused) != 0, c.byte == 0);
    }
    EXPECT_EQ(a->Request(camA, QV_VREQ_TRANSFER, "(Peer){carol}"), QV_ERR_PARAM);
    // A failed send is retried each second until it goes out.
    a->mcastFail = 1;
    // The page gets 0 although the send failed, since the class keeps the message for its timer.
    // Local is 1 but Remote is left out, and the byte sent later is 0: it follows Remote.
    EXPECT_EQ(a->Request(camA, QV_VREQ_TRANSFER, "(Peer){bob}(Local){1}"), 0);
    bench->sent.clear();
    bench->Advance(1000);
    bench->Pump();
    ASSERT_EQ(bench->SentOf(QV_VMSG_TRANSFER).size(), 1u);
    EXPECT_EQ(bench->SentOf(QV_VMSG_TRANSFER)[0].data[0], 0u);
    bench->Advance(1000);
    // The count is still one after another second, so a message that went out is not repeated.
    EXPECT_EQ(bench->SentOf(QV_VMSG_TRANSFER).size(), 1u);
}

TEST_F(RelayBench, StatisticsEverySecond)
{
    Make(2, QV_VIDF_STAT);
    Capture(1, 1);
    a->sendFail = 1;
    Capture(2, 0);
    bench->Advance(1000);
    bench->Pump();
    auto ev = a->EventsOf(QV_VEV_STAT);
    ASSERT_EQ(ev.size(), 1u);
    // The lost frame is counted in both numbers: two frames were tried and one of them failed.
    EXPECT_EQ(ev[0].text, "(Peer){bob}(Total){2}(Drop){1}");
    // The peer is named in the text alone; the event's own handle and peer fields stay 0.
    EXPECT_EQ(ev[0].handle, 0u);
    EXPECT_EQ(ev[0].peer, 0u);
}

} // namespace
