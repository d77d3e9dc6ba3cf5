// The Board class on the media class bench: boards of one group on alice,
// bob and carol, with a recording whiteboard (FakeBoard: opens, controls,
// pieces written, pieces to read) for the message and request tables, and
// the real whiteboard module on headless windows for strokes drawn by mouse
// and for save, load and clear.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CQVClassBoard.h"
#include "CQVExtBoard.h"
#include "CQVSandbox.h"
#include "CQVSysCommon.h"
#include "QVMediaBench.h"
#include "QVTestHostWnd.h"
#include "qvExtNew.h"
#include "qvMediaClassUtil.h"
#include "qvOsGui.h"

namespace {

// The class's copies of the module's records match the module's.
static_assert(sizeof(QVBoardPiece) == sizeof(QVBoardShape));
static_assert(sizeof(QVBoardXY) == sizeof(QVBoardPoint));
static_assert(sizeof(QVBoardPenCtl) == sizeof(QVBoardPen));
static_assert(sizeof(QVBoardReqCursor) == sizeof(QVBoardCursorMode));
static_assert(sizeof(QVBoardReqCtrl) == sizeof(QVBoardClear));

struct Piece {
    uint32_t shape, colour, width, type, last;
    std::vector<QVBoardXY> points;
};

// A whiteboard module that records what the class asks of it.
class FakeBoard final : public QVRecordingExtBase {
public:
    int OnWrite(void*, uint32_t, void* data, uint32_t* size, uint32_t) override
    {
        if (!data || !size || *size != sizeof(QVBoardPiece))
            return 0;
        const auto* p = static_cast<QVBoardPiece*>(data);
        writes.push_back({p->shape, p->colour, p->width, p->type, p->last,
                          std::vector<QVBoardXY>(p->points, p->points + p->count)});
        return 3;
    }
    int OnRead(void*, uint32_t, void* data, uint32_t* size, uint32_t) override
    {
        if (!data || !size || *size != sizeof(QVBoardPiece))
            return 0;
        if (toRead.empty())
            return 1;
        auto* d = static_cast<QVBoardPiece*>(data);
        const Piece p = toRead.front();
        toRead.pop_front();
        if (d->count < p.points.size())
            return 0;
        *d = QVBoardPiece{p.shape,  p.colour, p.width, p.type, p.last, uint32_t(p.points.size()),
                          d->points};
        memcpy(d->points, p.points.data(), p.points.size() * sizeof(QVBoardXY));
        return 3;
    }
    int OnCtrl(void* instance, uint32_t code, void* in, uint32_t inSize, void* out,
               uint32_t* outSize) override
    {
        RecordCtl(instance, code, in, inSize);
        if (code == QV_BOARD_CTL_PATH && out && outSize && *outSize == 256) {
            memset(out, 0, 256);
            snprintf(static_cast<char*>(out), 256, "%s", lastPath.c_str());
        }
        auto r = result.find(code);
        return r == result.end() ? 1 : r->second;
    }
    // Instances the class closed.
    uint32_t Closes() const { return uint32_t(insts.size()) - OpenCount(); }

    std::vector<Piece> writes;
    std::deque<Piece> toRead;
    std::map<uint32_t, int> result;
    std::string lastPath;
};

std::vector<uint8_t> Stroke(uint32_t colour, uint8_t shape, uint8_t width, uint8_t type,
                            uint8_t last, uint32_t declared, size_t points)
{
    std::vector<uint8_t> m(12 + 4 * points);
    qvmc::WriteBE(m.data(), colour);
    m[4] = shape;
    m[5] = width;
    m[6] = type;
    m[7] = last;
    qvmc::WriteBE(m.data() + 8, declared);
    for (size_t i = 0; i < points; i++) {
        m[12 + 4 * i + 1] = uint8_t(i);      // x = i
        m[12 + 4 * i + 2] = uint8_t(i >> 8); // y = 256 * (i >> 8)
    }
    return m;
}

uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v = 0;
    memcpy(&v, b.data() + at, 4);
    return v;
}

