#include "CQVClassScreen.h"

#include <cstdio>
#include <cstring>

#include "IQVSys.h"
#include "qvAlloc.h"
#include "qvDebug.h"
#include "qvMediaClassUtil.h"

namespace {
// The image number and the code word in front of what the module gives.
constexpr uint32_t kHead = 4;
constexpr uint32_t kMouseLen = 12; // code word and an 8-byte input record
} // namespace

CQVClassScreen::~CQVClassScreen()
{
    OnClean();
}

int CQVClassScreen::OnInitialize(IQVSys* sys, IQVClassProc* proc, uint32_t maxObjects,
                                 uint32_t textMode)
{
    if (!InitEntries(sys, proc, maxObjects, textMode, m_entries, [this] {
            m_buf = static_cast<uint8_t*>(qvAlloc(kBufSize));
            return m_buf != nullptr;
        }))
        return 0;
    proc->SetTimer(QV_CLASS_Screen, 1);
    return 1;
}

void CQVClassScreen::OnClean()
{
    if (m_proc)
        m_entries.ForEach([this](uint32_t, Entry& e) { Close(&e); });
    m_entries.Clean();
    qvFree(m_buf);
    m_buf = nullptr;
}

int CQVClassScreen::OnAdd(uint32_t object, uint32_t assoc, uint32_t, uint32_t* privIndex)
{
    Entry* e = TakeEntry(m_entries, object, privIndex);
    if (!e)
        return 0;
    e->state = kAdded;
    e->chosen = e->mainPeer = IsPeerObject(assoc) ? assoc : 0;
    e->settled = e->mainPeer != 0; // the page put the object on that peer
    qvDebugOut("CQVClassScreen: OnAdd, uPrivID=%u", *privIndex);
    return 1;
}

void CQVClassScreen::OnDelete(uint32_t privIndex)
{
    Entry* e = m_entries.AtIndex(privIndex);
    if (!e)
        return;
    Close(e);
    m_entries.ReleaseIndex(privIndex);
}

int CQVClassScreen::OnRequest(uint32_t privIndex, uint32_t method, const void* data, uint32_t size,
                              uint32_t)
{
    Entry* e = m_entries.AtIndex(privIndex);
    if (const int error = RequestError(privIndex, e))
        return error;
    switch (method) {
    case QV_SREQ_OPEN:
        return ReqOpen(e, data, size);
    case QV_SREQ_CLOSE:
        Close(e);
        return QV_OK;
    case QV_SREQ_CTRL:
        return ReqCtrl(e, data, size);
    default:
        return QV_ERR_METHOD;
    }
}

// ---- requests ----

int CQVClassScreen::ReadOpen(const void* data, uint32_t size, QVScreenOpenPeer* rec)
{
    bool isText = false;
    // The binary record comes in two sizes: with the peer's name behind it
    // or without.
    const uint32_t recSize =
        size == sizeof(QVScreenOpenPeer) ? sizeof(QVScreenOpenPeer) : sizeof(QVScreenOpen);
    const int r = m_req.Open(data, size, rec, recSize, &isText);
    if (r != QV_OK)
        return r;
    QVScreenOpen* open = &rec->open;
    if (!qvmc::ReadText(m_req, isText, "Title", open->title, sizeof(open->title)) ||
        !qvmc::ReadText(m_req, isText, "NotifyTxt", open->notice, sizeof(open->notice)))
        return QV_ERR_PARAM;
    if (isText &&
        (!m_req.GetUInt("Side", &open->side) || !m_req.GetUInt("Wnd", &open->wnd) ||
         !m_req.GetUInt("Option", &open->option)))
        return QV_ERR_PARAM;
    // "Peer" is optional.
    const char* peer = isText ? m_req.Get("Peer") : nullptr;
    if (isText ? peer && !qvmc::CopyText(rec->peer, sizeof(rec->peer), peer)
               : !qvmc::Terminated(rec->peer, sizeof(rec->peer)))
        return QV_ERR_PARAM;
    return QV_OK;
}

