// The whiteboard under a private Xvfb (1024 x 768 x 24): a freehand stroke
// drawn with XTEST through the pointer grab gives the same pieces as on
// the headless layer, and the window read back from the root shows the
// board's pixels; the shape's cursor and a cursor file go through X.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "CQVExtBoard.h"
#include "CQVSandbox.h"
#include "CQVSysCommon.h"
#include "IQVExtProc.h"
#include "QVTestCursorFile.h"
#include "QVTestGuiPump.h"
#include "QVTestHostWnd.h"
#include "QVXvfb.h"
#include "qvExtNew.h"
#include "qvOsGui.h"
#include "qvSys.h"

namespace {

class BoardX11Sink final : public IQVExtProc {
public:
    int OnExtEvent(uint32_t, uint32_t, uint32_t type, uint32_t param) override
    {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back({type, param});
        return 1;
    }
    size_t Count(uint32_t type)
    {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (const auto& e : events)
            n += e.first == type;
        return n;
    }
    std::mutex lock;
    std::vector<std::pair<uint32_t, uint32_t>> events;
};

void PumpAll()
{
    for (int i = 0; i < 20; ++i) {
        qvOsGuiWait(5);
        qvOsGuiPump();
    }
}

constexpr int32_t kX = 100, kY = 80, kW = 320, kH = 240;

TEST(BoardX11, XTestStrokeGivesThePiecesAndTheWindowShowsIt)
{
    QVXvfb xvfb;
    ASSERT_TRUE(xvfb.Start(1024, 768)) << xvfb.Error();
    ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::X11));
    {
        CQVSysCommon sys;
        BoardX11Sink sink;
        IQVExt* ext = qvExtNew(QV_EXT_Board);
        ASSERT_NE(ext, nullptr);
        ASSERT_EQ(ext->OnInitialize(&sys, &sink, 32767), 1);
        QVOsWndCreate c;
        c.style = QV_WS_VISIBLE;
        c.x = kX;
        c.y = kY;
        c.width = kW;
        c.height = kH;
        c.proc = qvTestHostWndProc;
        const QVOsWnd wnd = qvOsGuiCreate(c);
        ASSERT_NE(wnd, 0u);
        const uint32_t hWnd = sys.WndAdd(wnd, 0);
        qvOsGuiSetUserData(wnd, hWnd);
        void* inst = nullptr;
        const std::string option = "(Option){(Wnd){(Handle){" + std::to_string(hWnd) + "}}}";
        ASSERT_EQ(ext->OnOpen(&inst, "b", option.c_str(), 0, 1, nullptr), 1);
        QVBoardState* st = CQVExtBoard::StateOf(inst);
        QVBoardPen pen{1, QV_BOARD_SHAPE_FREE, 0x0000FF, 3, 0};
        ASSERT_EQ(ext->OnCtrl(inst, 0, &pen, sizeof pen, nullptr, nullptr), 1);
        // Mapped and painted white from the memory image.
        std::vector<uint32_t> root;
        ASSERT_TRUE(qvTestGuiPumpUntil(
            [&] { return xvfb.ReadRoot(kX + 5, kY + 5, 1, 1, &root) && root[0] == 0xFFFFFFu; }));

        std::vector<QVBoardPoint> stroke;
        for (int i = 0; i < 39; ++i)
            stroke.push_back({20 + 7 * i, 30 + (i * i) % 180});
        ASSERT_EQ(qvOsGuiInputMove(kX + stroke[0].x, kY + stroke[0].y), 1);
        // The pointer over the board shows the freehand shape's cursor.
        EXPECT_TRUE(qvTestGuiPumpUntil(
            [&] { return uintptr_t(qvOsGuiGetCursor(wnd)) == CQVSysExtBoard::Cursor(st, 1); }));
        ASSERT_EQ(qvOsGuiInputButton(1, 1), 1);
        for (size_t i = 1; i < stroke.size(); ++i)
            ASSERT_EQ(qvOsGuiInputMove(kX + stroke[i].x, kY + stroke[i].y), 1);
        ASSERT_EQ(qvOsGuiInputButton(1, 0), 1);
        ASSERT_TRUE(qvTestGuiPumpUntil([&] { return sink.Count(QV_BOARD_EV_SHAPE) == 3; }));
        PumpAll();
        EXPECT_EQ(qvOsGuiGetCapture(), 0u); // released with the button

        // Pieces of 16, 16 and 8 points: the release point (where the last
        // move left the pointer) ends the stroke.
        std::vector<QVBoardPoint> joined;
        std::vector<size_t> sizes;
        std::vector<uint32_t> lasts;
        for (int i = 0; i < 5; ++i) {
            QVBoardPoint pts[32];
            QVBoardShape s{};
            s.count = 32;
            s.points = pts;
            uint32_t size = sizeof s;
            if (ext->OnRead(inst, 0, &s, &size, 0) != 3)
                break;
            sizes.push_back(s.count);
            lasts.push_back(s.last);
            joined.insert(joined.end(), pts, pts + s.count);
        }
        EXPECT_EQ(sizes, (std::vector<size_t>{16, 16, 8}));
        EXPECT_EQ(lasts, (std::vector<uint32_t>{0, 0, 1}));
        stroke.push_back(stroke.back());
        ASSERT_EQ(joined.size(), stroke.size());
        for (size_t i = 0; i < stroke.size(); ++i) {
            EXPECT_EQ(joined[i].x, stroke[i].x) << i;
            EXPECT_EQ(joined[i].y, stroke[i].y) << i;
        }

        // The window on the screen is the board's image, stroke included.
        std::vector<uint32_t> image(size_t(kW) * kH);
        ASSERT_EQ(CQVSysExtBoard::ReadImage(st, 0, 0, kW, kH, image.data()), 1);
        ASSERT_TRUE(xvfb.ReadRoot(kX, kY, kW, kH, &root));
        EXPECT_EQ(root, image);
        for (const QVBoardPoint& p : stroke)
            EXPECT_EQ(root[size_t(p.y) * kW + p.x], 0xFF0000u) << p.x << "," << p.y;

        // A cursor file becomes an X cursor.
        char dir[512];
        ASSERT_EQ(qvSandboxGetRoot(dir, sizeof dir), 1);
        const std::string path = std::string(dir) + "/x.cur";
        ASSERT_TRUE(qvTestWriteBytes(path, qvTestCursorBytes(32, 32, 0xFF00FF, 2, 2)));
        QVBoardCursorMode mode{1, {}};
        snprintf(mode.path, sizeof mode.path, "%s", path.c_str());
        const uintptr_t arrow = CQVSysExtBoard::Cursor(st, 1);
        ASSERT_NE(ext->OnCtrl(inst, 1, &mode, sizeof mode, nullptr, nullptr), 0);
        ASSERT_TRUE(qvTestGuiPumpUntil([&] { return CQVSysExtBoard::Cursor(st, 1) != arrow; }));
        EXPECT_EQ(uintptr_t(qvOsGuiGetCursor(wnd)), CQVSysExtBoard::Cursor(st, 1));

        ext->OnClose(inst, 0);
        ext->Release();
        sys.WndDelete(hWnd);
        qvOsGuiDestroy(wnd);
    }
    qvOsGuiShutdown();
    xvfb.Stop();
}

} // namespace