// alice, bob and carol, each with a board object "wb" on the group "g".
class BoardBench : public ::testing::Test {
protected:
    explicit BoardBench(uint32_t textMode = 1) : bench(textMode) { }
    void SetUp() override
    {
        for (const char* n : {"alice", "bob", "carol"}) {
            QVMediaNode& node = bench.Add(n);
            node.AddClass(QV_CLASS_Board, new CQVClassBoard());
            fakes[n] = new FakeBoard();
            node.AttachExt(QV_EXT_Board, fakes[n]);
            const uint32_t g = node.Group("g", {"alice", "bob", "carol"});
            obj[n] = node.AddObject("wb", QV_CLASS_Board, g, 0);
        }
    }
    void TearDown() override
    {
        bench.nodes.clear();
        for (auto& [n, f] : fakes)
            f->Release();
    }
    QVMediaNode& N(const std::string& n) { return *bench.Node(n); }
    int Req(const std::string& n, uint32_t method, const std::string& text, uint32_t handle = 1)
    {
        return N(n).Request(obj[n], method, text, handle);
    }
    void Open(const std::string& n) { ASSERT_EQ(Req(n, QV_BREQ_OPEN, "(Wnd){7}"), 0); }
    const CQVClassBoard::Entry* EntryOf(const std::string& n)
    {
        return static_cast<CQVClassBoard*>(N(n).ClassOf(obj[n]))->EntryAt(N(n).Priv(obj[n]));
    }
    // A message from `from` to `to`'s board, as the transport hands it over.
    void Deliver(const std::string& from, const std::string& to, uint32_t method,
                 std::vector<uint8_t> data)
    {
        QVBenchMsg m;
        m.from = from;
        m.to = to;
        m.object = "wb";
        m.cls = QV_CLASS_Board;
        m.method = method;
        m.data = std::move(data);
        N(to).Receive(m);
    }
    void Notify(const std::string& n, uint32_t type, uint32_t param, uint32_t flag)
    {
        N(n).ClassOf(obj[n])->OnNotify(N(n).Priv(obj[n]), type, param, flag);
    }
    uint32_t Inst(const std::string& n) { return EntryOf(n)->ext; }

    QVMediaBench bench;
    std::map<std::string, FakeBoard*> fakes;
    std::map<std::string, uint32_t> obj;
};

// A local piece leaves as one stroke message of 12 + 4n bytes on its own
// 15-second multicast, freed after its final report; the peers draw it
// with the sender's values, the points as unsigned 16-bit numbers.
TEST_F(BoardBench, LocalPieceTravelsAsOneStrokeAndIsDrawnByThePeers)
{
    for (const char* n : {"alice", "bob", "carol"})
        Open(n);
    EXPECT_EQ(fakes["alice"]->insts.at(0)->option, "(Option){(Wnd){(Handle){7}}}");
    fakes["alice"]->toRead.push_back({1, 0x00FF8040, 3, 2, 1, {{5, 6}, {70000, -1}}});
    N("alice").Post(Inst("alice"), QV_BOARD_EVT_PIECE, 0);
    N("alice").Serve();
    ASSERT_EQ(N("alice").mcasts.size(), 1u);
    const auto& mc = N("alice").mcasts.begin()->second;
    EXPECT_EQ(mc.method, 0u);
    EXPECT_EQ(mc.prio, 0u);
    EXPECT_EQ(mc.timeout, 15u);
    EXPECT_FALSE(mc.listed);
    ASSERT_EQ(bench.queue.size(), 2u); // bob and carol
    const std::vector<uint8_t> want = {0x00, 0xFF, 0x80, 0x40, 1, 3, 2,    1,    0,    0,
                                       0,    2,    0,    5,    0, 6, 0x11, 0x70, 0xFF, 0xFF};
    EXPECT_EQ(bench.queue.front().data, want);
    bench.Pump();
    EXPECT_TRUE(N("alice").mcasts.empty()); // freed after the final report
    for (const char* n : {"bob", "carol"}) {
        ASSERT_EQ(fakes[n]->writes.size(), 1u) << n;
        const Piece& p = fakes[n]->writes[0];
        EXPECT_EQ(p.shape, 1u);
        EXPECT_EQ(p.colour, 0x00FF8040u);
        EXPECT_EQ(p.width, 3u);
        EXPECT_EQ(p.type, 2u);
        EXPECT_EQ(p.last, 1u);
        ASSERT_EQ(p.points.size(), 2u);
        EXPECT_EQ(p.points[1].x, 0x1170);
        EXPECT_EQ(p.points[1].y, 0xFFFF);
    }
    // Nothing waits, a failed multicast or send: the piece stays local.
    N("alice").Post(Inst("alice"), QV_BOARD_EVT_PIECE, 0);
    N("alice").Serve();
    EXPECT_TRUE(N("alice").mcasts.empty());
    fakes["alice"]->toRead.push_back({1, 0, 1, 0, 0, {{1, 1}}});
    fakes["alice"]->toRead.push_back({1, 0, 1, 0, 0, {{1, 1}}});
    N("alice").mcastFail = 1;
    N("alice").Post(Inst("alice"), QV_BOARD_EVT_PIECE, 0);
    N("alice").Serve();
    N("alice").sendFail = 1;
    N("alice").Post(Inst("alice"), QV_BOARD_EVT_PIECE, 0);
    N("alice").Serve();
    bench.Pump();
    EXPECT_EQ(fakes["bob"]->writes.size(), 1u);
    EXPECT_TRUE(N("alice").mcasts.empty());
}

