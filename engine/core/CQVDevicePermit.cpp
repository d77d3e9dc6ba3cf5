/*
 * Keeps a table of allowed and denied device kinds for each host name and decides from it whether
 * a request passes, is refused or opens a question. Check creates a host's entry and may open its
 * question, Question reads the kinds being asked for, and Answer closes it, either storing the
 * result through Save or starting a quiet period. The public methods on the table hold m_lock
 * throughout, and those that need stored answers call LoadOnce first. The kinds are bit masks, so
 * requests are merged and tested with bit operations.
 */
#include "CQVDevicePermit.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "CQVLog.h"
#include "CQVSetting.h"
#include "IQVOMLParser.h"
#include "IQVString.h"

namespace {

constexpr char kAllowKey[] = "DEVICE.Allow";
constexpr char kDenyKey[] = "DEVICE.Deny";

// The settings file's text of a list, or its OML form (encode) and back.
std::string Convert(const std::string& text, bool encode)
{
    // Each step runs only if the one before it succeeded, and whatever was created is deleted on
    // every path. A failed conversion leaves the result empty.
    IQVOMLParser* parser = qvOMLNew();
    IQVString* str = parser ? qvStringNew(text.c_str()) : nullptr;
    std::string out;
    if (str && (encode ? parser->Encode(str) : parser->Decode(str)))
        out = str->Str();
    if (str)
        str->Delete();
    if (parser)
        parser->Delete();
    return out;
}

std::string SettingPath()
{
    char path[512];
    return qvDefSettingPath(path, sizeof(path)) ? std::string(path) : std::string();
}

} // namespace

namespace {

std::atomic<CQVDevicePermit*> g_testTable{nullptr};

} // namespace

CQVDevicePermit& CQVDevicePermit::Instance()
{
    // The test table is looked up first, so the static table and its settings path are not created
    // while a test table is in use.
    if (CQVDevicePermit* table = g_testTable.load())
        return *table;
    static CQVDevicePermit permit(SettingPath());
    return permit;
}

CQVDevicePermit* CQVDevicePermit::UseForTests(CQVDevicePermit* table)
{
    return g_testTable.exchange(table);
}

std::string qvDeviceKindWords(uint32_t kinds)
{
    const char* words[3] = {nullptr, nullptr, nullptr};
    uint32_t count = 0;
    if (kinds & QV_SYS_DEVICE_Camera)
        words[count++] = "camera";
    if (kinds & QV_SYS_DEVICE_Microphone)
        words[count++] = "microphone";
    if (kinds & QV_SYS_DEVICE_Screen)
        words[count++] = "screen";
    std::string text;
    for (uint32_t i = 0; i < count; ++i) {
        // The last word is joined with "and", earlier ones with a comma: three kinds give "camera,
        // microphone and screen".
        if (i)
            text += i + 1 == count ? " and " : ", ";
        text += words[i];
    }
    return text;
}

void CQVDevicePermit::LoadOnce()
{
    if (m_loaded)
        return;
    // Set before reading, so a missing or unreadable file is tried only once and the table then
    // starts without stored answers.
    m_loaded = true;
    CQVSetting setting;
    if (m_path.empty() || !setting.Load(m_path.c_str()))
        return;
    for (const char* key : {kAllowKey, kDenyKey}) {
        const char* value = setting.Get(key);
        if (!value)
            continue;
        const std::string list = Convert(value, false);
        size_t start = 0;
        // For "a.com=3;b.org=4" the first item ends at the semicolon and gives host "a.com" with
        // kinds 3; the last needs no semicolon, since end falls back to the list's size. Items
        // without an equals sign are skipped.
        while (start < list.size()) {
            size_t end = list.find(';', start);
            if (end == std::string::npos)
                end = list.size();
            const std::string item = list.substr(start, end - start);
            const size_t eq = item.rfind('=');
            if (eq != std::string::npos) {
                const uint32_t kinds =
                    uint32_t(strtoul(item.c_str() + eq + 1, nullptr, 10)) & QV_SYS_DEVICE_All;
                // Repeated items for one host are merged, not replaced.
                Host& host = m_hosts[item.substr(0, eq)];
                (key == kAllowKey ? host.allow : host.deny) |= kinds;
            }
            start = end + 1;
        }
    }
    // A kind both allowed and denied (a hand-edited file) counts as denied.
    for (auto& [name, host] : m_hosts)
        host.allow &= ~host.deny;
}

