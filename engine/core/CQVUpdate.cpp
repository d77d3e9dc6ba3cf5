// The update checker's thread and its two steps: the check of the signed
// update list and the download of the installer.
#include "CQVUpdate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include <mbedtls/sha256.h>

#include "CQVSandbox.h"
#include "CQVSetting.h"
#include "qvDebug.h"
#include "qvFile.h"
#include "qvOsFile.h"
#include "qvOsTime.h"
#include "qvUtil.h"
#include "qvVersion.h"

namespace {

// Each a host (one with a port) and the list's path; plain HTTP.
constexpr const char* kBuiltinLocations[] = {
    "update.quovanta.net/update/linux.txt",
    "update2.quovanta.net/update/linux.txt",
    "update3.quovanta.net:8080/update/linux.txt",
};
constexpr const char* kUpdateFolder = "update";
constexpr const char* kListName = "linux.txt";
constexpr const char* kSigSuffix = ".sig";
constexpr const char* kLogName = "log.txt";
constexpr const char* kPartSuffix = ".part";
constexpr const char* kKeyTimeLast = "TimeLast";
constexpr const char* kKeyLocation = "UPDATE.Location";
constexpr const char* kKeyPubKey = "UPDATE.PubKey";
constexpr const char* kKeyMaxSize = "UPDATE.MaxSize";
// Limits of the list's texts (exclusive).
constexpr uint32_t kMaxVer = 128;
constexpr uint32_t kMaxSetup = 256;
constexpr uint32_t kMaxDigest = 128;
// The list and its signature are small texts; refuse anything larger.
constexpr uint64_t kMaxListBytes = 65536;
constexpr uint64_t kMaxSigBytes = 4096;
constexpr uint32_t kPathSize = 4096;
constexpr uint32_t kSleepSliceMs = 50;

// folder + "/" + name + suffix into out; 0 when it does not fit.
int JoinPath(char* out, uint32_t size, const char* folder, const char* name,
             const char* suffix = "")
{
    int n = snprintf(out, size, "%s/%s%s", folder, name, suffix);
    return n > 0 && uint32_t(n) < size ? 1 : 0;
}

// Copies a value of the list when present and shorter than limit.
int CopyLimited(CQVSetting& list, const char* key, uint32_t limit, CQVStrBuf& out)
{
    const char* value = list.Get(key);
    if (value == nullptr || strlen(value) >= limit)
        return 0;
    return out.Assign(value);
}

// One version number: 1 to 10 digits, at most 0xFFFFFFFF.
const char* ParseNumber(const char* p, uint32_t* value)
{
    uint64_t v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + uint64_t(*p - '0');
        if (++digits > 10 || v > 0xFFFFFFFFu)
            return nullptr;
        p++;
    }
    if (digits == 0)
        return nullptr;
    *value = uint32_t(v);
    return p;
}

// A size in bytes: 1 to 18 digits and nothing else, above 0.
int ParseSize(const char* text, uint64_t* size)
{
    uint64_t v = 0;
    int digits = 0;
    for (const char* p = text; p != nullptr && *p != '\0'; p++) {
        if (*p < '0' || *p > '9' || ++digits > 18)
            return 0;
        v = v * 10 + uint64_t(*p - '0');
    }
    if (v == 0)
        return 0;
    *size = v;
    return 1;
}

// The 32 bytes a Digest text gives: exactly 44 characters of Base64; the
// empty text and anything else give none.
int DigestBytes(const char* digest, uint8_t (&out)[32])
{
    if (digest == nullptr || strlen(digest) != 44)
        return 0;
    uint32_t size = sizeof(out);
    return qvBase64Decode32(digest, out, &size);
}

// "v%u.%u.%u" and nothing else.
int ParseVersion(const char* text, uint32_t numbers[3])
{
    if (text == nullptr || *text != 'v')
        return 0;
    const char* p = text + 1;
    for (int i = 0; i < 3; i++) {
        p = ParseNumber(p, &numbers[i]);
        if (p == nullptr)
            return 0;
        if (i < 2 && *p++ != '.')
            return 0;
    }
    return *p == '\0' ? 1 : 0;
}

} // namespace

// ---- helpers ----

int qvUpdateVersionNewer(const char* own, const char* ver)
{
    uint32_t a[3], b[3];
    if (!ParseVersion(own, a) || !ParseVersion(ver, b))
        return 0;
    for (int i = 0; i < 3; i++) {
        if (a[i] != b[i])
            return a[i] < b[i] ? 1 : 0;
    }
    return 0;
}

