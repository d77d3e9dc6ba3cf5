// The Audio class: host requests (ReqSetParam, ReqOpen, ReqClose,
// ReqCtrlVolume, ReqSpeech, ReqRecord, ReqRecordLocal), the open handshake
// (messages 1 and 2, event 32 and the page's answer, the reply retry), the
// close and speech messages, and recording replies.
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

#include "CQVClassAudio.h"
#include "CQVSandbox.h"
#include "IQVSys.h"
#include "qvDebug.h"
#include "qvMediaClassUtil.h"

using qvmc::CopyText;
using qvmc::ReadBE;
using qvmc::Terminated;
using qvmc::WriteBE;

// Applies a host's requests to one entry and runs the handshake that opens a call. A request is
// read through the shared parser m_req, as text or as a binary record, checked, and then becomes a
// module control call, a message to a peer or a change of the entry. A one-to-one open goes from
// kIdle to kOpening: the caller asks and waits, the callee's page answers, and an accepted reply
// that was sent opens the callee's object. Group entries skip that exchange. QV_ERR_LATER means
// that the result reaches the host separately through the request's handle, so it is not a
// failure.
int CQVClassAudio::OnRequest(uint32_t privIndex, uint32_t method, const void* data, uint32_t size,
                             uint32_t handle)
{
    Entry* e = EntryOf(privIndex);
    if (const int error = RequestError(privIndex, e))
        return error;
    switch (method) {
    case QV_AREQ_SETPARAM:
        return ReqSetParam(e, data, size);
    case QV_AREQ_OPEN:
        return ReqOpen(e, data, size, handle);
    case QV_AREQ_CLOSE:
        return ReqClose(e, handle);
    case QV_AREQ_VOLUME:
        return ReqCtrlVolume(e, data, size, handle);
    case QV_AREQ_SPEECH:
        return ReqSpeech(e, data, size);
    case QV_AREQ_RECORD:
        return ReqRecord(e, data, size, handle);
    case QV_AREQ_RECORDLOCAL:
        return ReqRecordLocal(e, data, size);
    default:
        return QV_ERR_METHOD;
    }
}

// ---- ReqSetParam ----

int CQVClassAudio::ReqSetParam(Entry* e, const void* data, uint32_t size)
{
    qvmc::SetParamIn in;
    int r = qvmc::ReadSetParam(m_req, data, size, &in);
    if (r != QV_OK)
        return r;
    // Every item goes through a control instance held for the request.
    const uint32_t ext = TempOpen(e);
    // Items that only change the entry, such as the pause flags, need this instance too: if it
    // cannot be opened they fail as well.
    if (!ext)
        return QV_ERR_SYSTEM;
    // The result is kept rather than returned at once, so the control instance is closed for a
    // refused item too.
    r = SetParamItem(e, ext, in.item, in.value, in.raw);
    m_proc->ExtClose(ext, 0);
    return r;
}

// Items 0, 3, 14 and 15: an OML Value, read into m_inner, becomes the module
// control's record.
int CQVClassAudio::SetParamOml(uint32_t ext, uint32_t item, const char* raw)
{
    const size_t n = strlen(raw);
    // A non-empty text must start with '(' and end with '}': "(Debug){1}" passes, "Debug" does
    // not. Testing n first keeps raw[n - 1] from reading before the start of an empty text.
    if (n && (raw[0] != '(' || raw[n - 1] != '}'))
        return QV_ERR_SYSTEM;
    if (m_inner.Set(raw) != 1)
        return QV_ERR_SYSTEM;
    // ExtCtrl reports success as nonzero, the reverse of the QV_ codes, so its result is converted
    // here.
    auto ctl = [&](uint32_t code, void* in, uint32_t size) {
        return m_proc->ExtCtrl(ext, code, in, size, nullptr, nullptr) ? QV_OK : QV_ERR_SYSTEM;
    };
    // When GetInt reports failure the default is returned, whatever may have been left in v.
    auto innerInt = [&](const char* key, int32_t def) {
        int32_t v = def;
        return m_inner.GetInt(key, &v) ? v : def;
    };
    switch (item) {
    case 0: {
        // The record is positional, so the order of the keys here is the order the control
        // receives.
        int32_t in[3] = {innerInt("Debug", 0), innerInt("Delay", 0), innerInt("Keep", 0)};
        return ctl(QV_AUDIO_CTL_DEBUG, in, sizeof(in));
    }
    case 3: {
        int32_t in[2] = {innerInt("TailLen", 0), innerInt("VolGate", 0)};
        return ctl(QV_AUDIO_CTL_DETECT, in, sizeof(in));
    }
    case 14: {
        // A missing key is sent as -1 here, not 0 as for items 0 and 3, so 0 stays distinct from
        // "not given". With "(Mobile){1}" alone the record is {1, -1, -1, -1, -1}.
        int32_t in[5] = {innerInt("Mobile", -1), innerInt("RouteMode", -1),
                         innerInt("EchoSupLevel", -1), innerInt("NoiseSupLevel", -1),
                         innerInt("VoiceDetLevel", -1)};
        return ctl(QV_AUDIO_CTL_PROCESSOR, in, sizeof(in));
    }
    default: {
        // Item 15 lands here, the last of the four that SetParamItem passes on. A missing or empty
        // field keeps its starting value: "(Delay){120}" alone sends {0xFFFF, 120}.
        uint32_t in[2] = {0xFFFF, 0};
        if (const char* t = m_inner.Get("MicNo"); t && *t)
            CQVReqText::ToUIntOrAll(t, &in[0]);
        if (const char* t = m_inner.Get("Delay"); t && *t)
            CQVReqText::ToUIntOrAll(t, &in[1]);
        return ctl(QV_AUDIO_CTL_AEC_DELAY, in, sizeof(in));
    }
    }
}

