// The video module's display part: written frames queue per instance, the
// output thread decodes them in sequence outside the module lock, turns and
// mirrors the pictures, and the window procedures draw the newest picture;
// a preview instance shows its camera's mode buffer.
#include "CQVVideoDisplay.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "CQVLog.h"
#include "QVExtVideoCtl.h"
#include "qvDebug.h"
#include "qvImg.h"

namespace {

// Moves coded frames from a queue per instance to the screen. FramePut queues a frame and posts a
// decode message; Decode borrows the decoder and work buffers under the module lock, decodes
// without it and hands everything back. A finished picture travels by exchanging buffers: work1
// becomes latest, the next window message swaps latest with drawn, and Draw paints drawn. Preview
// needs no decoder and fills drawn from the camera's mode buffer. Locks nest in the order module,
// mode buffer, instance.
constexpr uint32_t kModes = CQVVideoCameras::kModes;

// Rotation counts quarter turns, so an odd value swaps the sides: 640 x 480 at rotation 1 becomes
// 480 x 640.
void SizeOf(IQVSys* sys, uint32_t mode, uint32_t rotation, uint32_t* w, uint32_t* h)
{
    *w = sys->VideoSizeWidth(mode);
    *h = sys->VideoSizeHeight(mode);
    if (rotation & 1)
        std::swap(*w, *h);
}

} // namespace

// Draw modes 1 and 2 get a draw info from the device; otherwise a window gets this part's
// procedure and a drawer context. With neither there is nothing to bind and the result is still 1.
// A failure goes through Clean, which undoes whatever was already done.
int CQVVideoDisplay::Bind(QVVideoInstance* inst)
{
    inst->lock.Lock();
    bool ok = true;
    if (inst->drawMode == 1 || inst->drawMode == 2) {
        inst->drawCtx = qvSysExtVideoDeviceGet()->DrawInfoAlloc(inst->id, inst->wnd,
                                                                &m_wndProcDevice, m_env.Sys());
        ok = inst->drawCtx != nullptr;
    } else if (inst->wnd) {
        IQVSysWndProc* proc = nullptr;
        uintptr_t old = 0;
        uintptr_t native = 0;
        if (m_env.Sys()->WndGetProc(inst->wnd, &proc, &old) && proc) {
            qvDebugOut("CQVExtVideo::VideoOutInit: Wnd has set proc. hWnd=%u, pVideoOld=0x%x",
                       inst->wnd, unsigned(old));
            ok = false;
        } else if (!m_env.Sys()->WndGetNative(inst->wnd, &native) || !native) {
            ok = false;
        } else {
            // The instance's address goes along as the hook parameter; OnWindowMessage looks it up
            // in the instance list before using it.
            m_env.Sys()->WndSetProc(inst->wnd, &m_wndProc, uintptr_t(inst));
            inst->bound = true;
            inst->drawCtx = m_drawer.Open(uintptr_t(inst), native, inst->ownThread ? inst->id : 0);
            ok = inst->drawCtx != nullptr;
        }
    }
    inst->lock.Unlock();
    // Clean takes inst->lock itself, so it can run only after the unlock above.
    if (!ok)
        Clean(inst);
    return ok ? 1 : 0;
}

void CQVVideoDisplay::Clean(QVVideoInstance* inst)
{
    inst->lock.Lock();
    if (inst->drawMode == 1 || inst->drawMode == 2) {
        if (QVSysExtDrawInfo* info = static_cast<QVSysExtDrawInfo*>(inst->drawCtx)) {
            qvSysExtVideoDeviceGet()->Clean(info);
            qvSysExtVideoDeviceGet()->DrawInfoFree(info);
        }
    } else {
        if (QVSysExtDrawCtx* ctx = static_cast<QVSysExtDrawCtx*>(inst->drawCtx)) {
            m_drawer.Clear(ctx);
            m_drawer.Close(ctx);
        }
        // The flag is set right after Bind installs its own procedure, so a window that already
        // had another one keeps it.
        if (inst->bound)
            m_env.Sys()->WndSetProc(inst->wnd, nullptr, 0);
        inst->bound = false;
    }
    // A node, decoder or draw info lent to a running decode is in none of these fields or lists;
    // DecodeDrop frees it when Decode no longer finds the instance.
    inst->drawCtx = nullptr;
    qvVideoBufFree(inst->work1);
    qvVideoBufFree(inst->work2);
    qvVideoBufFree(inst->latest);
    qvVideoBufFree(inst->drawn);
    inst->spare.FreeAll();
    inst->pending.FreeAll();
    inst->nodes = 0;
    inst->lock.Unlock();
    qvDebugOut("CQVExtVideo::VideoOutClean: finish");
}