int qvUpdateFileName(const char* setup, char* name, uint32_t size)
{
    if (setup == nullptr || name == nullptr || size == 0)
        return 0;
    name[0] = '\0';
    // The path ends where a query or fragment begins; the name is its last
    // component.
    const size_t pathLen = strcspn(setup, "?#");
    const char* slash = static_cast<const char*>(qvMemRChr(setup, '/', uint32_t(pathLen)));
    if (slash == nullptr)
        return 0;
    const char* start = slash + 1;
    const size_t len = size_t(setup + pathLen - start);
    if (len == 0 || len >= size)
        return 0;
    memcpy(name, start, len);
    name[len] = '\0';
    if (!qvSandboxNameCheck(name)) {
        name[0] = '\0';
        return 0;
    }
    return 1;
}

int qvUpdateDigestCheck(const char* path, const char* digest)
{
    uint8_t want[32];
    if (path == nullptr || !DigestBytes(digest, want))
        return 0;
    uint8_t have[32];
    if (qvFileHash(path, have, sizeof(have)) <= 0)
        return 0;
    return memcmp(want, have, sizeof(have)) == 0 ? 1 : 0;
}

// ---- host's thread ----

CQVUpdate::~CQVUpdate()
{
    Clean();
}

int CQVUpdate::SetLocations(const char* const* locations, uint32_t count)
{
    if (count > kMaxLocations || (count > 0 && locations == nullptr))
        return 0;
    for (uint32_t i = 0; i < count; i++) {
        if (locations[i] == nullptr || locations[i][0] == '\0')
            return 0;
    }
    CQVStrBuf copies[kMaxLocations];
    for (uint32_t i = 0; i < count; i++) {
        if (!copies[i].Assign(locations[i]))
            return 0;
    }
    for (uint32_t i = 0; i < kMaxLocations; i++)
        m_locations[i] = std::move(copies[i]);
    m_locationCount = count;
    return 1;
}

int CQVUpdate::SetPublicKey(const char* keyText)
{
    return m_keyText.Assign(keyText);
}

int CQVUpdate::Initialize(uintptr_t hostContext)
{
    if (m_thread.IsRunning())
        return 0;
    m_hostContext = hostContext;
    m_step = 0;
    m_active = true;
    if (!m_thread.Start(0, 0)) {
        Clean();
        return 0;
    }
    return 1;
}

void CQVUpdate::RunStep(uint32_t step)
{
    qvDebugOut("CQVUpdate::RunStep, uStep=%u", step);
    if (step == 0)
        step = m_step + 1;
    m_step = step;
    if (step > kStepDownload) {
        Clean();
        return;
    }
    m_thread.PostMessage(step, 0, 0, 0);
}

void CQVUpdate::Clean()
{
    qvDebugOut("CQVUpdate::Clean, begin");
    m_active = false;
    if (m_thread.IsRunning()) {
        m_thread.PostMessage(kStepEnd, 0, 0, 0);
        // A host that cleans from inside Notify must not wait for itself;
        // its thread ends after Notify returns.
        if (!m_thread.IsCurrentThread())
            m_thread.Wait();
    }
    m_hostContext = 0;
    qvDebugOut("CQVUpdate::Clean, end");
}

uint32_t CQVUpdate::Now()
{
    return uint32_t(time(nullptr));
}

uint32_t CQVUpdate::TickMs()
{
    return qvOsTickMs();
}

int CQVUpdate::InstallerOpen(const char* path)
{
    uint8_t want[32];
    if (path == nullptr || *path == '\0' || !DigestBytes(m_digest.Str(), want))
        return -1;
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    const char* why = "";
    int fd = -1;
    uint8_t have[32];
    if (mbedtls_sha256_starts_ret(&sha, 0) == 0) {
        fd = qvOsFileSealedCopy(
            path, m_maxSize,
            [&sha](const void* data, size_t size) {
                return mbedtls_sha256_update_ret(&sha, static_cast<const unsigned char*>(data),
                                                 size) == 0;
            },
            &why);
    }
    const bool matches =
        fd >= 0 && mbedtls_sha256_finish_ret(&sha, have) == 0 && memcmp(want, have, 32) == 0;
    mbedtls_sha256_free(&sha);
    if (!matches) {
        qvDebugOut("CQVUpdate::InstallerOpen, refused (%s)", fd >= 0 ? "digest" : why);
        qvOsFdClose(fd);
        return -1;
    }
    return fd;
}

