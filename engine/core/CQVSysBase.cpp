#include "CQVSysBase.h"

#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <new>

#include "qvAlloc.h"
#include "qvDebug.h"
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
    // Short of memory the table stays empty and WndAdd answers 0.
    m_wnd.Init(kWndCount, {.renewAtRelease = true, .reuse = QVUnitReuse::LowestIndex});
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

template <class F>
int CQVSysBase::WithWnd(uint32_t hWnd, F f)
{
    CQVAutoLock guard(m_wndLock);
    WndEntry* e = m_wnd.Find(hWnd);
    if (!e)
        return 0;
    f(*e);
    return 1;
}

uint32_t CQVSysBase::WndAdd(uintptr_t nativeWnd, uintptr_t param)
{
    CQVAutoLock guard(m_wndLock);
    if (nativeWnd != 0 && FindWnd(true, nativeWnd, nullptr)) {
        qvDebugOut("CQVSysBase::WndAdd: Native is exist, NativeWnd=0x%" PRIxPTR, nativeWnd);
        return 0;
    }
    WndEntry* e = nullptr;
    uint32_t hWnd = m_wnd.Alloc(&e);
    if (hWnd)
        *e = WndEntry{nativeWnd, param, nullptr, 0};
    return hWnd;
}

void CQVSysBase::WndDelete(uint32_t hWnd)
{
    CQVAutoLock guard(m_wndLock);
    m_wnd.Release(hWnd);
}

int CQVSysBase::WndGetNative(uint32_t hWnd, uintptr_t* nativeWnd)
{
    return WithWnd(hWnd, [&](const WndEntry& e) {
        if (nativeWnd)
            *nativeWnd = e.nativeWnd;
    });
}

int CQVSysBase::WndGetParam(uint32_t hWnd, uintptr_t* param)
{
    return WithWnd(hWnd, [&](const WndEntry& e) {
        if (param)
            *param = e.param;
    });
}

void CQVSysBase::WndSetProc(uint32_t hWnd, IQVSysWndProc* proc, uintptr_t hookParam)
{
    WithWnd(hWnd, [&](WndEntry& e) {
        e.proc = proc;
        e.hookParam = hookParam;
    });
}

int CQVSysBase::WndGetProc(uint32_t hWnd, IQVSysWndProc** proc, uintptr_t* hookParam)
{
    return WithWnd(hWnd, [&](const WndEntry& e) {
        if (proc)
            *proc = e.proc;
        if (hookParam)
            *hookParam = e.hookParam;
    });
}

// The window with the lowest index whose native id (or parameter) matches.
uint32_t CQVSysBase::FindWnd(bool byNative, uintptr_t value, uintptr_t* param)
{
    CQVAutoLock guard(m_wndLock);
    for (uint32_t i = 0; i < m_wnd.Count(); ++i) {
        const WndEntry* e = m_wnd.AtIndex(i);
        if (!e || (byNative ? e->nativeWnd : e->param) != value)
            continue;
        if (param)
            *param = e->param;
        return m_wnd.HandleAt(i);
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
    WndEntry copy;
    if (!WithWnd(hWnd, [&](const WndEntry& e) { copy = e; }) || !copy.proc)
        return 0;
    // Outside the lock: the hook may call the window operations.
    copy.proc->OnMessage(hWnd, copy.nativeWnd, msg, copy.hookParam);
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
