// The screen module and its viewer window on the headless window layer: the
// block step over hand-made frames (still screen, refresh, size change,
// packing limits, partial edge blocks, incompressible blocks), images read
// by number, the capture thread on a hand-driven clock over the painted
// framebuffer, viewers rebuilding the screen in their own window and in a
// page window, the window's edge cases, input records both ways, and
// malformed images from a peer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "CQVExtScreen.h"
#include "CQVExtScreenCap.h"
#include "CQVExtScreenWnd.h"
#include "CQVSysCommon.h"
#include "IQVExtProc.h"
#include "QVExtEventLog.h"
#include "QVTestWait.h"
#include "qvOsGui.h"
#include "qvOsTicker.h"

namespace {

using EventLog = QVExtEventLog;

uint32_t U16(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}
uint32_t U32(const uint8_t* p)
{
    return U16(p) | U16(p + 2) << 16;
}

struct Block {
    uint32_t x, y, w, h, dataLen, recLen;
    std::vector<uint8_t> data;
};

struct Image {
    uint32_t width = 0, height = 0, bpp = 0, end = 0, rawLength = 0;
    std::vector<uint8_t> bytes; // as read, header included
    std::vector<Block> blocks;
};

// Reads image `number` and unpacks its header and block records.
bool ReadImage(IQVExt* ext, void* inst, uint32_t number, Image* out)
{
    std::vector<uint8_t> buf(40000);
    uint32_t size = uint32_t(buf.size());
    if (ext->OnRead(inst, 0, buf.data(), &size, number) != 3)
        return false;
    buf.resize(size);
    out->bytes = buf;
    out->width = U16(&buf[0]);
    out->height = U16(&buf[2]);
    out->bpp = U16(&buf[4]);
    out->end = U16(&buf[6]);
    out->rawLength = U32(&buf[8]);
    std::vector<uint8_t> raw(32768);
    uLongf got = raw.size();
    if (uncompress(raw.data(), &got, &buf[12], size - 12) != Z_OK || got != out->rawLength)
        return false;
    out->blocks.clear();
    for (uint32_t at = 0; at < got;) {
        const uint8_t* r = &raw[at];
        Block b{U16(r), U16(r + 2), U16(r + 4), U16(r + 6), U16(r + 8), U16(r + 10), {}};
        b.data.assign(r + 12, r + 12 + b.dataLen);
        out->blocks.push_back(b);
        if (b.recLen == 0)
            return false;
        at += b.recLen;
    }
    return true;
}

// A bottom-up frame as the capture delivers it (rows padded to 4 bytes in
// colour, unpadded grey).
struct Frame {
    uint32_t width, height, bpp, stride;
    std::vector<uint8_t> bytes;
    Frame(uint32_t w, uint32_t h, uint32_t b)
        : width(w),
          height(h),
          bpp(b),
          stride(b == 3 ? ((w * 3 + 3) & ~3u) : w),
          bytes(size_t(stride) * h, 0)
    {
    }
    uint8_t* Px(uint32_t x, uint32_t yTop)
    {
        return &bytes[size_t(height - 1 - yTop) * stride + size_t(x) * bpp];
    }
    void Random(uint32_t seed, uint32_t modulo = 256)
    {
        std::mt19937 rng(seed);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width * bpp; ++x)
                Px(0, y)[x] = uint8_t(rng() % modulo);
    }
    void Step(CQVExtScreen* m) { m->FrameStep(bytes.data(), bpp, width, height, stride); }
};

// One module with its sink, initialised; released at the end.
struct Module {
    EventLog events;
    CQVExtScreen* ext = new CQVExtScreen();
    explicit Module(IQVSys* sys = nullptr) { EXPECT_EQ(ext->OnInitialize(sys, &events, 32767), 1); }
    ~Module() { ext->Release(); }
    void* Open(const std::string& option, uint32_t handle = 0x10001, const char* name = "screen")
    {
        void* inst = nullptr;
        return ext->OnOpen(&inst, name, ("(Option){" + option + "}").c_str(), 0, handle, nullptr)
            ? inst
            : nullptr;
    }
    // Images made since `after`, read in order.
    std::vector<Image> ImagesAfter(uint32_t after, void* inst = nullptr)
    {
        std::vector<Image> out;
        for (uint32_t n = after + 1; n <= ext->LastImageNumber(); ++n) {
            Image image;
            EXPECT_TRUE(ReadImage(ext, inst, n, &image)) << n;
            out.push_back(image);
        }
        return out;
    }
};

size_t BlockCount(const std::vector<Image>& images)
{
    size_t n = 0;
    for (const Image& i : images)
        n += i.blocks.size();
    return n;
}

class ScreenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::Headless)); }
    static void TearDownTestSuite() { qvOsGuiShutdown(); }
    void SetUp() override { ASSERT_EQ(qvOsGuiHeadlessSetScreen(1024, 768), 1); }
};

// Pumps the calling thread's window messages until none is left.
void Pump()
{
    for (int i = 0; i < 100 && qvOsGuiPump() > 0; ++i) { }
}

