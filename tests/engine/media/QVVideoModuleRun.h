// The video module end to end in one process, shared by the headless test
// and the one under a private Xvfb: a sending instance on the by-hand
// pattern camera (mode 2, VP8 at the default 512 kbit/s) whose frames are
// read and written into a receiving instance with 5% loss and swapped
// pairs; after a loss nothing decodes until a key frame, and every picture
// shown in the receiver's window matches the camera's picture of the same
// frame (found by the counter the pattern writes) at 28 dB or more.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "CQVCameraPattern.h"
#include "CQVExtVideo.h"
#include "CQVSysCommon.h"
#include "IQVExtProc.h"
#include "QVTestPictures.h"
#include "QVTestWait.h"
#include "qvOsGui.h"
#include "qvTimer.h"

// Reads a window's width x height client pixels (0x00RRGGBB, rows top first).
using QVVideoRunReader =
    std::function<bool(QVOsWnd wnd, uint32_t width, uint32_t height, std::vector<uint32_t>* px)>;

class QVVideoRunSys : public CQVSysCommon {
public:
    CQVSysCommonNative& Native() { return m_native; }
};

// The newest data event per handle.
class QVVideoRunSink : public IQVExtProc {
public:
    int OnExtEvent(uint32_t hExt, uint32_t, uint32_t type, uint32_t param) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (type == 2 && hExt < 64)
            m_last[hExt] = std::max(m_last[hExt], param);
        return 1;
    }
    uint32_t Last(uint32_t hExt)
    {
        std::lock_guard<std::mutex> g(m_lock);
        return hExt < 64 ? m_last[hExt] : 0;
    }

private:
    std::mutex m_lock;
    uint32_t m_last[64] = {};
};

// The pattern's frame counter and tick from an RGB picture (top row first,
// 0x00RRGGBB), as the camera wrote them in rows 8 to 15.
inline void ReadStamp(const std::vector<uint32_t>& px, uint32_t width, uint32_t* counter,
                      uint32_t* tick)
{
    *counter = *tick = 0;
    for (uint32_t bit = 0; bit < 64; ++bit) {
        const uint32_t p = px[12 * width + bit * 4 + 2];
        const uint32_t lum = ((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF);
        uint32_t& word = bit < 32 ? *counter : *tick;
        word = word << 1 | (lum > 384 ? 1 : 0);
    }
}

// The camera's picture of a counter and tick as R, G, B rows, top row first.
inline std::vector<uint8_t> PatternRGB(uint32_t w, uint32_t h, uint32_t counter, uint32_t tick)
{
    std::vector<uint8_t> bottomUp(size_t(w) * h * 3), rgb(bottomUp.size());
    CQVCameraPattern::Paint(bottomUp.data(), w, h, counter, tick);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* s = &bottomUp[(size_t(h - 1 - y) * w + x) * 3];
            uint8_t* d = &rgb[(size_t(y) * w + x) * 3];
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
        }
    return rgb;
}

inline std::vector<uint8_t> SurfaceRGB(const std::vector<uint32_t>& px)
{
    std::vector<uint8_t> rgb(px.size() * 3);
    for (size_t i = 0; i < px.size(); ++i) {
        rgb[i * 3] = uint8_t(px[i] >> 16);
        rgb[i * 3 + 1] = uint8_t(px[i] >> 8);
        rgb[i * 3 + 2] = uint8_t(px[i]);
    }
    return rgb;
}

