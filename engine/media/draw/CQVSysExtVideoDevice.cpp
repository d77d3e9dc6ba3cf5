/*
 * Gives each video a draw id from a callback and a thread that forwards its draw messages, and
 * passes its pictures to the draw callback. DrawInfoAlloc builds the draw info and starts the
 * thread; DrawPost wakes that thread, whose Proc calls the window procedure. DrawInfoFree ends the
 * message loop and sets closing, after which the thread itself unlinks and frees the info through
 * Release, so an info must not be used once DrawInfoFree has been called.
 */
#include "CQVSysExtVideoDevice.h"

#include <cstdlib>
#include <new>

#include "CQVThread.h"
#include "qvDebug.h"
#include "qvImg.h"
#include "qvUtil.h"

namespace {

constexpr uint32_t kClosePollMs = 50;

int32_t DefaultAlloc(uintptr_t)
{
    return 65536;
}
void DefaultFree(int32_t)
{
}
void DefaultDraw(int32_t, const uint8_t*, uint32_t, uint32_t, uint32_t, int32_t, int32_t, uint32_t,
                 uint32_t, uint32_t, uint32_t)
{
}
void DefaultClean(int32_t)
{
}

CQVSysExtVideoDevice g_device;

} // namespace

class CQVSysExtVideoDrawThread : public CQVThread {
public:
    CQVSysExtVideoDrawThread(CQVSysExtVideoDevice& device, QVSysExtDrawInfo* info)
        : m_device(device), m_info(info)
    {
    }

protected:
    void Proc() override
    {
        uint32_t code = 0;
        uintptr_t word1 = 0, word2 = 0;
        while (!m_info->closing.load() && GetMessage(&code, &word1, &word2, nullptr)) {
            if ((code != 0 && code != 1) || !m_info->wndProc)
                continue;
            QVSysWndMsg msg{code, word1, intptr_t(word2), 0};
            m_info->wndProc->OnMessage(uint32_t(m_info->videoCookie), m_info->wndValue, &msg, 0);
        }
        EnableDestroy(1);
        // The end code arrives before DrawInfoFree has finished with the info, so the thread waits
        // here for closing; leaving earlier would free the info while drawId is still to be read.
        while (!m_info->closing.load())
            qvSleep(kClosePollMs);
        // Deletes this thread object and the info, so nothing below may use a member.
        m_device.Release(m_info);
        qvDebugOut("CQVSysExtVideoDevice::ThreadProc, end");
    }

private:
    CQVSysExtVideoDevice& m_device;
    QVSysExtDrawInfo* m_info;
};

CQVSysExtVideoDevice* qvSysExtVideoDeviceGet()
{
    return &g_device;
}

CQVSysExtVideoDevice::CQVSysExtVideoDevice()
{
    ResetCallbacks();
}

CQVSysExtVideoDevice::~CQVSysExtVideoDevice() = default;

void CQVSysExtVideoDevice::SetCallbacks(const QVSysExtVideoCallbacks& c)
{
    m_alloc.store(c.alloc);
    m_free.store(c.free);
    m_draw.store(c.draw);
    m_clean.store(c.clean);
}

void CQVSysExtVideoDevice::ResetCallbacks()
{
    SetCallbacks(QVSysExtVideoCallbacks{DefaultAlloc, DefaultFree, DefaultDraw, DefaultClean});
}

QVSysExtDrawInfo* CQVSysExtVideoDevice::DrawInfoAlloc(uintptr_t videoCookie, uintptr_t wndValue,
                                                      IQVSysWndProc* wndProc, IQVSys* sys)
{
    qvDebugOut("CQVSysExtVideoDevice::DrawInfoAlloc: uVideoCookie=%u", unsigned(videoCookie));
    auto alloc = m_alloc.load();
    auto release = m_free.load();
    if (!alloc || !release) {
        qvDebugOut("CQVSysExtVideoDevice::DrawInfoAlloc: call back function is null.");
        return nullptr;
    }
    const int32_t drawId = alloc(wndValue);
    if (drawId < 0)
        return nullptr;
    auto* info = new (std::nothrow) QVSysExtDrawInfo;
    if (info) {
        info->videoCookie = videoCookie;
        info->wndValue = wndValue;
        info->wndProc = wndProc;
        info->sys = sys;
        info->drawId = drawId;
        info->thread = new (std::nothrow) CQVSysExtVideoDrawThread(*this, info);
    }
    // One path undoes all the steps: deleting a null thread or info does nothing, and the id goes
    // back through the callback read above.
    if (!info || !info->thread || !info->thread->Start(0, 0)) {
        qvDebugOut("CQVSysExtVideoDevice::DrawInfoAlloc, Start draw thread failed");
        if (info)
            delete info->thread;
        delete info;
        release(drawId);
        return nullptr;
    }
    {
        // The running thread cannot reach Release before this append: it waits for closing, which
        // DrawInfoFree sets, and the caller has no info to free yet.
        CQVAutoLock guard(m_lock);
        qvListAppend(&m_list, &info->link);
    }
    qvDebugOut("CQVSysExtVideoDevice::DrawInfoAlloc: success. pDrawInfo=0x%x, iDrawID=%d",
               unsigned(reinterpret_cast<uintptr_t>(info)), drawId);
    return info;
}