// The exact-length rule and the point limit of received strokes.
TEST_F(BoardBench, StrokeLengthMustBeTwelvePlusFourPerPoint)
{
    Open("bob");
    struct Case {
        const char* what;
        uint32_t declared;
        size_t points, extra;
        bool drawn;
    } cases[] = {
        {"11 bytes", 0, 0, 0, false}, // shorter than the head (trimmed below)
        {"13 bytes, no points", 0, 0, 1, false},
        {"12 bytes, no points", 0, 0, 0, true},
        {"20 bytes, 2 points", 2, 2, 0, true},
        {"20 bytes declaring 3", 3, 2, 0, false},
        {"256 points", 256, 256, 0, true},
        {"257 points", 257, 257, 0, false},
        {"1021 points fill the buffer", 1021, 1021, 0, false},
        {"a count whose length wraps", 0x40000002, 2, 0, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> m = Stroke(0xFF, 1, 2, 0, 1, c.declared, c.points);
        m.resize(m.size() + c.extra);
        if (std::string(c.what) == "11 bytes")
            m.resize(11);
        const size_t before = fakes["bob"]->writes.size();
        Deliver("alice", "bob", QV_BMSG_STROKE, m);
        const bool drawn = fakes["bob"]->writes.size() == before + 1;
        EXPECT_EQ(drawn, c.drawn) << c.what;
        if (drawn && c.points == 256) {
            EXPECT_EQ(fakes["bob"]->writes.back().points[255].x, 255);
            EXPECT_EQ(fakes["bob"]->writes.back().points[255].y, 0);
        }
    }
    // A closed board draws nothing; an unknown message is taken and dropped.
    Deliver("alice", "bob", 9, Stroke(0, 1, 1, 0, 0, 1, 1));
    ASSERT_EQ(Req("bob", QV_BREQ_CLOSE, ""), 0);
    const size_t before = fakes["bob"]->writes.size();
    Deliver("alice", "bob", QV_BMSG_STROKE, Stroke(0, 1, 1, 0, 0, 1, 1));
    EXPECT_EQ(fakes["bob"]->writes.size(), before);
}

// Settings: ReqShape sets the local pen and tells every peer (8 bytes), who
// set their remote pen; wrong lengths are ignored.
TEST_F(BoardBench, ReqShapeSetsTheLocalPenAndTellsThePeers)
{
    for (const char* n : {"alice", "bob", "carol"})
        Open(n);
    EXPECT_EQ(Req("alice", QV_BREQ_SHAPE, "(Shape){2}(Color){16711935}(Width){4}(Type){1}"), 0);
    auto pens = fakes["alice"]->CtlsOf(QV_BOARD_CTL_PEN);
    ASSERT_EQ(pens.size(), 1u);
    EXPECT_EQ(pens[0].in.size(), 20u);
    EXPECT_EQ(U32(pens[0].in, 0), 1u); // the local pen
    EXPECT_EQ(U32(pens[0].in, 4), 2u);
    EXPECT_EQ(U32(pens[0].in, 8), 16711935u);
    ASSERT_EQ(bench.queue.size(), 2u);
    EXPECT_EQ(bench.queue.front().method, 1u);
    EXPECT_EQ(bench.queue.front().data, (std::vector<uint8_t>{0, 0xFF, 0, 0xFF, 2, 4, 1, 0}));
    bench.Pump();
    for (const char* n : {"bob", "carol"}) {
        pens = fakes[n]->CtlsOf(QV_BOARD_CTL_PEN);
        ASSERT_EQ(pens.size(), 1u) << n;
        EXPECT_EQ(U32(pens[0].in, 0), 0u); // the remote pen
        EXPECT_EQ(U32(pens[0].in, 4), 2u);
        EXPECT_EQ(U32(pens[0].in, 8), 16711935u);
        EXPECT_EQ(U32(pens[0].in, 12), 4u);
        EXPECT_EQ(U32(pens[0].in, 16), 1u);
    }
    Deliver("alice", "bob", QV_BMSG_SETTINGS, {0, 0, 0, 1, 1, 1, 0});
    Deliver("alice", "bob", QV_BMSG_SETTINGS, {0, 0, 0, 1, 1, 1, 0, 0, 0});
    EXPECT_EQ(fakes["bob"]->CtlsOf(QV_BOARD_CTL_PEN).size(), 1u);
    // No multicast: 1; the pen is the module's to refuse.
    N("alice").mcastFail = 1;
    EXPECT_EQ(Req("alice", QV_BREQ_SHAPE, "(Shape){1}(Color){0}(Width){1}(Type){0}"), 1);
    fakes["alice"]->result[QV_BOARD_CTL_PEN] = 0;
    EXPECT_EQ(Req("alice", QV_BREQ_SHAPE, "(Shape){1}(Color){0}(Width){1}(Type){0}"), 1);
    const QVBoardReqShape bin{3, 5, 2, 0};
    fakes["alice"]->result.erase(QV_BOARD_CTL_PEN);
    EXPECT_EQ(N("alice").RequestBin(obj["alice"], QV_BREQ_SHAPE, &bin, sizeof bin), 0);
    EXPECT_EQ(N("alice").RequestBin(obj["alice"], QV_BREQ_SHAPE, &bin, sizeof bin - 1), 2);
    EXPECT_EQ(Req("alice", QV_BREQ_SHAPE, "(Shape){1}(Color){0}(Width){1}"), 2);
}

// The master rules: only the master's strokes and settings count, only the
// master may change its tool, and a peer that syncs the object while the
// own peer is master gets the pen at once.
TEST_F(BoardBench, MasterRules)
{
    for (const char* n : {"alice", "bob", "carol"})
        Open(n);
    ASSERT_EQ(Req("alice", QV_BREQ_SHAPE, "(Shape){3}(Color){255}(Width){5}(Type){0}"), 0);
    bench.Pump();
    bench.sent.clear();
    for (const char* n : {"alice", "bob", "carol"})
        Notify(n, QV_NOTIFY_PEER, N(n).Peer("alice"), 0);

    // bob is not the master: his ReqShape answers 0 and changes nothing.
    const size_t pensBob = fakes["bob"]->CtlsOf(QV_BOARD_CTL_PEN).size();
    EXPECT_EQ(Req("bob", QV_BREQ_SHAPE, "(Shape){1}(Color){1}(Width){9}(Type){0}"), 0);
    EXPECT_EQ(fakes["bob"]->CtlsOf(QV_BOARD_CTL_PEN).size(), pensBob);
    EXPECT_EQ(EntryOf("bob")->width, 0u);
    EXPECT_TRUE(bench.queue.empty());

    // carol's stroke and settings are ignored at bob; alice's count.
    const size_t pens = fakes["bob"]->CtlsOf(QV_BOARD_CTL_PEN).size();
    Deliver("carol", "bob", QV_BMSG_STROKE, Stroke(0, 1, 1, 0, 1, 2, 2));
    Deliver("carol", "bob", QV_BMSG_SETTINGS, {0, 0, 0, 1, 1, 1, 0, 0});
    EXPECT_TRUE(fakes["bob"]->writes.empty());
    EXPECT_EQ(fakes["bob"]->CtlsOf(QV_BOARD_CTL_PEN).size(), pens);
    Deliver("alice", "bob", QV_BMSG_STROKE, Stroke(0, 1, 1, 0, 1, 2, 2));
    Deliver("alice", "bob", QV_BMSG_SETTINGS, {0, 0, 0, 1, 1, 1, 0, 0});
    EXPECT_EQ(fakes["bob"]->writes.size(), 1u);
    EXPECT_EQ(fakes["bob"]->CtlsOf(QV_BOARD_CTL_PEN).size(), pens + 1);

    // A sync at the master sends its pen to that peer at once; a sync
    // cleared, or a sync at a non-master, sends nothing.
    Notify("alice", QV_NOTIFY_SYNC, N("alice").Peer("bob"), 0);
    Notify("carol", QV_NOTIFY_SYNC, N("carol").Peer("bob"), 1);
    EXPECT_TRUE(bench.queue.empty());
    Notify("alice", QV_NOTIFY_SYNC, N("alice").Peer("bob"), 1);
    ASSERT_EQ(bench.queue.size(), 1u);
    EXPECT_EQ(bench.queue.front().to, "bob");
    EXPECT_EQ(bench.queue.front().method, 1u);
    EXPECT_EQ(bench.queue.front().data, (std::vector<uint8_t>{0, 0, 0, 0xFF, 3, 5, 0, 0}));
    bench.Pump();
    EXPECT_TRUE(N("alice").mcasts.empty());

    // The master cleared: everyone's strokes count again.
    Notify("bob", QV_NOTIFY_PEER, 0, 0);
    Deliver("carol", "bob", QV_BMSG_STROKE, Stroke(0, 1, 1, 0, 1, 2, 2));
    EXPECT_EQ(fakes["bob"]->writes.size(), 2u);
}

// Requests: states, errors, the paths' checks, and the pending request.
TEST_F(BoardBench, RequestTable)
{
    char root[512];
    ASSERT_EQ(qvSandboxGetRoot(root, sizeof root), 1);
    const std::string in = std::string(root) + "/b.png";
    const std::string path = "(Path){" + in + "}";
    IQVClass* c = N("bob").ClassOf(obj["bob"]);
    EXPECT_EQ(c->OnRequest(999, QV_BREQ_OPEN, "(Wnd){7}", 0, 1), 2);
    EXPECT_EQ(c->OnRequest(15, QV_BREQ_OPEN, "(Wnd){7}", 0, 1), 5);
    EXPECT_EQ(Req("bob", 39, ""), 4);
    struct Case {
        uint32_t method;
        std::string text;
        int closed, open;
    } cases[] = {
        {QV_BREQ_SHAPE, "(Shape){1}(Color){0}(Width){1}(Type){0}", 6, 0},
        {QV_BREQ_CURSOR, "(Shape){1}" + path, 6, 0},
        {QV_BREQ_CURSOR, "(Shape){1}(Path){}", 2, 2},
        {QV_BREQ_CURSOR, "(Shape){1}(Path){/etc/x.cur}", 2, 2},
        {QV_BREQ_CURSOR, path, 2, 2},
        {QV_BREQ_SAVE, "(Path){" + std::string(root) + "/../x.png}", 2, 2},
        {QV_BREQ_SAVE, "(Path){" + std::string(root) + "/" + std::string(300, 'a') + "}", 2, 2},
        {QV_BREQ_LOAD, "(Name){x}", 2, 2},
        {QV_BREQ_CTRL, "(Ctrl){0}", 2, 2},
        {QV_BREQ_OPEN, "(Wnd){0}", 2, 0},
    };
    for (const Case& k : cases)
        EXPECT_EQ(Req("bob", k.method, k.text), k.closed) << k.method << " " << k.text;
    fakes["bob"]->openFail = 1;
    EXPECT_EQ(Req("bob", QV_BREQ_OPEN, "(Wnd){7}"), 1);
    EXPECT_EQ(EntryOf("bob")->state, CQVClassBoard::kAdded);
    Open("bob");
    for (const Case& k : cases)
        EXPECT_EQ(Req("bob", k.method, k.text), k.open) << k.method << " " << k.text;
    // ReqOpen on an open entry: 0, the first window stays.
    const uint32_t ext = Inst("bob");
    EXPECT_EQ(Req("bob", QV_BREQ_OPEN, "(Wnd){8}"), 0);
    EXPECT_EQ(Inst("bob"), ext);
    EXPECT_EQ(fakes["bob"]->insts.size(), 1u);
    // The cursor names its slot and the path.
    auto cur = fakes["bob"]->CtlsOf(QV_BOARD_CTL_CURSOR);
    ASSERT_EQ(cur.size(), 1u);
    ASSERT_EQ(cur[0].in.size(), 260u);
    EXPECT_EQ(U32(cur[0].in, 0), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cur[0].in.data() + 4)), in);

    // One save, load or clear at a time; a close drops it without reply.
    EXPECT_EQ(Req("bob", QV_BREQ_SAVE, path, 40), -1);
    EXPECT_EQ(Req("bob", QV_BREQ_LOAD, path, 41), 14);
    EXPECT_EQ(Req("bob", QV_BREQ_CTRL, "(Ctrl){0}(Param){0}", 42), 14);
    EXPECT_EQ(EntryOf("bob")->pending, 40u);
    EXPECT_EQ(Req("bob", QV_BREQ_CLOSE, ""), 0);
    EXPECT_EQ(fakes["bob"]->Closes(), 1u);
    EXPECT_EQ(EntryOf("bob")->pending, 0u);
    N("bob").Post(ext, QV_BOARD_EVT_SAVE, 1);
    bench.Pump();
    EXPECT_TRUE(N("bob").replies.empty());
    Open("bob");
    fakes["bob"]->result[QV_BOARD_CTL_SAVE] = 0;
    EXPECT_EQ(Req("bob", QV_BREQ_SAVE, path, 43), 1);
    EXPECT_EQ(EntryOf("bob")->pending, 0u);
    // A board event with nothing pending is dropped.
    N("bob").Post(Inst("bob"), QV_BOARD_EVT_CLEAR, 1);
    bench.Pump();
    EXPECT_TRUE(N("bob").replies.empty());
}