void CQVDevicePermit::Save()
{
    if (m_path.empty())
        return;
    std::string allow, deny;
    for (const auto& [name, host] : m_hosts) {
        // ';' and '=' cannot be told apart from the list's own: such a
        // host is not kept (no host name holds them).
        if (name.find_first_of(";=") != std::string::npos)
            continue;
        if (host.allow)
            allow += name + "=" + std::to_string(host.allow) + ";";
        if (host.deny)
            deny += name + "=" + std::to_string(host.deny) + ";";
    }
    CQVSetting setting;
    // The chain stops at the first failure, so nothing is saved unless the load and both Set calls
    // succeeded. The table in memory keeps its new state either way.
    if (!setting.Load(m_path.c_str()) || !setting.Set(kAllowKey, Convert(allow, true).c_str()) ||
        !setting.Set(kDenyKey, Convert(deny, true).c_str()) || !setting.Save())
        qvLog(0, "CQVDevicePermit::Save, the settings file was not written");
}

CQVDevicePermit::Verdict CQVDevicePermit::Check(const char* host, uint32_t kinds, uint32_t nowMs)
{
    CQVMutexGuard guard(m_lock);
    LoadOnce();
    // This adds an entry for a host not seen before, which is why HostCount and Summary pass over
    // entries without stored answers. A null host shares the entry of the empty name.
    Host& h = m_hosts[host ? host : ""];
    kinds &= QV_SYS_DEVICE_All;
    if ((kinds & ~h.allow) == 0)
        return Verdict::Allowed;
    // Tested before any question is opened: one denied kind refuses the whole request, even if its
    // other kinds were never answered.
    if (kinds & h.deny)
        return Verdict::Denied;
    if (h.open) {
        h.asking |= kinds & ~h.allow;
        return Verdict::Wait;
    }
    // The unsigned difference stays right when the tick wraps: from 0xFFFFFF00 to 0x00000100 it is
    // 512, still within the quiet time.
    if (h.quiet && nowMs - h.quietSince < kQuietMs)
        return Verdict::Wait;
    h.open = true;
    h.quiet = false;
    h.asking = kinds & ~h.allow;
    return Verdict::Ask;
}

uint32_t CQVDevicePermit::Question(const char* host)
{
    CQVMutexGuard guard(m_lock);
    auto it = m_hosts.find(host ? host : "");
    return it != m_hosts.end() && it->second.open ? it->second.asking : 0;
}

void CQVDevicePermit::Answer(const char* host, bool store, bool allow, uint32_t nowMs)
{
    CQVMutexGuard guard(m_lock);
    LoadOnce();
    auto it = m_hosts.find(host ? host : "");
    // Without an open question the answer is dropped, so a second answer to the same question
    // changes nothing.
    if (it == m_hosts.end() || !it->second.open)
        return;
    Host& h = it->second;
    h.open = false;
    if (store) {
        // Each branch also clears the opposite mask, so a kind is never both allowed and denied.
        if (allow) {
            h.allow |= h.asking;
            h.deny &= ~h.asking;
        } else {
            h.deny |= h.asking;
            h.allow &= ~h.asking;
        }
        Save();
    } else {
        h.quiet = true;
        h.quietSince = nowMs;
    }
    h.asking = 0;
}

void CQVDevicePermit::Clear()
{
    CQVMutexGuard guard(m_lock);
    // Loading first marks the table as loaded, so no later call reads old answers back in, even if
    // the write fails.
    LoadOnce();
    for (auto& [name, host] : m_hosts) {
        host.allow = 0;
        host.deny = 0;
        host.quiet = false;
    }
    Save();
}

uint32_t CQVDevicePermit::Allowed(const char* host)
{
    CQVMutexGuard guard(m_lock);
    LoadOnce();
    auto it = m_hosts.find(host ? host : "");
    return it == m_hosts.end() ? 0 : it->second.allow;
}

uint32_t CQVDevicePermit::Denied(const char* host)
{
    CQVMutexGuard guard(m_lock);
    LoadOnce();
    auto it = m_hosts.find(host ? host : "");
    return it == m_hosts.end() ? 0 : it->second.deny;
}

uint32_t CQVDevicePermit::HostCount()
{
    CQVMutexGuard guard(m_lock);
    LoadOnce();
    uint32_t count = 0;
    for (const auto& [name, host] : m_hosts)
        count += (host.allow | host.deny) != 0;
    return count;
}

std::string CQVDevicePermit::Summary()
{
    CQVMutexGuard guard(m_lock);
    LoadOnce();
    std::string text;
    for (const auto& [name, host] : m_hosts) {
        if ((host.allow | host.deny) == 0)
            continue;
        if (!text.empty())
            text += "; ";
        text += (name.empty() ? std::string("local pages") : name) + ":";
        // A host with both kinds of answer reads, for example, "a.com: camera allowed, screen
        // denied".
        if (host.allow)
            text += " " + qvDeviceKindWords(host.allow) + " allowed";
        if (host.allow && host.deny)
            text += ",";
        if (host.deny)
            text += " " + qvDeviceKindWords(host.deny) + " denied";
    }
    return text;
}
