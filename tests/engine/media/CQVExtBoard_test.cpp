// The whiteboard module and its board on the headless window layer: host
// windows in the system object's table whose procedure hands every message
// to WndDispatch, as the hosts do; mouse messages posted at client
// coordinates; pixels read from the memory images and the window surfaces.
#include <gtest/gtest.h>

#include <png.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "CQVExtBoard.h"
#include "CQVSandbox.h"
#include "CQVSysCommon.h"
#include "IQVExtProc.h"
#include "QVDebugCapture.h"
#include "QVExtEventLog.h"
#include "QVImageFiles.h"
#include "QVTestCursorFile.h"
#include "QVTestHostWnd.h"
#include "qvExtNew.h"
#include "qvOsGui.h"
#include "qvSys.h"

namespace {

using BoardSink = QVExtEventLog;
using Event = QVExtEventLog::Event;

constexpr int32_t kW = 320, kH = 240;

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::Headless));
        ext = qvExtNew(QV_EXT_Board);
        ASSERT_NE(ext, nullptr);
        ASSERT_EQ(ext->OnInitialize(&sys, &sink, 32767), 1);
        char root[512];
        ASSERT_EQ(qvSandboxGetRoot(root, sizeof root), 1);
        dir = root;
    }
    void TearDown() override
    {
        if (ext)
            ext->Release();
        for (QVOsWnd w : windows)
            qvOsGuiDestroy(w);
        qvOsGuiShutdown();
    }

    // A host window at (x, y) of the screen, registered in the table.
    QVOsWnd Host(int32_t x, int32_t y, uint32_t* hWnd)
    {
        QVOsWndCreate c;
        c.style = QV_WS_VISIBLE;
        c.x = x;
        c.y = y;
        c.width = kW;
        c.height = kH;
        c.proc = qvTestHostWndProc;
        const QVOsWnd wnd = qvOsGuiCreate(c);
        *hWnd = wnd ? sys.WndAdd(wnd, 0) : 0;
        qvOsGuiSetUserData(wnd, *hWnd);
        windows.push_back(wnd);
        return wnd;
    }
    void* Open(uint32_t hWnd, uint32_t hExt)
    {
        void* inst = nullptr;
        const std::string option = "(Option){(Wnd){(Handle){" + std::to_string(hWnd) + "}}}";
        if (!ext->OnOpen(&inst, "b", option.c_str(), 0, hExt, nullptr))
            return nullptr;
        return inst;
    }
    static void Pump()
    {
        for (int i = 0; i < 4; ++i)
            while (qvOsGuiPump() > 0) { }
    }
    static void Mouse(QVOsWnd wnd, uint32_t message, int32_t x, int32_t y)
    {
        qvOsGuiPost(wnd, message, message == QV_WM_LBUTTONUP ? 0 : QV_MK_LBUTTON,
                    qvOsGuiMakeLParam(x, y));
    }
    int Ctrl(void* inst, uint32_t code, void* in, uint32_t inSize)
    {
        return ext->OnCtrl(inst, code, in, inSize, nullptr, nullptr);
    }
    int Pen(void* inst, uint32_t which, uint32_t shape, uint32_t colour, uint32_t width,
            uint32_t type = 0)
    {
        QVBoardPen pen{which, shape, colour, width, type};
        return Ctrl(inst, 0, &pen, sizeof pen);
    }
    int Read(void* inst, QVBoardShape* shape)
    {
        uint32_t size = sizeof(QVBoardShape);
        return ext->OnRead(inst, 0, shape, &size, 0);
    }
    int Write(void* inst, QVBoardShape* shape)
    {
        uint32_t size = sizeof(QVBoardShape);
        return ext->OnWrite(inst, 0, shape, &size, 0);
    }
    int PathCtrl(void* inst, uint32_t code, const std::string& path)
    {
        char buf[256] = {};
        snprintf(buf, sizeof buf, "%s", path.c_str());
        return Ctrl(inst, code, buf, 256);
    }
    static std::vector<uint32_t> Image(void* inst, int32_t w = kW, int32_t h = kH)
    {
        std::vector<uint32_t> px(size_t(w) * h);
        if (!CQVSysExtBoard::ReadImage(CQVExtBoard::StateOf(inst), 0, 0, w, h, px.data()))
            px.clear();
        return px;
    }
    static std::vector<uint32_t> Surface(QVOsWnd wnd)
    {
        std::vector<uint32_t> px(size_t(kW) * kH);
        if (!qvOsGuiReadSurface(wnd, 0, 0, kW, kH, px.data()))
            px.clear();
        for (uint32_t& p : px)
            p &= 0xFFFFFF;
        return px;
    }
    static uint32_t At(const std::vector<uint32_t>& px, int32_t x, int32_t y)
    {
        return px.at(size_t(y) * kW + x);
    }
    // Reads every waiting piece.
    std::vector<std::vector<QVBoardPoint>> Pieces(void* inst, std::vector<QVBoardShape>* heads)
    {
        std::vector<std::vector<QVBoardPoint>> out;
        for (int i = 0; i < 100; ++i) {
            QVBoardPoint pts[64];
            QVBoardShape s{};
            s.count = 64;
            s.points = pts;
            if (Read(inst, &s) != 3)
                break;
            out.emplace_back(pts, pts + s.count);
            if (heads)
                heads->push_back(s);
        }
        return out;
    }

    CQVSysCommon sys;
    BoardSink sink;
    IQVExt* ext = nullptr;
    std::string dir;
    std::vector<QVOsWnd> windows;
};