// The OML items work from raw, the others from value. Depending on the item, the setting goes to
// the module through ext or is kept in the entry for later use.
int CQVClassAudio::SetParamItem(Entry* e, uint32_t ext, uint32_t item, const char* value,
                                const char* raw)
{
    // Control codes of the number items.
    static constexpr uint32_t kNumberCtl[20] = {0,
                                                QV_AUDIO_CTL_MIC_NO,
                                                QV_AUDIO_CTL_MIC_OPTION,
                                                0,
                                                QV_AUDIO_CTL_IN_KIND,
                                                QV_AUDIO_CTL_OUT_KIND,
                                                QV_AUDIO_CTL_AEC,
                                                QV_AUDIO_CTL_SPEAKER_NO,
                                                0,
                                                0,
                                                0,
                                                QV_AUDIO_CTL_AEC_MOBILE,
                                                0,
                                                0,
                                                0,
                                                0,
                                                0,
                                                0,
                                                0,
                                                QV_AUDIO_CTL_DIRECT_PLAY};
    auto ctl = [&](uint32_t code, void* in, uint32_t n) {
        return m_proc->ExtCtrl(ext, code, in, n, nullptr, nullptr) ? QV_OK : QV_ERR_SYSTEM;
    };
    uint32_t number = 0;
    // Parsed ahead of the switch for all items but tested only in the cases that need a number, so
    // a path or a link text is not refused for failing to parse.
    const bool isNumber = CQVReqText::ToUIntOrAll(value, &number) == 1;
    switch (item) {
    case 0:
    case 3:
    case 14:
    case 15:
        return SetParamOml(ext, item, raw);
    case 1:
    case 2:
    case 4:
    case 5:
    case 6:
    case 7:
    case 11:
    case 19:
        if (!isNumber)
            return QV_ERR_PARAM;
        // The case labels above are exactly the table's nonzero slots. A new number item needs
        // both a label and a slot, otherwise control code 0 would be sent.
        return ctl(kNumberCtl[item], &number, sizeof(number));
    case 8:
    case 12:
    case 13: {
        if (!isNumber)
            return QV_ERR_PARAM;
        // Nonzero sets the bit and zero clears it. The frame relay reads these flags per frame, so
        // a change takes effect during a call: PAUSESEND stops SendFrame before it sends,
        // PAUSEPLAY drops received frames, and RELIABLE changes the delivery argument from 4 to 0.
        const uint32_t bit =
            item == 8 ? QV_AUDF_RELIABLE : (item == 12 ? QV_AUDF_PAUSESEND : QV_AUDF_PAUSEPLAY);
        e->flag = number ? (e->flag | bit) : (e->flag & ~bit);
        return QV_OK;
    }
    case 9:
    case 10:
        if (!isNumber)
            return QV_ERR_PARAM;
        (item == 9 ? e->micNo : e->speakerNo) = number;
        // Nothing is sent to the module here; LocalRecorderOpen puts both numbers into its option
        // text when it opens a recorder.
        return QV_OK;
    case 16: {
        // The tone file is read by the module: a page path like any other.
        if (!value[0] || !qvSandboxPathCheck(value))
            return QV_ERR_PARAM;
        QVExtFileCtl in{};
        memcpy(in.path, value, strlen(value) + 1);
        return ctl(QV_AUDIO_CTL_AEC_TONE, &in, sizeof(in));
    }
    case 17: {
        // RecvAudioEx chooses by e->delay between writing a frame at once and queueing it, so the
        // host may change its own part of the delay only before a call.
        if (e->state != kIdle)
            return QV_ERR_STATE;
        if (!isNumber)
            return QV_ERR_PARAM;
        // A value below kMinDelay counts as no delay of its own. The effective delay adds the
        // link's part, so the queue can stay in use with ownDelay at 0; only a sum of 0 turns the
        // delay off.
        e->ownDelay = number < kMinDelay ? 0 : number;
        e->delay = e->ownDelay + e->linkDelay;
        HelperDelaySet(e, e->delay != 0);
        return QV_OK;
    }
    case 18:
        memcpy(e->link, value, strlen(value) + 1);
        HelperLinkNotify(e);
        return QV_OK;
    default:
        return QV_ERR_PARAM;
    }
}