// Copies the frame into a queue node and passes it to a recording if there is one. The result
// speaks for the queue alone: 0 means the frame was not queued, though the recording may still
// have received it.
int CQVVideoDisplay::FramePut(QVVideoInstance* inst, const QVExtVideoFrame* f, uint32_t seq)
{
    bool accepted = true;
    if (inst->direct & QV_VIDEO_DIRECT_DRAW) {
        // A node comes from the spare list first, then from the heap while the instance has fewer
        // than nodeLimit.
        QVVideoNode* node = inst->spare.PopFront();
        if (!node && inst->nodes < inst->nodeLimit) {
            node = new (std::nothrow) QVVideoNode();
            if (node)
                ++inst->nodes;
        }
        // With no node left, a key frame takes over the newest waiting frame that is not a key
        // frame, whose content is lost. A frame that is not a key frame is refused instead.
        if (!node && f->key)
            for (QVVideoNode* n = inst->pending.tail; n && !node; n = n->prev)
                if (!n->key)
                    node = n;
        // Only a node taken over from the queue is still linked. One that is alone there has
        // neither neighbour, which is why the head is compared too.
        if (node && (node->prev || node->next || inst->pending.head == node))
            inst->pending.Remove(node);
        if (!node) {
            qvDebugOut("CQVExtVideo::VideoOutPutData, Not output cache buffer, uSeqNo=%u", seq);
            accepted = false;
        } else if (!qvVideoBufGrow(node->bytes, f->size)) {
            inst->spare.PushBack(node);
            accepted = false;
        } else {
            if (f->size)
                std::memcpy(node->bytes.data, f->data, f->size);
            node->bytes.size = f->size;
            node->seq = seq;
            node->key = f->key ? 1 : 0;
            node->rotation = f->rotation & 3;
            node->stamp = f->time;
            inst->pending.PushBack(node);
            // One message goes out per queued frame and Decode takes at most one node per message.
            // A message whose frame was taken over may find the queue empty, which ends that
            // decode quietly.
            m_env.PostOutput(QV_VIDEO_MSG_DECODE, inst->id, 1, 0);
        }
    }
    if (inst->recInstance && m_env.Avi()) {
        QVExtVideoFrame rec{
            f->key, uint8_t(inst->code), uint8_t(inst->mode), f->rotation, f->time, f->size, seq,
            f->data};
        // This is the size of the descriptor; the coded bytes stay in the caller's buffer, reached
        // through the data pointer.
        uint32_t size = sizeof(rec);
        m_env.Avi()->OnWrite(inst->recInstance, 0x10002, &rec, &size, seq);
    }
    return accepted ? 1 : 0;
}

