#include "CQVSysBase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QVDebugCapture.h"
#include "QVSysStub.h"
#include "qvAlloc.h"
#include "qvHandle.h"
#include "qvOsDebug.h"
#include "qvOsEvent.h"

namespace {

class SysBaseTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(sys.Initialize(), 1); }
    QVSysStub sys;
};

TEST_F(SysBaseTest, TagsCountUpAndFreedUnitsAreReused)
{
    QVSysBuf* a = sys.BufAlloc(100);
    QVSysBuf* b = sys.BufAlloc(100);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sys.BufGetTag(a), 1u);
    EXPECT_EQ(sys.BufGetTag(b), 2u);
    EXPECT_EQ(a->capacity, 100u);
    uint8_t* block = a->data;
    a->length = 42;
    a->cleared[3] = 9;

    sys.BufFree(a, 0);
    EXPECT_EQ(sys.BufGetTag(a), 0u);
    sys.BufFree(a, 0); // already free: nothing
    EXPECT_EQ(sys.BufFreeCount(), 1u);

    // A smaller request takes the freed unit with its block.
    QVSysBuf* c = sys.BufAlloc(50);
    EXPECT_EQ(c, a);
    EXPECT_EQ(c->data, block);
    EXPECT_EQ(c->capacity, 100u);
    EXPECT_EQ(c->length, 0u);
    EXPECT_EQ(c->cleared[3], 0u);
    EXPECT_EQ(sys.BufGetTag(c), 3u);
    EXPECT_EQ(sys.BufFind(1), nullptr);
    EXPECT_EQ(sys.BufFind(3), c);
    EXPECT_EQ(sys.BufFind(0), nullptr);
    EXPECT_EQ(sys.BufGetTag(nullptr), 0u);

    // A larger one frees the block and allocates exactly the new size.
    sys.BufFreeTag(3, 0);
    QVSysBuf* d = sys.BufAlloc(300);
    ASSERT_EQ(d, a);
    EXPECT_EQ(d->capacity, 300u);
    memset(d->data, 0xAB, 300); // AddressSanitizer checks the size

    // Destroying takes the unit out of the pool altogether.
    sys.BufFree(d, 1);
    sys.BufFreeTag(2, 1);
    sys.BufFreeTag(2, 1);
    EXPECT_EQ(sys.BufFreeCount(), 0u);
    EXPECT_EQ(sys.BufFind(4), nullptr);
}

TEST_F(SysBaseTest, TagCounterWrapsPastZero)
{
    sys.SetTagCounter(0xFFFFFFFEu);
    EXPECT_EQ(sys.BufGetTag(sys.BufAlloc(8)), 0xFFFFFFFFu);
    EXPECT_EQ(sys.BufGetTag(sys.BufAlloc(8)), 1u);
    EXPECT_EQ(sys.BufGetTag(sys.BufAlloc(8)), 2u);
}

TEST_F(SysBaseTest, OutOfMemoryKeepsTheUnitForLater)
{
    qvAllocFailAfter(1); // the unit is made, its block is not
    EXPECT_EQ(sys.BufAlloc(64), nullptr);
    qvAllocFailAfter(-1);
    EXPECT_EQ(sys.BufFreeCount(), 1u);
    qvAllocFailAfter(0);
    EXPECT_EQ(sys.BufAlloc(64), nullptr); // the kept unit, still no block
    qvAllocFailAfter(-1);
    EXPECT_EQ(sys.BufFreeCount(), 1u);
    QVSysBuf* buf = sys.BufAlloc(64);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(sys.BufFreeCount(), 0u);
    // Clean frees used and free units alike (LeakSanitizer checks).
    sys.BufAlloc(16);
    sys.BufFree(buf, 0);
    sys.Clean();
    EXPECT_EQ(sys.BufFreeCount(), 0u);
}

TEST_F(SysBaseTest, WindowTableRefusesDuplicatesAndStaleHandles)
{
    QVDebugCapture debug;
    uint32_t h1 = sys.WndAdd(0x1234, 7);
    ASSERT_NE(h1, 0u);
    EXPECT_EQ(qvHandleIndex(h1), 0u);
    EXPECT_EQ(sys.WndAdd(0x1234, 8), 0u);
    EXPECT_TRUE(debug.Has("CQVSysBase::WndAdd: Native is exist, NativeWnd=0x1234"));
    // Native window 0 never counts as a duplicate.
    uint32_t z1 = sys.WndAdd(0, 7);
    uint32_t z2 = sys.WndAdd(0, 9);
    ASSERT_NE(z1, 0u);
    ASSERT_NE(z2, 0u);
    // Native windows and parameters are full pointer-sized words.
    uintptr_t wide = uintptr_t(0x123456789ABCull);
    uint32_t hw = sys.WndAdd(wide, wide + 1);
    uintptr_t value = 0;
    EXPECT_EQ(sys.WndGetNative(hw, &value), 1);
    EXPECT_EQ(value, wide);
    EXPECT_EQ(sys.WndGetParam(hw, &value), 1);
    EXPECT_EQ(value, wide + 1);
    EXPECT_EQ(sys.WndGetParam(hw, nullptr), 1);

    EXPECT_EQ(sys.WndFindByParam(7), h1); // lowest index first
    EXPECT_EQ(sys.WndFindByNative(wide), hw);
    EXPECT_EQ(sys.WndFindParamByNative(0x1234, &value), h1);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(sys.WndFindByParam(12345), 0u);

    sys.WndDelete(h1);
    EXPECT_EQ(sys.WndGetNative(h1, &value), 0);
    EXPECT_EQ(sys.WndGetParam(h1, &value), 0);
    EXPECT_EQ(sys.WndGetProc(h1, nullptr, nullptr), 0);
    EXPECT_EQ(sys.WndDispatch(h1, nullptr), 0);
    EXPECT_EQ(sys.WndFindByNative(0x1234), 0u);
    sys.WndDelete(h1); // stale: nothing
    uint32_t again = sys.WndAdd(0x1234, 1);
    EXPECT_EQ(qvHandleIndex(again), 0u);
    EXPECT_NE(again, h1);

    for (uint32_t h : {0u, 64u << 16 | 1u, 0xFFFF0001u})
        EXPECT_EQ(sys.WndGetNative(h, &value), 0);
    while (sys.WndAdd(0, 0) != 0) { }
    EXPECT_EQ(sys.WndFindByParam(9), z2);
}

