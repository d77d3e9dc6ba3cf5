// The device-independent half of the system object: the tagged buffer pool,
// the table of 64 native windows and the 32 video size modes. The device
// operations stay abstract; CQVSysCommon (media library) adds them and each
// host derives from that.
//
// The constructor publishes the object as the process's system object
// (qvSysGet), the destructor withdraws it. Any thread may call any
// operation. Locks: m_bufLock guards both buffer lists and the tag counter;
// m_wndLock the window table; m_videoLock the use counts and the writes of
// the video modes (the size getters read atomics without it). No two of
// them are ever held together, and none is held while a window hook runs.
#pragma once
#include <atomic>
#include <cstdint>

#include "CQVList.h"
#include "CQVUnitPool.h"
#include "IQVSys.h"
#include "qvOsLock.h"

class CQVSysBase : public IQVSys {
public:
    static constexpr uint32_t kWndCount = 64;
    static constexpr uint32_t kVideoModes = 32;

    CQVSysBase();
    ~CQVSysBase() override;
    CQVSysBase(const CQVSysBase&) = delete;
    CQVSysBase& operator=(const CQVSysBase&) = delete;

    QVSysBuf* BufFind(uint32_t tag) override;
    QVSysBuf* BufAlloc(uint32_t size) override;
    uint32_t BufGetTag(QVSysBuf* buf) override;
    void BufFree(QVSysBuf* buf, int destroy) override;
    void BufFreeTag(uint32_t tag, int destroy) override;

    uint32_t WndAdd(uintptr_t nativeWnd, uintptr_t param) override;
    void WndDelete(uint32_t hWnd) override;
    int WndGetNative(uint32_t hWnd, uintptr_t* nativeWnd) override;
    int WndGetParam(uint32_t hWnd, uintptr_t* param) override;
    void WndSetProc(uint32_t hWnd, IQVSysWndProc* proc, uintptr_t hookParam) override;
    int WndGetProc(uint32_t hWnd, IQVSysWndProc** proc, uintptr_t* hookParam) override;
    uint32_t WndFindByParam(uintptr_t param) override;
    uint32_t WndFindByNative(uintptr_t nativeWnd) override;
    uint32_t WndFindParamByNative(uintptr_t nativeWnd, uintptr_t* param) override;
    int WndDispatch(uint32_t hWnd, void* msg) override;

    // Refused (0) for a mode above 31, a mode in use, or a size whose RGB24
    // frame does not fit 32 bits.
    int VideoSizeSet(uint32_t mode, uint32_t width, uint32_t height) override;
    uint32_t VideoSizeWidth(uint32_t mode) override;
    uint32_t VideoSizeHeight(uint32_t mode) override;
    uint32_t VideoSizeBytes(uint32_t mode) override;
    void VideoSizeAddRef(uint32_t mode) override;
    void VideoSizeRelease(uint32_t mode) override;

    // Base start: fills the video modes and resets their use counts (1).
    int Initialize() override;
    // Base stop: frees every buffer unit with its block.
    void Clean() override;

    // Test seam: the next tag is value + 1 (0 skipped).
    void SetTagCounter(uint32_t value);
    // Units on the free list (for tests and diagnostics).
    uint32_t BufFreeCount();

private:
    struct BufUnit {
        QVListLink link; // on the free or the used list
        uint32_t tag;    // 0 while free
        QVSysBuf record;
    };
    struct WndEntry {
        uintptr_t nativeWnd = 0;
        uintptr_t param = 0;
        IQVSysWndProc* proc = nullptr;
        uintptr_t hookParam = 0;
    };
    struct VideoMode {
        std::atomic<uint32_t> width{0};
        std::atomic<uint32_t> height{0};
        std::atomic<uint32_t> bytes{0};
        uint32_t useCount = 0;
    };

    static BufUnit* UnitOf(QVSysBuf* buf);
    BufUnit* FindUsed(uint32_t tag) QV_REQUIRES(m_bufLock);
    void FreeUnit(BufUnit* unit, int destroy) QV_REQUIRES(m_bufLock);
    void FreeList(CQVList& list) QV_REQUIRES(m_bufLock);
    // Calls f(entry) under m_wndLock for the window the handle names: 1, or
    // 0 when it names none.
    template <class F>
    int WithWnd(uint32_t hWnd, F f);
    uint32_t FindWnd(bool byNative, uintptr_t value, uintptr_t* param);
    void SetMode(uint32_t mode, uint32_t width, uint32_t height);

    CQVLock m_bufLock;
    CQVList m_free QV_GUARDED_BY(m_bufLock);
    CQVList m_used QV_GUARDED_BY(m_bufLock);
    uint32_t m_tagCounter QV_GUARDED_BY(m_bufLock) = 0;

    CQVLock m_wndLock;
    CQVUnitPool<WndEntry>
        m_wnd QV_GUARDED_BY(m_wndLock); // kWndCount units, the lowest free one first

    CQVLock m_videoLock;
    VideoMode m_video[kVideoModes];
};