// Takes the next frame of an instance in sequence and lends its decoder (or
// draw info) and work buffers out for decoding outside the module lock.
// False when there is nothing to decode: a frame out of sequence goes back
// to the spare list.
bool CQVVideoDisplay::DecodeTake(CQVVideoState& st, uint32_t id, DecodeJob& j)
{
    QVVideoInstance* inst = st.instances.Find(id);
    if (!inst || !(inst->code == 1 || inst->drawMode == 2 || inst->decoder))
        return false;
    QVVideoNode* node = inst->pending.PopFront();
    if (!node)
        return false;
    uint32_t v[4];
    m_env.Coding().Values(inst->mode, inst->code, v);
    const uint32_t gap = v[3], seq = node->seq;
    uint32_t last = inst->lastSeq;
    // A number 1 to 4 behind, or a repeat, is late and is dropped below: last 100, seq 98. A
    // larger step back counts as a new start: last 100, seq 3 sets last to 2, so the frame passes
    // even without being a key frame.
    if (last >= seq && seq != 0) {
        if (last - seq < 5)
            qvDebugOut("CQVExtVideo::VideoOutDecodeGet, frame backward, uSeqNo=%u", seq);
        else
            last = seq - 1; // the sender restarted
    }
    // Up to gap missing frames are tolerated before a frame that needs its predecessors. With gap
    // 0, last 10 and seq 12, one is missing and the frame is dropped; a key frame would pass. A
    // drop leaves lastSeq alone, so later dependent frames keep failing until a key frame arrives.
    if (!(last < seq && (node->key || seq - last - 1 <= gap))) {
        inst->spare.PushBack(node);
        qvDebugOut("CQVExtVideo::VideoOutDecodeGet, No serial frame, uSeqNo=%u", seq);
        return false;
    }
    inst->lastSeq = seq;
    j.seq = seq;
    j.disp = (inst->outRotate + node->rotation) & 3;
    inst->dispRotate = j.disp;
    j.drawMode = inst->drawMode;
    j.code = inst->code;
    j.mode = inst->mode;
    j.imgRotate = inst->imgRotate;
    j.mirror = inst->outMirror;
    j.posX = inst->posX;
    j.posY = inst->posY;
    j.fit = m_fit.load();
    if (j.drawMode == 2) {
        j.ctx = inst->drawCtx;
        // Clearing the field makes the job the sole owner: Clean cannot free the draw info during
        // the decode, and DrawRequest and Draw return early meanwhile.
        inst->drawCtx = nullptr;
    } else {
        const uint32_t bytes = m_env.Sys()->VideoSizeBytes(j.mode);
        if (!qvVideoBufGrow(inst->work1, bytes) || !qvVideoBufGrow(inst->work2, bytes)) {
            inst->spare.PushBack(node);
            return false;
        }
        j.ctx = inst->decoder;
        inst->decoder = nullptr;
        j.w1 = inst->work1;
        j.w2 = inst->work2;
        // The job now holds the memory, so the instance's copies are emptied to keep Clean from
        // freeing it too.
        inst->work1 = QVVideoBuf{};
        inst->work2 = QVVideoBuf{};
    }
    j.node = node;
    return true;
}

// Outside the module lock: draws the coded frame on a device that decodes
// itself, or decodes it and turns and mirrors the picture into j.w1. True
// when there is a new picture.
bool CQVVideoDisplay::DecodeRun(DecodeJob& j)
{
    QVVideoNode* node = j.node;
    uint32_t w = 0, h = 0;
    SizeOf(m_env.Sys(), j.mode, j.imgRotate, &w, &h);
    // The quarter turns still to do after decoding: disp 0 with imgRotate 1 gives 3, a turn of 270
    // degrees.
    const uint32_t extra = (j.disp - j.imgRotate) & 3;
    if (j.drawMode == 2) {
        if (!j.ctx)
            return false;
        // The draw flags carry the codec number from bit 16 and the key mark from bit 24: codec 3
        // with a key frame gives 0x01030003.
        QVSysExtPicture frame{node->bytes.data, node->bytes.capacity, node->bytes.size};
        qvSysExtVideoDeviceGet()->Draw(static_cast<QVSysExtDrawInfo*>(j.ctx), &frame,
                                       3 | j.code << 16 | node->key << 24, int32_t(j.posX),
                                       int32_t(j.posY), w, h, j.fit, extra);
        return true;
    }
    uint32_t outSize = j.w1.capacity, dw = 0, dh = 0;
    // The decoded size must match the mode exactly, since the turning and mirroring below work
    // with w and h and would otherwise read beyond the picture.
    if (!(j.ctx &&
          m_env.Coding().Codec(j.code)->Decode(j.ctx, node->bytes.data, node->bytes.size, node->key,
                                               j.w1.data, &outSize, &dw, &dh) &&
          dw == w && dh == h && outSize >= qvImgSizeI420(w, h))) {
        qvDebugOut("CQVExtVideo::VideoOutDecode, Decode failed, uSeqNo=%u, uDataSize=%u", j.seq,
                   node->bytes.size);
        return false;
    }
    bool ok = true;
    // Either branch leaves the picture in w2; the mirror step then brings it back to w1, again by
    // writing or by swapping. A step that is not needed costs no copy.
    if (extra)
        ok = qvImgRotateI420(j.w1.data, j.w2.data, w, h, extra * 90) != 0;
    else
        std::swap(j.w1, j.w2);
    uint32_t dwid = 0, dhei = 0;
    // The sides are taken again because the picture has been turned to disp by now.
    SizeOf(m_env.Sys(), j.mode, j.disp, &dwid, &dhei);
    if (ok && j.mirror == 1)
        qvImgMirrorI420(j.w2.data, j.w1.data, dwid, dhei);
    else if (ok && j.mirror == 2)
        qvImgFlipI420(j.w2.data, j.w1.data, dwid, dhei);
    else
        std::swap(j.w1, j.w2);
    j.w1.size = qvImgSizeI420(dwid, dhei);
    return ok;
}