inline void qvTestVideoSendReceive(const QVVideoRunReader& read)
{
    constexpr uint32_t kW = 320, kH = 240;
    QVVideoRunSys sys;
    ASSERT_EQ(qvTimerInit(128), 1);
    ASSERT_EQ(sys.Initialize(), 1);
    CQVCameraPattern camera(CQVCameraPattern::Clock::Manual, 40);
    sys.Native().SetBackends(nullptr, &camera);
    QVVideoRunSink sink;
    CQVExtVideo* module = new CQVExtVideo();
    ASSERT_EQ(module->OnInitialize(&sys, &sink, 1), 1);
    QVOsWndCreate c;
    c.style = QV_WS_VISIBLE;
    c.x = 40;
    c.y = 30;
    c.width = kW;
    c.height = kH;
    c.title = "video";
    const QVOsWnd native = qvOsGuiCreate(c);
    ASSERT_NE(native, 0u);
    qvOsGuiPump();
    const uint32_t hWnd = sys.WndAdd(native, 0);
    void *send = nullptr, *recv = nullptr;
    ASSERT_EQ(module->OnOpen(&send, "", "(Option){(Direct){1}(Code){2}(Mode){2}}", 0, 21, nullptr),
              1);
    const std::string recvOpt = "(Option){(Direct){2}(Code){2}(Mode){2}(Flag){2}(Wnd){(Handle){" +
        std::to_string(hWnd) + "}(SizeX){320}(SizeY){240}}}";
    ASSERT_EQ(module->OnOpen(&recv, "", recvOpt.c_str(), 0, 22, nullptr), 1);
    auto Info = [&](void* inst) {
        QVVideoInstanceInfo i{};
        EXPECT_EQ(module->InstanceInfo(inst, &i), 1);
        return i;
    };
    auto Drained = [&](void* inst) {
        return qvTestWaitUntil([&] { return Info(inst).pending == 0; });
    };
    auto Frame = [&](uint32_t hExt, uint32_t seq) {
        camera.Deliver(1);
        return qvTestWaitUntil([&] { return sink.Last(hExt) >= seq; });
    };
    auto Read = [&](void* inst, uint32_t seq, QVExtVideoFrame* f, std::vector<uint8_t>& b) {
        b.resize(1 << 20);
        *f = QVExtVideoFrame{};
        f->data = b.data();
        f->size = uint32_t(b.size());
        uint32_t size = sizeof(*f);
        return module->OnRead(inst, 0, f, &size, seq);
    };
    uint32_t states[32], mode = 32, device = 0;
    ASSERT_TRUE(qvTestWaitUntil([&] {
        module->CameraModes(0xFFFF, states, &mode, &device);
        return device != 0;
    }));
    std::vector<uint8_t> buf;
    QVExtVideoFrame f;
    std::vector<QVExtVideoFrame> held;
    std::vector<std::vector<uint8_t>> heldBytes;
    uint32_t drawnChecked = 0, lost = 0, gapsHeld = 0;
    double worst = 100;
    constexpr uint32_t kFrames = 60;
    bool broken = false; // a frame went missing and no key frame came yet
    uint32_t keyAskAt = 0;
    for (uint32_t n = 1; n <= kFrames; ++n) {
        ASSERT_TRUE(Frame(21, n));
        ASSERT_EQ(Read(send, n, &f, buf), 2);
        std::vector<uint8_t> bytes(buf.begin(), buf.begin() + f.size);
        f.data = bytes.data();
        // 5% loss (every 20th frame) and a swapped pair now and then.
        if (n % 20 == 7) {
            ++lost;
            broken = true;
            keyAskAt = n + 3;
            continue;
        }
        auto write = [&](QVExtVideoFrame fr, std::vector<uint8_t>& data) {
            fr.data = data.data();
            uint32_t size = sizeof(fr);
            EXPECT_EQ(module->OnWrite(recv, 0, &fr, &size, fr.sequence), 3);
        };
        if (n % 15 == 3) {
            held.push_back(f);
            heldBytes.push_back(bytes);
            continue;
        }
        const uint32_t before = Info(recv).lastSeq;
        write(f, bytes);
        ASSERT_TRUE(Drained(recv));
        for (size_t i = 0; i < held.size(); ++i)
            write(held[i], heldBytes[i]);
        const bool swapped = !held.empty();
        held.clear();
        heldBytes.clear();
        ASSERT_TRUE(Drained(recv));
        const uint32_t after = Info(recv).lastSeq;
        if (f.key)
            broken = false;
        if (broken) {
            EXPECT_EQ(after, before) << "nothing decodes before the next key frame, seq " << n;
            ++gapsHeld;
        } else if (after != n && !swapped) {
            ADD_FAILURE() << "frame " << n << " in order was not decoded";
        } else if (after != n) {
            broken = true;
            keyAskAt = n + 3;
        }
        if (broken && n >= keyAskAt) { // a receiver asks for a key frame after a while
            EXPECT_EQ(module->OnCtrl(send, 17, nullptr, 0, nullptr, nullptr), 1);
        }
        // Check the picture in the window once it shows this frame (from the
        // second on: the first draw blackens the window before it draws, and
        // a black counter reads as frame 0). A read can catch the window
        // while the frame is put (its stamp's rows new, the rest not yet),
        // so it is read again until the whole picture is there, within the
        // wait's bound.
        if (after == n && n >= 2) {
            std::vector<uint32_t> px(size_t(kW) * kH);
            double psnr = 0;
            const bool shown = qvTestWaitUntil([&] {
                if (!read(native, kW, kH, &px))
                    return false;
                uint32_t counter = 0, tick = 0;
                ReadStamp(px, kW, &counter, &tick);
                if (counter != n - 1)
                    return false;
                const std::vector<uint8_t> want = PatternRGB(kW, kH, counter, tick);
                const std::vector<uint8_t> got = SurfaceRGB(px);
                psnr = qvTestPsnrBytes(want.data(), got.data(), want.size());
                return psnr >= 28.0;
            });
            worst = std::min(worst, psnr);
            ASSERT_TRUE(shown) << "frame " << n << ", last read at " << psnr << " dB";
            ++drawnChecked;
        }
    }
    EXPECT_GE(lost, 2u);
    EXPECT_GE(gapsHeld, 1u);
    EXPECT_GE(drawnChecked, kFrames / 2);
    EXPECT_GE(worst, 28.0);
    std::printf("drawn %u frames, worst PSNR %.2f dB\n", drawnChecked, worst);
    module->OnClose(recv, 0);
    module->OnClose(send, 0);
    module->Release();
    qvOsGuiDestroy(native);
    sys.Clean();
    qvTimerClean();
}