// The replies of save, load and clear, from the module's events.
TEST_F(BoardBench, ReplyTable)
{
    Open("bob");
    char root[512];
    ASSERT_EQ(qvSandboxGetRoot(root, sizeof root), 1);
    fakes["bob"]->lastPath = std::string(root) + "/a(1){x}.png";
    const std::string encoded = std::string(root) + "/a&A1&B&Ex&F.png";
    struct Case {
        uint32_t method;
        std::string text;
        uint32_t event, param;
        int pathCtl; // the answer of control 4
        int32_t error;
        std::string reply;
    } cases[] = {
        {QV_BREQ_SAVE, "(Path){" + encoded + "}", QV_BOARD_EVT_SAVE, 1, 1, 0,
         "(Path){" + encoded + "}"},
        {QV_BREQ_LOAD, "(Path){" + encoded + "}", QV_BOARD_EVT_LOAD, 1, 1, 0,
         "(Path){" + encoded + "}"},
        {QV_BREQ_LOAD, "(Path){" + encoded + "}", QV_BOARD_EVT_LOAD, 0, 1, 7, ""},
        {QV_BREQ_SAVE, "(Path){" + encoded + "}", QV_BOARD_EVT_SAVE, 0, 1, 7, ""},
        {QV_BREQ_SAVE, "(Path){" + encoded + "}", QV_BOARD_EVT_SAVE, 1, 0, 1, ""},
        {QV_BREQ_CTRL, "(Ctrl){0}(Param){0}", QV_BOARD_EVT_CLEAR, 1, 1, 0, ""},
        {QV_BREQ_CTRL, "(Ctrl){1}(Param){0}", QV_BOARD_EVT_CLEAR, 0, 1, 1, ""},
    };
    uint32_t handle = 100;
    for (const Case& k : cases) {
        fakes["bob"]->result[QV_BOARD_CTL_PATH] = k.pathCtl;
        ASSERT_EQ(Req("bob", k.method, k.text, ++handle), -1) << k.text;
        N("bob").Post(Inst("bob"), k.event, k.param);
        bench.Pump();
        const QVBenchReply* r = N("bob").ReplyTo(handle);
        ASSERT_NE(r, nullptr) << k.text;
        EXPECT_EQ(r->error, k.error) << k.text << " " << k.event << " " << k.param;
        EXPECT_EQ(r->text, k.reply) << k.text;
    }
    auto saves = fakes["bob"]->CtlsOf(QV_BOARD_CTL_SAVE);
    ASSERT_FALSE(saves.empty());
    ASSERT_EQ(saves[0].in.size(), 256u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(saves[0].in.data())),
              fakes["bob"]->lastPath);
    auto clears = fakes["bob"]->CtlsOf(QV_BOARD_CTL_CLEAR);
    ASSERT_EQ(clears.size(), 2u);
    EXPECT_EQ(clears[1].in, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
}

