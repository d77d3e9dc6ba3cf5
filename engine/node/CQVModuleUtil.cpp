// The engine module's util commands: the table (qvUtilCmdIndex), the local
// services of CQVModCommand, and the commands that use the module's own
// extension records and node: the local HTTP server's shares (HttpAdd,
// HttpDelete, HttpConfig), media-file playback (AviPlay, AviStop,
// AviGetInfo, AviPause, AviSeek), LoadCert, and the records' events to the
// page (method 33 for Avi, 34 for Http).
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "CQVModule.h"
#include "CQVSandbox.h"
#include "IQVString.h"
#include "QVExtAviCtl.h"
#include "QVExtHttpCtl.h"
#include "QVExtMedia.h"
#include "QVNetAddr.h"
#include "qvHandle.h"
#include "qvNodeLog.h"
#include "qvOML.h"
#include "qvResolve.h"
#include "qvUtil.h"

namespace {

enum : uint32_t {
    kAviEventMethod = 33,
    kHttpEventMethod = 34,
    kUrlMax = 255,
    kLocalMax = 259,
    kFileMax = 255,
    kLoadCertMethod = 256,
    kWndElements = 16,
};

// A media file the module plays: .avi, .mp4 or .mov in any case.
bool PlayableFile(const char* file)
{
    // The last dot decides: clip.old.MP4 is accepted, clip.mp4.txt is not, and a name without a
    // dot is refused.
    const char* dot = strrchr(file, '.');
    return dot && !strchr(dot, '/') &&
        (strcasecmp(dot, ".avi") == 0 || strcasecmp(dot, ".mp4") == 0 ||
         strcasecmp(dot, ".mov") == 0);
}

} // namespace

// The return value says whether the command is known, not whether it worked. Success or failure of
// the module's own commands is in result as "1" or "0".
int CQVModule::UtilCmd(const char* command, const char* data, CQVStrBuf& result)
{
    result.Assign("");
    const uint32_t index = qvUtilCmdIndex(command);
    if (index == 0xFFFF)
        return 0;
    if (!data)
        data = "";
    // This relies on the order of the command table: indexes below QV_UTIL_HttpAdd belong to
    // m_command, so a new local service has to be placed before it.
    if (index < QV_UTIL_HttpAdd)
        return m_command.Run(index, data, result);
    bool ok = false;
    switch (index) {
    case QV_UTIL_HttpAdd:
        ok = HttpAdd(data);
        break;
    case QV_UTIL_HttpDelete:
        ok = HttpDelete(data);
        break;
    case QV_UTIL_HttpConfig:
        ok = HttpConfig(data);
        break;
    case QV_UTIL_AviPlay:
        ok = AviPlay(data);
        break;
    case QV_UTIL_AviStop:
        ok = AviStop(data);
        break;
    case QV_UTIL_AviGetInfo:
        // The information text is the result itself, so this case returns before the "1" or "0" is
        // written. On failure the result stays empty.
        AviGetInfo(data, result);
        return 1;
    case QV_UTIL_AviPause:
        ok = AviCtrl(data, QV_AVI_CTL_PAUSE);
        break;
    case QV_UTIL_AviSeek:
        ok = AviCtrl(data, QV_AVI_CTL_SEEK);
        break;
    case QV_UTIL_LoadCert:
        ok = LoadCert(data);
        break;
    default:
        break; // TraceIcon and TracePopup: the hosts serve them
    }
    result.Assign(ok ? "1" : "0");
    return 1;
}

bool CQVModule::UtilKey(const char* data, const char* key, uint32_t max, CQVStrBuf& value)
{
    return m_command.Key(data, key, max, value);
}

// Draws random ids until one is neither 0 nor in use, because events find their record by id
// alone. The caller must hold m_recordLock until the record is stored, or two callers could draw
// the same id.
uint32_t CQVModule::NewRecordId()
{
    uint32_t id;
    do
        id = qvRand32();
    while (!id || std::any_of(m_records.begin(), m_records.end(), [&](const ExtRecord& r) {
        return r.id == id;
    }));
    return id;
}

// Names match without regard to case, and only within one type, so a share and a playback may have
// the same name. The pointer is good only while m_recordLock is held, since a close erases the
// record.
CQVModule::ExtRecord* CQVModule::FindRecord(uint32_t type, const char* name)
{
    for (ExtRecord& r : m_records)
        if (r.type == type && strcasecmp(r.name, name) == 0)
            return &r;
    return nullptr;
}

// ---- the local HTTP server's shares ----

