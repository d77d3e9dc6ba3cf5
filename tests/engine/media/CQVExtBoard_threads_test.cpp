// The whiteboard module from two threads on the headless layer: the
// window's thread draws with the mouse and serves the board's messages
// through the window hook while another thread writes and reads pieces,
// sets pens and opens and closes instances on the same window (the node's
// dispatch thread in the product). Every piece is accounted for.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CQVExtBoard.h"
#include "CQVSysCommon.h"
#include "IQVExtProc.h"
#include "QVTestHostWnd.h"
#include "qvExtNew.h"
#include "qvOsGui.h"
#include "qvSys.h"

namespace {

// Counts finished pieces as the module reports them. The counter is atomic because the module may
// call in from whichever thread is at work.
class BoardThreadsSink final : public IQVExtProc {
public:
    int OnExtEvent(uint32_t, uint32_t, uint32_t type, uint32_t) override
    {
        if (type == QV_BOARD_EV_SHAPE)
            shapes.fetch_add(1);
        return 1;
    }
    std::atomic<uint32_t> shapes{0};
};

void Pump()
{
    // A pass ends when the pump reports nothing left; the further passes pick up what another
    // thread posts just after that.
    for (int i = 0; i < 4; ++i)
        while (qvOsGuiPump() > 0) { }
}

TEST(BoardThreads, PiecesPensAndOpensFromAnotherThread)
{
    ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::Headless));
    {
        // The inner scope makes the system object and the sink outlive the module, which is
        // released at its end, and has them gone before the window layer shuts down.
        CQVSysCommon sys;
        BoardThreadsSink sink;
        IQVExt* ext = qvExtNew(QV_EXT_Board);
        ASSERT_EQ(ext->OnInitialize(&sys, &sink, 32767), 1);
        QVOsWndCreate c;
        c.style = QV_WS_VISIBLE;
        c.width = 200;
        c.height = 150;
        c.proc = qvTestHostWndProc;
        const QVOsWnd wnd = qvOsGuiCreate(c);
        ASSERT_NE(wnd, 0u);
        const uint32_t hWnd = sys.WndAdd(wnd, 0);
        qvOsGuiSetUserData(wnd, hWnd);
        // The option carries the table's handle, not the layer's own window value.
        const std::string option = "(Option){(Wnd){(Handle){" + std::to_string(hWnd) + "}}}";
        void* inst = nullptr;
        ASSERT_EQ(ext->OnOpen(&inst, "b", option.c_str(), 0, 1, nullptr), 1);
        QVBoardPen pen{1, QV_BOARD_SHAPE_FREE, 0x00FF00, 2, 0};
        ASSERT_EQ(ext->OnCtrl(inst, 0, &pen, sizeof pen, nullptr, nullptr), 1);
        Pump();

        // Phase 1: pieces both ways while the window's thread draws.
        std::atomic<bool> done{false};
        std::atomic<uint32_t> read{0};
        std::thread peer([&] {
            QVBoardPoint pts[16];
            for (uint32_t i = 0; i < 200; ++i) {
                // Refilled each time, since the reads below overwrite the same array. The
                // remainders keep x under 190 and y under 140, inside the 200 by 150 window.
                for (uint32_t k = 0; k < 4; ++k)
                    pts[k] = QVBoardPoint{int32_t((i * 7 + k * 3) % 190), int32_t((i + k) % 140)};
                // Every fifth piece is marked last, so pieces 0 to 4 form one stroke, 5 to 9 the
                // next.
                QVBoardShape s{QV_BOARD_SHAPE_FREE, i & 0xFF, 1 + i % 3, 0, i % 5 == 4, 4, pts};
                uint32_t size = sizeof s;
                EXPECT_EQ(ext->OnWrite(inst, 0, &s, &size, 0), 3);
                // The colour is the loop index, so no call repeats the pen set before it.
                QVBoardPen remote{0, QV_BOARD_SHAPE_FREE, i, 1 + i % 4, 0};
                ext->OnCtrl(inst, 0, &remote, sizeof remote, nullptr, nullptr);
                QVBoardShape out{};
                out.count = 16;
                out.points = pts;
                size = sizeof out;
                while (ext->OnRead(inst, 0, &out, &size, 0) == 3) {
                    read.fetch_add(1);
                    // A read leaves the piece's own point count here. In round 1 the 22 mouse
                    // positions make pieces of 16 and 6 points; with 6 left in place, the next
                    // piece of 16 would not fit and would be dropped, and the totals would differ.
                    out.count = 16;
                }
            }
            done.store(true);
        });
        // Runs at least 10 rounds even if the peer finishes early, and at most 2000 if it is slow.
        for (int round = 0; round < 2000 && (round < 10 || !done.load()); ++round) {
            qvOsGuiPost(wnd, QV_WM_LBUTTONDOWN, QV_MK_LBUTTON, qvOsGuiMakeLParam(10, 10));
            for (int k = 0; k < 20; ++k)
                qvOsGuiPost(wnd, QV_WM_MOUSEMOVE, QV_MK_LBUTTON,
                            qvOsGuiMakeLParam(10 + k * 5, 10 + (round + k) % 120));
            qvOsGuiPost(wnd, QV_WM_LBUTTONUP, 0, qvOsGuiMakeLParam(150, 100));
            Pump();
        }
        peer.join();
        // Handles what the peer posted last, before the remaining pieces are drained and counted.
        Pump();
        QVBoardPoint pts[16];
        QVBoardShape out{};
        out.count = 16;
        out.points = pts;
        uint32_t size = sizeof out;
        while (ext->OnRead(inst, 0, &out, &size, 0) == 3) {
            read.fetch_add(1);
            out.count = 16;
        }
        // Without this, the equality below would also hold at 0 and 0.
        EXPECT_GT(sink.shapes.load(), 0u);
        EXPECT_EQ(read.load(), sink.shapes.load());

        // Phase 2: opens and closes on the window while its messages flow.
        ext->OnClose(inst, 0);
        // Reset before the thread starts; a value left true would end the loop below after 10
        // rounds.
        done.store(false);
        std::thread opener([&] {
            for (int i = 0; i < 100; ++i) {
                void* again = nullptr;
                if (ext->OnOpen(&again, "b", option.c_str(), 0, 2, nullptr) == 1) {
                    QVBoardClear clear{0, 0};
                    // The close follows at once, so the clear may still be queued when its
                    // instance goes.
                    ext->OnCtrl(again, 5, &clear, sizeof clear, nullptr, nullptr);
                    ext->OnClose(again, 0);
                } else {
                    // Records the failure and goes on, so the flag after the loop is still set.
                    ADD_FAILURE() << "open " << i;
                }
            }
            done.store(true);
        });
        for (int round = 0; round < 5000 && (round < 10 || !done.load()); ++round) {
            qvOsGuiPost(wnd, QV_WM_MOUSEMOVE, 0, qvOsGuiMakeLParam(round % 200, 20));
            // Adds a repaint of the whole window to each mouse move, so painting also meets the
            // opens and closes.
            qvOsGuiInvalidate(wnd, nullptr);
            Pump();
        }
        opener.join();
        Pump();
        IQVSysWndProc* proc = nullptr;
        ASSERT_EQ(sys.WndGetProc(hWnd, &proc, nullptr), 1);
        // The last close has taken its hook off the window.
        EXPECT_EQ(proc, nullptr);
        ext->Release();
        sys.WndDelete(hWnd);
        qvOsGuiDestroy(wnd);
    }
    qvOsGuiShutdown();
}

} // namespace