// Binary mode: the records of exact size, the save reply the 256-byte path.
class BoardBinary : public BoardBench {
protected:
    BoardBinary() : BoardBench(0) { }
};

TEST_F(BoardBinary, RecordsAndThePathReply)
{
    const QVBoardReqOpen open{7};
    EXPECT_EQ(N("bob").RequestBin(obj["bob"], QV_BREQ_OPEN, &open, 3), 2);
    EXPECT_EQ(N("bob").RequestBin(obj["bob"], QV_BREQ_OPEN, nullptr, 4), 2);
    ASSERT_EQ(N("bob").RequestBin(obj["bob"], QV_BREQ_OPEN, &open, sizeof open), 0);
    char root[512];
    ASSERT_EQ(qvSandboxGetRoot(root, sizeof root), 1);
    QVBoardReqPath rec{};
    memset(rec.path, 'a', sizeof rec.path); // no terminator
    EXPECT_EQ(N("bob").RequestBin(obj["bob"], QV_BREQ_SAVE, &rec, sizeof rec), 2);
    memset(rec.path, 0, sizeof rec.path);
    const std::string file = std::string(root) + "/c.png";
    ASSERT_LT(file.size(), sizeof rec.path);
    memcpy(rec.path, file.c_str(), file.size());
    fakes["bob"]->lastPath = rec.path;
    ASSERT_EQ(N("bob").RequestBin(obj["bob"], QV_BREQ_SAVE, &rec, sizeof rec, 9), -1);
    N("bob").Post(Inst("bob"), QV_BOARD_EVT_SAVE, 1);
    bench.Pump();
    const QVBenchReply* r = N("bob").ReplyTo(9);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->error, 0);
    ASSERT_EQ(r->data.size(), 256u);
    EXPECT_EQ(memcmp(r->data.data(), rec.path, 256), 0);
    const QVBoardReqCtrl ctrl{0, 0};
    ASSERT_EQ(N("bob").RequestBin(obj["bob"], QV_BREQ_CTRL, &ctrl, sizeof ctrl, 10), -1);
}