// Outside the module lock: frees what a decode borrowed from an instance
// that closed meanwhile.
void CQVVideoDisplay::DecodeDrop(DecodeJob& j)
{
    if (j.drawMode == 2) {
        // The instance's clean-up found no draw info while it was lent
        // out: free it here.
        if (QVSysExtDrawInfo* info = static_cast<QVSysExtDrawInfo*>(j.ctx)) {
            qvSysExtVideoDeviceGet()->Clean(info);
            qvSysExtVideoDeviceGet()->DrawInfoFree(info);
        }
    } else if (j.ctx) {
        m_env.Coding().Codec(j.code)->Free(j.ctx);
    }
    qvVideoBufFree(j.w1);
    qvVideoBufFree(j.w2);
    qvVideoBufFree(j.node->bytes);
    delete j.node;
}

// Gives the frame node, the decoder (or draw info) and the buffers back to
// the instance; a new picture becomes its latest and is drawn.
void CQVVideoDisplay::DecodeGiveBack(QVVideoInstance* inst, DecodeJob& j, bool ok)
{
    inst->lastSeq = j.seq;
    inst->dispRotate = j.disp;
    // Nodes above 16 are deleted as they come back: with 20 in existence, the next four returns
    // each remove one. From then on they are reused.
    if (inst->nodes < 17) {
        inst->spare.PushBack(j.node);
    } else {
        qvVideoBufFree(j.node->bytes);
        delete j.node;
        --inst->nodes;
    }
    if (j.drawMode == 2) {
        inst->drawCtx = j.ctx;
    } else {
        // The field was emptied when the decoder was lent out. One that turned up meanwhile is
        // freed so that the instance owns a single decoder.
        if (inst->decoder)
            m_env.Coding().Codec(j.code)->Free(inst->decoder);
        inst->decoder = j.ctx;
        if (ok) {
            // The previous latest buffer becomes work space for the next decode, so no picture is
            // copied. After a failed decode latest stays as it was.
            inst->work1 = inst->latest;
            inst->latest = j.w1;
            inst->work2 = j.w2;
        } else {
            inst->work1 = j.w1;
            inst->work2 = j.w2;
        }
    }
    if (ok) {
        inst->newFrame = 1;
        DrawRequest(inst);
    }
}

void CQVVideoDisplay::Decode(CQVVideoState& st, uint32_t id)
{
    DecodeJob j;
    st.lock.Lock();
    const bool taken = DecodeTake(st, id, j);
    st.lock.Unlock();
    if (!taken)
        return;

    // Outside the lock: the context and the buffers belong to this thread.
    const bool ok = DecodeRun(j);

    st.lock.Lock();
    // The instance may have closed while the lock was free, so it is looked up again by id instead
    // of keeping a pointer.
    QVVideoInstance* inst = st.instances.Find(id);
    if (!inst) {
        qvDebugOut("CQVExtVideo::VideoOutDecodeRelease, Not find video instance, clean codec. "
                   "uCode=%u, pvCtxDec=0x%x",
                   j.code, unsigned(uintptr_t(j.ctx)));
        st.lock.Unlock();
        DecodeDrop(j);
        return;
    }
    DecodeGiveBack(inst, j, ok);
    st.lock.Unlock();
}