TEST_F(ScreenTest, StillScreenRefreshAndSizeChange)
{
    for (uint32_t bpp : {3u, 1u}) {
        Module m;
        Frame f(64, 48, bpp); // 4 x 3 blocks
        // Colour: two blocks stay all zero and are not sent by a refresh.
        for (uint32_t y = 16; y < 48; ++y)
            for (uint32_t x = 0; x < 64; ++x)
                std::memset(f.Px(x, y), int(3 + (x + y) % 20), bpp);
        f.Step(m.ext);
        std::vector<Image> images = m.ImagesAfter(0);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].end, 1u);
        EXPECT_EQ(BlockCount(images), 8u) << bpp; // the zero top row is not new
        f.Step(m.ext);
        EXPECT_EQ(m.ext->LastImageNumber(), 1u) << "a still screen sends nothing";
        // One changed pixel sends its block only.
        f.Px(20, 40)[0] ^= 0x1F;
        f.Step(m.ext);
        images = m.ImagesAfter(1);
        ASSERT_EQ(images.size(), 1u);
        ASSERT_EQ(images[0].blocks.size(), 1u);
        EXPECT_EQ(images[0].blocks[0].x, 16u);
        EXPECT_EQ(images[0].blocks[0].y, 32u);
        // Refresh: every block that is not all zero (here every block).
        uint32_t zero = 0;
        EXPECT_EQ(m.ext->OnCtrl(nullptr, 7, nullptr, 0, nullptr, &zero), 1);
        f.Step(m.ext);
        images = m.ImagesAfter(2);
        EXPECT_EQ(BlockCount(images), 8u);
        // A new size: the whole screen again, with the new size in the header.
        Frame g(80, 48, bpp);
        g.Random(7);
        g.Step(m.ext);
        images = m.ImagesAfter(3);
        ASSERT_FALSE(images.empty());
        EXPECT_EQ(images[0].width, 80u);
        EXPECT_EQ(images[0].height, 48u);
        EXPECT_EQ(images[0].bpp, bpp);
        EXPECT_EQ(BlockCount(images), 15u);
    }
}

TEST_F(ScreenTest, GreyRefreshSendsEveryBlock)
{
    // Real grey pixels are never 0, so a refresh of a black screen sends it
    // all; in colour a black screen sends nothing.
    Module m;
    void* cap = nullptr;
    m.ext->CaptureScreen(1);
    const uint32_t first = m.ext->LastImageNumber();
    EXPECT_EQ(BlockCount(m.ImagesAfter(0, cap)), 64u * 48u);
    m.ext->OnCtrl(cap, 7, nullptr, 0, nullptr, nullptr);
    m.ext->CaptureScreen(1);
    EXPECT_EQ(BlockCount(m.ImagesAfter(first, cap)), 64u * 48u);
    Module colour;
    colour.ext->CaptureScreen(0);
    EXPECT_EQ(colour.ext->LastImageNumber(), 0u);
}

TEST_F(ScreenTest, PackingLimitsAndPartialBlocks)
{
    // Full blocks: 42 colour (32760 bytes of records) or 122 grey (32696)
    // per image; incompressible colour blocks are sent all the same.
    const struct {
        uint32_t bpp, perImage, raw, modulo;
    } cases[] = {{3, 42, 32760, 256}, {1, 122, 32696, 32}};
    for (const auto& c : cases) {
        Module m;
        Frame f(320, 160, c.bpp); // 200 blocks
        f.Random(c.bpp, c.modulo);
        f.Step(m.ext);
        const std::vector<Image> images = m.ImagesAfter(0);
        ASSERT_EQ(BlockCount(images), 200u) << c.bpp;
        ASSERT_GE(images.size(), 2u);
        EXPECT_EQ(images[0].blocks.size(), c.perImage);
        EXPECT_EQ(images[0].rawLength, c.raw);
        EXPECT_EQ(images[0].end, 0u);
        EXPECT_EQ(images.back().end, 1u);
    }
    // 1000 x 700: the right column is 8 wide, the top row 12 high at y = 0.
    Module m;
    Frame f(1000, 700, 1);
    f.Random(3, 32);
    f.Step(m.ext);
    const std::vector<Image> images = m.ImagesAfter(0);
    ASSERT_EQ(BlockCount(images), 63u * 44u);
    uint32_t right = 0, top = 0;
    for (const Image& i : images)
        for (const Block& b : i.blocks) {
            EXPECT_EQ(b.w, b.x == 992 ? 8u : 16u);
            EXPECT_EQ(b.h, b.y == 0 ? 12u : 16u);
            EXPECT_EQ(b.recLen, (12 + b.dataLen + 3) & ~3u);
            EXPECT_TRUE(b.y == 0 || (700 - b.y) % 16 == 0) << b.y;
            right += b.x == 992;
            top += b.y == 0;
        }
    EXPECT_EQ(right, 44u);
    EXPECT_EQ(top, 63u);
    // The bottom-left block's first data row is the screen's bottom row.
    const Block& first = images[0].blocks[0];
    EXPECT_EQ(first.y, 684u);
    EXPECT_EQ(std::memcmp(first.data.data(), f.Px(0, 699), 16), 0);
}

TEST_F(ScreenTest, ReadsByNumber)
{
    Module m;
    Frame f(320, 160, 3);
    f.Random(11);
    f.Step(m.ext);
    ASSERT_GE(m.ext->LastImageNumber(), 3u);
    std::vector<uint8_t> buf(40000);
    uint32_t size = uint32_t(buf.size());
    ASSERT_EQ(m.ext->OnRead(nullptr, 0, buf.data(), &size, 2), 3);
    const uint32_t length = size;
    // The buffer must be larger than the image: exactly its size is refused.
    size = length;
    EXPECT_EQ(m.ext->OnRead(nullptr, 0, buf.data(), &size, 2), 0);
    size = length + 1;
    EXPECT_EQ(m.ext->OnRead(nullptr, 0, buf.data(), &size, 2), 3);
    EXPECT_EQ(size, length);
    // Reading 2 recycled 1; 2 stays until a higher number is read.
    size = uint32_t(buf.size());
    EXPECT_EQ(m.ext->OnRead(nullptr, 0, buf.data(), &size, 1), 0);
    size = uint32_t(buf.size());
    EXPECT_EQ(m.ext->OnRead(nullptr, 0, buf.data(), &size, 3), 3);
    size = uint32_t(buf.size());
    EXPECT_EQ(m.ext->OnRead(nullptr, 0, buf.data(), &size, 2), 0);
    size = uint32_t(buf.size());
    EXPECT_EQ(m.ext->OnRead(nullptr, 0, buf.data(), &size, 99), 0);
}