int CQVClassScreen::ReqOpen(Entry* e, const void* data, uint32_t size)
{
    if (!data)
        return QV_ERR_PARAM;
    QVScreenOpenPeer full{};
    const int r = ReadOpen(data, size, &full);
    if (r != QV_OK)
        return r;
    if (e->state != kAdded)
        return QV_ERR_STATE;
    // A named peer must be a peer object other than this engine's own.
    const uint32_t named = full.peer[0] ? m_proc->ObjGetHandle(full.peer) : 0;
    if (full.peer[0] && (!IsPeerObject(named) || named == m_proc->GetSelfPeer()))
        return QV_ERR_PARAM;
    QVScreenOpen& rec = full.open;
    if (!rec.title[0] && !m_proc->ObjGetName(e->object, rec.title, sizeof(rec.title)))
        rec.title[0] = 0;
    // Only a capture (0) or a viewer (1) exists; the module would refuse
    // any other value too, but the class does not rely on it.
    if (rec.side > 1)
        return QV_ERR_SYSTEM;
    // A capture side shares the desktop.
    if (rec.side == 0 && !DevicesAllowed(QV_SYS_DEVICE_Screen))
        return QV_ERR_BUSY;
    char option[128];
    snprintf(option, sizeof(option), "(Option){(Direct){%u}(Mode){1}(Wnd){(Handle){%u}}}", rec.side,
             rec.wnd);
    const uint32_t ext = m_proc->ExtOpen(7, rec.title, option, 0, IndexOf(e), QV_CLASS_Screen);
    if (!ext)
        return QV_ERR_SYSTEM;
    // The side's own pick, not the order in which the group's members
    // synced: a member's object that synced first is no choice of this page.
    e->chosen = named;
    PickMainPeer(e, e->mainPeer);
    e->ext = ext;
    e->side = rec.side;
    memcpy(e->notice, rec.notice, sizeof(e->notice));
    e->state = kOpen;
    AllocMCasts(e);
    e->activity = e->ack = m_now;
    return QV_OK;
}

int CQVClassScreen::ReqCtrl(Entry* e, const void* data, uint32_t size)
{
    if (!data)
        return QV_ERR_PARAM;
    QVScreenCtrl rec{};
    bool isText = false;
    const int r = m_req.Open(data, size, &rec, sizeof(rec), &isText);
    if (r != QV_OK)
        return r;
    if (isText && (!m_req.GetUInt("Ctrl", &rec.ctrl) || !m_req.GetUInt("Param", &rec.param)))
        return QV_ERR_PARAM;
    if (e->state != kOpen)
        return QV_ERR_STATE;
    // Every control belongs to the viewing side.
    if (e->side == 0 || rec.ctrl > 3)
        return QV_ERR_PARAM;
    if (rec.ctrl == 0) {
        if (!e->mainPeer)
            return QV_ERR_REFUSED;
        uint8_t msg[8];
        qvmc::WriteBE(msg, 0);
        qvmc::WriteBE(msg + 4, rec.param);
        const int sent = SendOnePeer(e->object, QV_SMSG_REFRESH, 0, e->mainPeer, 0, msg,
                                     sizeof(msg), kRefreshTime, 0);
        if (sent == kNoMCast)
            return QV_ERR_REFUSED;
        return sent == 0 ? QV_OK : QV_ERR_STATE;
    }
    static const uint32_t kCodes[4] = {0, QV_SCREEN_CTL_SWITCH, QV_SCREEN_CTL_MENU_CAD,
                                       QV_SCREEN_CTL_MENU_DESKTOP};
    uint32_t in = rec.param;
    const bool withParam = rec.ctrl == 1;
    if (!m_proc->ExtCtrl(e->ext, kCodes[rec.ctrl], withParam ? &in : nullptr,
                         withParam ? sizeof(in) : 0, nullptr, nullptr))
        return QV_ERR_PARAM;
    return QV_OK;
}
// ---- entries ----