// Shape 0 draws nothing; a freehand stroke of 40 positions leaves in pieces
// of 16, 16 and 8 points, and a second board that draws them with its
// remote pen gets the same pixels, joined through the continuation points.
TEST_F(BoardTest, FreehandStrokeTravelsInPiecesAndDrawsTheSame)
{
    uint32_t hA = 0, hB = 0;
    const QVOsWnd a = Host(0, 0, &hA);
    const QVOsWnd b = Host(400, 0, &hB);
    void* ia = Open(hA, 0x10001);
    void* ib = Open(hB, 0x20001);
    ASSERT_NE(ia, nullptr);
    ASSERT_NE(ib, nullptr);
    Pump();
    const std::vector<uint32_t> white = Image(ia);
    ASSERT_FALSE(white.empty());
    EXPECT_EQ(At(white, 10, 10), 0xFFFFFFu);
    EXPECT_EQ(Surface(a), white); // painted from the memory image

    // Shape 0 (the pen's shape at open): nothing.
    Mouse(a, QV_WM_LBUTTONDOWN, 20, 20);
    for (int i = 1; i < 10; ++i)
        Mouse(a, QV_WM_MOUSEMOVE, 20 + 5 * i, 20 + 2 * i);
    Mouse(a, QV_WM_LBUTTONUP, 80, 40);
    Pump();
    EXPECT_EQ(Image(ia), white);
    EXPECT_EQ(Surface(a), white);
    QVBoardShape none{};
    EXPECT_EQ(Read(ia, &none), 1);
    EXPECT_EQ(sink.Count(QV_BOARD_EV_SHAPE), 0u);

    ASSERT_EQ(Pen(ia, 1, QV_BOARD_SHAPE_FREE, 0x0000FF, 3), 1); // red, 3 wide
    std::vector<QVBoardPoint> stroke;
    for (int i = 0; i < 40; ++i)
        stroke.push_back({30 + 6 * i, 40 + (i * i) % 150});
    Mouse(a, QV_WM_LBUTTONDOWN, stroke[0].x, stroke[0].y);
    for (int i = 1; i < 39; ++i)
        Mouse(a, QV_WM_MOUSEMOVE, stroke[i].x, stroke[i].y);
    Mouse(a, QV_WM_LBUTTONUP, stroke[39].x, stroke[39].y);
    Pump();
    EXPECT_EQ(sink.Count(QV_BOARD_EV_SHAPE), 3u);
    for (const Event& e : sink.Take())
        EXPECT_EQ(e.hExt, 0x10001u);

    std::vector<QVBoardShape> heads;
    const auto pieces = Pieces(ia, &heads);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].size(), 16u);
    EXPECT_EQ(pieces[1].size(), 16u);
    EXPECT_EQ(pieces[2].size(), 8u);
    std::vector<QVBoardPoint> joined;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(heads[i].last, i == 2 ? 1u : 0u);
        EXPECT_EQ(heads[i].shape, QV_BOARD_SHAPE_FREE);
        EXPECT_EQ(heads[i].colour, 0x0000FFu);
        EXPECT_EQ(heads[i].width, 3u);
        joined.insert(joined.end(), pieces[i].begin(), pieces[i].end());
    }
    ASSERT_EQ(joined.size(), stroke.size());
    for (size_t i = 0; i < stroke.size(); ++i) {
        EXPECT_EQ(joined[i].x, stroke[i].x) << i;
        EXPECT_EQ(joined[i].y, stroke[i].y) << i;
    }
    const std::vector<uint32_t> drawn = Image(ia);
    for (const QVBoardPoint& p : stroke)
        EXPECT_EQ(At(drawn, p.x, p.y), 0xFF0000u) << p.x << "," << p.y;
    EXPECT_EQ(Surface(a), drawn);

    // The receiving board: identical pixels, also between the pieces.
    for (size_t i = 0; i < 3; ++i) {
        QVBoardShape s = heads[i];
        std::vector<QVBoardPoint> pts = pieces[i];
        s.points = pts.data();
        EXPECT_EQ(Write(ib, &s), 3);
    }
    Pump();
    EXPECT_EQ(Image(ib), drawn);
    EXPECT_EQ(Surface(b), drawn);
    EXPECT_TRUE(sink.Take().empty());
}