bool CQVModule::HttpAdd(const char* data)
{
    CQVStrBuf url, local;
    IQVExt* http = m_exts[QV_EXT_Http];
    // Local names a regular file inside the sandbox (never a folder, nor a
    // link at its name), as the server opens it for each request.
    if (!http || !UtilKey(data, "URL", kUrlMax, url) || !UtilKey(data, "Local", kLocalMax, local) ||
        !qvSandboxFileSize(local.Str(), nullptr))
        return false;
    // The lock is held from the search to the push_back, so two calls with the same URL cannot
    // both open it.
    CQVAutoLock guard(m_recordLock);
    // A URL that is already shared counts as success and keeps its first Local. To point it at
    // another file, it must be deleted and added again.
    if (FindRecord(QV_EXT_Http, url.Str()))
        return true;
    CQVStrBuf option;
    // The path is encoded before it is put between the braces of the option text, where a raw
    // brace could end the field early.
    if (!qvOMLEncode(local) || !option.Append("(Option){(Type){1}(Local){") ||
        !option.AppendBuf(local) || !option.Append("}}"))
        return false;
    ExtRecord record;
    record.type = QV_EXT_Http;
    record.id = NewRecordId();
    snprintf(record.name, sizeof(record.name), "%s", url.Str());
    // The extension gets the record's id and m_extProc, and its events come back with that id. The
    // record is stored only after the open has succeeded, so a failed open leaves nothing to
    // close.
    if (!http->OnOpen(&record.instance, url.Str(), option.Str(), 0, record.id, &m_extProc))
        return false;
    m_records.push_back(record);
    return true;
}

bool CQVModule::HttpDelete(const char* data)
{
    CQVStrBuf url;
    IQVExt* http = m_exts[QV_EXT_Http];
    if (!http || !UtilKey(data, "URL", kLocalMax, url))
        return false;
    return CloseRecord(QV_EXT_Http, url.Str());
}

bool CQVModule::HttpConfig(const char* data)
{
    CQVStrBuf text;
    QVNetAddr addr{};
    IQVExt* http = m_exts[QV_EXT_Http];
    if (!http || !UtilKey(data, "Addr", kUrlMax, text) || !qvAddrFromTextRaw(text.Str(), &addr))
        return false;
    static const QVNetAddr kNone{};
    // An address of all zero bytes skips the type and public-address tests and is passed to the
    // extension as it is.
    const bool none = memcmp(&addr, &kNone, sizeof(addr)) == 0;
    if (!none && qvAddrType(&addr) != QV_ADDR_IPV4)
        return false;
    // The listener serves the machine and its own networks only: a public
    // address is refused, and the running listener stays as it is.
    uint32_t ip;
    // The IPv4 address is in the last four of the 16 address bytes. It is copied out in the byte
    // order in which it is stored.
    memcpy(&ip, addr.ip + 12, sizeof(ip));
    if (!none && qvIsPublicAddr(ip))
        return false;
    CQVAutoLock guard(m_recordLock);
    // The instance is null because the command concerns the listener as a whole, not one share.
    return http->OnCtrl(nullptr, QV_HTTP_CTL_LISTEN, &addr, sizeof(addr), nullptr, nullptr) == 1;
}

// ---- media-file playback ----

bool CQVModule::AviPlay(const char* data)
{
    CQVStrBuf file, wnd, option;
    IQVExt* avi = m_exts[QV_EXT_Avi];
    if (!avi || !m_parser || !UtilKey(data, "File", kFileMax, file) || !PlayableFile(file.Str()) ||
        !qvSandboxPathCheck(file.Str()))
        return false;
    // The string and the element list found in it are both owned here. They are deleted before the
    // first return that follows, whether or not the copy into wnd worked.
    IQVString* text = qvStringNew(data);
    if (!text)
        return false;
    // Finding no Wnd elements is no error: the playback is then opened with an empty Wnd field.
    IQVString* elements = m_parser->GetEle(text, "Wnd.", kWndElements, 0);
    const bool ok = !elements || wnd.Assign(elements->Str());
    if (elements)
        elements->Delete();
    text->Delete();
    if (!ok || !option.Append("(Option){(Direct){16}(Audio){}(Video){}(Wnd){") ||
        !option.AppendBuf(wnd) || !option.Append("}}"))
        return false;
    CQVAutoLock guard(m_recordLock);
    // One playback a file: a second AviPlay of it is refused.
    if (FindRecord(QV_EXT_Avi, file.Str()))
        return false;
    ExtRecord record;
    record.type = QV_EXT_Avi;
    record.id = NewRecordId();
    snprintf(record.name, sizeof(record.name), "%s", file.Str());
    // An open that succeeds without giving an instance is also refused, because the later control
    // and close calls work on that instance.
    if (!avi->OnOpen(&record.instance, file.Str(), option.Str(), QV_EXT_SUB_Both, record.id,
                     &m_extProc) ||
        !record.instance)
        return false;
    m_records.push_back(record);
    return true;
}

