/*
 * Shares the desktop as numbered, compressed images of changed blocks, and unpacks such images for
 * a viewer window. When sharing, CaptureScreen feeds FrameStep, which fills m_stage for PackStage
 * and QueueImage; an event carries the image number, which the reader passes to OnRead as the
 * offset. When viewing, OnWrite checks an image and queues its blocks on the window, while
 * FramePost stores input until OnCtrl fetches it. m_lock guards the instances, m_cap and
 * m_inflate; m_frameLock guards the frame, the stage and the image queue. Where both are needed,
 * m_lock comes first.
 */
#include "CQVExtScreen.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "CQVExtOption.h"
#include "CQVExtScreenCap.h"
#include "CQVExtScreenWnd.h"
#include "IQVExtProc.h"
#include "IQVSys.h"
#include "qvDebug.h"
#include "qvOsGui.h"

namespace {

// Low byte first, written byte by byte, so neither the host's byte order nor alignment matters:
// 0x1234 becomes 34 12. Bits above 16 are lost.
void PutU16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v)
{
    PutU16(p, v & 0xFFFF);
    PutU16(p + 2, v >> 16);
}
uint32_t GetU16(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}
uint32_t GetU32(const uint8_t* p)
{
    return GetU16(p) | GetU16(p + 2) << 16;
}

// Grey value of one B, G, R pixel: 5 bits (0 to 31).
uint8_t GreyOf(const uint8_t* bgr)
{
    // The sum carries a bias of 16: white gives (879 x 255 + 16384) >> 10 = 234, then 29 after the
    // last shift, and black gives 16, then 2. A grey pixel is thus never 0, the value a fresh
    // m_prevFrame holds.
    const uint32_t v = (100u * bgr[0] + 516u * bgr[1] + 263u * bgr[2] + 16384u) >> 10;
    return uint8_t(std::min(255u, v) >> 3);
}

} // namespace

// State of one open instance, allocated by OnOpen and deleted by OnClose or OnClean. Its address
// is the caller's handle; OnClose, OnCtrl and FramePost look it up in m_instances before they
// dereference it.
struct CQVExtScreen::Instance {
    uint32_t hExt = 0;
    uint32_t direct = 0;
    uint32_t mode = 0;
    uint32_t wndHandle = 0;
    std::unique_ptr<CQVExtScreenWnd> wnd; // viewer only
    std::deque<Input> inputs;             // viewer only, at most kMaxInputs
};

CQVExtScreen::CQVExtScreen() = default;

CQVExtScreen::~CQVExtScreen() = default;

// OnClean must run first to stop the capture and close the windows, as the destructor does not
// call it.
void CQVExtScreen::Release()
{
    OnClean();
    delete this;
}

void CQVExtScreen::Link(IQVExt*, uint32_t)
{
}

int CQVExtScreen::OnInitialize(IQVSys* sys, IQVExtProc* sink, uint32_t)
{
    // The module lock before the frame lock, as everywhere.
    CQVAutoLock guard(m_lock);
    CQVAutoLock frame(m_frameLock);
    try {
        m_stage.assign(kStageBytes, 0);
        // compressBound gives the most zlib can need for a full stage, so PackStage can't fail for
        // lack of room.
        m_pack.assign(compressBound(kStageBytes), 0);
        m_inflate.assign(kStageBytes, 0);
    } catch (const std::bad_alloc&) {
        // All three go back to empty after a failure; FrameStep and UnpackImage test the sizes and
        // refuse to work.
        m_stage = {};
        m_pack = {};
        m_inflate = {};
        return 0;
    }
    m_sys = sys;
    m_sink = sink;
    m_initialized = true;
    return 1;
}

// Detaches the instances and the capture under m_lock, then ends them without it, because a thread
// being stopped may still need that lock. The stage and image buffers go last, after the capture
// has ended.
void CQVExtScreen::OnClean()
{
    std::vector<Instance*> left;
    std::unique_ptr<CQVExtScreenCap> cap;
    {
        CQVAutoLock guard(m_lock);
        left.swap(m_instances);
        cap = std::move(m_cap);
        m_inflate = {};
    }
    if (cap)
        cap->End();
    for (Instance* inst : left) {
        if (inst->wnd)
            inst->wnd->Close();
        delete inst;
    }
    CQVAutoLock frame(m_frameLock);
    ResetFrame();
    m_images.clear();
    m_spareImages.clear();
    m_stage = {};
    m_pack = {};
    m_stageFill = 0;
    m_initialized = false;
}