// ---- checker's thread ----

void CQVUpdate::ThreadProc()
{
    qvDebugOut("CQVUpdate::ThreadProc, start");
    uint32_t code = 0;
    while (m_thread.GetMessage(&code, nullptr, nullptr, nullptr)) {
        if (code == kStepCheck)
            StepCheck();
        else if (code == kStepDownload)
            StepDownload();
        else if (code != 0)
            break;
    }
    qvDebugOut("CQVUpdate::ThreadProc, stop");
}

void CQVUpdate::NotifyActive(uint32_t step, uint32_t flag, const char* text1)
{
    if (m_active)
        Notify(step, flag, text1, "");
}

void CQVUpdate::SleepActive(uint32_t ms)
{
    while (ms > 0 && m_active) {
        uint32_t slice = ms < kSleepSliceMs ? ms : kSleepSliceMs;
        qvSleep(slice);
        ms -= slice;
    }
}

// 1 when a newer version was offered less than a day ago.
int CQVUpdate::RecentCheck(const char* folder)
{
    char path[kPathSize];
    if (!JoinPath(path, sizeof(path), folder, kLogName))
        return 1;
    CQVSetting log;
    if (!log.Load(path))
        return 0;
    const char* last = log.Get(kKeyTimeLast);
    if (last == nullptr)
        return 0;
    uint32_t lastTime = uint32_t(strtoul(last, nullptr, 10));
    return Now() - lastTime < kPauseSeconds ? 1 : 0;
}

// Fetches one location's list and signature and checks the signature. On
// any failure both files are removed, so no unchecked list stays behind.
int CQVUpdate::FetchList(const char* location, const char* key, const char* listPath,
                         const char* sigPath)
{
    CQVStrBuf sigLocation(location);
    if (!sigLocation.Append(kSigSuffix))
        return 0;
    if (HttpDownload(location, listPath, kMaxListBytes) &&
        HttpDownload(sigLocation.Str(), sigPath, kMaxSigBytes)) {
        if (qvUpdateVerifyList(listPath, sigPath, key))
            return 1;
        qvDebugOut("CQVUpdate::StepCheck, list signature refused, Location=%s", location);
    }
    qvFileDelete(listPath);
    qvFileDelete(sigPath);
    return 0;
}

// The locations and key in force: the host's, else the settings file's,
// else the built-in ones. 0 when memory runs out.
int CQVUpdate::LoadConfig(QVUpdateConfig& config)
{
    config.count = 0;
    for (; config.count < m_locationCount; config.count++)
        config.locations[config.count] = m_locations[config.count].Str();
    if (!config.key.AssignBuf(m_keyText))
        return 0;
    config.maxSize = kMaxSize;
    CQVSetting settings;
    char path[kPathSize];
    if (qvDefSettingPath(path, sizeof(path)) && settings.Load(path)) {
        // An absent, malformed or zero size leaves the built-in one.
        ParseSize(settings.Get(kKeyMaxSize), &config.maxSize);
        const char* text = settings.Get(kKeyLocation);
        if (config.count == 0 && text != nullptr && *text != '\0') {
            if (!config.settingLocation.Assign(text))
                return 0;
            config.locations[config.count++] = config.settingLocation.Str();
        }
        text = settings.Get(kKeyPubKey);
        if (config.key.Empty() && text != nullptr && *text != '\0' && !config.key.Assign(text))
            return 0;
    }
    if (config.count == 0) {
        for (const char* builtin : kBuiltinLocations)
            config.locations[config.count++] = builtin;
    }
    if (config.key.Empty() && !config.key.Assign(qvUpdateBuiltinKey()))
        return 0;
    return 1;
}