// The real whiteboard module on headless windows: alice draws with the
// mouse, bob's board shows her stroke in her pen; bob's reaches alice; the
// save, load and clear replies come from the board itself.
class BoardReal : public ::testing::Test {
protected:
    static constexpr int32_t kW = 160, kH = 120;
    void SetUp() override
    {
        ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::Headless));
        ASSERT_EQ(qvSandboxGetRoot(root, sizeof root), 1);
        for (const char* n : {"alice", "bob"}) {
            QVMediaNode& node = bench.Add(n);
            node.AddClass(QV_CLASS_Board, new CQVClassBoard());
            IQVExt* ext = qvExtNew(QV_EXT_Board);
            ASSERT_NE(ext, nullptr);
            ASSERT_EQ(ext->OnInitialize(&sys, &node, 32767), 1);
            exts[n] = ext;
            node.AttachExt(QV_EXT_Board, ext);
            const uint32_t g = node.Group("g", {"alice", "bob"});
            obj[n] = node.AddObject("wb", QV_CLASS_Board, g, 0);
            QVOsWndCreate c;
            c.style = QV_WS_VISIBLE;
            c.x = n[0] == 'a' ? 0 : 400;
            c.y = 0;
            c.width = kW;
            c.height = kH;
            c.proc = qvTestHostWndProc;
            wnd[n] = qvOsGuiCreate(c);
            ASSERT_TRUE(wnd[n]);
            const uint32_t h = sys.WndAdd(wnd[n], 0);
            qvOsGuiSetUserData(wnd[n], h);
            ASSERT_EQ(node.Request(obj[n], QV_BREQ_OPEN, "(Wnd){" + std::to_string(h) + "}"), 0);
        }
        Settle();
    }
    void TearDown() override
    {
        bench.nodes.clear();
        for (auto& [n, e] : exts)
            e->Release();
        for (auto& [n, w] : wnd)
            qvOsGuiDestroy(w);
        qvOsGuiShutdown();
    }
    // Window messages, module events and bench messages until all is quiet.
    void Settle()
    {
        for (int i = 0; i < 8; ++i) {
            while (qvOsGuiPump() > 0) { }
            bench.Pump();
        }
    }
    void Draw(const std::string& n, const std::vector<QVBoardXY>& pts)
    {
        qvOsGuiPost(wnd[n], QV_WM_LBUTTONDOWN, QV_MK_LBUTTON,
                    qvOsGuiMakeLParam(pts[0].x, pts[0].y));
        for (size_t i = 1; i + 1 < pts.size(); ++i)
            qvOsGuiPost(wnd[n], QV_WM_MOUSEMOVE, QV_MK_LBUTTON,
                        qvOsGuiMakeLParam(pts[i].x, pts[i].y));
        qvOsGuiPost(wnd[n], QV_WM_LBUTTONUP, 0, qvOsGuiMakeLParam(pts.back().x, pts.back().y));
        Settle();
    }
    uint32_t Pixel(const std::string& n, int32_t x, int32_t y)
    {
        uint32_t px = 0;
        if (!qvOsGuiReadSurface(wnd[n], x, y, 1, 1, &px))
            return 0xDEAD;
        return px & 0xFFFFFF;
    }
    int Req(const std::string& n, uint32_t method, const std::string& text, uint32_t handle)
    {
        return bench.Node(n)->Request(obj[n], method, text, handle);
    }

    CQVSysCommon sys;
    QVMediaBench bench;
    char root[512];
    std::map<std::string, IQVExt*> exts;
    std::map<std::string, uint32_t> obj;
    std::map<std::string, QVOsWnd> wnd;
};