// Line, rectangle and ellipse: the rubber band leaves no trace (the window
// ends equal to the memory image, which holds only the final shape).
TEST_F(BoardTest, RubberBandsLeaveNoTrace)
{
    uint32_t hA = 0;
    const QVOsWnd a = Host(0, 0, &hA);
    void* ia = Open(hA, 0x10001);
    ASSERT_NE(ia, nullptr);
    Pump();
    const std::vector<uint32_t> white = Image(ia);
    for (uint32_t shape : {QV_BOARD_SHAPE_LINE, QV_BOARD_SHAPE_RECT, QV_BOARD_SHAPE_ELLIPSE}) {
        for (uint32_t width : {1u, 4u}) {
            ASSERT_EQ(Pen(ia, 1, shape, 0x00FF00 + width, width), 1);
            Mouse(a, QV_WM_LBUTTONDOWN, 200, 150);
            const int32_t path[][2] = {{210, 160}, {250, 200}, {150, 100}, {100, 60},
                                       {100, 60},  {40, 120},  {60, 30}};
            for (const auto& p : path)
                Mouse(a, QV_WM_MOUSEMOVE, p[0], p[1]);
            Mouse(a, QV_WM_LBUTTONUP, 60, 30);
            Pump();
            const std::vector<uint32_t> image = Image(ia);
            EXPECT_NE(image, white) << shape << " " << width;
            EXPECT_EQ(Surface(a), image) << shape << " " << width;
            std::vector<QVBoardShape> heads;
            const auto pieces = Pieces(ia, &heads);
            ASSERT_EQ(pieces.size(), 1u);
            EXPECT_EQ(heads[0].shape, shape);
            EXPECT_EQ(heads[0].last, 1u);
            ASSERT_EQ(pieces[0].size(), 2u);
            EXPECT_EQ(pieces[0][0].x, 200);
            EXPECT_EQ(pieces[0][1].y, 30);
            QVBoardClear clear{0, 0};
            ASSERT_NE(Ctrl(ia, 5, &clear, sizeof clear), 0);
            Pump();
            EXPECT_EQ(Image(ia), white);
            EXPECT_EQ(Surface(a), white);
        }
    }
    // The ellipse's end points: the middles of its box's sides.
    ASSERT_EQ(Pen(ia, 1, QV_BOARD_SHAPE_ELLIPSE, 0x0000FF, 1), 1);
    Mouse(a, QV_WM_LBUTTONDOWN, 20, 20);
    Mouse(a, QV_WM_MOUSEMOVE, 100, 80);
    Mouse(a, QV_WM_LBUTTONUP, 101, 81);
    Pump();
    const std::vector<uint32_t> e = Image(ia);
    EXPECT_EQ(At(e, 20, 50), 0xFF0000u);
    EXPECT_EQ(At(e, 60, 20), 0xFF0000u);
    EXPECT_EQ(At(e, 60, 50), 0xFFFFFFu);
}