// Limits the draws under way to 4 for a device and 2 for a window; Draw counts them down. A
// picture that gets no request of its own is not lost, since the next message handled takes the
// newest one.
void CQVVideoDisplay::DrawRequest(QVVideoInstance* inst)
{
    if (!inst->drawCtx)
        return;
    if (inst->drawMode == 1 || inst->drawMode == 2) {
        if (inst->drawPending.load() < 4 &&
            qvSysExtVideoDeviceGet()->DrawPost(static_cast<QVSysExtDrawInfo*>(inst->drawCtx)))
            inst->drawPending.fetch_add(1);
    } else if (inst->drawPending.load() < 2 &&
               m_drawer.Refresh(static_cast<QVSysExtDrawCtx*>(inst->drawCtx))) {
        inst->drawPending.fetch_add(1);
    }
}

void CQVVideoDisplay::Preview(CQVVideoState& st, uint32_t camera)
{
    st.lock.Lock();
    QVVideoCameraEntry* cam = st.cameras.Of(camera);
    if (!cam) {
        st.lock.Unlock();
        return;
    }
    // Device rotation is in degrees and is reduced to quarter turns: 270 gives 3. With imgRotate
    // 1, 2 turns remain, so the picture is rotated by 180 degrees.
    const uint32_t rot = (cam->devRotation / 90) & 3, img = cam->imgRotate;
    const uint32_t extra = (rot - img) & 3;
    for (QVVideoInstance* p = st.instances.Head(); p; p = p->next) {
        if (!(p->direct & QV_VIDEO_DIRECT_PREVIEW) || p->camera != camera || !p->drawCtx ||
            p->mode >= kModes)
            continue;
        QVVideoModeBuf* mb = st.streams.ModeBufOf(cam->modeBuf[p->mode]);
        if (!mb)
            continue;
        uint32_t w = 0, h = 0, rw = 0, rh = 0;
        SizeOf(m_env.Sys(), p->mode, img, &w, &h);
        SizeOf(m_env.Sys(), p->mode, rot, &rw, &rh);
        const uint32_t bytes = qvImgSizeI420(w, h);
        bool fresh = false;
        // Held until the copy is done, because src may point straight into the mode buffer.
        mb->lock.Lock();
        if ((mb->flags & 1) && mb->picture.size >= bytes) {
            mb->flags &= ~1u;
            // A draw reads drawn with only the instance lock held, so the module lock would not be
            // enough here.
            p->lock.Lock();
            p->dispRotate = rot;
            const uint8_t* src = mb->picture.data;
            if (extra && qvVideoBufGrow(p->work2, bytes) &&
                qvImgRotateI420(src, p->work2.data, w, h, extra * 90))
                src = p->work2.data;
            if (qvVideoBufGrow(p->drawn, bytes)) {
                if (cam->mirror)
                    qvImgMirrorI420(src, p->drawn.data, rw, rh);
                else
                    std::memcpy(p->drawn.data, src, bytes);
                p->drawn.size = bytes;
                fresh = true;
            }
            p->lock.Unlock();
        }
        mb->lock.Unlock();
        if (fresh)
            DrawRequest(p);
    }
    st.lock.Unlock();
}

// Both callers hold the module lock, which keeps a decode from replacing latest during the swap.
// The instance lock waits for a draw still using drawn. The old drawn buffer ends up in latest and
// is reused by a later decode.
void CQVVideoDisplay::TakeNewPicture(QVVideoInstance* inst)
{
    if (!inst->newFrame)
        return;
    inst->lock.Lock();
    std::swap(inst->drawn, inst->latest);
    inst->lock.Unlock();
    inst->newFrame = 0;
}

void CQVVideoDisplay::WndProc::OnMessage(uint32_t hWnd, uintptr_t nativeWnd, void* msg,
                                         uintptr_t hookParam)
{
    if (!msg)
        return;
    QVSysWndMsg* m = static_cast<QVSysWndMsg*>(msg);
    if (m_device)
        m_display->OnDeviceMessage(m_display->m_state, hWnd, m->message);
    else
        m_display->OnWindowMessage(m_display->m_state, nativeWnd, nativeWnd ? hookParam : hWnd, m);
}

