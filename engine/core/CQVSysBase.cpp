#include "CQVSysBase.h"

#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <new>

#include "qvAlloc.h"
#include "qvDebug.h"
#include "qvHandle.h"
#include "qvSys.h"

namespace {

struct ModeSize {
    uint32_t width;
    uint32_t height;
};

constexpr ModeSize kModes[] = {
    {80, 60},   {160, 120}, {320, 240}, {640, 480}, {800, 600},  {1024, 768},
    {176, 144}, {352, 288}, {704, 576}, {854, 480}, {1280, 720}, {1920, 1080},
};

} // namespace

CQVSysBase::CQVSysBase()
{
    for (WndEntry& e : m_wnd)
        e = WndEntry{0, qvRand16(0), 0, 0, nullptr, 0};
    qvSysPublish(this);
}

CQVSysBase::~CQVSysBase()
{
    qvSysWithdraw(this);
    CQVSysBase::Clean();
}

// ---- Buffer pool ----------------------------------------------------------

CQVSysBase::BufUnit* CQVSysBase::UnitOf(QVSysBuf* buf)
{
    return reinterpret_cast<BufUnit*>(reinterpret_cast<char*>(buf) - offsetof(BufUnit, record));
}

QVSysBuf* CQVSysBase::BufAlloc(uint32_t size)
{
    CQVAutoLock guard(m_bufLock);
    BufUnit* unit = reinterpret_cast<BufUnit*>(qvListPopFront(&m_free));
    if (!unit) {
        void* block = qvAlloc(sizeof(BufUnit));
        if (!block)
            return nullptr;
        unit = new (block) BufUnit;
        std::memset(static_cast<void*>(unit), 0, sizeof(BufUnit));
    }
    QVSysBuf& rec = unit->record;
    if (rec.data && rec.capacity < size) {
        qvFree(rec.data);
        rec.data = nullptr;
        rec.capacity = 0;
    }
    if (!rec.data) {
        // A zero-byte request still gets a block, so that data is never
        // null in a record handed out.
        rec.data = static_cast<uint8_t*>(qvAlloc(size ? size : 1));
        if (!rec.data) {
            qvListAppend(&m_free, &unit->link);
            return nullptr;
        }
        rec.capacity = size;
    }
    rec.length = 0;
    std::memset(rec.cleared, 0, sizeof(rec.cleared));
    if (++m_tagCounter == 0)
        m_tagCounter = 1;
    unit->tag = m_tagCounter;
    qvListAppend(&m_used, &unit->link);
    return &rec;
}

CQVSysBase::BufUnit* CQVSysBase::FindUsed(uint32_t tag)
{
    if (tag == 0)
        return nullptr;
    for (QVListLink* l = m_used.head; l; l = l->next) {
        BufUnit* unit = reinterpret_cast<BufUnit*>(l);
        if (unit->tag == tag)
            return unit;
    }
    return nullptr;
}

QVSysBuf* CQVSysBase::BufFind(uint32_t tag)
{
    CQVAutoLock guard(m_bufLock);
    BufUnit* unit = FindUsed(tag);
    return unit ? &unit->record : nullptr;
}

uint32_t CQVSysBase::BufGetTag(QVSysBuf* buf)
{
    if (!buf)
        return 0;
    CQVAutoLock guard(m_bufLock);
    BufUnit* unit = UnitOf(buf);
    return unit->link.list == &m_used ? unit->tag : 0;
}

void CQVSysBase::FreeUnit(BufUnit* unit, int destroy)
{
    qvListRemove(&m_used, &unit->link);
    if (destroy) {
        qvFree(unit->record.data);
        unit->~BufUnit();
        qvFree(unit);
        return;
    }
    unit->record.length = 0;
    unit->tag = 0;
    qvListAppend(&m_free, &unit->link);
}

void CQVSysBase::BufFree(QVSysBuf* buf, int destroy)
{
    if (!buf)
        return;
    CQVAutoLock guard(m_bufLock);
    BufUnit* unit = UnitOf(buf);
    if (unit->link.list != &m_used)
        return;
    FreeUnit(unit, destroy);
}