// Forgets the frame size. FrameStep refuses a zero size, so the next frame it accepts differs from
// the stored one and starts with a new, zeroed m_prevFrame. The caller holds m_frameLock.
void CQVExtScreen::ResetFrame()
{
    m_width = m_height = m_bytesPerPixel = m_blockRows = m_blockCols = 0;
    m_prevFrame = {};
}

void CQVExtScreen::SetTicker(IQVOsTicker* ticker)
{
    CQVAutoLock guard(m_lock);
    m_ticker = ticker;
}

// Opens a viewer (Option.Direct 1) or the capture side (0). The instance enters m_instances only
// after its window or capture has started, so the failure paths can simply delete it.
int CQVExtScreen::OnOpen(void** instance, const char* name, const char* option, uint32_t,
                         uint32_t instHandle, IQVExtProc*)
{
    if (!instance || !m_initialized)
        return 0;
    CQVExtOption opt;
    if (!opt.Parse(option))
        return 0;
    const int32_t direct = opt.Int("Option.Direct");
    if (direct != 0 && direct != 1)
        return 0;
    auto* inst = new (std::nothrow) Instance;
    if (!inst)
        return 0;
    inst->hExt = instHandle;
    inst->direct = uint32_t(direct);
    inst->mode = uint32_t(opt.Int("Option.Mode"));
    inst->wndHandle = uint32_t(opt.Int("Option.Wnd.Handle"));
    CQVAutoLock guard(m_lock);
    if (direct == 1) {
        inst->wnd.reset(new (std::nothrow) CQVExtScreenWnd(this, inst));
        if (!inst->wnd || !inst->wnd->Initialize(inst->wndHandle, name ? name : "")) {
            delete inst;
            return 0;
        }
    } else {
        // One capture at a time: m_cap, m_captureHandle and the frame state exist once for the
        // module.
        for (Instance* other : m_instances)
            if (other->direct == 0) {
                delete inst;
                return 0;
            }
        // The desktop is a capture device: only as far as the page may.
        if (m_sys && !m_sys->DeviceAllowed(QV_SYS_DEVICE_Screen)) {
            delete inst;
            return 0;
        }
        // Set before Begin, since a first pass may queue an image at once and QueueImage raises
        // its event only for a non-zero handle.
        m_captureHandle.store(instHandle);
        m_cap.reset(new (std::nothrow) CQVExtScreenCap(this, inst->mode, m_ticker));
        if (!m_cap || !m_cap->Begin()) {
            m_cap.reset();
            m_captureHandle.store(0);
            delete inst;
            return 0;
        }
    }
    m_instances.push_back(inst);
    *instance = inst;
    return 1;
}

// Closes one instance. The pointer is compared with the list before it is used, so an unknown one
// is ignored.
void CQVExtScreen::OnClose(void* instance, uint32_t)
{
    auto* inst = static_cast<Instance*>(instance);
    std::unique_ptr<CQVExtScreenCap> cap;
    {
        CQVAutoLock guard(m_lock);
        auto it = std::find(m_instances.begin(), m_instances.end(), inst);
        if (it == m_instances.end())
            return;
        m_instances.erase(it);
        if (inst->direct == 0) {
            bool others = false;
            for (Instance* other : m_instances)
                others = others || other->direct == 0;
            if (!others)
                cap = std::move(m_cap);
        }
    }
    // Outside the module lock: the thread's last pass and a closing window
    // on another thread may still take it.
    if (cap) {
        cap->End();
        // Cleared only after End, so that the last pass can still announce its images.
        m_captureHandle.store(0);
        CQVAutoLock frame(m_frameLock);
        ResetFrame();
    }
    if (inst->wnd)
        inst->wnd->Close();
    delete inst;
}