void CQVVideoDisplay::OnWindowMessage(CQVVideoState& st, uintptr_t nativeWnd, uintptr_t key,
                                      QVSysWndMsg* msg)
{
    st.lock.Lock();
    QVVideoInstance* inst = nullptr;
    if (nativeWnd) {
        QVVideoInstance* p = reinterpret_cast<QVVideoInstance*>(key);
        // A message can still carry the address of an instance that is gone, so the pointer is
        // only compared with the list until it is found there.
        inst = st.instances.Contains(p) ? p : nullptr;
    } else {
        inst = st.instances.Find(uint32_t(key));
    }
    QVSysExtDrawCtx* ctx =
        inst && inst->drawMode == 0 ? static_cast<QVSysExtDrawCtx*>(inst->drawCtx) : nullptr;
    if (!ctx) {
        st.lock.Unlock();
        return;
    }
    if (inst->ownThread && nativeWnd) {
        // The drawer posts a draw to the window's own draw thread.
        m_drawer.WndProc(ctx, nativeWnd, msg);
        st.lock.Unlock();
        return;
    }
    TakeNewPicture(inst);
    // The instance lock is taken before the module lock is let go. Without this overlap Clean
    // could free the context and buffers just before the draw uses them.
    inst->lock.Lock();
    st.lock.Unlock();
    m_drawer.WndProc(ctx, nativeWnd, msg);
    inst->lock.Unlock();
}

void CQVVideoDisplay::OnDeviceMessage(CQVVideoState& st, uint32_t id, uint32_t message)
{
    st.lock.Lock();
    QVVideoInstance* inst = st.instances.Find(id);
    if (!inst) {
        st.lock.Unlock();
        return;
    }
    TakeNewPicture(inst);
    inst->lock.Lock();
    st.lock.Unlock();
    // Other messages still bring in the new picture but paint nothing.
    if (message == 0 || message == 1)
        Draw(inst);
    inst->lock.Unlock();
}

void CQVVideoDisplay::DrawProc::OnDraw(uintptr_t drawId)
{
    // Called from the window procedure with the instance's lock held.
    m_display->Draw(reinterpret_cast<QVVideoInstance*>(drawId));
}

// Runs with the instance lock held, as it reads and may grow drawn.
void CQVVideoDisplay::Draw(QVVideoInstance* inst)
{
    // A window can also be painted without a request from DrawRequest; the test keeps the counter
    // from going below zero.
    if (inst->drawPending.load())
        inst->drawPending.fetch_sub(1);
    if (!inst->drawCtx)
        return;
    uint32_t w = 0, h = 0;
    SizeOf(m_env.Sys(), inst->mode, inst->dispRotate, &w, &h);
    const uint32_t bytes = qvImgSizeI420(w, h);
    // Before the first picture arrives, a black one of the right size is made and kept as drawn.
    if (!inst->drawn.size && qvVideoBufGrow(inst->drawn, bytes)) {
        qvImgBlack420(inst->drawn.data, w, h);
        inst->drawn.size = bytes;
    }
    // A picture left from a smaller mode is not painted, because the drawer would be told a size
    // larger than the data.
    if (inst->drawn.size < bytes || inst->drawn.capacity < bytes) {
        qvLog(1,
              "ExtVideo::VideoOutDraw: Image data size invalid. uDataSize=%u, uBufSize=%u, "
              "uImgSize=%u",
              inst->drawn.size, inst->drawn.capacity, bytes);
        return;
    }
    QVSysExtPicture pic{inst->drawn.data, inst->drawn.capacity, inst->drawn.size};
    if (inst->drawMode == 0)
        m_drawer.Draw(static_cast<QVSysExtDrawCtx*>(inst->drawCtx), &pic, 3, 0, 0, w, h,
                      m_fit.load());
    else
        qvSysExtVideoDeviceGet()->Draw(static_cast<QVSysExtDrawInfo*>(inst->drawCtx), &pic, 3, 0, 0,
                                       w, h, m_fit.load(), 0);
}