// The pointer marker shows on the window only; the receiving board shows it
// for a piece of one point and hides it for an empty one, which the sender
// sends when the pointer leaves its window.
TEST_F(BoardTest, PointerMarkerShowsAndHides)
{
    uint32_t hA = 0, hB = 0;
    const QVOsWnd a = Host(0, 0, &hA);
    const QVOsWnd b = Host(400, 0, &hB);
    void* ia = Open(hA, 1);
    void* ib = Open(hB, 2);
    Pump();
    const std::vector<uint32_t> white = Image(ia);
    ASSERT_EQ(Pen(ia, 1, QV_BOARD_SHAPE_POINTER, 0x000000, 1), 1);
    Mouse(a, QV_WM_MOUSEMOVE, 60, 70);
    Pump();
    EXPECT_EQ(Image(ia), white);
    std::vector<uint32_t> shown = Surface(a);
    EXPECT_EQ(At(shown, 60, 70), 0u);
    EXPECT_EQ(At(shown, 65, 75), 0u);
    EXPECT_EQ(CQVSysExtBoard::LocalMarker(CQVExtBoard::StateOf(ia)).x, 60);
    // Out of the window: the marker goes, an empty piece follows.
    Mouse(a, QV_WM_MOUSEMOVE, -30, 500);
    Pump();
    EXPECT_EQ(Surface(a), white);
    std::vector<QVBoardShape> heads;
    auto pieces = Pieces(ia, &heads);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].size(), 1u);
    EXPECT_EQ(pieces[1].size(), 0u);
    EXPECT_EQ(heads[1].last, 1u);

    QVBoardPoint at{60, 70};
    QVBoardShape s = heads[0];
    s.points = &at;
    ASSERT_EQ(Write(ib, &s), 3);
    Pump();
    EXPECT_EQ(Image(ib), white);
    EXPECT_EQ(Surface(b), shown);
    EXPECT_EQ(CQVSysExtBoard::RemoteMarker(CQVExtBoard::StateOf(ib)).y, 70);
    s = heads[1];
    s.points = nullptr;
    ASSERT_EQ(Write(ib, &s), 3);
    Pump();
    EXPECT_EQ(Surface(b), white);
    EXPECT_EQ(CQVSysExtBoard::RemoteMarker(CQVExtBoard::StateOf(ib)).x, 0);
}

// SetPen's limits keep the old values; a change of shape alone posts
// nothing; GetShape with a null array reports the count and keeps the
// piece; a too-small array drops it; Clear with flag 1 reports 0.
TEST_F(BoardTest, PensPiecesAndClear)
{
    uint32_t hA = 0;
    const QVOsWnd a = Host(0, 0, &hA);
    void* ia = Open(hA, 7);
    Pump();
    QVDebugCapture debug;
    QVOsMsg msg{};
    ASSERT_EQ(Pen(ia, 1, QV_BOARD_SHAPE_LINE, 0x123456, 5, 0), 1);
    EXPECT_NE(debug.Text().find("CQVExtBoard::OnCtrl 0"), std::string::npos);
    ASSERT_EQ(qvOsGuiPeek(&msg, a, 0), 1);
    EXPECT_EQ(msg.message, uint32_t(QV_BOARD_MSG_PEN));
    EXPECT_EQ(msg.wParam, 1u);
    Pump();
    struct Case {
        uint32_t shape, colour, width;
    };
    const Case keep[] = {{QV_BOARD_SHAPE_RECT, 0x1000000, 0},
                         {QV_BOARD_SHAPE_RECT, 0xFFFFFFFF, 256},
                         {6, 0x123456, 5}};
    for (const Case& c : keep) {
        ASSERT_EQ(Pen(ia, 1, c.shape, c.colour, c.width, 0), 1);
        EXPECT_EQ(qvOsGuiPeek(&msg, a, 0), 0) << c.shape << " " << c.colour << " " << c.width;
    }
    Mouse(a, QV_WM_LBUTTONDOWN, 10, 10);
    Mouse(a, QV_WM_LBUTTONUP, 30, 40);
    Pump();
    // GetShape: a null array only tells the count, twice.
    QVBoardShape s{};
    s.count = 99;
    ASSERT_EQ(Read(ia, &s), 3);
    EXPECT_EQ(s.count, 2u);
    ASSERT_EQ(Read(ia, &s), 3);
    QVBoardPoint pts[2];
    s.points = pts;
    s.count = 2;
    ASSERT_EQ(Read(ia, &s), 3);
    EXPECT_EQ(s.shape, QV_BOARD_SHAPE_RECT); // the shape changed, the pen kept
    EXPECT_EQ(s.colour, 0x123456u);
    EXPECT_EQ(s.width, 5u);
    EXPECT_EQ(pts[1].x, 30);
    EXPECT_EQ(Read(ia, &s), 1);
    // Too small: the piece goes.
    Mouse(a, QV_WM_LBUTTONDOWN, 10, 10);
    Mouse(a, QV_WM_LBUTTONUP, 30, 40);
    Pump();
    s.count = 1;
    EXPECT_EQ(Read(ia, &s), 0);
    EXPECT_EQ(Read(ia, &s), 1);

    // Remote pen: only a change of width, colour or type posts.
    ASSERT_EQ(Pen(ia, 0, QV_BOARD_SHAPE_FREE, 0, 0), 1);
    EXPECT_EQ(qvOsGuiPeek(&msg, a, 0), 0);
    ASSERT_EQ(Pen(ia, 0, QV_BOARD_SHAPE_FREE, 0, 2), 1);
    ASSERT_EQ(qvOsGuiPeek(&msg, a, 0), 1);
    EXPECT_EQ(msg.wParam, 0u);
    Pump();

    // Clear with flag 1: reports 0 and keeps the drawing.
    const std::vector<uint32_t> drawn = Image(ia);
    sink.Take();
    QVBoardClear clear{1, 0};
    ASSERT_NE(Ctrl(ia, 5, &clear, sizeof clear), 0);
    Pump();
    std::vector<Event> ev = sink.Take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, uint32_t(QV_BOARD_EV_CLEAR));
    EXPECT_EQ(ev[0].param, 0u);
    EXPECT_EQ(ev[0].hExt, 7u);
    EXPECT_EQ(Image(ia), drawn);
    clear.flag = 0;
    ASSERT_NE(Ctrl(ia, 5, &clear, sizeof clear), 0);
    Pump();
    ev = sink.Take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].param, 1u);
    EXPECT_NE(Image(ia), drawn);
    EXPECT_EQ(At(Image(ia), 10, 10), 0xFFFFFFu);
}