bool CQVClassScreen::IsPeerObject(uint32_t object)
{
    uint32_t cls = 0xFFFF;
    return object && m_proc->ObjGetInfo(object, &cls, nullptr, nullptr, nullptr) &&
        cls == QV_CLASS_Peer;
}

void CQVClassScreen::PickMainPeer(Entry* e, uint32_t fallback)
{
    uint32_t assoc = 0, cls = 0xFFFF;
    if (m_proc->ObjGetInfo(e->object, nullptr, &assoc, nullptr, nullptr) && assoc)
        m_proc->ObjGetInfo(assoc, &cls, nullptr, nullptr, nullptr);
    // The page's choice, settled at once: the peer it named, or the
    // object's peer object.
    if (!e->chosen && cls == QV_CLASS_Peer)
        e->chosen = assoc;
    uint32_t main = e->chosen;
    // Else the side's own pick, settled once it answers as the other side.
    uint32_t first = 0, count = 1;
    if (!main && cls == QV_CLASS_Group && m_proc->GroupMemberList(assoc, &first, &count) &&
        count >= 1)
        main = first;
    if (!main)
        main = fallback;
    if (main != e->mainPeer)
        e->announced = false;
    e->mainPeer = main;
    e->settled = e->chosen != 0;
}

void CQVClassScreen::AllocMCasts(Entry* e)
{
    if (!e->mcImage) {
        e->mcImage = m_proc->MCastAlloc(e->object, QV_SMSG_IMAGE, 2, nullptr, 0, 0, 0xFFFFFFFF, 0);
        if (!e->mcImage)
            return;
        e->activity = e->ack = m_now;
    }
    if (!e->mcInput)
        e->mcInput = m_proc->MCastAlloc(e->object, QV_SMSG_INPUT, 0, nullptr, 0, 0, 0xFFFFFFFF, 0);
}

void CQVClassScreen::FreeMCasts(Entry* e)
{
    if (e->mcImage)
        m_proc->MCastFree(e->mcImage);
    if (e->mcInput)
        m_proc->MCastFree(e->mcInput);
    e->mcImage = e->mcInput = 0;
}

void CQVClassScreen::Close(Entry* e)
{
    if (e->state != kOpen)
        return;
    if (e->ext)
        m_proc->ExtClose(e->ext, 0);
    FreeMCasts(e);
    e->ext = 0;
    e->mainPeer = e->chosen = 0;
    e->settled = e->announced = false;
    e->next = e->latest = 0;
    e->activity = e->ack = 0;
    e->lagFree = 0;
    e->side = 0;
    e->state = kAdded;
}

CQVClassScreen::Entry* CQVClassScreen::EntryOfExt(uint32_t privIndex, uint32_t ext)
{
    Entry* e = m_entries.AtIndex(privIndex);
    return e && e->state == kOpen && e->ext == ext ? e : nullptr;
}

// ---- images ----

// Sends the next image the module holds. true while more images wait.
bool CQVClassScreen::SendImages(Entry* e)
{
    // Only announced images: reading past the newest would send an image
    // whose announcement is still on its way, and send it again at every
    // acknowledgement until the announcement moves the newest number.
    if (!e->next || e->next > e->latest)
        return false;
    uint32_t len = kBufSize - kHead;
    const int r = m_proc->ExtRead(e->ext, 0, m_buf + kHead, &len, e->next);
    if ((r == 2 || r == 3) && len <= kBufSize - kHead) {
        qvmc::WriteBE(m_buf, e->next);
        if (!e->mcImage || m_proc->MCastSend(e->mcImage, 0, m_buf, len + kHead, 0, 0) != 0) {
            qvDebugOut("CQVClassScreen::OnExtend, Send image failed, uPos=%u, uMsgSize=%u", e->next,
                       len + kHead);
            return false; // the same image is tried again at the next chance
        }
    }
    // An image the module no longer holds is skipped.
    if (e->next <= e->latest)
        e->next++;
    return e->latest >= e->next;
}