// False also when the file is not being played, as CloseRecord then finds no record.
bool CQVModule::AviStop(const char* data)
{
    CQVStrBuf file;
    return m_exts[QV_EXT_Avi] && UtilKey(data, "File", kFileMax, file) &&
        CloseRecord(QV_EXT_Avi, file.Str());
}

void CQVModule::AviGetInfo(const char* data, CQVStrBuf& result)
{
    CQVStrBuf file;
    IQVExt* avi = m_exts[QV_EXT_Avi];
    QVAviInfo info{};
    if (!avi || !UtilKey(data, "File", kFileMax, file))
        return;
    {
        // The lock covers the lookup and the query, so the playback cannot be closed between them.
        // The text is then built from the local copy without the lock.
        CQVAutoLock guard(m_recordLock);
        ExtRecord* r = FindRecord(QV_EXT_Avi, file.Str());
        if (!r ||
            avi->OnCtrl(r->instance, QV_AVI_CTL_INFO, &info, sizeof(info), nullptr, nullptr) != 1)
            return;
    }
    // Nine numbers of at most 10 digits and 133 characters of fixed text need 224 bytes with the
    // ending zero, so the text is never cut. A new field has to fit in the rest.
    char text[320];
    snprintf(text, sizeof(text),
             "(VideoFrmTotal){%u}(VideoCode){%u}(VideoMode){%u}(VideoRate){%u}(VideoImgRotate){%u}"
             "(AudioFrmTotal){%u}(AudioCode){%u}(AudioMode){%u}(AudioChannel){%u}",
             info.videoTotal, info.videoCode, info.videoMode, info.videoRate, info.videoRotate,
             info.audioTotal, info.audioCode, info.audioMode, info.audioChannels);
    result.Assign(text);
}

// The stream a playback reports and its totals, from the information block:
// video when it has frames, else audio (its total counted in the 441-sample
// units of the progress events, also for AAC's 1024-sample frames).
void CQVModule::AviStream(ExtRecord& r, const void* block)
{
    const QVAviInfo& info = *static_cast<const QVAviInfo*>(block);
    // When neither total is set, the record keeps its old values, so a later call can still fill
    // them in.
    if (info.videoTotal) {
        r.frameTotal = info.videoTotal;
        // The mask is matched against the sub value of each event in OnRecordEvent: 2 selects the
        // video stream, 1 the audio stream.
        r.streamMask = 2;
        // videoRate is used as milliseconds per frame: 40 gives 25 frames a second and 33 gives
        // 30. Zero falls back to 25 and avoids a division by zero.
        r.frameRate = info.videoRate ? 1000 / info.videoRate : 25;
    } else if (info.audioTotal) {
        // 100 AAC frames give 102400 / 441 = 232 units. The product is formed in 64 bits because
        // it would overflow 32 bits from 4194304 frames on.
        r.frameTotal = info.audioCode == QV_ACODEC_AAC
            ? uint32_t(uint64_t(info.audioTotal) * 1024 / 441)
            : info.audioTotal;
        r.frameRate = 25;
        r.streamMask = 1;
    }
}

bool CQVModule::AviCtrl(const char* data, uint32_t code)
{
    CQVStrBuf file;
    IQVExt* avi = m_exts[QV_EXT_Avi];
    uint32_t value = 0;
    // Pause reads its number from "Flag" and seek from "Position". A missing or bad number fails
    // the command before the record is looked up.
    if (!avi || !UtilKey(data, "File", kFileMax, file) ||
        !m_command.Number(data, code == QV_AVI_CTL_PAUSE ? "Flag" : "Position", &value, false, 0))
        return false;
    CQVAutoLock guard(m_recordLock);
    ExtRecord* r = FindRecord(QV_EXT_Avi, file.Str());
    if (!r)
        return false;
    if (code == QV_AVI_CTL_PAUSE)
        return avi->OnCtrl(r->instance, QV_AVI_CTL_PAUSE, &value, sizeof(value), nullptr,
                           nullptr) == 1;
    // The totals are normally set by the Opened event, which arrives through the queue. A seek
    // that comes earlier fetches them here.
    if (!r->frameTotal) {
        QVAviInfo info{};
        if (avi->OnCtrl(r->instance, QV_AVI_CTL_INFO, &info, sizeof(info), nullptr, nullptr) == 1)
            AviStream(*r, &info);
    }
    // The extension takes a fraction of the whole: position 50 of 200 gives 0.25. A position at or
    // past the end gives 1.0, and so does an unknown total of 0, which keeps the division from
    // running on zero.
    double fraction = value < r->frameTotal ? double(value) / r->frameTotal : 1.0;
    return avi->OnCtrl(r->instance, QV_AVI_CTL_SEEK, &fraction, sizeof(fraction), nullptr,
                       nullptr) == 1;
}

