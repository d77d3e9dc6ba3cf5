#include "CQVLog.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "CQVSandbox.h"
#include "qvAlloc.h"
#include "qvLogText.h"
#include "qvOsTime.h"
#include "qvUtil.h"

namespace {

constexpr uint32_t kPathSize = 4096;
constexpr char kDefaultPrefix[] = "qv";
// "_YYYYMMDD_HHMMSS.log" after the prefix.
constexpr char kNamePattern[] = "_DDDDDDDD_DDDDDD.log";

bool SameText(const CQVStrBuf& buf, const char* text)
{
    return buf.Equal(text ? text : "");
}

} // namespace

CQVLog::CQVLog() : m_prefix(kDefaultPrefix)
{
}

CQVLog::~CQVLog()
{
    Close();
}

namespace {

// The process-wide log may be asked for a line by another singleton's
// destructor after its own destruction at exit; such late lines are dropped
// instead of touching a destroyed lock.
std::atomic<bool> g_logGone{false};

struct LogHolder {
    CQVLog log;
    ~LogHolder() { g_logGone = true; }
};

} // namespace

CQVLog& CQVLog::Instance()
{
    static LogHolder holder;
    return holder.log;
}

int CQVLog::Open(uint32_t mask, const char* folder, const char* prefix, uint32_t maxSize,
                 uint32_t maxCount)
{
    bool hasPrefix = prefix != nullptr && *prefix != '\0';
    // The prefix (a page's LogName) becomes part of a file name: one safe
    // component only, so it can never lead out of the log's folder.
    if (hasPrefix && (strlen(prefix) > kMaxPrefix || !qvSandboxNameCheck(prefix)))
        return 0;
    bool hasFolder = folder != nullptr && *folder != '\0';
    {
        CQVAutoLock guard(m_lock);
        if (m_open && m_lastMask == mask && m_lastSize == maxSize && m_lastCount == maxCount &&
            SameText(m_lastFolder, folder) && SameText(m_lastPrefix, prefix))
            return 1;
    }
    // The default folder comes from the sandbox, asked without our lock.
    // It is opened through the sandbox, which walks down from its held root,
    // so a root or folder moved under it leads nowhere; so is a given folder
    // under the sandbox's root (a host's log folder).
    char sandboxFolder[kPathSize] = "";
    CQVOsFolder sandboxDir;
    if (!hasFolder &&
        (!qvSandboxGetSub("Log", sandboxFolder, sizeof(sandboxFolder), 1) ||
         !qvSandboxOpenFolder(sandboxFolder, sandboxDir)))
        sandboxFolder[0] = '\0';
    const bool inSandbox = hasFolder && qvSandboxUnderRoot(folder);
    if (inSandbox)
        qvSandboxOpenFolder(folder, sandboxDir);

    CQVAutoLock guard(m_lock);
    if (m_open)
        CloseLocked();
    // The second half takes a line's escaped form.
    m_line = static_cast<char*>(qvAlloc(2 * kLineSize));
    if (m_line == nullptr) {
        CloseLocked();
        return 0;
    }
    bool ok = m_folder.Assign(hasFolder ? folder : sandboxFolder) &&
        (!hasPrefix || m_prefix.Assign(prefix)) && m_lastFolder.Assign(folder ? folder : "") &&
        m_lastPrefix.Assign(prefix ? prefix : "");
    if (!ok) {
        CloseLocked();
        return 0;
    }
    m_mask = mask;
    if (maxSize != 0)
        m_maxSize = maxSize;
    if (maxCount != 0)
        m_maxCount = maxCount;
    m_lastMask = mask;
    m_lastSize = maxSize;
    m_lastCount = maxCount;
    m_file = nullptr;
    // The folder is held open from now on (or from the first file, when it
    // is not there yet), so a link put in its place later cannot lead the
    // files or the pruning elsewhere.
    m_callerFolder = hasFolder && !inSandbox;
    if (m_callerFolder)
        m_dir.Open(m_folder.Str());
    else
        m_dir.Take(sandboxDir);
    m_open = 1;
    return 1;
}

void CQVLog::Close()
{
    CQVAutoLock guard(m_lock);
    CloseLocked();
}

void CQVLog::CloseLocked()
{
    m_open = 0;
    if (m_file != nullptr)
        fclose(m_file);
    m_file = nullptr;
    m_mask = 0;
    m_maxSize = kDefaultMaxSize;
    m_maxCount = kDefaultMaxCount;
    qvFree(m_line);
    m_line = nullptr;
    m_prefix = kDefaultPrefix;
    m_folder.Free();
    m_dir.Close();
}

