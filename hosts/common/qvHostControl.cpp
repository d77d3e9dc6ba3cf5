/*
 * Applies the shared keys of the Control text to process-wide settings (debug output, sandbox
 * root, log, resolver) and prepares the texts of the screen capture. Each apply function reads its
 * own keys through the two option helpers, which differ in how they treat a key that is present
 * but empty. The capture functions read the command's path and build the report, and the two
 * cutting functions shorten UTF-8 text without splitting a character.
 */
#include "qvHostControl.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "CQVLog.h"
#include "CQVModule.h"
#include "CQVSandbox.h"
#include "CQVString.h"
#include "IQVString.h"
#include "qvDebug.h"
#include "qvHostDebug.h"
#include "qvResolve.h"

namespace {

constexpr uint32_t kPathMax = 256;
constexpr uint32_t kReportSize = 512;
constexpr uint32_t kFolderSize = 256;

} // namespace

bool qvHostOptionInt(const char* text, const char* key, uint32_t* value)
{
    CQVStrBuf v;
    if (!qvOptionGet(text, key, '=', v))
        return false;
    *value = qvOptionNumber(v.Str());
    return true;
}

bool qvHostOptionText(const char* text, const char* key, CQVStrBuf& value)
{
    // A present but empty value counts as missing here, whereas qvHostOptionInt accepts it and
    // gives a number.
    return qvOptionGet(text, key, '=', value) && !value.Empty();
}

void qvHostApplyDebugSandbox(const char* text)
{
    uint32_t debug = 0;
    if (qvHostOptionInt(text, "Debug", &debug)) {
        // Asked for, the lines reach standard error too; without the key
        // they go to the log only.
        qvDebugSet(debug != 0 ? 1 : 0);
        qvHostDebugEcho(debug != 0);
    }
    // A root outside the default one is refused (and logged) by the sandbox.
    CQVStrBuf root;
    // Read with qvOptionGet rather than qvHostOptionText so that an empty value also reaches the
    // sandbox, where it selects the default root.
    if (qvOptionGet(text, "Sandbox", '=', root))
        qvSandboxSetRoot(root.Str());
}

int qvHostOpenLog(uint32_t mask, const char* folder, const char* prefix, uint32_t maxSize,
                  uint32_t maxCount)
{
    char path[kFolderSize];
    if (qvSandboxGetSub(folder, path, sizeof path, 1))
        return qvLogOpen(mask, path, prefix, maxSize, maxCount);
    // The host runs on without its log file; what it logs goes to the
    // engine's folder when there is one (an empty folder: none is written).
    static std::atomic<bool> saidInLog{false}, saidOnStderr{false};
    char engine[kFolderSize] = "";
    const bool engineLog = qvSandboxGetSub("Log", engine, sizeof engine, 1) != 0;
    // The log is opened before anything is said about the folder, so the message below has
    // somewhere to go, and a refused open does not use up the one message.
    if (!qvLogOpen(mask, engineLog ? engine : "", prefix, maxSize, maxCount))
        return 0;
    // exchange returns the old value, so when several callers get here together only the first one
    // writes the line.
    if (engineLog && !saidInLog.exchange(true))
        qvLog(0, "Host: the log folder %s cannot be used; the log is written into %s", folder,
              engine);
    else if (!engineLog && !saidOnStderr.exchange(true))
        std::fprintf(stderr, "Host: the log folder %s cannot be used; running without a log file\n",
                     folder);
    return 1;
}

int qvHostApplyLog(const char* text, const char* folder, const char* defaultName)
{
    uint32_t mask = 0;
    for (uint32_t level = 0; level < 4; ++level) {
        char key[16];
        std::snprintf(key, sizeof key, "LogLevel%u", level);
        uint32_t on = 0;
        // Each level owns one bit: LogLevel0=1;LogLevel3=1 gives 1 | 8 = 9.
        if (qvHostOptionInt(text, key, &on) && on != 0)
            mask |= 1u << level;
    }
    CQVStrBuf name;
    if (!qvHostOptionText(text, "LogName", name) && !name.Assign(defaultName))
        return 0;
    uint32_t size = 0, count = 0;
    // The results are ignored on purpose: an absent key leaves the 0 that stands for the log's
    // default.
    qvHostOptionInt(text, "LogFileSize", &size);
    qvHostOptionInt(text, "LogFileNum", &count);
    return qvHostOpenLog(mask, folder, name.Str(), size, count);
}

void qvHostApplyDns(const char* text)
{
    CQVStrBuf value;
    if (qvHostOptionText(text, "DnsRandom", value))
        qvDnsSetRandom(qvOptionNumber(value.Str()) != 0 ? 1 : 0);
    uint32_t v4 = 0, v6 = 0;
    if (qvHostOptionText(text, "DnsUseIPv4", value))
        v4 = qvOptionNumber(value.Str());
    if (qvHostOptionText(text, "DnsUseIPv6", value))
        v6 = qvOptionNumber(value.Str());
    if (v4)
        qvDnsSetFamily(v6 ? 2 : 0);
    else if (v6)
        qvDnsSetFamily(1);
}

bool qvHostCapScreenPath(IQVOMLParser* parser, const char* param, CQVStrBuf& path)
{
    if (!parser)
        return false;
    QVHostString text(param);
    if (!text.s || !parser->GetContent(text.s, "Full"))
        return false;
    const char* p = parser->GetContent(text.s, "Path");
    return p && std::strlen(p) < kPathMax && path.Assign(p);
}

uint32_t qvHostUtf8Cut(const char* text, uint32_t max)
{
    uint32_t length = uint32_t(std::strlen(text));
    if (length <= max)
        return length;
    length = max;
    // Back off the continuation bytes of a character cut in two, then its
    // lead byte.
    uint32_t back = 0;
    // For the three bytes E2 82 AC cut at max 2, back becomes 1 (82), the lead E2 asks for 3 bytes
    // and only 2 are there, so both go and the length is 0. Cut at 3 with more text behind, back
    // is 2, the size fits and all three stay. The limit of 4 stops the walk in malformed text;
    // such a run of continuation bytes is left as it is.
    while (back < length && back < 4 && (uint8_t(text[length - 1 - back]) & 0xC0) == 0x80)
        ++back;
    if (back < length) {
        const uint8_t lead = uint8_t(text[length - 1 - back]);
        const uint32_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (size > back + 1)
            length -= back + 1;
    }
    return length;
}

bool qvHostCaptureReport(IQVOMLParser* parser, const char* path, CQVStrBuf& text)
{
    QVHostString escaped(path);
    // Encode changes the string object in place, so the escaped path is read from the same object
    // below. The path is escaped before it is wrapped, which leaves the added braces unescaped.
    if (!parser || !escaped.s || !parser->Encode(escaped.s))
        return false;
    CQVStrBuf full;
    if (!full.Assign("(Path){") || !full.Append(escaped.s->Str()) || !full.Append("}"))
        return false;
    return text.Assign(full.Str(), qvHostUtf8Cut(full.Str(), kReportSize - 1)) != 0;
}

std::string qvHostCutToUnits(const std::string& text, uint32_t units)
{
    uint32_t used = 0;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = uint8_t(text[i]);
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const uint32_t need = length == 4 ? 2 : 1;
        // The zero test comes first because units - 1 would wrap around. With units 4, three are
        // usable: "a", a four-byte character and "b" need 1 + 2 + 1, so the cut falls before "b"
        // and 5 bytes remain. A last character whose bytes run past the end is dropped too.
        if (units == 0 || used + need > units - 1 || i + length > text.size())
            break;
        used += need;
        i += length;
    }
    return text.substr(0, i);
}