void CQVSysBase::BufFreeTag(uint32_t tag, int destroy)
{
    CQVAutoLock guard(m_bufLock);
    if (BufUnit* unit = FindUsed(tag))
        FreeUnit(unit, destroy);
}

void CQVSysBase::FreeList(CQVList& list)
{
    while (QVListLink* l = qvListPopFront(&list)) {
        BufUnit* unit = reinterpret_cast<BufUnit*>(l);
        qvFree(unit->record.data);
        unit->~BufUnit();
        qvFree(unit);
    }
}

void CQVSysBase::SetTagCounter(uint32_t value)
{
    CQVAutoLock guard(m_bufLock);
    m_tagCounter = value;
}

uint32_t CQVSysBase::BufFreeCount()
{
    CQVAutoLock guard(m_bufLock);
    return qvListCount(&m_free);
}

// ---- Window table ---------------------------------------------------------

CQVSysBase::WndEntry* CQVSysBase::EntryOf(uint32_t hWnd)
{
    uint32_t index = qvHandleIndex(hWnd);
    if (hWnd == 0 || index >= kWndCount)
        return nullptr;
    WndEntry& e = m_wnd[index];
    if (!e.inUse || e.cookie != qvHandleCookie(hWnd))
        return nullptr;
    return &e;
}

uint32_t CQVSysBase::WndAdd(uintptr_t nativeWnd, uintptr_t param)
{
    CQVAutoLock guard(m_wndLock);
    if (nativeWnd != 0) {
        for (const WndEntry& e : m_wnd) {
            if (e.inUse && e.nativeWnd == nativeWnd) {
                qvDebugOut("CQVSysBase::WndAdd: Native is exist, NativeWnd=0x%" PRIxPTR, nativeWnd);
                return 0;
            }
        }
    }
    for (uint32_t i = 0; i < kWndCount; ++i) {
        WndEntry& e = m_wnd[i];
        if (e.inUse)
            continue;
        e.inUse = 1;
        e.cookie = qvRand16(e.cookie);
        e.nativeWnd = nativeWnd;
        e.param = param;
        return qvHandleMake(i, e.cookie);
    }
    return 0;
}

void CQVSysBase::WndDelete(uint32_t hWnd)
{
    CQVAutoLock guard(m_wndLock);
    WndEntry* e = EntryOf(hWnd);
    if (!e)
        return;
    *e = WndEntry{0, qvRand16(e->cookie), 0, 0, nullptr, 0};
}

int CQVSysBase::WndGetNative(uint32_t hWnd, uintptr_t* nativeWnd)
{
    CQVAutoLock guard(m_wndLock);
    WndEntry* e = EntryOf(hWnd);
    if (!e)
        return 0;
    if (nativeWnd)
        *nativeWnd = e->nativeWnd;
    return 1;
}

int CQVSysBase::WndGetParam(uint32_t hWnd, uintptr_t* param)
{
    CQVAutoLock guard(m_wndLock);
    WndEntry* e = EntryOf(hWnd);
    if (!e)
        return 0;
    if (param)
        *param = e->param;
    return 1;
}

void CQVSysBase::WndSetProc(uint32_t hWnd, IQVSysWndProc* proc, uintptr_t hookParam)
{
    CQVAutoLock guard(m_wndLock);
    if (WndEntry* e = EntryOf(hWnd)) {
        e->proc = proc;
        e->hookParam = hookParam;
    }
}

int CQVSysBase::WndGetProc(uint32_t hWnd, IQVSysWndProc** proc, uintptr_t* hookParam)
{
    CQVAutoLock guard(m_wndLock);
    WndEntry* e = EntryOf(hWnd);
    if (!e)
        return 0;
    if (proc)
        *proc = e->proc;
    if (hookParam)
        *hookParam = e->hookParam;
    return 1;
}