void CQVSysExtVideoDevice::DrawInfoFree(QVSysExtDrawInfo* info)
{
    if (!info)
        return;
    qvDebugOut("CQVSysExtVideoDevice::DrawInfoFree: pDrawInfo=0x%x",
               unsigned(reinterpret_cast<uintptr_t>(info)));
    // The end code makes a thread waiting in GetMessage leave its loop, which setting closing
    // alone would not do; a failed post is tried again every 10 ms until it succeeds.
    while (!info->thread->PostMessage(CQVThread::kEndCode, 0, 0, 0))
        qvSleep(10);
    // Copied while the info still exists: once closing is set, the thread may free it at any
    // moment.
    const int32_t drawId = info->drawId;
    {
        CQVAutoLock guard(m_lock);
        // From here on the draw thread owns the info and frees it.
        info->closing.store(true);
    }
    if (auto release = m_free.load())
        release(drawId);
    qvDebugOut("CQVSysExtVideoDevice::DrawInfoFree: finish.");
}

void CQVSysExtVideoDevice::Release(QVSysExtDrawInfo* info)
{
    {
        CQVAutoLock guard(m_lock);
        qvListRemove(&m_list, &info->link);
    }
    free(info->rgb);
    delete info->thread; // this thread's own object: it touches nothing after
    delete info;
}

void CQVSysExtVideoDevice::Draw(QVSysExtDrawInfo* info, const QVSysExtPicture* frame, uint32_t kind,
                                int32_t x, int32_t y, uint32_t width, uint32_t height, uint32_t fit,
                                uint32_t extra)
{
    auto draw = m_draw.load();
    if (!info || !draw || !frame || !frame->data)
        return;
    // For example 0x01020003 gives codec 2 and flag 1; the low 16 bits are not looked at here.
    const uint32_t codec = (kind >> 16) & 0xFF;
    const uint32_t flag = (kind >> 24) != 0 ? 1 : 0;
    if (codec > 4 || frame->size > frame->capacity)
        return;
    if (codec != 0) {
        draw(info->drawId, frame->data, frame->size, codec, flag, x, y, width, height, fit, extra);
        return;
    }
    // Three bytes a pixel: 1280 x 720 needs 2764800. In 64 bits 40000 x 40000 comes to 4800000000
    // and is refused, where 32 bits would wrap.
    const uint64_t bytes = uint64_t(width) * height * 3;
    if (width == 0 || height == 0 || bytes > UINT32_MAX)
        return;
    // The buffer only grows and is kept between pictures; when realloc fails, the old block stays
    // valid and owned by the info.
    if (info->capacity < bytes) {
        void* grown = realloc(info->rgb, size_t(bytes));
        if (!grown)
            return;
        info->rgb = static_cast<uint8_t*>(grown);
        info->capacity = uint32_t(bytes);
    }
    uint32_t outSize = info->capacity;
    // Format 0 with the B, G, R flag off: bytes R, G, B.
    if (!qvImgFromI420(0, width, height, frame->data, frame->size, info->rgb, &outSize, 0))
        return;
    draw(info->drawId, info->rgb, outSize, 0, flag, x, y, width, height, fit, extra);
}

void CQVSysExtVideoDevice::Clean(QVSysExtDrawInfo* info)
{
    auto clean = m_clean.load();
    if (info && clean)
        clean(info->drawId);
}

int CQVSysExtVideoDevice::DrawPost(QVSysExtDrawInfo* info)
{
    return info && info->thread->PostMessage(0, 0, 0, 0) ? 1 : 0;
}

void CQVSysExtVideoDevice::OnMessage(uintptr_t instance, IQVSysExtVideoProc* proc, uint32_t message)
{
    if (proc && (message == 0 || message == 1))
        proc->OnDraw(instance);
}

uint32_t CQVSysExtVideoDevice::Count()
{
    // An info counts until its thread has run Release, so the number can drop a little after
    // DrawInfoFree returns.
    CQVAutoLock guard(m_lock);
    uint32_t n = 0;
    for (QVListLink* l = m_list.head; l; l = l->next)
        ++n;
    return n;
}
