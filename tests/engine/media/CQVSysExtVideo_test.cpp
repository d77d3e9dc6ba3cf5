// The video drawers on the headless window layer: the fit arithmetic, the
// window drawer's pixels read from the window's surface (no X server), and
// the external drawing device with its default and test callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CQVSysExtVideoDevice.h"
#include "QVDebugCapture.h"
#include "QVVideoDrawChecks.h"
#include "qvOsGui.h"

namespace {

// Checks where a picture lands in a window, what the window drawer paints there, and how the
// external device hands pictures to callbacks. The fit cases are plain arithmetic; the drawing
// test passes a pixel reader to shared checks. The device tests record callbacks and window
// messages as strings in g_calls, under its lock, and compare them afterwards. They share one
// device and that one record, so each waits for Count to reach 0 before it ends, and the callbacks
// test clears the record first and puts the default callbacks back last.
TEST(SysExtVideoTarget, FitArithmetic)
{
    struct Case {
        uint32_t cw, ch, w, h, fit;
        QVOsRect want;
    };
    // In the first case the height limits: 200 * 320 / 240 gives a width of 266, and (400 - 266) /
    // 2 leaves 67 on the left, so the right edge is 67 + 266 = 333. With fit 0 the width rules
    // instead: 400 * 240 / 320 = 300 high, so top is (200 - 300) / 2 = -50. Halves round towards
    // zero: (200 - 533) / 2 gives -166. A zero side gives an empty rectangle.
    const Case cases[] = {
        {400, 200, 320, 240, 1, {67, 0, 333, 200}},   // bars left and right
        {400, 200, 320, 240, 0, {0, -50, 400, 250}},  // cropped above and below
        {200, 400, 320, 240, 1, {0, 125, 200, 275}},  // bars above and below
        {200, 400, 320, 240, 0, {-166, 0, 367, 400}}, // cropped left and right
        {400, 300, 320, 240, 0, {0, 0, 400, 300}},    // same shape
        {400, 300, 320, 240, 1, {0, 0, 400, 300}},
        {400, 200, 320, 240, 2, {0, 0, 400, 200}}, // stretched
        {401, 300, 320, 240, 1, {0, 0, 401, 300}}, // a = b in eighths
        {400, 200, 0, 240, 1, {0, 0, 0, 0}},
        {0, 200, 320, 240, 1, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const QVOsRect r = qvSysExtVideoTarget(c.cw, c.ch, c.w, c.h, c.fit);
        EXPECT_EQ(r.left, c.want.left) << c.cw << "x" << c.ch << " fit " << c.fit;
        EXPECT_EQ(r.top, c.want.top) << c.cw << "x" << c.ch << " fit " << c.fit;
        EXPECT_EQ(r.right, c.want.right) << c.cw << "x" << c.ch << " fit " << c.fit;
        EXPECT_EQ(r.bottom, c.want.bottom) << c.cw << "x" << c.ch << " fit " << c.fit;
    }
}

TEST(SysExtVideo, DrawsIntoTheHeadlessSurface)
{
    ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::Headless));
    qvTestVideoDrawChecks(
        [](QVOsWnd wnd, int32_t x, int32_t y, uint32_t w, uint32_t h, std::vector<uint32_t>* px) {
            // Sized before data() is taken, because the surface is read straight into the vector's
            // memory.
            px->resize(size_t(w) * h);
            if (!qvOsGuiReadSurface(wnd, x, y, w, h, px->data()))
                return false;
            // The top byte is cleared so that it has no part in the colour comparison.
            for (uint32_t& p : *px)
                p &= 0xFFFFFF;
            return true;
        });
    qvOsGuiShutdown();
}

// Callbacks of a test host.
struct DeviceCalls {
    std::mutex lock;
    std::vector<std::string> calls;
    std::vector<uint8_t> lastData;
    uint32_t lastFormat = 0, lastFlag = 0;
    // The alloc callback returns this as the draw id; a negative value makes DrawInfoAlloc give
    // null.
    int32_t nextId = 5;
} g_calls;

// Takes the lock itself, so a caller must not already hold it: std::mutex is not recursive. The
// draw callback therefore appends to calls directly.
void Note(const std::string& s)
{
    std::lock_guard<std::mutex> guard(g_calls.lock);
    g_calls.calls.push_back(s);
}