int CQVLog::Write(uint32_t level, const char* format, va_list args)
{
    CQVAutoLock guard(m_lock);
    if (!m_open || (m_mask & (1u << (level % 32))) == 0)
        return 0;
    if (format == nullptr || m_line == nullptr)
        return 1;
    int stamp = qvTimeText(m_line, kLineSize);
    if (stamp <= 0)
        return 1;
    m_line[stamp] = ':';
    m_line[stamp + 1] = ' ';
    int head = stamp + 2;
    int room = int(kLineSize) - 1 - head;
    char* text = m_line + head;
    int n = vsnprintf(text, size_t(room), format, args);
    // Room is kept for "\r\n" and the NUL; a longer line is dropped whole.
    if (n <= 0 || n + 3 >= room)
        return 1;
    // A line is always one line: control characters (from texts that came
    // from outside) are escaped; the escaped form is cut to the room left.
    if (std::any_of(text, text + n, [](char c) { return (unsigned char)c < 0x20 || c == 0x7F; })) {
        char* escaped = m_line + kLineSize;
        n = int(qvLogEscape(text, size_t(n), escaped, size_t(room - 3)));
        memcpy(text, escaped, size_t(n));
    }
    memcpy(text + n, "\r\n", 3);
    FileWrite(m_line, size_t(head + n + 2));
    return 1;
}

int CQVLog::FileWrite(const char* line, size_t len)
{
    if (m_folder.Empty())
        return 0;
    if (m_file == nullptr) {
        QVOsLocalTime lt;
        if (!qvOsLocalTimeNow(lt))
            return 0;
        char name[kPathSize];
        int n = snprintf(name, sizeof(name), "%s_%04u%02u%02u_%02u%02u%02u.log", m_prefix.Str(),
                         lt.uYear, lt.uMonth, lt.uDay, lt.uHour, lt.uMinute, lt.uSecond);
        if (n <= 0 || size_t(n) >= sizeof(name))
            return 0;
        if (!m_dir.IsOpen() && (!m_callerFolder || !m_dir.Open(m_folder.Str())))
            return 0;
        m_file = m_dir.OpenAppend(name);
        if (m_file == nullptr)
            return 0;
        Prune();
    }
    if (fwrite(line, 1, len, m_file) != len || fflush(m_file) != 0) {
        fclose(m_file);
        m_file = nullptr;
        return 0;
    }
    off_t pos = ftello(m_file);
    if (pos < 0 || uint64_t(pos) >= m_maxSize) {
        fclose(m_file);
        m_file = nullptr;
        return pos < 0 ? 0 : 1;
    }
    return 1;
}

bool CQVLog::OwnFileName(const char* name) const
{
    size_t prefixLen = m_prefix.Length();
    if (strlen(name) != prefixLen + sizeof(kNamePattern) - 1 ||
        strncmp(name, m_prefix.Str(), prefixLen) != 0)
        return false;
    const char* rest = name + prefixLen;
    for (size_t n = 0; kNamePattern[n] != '\0'; ++n) {
        if (kNamePattern[n] == 'D' ? (rest[n] < '0' || rest[n] > '9') : rest[n] != kNamePattern[n])
            return false;
    }
    return true;
}

void CQVLog::Prune()
{
    std::vector<QVOsFolderEntry> entries;
    if (!m_dir.List(entries))
        return;
    std::vector<std::string> names;
    try {
        for (const QVOsFolderEntry& entry : entries)
            if (!entry.info.bFolder && OwnFileName(entry.strName.c_str()))
                names.push_back(entry.strName);
    } catch (const std::bad_alloc&) {
        return;
    }
    if (names.size() <= m_maxCount)
        return;
    // The names carry the creation time, so the greatest names are the
    // newest files: keep those.
    std::sort(names.begin(), names.end(), std::greater<std::string>());
    for (size_t n = m_maxCount; n < names.size(); ++n)
        m_dir.DeleteFile(names[n].c_str());
}

int qvLogOpen(uint32_t mask, const char* folder, const char* prefix, uint32_t maxSize,
              uint32_t maxCount)
{
    if (g_logGone)
        return 0;
    return CQVLog::Instance().Open(mask, folder, prefix, maxSize, maxCount);
}

int qvLog(uint32_t level, const char* format, ...)
{
    if (g_logGone)
        return 0;
    va_list args;
    va_start(args, format);
    int result = CQVLog::Instance().Write(level, format, args);
    va_end(args);
    return result;
}