TEST_F(ScreenTest, CaptureThreadOnAHandDrivenClock)
{
    CQVOsManualTicker ticker;
    Module m;
    m.ext->SetTicker(&ticker);
    EXPECT_EQ(m.Open("(Direct){2}"), nullptr);
    void* cap = m.Open("(Direct){0}(Mode){0}", 0x20001);
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(m.Open("(Direct){0}"), nullptr) << "one capture instance at a time";
    auto pass = [&] {
        const uint64_t before = m.ext->CapturePasses();
        ticker.Advance(CQVExtScreenCap::kPeriodMs);
        return qvTestWaitUntil([&] { return m.ext->CapturePasses() > before; });
    };
    ASSERT_EQ(qvOsGuiHeadlessSetScreen(96, 64), 1);
    ASSERT_EQ(qvOsGuiHeadlessPaintScreen(QVOsRect{0, 0, 96, 64}, 0x204060), 1);
    ASSERT_EQ(qvOsGuiHeadlessPaintScreen(QVOsRect{10, 10, 40, 30}, 0xFF8000), 1);
    ASSERT_TRUE(pass());
    std::vector<EventLog::Event> events = m.events.Take();
    ASSERT_FALSE(events.empty());
    for (const EventLog::Event& e : events) {
        EXPECT_EQ(e.hExt, 0x20001u);
        EXPECT_EQ(e.type, uint32_t(QV_SCREEN_EV_Image));
    }
    Image image;
    ASSERT_TRUE(ReadImage(m.ext, cap, events[0].param, &image));
    EXPECT_EQ(image.width, 96u);
    EXPECT_EQ(image.blocks.size(), 24u);
    ASSERT_TRUE(pass());
    EXPECT_TRUE(m.events.Take().empty()) << "a still screen sends nothing";
    ASSERT_EQ(qvOsGuiHeadlessPaintScreen(QVOsRect{80, 0, 81, 1}, 0xFFFFFF), 1);
    ASSERT_TRUE(pass());
    events = m.events.Take();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(ReadImage(m.ext, cap, events[0].param, &image));
    ASSERT_EQ(image.blocks.size(), 1u);
    EXPECT_EQ(image.blocks[0].x, 80u);
    EXPECT_EQ(image.blocks[0].y, 0u);
    // Closed, the next capture instance is accepted with its own mode.
    m.ext->OnClose(cap, 0);
    cap = m.Open("(Direct){0}(Mode){1}", 0x30001);
    ASSERT_NE(cap, nullptr);
    ASSERT_TRUE(pass());
    events = m.events.Take();
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(ReadImage(m.ext, cap, events[0].param, &image));
    EXPECT_EQ(image.bpp, 1u);
    EXPECT_EQ(events[0].hExt, 0x30001u);
    m.ext->OnClose(cap, 0);
}

// Feeds every image made since `after` by the sharer to a viewer.
void Feed(Module& sharer, uint32_t after, Module& viewer, void* inst)
{
    for (const Image& image : sharer.ImagesAfter(after)) {
        std::vector<uint8_t> bytes = image.bytes;
        uint32_t size = uint32_t(bytes.size());
        ASSERT_EQ(viewer.ext->OnWrite(inst, 0, bytes.data(), &size, 0), 3);
    }
    Pump();
}

// The viewer's memory image against the frame (grey expanded x 8.8).
void ExpectRebuilt(CQVExtScreenWnd* wnd, Frame& f)
{
    ASSERT_EQ(wnd->ImageWidth(), f.width);
    ASSERT_EQ(wnd->ImageHeight(), f.height);
    const std::vector<uint32_t>& img = wnd->Image();
    ASSERT_EQ(img.size(), size_t(f.width) * f.height);
    size_t wrong = 0;
    for (uint32_t y = 0; y < f.height; ++y)
        for (uint32_t x = 0; x < f.width; ++x) {
            const uint8_t* p = f.Px(x, y);
            uint32_t want = 0;
            if (f.bpp == 3) {
                want = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
            } else {
                const uint32_t v = std::min(255u, uint32_t(p[0]) * 88 / 10);
                want = v | v << 8 | v << 16;
            }
            wrong += (img[size_t(y) * f.width + x] & 0xFFFFFF) != want;
        }
    EXPECT_EQ(wrong, 0u);
}

// A page's host window: its procedure hands every message to the system
// object's dispatch, as the hosts do.
CQVSysCommon* g_sys = nullptr;
uint32_t g_hostHandle = 0;
intptr_t HostProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    QVSysWndMsg msg{message, wParam, lParam, 0};
    if (g_sys && g_hostHandle)
        g_sys->WndDispatch(g_hostHandle, &msg);
    return qvOsGuiDefProc(wnd, message, wParam, lParam);
}

TEST_F(ScreenTest, ViewersRebuildTheScreen)
{
    CQVSysCommon sys;
    QVOsWndCreate create;
    create.style = QV_WS_VISIBLE;
    create.width = 300;
    create.height = 200;
    create.proc = &HostProc;
    const QVOsWnd host = qvOsGuiCreate(create);
    ASSERT_NE(host, 0u);
    g_sys = &sys;
    g_hostHandle = sys.WndAdd(host, 0);
    ASSERT_NE(g_hostHandle, 0u);
    for (uint32_t bpp : {3u, 1u}) {
        for (bool page : {false, true}) {
            Module sharer;
            Module viewer(&sys);
            void* inst = viewer.Open(page ? "(Direct){1}(Wnd){(Handle){" +
                                             std::to_string(g_hostHandle) + "}}"
                                          : "(Direct){1}");
            ASSERT_NE(inst, nullptr);
            CQVExtScreenWnd* wnd = CQVExtScreen::ViewerWindow(inst);
            EXPECT_EQ(wnd->Native() == host, page);
            Frame f(200, 120, bpp);
            f.Random(bpp + page, bpp == 3 ? 256 : 32);
            f.Step(sharer.ext);
            Feed(sharer, 0, viewer, inst);
            ExpectRebuilt(wnd, f);
            // A change arrives as its blocks only and lands in place.
            const uint32_t last = sharer.ext->LastImageNumber();
            for (uint32_t x = 30; x < 70; ++x)
                f.Px(x, 100)[0] ^= 0x0F;
            f.Step(sharer.ext);
            Feed(sharer, last, viewer, inst);
            ExpectRebuilt(wnd, f);
            // The window shows the memory image from its origin.
            uint32_t px = 0;
            ASSERT_EQ(qvOsGuiReadSurface(wnd->Native(), 5, 7, 1, 1, &px), 1);
            EXPECT_EQ(px & 0xFFFFFF, wnd->Image()[7 * 200 + 5] & 0xFFFFFF);
            viewer.ext->OnClose(inst, 0);
            EXPECT_EQ(wnd == nullptr, false);
        }
    }
    // Closed from the owning thread, the page window stays and has no hook.
    IQVSysWndProc* proc = nullptr;
    uintptr_t param = 0;
    sys.WndGetProc(g_hostHandle, &proc, &param);
    EXPECT_EQ(proc, nullptr);
    EXPECT_EQ(qvOsGuiIsWindow(host), 1);
    g_hostHandle = 0;
    g_sys = nullptr;
    qvOsGuiDestroy(host);
}