uint32_t CQVClassScreen::OnDisp(uint32_t privIndex, uint32_t flags)
{
    Entry* e = m_entries.AtIndex(privIndex);
    if (!e || e->state != kOpen || !(flags & 1) || e->side != 0)
        return 0;
    return SendImages(e) ? 1 : 0;
}

int CQVClassScreen::OnMCast(uint32_t privIndex, uint32_t type, const QVMCastResult*, uint32_t mcast,
                            uint32_t peer)
{
    Entry* e = m_entries.AtIndex(privIndex);
    if (e && mcast && mcast == e->mcImage) {
        if (type == 0) {
            m_proc->ObjDisp(e->object, 1);
            e->ack = m_now;
        }
        return 0;
    }
    if (e && mcast && mcast == e->mcInput)
        return 0;
    return peer == 0 ? 1 : 0;
}

// ---- module events ----

void CQVClassScreen::OnExtend(uint32_t instHandle, uint32_t, uint32_t type, uint32_t param,
                              uint32_t privIndex)
{
    Entry* e = EntryOfExt(privIndex, instHandle);
    if (!e)
        return;
    switch (type) {
    case QV_SCREEN_EV_Image:
        if (e->side != 0)
            return;
        e->latest = param;
        if (!e->next)
            e->next = param;
        if (SendImages(e))
            m_proc->ObjDisp(e->object, 1);
        e->activity = m_now;
        return;
    case QV_SCREEN_EV_Mouse:
    case QV_SCREEN_EV_Key:
        SendInput(e, type);
        return;
    case QV_SCREEN_EV_Close:
        HelperEvent(e, 0);
        return;
    case QV_SCREEN_EV_CtrlAltDel:
    case QV_SCREEN_EV_Desktop:
        if (SendCode(e, type == QV_SCREEN_EV_CtrlAltDel ? QV_SIN_CAD : QV_SIN_DESKTOP))
            e->activity = m_now;
        return;
    default:
        return;
    }
}

// Sends one code of message 1 with nothing behind it to the main peer.
// Input goes only to a settled main peer, never to a guess.
bool CQVClassScreen::SendCode(Entry* e, uint32_t code)
{
    uint8_t msg[kHead] = {static_cast<uint8_t>(code), 0, 0, 0};
    return e->mcInput && e->mainPeer && e->settled &&
        m_proc->MCastSend(e->mcInput, 0, msg, sizeof(msg), e->mainPeer, 0) == 0;
}

// The viewer window queued a mouse or key record: fetch it and send it.
void CQVClassScreen::SendInput(Entry* e, uint32_t type)
{
    uint32_t len = kBufSize - kHead;
    const uint32_t code =
        type == QV_SCREEN_EV_Mouse ? QV_SCREEN_CTL_MOUSE_OUT : QV_SCREEN_CTL_KEY_OUT;
    if (!m_proc->ExtCtrl(e->ext, code, nullptr, 0, m_buf + kHead, &len) || len > kBufSize - kHead)
        return;
    m_buf[0] = type == QV_SCREEN_EV_Mouse ? QV_SIN_MOUSE : QV_SIN_KEY;
    m_buf[1] = m_buf[2] = m_buf[3] = 0;
    if (e->mcInput && e->mainPeer && e->settled)
        m_proc->MCastSend(e->mcInput, 0, m_buf, len + kHead, e->mainPeer, 0);
    e->activity = m_now;
}

void CQVClassScreen::HelperEvent(Entry* e, uint32_t event)
{
    qvDebugOut("CQVClassScreen::HelperEvent, uEvent=%u", event);
    if (m_textMode) {
        char text[64];
        snprintf(text, sizeof(text), "(Event){%u}(Param){0}", event);
        m_proc->ObjExtRequest(e->object, QV_SEV_HELPER, text, 0, 0, 0, 1);
        return;
    }
    const uint32_t rec[2] = {event, 0};
    m_proc->ObjExtRequest(e->object, QV_SEV_HELPER, rec, sizeof(rec), 0, 0, 0);
}