// Pieces from a peer: more than 1024 points, or points missing, are
// refused; a freehand piece draws at most 127 of its points.
TEST_F(BoardTest, PiecesFromAPeerAreBounded)
{
    uint32_t hA = 0;
    const QVOsWnd a = Host(0, 0, &hA);
    void* ia = Open(hA, 1);
    Pump();
    const std::vector<uint32_t> white = Image(ia);
    std::vector<QVBoardPoint> many(2000, QVBoardPoint{5, 5});
    QVBoardShape s{QV_BOARD_SHAPE_FREE, 0xFF, 1, 0, 1, 2000, many.data()};
    EXPECT_EQ(Write(ia, &s), 0);
    s.count = 3;
    s.points = nullptr;
    EXPECT_EQ(Write(ia, &s), 0);
    // 1024 points along a row: the first 127 are drawn.
    for (uint32_t i = 0; i < 1024; ++i)
        many[i] = QVBoardPoint{int32_t(i % 300), 100};
    s.count = 1024;
    s.points = many.data();
    EXPECT_EQ(Write(ia, &s), 3);
    // Shapes with the wrong number of points draw nothing.
    QVBoardShape line{QV_BOARD_SHAPE_RECT, 0xFF, 1, 0, 1, 3, many.data()};
    EXPECT_EQ(Write(ia, &line), 3);
    // Points at the ends of the 32-bit range, and a huge width, draw
    // nothing and cost little.
    QVBoardPoint far[2] = {{INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX}};
    for (uint32_t shape = QV_BOARD_SHAPE_FREE; shape <= QV_BOARD_SHAPE_POINTER; ++shape) {
        const uint32_t count = shape == QV_BOARD_SHAPE_POINTER ? 1 : 2;
        QVBoardShape huge{shape, 0xFF, 0xFFFFFFFF, 0, 1, count, far + (count == 1)};
        EXPECT_EQ(Write(ia, &huge), 3) << shape;
    }
    // The widest band a peer can ask for, to and fro across the canvas.
    std::vector<QVBoardPoint> zigzag;
    for (int i = 0; i < 16; ++i)
        zigzag.push_back({i % 2 ? 65000 : -65000, 600 + i});
    QVBoardShape worst{QV_BOARD_SHAPE_FREE, 0xFF00, 0xFFFFFFFF, 0, 1, 16, zigzag.data()};
    EXPECT_EQ(Write(ia, &worst), 3);
    QVBoardPoint wide[2] = {{-60000, 5}, {60000, 7}};
    QVBoardShape band{QV_BOARD_SHAPE_LINE, 0xFF, 3, 0, 1, 2, wide};
    EXPECT_EQ(Write(ia, &band), 3);
    Pump();
    const std::vector<uint32_t> px = Image(ia);
    EXPECT_EQ(At(px, 100, 100), 0xFF0000u); // COLORREF 0xFF is red
    EXPECT_EQ(At(px, 125, 100), 0xFF0000u);
    EXPECT_EQ(At(px, 200, 100), 0xFFFFFFu);
    EXPECT_EQ(At(px, 0, 99), 0xFFFFFFu);
    EXPECT_EQ(At(px, 150, 6), 0xFF0000u); // the wide band across the window
    EXPECT_EQ(Surface(a), px);
}