// Reads a verified list; 1 and the texts kept when it offers a newer
// version. The installer's size bound becomes maxSize, or the list's Size
// when that is lower; a malformed Size refuses the list.
int CQVUpdate::ReadList(const char* listPath, uint64_t maxSize)
{
    CQVSetting list;
    if (!list.Load(listPath))
        return 0;
    CQVStrBuf ver, setup, digest;
    if (!CopyLimited(list, "Ver", kMaxVer, ver) || !CopyLimited(list, "Setup", kMaxSetup, setup))
        return 0;
    // An absent or over-long Digest is kept empty; step 2 refuses it.
    CopyLimited(list, "Digest", kMaxDigest, digest);
    char own[64];
    snprintf(own, sizeof(own), "v%u.%u.%u", QV_VERSION[0], QV_VERSION[1], QV_VERSION[2]);
    if (!qvUpdateVersionNewer(own, ver.Str()))
        return 0;
    const char* sizeText = list.Get("Size");
    uint64_t size = maxSize;
    if (sizeText != nullptr && !ParseSize(sizeText, &size)) {
        qvDebugOut("CQVUpdate::StepCheck, malformed Size");
        return 0;
    }
    m_maxSize = size < maxSize ? size : maxSize;
    m_ver = std::move(ver);
    m_setup = std::move(setup);
    m_digest = std::move(digest);
    return 1;
}

void CQVUpdate::StepCheck()
{
    SleepActive(m_checkDelayMs);
    char folder[kPathSize], listPath[kPathSize], sigPath[kPathSize], logPath[kPathSize];
    if (!qvSandboxGetSub(kUpdateFolder, folder, sizeof(folder), 1) ||
        !JoinPath(listPath, sizeof(listPath), folder, kListName) ||
        !JoinPath(sigPath, sizeof(sigPath), folder, kListName, kSigSuffix) ||
        !JoinPath(logPath, sizeof(logPath), folder, kLogName) || RecentCheck(folder)) {
        NotifyActive(kStepCheck, 1, "");
        return;
    }
    qvFileDelete(listPath);
    qvFileDelete(sigPath);
    QVUpdateConfig config;
    if (!LoadConfig(config)) {
        NotifyActive(kStepCheck, 1, "");
        return;
    }
    for (uint32_t i = 0; i < config.count && m_active; i++) {
        if (!FetchList(config.locations[i], config.key.Str(), listPath, sigPath))
            continue;
        if (!ReadList(listPath, config.maxSize)) {
            NotifyActive(kStepCheck, 1, "");
            return;
        }
        // The pause is recorded before the host hears of the offer, so a
        // host that reacts at once already sees it.
        CQVSetting log;
        char now[16];
        snprintf(now, sizeof(now), "%u", Now());
        if (!log.Load(logPath) || !log.Set(kKeyTimeLast, now) || !log.Save())
            qvDebugOut("CQVUpdate::StepCheck, log.txt not written");
        NotifyActive(kStepCheck, 0, m_ver.Str());
        return;
    }
    NotifyActive(kStepCheck, 1, "");
}

int CQVUpdate::DigestCheck(const char* path)
{
    return qvUpdateDigestCheck(path, m_digest.Str());
}

// Downloads the installer next to the target and puts it in place only when
// it matches the Digest, so a failed or forged download never lies under
// the installer's name.
int CQVUpdate::Download(const char* target)
{
    char part[kPathSize];
    int n = snprintf(part, sizeof(part), "%s%s", target, kPartSuffix);
    if (n <= 0 || uint32_t(n) >= sizeof(part))
        return 0;
    qvFileDelete(part);
    if (!HttpDownload(m_setup.Str(), part, m_maxSize) || !DigestCheck(part)) {
        qvFileDelete(part);
        return 0;
    }
    qvFileDelete(target);
    if (!qvFileMove(part, target)) {
        qvFileDelete(part);
        return 0;
    }
    return 1;
}

void CQVUpdate::StepDownload()
{
    char folder[kPathSize], name[256], target[kPathSize];
    int ok = qvProfileDownloads(folder, sizeof(folder)) &&
        qvUpdateFileName(m_setup.Str(), name, sizeof(name)) &&
        JoinPath(target, sizeof(target), folder, name);
    if (ok && m_digest.Empty()) {
        qvDebugOut("CQVUpdate::StepDownload, no Digest");
        ok = 0;
    }
    if (ok) {
        uint64_t size = 0;
        int needDown = 1;
        if (qvFileInfo(target, &size, nullptr, 0) && size > kReuseSize && size <= m_maxSize &&
            DigestCheck(target))
            needDown = 0;
        qvDebugOut("CQVUpdate::StepDownload, uNeedDown=%u", needDown);
        if (needDown)
            ok = Download(target);
    }
    if (!ok) {
        NotifyActive(kStepDownload, 1, "");
        return;
    }
    qvDebugOut("CQVUpdate::StepDownload, success");
    NotifyActive(kStepDownload, 0, target);
}