// ---- peer messages ----

int CQVClassScreen::OnReceive(uint32_t privIndex, uint32_t prio, uint32_t, uint32_t, uint32_t flag,
                              uint32_t peer)
{
    Entry* e = m_entries.AtIndex(privIndex);
    if (!e || !m_buf)
        return 0;
    uint32_t object = e->object, method = 0xFFFF, secondId = 0, param = 0;
    const int len = m_proc->PeerReceive(peer, &prio, &object, &method, &secondId, &param, nullptr,
                                        m_buf, kBufSize, flag);
    if (len <= 0)
        return 0;
    const auto n = static_cast<uint32_t>(len);
    // Only the main peer is served: no other member of the group may draw
    // in the viewer or type on the sharing machine.
    if (e->state == kOpen && peer && TakeFrom(e, peer, method, n)) {
        if (e->side != 0 && !e->announced)
            Announce(e);
        if (method == QV_SMSG_IMAGE)
            RecvImage(e, n, peer);
        else if (method == QV_SMSG_INPUT)
            RecvInput(e, n, peer);
        else if (method == QV_SMSG_REFRESH)
            RecvRefresh(e, n, peer);
    }
    return 1;
}

bool CQVClassScreen::TakeFrom(Entry* e, uint32_t peer, uint32_t method, uint32_t len)
{
    if (e->settled)
        return peer == e->mainPeer;
    // Nothing is taken from the side's own pick as such: it settles when it
    // answers as the other side. Neither side settles on anyone else: another
    // member asking a sharer for a refresh is not the viewer it chose, and
    // another member sending a viewer images is not the sharer it chose.
    if (peer != e->mainPeer || !OtherSide(e, method, len))
        return false;
    e->settled = true;
    qvDebugOut("CQVClassScreen::OnReceive, Set peer main. uPeer=%u", peer);
    return true;
}

// A well-formed message that only the other side sends and that settles the
// main peer: a viewer's refresh to a sharing side (a viewer sends one when
// it first hears from its sharer), an image or a keep-alive to a viewing
// side.
bool CQVClassScreen::OtherSide(const Entry* e, uint32_t method, uint32_t len) const
{
    if (e->side == 0)
        return method == QV_SMSG_REFRESH && len >= 8 && qvmc::ReadBE(m_buf) == 0;
    return (method == QV_SMSG_IMAGE && len >= 8) ||
        (method == QV_SMSG_INPUT && len >= kHead && m_buf[0] == QV_SIN_ALIVE);
}

void CQVClassScreen::Announce(Entry* e)
{
    uint8_t msg[8] = {};
    if (SendOnePeer(e->object, QV_SMSG_REFRESH, 0, e->mainPeer, 0, msg, sizeof(msg), kRefreshTime,
                    0) == 0)
        e->announced = true;
}

void CQVClassScreen::RecvImage(Entry* e, uint32_t len, uint32_t)
{
    if (len < 8 || e->side == 0)
        return;
    e->activity = e->ack = m_now;
    uint32_t size = len - kHead;
    if (e->ext)
        m_proc->ExtWrite(e->ext, 0, m_buf + kHead, &size, qvmc::ReadBE(m_buf));
}

void CQVClassScreen::RecvInput(Entry* e, uint32_t len, uint32_t)
{
    if (len < kHead || !e->ext)
        return;
    if (e->side != 0) {
        e->activity = e->ack = m_now; // the keep-alive; input goes the other way
        return;
    }
    switch (m_buf[0]) {
    case QV_SIN_MOUSE:
    case QV_SIN_KEY:
        if (len >= kMouseLen)
            m_proc->ExtCtrl(
                e->ext, m_buf[0] == QV_SIN_MOUSE ? QV_SCREEN_CTL_MOUSE_IN : QV_SCREEN_CTL_KEY_IN,
                m_buf + kHead, len - kHead, nullptr, nullptr);
        return;
    case QV_SIN_CAD:
        m_proc->ExtCtrl(e->ext, QV_SCREEN_CTL_CAD, nullptr, 0, nullptr, nullptr);
        return;
    case QV_SIN_DESKTOP:
        m_proc->ExtCtrl(e->ext, QV_SCREEN_CTL_DESKTOP, nullptr, 0, nullptr, nullptr);
        return;
    default:
        return; // the keep-alive
    }
}