const QVSysExtVideoCallbacks kTestCallbacks = {
    [](uintptr_t wnd) {
        Note("alloc " + std::to_string(wnd));
        return g_calls.nextId;
    },
    [](int32_t id) { Note("free " + std::to_string(id)); },
    [](int32_t id, const uint8_t* data, uint32_t size, uint32_t format, uint32_t flag, int32_t,
       int32_t, uint32_t w, uint32_t h, uint32_t fit, uint32_t extra) {
        // One guard covers the text, the bytes and the format, so they all describe the same draw.
        std::lock_guard<std::mutex> guard(g_calls.lock);
        g_calls.calls.push_back("draw " + std::to_string(id) + " " + std::to_string(w) + "x" +
                                std::to_string(h) + " fit " + std::to_string(fit) + " extra " +
                                std::to_string(extra));
        // Copied, so the test can look at the bytes after Draw has returned.
        g_calls.lastData.assign(data, data + size);
        g_calls.lastFormat = format;
        g_calls.lastFlag = flag;
    },
    [](int32_t id) { Note("clean " + std::to_string(id)); },
};

class RecordingWndProc : public IQVSysWndProc {
public:
    void OnMessage(uint32_t hWnd, uintptr_t nativeWnd, void* msg, uintptr_t) override
    {
        const auto* m = static_cast<QVSysWndMsg*>(msg);
        Note("msg " + std::to_string(hWnd) + " " + std::to_string(nativeWnd) + " " +
             std::to_string(m->message) + " " + std::to_string(m->wParam));
    }
};

TEST(SysExtVideoDevice, DefaultCallbacksAndDrawThreads)
{
    QVDebugCapture debug;
    CQVSysExtVideoDevice* device = qvSysExtVideoDeviceGet();
    ASSERT_NE(device, nullptr);
    RecordingWndProc proc;
    QVSysExtDrawInfo* info = device->DrawInfoAlloc(42, 0x1234, &proc, nullptr);
    ASSERT_NE(info, nullptr);
    // This id comes from the default callbacks, so no others may be installed when this test runs.
    EXPECT_EQ(info->drawId, 65536);
    EXPECT_EQ(device->Count(), 1u);
    EXPECT_EQ(device->DrawPost(info), 1);
    // The message may arrive after DrawPost has returned, so the test waits for it.
    EXPECT_TRUE(qvTestWaitUntil([&] {
        std::lock_guard<std::mutex> guard(g_calls.lock);
        return !g_calls.calls.empty();
    }));
    // 4660 is 0x1234, the native window given to DrawInfoAlloc; 42 is the cookie.
    EXPECT_EQ(g_calls.calls.at(0), "msg 42 4660 0 0");
    // The defaults take a picture and do nothing with it.
    QVBarPicture bars;
    QVSysExtPicture pic = bars.Picture();
    device->Draw(info, &pic, 3, 0, 0, kBarW, kBarH, 1, 0);
    device->Clean(info);
    device->DrawInfoFree(info);
    EXPECT_TRUE(qvTestWaitUntil([&] { return device->Count() == 0; }));
    // The log is read only once the thread has written its end line, so the text searched below is
    // complete.
    EXPECT_TRUE(qvTestWaitUntil([&] {
        return debug.Text().find("CQVSysExtVideoDevice::ThreadProc, end") != std::string::npos;
    }));
    const std::string text = debug.Text();
    EXPECT_NE(text.find("CQVSysExtVideoDevice::DrawInfoAlloc: uVideoCookie=42"), std::string::npos);
    EXPECT_NE(text.find("CQVSysExtVideoDevice::DrawInfoAlloc: success. pDrawInfo=0x"),
              std::string::npos);
    EXPECT_NE(text.find(", iDrawID=65536"), std::string::npos);
    EXPECT_NE(text.find("CQVSysExtVideoDevice::DrawInfoFree: finish."), std::string::npos);
}