// Copies out the image whose number is offset: 3 on success, 0 if it isn't queued or doesn't fit.
// Asking for a number also releases the older images; the one asked for stays queued, so a read
// can be repeated with a larger buffer.
int CQVExtScreen::OnRead(void*, uint32_t, void* data, uint32_t* size, uint32_t offset)
{
    if (!data || !size)
        return 0;
    CQVAutoLock guard(m_lock);
    CQVAutoLock frame(m_frameLock);
    for (auto it = m_images.begin(); it != m_images.end();) {
        Image& image = **it;
        if (image.number < offset) {
            if (m_spareImages.size() < kSpareImages)
                m_spareImages.push_back(std::move(*it));
            it = m_images.erase(it);
            continue;
        }
        if (image.number > offset) {
            ++it;
            continue;
        }
        const uint32_t length = uint32_t(image.data.size());
        // The buffer must be larger than the image (kept as the peers
        // expect: a buffer of exactly the image's size is refused).
        if (uint64_t(length) + QV_SCREEN_IMAGE_HEAD >= *size)
            return 0;
        auto* out = static_cast<uint8_t*>(data);
        PutU16(out, m_width);
        PutU16(out + 2, m_height);
        PutU16(out + 4, m_bytesPerPixel);
        PutU16(out + 6, image.endOfFrame);
        PutU32(out + 8, image.rawLength);
        memcpy(out + QV_SCREEN_IMAGE_HEAD, image.data.data(), length);
        *size = length + QV_SCREEN_IMAGE_HEAD;
        return 3;
    }
    return 0;
}

uint32_t CQVExtScreen::LastImageNumber()
{
    CQVAutoLock frame(m_frameLock);
    return m_imageCounter;
}

// Null for a capture instance. The window belongs to the instance, so the caller must pass one
// that is still open and drop the pointer when it closes.
CQVExtScreenWnd* CQVExtScreen::ViewerWindow(void* instance)
{
    auto* inst = static_cast<Instance*>(instance);
    return inst ? inst->wnd.get() : nullptr;
}

int CQVExtScreen::OnWrite(void* instance, uint32_t, void* data, uint32_t* size, uint32_t)
{
    auto* inst = static_cast<Instance*>(instance);
    if (!inst || !data || !size)
        return 0;
    CQVAutoLock guard(m_lock);
    if (inst->direct != 1 || !inst->wnd)
        return 0;
    return UnpackImage(inst, static_cast<const uint8_t*>(data), *size) ? 3 : 0;
}

// Unpacks the header and the zlib data behind it, a run of block records. The caller holds m_lock,
// since the viewers share m_inflate.
int CQVExtScreen::UnpackImage(Instance* inst, const uint8_t* data, uint32_t size)
{
    if (size < QV_SCREEN_IMAGE_HEAD || m_inflate.size() < kStageBytes)
        return 0;
    const uint32_t width = GetU16(data), height = GetU16(data + 2);
    const uint32_t bpp = GetU16(data + 4), endOfFrame = GetU16(data + 6);
    const uint32_t rawLength = GetU32(data + 8);
    if (width == 0 || width > kMaxSide || height == 0 || height > kMaxSide ||
        (bpp != 1 && bpp != 3) || rawLength > kStageBytes)
        return 0;
    // got goes in as the room in m_inflate and comes back as the unpacked length. Data that needs
    // more room makes uncompress fail; bytes beyond rawLength are ignored.
    uLongf got = kStageBytes;
    if (uncompress(m_inflate.data(), &got, data + QV_SCREEN_IMAGE_HEAD,
                   size - QV_SCREEN_IMAGE_HEAD) != Z_OK ||
        got < rawLength)
        return 0;
    // Every record is checked before any block is queued, so a damaged
    // image draws nothing.
    const uint8_t* raw = m_inflate.data();
    for (uint32_t at = 0; at < rawLength;) {
        if (rawLength - at < QV_SCREEN_BLOCK_HEAD)
            return 0;
        const uint8_t* rec = raw + at;
        const uint32_t x = GetU16(rec), y = GetU16(rec + 2);
        const uint32_t w = GetU16(rec + 4), h = GetU16(rec + 6);
        const uint32_t dataLen = GetU16(rec + 8), recLen = GetU16(rec + 10);
        // The 16-bit fields are added as 32-bit values, so x + w can't wrap. recLen must cover
        // head and data, which also makes the loop advance, and must end inside rawLength: with
        // 100 bytes left, a record claiming 104 is refused.
        if (w == 0 || w > QV_SCREEN_BLOCK_SIDE || h == 0 || h > QV_SCREEN_BLOCK_SIDE ||
            x + w > width || y + h > height || dataLen != w * h * bpp ||
            recLen < QV_SCREEN_BLOCK_HEAD + dataLen || recLen > rawLength - at)
            return 0;
        at += recLen;
    }
    // The size goes first, then the blocks, then one draw for the whole image. The second walk
    // needs no checks, as it reads the same unchanged bytes.
    inst->wnd->PostSize(width, height);
    for (uint32_t at = 0; at < rawLength;) {
        const uint8_t* rec = raw + at;
        inst->wnd->QueueBlock(GetU16(rec), GetU16(rec + 2), GetU16(rec + 4), GetU16(rec + 6), bpp,
                              endOfFrame, rec + QV_SCREEN_BLOCK_HEAD, GetU16(rec + 8));
        at += GetU16(rec + 10);
    }
    inst->wnd->PostDraw();
    return 1;
}