// ---- opening, caller side ----

// ReqOpen's form, or the answer to event 32: Code (0 to 2) and Mode (0).
int CQVClassAudio::ReadOpen(const void* data, uint32_t size, QVAudioOpen* rec)
{
    bool isText = false;
    const int r = m_req.Open(data, size, rec, sizeof(*rec), &isText);
    if (r != QV_OK)
        return r;
    // In text form both fields must be present and readable; the range check below then covers the
    // text and binary forms alike.
    if (isText && (!m_req.GetUInt("Code", &rec->code) || !m_req.GetUInt("Mode", &rec->mode)))
        return QV_ERR_PARAM;
    if (rec->code > 2 || rec->mode != 0)
        return QV_ERR_PARAM;
    return QV_OK;
}

// A group entry opens at once and returns QV_OK. A one-to-one entry sends the open request and
// returns QV_ERR_LATER, and the peer's answer arrives later through RecvOpenReply.
int CQVClassAudio::ReqOpen(Entry* e, const void* data, uint32_t size, uint32_t handle)
{
    if (!data)
        return QV_ERR_SYSTEM;
    if (e->state != kIdle)
        return QV_ERR_SEND;
    QVAudioOpen rec{};
    const int r = ReadOpen(data, size, &rec);
    if (r != QV_OK)
        return r;
    // The instances open later (once the peer answered, or for each member
    // of the group): the microphone is asked for now.
    if (!DevicesAllowed(SessionDevices(*e)))
        return QV_ERR_BUSY;
    if (e->flag & QV_AUDF_GROUP) {
        e->code = rec.code;
        e->mode = rec.mode;
        e->state = kOpening;
        // The state is already kOpening, as it is when the callee's side reaches DispOpen. A
        // nonzero result is handed on to ObjDisp.
        if (const uint32_t left = DispOpen(e))
            m_proc->ObjDisp(e->object, left);
        return QV_OK;
    }
    const uint32_t peer = m_call.RemotePeer(e);
    if (!peer)
        return QV_ERR_STATE;
    // The peer must be in the entry before the request goes out: Ask works on it, and
    // RecvOpenReply looks it up by its handle.
    Peer* p = PeerCtlAdd(e, peer);
    if (!p)
        return QV_ERR_SYSTEM;
    const uint8_t zero[4] = {};
    int error = QV_OK;
    // Code, mode and state are written only after Ask succeeded. If it fails the entry is still
    // kIdle, and the host can call ReqOpen again.
    if (!m_call.Ask(e, p, peer, QV_AMSG_OPENREQ, 0, handle, zero, &error))
        return error;
    e->code = rec.code;
    e->mode = rec.mode;
    e->state = kOpening;
    return QV_ERR_LATER;
}

// Without the capture bit in its direction the entry needs no device, so the result is 0 and a
// call that only plays does not ask for the microphone.
uint32_t CQVClassAudio::SessionDevices(const Entry& e)
{
    return (PeerDirect(e) & QV_AUDIO_DIRECT_CAPTURE) ? uint32_t(QV_SYS_DEVICE_Microphone) : 0u;
}