void CQVClassScreen::RecvRefresh(Entry* e, uint32_t len, uint32_t)
{
    if (len < 8 || qvmc::ReadBE(m_buf) != 0 || e->side != 0 || !e->ext)
        return;
    m_proc->ExtCtrl(e->ext, QV_SCREEN_CTL_REFRESH, nullptr, 0, nullptr, nullptr);
}

// ---- sync changes and the timer ----

void CQVClassScreen::OnNotify(uint32_t privIndex, uint32_t type, uint32_t param, uint32_t flag)
{
    Entry* e = m_entries.AtIndex(privIndex);
    if (!e || type != QV_NOTIFY_SYNC)
        return;
    if (flag) {
        if (!IsPeerObject(e->mainPeer)) {
            // The page's choice comes back; else the side picks again, the
            // syncing peer only when the object is on no group.
            PickMainPeer(e, param);
            FreeMCasts(e);
            qvDebugOut("CQVClassScreen::OnNotify, Sync on. Set peer main. uPeer=%u", e->mainPeer);
        }
        // Multicasts exist only while the entry is open.
        if (e->state == kOpen)
            AllocMCasts(e);
        qvDebugOut("CQVClassScreen::OnNotify, Sync on. uPeer=%u", param);
        return;
    }
    if (param == e->mainPeer) {
        e->mainPeer = 0;
        e->settled = e->announced = false;
        FreeMCasts(e);
    }
    qvDebugOut("CQVClassScreen::OnNotify, Sync off. uPeer=%u", param);
}

void CQVClassScreen::OnTimer(uint32_t seconds)
{
    m_now = seconds;
    m_entries.ForEach([this](uint32_t, Entry& e) {
        if (e.state != kOpen)
            return;
        if (e.side == 0)
            TimerShare(&e);
        else
            TimerView(&e);
    });
}

// The sharing side's keep-alive goes to its main peer alone, also while
// that is its own pick: the pick answers it, and no other member is asked
// to.
bool CQVClassScreen::SendAlive(Entry* e)
{
    uint8_t msg[kHead] = {QV_SIN_ALIVE, 0, 0, 0};
    return e->mcInput && e->mainPeer &&
        m_proc->MCastSend(e->mcInput, 0, msg, sizeof(msg), e->mainPeer, 0) == 0;
}

void CQVClassScreen::TimerShare(Entry* e)
{
    if (!SendAlive(e)) {
        // No way to the viewer: nothing flows, so no tick counts as free
        // of lag (the last activity would stay at the last acknowledgement
        // and count every tick).
        e->lagFree = 0;
        return;
    }
    e->activity = m_now;
    // An acknowledgement newer than the last activity changes nothing.
    if (e->activity < e->ack)
        return;
    if (e->activity - e->ack >= kLagTicks) {
        e->lagFree = 0;
        return;
    }
    if (++e->lagFree >= kLagTicks) {
        e->lagFree = 0;
        HelperEvent(e, 1);
    }
}

void CQVClassScreen::TimerView(Entry* e)
{
    if (m_now - e->activity < kSilence)
        return;
    uint8_t rec[kHead + sizeof(e->notice)] = {};
    memcpy(rec + kHead, e->notice, sizeof(e->notice));
    m_proc->ExtCtrl(e->ext, QV_SCREEN_CTL_NOTICE, rec, sizeof(rec), nullptr, nullptr);
}