TEST(SysExtVideoDevice, CallbacksGetPicturesAndFrames)
{
    CQVSysExtVideoDevice* device = qvSysExtVideoDeviceGet();
    {
        std::lock_guard<std::mutex> guard(g_calls.lock);
        // Drops the message left by the test before, so that "alloc 99" can be the first entry.
        g_calls.calls.clear();
    }
    device->SetCallbacks(kTestCallbacks);
    QVSysExtDrawInfo* info = device->DrawInfoAlloc(7, 99, nullptr, nullptr);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->drawId, 5);

    // A decoded picture: R, G, B bytes, format 0; the first bar is white,
    // the blue bar (index 6) starts at x = 240.
    QVBarPicture bars;
    QVSysExtPicture pic = bars.Picture();
    // Bit 24 of the format word reaches the callback as flag 1. Bits 16 and up hold the codec,
    // which is 0 here, so the picture is converted to RGB.
    device->Draw(info, &pic, 3 | (1u << 24), 1, 2, kBarW, kBarH, 1, 90);
    {
        std::lock_guard<std::mutex> guard(g_calls.lock);
        ASSERT_EQ(g_calls.lastData.size(), size_t(kBarW) * kBarH * 3);
        EXPECT_EQ(g_calls.lastFormat, 0u);
        EXPECT_EQ(g_calls.lastFlag, 1u);
        // Row 100, column 260 lies inside the blue bar; its offset is (100 * 320 + 260) * 3 =
        // 96780. The limits leave room for rounding in the colour conversion, yet swapped red and
        // blue would fail.
        const uint8_t* blue = &g_calls.lastData[(size_t(100) * kBarW + 260) * 3];
        EXPECT_LT(blue[0], 8);
        EXPECT_GT(blue[2], 240);
        EXPECT_EQ(g_calls.calls.back(), "draw 5 320x240 fit 1 extra 90");
    }
    // A coded frame goes out as it is, with the codec as format.
    uint8_t coded[5] = {1, 2, 3, 4, 5};
    QVSysExtPicture frame{coded, 5, 5};
    device->Draw(info, &frame, 3 | (2u << 16), 0, 0, 64, 48, 0, 0);
    {
        std::lock_guard<std::mutex> guard(g_calls.lock);
        EXPECT_EQ(g_calls.lastData, std::vector<uint8_t>(coded, coded + 5));
        EXPECT_EQ(g_calls.lastFormat, 2u);
        EXPECT_EQ(g_calls.lastFlag, 0u);
    }
    // A short picture is not converted.
    QVSysExtPicture shortPic{pic.data, pic.capacity, 100};
    const size_t before = g_calls.calls.size();
    device->Draw(info, &shortPic, 3, 0, 0, kBarW, kBarH, 1, 0);
    EXPECT_EQ(g_calls.calls.size(), before);
    device->DrawInfoFree(info);
    EXPECT_TRUE(qvTestWaitUntil([&] { return device->Count() == 0; }));
    {
        std::lock_guard<std::mutex> guard(g_calls.lock);
        EXPECT_EQ(g_calls.calls.front(), "alloc 99");
        EXPECT_EQ(g_calls.calls.back(), "free 5");
    }

    // A negative draw id, and a missing callback, give no info.
    g_calls.nextId = -1;
    EXPECT_EQ(device->DrawInfoAlloc(8, 0, nullptr, nullptr), nullptr);
    // Valid again, so the next refusal can come only from the missing callback.
    g_calls.nextId = 5;
    QVDebugCapture debug;
    QVSysExtVideoCallbacks noFree = kTestCallbacks;
    noFree.free = nullptr;
    device->SetCallbacks(noFree);
    EXPECT_EQ(device->DrawInfoAlloc(9, 0, nullptr, nullptr), nullptr);
    EXPECT_NE(debug.Text().find("CQVSysExtVideoDevice::DrawInfoAlloc: call back function is null."),
              std::string::npos);
    device->ResetCallbacks();

    // Messages 0 and 1 ask the user to draw; others do not.
    QVCountingDrawProc user;
    CQVSysExtVideoDevice::OnMessage(3, &user, 0);
    CQVSysExtVideoDevice::OnMessage(3, &user, 1);
    CQVSysExtVideoDevice::OnMessage(3, &user, 2);
    // The message with value 2 is not counted, and last holds the first argument, 3.
    EXPECT_EQ(user.count.load(), 2);
    EXPECT_EQ(user.last.load(), 3u);
}

} // namespace