std::string WritePalettePng(const std::string& path)
{
    // 4 x 2, 8 bits of palette index: red, green / blue, white.
    const qvimgtest::Bytes palette = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
    qvimgtest::Write(
        path,
        qvimgtest::Png(4, 2, 8, PNG_COLOR_TYPE_PALETTE, {{0, 1, 0, 1}, {2, 3, 2, 3}}, palette));
    return path;
}

// Save and load round-trip the pixels; a palette PNG loads in its colours;
// missing, corrupt and outside files report 0; control code 2 with an in
// size of 255 saves nothing; GetText tells the last path.
TEST_F(BoardTest, SaveLoadAndFiles)
{
    uint32_t hA = 0, hB = 0;
    const QVOsWnd a = Host(0, 0, &hA);
    const QVOsWnd b = Host(400, 0, &hB);
    void* ia = Open(hA, 1);
    void* ib = Open(hB, 2);
    Pump();
    ASSERT_EQ(Pen(ia, 1, QV_BOARD_SHAPE_ELLIPSE, 0x3366CC, 3), 1);
    Mouse(a, QV_WM_LBUTTONDOWN, 30, 20);
    Mouse(a, QV_WM_LBUTTONUP, 300, 230);
    Pump();
    const std::vector<uint32_t> drawn = Image(ia);
    sink.Take();

    // The name is also a name of a file outside the sandbox (a hard link):
    // the save replaces it, the outside file keeps its bytes.
    const std::string saved = dir + "/board.png", other = dir + "-board-outside.png";
    qvimgtest::Write(other, qvimgtest::Bytes(7, 'o'));
    ASSERT_EQ(link(other.c_str(), saved.c_str()), 0);
    ASSERT_NE(PathCtrl(ia, 2, saved), 0);
    Pump();
    EXPECT_EQ(qvimgtest::Read(other), qvimgtest::Bytes(7, 'o'));
    unlink(other.c_str());
    std::vector<Event> ev = sink.Take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, uint32_t(QV_BOARD_EV_SAVE));
    EXPECT_EQ(ev[0].param, 1u);
    char text[256] = {};
    uint32_t outSize = 256;
    ASSERT_EQ(ext->OnCtrl(ia, 4, nullptr, 0, text, &outSize), 1);
    EXPECT_EQ(std::string(text), saved);
    outSize = 255;
    EXPECT_EQ(ext->OnCtrl(ia, 4, nullptr, 0, text, &outSize), 0);

    ASSERT_NE(PathCtrl(ib, 3, saved), 0);
    Pump();
    ev = sink.Take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, uint32_t(QV_BOARD_EV_LOAD));
    EXPECT_EQ(ev[0].param, 1u);
    EXPECT_EQ(Image(ib), drawn);
    EXPECT_EQ(Surface(b), drawn);

    // A palette PNG is drawn in its palette's colours.
    ASSERT_NE(PathCtrl(ib, 3, WritePalettePng(dir + "/pal.png")), 0);
    Pump();
    ASSERT_EQ(sink.Take().at(0).param, 1u);
    const std::vector<uint32_t> pal = Image(ib);
    EXPECT_EQ(At(pal, 0, 0), 0xFF0000u);
    EXPECT_EQ(At(pal, 1, 0), 0x00FF00u);
    EXPECT_EQ(At(pal, 0, 1), 0x0000FFu);
    EXPECT_EQ(At(pal, 3, 1), 0xFFFFFFu);

    // Failures report 0 with their event; a link to a good picture outside
    // the sandbox is not followed.
    qvimgtest::Write(dir + "/bad.png", qvimgtest::Bytes(100, 0x42));
    const std::string outside = "/tmp/qv-board-outside.png";
    remove(outside.c_str());
    const std::string good = "/tmp/qv-board-outside-good.png";
    qvimgtest::Write(good, qvimgtest::Read(saved));
    unlink((dir + "/linked.png").c_str());
    ASSERT_EQ(symlink(good.c_str(), (dir + "/linked.png").c_str()), 0);
    struct Case {
        uint32_t code;
        std::string path;
    };
    const Case fails[] = {
        {3, dir + "/missing.png"},       {3, dir + "/bad.png"},   {2, outside}, {3, outside},
        {2, dir + "/no/such/dir/x.png"}, {3, dir + "/linked.png"}};
    for (const Case& c : fails) {
        ASSERT_NE(PathCtrl(ia, c.code, c.path), 0) << c.path;
        Pump();
        ev = sink.Take();
        ASSERT_EQ(ev.size(), 1u) << c.path;
        EXPECT_EQ(ev[0].type, c.code == 2 ? 129u : 128u) << c.path;
        EXPECT_EQ(ev[0].param, 0u) << c.path;
    }
    EXPECT_NE(access(outside.c_str(), F_OK), 0);
    unlink(good.c_str());
    // A path field without its NUL, and code 2 with 255 bytes: nothing.
    char full[256];
    memset(full, 'a', sizeof full);
    EXPECT_EQ(Ctrl(ia, 2, full, 256), 0);
    char p255[256] = {};
    snprintf(p255, sizeof p255, "%s/short.png", dir.c_str());
    EXPECT_EQ(Ctrl(ia, 2, p255, 255), 0);
    Pump();
    EXPECT_TRUE(sink.Take().empty());
    EXPECT_NE(access(p255, F_OK), 0);
    EXPECT_EQ(Image(ia), drawn);
}