TEST_F(BoardReal, StrokesShowOnTheOtherBoardAndFilesReply)
{
    ASSERT_EQ(Pixel("bob", 40, 30), 0xFFFFFFu);
    ASSERT_EQ(Req("alice", QV_BREQ_SHAPE, "(Shape){1}(Color){255}(Width){3}(Type){0}", 1), 0);
    ASSERT_EQ(Req("bob", QV_BREQ_SHAPE, "(Shape){2}(Color){16711680}(Width){3}(Type){0}", 1), 0);
    Settle();
    const std::vector<QVBoardXY> line = {{20, 30}, {40, 30}, {60, 30}, {80, 30}};
    Draw("alice", line);
    for (const QVBoardXY& p : line) {
        EXPECT_EQ(Pixel("alice", p.x, p.y), 0xFF0000u) << p.x; // red in alice's pen
        EXPECT_EQ(Pixel("bob", p.x, p.y), 0xFF0000u) << p.x;   // and on bob's board
    }
    Draw("bob", {{30, 80}, {100, 80}}); // a blue line
    EXPECT_EQ(Pixel("alice", 65, 80), 0x0000FFu);
    EXPECT_EQ(Pixel("bob", 65, 80), 0x0000FFu);

    // Save with an escaped path, load a missing file (7), clear (0), and
    // ReqCtrl with Ctrl 1 (1, nothing cleared).
    const std::string file = std::string(root) + "/board(1).png";
    const std::string text = "(Path){" + std::string(root) + "/board&A1&B.png}";
    ::unlink(file.c_str());
    ASSERT_EQ(Req("bob", QV_BREQ_SAVE, text, 21), -1);
    Settle();
    const QVBenchReply* r = bench.Node("bob")->ReplyTo(21);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->error, 0);
    EXPECT_EQ(r->text, text);
    EXPECT_EQ(::access(file.c_str(), R_OK), 0);
    ASSERT_EQ(Req("bob", QV_BREQ_LOAD, "(Path){" + std::string(root) + "/none.png}", 22), -1);
    Settle();
    r = bench.Node("bob")->ReplyTo(22);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->error, 7);
    ASSERT_EQ(Req("bob", QV_BREQ_CTRL, "(Ctrl){1}(Param){0}", 23), -1);
    Settle();
    r = bench.Node("bob")->ReplyTo(23);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->error, 1);
    EXPECT_EQ(Pixel("bob", 40, 30), 0xFF0000u);
    ASSERT_EQ(Req("bob", QV_BREQ_CTRL, "(Ctrl){0}(Param){0}", 24), -1);
    Settle();
    r = bench.Node("bob")->ReplyTo(24);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->error, 0);
    EXPECT_EQ(Pixel("bob", 40, 30), 0xFFFFFFu);
    // The saved board draws the strokes back.
    ASSERT_EQ(Req("bob", QV_BREQ_LOAD, text, 25), -1);
    Settle();
    r = bench.Node("bob")->ReplyTo(25);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->error, 0);
    EXPECT_EQ(Pixel("bob", 40, 30), 0xFF0000u);
    ::unlink(file.c_str());
}

} // namespace