// Hands out the oldest queued event of the given type and leaves the others in place, so mouse and
// key input can be fetched independently. The caller holds m_lock; with a buffer under 8 bytes the
// event stays queued.
int CQVExtScreen::TakeInput(Instance* inst, uint32_t type, void* out, uint32_t* outSize)
{
    if (!out || !outSize || *outSize < 8)
        return 0;
    for (auto it = inst->inputs.begin(); it != inst->inputs.end(); ++it)
        if (it->type == type) {
            memcpy(out, it->bytes, 8);
            *outSize = 8;
            inst->inputs.erase(it);
            return 1;
        }
    return 0;
}

// The caller holds m_lock, because m_cap is moved away under it. The answer is 1 even with no
// capture running; the message is then dropped.
int CQVExtScreen::PostToThread(uint32_t code, uintptr_t v1, uintptr_t v2, uintptr_t v3)
{
    if (m_cap && m_cap->IsRunning())
        m_cap->PostMessage(code, v1, v2, v3);
    return 1;
}

// A null instance is let through, as mouse and key input, notice and refresh work without one; a
// non-null one must be in m_instances.
int CQVExtScreen::OnCtrl(void* instance, uint32_t code, void* in, uint32_t inSize, void* out,
                         uint32_t* outSize)
{
    auto* inst = static_cast<Instance*>(instance);
    CQVAutoLock guard(m_lock);
    if (inst && std::find(m_instances.begin(), m_instances.end(), inst) == m_instances.end())
        return 0;
    const bool viewer = inst && inst->direct == 1;
    switch (code) {
    case QV_SCREEN_CTL_MOUSE_OUT:
    case QV_SCREEN_CTL_KEY_OUT:
        return inst
            ? TakeInput(inst,
                        code == QV_SCREEN_CTL_MOUSE_OUT ? QV_SCREEN_EV_Mouse : QV_SCREEN_EV_Key,
                        out, outSize)
            : 0;
    case QV_SCREEN_CTL_MOUSE_IN: {
        if (!in || inSize < sizeof(QVScreenMouse))
            return 0;
        QVScreenMouse m;
        memcpy(&m, in, sizeof(m));
        // Two values share a word, in the layout InputMouse splits: x 100 and y 50 give 50 << 16 |
        // 100 = 3276900.
        return PostToThread(CQVExtScreenCap::kMouse, uint32_t(m.y) << 16 | m.x,
                            uint32_t(m.button) << 16 | m.action, m.modifiers);
    }
    case QV_SCREEN_CTL_KEY_IN: {
        if (!in || inSize < sizeof(QVScreenKey))
            return 0;
        QVScreenKey k;
        memcpy(&k, in, sizeof(k));
        return PostToThread(CQVExtScreenCap::kKey, k.virtualKey,
                            uint32_t(k.action) << 16 | k.repeat, k.extended);
    }
    case QV_SCREEN_CTL_NOTICE:
        if (viewer && in && inSize > 4) {
            // The text starts after 4 bytes and must have its ending zero within inSize, as
            // SetNotice gets no length. The answer is 1 even when nothing was set.
            const char* text = static_cast<const char*>(in) + 4;
            if (memchr(text, 0, inSize - 4))
                inst->wnd->SetNotice(text);
        }
        return 1;
    case QV_SCREEN_CTL_REFRESH: {
        CQVAutoLock frame(m_frameLock);
        // With the stored frame blanked, the next FrameStep finds each block that holds a non-zero
        // byte changed and sends it again.
        std::fill(m_prevFrame.begin(), m_prevFrame.end(), 0);
        return 1;
    }
    case QV_SCREEN_CTL_CAD:
    case QV_SCREEN_CTL_DESKTOP:
        if (!inst || viewer)
            return 0;
        return PostToThread(code == QV_SCREEN_CTL_CAD ? CQVExtScreenCap::kCtrlAltDel
                                                      : CQVExtScreenCap::kDesktop,
                            0, 0, 0);
    case QV_SCREEN_CTL_SWITCH:
    case QV_SCREEN_CTL_MENU_CAD:
    case QV_SCREEN_CTL_MENU_DESKTOP: {
        if (!viewer)
            return 0;
        uint32_t value = 0;
        if (code == QV_SCREEN_CTL_SWITCH) {
            if (!in || inSize < 4)
                return 0;
            memcpy(&value, in, 4);
        }
        return inst->wnd->Control(code, value);
    }
    default:
        return 0;
    }
}