uint32_t CQVSysBase::FindWnd(bool byNative, uintptr_t value, uintptr_t* param)
{
    CQVAutoLock guard(m_wndLock);
    for (uint32_t i = 0; i < kWndCount; ++i) {
        const WndEntry& e = m_wnd[i];
        if (!e.inUse || (byNative ? e.nativeWnd : e.param) != value)
            continue;
        if (param)
            *param = e.param;
        return qvHandleMake(i, e.cookie);
    }
    return 0;
}

uint32_t CQVSysBase::WndFindByParam(uintptr_t param)
{
    return FindWnd(false, param, nullptr);
}

uint32_t CQVSysBase::WndFindByNative(uintptr_t nativeWnd)
{
    return FindWnd(true, nativeWnd, nullptr);
}

uint32_t CQVSysBase::WndFindParamByNative(uintptr_t nativeWnd, uintptr_t* param)
{
    return FindWnd(true, nativeWnd, param);
}

int CQVSysBase::WndDispatch(uint32_t hWnd, void* msg)
{
    IQVSysWndProc* proc = nullptr;
    uintptr_t nativeWnd = 0;
    uintptr_t hookParam = 0;
    {
        CQVAutoLock guard(m_wndLock);
        WndEntry* e = EntryOf(hWnd);
        if (!e || !e->proc)
            return 0;
        proc = e->proc;
        nativeWnd = e->nativeWnd;
        hookParam = e->hookParam;
    }
    // Outside the lock: the hook may call the window operations.
    proc->OnMessage(hWnd, nativeWnd, msg, hookParam);
    return 1;
}

// ---- Video size modes -----------------------------------------------------

void CQVSysBase::SetMode(uint32_t mode, uint32_t width, uint32_t height)
{
    VideoMode& m = m_video[mode];
    m.width.store(width);
    m.height.store(height);
    m.bytes.store(width * height * 3);
}

int CQVSysBase::VideoSizeSet(uint32_t mode, uint32_t width, uint32_t height)
{
    if (mode >= kVideoModes)
        return 0;
    // The frame's byte count is a 32-bit field.
    if (uint64_t(width) * height * 3 > UINT32_MAX)
        return 0;
    CQVAutoLock guard(m_videoLock);
    if (m_video[mode].useCount != 0)
        return 0;
    SetMode(mode, width, height);
    return 1;
}

uint32_t CQVSysBase::VideoSizeWidth(uint32_t mode)
{
    return mode < kVideoModes ? m_video[mode].width.load() : 0;
}

uint32_t CQVSysBase::VideoSizeHeight(uint32_t mode)
{
    return mode < kVideoModes ? m_video[mode].height.load() : 0;
}

uint32_t CQVSysBase::VideoSizeBytes(uint32_t mode)
{
    return mode < kVideoModes ? m_video[mode].bytes.load() : 0;
}

void CQVSysBase::VideoSizeAddRef(uint32_t mode)
{
    if (mode >= kVideoModes)
        return;
    CQVAutoLock guard(m_videoLock);
    ++m_video[mode].useCount;
}

void CQVSysBase::VideoSizeRelease(uint32_t mode)
{
    if (mode >= kVideoModes)
        return;
    CQVAutoLock guard(m_videoLock);
    if (m_video[mode].useCount > 0)
        --m_video[mode].useCount;
}

// ---- Start and stop -------------------------------------------------------

int CQVSysBase::Initialize()
{
    CQVAutoLock guard(m_videoLock);
    constexpr uint32_t listed = sizeof(kModes) / sizeof(kModes[0]);
    for (uint32_t mode = 0; mode < kVideoModes; ++mode) {
        if (mode < listed)
            SetMode(mode, kModes[mode].width, kModes[mode].height);
        else
            SetMode(mode, 1, 1);
        m_video[mode].useCount = 0;
    }
    return 1;
}

void CQVSysBase::Clean()
{
    CQVAutoLock guard(m_bufLock);
    FreeList(m_used);
    FreeList(m_free);
}