// ---- opening, callee side ----

// Message 2 on the reply multicast: 0 accepted, else the refusal code.
int CQVClassAudio::ReplySend(QVCallObj*, uint32_t mcast, uint32_t peer, uint32_t code)
{
    uint8_t payload[4];
    // The code travels as a big-endian word, so a refusal with 13 is sent as 00 00 00 0D. The
    // second argument of the send below also tells the two outcomes apart: 0 for accepted, 1 for
    // refused.
    WriteBE(payload, code);
    return m_proc->MCastSend(mcast, code ? 1 : 0, payload, 4, peer, 0);
}

int CQVClassAudio::OnExtReply(uint32_t privIndex, int32_t error, const void* data, uint32_t size,
                              uint32_t handle)
{
    // The handle is the reply multicast; with 0 there is nothing to answer on and nothing to free.
    if (!handle)
        return QV_OK;
    Entry* e = EntryOf(privIndex);
    // With no entry left to take the answer, the multicast is released here so that it does not
    // stay allocated.
    if (!e) {
        m_proc->MCastFree(handle);
        return QV_ERR_STATE;
    }
    return m_call.Answer(e, error, data, size, handle);
}

int CQVClassAudio::PageAnswer(QVCallObj* o, uint32_t method, int32_t error, const void* data,
                              uint32_t size, uint32_t mcast)
{
    if (method != QV_AMSG_OPENREPLY)
        return QV_ERR_METHOD;
    return HelperOpenAnswer(E(o), error, data, size, mcast);
}

// Runs on the page's answer and ends in a refusal, an acceptance or an error return. An answer
// that cannot be read returns before code, mode, peers or state are touched, so the entry is still
// kOpening.
int CQVClassAudio::HelperOpenAnswer(Entry* e, int32_t error, const void* data, uint32_t size,
                                    uint32_t mcast)
{
    if (e->flag & QV_AUDF_GROUP)
        return QV_ERR_BUSY;
    if (e->state != kOpening)
        return QV_ERR_STATE;
    uint32_t peer = 0, count = 1;
    // The count goes in as the room in peer, one handle. If the call fails or finds no one, peer
    // is set back to 0 so that no partial result is used.
    if (!m_proc->MCastPeers(mcast, &peer, &count) || count == 0)
        peer = 0;
    if (error != 0) {
        // The refusal is sent first, while the entry is still open to it. DispClose then runs
        // whether or not the send worked; the send's result only decides what is returned.
        const int sent =
            m_call.Refuse(e, PeerByHandle(e, peer), mcast, peer, static_cast<uint32_t>(error));
        DispClose(e);
        return sent == 0 ? QV_OK : QV_ERR_SYSTEM;
    }
    if (!data)
        return QV_ERR_SYSTEM;
    QVAudioOpen rec{};
    const int r = ReadOpen(data, size, &rec);
    if (r != QV_OK)
        return r;
    // Taking the call opens the microphone: a page that may not is refused
    // as its own refusal would be, and the caller hears 13.
    if (!DevicesAllowed(SessionDevices(*e))) {
        m_call.Refuse(e, PeerByHandle(e, peer), mcast, peer, QV_ERR_BUSY);
        DispClose(e);
        return QV_ERR_BUSY;
    }
    // Stored before SendOpenReply, because a successful send there opens the object straight away.
    e->code = rec.code;
    e->mode = rec.mode;
    Peer* p = PeerCtlAdd(e, peer);
    if (!p)
        return QV_ERR_SYSTEM;
    // A failed send is not reported to the page. The peer is marked instead, RecordRetry tries
    // again, and until a send succeeds DispOpen has not been called.
    if (SendOpenReply(e, p, mcast) != 0)
        m_call.RetryMark(e, p, kRetryReply);
    return QV_OK;
}

// Sends the accepted reply; once it went out, the multicast is freed, the
// object opens and the peer's instance follows.
int CQVClassAudio::SendOpenReply(Entry* e, Peer* p, uint32_t mcast)
{
    // Zero means the reply went out. The object opens only then, so this side does not start a
    // call whose acceptance was never sent, and both callers use the returned value to decide
    // about the retry.
    const int r = m_call.Accept(e, p, mcast);
    if (r == 0)
        DispOpen(e);
    return r;
}