// Packs mouse and key values into 8 bytes and queues them for TakeInput, then raises the event,
// whatever its type. A call for an instance no longer in the list does nothing.
void CQVExtScreen::FramePost(void* instance, uint32_t type, uint32_t value1, uint32_t value2,
                             uint32_t value3)
{
    auto* inst = static_cast<Instance*>(instance);
    CQVAutoLock guard(m_lock);
    if (std::find(m_instances.begin(), m_instances.end(), inst) == m_instances.end())
        return;
    if (type == QV_SCREEN_EV_Mouse || type == QV_SCREEN_EV_Key) {
        Input input{type, {}};
        if (type == QV_SCREEN_EV_Mouse) {
            const QVScreenMouse m{uint16_t(value1),      uint16_t(value1 >> 16), uint8_t(value2),
                                  uint8_t(value2 >> 16), uint8_t(value3),        0};
            memcpy(input.bytes, &m, 8);
        } else {
            const QVScreenKey k{value1, uint16_t(value2), uint8_t(value2 >> 16), uint8_t(value3)};
            memcpy(input.bytes, &k, 8);
        }
        // When full, the oldest input gives way, so a slow reader may get more events than it
        // finds inputs.
        if (inst->inputs.size() >= kMaxInputs)
            inst->inputs.pop_front();
        inst->inputs.push_back(input);
    }
    RaiseEvent(inst->hExt, type, 0);
}

// The sink may run with m_lock held (from FramePost) or m_frameLock held (from QueueImage).
void CQVExtScreen::RaiseEvent(uint32_t hExt, uint32_t type, uint32_t param)
{
    if (m_sink)
        m_sink->OnExtEvent(hExt, 0, type, param);
}

// ---- Sharing side -------------------------------------------------------------