// Writes one image of `width` x `height` holding one block of colour c at
// (x, y).
void WriteBlock(Module& viewer, void* inst, uint32_t width, uint32_t height, uint32_t x, uint32_t y,
                uint8_t c)
{
    Frame f(width, height, 3);
    for (uint32_t r = 0; r < 16 && y + r < height; ++r)
        for (uint32_t k = 0; k < 16 && x + k < width; ++k)
            std::memset(f.Px(x + k, y + r), c, 3);
    Module sharer;
    f.Step(sharer.ext);
    Feed(sharer, 0, viewer, inst);
}

TEST_F(ScreenTest, ViewerWindowSizesScrollsAndReports)
{
    Module viewer;
    void* inst = viewer.Open("(Direct){1}", 0x40001);
    ASSERT_NE(inst, nullptr);
    CQVExtScreenWnd* wnd = CQVExtScreen::ViewerWindow(inst);
    const QVOsWnd w = wnd->Native();
    QVOsRect client{};
    ASSERT_EQ(qvOsGuiClientRect(w, &client), 1);
    EXPECT_EQ(client.right, 1024); // the work area
    EXPECT_EQ(client.bottom, 768);
    // A smaller image shrinks the window to fit it.
    WriteBlock(viewer, inst, 200, 100, 0, 0, 0x40);
    EXPECT_EQ(wnd->ImageGeneration(), 1u);
    EXPECT_TRUE(wnd->MenuAdded());
    ASSERT_EQ(qvOsGuiClientRect(w, &client), 1);
    EXPECT_EQ(client.right, 200);
    EXPECT_EQ(client.bottom, 100);
    // The same size keeps the memory image; a new one re-creates it black.
    WriteBlock(viewer, inst, 200, 100, 16, 0, 0x50);
    EXPECT_EQ(wnd->ImageGeneration(), 1u);
    EXPECT_EQ(wnd->Image()[0] & 0xFFFFFF, 0x404040u);
    WriteBlock(viewer, inst, 2000, 1000, 32, 0, 0x60);
    EXPECT_EQ(wnd->ImageGeneration(), 2u);
    EXPECT_EQ(wnd->Image()[0], 0u);
    EXPECT_EQ(wnd->Image()[32] & 0xFFFFFF, 0x606060u);
    // Larger than the work area: kept within it, with scroll bars whose
    // page is the client size.
    ASSERT_EQ(qvOsGuiClientRect(w, &client), 1);
    EXPECT_LE(client.bottom, 768);
    EXPECT_EQ(wnd->VScroll().max, 999);
    EXPECT_EQ(wnd->VScroll().page, uint32_t(client.bottom));
    EXPECT_EQ(wnd->HScroll().max, 1999);
    EXPECT_EQ(wnd->HScroll().page, uint32_t(client.right));
    qvOsGuiSend(w, QV_SCREEN_WM_HSCROLL, QV_SB_THUMBTRACK | 100 << 16, 0);
    qvOsGuiSend(w, QV_SCREEN_WM_VSCROLL, QV_SB_LINEDOWN, 0);
    qvOsGuiSend(w, QV_SCREEN_WM_VSCROLL, QV_SB_THUMBTRACK | 34 << 16, 0);
    qvOsGuiSend(w, QV_SCREEN_WM_VSCROLL, QV_SB_LINEDOWN, 0);
    EXPECT_EQ(wnd->HScroll().pos, 100);
    EXPECT_EQ(wnd->VScroll().pos, 50);
    Pump();
    uint32_t px = 0;
    ASSERT_EQ(qvOsGuiReadSurface(w, 0, 0, 1, 1, &px), 1); // image (100, 50)
    EXPECT_EQ(px & 0xFFFFFF, 0u);
    // The layer draws both bars over the 200 x 100 client's edges; a press
    // below the vertical thumb pages down, a drag of the horizontal thumb
    // tracks it.
    ASSERT_EQ(client.right, 200);
    ASSERT_EQ(qvOsGuiReadSurface(w, 196, 60, 1, 1, &px), 1);
    EXPECT_EQ(px & 0xFFFFFF, 0xD8D8D8u) << "the vertical track";
    ASSERT_EQ(qvOsGuiReadSurface(w, 14, 96, 1, 1, &px), 1);
    EXPECT_EQ(px & 0xFFFFFF, 0x808080u) << "the horizontal thumb";
    qvOsGuiSend(w, QV_WM_LBUTTONDOWN, QV_MK_LBUTTON, qvOsGuiMakeLParam(195, 80));
    qvOsGuiSend(w, QV_WM_LBUTTONUP, 0, qvOsGuiMakeLParam(195, 80));
    EXPECT_EQ(wnd->VScroll().pos, 150);
    qvOsGuiSend(w, QV_WM_LBUTTONDOWN, QV_MK_LBUTTON, qvOsGuiMakeLParam(12, 96));
    qvOsGuiSend(w, QV_WM_MOUSEMOVE, QV_MK_LBUTTON, qvOsGuiMakeLParam(98, 96));
    qvOsGuiSend(w, QV_WM_LBUTTONUP, 0, qvOsGuiMakeLParam(98, 96));
    EXPECT_EQ(wnd->HScroll().pos, 95 * 1801 / 173);
    qvOsGuiSend(w, QV_SCREEN_WM_HSCROLL, QV_SB_THUMBTRACK | 100 << 16, 0);
    qvOsGuiSend(w, QV_SCREEN_WM_VSCROLL, QV_SB_THUMBTRACK | 50 << 16, 0);

    // Control off: nothing is reported.
    qvOsGuiSend(w, QV_WM_LBUTTONDOWN, QV_MK_LBUTTON, qvOsGuiMakeLParam(10, 20));
    qvOsGuiSend(w, QV_WM_KEYDOWN, 65, 1);
    EXPECT_EQ(viewer.events.Count(QV_SCREEN_EV_Mouse) + viewer.events.Count(QV_SCREEN_EV_Key), 0u);
    // Item 257 switches control on with its check mark.
    qvOsGuiSend(w, QV_SCREEN_WM_SYSCOMMAND, QV_SCREEN_MENU_Control, 0);
    EXPECT_TRUE(wnd->ControlOn());
    EXPECT_TRUE(wnd->ControlChecked());
    struct MouseCase {
        uint32_t message;
        uintptr_t wParam;
        uint8_t action, button, modifiers;
    };
    const MouseCase cases[] = {
        {QV_WM_LBUTTONDOWN, QV_MK_LBUTTON, 1, 1, 0},
        {QV_WM_RBUTTONUP, QV_MK_CONTROL, 2, 3, 1},
        {QV_WM_MBUTTONDOWN, QV_MK_SHIFT | QV_MK_CONTROL, 1, 2, 3},
        {QV_WM_MOUSEMOVE, QV_MK_MBUTTON | QV_MK_RBUTTON, 3, 2, 0},
        {QV_WM_MOUSEMOVE, 0, 3, 0, 0},
        {QV_WM_MOUSEWHEEL, uintptr_t(uint16_t(120)) << 16, 4, 4, 0},
        {QV_WM_MOUSEWHEEL, uintptr_t(uint16_t(-120)) << 16, 5, 4, 0},
        {QV_WM_MOUSEWHEEL, uintptr_t(uint16_t(240)) << 16, 0, 4, 0},
        {QV_WM_MOUSEWHEEL, uintptr_t(uint16_t(-60)) << 16, 0, 4, 0},
    };
    for (const MouseCase& c : cases) {
        qvOsGuiSend(w, c.message, c.wParam, qvOsGuiMakeLParam(10, 20));
        QVScreenMouse m{};
        uint32_t size = 8;
        ASSERT_EQ(viewer.ext->OnCtrl(inst, 0, nullptr, 0, &m, &size), 1) << c.message;
        EXPECT_EQ(m.x, 110);
        EXPECT_EQ(m.y, 70);
        EXPECT_EQ(m.action, c.action) << c.message;
        EXPECT_EQ(m.button, c.button) << c.message;
        EXPECT_EQ(m.modifiers, c.modifiers) << c.message;
    }
    qvOsGuiSend(w, QV_WM_KEYUP, 0x2E, intptr_t(0xC1000003u));
    QVScreenKey k{};
    uint32_t size = 8;
    ASSERT_EQ(viewer.ext->OnCtrl(inst, 2, nullptr, 0, &k, &size), 1);
    EXPECT_EQ(k.virtualKey, 0x2Eu);
    EXPECT_EQ(k.repeat, 3);
    EXPECT_EQ(k.action, 2);
    EXPECT_EQ(k.extended, 1);
    EXPECT_EQ(viewer.ext->OnCtrl(inst, 2, nullptr, 0, &k, &size), 0);
    EXPECT_EQ(viewer.events.Count(QV_SCREEN_EV_Mouse), std::size(cases));
    EXPECT_EQ(viewer.events.Count(QV_SCREEN_EV_Key), 1u);
    // 257 again: off, check mark cleared.
    qvOsGuiSend(w, QV_SCREEN_WM_SYSCOMMAND, QV_SCREEN_MENU_Control, 0);
    EXPECT_FALSE(wnd->ControlOn());
    EXPECT_FALSE(wnd->ControlChecked());
    viewer.events.Take();
    qvOsGuiSend(w, QV_WM_LBUTTONDOWN, 0, 0);
    EXPECT_EQ(viewer.events.Count(QV_SCREEN_EV_Mouse), 0u);
    // Shift+F10 opens the system menu as a popup; a click on the first item
    // switches control on; the Menu key opens it again with the check mark;
    // Escape closes it. The menu's keys are never reported.
    qvOsGuiSend(w, QV_WM_KEYDOWN, 0x10, 1);
    qvOsGuiSend(w, QV_WM_KEYDOWN, 0x79, 1);
    qvOsGuiSend(w, QV_WM_KEYUP, 0x79, intptr_t(0xC0000001u));
    qvOsGuiSend(w, QV_WM_KEYUP, 0x10, intptr_t(0xC0000001u));
    QVOsWnd popup = wnd->Popup();
    ASSERT_NE(popup, 0u);
    Pump();
    qvOsGuiSend(popup, QV_WM_LBUTTONUP, 0, qvOsGuiMakeLParam(60, 12));
    EXPECT_EQ(qvOsGuiIsWindow(popup), 0);
    Pump();
    EXPECT_TRUE(wnd->ControlChecked());
    EXPECT_TRUE(wnd->ControlOn());
    qvOsGuiSend(w, QV_WM_KEYDOWN, 0x5D, 1);
    popup = wnd->Popup();
    ASSERT_NE(popup, 0u);
    Pump();
    std::vector<uint32_t> mark(28 * 24);
    ASSERT_EQ(qvOsGuiReadSurface(popup, 0, 0, 28, 24, mark.data()), 1);
    EXPECT_TRUE(std::any_of(mark.begin(), mark.end(), [](uint32_t p) { return (p & 0xFF) < 0x80; }))
        << "the check mark";
    qvOsGuiSend(popup, QV_WM_KEYDOWN, 0x1B, 1);
    EXPECT_EQ(qvOsGuiIsWindow(popup), 0);
    EXPECT_EQ(viewer.events.Count(QV_SCREEN_EV_Key), 0u);
    qvOsGuiSend(w, QV_SCREEN_WM_SYSCOMMAND, QV_SCREEN_MENU_Control, 0);
    EXPECT_FALSE(wnd->ControlOn());
    // Menu items 258 and 259, codes 11 and 12; WM_CLOSE raises 132 only.
    qvOsGuiSend(w, QV_SCREEN_WM_SYSCOMMAND, QV_SCREEN_MENU_CtrlAltDel, 0);
    qvOsGuiSend(w, QV_SCREEN_WM_SYSCOMMAND, QV_SCREEN_MENU_Desktop, 0);
    EXPECT_EQ(viewer.ext->OnCtrl(inst, 11, nullptr, 0, nullptr, nullptr), 1);
    EXPECT_EQ(viewer.ext->OnCtrl(inst, 12, nullptr, 0, nullptr, nullptr), 1);
    qvOsGuiSend(w, QV_WM_CLOSE, 0, 0);
    EXPECT_EQ(viewer.events.Count(QV_SCREEN_EV_CtrlAltDel), 2u);
    EXPECT_EQ(viewer.events.Count(QV_SCREEN_EV_Desktop), 2u);
    EXPECT_EQ(viewer.events.Count(QV_SCREEN_EV_Close), 1u);
    EXPECT_EQ(qvOsGuiIsWindow(w), 1);
    // Codes of the other side answer 0; 10 sets control.
    EXPECT_EQ(viewer.ext->OnCtrl(inst, 8, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(viewer.ext->OnCtrl(inst, 9, nullptr, 0, nullptr, nullptr), 0);
    const uint32_t on = 1;
    EXPECT_EQ(viewer.ext->OnCtrl(inst, 10, const_cast<uint32_t*>(&on), 4, nullptr, nullptr), 1);
    EXPECT_TRUE(wnd->ControlOn());
    // The notice box: orange, framed, in the middle; its text is kept.
    const char notice[] = "\0\0\0\0请稍候 Wait";
    EXPECT_EQ(
        viewer.ext->OnCtrl(inst, 6, const_cast<char*>(notice), sizeof notice, nullptr, nullptr), 1);
    EXPECT_EQ(wnd->NoticeText(), "请稍候 Wait");
    ASSERT_EQ(qvOsGuiClientRect(w, &client), 1);
    Pump(); // the paint first (it was due), then the notice box
    qvOsGuiSend(w, QV_SCREEN_WM_NOTICE, 0, 0);
    const int32_t cx = client.right / 2, top = (client.bottom - 80) / 2;
    ASSERT_EQ(qvOsGuiReadSurface(w, cx, top + 40, 1, 1, &px), 1);
    EXPECT_EQ(px & 0xFFFFFF, 0xFF7F00u);
    ASSERT_EQ(qvOsGuiReadSurface(w, cx, top, 1, 1, &px), 1);
    EXPECT_EQ(px & 0xFFFFFF, 0x007FFFu);
    // The text, in the frame's colour over the fill, both the Chinese
    // characters (left of the centre) and the Latin ones (right of it).
    // (The window kept its 200 x 100 client: the box reaches beyond it.)
    const uint32_t cw = uint32_t(client.right);
    std::vector<uint32_t> box(size_t(cw) * 76);
    ASSERT_EQ(qvOsGuiReadSurface(w, 0, top + 2, cw, 76, box.data()), 1);
    uint32_t leftInk = 0, rightInk = 0;
    for (uint32_t i = 0; i < box.size(); ++i)
        if ((box[i] & 0xFF) > 0x80) // blue: the text's colour, not the orange fill
            (i % cw < uint32_t(cx) ? leftInk : rightInk) += 1;
    EXPECT_GT(leftInk, 20u);
    EXPECT_GT(rightInk, 20u);
    viewer.ext->OnClose(inst, 0);
    EXPECT_EQ(qvOsGuiIsWindow(w), 0);
}

TEST_F(ScreenTest, InputQueueAndReplay)
{
    // A viewer keeps at most 4096 records; the oldest go first.
    Module viewer;
    void* inst = viewer.Open("(Direct){1}");
    ASSERT_NE(inst, nullptr);
    for (uint32_t i = 0; i < CQVExtScreen::kMaxInputs + 4; ++i)
        viewer.ext->FramePost(inst, QV_SCREEN_EV_Mouse, i, 1 << 16 | 3, 0);
    QVScreenMouse m{};
    uint32_t size = 8;
    ASSERT_EQ(viewer.ext->OnCtrl(inst, 0, nullptr, 0, &m, &size), 1);
    EXPECT_EQ(m.x, 4);
    uint32_t left = 1;
    while (viewer.ext->OnCtrl(inst, 0, nullptr, 0, &m, &size) == 1)
        ++left;
    EXPECT_EQ(left, CQVExtScreen::kMaxInputs);
    viewer.ext->OnClose(inst, 0);

    // Replay on the sharing side, before any capture: pixels of the screen
    // as it is (clamped), buttons after a move, the wheel only as button 4.
    CQVOsManualTicker ticker; // outlives the module
    Module sharer;
    sharer.ext->SetTicker(&ticker);
    ASSERT_EQ(qvOsGuiHeadlessSetScreen(640, 480), 1);
    void* cap = sharer.Open("(Direct){0}");
    ASSERT_NE(cap, nullptr);
    const size_t start = qvOsGuiHeadlessInputLog().size();
    const QVScreenMouse mice[] = {
        {30, 40, 1, 1, 0, 0}, {30, 40, 2, 1, 0, 0}, {9999, 9999, 3, 0, 0, 0},
        {1, 2, 4, 3, 0, 0},   {1, 2, 5, 1, 0, 0},   {1, 2, 4, 4, 0, 0},
        {1, 2, 5, 4, 0, 0},   {5, 6, 1, 3, 0, 0},   {5, 6, 0, 1, 0, 0},
    };
    for (const QVScreenMouse& mouse : mice)
        EXPECT_EQ(
            sharer.ext->OnCtrl(cap, 1, const_cast<QVScreenMouse*>(&mouse), 8, nullptr, nullptr), 1);
    EXPECT_EQ(sharer.ext->OnCtrl(cap, 8, nullptr, 0, nullptr, nullptr), 1);
    EXPECT_EQ(sharer.ext->OnCtrl(cap, 9, nullptr, 0, nullptr, nullptr), 1);
    const QVScreenKey keys[] = {{65, 1, 1, 0}, {65, 1, 2, 0}};
    for (const QVScreenKey& key : keys)
        EXPECT_EQ(sharer.ext->OnCtrl(cap, 3, const_cast<QVScreenKey*>(&key), 8, nullptr, nullptr),
                  1);
    const std::vector<std::string> want = {
        "move 30 40",    "button 1 down", "move 30 40",    "button 1 up", "move 639 479",
        "button 4 down", "button 4 up",   "button 5 down", "button 5 up", "move 5 6",
        "button 3 down", "key 65 down",   "key 65 up",
    };
    std::vector<std::string> log;
    ASSERT_TRUE(qvTestWaitUntil([&] {
        log = qvOsGuiHeadlessInputLog();
        return log.size() >= start + want.size();
    }));
    EXPECT_EQ(std::vector<std::string>(log.begin() + long(start), log.end()), want);
    sharer.ext->OnClose(cap, 0);
    // Without a capture thread the records are dropped, still answered 1.
    EXPECT_EQ(
        sharer.ext->OnCtrl(nullptr, 1, const_cast<QVScreenMouse*>(&mice[0]), 8, nullptr, nullptr),
        1);
    EXPECT_EQ(qvOsGuiHeadlessInputLog().size(), start + want.size());
}

// End to end on the headless layer: the sharer's framebuffer is rebuilt in
// a viewer; a click injected into the viewer window comes back as a mouse
// record that the sharing side replays.
TEST_F(ScreenTest, ClickInTheViewerIsReplayed)
{
    ASSERT_EQ(qvOsGuiHeadlessSetScreen(320, 240), 1);
    ASSERT_EQ(qvOsGuiHeadlessPaintScreen(QVOsRect{0, 0, 320, 240}, 0x336699), 1);
    ASSERT_EQ(qvOsGuiHeadlessPaintScreen(QVOsRect{100, 60, 180, 90}, 0xFFEE00), 1);
    CQVOsManualTicker ticker; // outlives the module
    Module sharer;
    sharer.ext->SetTicker(&ticker);
    void* cap = sharer.Open("(Direct){0}");
    ASSERT_NE(cap, nullptr);
    const uint64_t before = sharer.ext->CapturePasses();
    ticker.Advance(CQVExtScreenCap::kPeriodMs);
    ASSERT_TRUE(qvTestWaitUntil([&] { return sharer.ext->CapturePasses() > before; }));
    Module viewer;
    void* inst = viewer.Open("(Direct){1}");
    ASSERT_NE(inst, nullptr);
    Feed(sharer, 0, viewer, inst);
    CQVExtScreenWnd* wnd = CQVExtScreen::ViewerWindow(inst);
    ASSERT_EQ(wnd->ImageWidth(), 320u);
    EXPECT_EQ(wnd->Image()[70 * 320 + 120] & 0xFFFFFF, 0xFFEE00u);
    EXPECT_EQ(wnd->Image()[10 * 320 + 10] & 0xFFFFFF, 0x336699u);
    const uint32_t on = 1;
    viewer.ext->OnCtrl(inst, 10, const_cast<uint32_t*>(&on), 4, nullptr, nullptr);
    QVOsRect rect{};
    ASSERT_EQ(qvOsGuiWindowRect(wnd->Native(), &rect), 1);
    const size_t start = qvOsGuiHeadlessInputLog().size();
    ASSERT_EQ(qvOsGuiInputMove(rect.left + 120, rect.top + 70), 1);
    ASSERT_EQ(qvOsGuiInputButton(1, 1), 1);
    // The owner's part: fetch each record and hand it to the sharing side.
    QVScreenMouse m{};
    uint32_t size = 8;
    bool down = false;
    ASSERT_TRUE(qvTestWaitUntil([&] {
        qvOsGuiWait(10);
        qvOsGuiPump();
        while (viewer.ext->OnCtrl(inst, 0, nullptr, 0, &m, &size) == 1) {
            EXPECT_EQ(sharer.ext->OnCtrl(cap, 1, &m, 8, nullptr, nullptr), 1);
            down = down || m.action == 1;
        }
        return down;
    }));
    ASSERT_TRUE(qvTestWaitUntil([&] {
        const std::vector<std::string> log = qvOsGuiHeadlessInputLog();
        for (size_t i = start + 2; i + 1 < log.size(); ++i)
            if (log[i] == "move 120 70" && log[i + 1] == "button 1 down")
                return true;
        return false;
    }));
    qvOsGuiInputButton(1, 0);
    viewer.ext->OnClose(inst, 0);
    sharer.ext->OnClose(cap, 0);
}

// An image built by hand: header fields and raw block records.
std::vector<uint8_t> MakeImage(uint32_t w, uint32_t h, uint32_t bpp,
                               const std::vector<uint8_t>& raw, int64_t rawLength = -1)
{
    std::vector<uint8_t> out(12 + compressBound(uLong(raw.size())));
    uLongf packed = out.size() - 12;
    EXPECT_EQ(compress(&out[12], &packed, raw.data(), uLong(raw.size())), Z_OK);
    out.resize(12 + packed);
    const uint32_t len = rawLength < 0 ? uint32_t(raw.size()) : uint32_t(rawLength);
    const uint32_t head[] = {w, h, bpp, 1};
    for (int i = 0; i < 4; ++i) {
        out[2 * i] = uint8_t(head[i]);
        out[2 * i + 1] = uint8_t(head[i] >> 8);
    }
    for (int i = 0; i < 4; ++i)
        out[8 + i] = uint8_t(len >> (8 * i));
    return out;
}

std::vector<uint8_t> Record(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t bpp,
                            int64_t dataLen = -1, int64_t recLen = -1)
{
    const uint32_t d = dataLen < 0 ? w * h * bpp : uint32_t(dataLen);
    const uint32_t r = recLen < 0 ? (12 + d + 3) & ~3u : uint32_t(recLen);
    std::vector<uint8_t> out(12 + w * h * bpp + 4, 0x11);
    const uint32_t f[] = {x, y, w, h, d, r};
    for (int i = 0; i < 6; ++i) {
        out[2 * i] = uint8_t(f[i]);
        out[2 * i + 1] = uint8_t(f[i] >> 8);
    }
    out.resize(std::max<size_t>(12, std::min<size_t>(out.size(), r)));
    return out;
}

TEST_F(ScreenTest, MalformedImagesAreRefused)
{
    Module viewer;
    void* inst = viewer.Open("(Direct){1}");
    ASSERT_NE(inst, nullptr);
    CQVExtScreenWnd* wnd = CQVExtScreen::ViewerWindow(inst);
    auto write = [&](std::vector<uint8_t> bytes) {
        uint32_t size = uint32_t(bytes.size());
        const int r = viewer.ext->OnWrite(inst, 0, bytes.data(), &size, 0);
        Pump();
        return r;
    };
    const std::vector<uint8_t> good = Record(16, 16, 16, 16, 3);
    ASSERT_EQ(write(MakeImage(48, 32, 3, good)), 3);
    ASSERT_EQ(wnd->ImageWidth(), 48u);
    std::vector<uint8_t> truncated = MakeImage(48, 32, 3, good);
    truncated.resize(truncated.size() - 5);
    std::vector<uint8_t> garbage = MakeImage(48, 32, 3, good);
    garbage[14] ^= 0x55;
    std::vector<uint8_t> two = good;
    const std::vector<uint8_t> shortHead = {1, 2, 3};
    two.insert(two.end(), shortHead.begin(), shortHead.end());
    const struct {
        const char* what;
        std::vector<uint8_t> image;
    } cases[] = {
        {"shorter than a header", {1, 2, 3, 4, 5}},
        {"width 0", MakeImage(0, 32, 3, good)},
        {"width 8193", MakeImage(8193, 32, 3, good)},
        {"height 0", MakeImage(48, 0, 3, good)},
        {"height 8193", MakeImage(48, 8193, 3, good)},
        {"2 bytes a pixel", MakeImage(48, 32, 2, Record(0, 0, 16, 16, 2))},
        {"length above 32768", MakeImage(48, 32, 3, good, 32769)},
        {"length beyond the inflated bytes", MakeImage(48, 32, 3, good, int64_t(good.size()) + 4)},
        {"truncated zlib", truncated},
        {"damaged zlib", garbage},
        {"block width 0", MakeImage(48, 32, 3, Record(0, 0, 0, 16, 3))},
        {"block width 17", MakeImage(48, 32, 3, Record(0, 0, 17, 16, 3))},
        {"block height 17", MakeImage(48, 48, 3, Record(0, 0, 16, 17, 3))},
        {"x + width outside", MakeImage(48, 32, 3, Record(40, 0, 16, 16, 3))},
        {"y + height outside", MakeImage(48, 32, 3, Record(0, 20, 16, 16, 3))},
        {"data length short", MakeImage(48, 32, 3, Record(0, 0, 16, 16, 3, 700))},
        {"record length 0", MakeImage(48, 32, 3, Record(0, 0, 16, 16, 3, -1, 0))},
        {"record shorter than its data", MakeImage(48, 32, 3, Record(0, 0, 16, 16, 3, -1, 200))},
        {"record beyond the bytes", MakeImage(48, 32, 3, Record(0, 0, 16, 16, 3, -1, 4000))},
        {"partial record header", MakeImage(48, 32, 3, two)},
    };
    const std::vector<uint32_t> before = wnd->Image();
    for (const auto& c : cases) {
        EXPECT_EQ(write(c.image), 0) << c.what;
        EXPECT_EQ(wnd->ImageWidth(), 48u) << c.what;
    }
    EXPECT_EQ(wnd->Image(), before) << "nothing was drawn";
    // Mutated images: damaged records (recompressed) and damaged bytes.
    std::mt19937 rng(42);
    std::vector<uint8_t> raw = good;
    const std::vector<uint8_t> more = Record(0, 0, 5, 3, 3);
    raw.insert(raw.end(), more.begin(), more.end());
    uint32_t accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> r = raw;
        for (int k = 0; k < 1 + int(rng() % 3); ++k)
            r[rng() % 24 + (rng() % 2) * good.size()] = uint8_t(rng());
        std::vector<uint8_t> image = MakeImage(48, 32, 3, r);
        if (i % 2) {
            image[12 + rng() % (image.size() - 12)] ^= uint8_t(1 + rng() % 255);
            if (rng() % 4 == 0)
                image.resize(12 + rng() % (image.size() - 12));
        }
        accepted += write(image) == 3;
    }
    EXPECT_GT(accepted, 0u);
    EXPECT_EQ(wnd->ImageWidth(), 48u);
    viewer.ext->OnClose(inst, 0);
}

} // namespace