// Once a second: the accepted reply whose send failed, on the reply
// multicast the object still holds.
void CQVClassAudio::RecordRetry(QVCallObj* o, QVCallPeer* p)
{
    const uint32_t mcast = m_call.ReplyMCast(o, QV_AMSG_OPENREPLY);
    // The mark is tested before anything is sent, and cleared only after a send returned 0. With
    // no multicast or another failure it stays set for the next round.
    if ((p->retry & kRetryReply) && mcast && SendOpenReply(E(o), P(p), mcast) == 0)
        p->retry &= ~kRetryReply;
}

// ---- the caller receives the answer ----

void CQVClassAudio::RecvOpenReply(Entry* e, uint32_t secondId, uint32_t param, uint32_t len,
                                  uint32_t peer)
{
    // An answer counts only while the entry is waiting for one. A repeated or late answer that
    // finds it open or idle is dropped, and a group entry never asked.
    if (e->state != kOpening || (e->flag & QV_AUDF_GROUP))
        return;
    m_call.RecvAnswer(e, PeerByHandle(e, peer), secondId, param, len, m_buf);
}

// ---- closing ----

int CQVClassAudio::ReqClose(Entry* e, uint32_t handle)
{
    // Closing an idle entry succeeds, so a repeated close does no harm.
    if (e->state == kIdle)
        return QV_OK;
    // A one-to-one call tells its peer before DispClose takes the entry down. The send's result is
    // not looked at, so this side closes even when the peer cannot be reached. A group sends no
    // close message here.
    if (!(e->flag & QV_AUDF_GROUP))
        if (Peer* p = FirstPeer(e)) {
            const uint8_t zero[4] = {};
            SendOnePeer(e->object, QV_AMSG_CLOSE, 0, p->peer, 0, zero, 4, kCtlTimeout, handle);
        }
    DispClose(e);
    return QV_OK;
}

// ---- speech switches ----

int CQVClassAudio::ReqSpeech(Entry* e, const void* data, uint32_t size)
{
    // Only kIdle is refused, so the switches can already be set while the call is still opening.
    if (e->state == kIdle)
        return QV_ERR_STATE;
    QVAudioSpeech rec{};
    bool isText = false;
    const int r = qvmc::OpenPeerReq(m_req, data, size, &rec, &isText);
    if (r != QV_OK)
        return r;
    if (isText &&
        (!m_req.GetUInt("ActSelf", &rec.actSelf) || !m_req.GetUInt("ActPeer", &rec.actPeer)))
        return QV_ERR_PARAM;
    // A group finds the peer by the name in the request. A one-to-one call ignores that name and
    // takes its first peer.
    Peer* p =
        (e->flag & QV_AUDF_GROUP) ? PeerByHandle(e, m_proc->ObjGetHandle(rec.peer)) : FirstPeer(e);
    if (!p)
        return 8;
    uint8_t payload[8];
    // The sender's own switch goes first, and RecvSpeech stores the two crosswise. ActSelf 1 with
    // ActPeer 0 is sent as 1, 0; the other side then holds actPeer 1 and actSelf 0, so it plays
    // this side's frames and its SendFrame stops sending.
    WriteBE(payload, rec.actSelf);
    WriteBE(payload + 4, rec.actPeer);
    // Sent before the switches are stored: if the send fails, this side keeps its old values and
    // still matches what the peer was last told.
    if (SendOnePeer(e->object, QV_AMSG_SPEECH, 0, p->peer, 0, payload, 8, kCtlTimeout, 0) != 0)
        return QV_ERR_REFUSED;
    p->actSelf = rec.actSelf;
    p->actPeer = rec.actPeer;
    // Must follow the two assignments, since it clears the level of whichever direction is now
    // off.
    PeerCtlLevelReset(e, p);
    return QV_OK;
}

