// The engine module's util commands that use its own extension records:
// the local HTTP server's shares (HttpAdd, HttpDelete, HttpConfig) and
// their events to the page (method 34). The other commands of the table are
// not built yet; UtilCmd leaves them to the host.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "CQVModule.h"
#include "IQVString.h"
#include "QVNetAddr.h"
#include "qvNodeLog.h"
#include "qvOML.h"
#include "qvResolve.h"
#include "qvUtil.h"

namespace {

enum : uint32_t {
    kHttpEventMethod = 34,
    kUrlMax = 255,
    kLocalMax = 259,
    kCtrlListen = 0,
};

} // namespace

int CQVModule::UtilCmd(const char* command, const char* data, CQVStrBuf& result)
{
    result.Assign("");
    if (!command)
        return 0;
    if (strcasecmp(command, "HttpAdd") == 0)
        return result.Assign(HttpAdd(data) ? "1" : "0") ? 1 : 0;
    if (strcasecmp(command, "HttpDelete") == 0)
        return result.Assign(HttpDelete(data) ? "1" : "0") ? 1 : 0;
    if (strcasecmp(command, "HttpConfig") == 0)
        return result.Assign(HttpConfig(data) ? "1" : "0") ? 1 : 0;
    return 0;
}

// The plain content of the key's element in the command's data; false
// when the key is absent or longer than max bytes.
bool CQVModule::UtilKey(const char* data, const char* key, uint32_t max, CQVStrBuf& value)
{
    if (!m_parser || !data)
        return false;
    IQVString* text = qvStringNew(data);
    if (!text)
        return false;
    const char* content = m_parser->GetContent(text, key);
    const bool ok = content && strlen(content) <= max && value.Assign(content);
    text->Delete();
    return ok;
}

bool CQVModule::HttpAdd(const char* data)
{
    CQVStrBuf url, local;
    IQVExt* http = m_exts[QV_EXT_Http];
    if (!http || !UtilKey(data, "URL", kUrlMax, url) || !UtilKey(data, "Local", kLocalMax, local))
        return false;
    CQVAutoLock guard(m_recordLock);
    for (const ExtRecord& r : m_records)
        if (r.type == QV_EXT_Http && strcasecmp(r.name, url.Str()) == 0)
            return true;
    CQVStrBuf option;
    if (!qvOMLEncode(local) || !option.Append("(Option){(Type){1}(Local){") ||
        !option.AppendBuf(local) || !option.Append("}}"))
        return false;
    ExtRecord record;
    record.type = QV_EXT_Http;
    do
        record.id = qvRand32();
    while (!record.id || std::any_of(m_records.begin(), m_records.end(), [&](const ExtRecord& r) {
        return r.id == record.id;
    }));
    snprintf(record.name, sizeof(record.name), "%s", url.Str());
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
    CQVAutoLock guard(m_recordLock);
    for (auto it = m_records.begin(); it != m_records.end(); ++it) {
        if (it->type == QV_EXT_Http && strcasecmp(it->name, url.Str()) == 0) {
            http->OnClose(it->instance, 0);
            m_records.erase(it);
            return true;
        }
    }
    return false;
}

bool CQVModule::HttpConfig(const char* data)
{
    CQVStrBuf text;
    QVNetAddr addr{};
    IQVExt* http = m_exts[QV_EXT_Http];
    if (!http || !UtilKey(data, "Addr", kUrlMax, text) || !qvAddrFromTextRaw(text.Str(), &addr))
        return false;
    static const QVNetAddr kNone{};
    if (qvAddrType(&addr) != QV_ADDR_IPV4 && memcmp(&addr, &kNone, sizeof(addr)) != 0)
        return false;
    CQVAutoLock guard(m_recordLock);
    return http->OnCtrl(nullptr, kCtrlListen, &addr, sizeof(addr), nullptr, nullptr) == 1;
}

void CQVModule::CloseRecords()
{
    CQVAutoLock guard(m_recordLock);
    for (const ExtRecord& r : m_records)
        if (IQVExt* ext = r.type < 8 ? m_exts[r.type] : nullptr)
            ext->OnClose(r.instance, r.type == QV_EXT_Http ? 0 : 3);
    m_records.clear();
}

void CQVModule::OnRecordEvent(uint32_t recordId, uint32_t, uint32_t type, uint32_t)
{
    char text[kUrlMax + 64];
    {
        CQVAutoLock guard(m_recordLock);
        auto it = std::find_if(m_records.begin(), m_records.end(),
                               [&](const ExtRecord& r) { return r.id == recordId; });
        if (it == m_records.end() || it->type != QV_EXT_Http)
            return;
        const uint32_t code = type == QV_EXT_EV_Opened ? 1 : type == QV_EXT_EV_End ? 2 : 0;
        if (!code)
            return;
        CQVStrBuf url(it->name);
        if (!qvOMLEncode(url))
            return;
        snprintf(text, sizeof(text), "(URL){%s}(Event){%u}", url.Str(), code);
    }
    // Reported after the lock is released; the page's answer is ignored.
    EventExtRequest("", kHttpEventMethod, text, 0, "");
}