// A cursor file replaces its shape's cursor and shows over the window; one
// that does not load keeps the old.
TEST_F(BoardTest, CursorFiles)
{
    uint32_t hA = 0;
    const QVOsWnd a = Host(0, 0, &hA);
    void* ia = Open(hA, 1);
    Pump();
    QVBoardState* st = CQVExtBoard::StateOf(ia);
    ASSERT_EQ(Pen(ia, 1, QV_BOARD_SHAPE_LINE, 0, 1), 1);
    Mouse(a, QV_WM_MOUSEMOVE, 50, 50);
    Pump();
    const uintptr_t cross = CQVSysExtBoard::Cursor(st, QV_BOARD_SHAPE_LINE);
    ASSERT_NE(cross, 0u);
    EXPECT_EQ(uintptr_t(qvOsGuiGetCursor(a)), cross);
    EXPECT_EQ(CQVSysExtBoard::Cursor(st, 0), 0u);

    const std::string path = dir + "/pen.cur";
    ASSERT_TRUE(qvTestWriteBytes(path, qvTestCursorBytes(32, 32, 0x0000FF, 3, 4)));
    QVBoardCursorMode mode{QV_BOARD_SHAPE_LINE, {}};
    snprintf(mode.path, sizeof mode.path, "%s", path.c_str());
    ASSERT_NE(Ctrl(ia, 1, &mode, sizeof mode), 0);
    Pump();
    const uintptr_t fromFile = CQVSysExtBoard::Cursor(st, QV_BOARD_SHAPE_LINE);
    ASSERT_NE(fromFile, cross);
    int32_t hx = 0, hy = 0;
    uint32_t shape = 9;
    ASSERT_EQ(qvOsGuiCursorInfo(reinterpret_cast<QVOsCursor*>(fromFile), &shape, nullptr, nullptr,
                                &hx, &hy),
              1);
    EXPECT_EQ(shape, 0u);
    EXPECT_EQ(hx, 3);
    EXPECT_EQ(hy, 4);
    EXPECT_EQ(uintptr_t(qvOsGuiGetCursor(a)), fromFile); // it was showing: replaced
    char text[256] = {'x'};
    uint32_t outSize = 256;
    ASSERT_EQ(ext->OnCtrl(ia, 4, nullptr, 0, text, &outSize), 1);
    EXPECT_STREQ(text, ""); // the text is emptied after a cursor request

    // Bad files, a link to a good one outside the sandbox, a slot above 5
    // and a wrong size keep what is there.
    qvimgtest::Write(dir + "/bad.cur", qvimgtest::Bytes(64, 7));
    const std::string good = "/tmp/qv-board-outside-good.cur";
    ASSERT_TRUE(qvTestWriteBytes(good, qvTestCursorBytes(32, 32, 0x00FF00, 1, 1)));
    unlink((dir + "/linked.cur").c_str());
    ASSERT_EQ(symlink(good.c_str(), (dir + "/linked.cur").c_str()), 0);
    for (const std::string& p :
         {dir + "/bad.cur", dir + "/none.cur", std::string("/etc/hosts"), dir + "/linked.cur"}) {
        snprintf(mode.path, sizeof mode.path, "%s", p.c_str());
        ASSERT_NE(Ctrl(ia, 1, &mode, sizeof mode), 0);
        Pump();
        EXPECT_EQ(CQVSysExtBoard::Cursor(st, QV_BOARD_SHAPE_LINE), fromFile) << p;
    }
    unlink(good.c_str());
    mode.slot = 6;
    snprintf(mode.path, sizeof mode.path, "%s", path.c_str());
    ASSERT_NE(Ctrl(ia, 1, &mode, sizeof mode), 0);
    EXPECT_EQ(Ctrl(ia, 1, &mode, 259), 0);
    Pump();
    EXPECT_EQ(CQVSysExtBoard::Cursor(st, QV_BOARD_SHAPE_LINE), fromFile);
    ext->OnClose(ia, 0);
    EXPECT_EQ(qvOsGuiGetCursor(a), nullptr);
}