void CQVExtScreen::FrameStep(const uint8_t* frame, uint32_t bpp, uint32_t width, uint32_t height,
                             uint32_t stride)
{
    // Held for the whole pass: a reader on another thread, woken by an image's event, waits in
    // OnRead until the end-of-frame mark below is set.
    CQVAutoLock guard(m_frameLock);
    if (m_stage.size() < kStageBytes || width == 0 || height == 0)
        return;
    if (width != m_width || height != m_height || bpp != m_bytesPerPixel) {
        // The sizes stay zero until the new buffer exists, so a failed allocation is tried again
        // with the next frame.
        ResetFrame();
        try {
            m_prevFrame.assign(size_t(stride) * height, 0);
        } catch (const std::bad_alloc&) {
            return;
        }
        m_width = width;
        m_height = height;
        m_bytesPerPixel = bpp;
        // Rounded up so that a partial block at the edge counts: width 1366 gives 86 columns, the
        // last starting at 1360 with 6 pixels.
        m_blockRows = (height + 15) / 16;
        m_blockCols = (width + 15) / 16;
    }
    m_stageFill = 0;
    const uint32_t firstNumber = m_imageCounter + 1;
    uint32_t packedBytes = 0;
    const size_t imagesBefore = m_images.size();
    for (uint32_t i = 0; i < m_blockRows; ++i) {
        const uint32_t row0 = i * 16, rows = std::min(16u, height - row0);
        for (uint32_t j = 0; j < m_blockCols; ++j) {
            const uint32_t col0 = j * 16, cols = std::min(16u, width - col0);
            const size_t rowBytes = size_t(cols) * bpp;
            bool changed = false;
            for (uint32_t r = 0; r < rows && !changed; ++r) {
                const size_t at = size_t(row0 + r) * stride + size_t(col0) * bpp;
                changed = memcmp(frame + at, m_prevFrame.data() + at, rowBytes) != 0;
            }
            if (!changed)
                continue;
            // Room for a full block of 256 pixels is asked for even when the block is smaller;
            // without it the stage goes out as an image and filling restarts at 0.
            if (m_stageFill + bpp * 256 + QV_SCREEN_BLOCK_HEAD > kStageBytes) {
                PackStage();
                m_stageFill = 0;
            }
            uint8_t* rec = m_stage.data() + m_stageFill;
            const uint32_t dataLen = uint32_t(rowBytes) * rows;
            const uint32_t recLen = (QV_SCREEN_BLOCK_HEAD + dataLen + 3) & ~3u;
            PutU16(rec, col0);
            // The y sent counts from the other end of the frame: at height 1080 the first row of
            // blocks gets 1064, and the last, with row0 1072 and 8 rows, gets 0.
            PutU16(rec + 2, row0 + 16 <= height ? height - row0 - 16 : 0);
            PutU16(rec + 4, cols);
            PutU16(rec + 6, rows);
            PutU16(rec + 8, dataLen);
            PutU16(rec + 10, recLen);
            uint8_t* out = rec + QV_SCREEN_BLOCK_HEAD;
            for (uint32_t r = 0; r < rows; ++r, out += rowBytes) {
                const size_t at = size_t(row0 + r) * stride + size_t(col0) * bpp;
                memcpy(m_prevFrame.data() + at, frame + at, rowBytes);
                memcpy(out, frame + at, rowBytes);
            }
            // Clears the up to 3 bytes that round the record to a multiple of 4, as the stage may
            // still hold older data there.
            memset(out, 0, recLen - QV_SCREEN_BLOCK_HEAD - dataLen);
            m_stageFill += recLen;
        }
    }
    if (m_stageFill > 0)
        PackStage();
    m_stageFill = 0;
    // Which image is the last is known only now. The number test keeps a pass without changes from
    // marking an image of an earlier frame.
    if (!m_images.empty() && m_imageCounter >= firstNumber &&
        m_images.back()->number == m_imageCounter)
        m_images.back()->endOfFrame = 1;
    for (size_t k = std::min(imagesBefore, m_images.size()); k < m_images.size(); ++k)
        packedBytes += uint32_t(m_images[k]->data.size());
    qvDebugOut("CQVExtScreen::FrameBufPut, uImageNum=%u, uImgSizeStat=%u",
               m_imageCounter + 1 - firstNumber, packedBytes);
}

void CQVExtScreen::PackStage()
{
    uLongf packed = uLongf(m_pack.size());
    if (compress(m_pack.data(), &packed, m_stage.data(), m_stageFill) != Z_OK)
        return; // dropped: those blocks go again once they change
    QueueImage(m_stageFill, uint32_t(packed));
}

// Copies m_pack into a spare or new image, numbers it and announces it. The caller holds
// m_frameLock.
void CQVExtScreen::QueueImage(uint32_t rawLength, uint32_t packedLength)
{
    std::unique_ptr<Image> image;
    if (!m_spareImages.empty()) {
        image = std::move(m_spareImages.back());
        m_spareImages.pop_back();
    } else {
        image.reset(new (std::nothrow) Image);
        if (!image)
            return;
    }
    try {
        // Capacity grows in steps of 1024 bytes, 1500 becoming 2048, so a reused image needs fewer
        // reallocations.
        image->data.reserve((packedLength + 1023) & ~1023u);
        image->data.assign(m_pack.data(), m_pack.data() + packedLength);
    } catch (const std::bad_alloc&) {
        m_spareImages.push_back(std::move(image));
        return;
    }
    // Numbered only after the copy succeeded, so a failure leaves no gap for the reader, who asks
    // by number.
    image->number = ++m_imageCounter;
    image->endOfFrame = 0;
    image->rawLength = rawLength;
    const uint32_t number = image->number;
    m_images.push_back(std::move(image));
    // With a slow reader the oldest image is dropped, and OnRead then answers 0 for its number.
    if (m_images.size() > kMaxImages) {
        if (m_spareImages.size() < kSpareImages)
            m_spareImages.push_back(std::move(m_images.front()));
        m_images.pop_front();
    }
    // The capture instance's handle is kept apart from the list: the
    // module lock may not be taken inside the frame lock.
    const uint32_t hExt = m_captureHandle.load();
    if (hExt != 0)
        RaiseEvent(hExt, QV_SCREEN_EV_Image, number);
}