// Event 36 tells the sender's own switches: ActSelf is the message's first
// word in the text and the binary form alike.
void CQVClassAudio::RecvSpeech(Entry* e, uint32_t len, uint32_t peer)
{
    // Two words are read below. A shorter message would leave the second one to be taken from
    // bytes that do not belong to it.
    if (len < 8 || e->state == kIdle)
        return;
    Peer* p = PeerByHandle(e, peer);
    if (!p)
        return;
    const uint32_t first = ReadBE(m_buf), second = ReadBE(m_buf + 4);
    // Crossed on purpose: what the sender calls its own side is the peer's side here.
    p->actSelf = second;
    p->actPeer = first;
    PeerCtlLevelReset(e, p);
    if (m_textMode) {
        CQVEventText t;
        t.Add("Peer", p->name);
        t.AddUInt("ActSelf", first);
        t.AddUInt("ActPeer", second);
        m_proc->ObjExtRequest(e->object, QV_AEV_SPEECH, t.Str(), 0, 0, peer, 1);
    } else {
        QVAudioSpeech ev{};
        memcpy(ev.peer, p->name, sizeof(ev.peer));
        ev.actSelf = first;
        ev.actPeer = second;
        m_proc->ObjExtRequest(e->object, QV_AEV_SPEECH, &ev, sizeof(ev), 0, peer, 0);
    }
}

// ---- volume ----

int CQVClassAudio::ReqCtrlVolume(Entry* e, const void* data, uint32_t size, uint32_t handle)
{
    QVAudioVolume rec{};
    bool isText = false;
    const int r = qvmc::OpenPeerReq(m_req, data, size, &rec, &isText);
    if (r != QV_OK)
        return r;
    // The text form must carry all five fields for reading a volume as well as for setting it,
    // although Max and Min do not affect the control call.
    if (isText &&
        (!m_req.GetUInt("Action", &rec.action) || !m_req.GetUInt("Type", &rec.type) ||
         !m_req.GetUInt("Volume", &rec.volume) || !m_req.GetUInt("Max", &rec.max) ||
         !m_req.GetUInt("Min", &rec.min)))
        return QV_ERR_PARAM;
    // Only the low 16 bits of action and type count, so an action of 0x10000 becomes 0 and reads
    // the volume. The volume itself is not cut down: above 0xFFFF it is refused.
    rec.action &= 0xFFFF;
    rec.type &= 0xFFFF;
    if (rec.volume > 0xFFFF)
        return QV_ERR_PARAM;
    uint32_t ext = 0, temp = 0;
    // A nonzero type works on a temporary control instance, remembered in temp so that it is
    // closed again. Type 0 works on the peer's running instance, which must stay open.
    if (rec.type) {
        ext = temp = TempOpen(e);
        if (!ext)
            return QV_ERR_SYSTEM;
    } else {
        // An empty peer name means the first peer, which suits a one-to-one call.
        Peer* p = rec.peer[0] ? PeerByHandle(e, m_proc->ObjGetHandle(rec.peer)) : FirstPeer(e);
        if (!p)
            return QV_ERR_PARAM;
        // The peer is known but has no instance yet, so this is a matter of state and not of a
        // wrong parameter.
        if (!p->ext)
            return QV_ERR_STATE;
        ext = p->ext;
    }
    int ok = 0;
    uint32_t vol[2] = {0xFFFF, 0xFFFF};
    if (rec.action) {
        // Slot 0 belongs to a nonzero type and slot 1 to type 0; the other slot stays 0xFFFF. Type
        // 0 with volume 60 sends {0xFFFF, 60}, and reading below picks the slot by the same rule.
        vol[rec.type ? 0 : 1] = rec.volume;
        ok = m_proc->ExtCtrl(ext, QV_AUDIO_CTL_VOLUME, vol, sizeof(vol), nullptr, nullptr);
    } else {
        uint32_t outSize = sizeof(vol);
        ok = m_proc->ExtCtrl(ext, QV_AUDIO_CTL_VOLUME_GET, nullptr, 0, vol, &outSize);
    }
    // Closed before the result is examined, so a failed control call does not leave the instance
    // open.
    if (temp)
        m_proc->ExtClose(temp, 0);
    if (!ok)
        return QV_ERR_SYSTEM;
    // Setting has nothing to report beyond success; only reading goes on to build a reply.
    if (rec.action)
        return QV_OK;
    const uint32_t volume = rec.type ? vol[0] : vol[1];
    if (m_textMode) {
        CQVEventText t;
        t.Add("Peer", rec.peer);
        t.AddUInt("Action", 0);
        t.AddUInt("Type", rec.type);
        t.AddUInt("Volume", volume);
        t.AddUInt("Max", 100);
        t.AddUInt("Min", 0);
        m_proc->ObjReply(e->object, QV_OK, t.Str(), 0, handle, 1);
    } else {
        // The copy keeps the request's peer and type, so the host can match the reply. The limits
        // are replaced by the fixed range 0 to 100.
        QVAudioVolume out = rec;
        out.action = 0;
        out.volume = volume;
        out.max = 100;
        out.min = 0;
        m_proc->ObjReply(e->object, QV_OK, &out, sizeof(out), handle, 0);
    }
    // The reply has already been given on the handle, so the host must not take the return value
    // as a second result.
    return QV_ERR_LATER;
}