// ---- the certificate ----

bool CQVModule::LoadCert(const char* data)
{
    CQVStrBuf file;
    const uint32_t self = SelfObject();
    // The block is zero-filled and one byte longer than kFileMax, so the name is still followed by
    // a zero at its full length of 255.
    char block[256] = {};
    if (!m_node || !self || !UtilKey(data, "File", kFileMax, file) ||
        !qvSandboxPathCheck(file.Str()))
        return false;
    memcpy(block, file.Str(), file.Length());
    // The whole block is sent with its size, unlike the text requests, which pass size 0. The
    // parameter handle is 0 because no reply is awaited, and only an immediate result of 0 counts
    // as success.
    return m_node->ObjectRequest(self, kLoadCertMethod, block, sizeof(block), 0) == 0;
}

// ---- records ----

bool CQVModule::CloseRecord(uint32_t type, const char* name)
{
    CQVAutoLock guard(m_recordLock);
    for (auto it = m_records.begin(); it != m_records.end(); ++it) {
        if (it->type == type && strcasecmp(it->name, name) == 0) {
            // The instance is closed before its record goes, as the record holds the only copy
            // kept here. The loop must end after the erase, which invalidates the iterator.
            m_exts[type]->OnClose(it->instance,
                                  type == QV_EXT_Http ? 0u : uint32_t(QV_EXT_SUB_Both));
            m_records.erase(it);
            return true;
        }
    }
    return false;
}

void CQVModule::CloseRecords()
{
    // Events of these records may still be in the queue. Their ids no longer match, so
    // OnRecordEvent drops them.
    CQVAutoLock guard(m_recordLock);
    for (const ExtRecord& r : m_records)
        if (IQVExt* ext = r.type < 8 ? m_exts[r.type] : nullptr)
            ext->OnClose(r.instance, r.type == QV_EXT_Http ? 0u : uint32_t(QV_EXT_SUB_Both));
    m_records.clear();
}

void CQVModule::OnRecordEvent(uint32_t recordId, uint32_t sub, uint32_t type, uint32_t value)
{
    // The Avi text needs at most 90 characters besides the name, so 160 leaves the name its full
    // 510, twice kUrlMax. Anything longer is cut by snprintf.
    char text[kUrlMax * 2 + 160];
    uint32_t method = 0;
    {
        CQVAutoLock guard(m_recordLock);
        auto it = std::find_if(m_records.begin(), m_records.end(),
                               [&](const ExtRecord& r) { return r.id == recordId; });
        // The record may have been closed while the event was queued, so an unknown id is normal
        // and the event is dropped.
        if (it == m_records.end())
            return;
        CQVStrBuf name(it->name);
        if (!qvOMLEncode(name))
            return;
        if (it->type == QV_EXT_Http) {
            // The page gets 1 for an opened share and 2 for an ended one. Other event types are
            // not reported.
            const uint32_t code = type == QV_EXT_EV_Opened ? 1 : type == QV_EXT_EV_End ? 2 : 0;
            if (!code)
                return;
            snprintf(text, sizeof(text), "(URL){%s}(Event){%u}", name.Str(), code);
            method = kHttpEventMethod;
        } else if (it->type == QV_EXT_Avi) {
            // If the query fails, info stays all zero and AviStream leaves the record's totals
            // alone.
            QVAviInfo info{};
            if (IQVExt* avi = m_exts[QV_EXT_Avi])
                avi->OnCtrl(it->instance, QV_AVI_CTL_INFO, &info, sizeof(info), nullptr, nullptr);
            uint32_t code = 0;
            if (type == QV_EXT_EV_Data) {
                code = 2;
            } else if (type == QV_EXT_EV_Opened) {
                // AviStream has to run before the mask test below, as it sets the mask and the
                // totals that this same event reports.
                AviStream(*it, &info);
                code = 1;
            } else if (type == QV_EXT_EV_End) {
                code = 3;
            }
            // Only the stream chosen by AviStream is reported. For a file with video and audio the
            // mask is 2, so events with sub 1 are dropped and the page sees one progress count,
            // not two.
            if (!code || !(sub & it->streamMask))
                return;
            snprintf(text, sizeof(text),
                     "(File){%s}(Event){%u}(FrmCur){%u}(FrmTotal){%u}(FrmRate){%u}", name.Str(),
                     code, value, it->frameTotal, it->frameRate);
            method = kAviEventMethod;
        } else {
            return;
        }
    }
    // Reported after the lock is released; the page's answer is ignored.
    EventExtRequest("", method, text, 0, "");
}