// Runs one capture pass: mode 0 passes on 3 bytes a pixel, other modes one grey byte. Sides above
// 0xFFFF are refused because the image header holds them in 16 bits.
void CQVExtScreen::CaptureScreen(uint32_t mode)
{
    uint32_t width = 0, height = 0;
    if (!qvOsGuiScreenSize(&width, &height) || width == 0 || height == 0 || width > 0xFFFF ||
        height > 0xFFFF)
        return;
    // Rows are padded to a multiple of 4 bytes: 1366 pixels take 4098 bytes and get a stride of
    // 4100.
    const uint32_t stride = ((24 * width + 31) / 32) * 4;
    const uint32_t bytes = qvOsGuiBGR24Bytes(width, height);
    // Kept per thread between passes and only grown, so a capture at a steady size doesn't
    // allocate here again.
    thread_local std::vector<uint8_t> capture, grey;
    try {
        if (capture.size() < bytes)
            capture.assign(bytes, 0);
        if (mode != 0 && grey.size() < size_t(width) * height)
            grey.assign(size_t(width) * height, 0);
    } catch (const std::bad_alloc&) {
        return;
    }
    if (!qvOsGuiCaptureScreen(0, 0, width, height, capture.data(), bytes))
        return;
    if (mode == 0) {
        FrameStep(capture.data(), 3, width, height, stride);
    } else {
        for (uint32_t r = 0; r < height; ++r) {
            const uint8_t* in = capture.data() + size_t(r) * stride;
            uint8_t* out = grey.data() + size_t(r) * width;
            for (uint32_t c = 0; c < width; ++c, in += 3)
                out[c] = GreyOf(in);
        }
        FrameStep(grey.data(), 1, width, height, width);
    }
    m_passes.fetch_add(1);
}

// Replays one mouse event: action 3 moves, 1 presses, 2 releases, 4 and 5 turn the wheel. Other
// pairs of action and button do nothing. Positions past the edge land on the last pixel, so x 1920
// on a screen 1920 wide becomes 1919.
void CQVExtScreen::InputMouse(uint32_t value1, uint32_t value2, uint32_t)
{
    const uint32_t action = value2 & 0xFFFF, button = value2 >> 16;
    uint32_t width = 0, height = 0;
    if (!qvOsGuiScreenSize(&width, &height) || width == 0 || height == 0)
        return;
    // Pixels of the screen as it is now (also before the first capture).
    const int32_t x = int32_t(std::min(value1 & 0xFFFF, width - 1));
    const int32_t y = int32_t(std::min(value1 >> 16, height - 1));
    if (action == 3) {
        qvOsGuiInputMove(x, y);
    } else if ((action == 1 || action == 2) && button >= 1 && button <= 3) {
        // X presses a button where the pointer is: go there first.
        qvOsGuiInputMove(x, y);
        static const uint32_t kXButton[4] = {0, 1, 2, 3};
        qvOsGuiInputButton(kXButton[button], action == 1);
    } else if ((action == 4 || action == 5) && button == 4) {
        const uint32_t wheel = action == 4 ? 4 : 5; // X's wheel forward and back
        // A wheel step is a full click; without the release the button would stay down.
        qvOsGuiInputButton(wheel, 1);
        qvOsGuiInputButton(wheel, 0);
    }
}

// Action 2 in the high half of value2 releases the key, other values press it. The repeat count in
// the low half isn't used.
void CQVExtScreen::InputKey(uint32_t virtualKey, uint32_t value2, uint32_t)
{
    qvOsGuiInputKey(virtualKey, (value2 >> 16) != 2);
}

void CQVExtScreen::SendCtrlAltDel()
{
    // Injected into an X session this may log the user out: logged only.
    qvDebugOut("CQVExtScreen::SendCtrlAltDel, not sent on this system.");
}

void CQVExtScreen::DesktopFollow()
{
    // X has one input desktop per display: nothing to follow.
}