// ---- recording ----

int CQVClassAudio::ReqRecord(Entry* e, const void* data, uint32_t size, uint32_t handle)
{
    // The text key and the member pointer name the same field of the record and have to be changed
    // together.
    return ReqRecordOf(e, data, size, handle, "HasVideo", &QVAudioRecord::hasVideo,
                       QV_SYS_DEVICE_Microphone);
}

// The own peer's recording: an instance of its own (Direct 16).
uint32_t CQVClassAudio::LocalRecorderOpen(QVCallObj* o)
{
    // The fixed text takes 69 characters and four 32-bit numbers at most 10 digits each, so 109
    // characters and the terminator fit into 160.
    char opt[160];
    snprintf(opt, sizeof(opt),
             "(Option){(Direct){16}(Flag){0}(Code){%u}(Mode){%u}(MicNo){%u}(SpeakerNo){%u}}",
             o->code, o->mode, E(o)->micNo, E(o)->speakerNo);
    return m_proc->ExtOpen(QV_EXT_Audio, "", opt, 0, IndexOf(E(o)), QV_CLASS_Audio);
}

void CQVClassAudio::RecordQueued(const QVRecWait& w)
{
    qvDebugOut("CQVClassAudio::ReqRecord, Put record in backlog, szPeer=%s, szPath=%s", w.peer,
               w.path);
}

int CQVClassAudio::ReqRecordLocal(Entry* e, const void* data, uint32_t size)
{
    QVAudioRecordLocal rec{};
    bool isText = false;
    const int r = m_req.Open(data, size, &rec, sizeof(rec), &isText);
    if (r != QV_OK)
        return r;
    if (isText) {
        const char* path = m_req.Get("Path");
        if (!path || !CopyText(rec.path, sizeof(rec.path), path) ||
            !m_req.GetUInt("Action", &rec.action))
            return QV_ERR_PARAM;
        // Device numbers start at 0xFFFF, and a missing or empty field leaves them there. A field
        // that is present but unreadable refuses the request instead of falling back.
        rec.micNo = rec.speakerNo = 0xFFFF;
        const char* mic = m_req.Get("MicNo");
        if (mic && *mic && !CQVReqText::ToUIntOrAll(mic, &rec.micNo))
            return QV_ERR_PARAM;
        const char* spk = m_req.Get("SpeakerNo");
        if (spk && *spk && !CQVReqText::ToUIntOrAll(spk, &rec.speakerNo))
            return QV_ERR_PARAM;
        // HasVideo may be left out and then stays 0, but if it is given it must be a number.
        if (m_req.Get("HasVideo") && !m_req.GetUInt("HasVideo", &rec.hasVideo))
            return QV_ERR_PARAM;
    } else if (!Terminated(rec.path, sizeof(rec.path))) {
        // A binary record may fill the path array without a terminator; the check below reads it
        // as a string, so it has to end inside the array.
        return QV_ERR_PARAM;
    }
    // Comes after both branches, so text and binary paths pass the same check before the module is
    // given one.
    if (!qvmc::RecordPathOk(rec.path))
        return QV_ERR_PARAM;
    const uint32_t ext = TempOpen(e);
    if (!ext)
        return QV_ERR_SYSTEM;
    QVAudioConversation in{};
    in.start = rec.action;
    in.micNo = rec.micNo;
    in.speakerNo = rec.speakerNo;
    in.video = rec.hasVideo;
    in.delay = 100;
    // Copies the full size of the target, terminator included, so rec.path must not be the smaller
    // of the two arrays.
    memcpy(in.path, rec.path, sizeof(in.path));
    // Starts as an error so that a control call that fails without filling in a code is still
    // reported as a failure. If the module did supply one, the host gets that code.
    uint32_t code = QV_ERR_SYSTEM, outSize = sizeof(code);
    const int ok =
        m_proc->ExtCtrl(ext, QV_AUDIO_CTL_CONVERSATION, &in, sizeof(in), &code, &outSize);
    m_proc->ExtClose(ext, 0);
    return ok ? QV_OK : static_cast<int>(code);
}