class Hook : public IQVSysWndProc {
public:
    std::function<void(uint32_t, uintptr_t, void*, uintptr_t)> fn;
    void OnMessage(uint32_t h, uintptr_t native, void* msg, uintptr_t param) override
    {
        fn(h, native, msg, param);
    }
};

TEST_F(SysBaseTest, DispatchCallsTheHookOutsideTheLock)
{
    uint32_t h = sys.WndAdd(0x55, 3);
    EXPECT_EQ(sys.WndDispatch(h, nullptr), 0); // no hook yet
    Hook hook;
    int calls = 0;
    bool deletedMeanwhile = false;
    std::thread other;
    CQVEvent done;
    int msg = 0;
    hook.fn = [&](uint32_t hw, uintptr_t native, void* m, uintptr_t param) {
        ++calls;
        EXPECT_EQ(hw, h);
        EXPECT_EQ(native, 0x55u);
        EXPECT_EQ(m, &msg);
        EXPECT_EQ(param, 77u);
        // Another thread can use the window table while the hook runs.
        other = std::thread([&] {
            sys.WndDelete(h);
            done.Set();
        });
        deletedMeanwhile = done.Wait(5000);
    };
    sys.WndSetProc(h, &hook, 77);
    IQVSysWndProc* proc = nullptr;
    uintptr_t param = 0;
    EXPECT_EQ(sys.WndGetProc(h, &proc, &param), 1);
    EXPECT_EQ(proc, &hook);
    EXPECT_EQ(param, 77u);
    EXPECT_EQ(sys.WndDispatch(h, &msg), 1);
    other.join();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(deletedMeanwhile);
    EXPECT_EQ(sys.WndDispatch(h, &msg), 0);
    // A new entry starts without the old hook.
    uint32_t h2 = sys.WndAdd(0x55, 3);
    EXPECT_EQ(sys.WndGetProc(h2, &proc, &param), 1);
    EXPECT_EQ(proc, nullptr);
    EXPECT_EQ(param, 0u);
}

TEST_F(SysBaseTest, VideoSizeModes)
{
    EXPECT_EQ(sys.VideoSizeWidth(3), 640u);
    EXPECT_EQ(sys.VideoSizeHeight(3), 480u);
    EXPECT_EQ(sys.VideoSizeBytes(3), 640u * 480u * 3u);
    EXPECT_EQ(sys.VideoSizeWidth(11), 1920u);
    EXPECT_EQ(sys.VideoSizeBytes(12), 3u);
    EXPECT_EQ(sys.VideoSizeBytes(31), 3u);
    EXPECT_EQ(sys.VideoSizeWidth(32), 0u);
    EXPECT_EQ(sys.VideoSizeSet(32, 1, 1), 0);

    EXPECT_EQ(sys.VideoSizeSet(3, 1280, 720), 1);
    EXPECT_EQ(sys.VideoSizeBytes(3), 1280u * 720u * 3u);
    sys.VideoSizeAddRef(3);
    EXPECT_EQ(sys.VideoSizeSet(3, 320, 240), 0);
    sys.VideoSizeRelease(3);
    sys.VideoSizeRelease(3); // never below 0
    sys.VideoSizeAddRef(3);
    sys.VideoSizeRelease(3);
    EXPECT_EQ(sys.VideoSizeSet(3, 320, 240), 1);
    sys.VideoSizeAddRef(40); // out of range: nothing

    // The byte count must fit 32 bits.
    EXPECT_EQ(sys.VideoSizeSet(5, 1431655765u, 1), 1);
    EXPECT_EQ(sys.VideoSizeBytes(5), 0xFFFFFFFFu);
    EXPECT_EQ(sys.VideoSizeSet(5, 1431655766u, 1), 0);
    EXPECT_EQ(sys.VideoSizeSet(5, 65536, 65536), 0);

    sys.VideoSizeAddRef(3);
    ASSERT_EQ(sys.Initialize(), 1);
    EXPECT_EQ(sys.VideoSizeWidth(3), 640u);
    EXPECT_EQ(sys.VideoSizeHeight(5), 768u);
    EXPECT_EQ(sys.VideoSizeSet(3, 1280, 720), 1); // use counts reset
}

} // namespace