// The module's edges: no or an unknown window opens nothing; sizes other
// than the record's give 0; after OnClose the window's messages no longer
// reach a board.
TEST_F(BoardTest, ModuleEdges)
{
    uint32_t hA = 0;
    const QVOsWnd a = Host(0, 0, &hA);
    void* inst = &sink;
    EXPECT_EQ(ext->OnOpen(&inst, "b", "(Option){}", 0, 1, nullptr), 0);
    EXPECT_EQ(inst, nullptr);
    EXPECT_EQ(ext->OnOpen(&inst, "b", "(Option){(Wnd){(Handle){0}}}", 0, 1, nullptr), 0);
    EXPECT_EQ(Open(hA + 1, 1), nullptr);           // another cookie
    EXPECT_EQ(Open((5u << 16) | 1, 1), nullptr);   // an empty slot
    const uint32_t gone = sys.WndAdd(0x7FFFFF, 0); // not a window of the layer
    EXPECT_EQ(Open(gone, 1), nullptr);
    sys.WndDelete(gone);

    void* ia = Open(hA, 0x30003);
    ASSERT_NE(ia, nullptr);
    Pump();
    IQVSysWndProc* proc = nullptr;
    uintptr_t param = 0;
    ASSERT_EQ(sys.WndGetProc(hA, &proc, &param), 1);
    EXPECT_NE(proc, nullptr);
    EXPECT_EQ(param, uintptr_t(ia));

    QVBoardShape s{};
    for (uint32_t size : {0u, 31u, 33u, 40u}) {
        uint32_t sz = size;
        EXPECT_EQ(ext->OnWrite(ia, 0, &s, &sz, 0), 0) << size;
        sz = size;
        EXPECT_EQ(ext->OnRead(ia, 0, &s, &sz, 0), 0) << size;
    }
    EXPECT_EQ(sizeof(QVBoardShape), 32u);
    QVBoardPen pen{};
    EXPECT_EQ(Ctrl(ia, 0, &pen, 19), 0);
    QVBoardClear clear{};
    EXPECT_EQ(Ctrl(ia, 5, &clear, 7), 0);
    EXPECT_EQ(Ctrl(ia, 6, &clear, 8), 0);
    EXPECT_EQ(Ctrl(nullptr, 5, &clear, 8), 0);

    ext->OnClose(ia, 0);
    proc = reinterpret_cast<IQVSysWndProc*>(1);
    ASSERT_EQ(sys.WndGetProc(hA, &proc, &param), 1);
    EXPECT_EQ(proc, nullptr);
    // The board's own messages and the mouse reach nobody now.
    sink.Take();
    qvOsGuiPost(a, QV_BOARD_MSG_CLEAR, 0, 0);
    qvOsGuiPost(a, QV_BOARD_MSG_SAVE, 0, 0);
    Mouse(a, QV_WM_LBUTTONDOWN, 5, 5);
    Mouse(a, QV_WM_LBUTTONUP, 50, 5);
    Pump();
    EXPECT_TRUE(sink.Take().empty());
    // A second open of the same window works again.
    void* again = Open(hA, 0x30004);
    ASSERT_NE(again, nullptr);
    ext->OnClose(again, 0);
}

} // namespace
