// The engine module's local util commands (see CQVModCommand.h).
#include "CQVModCommand.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "CQVCache.h"
#include "CQVSandbox.h"
#include "IQVString.h"
#include "IQVSys.h"
#include "qvFile.h"
#include "qvOML.h"
#include "qvUtil.h"
#include "qvVersion.h"

namespace {

const char* const kCommands[QV_UTIL_Count] = {
    "PathGet",    "FileList",   "FileCopy",     "FileMove",     "FileInfo",    "FileClean",
    "DlgFile",    "DlgDir",     "CacheAdd",     "CacheDelete",  "CacheSetDir", "CacheGetInfo",
    "CookieSet",  "CookieGet",  "CookieDelete", "ImageConvert", "Version",     "HttpAdd",
    "HttpDelete", "HttpConfig", "AviPlay",      "AviStop",      "AviGetInfo",  "AviPause",
    "AviSeek",    "TraceIcon",  "TracePopup",   "LoadCert",
};

constexpr uint32_t kPathMax = 259;
constexpr uint32_t kNameMax = 127;
constexpr uint32_t kRecordText = 256; // each text of a dialog's result record

// Appends "(" name "){" escaped value "}".
bool AppendElement(CQVStrBuf& out, const char* name, const char* value)
{
    CQVStrBuf escaped(value);
    return qvOMLEncode(escaped) && out.Append("(") && out.Append(name) && out.Append("){") &&
        out.AppendBuf(escaped) && out.Append("}");
}

// The part of a path after its last '/' (the whole path without one).
const char* FileName(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

uint32_t qvUtilCmdIndex(const char* command)
{
    if (!command)
        return 0xFFFF;
    for (uint32_t i = 0; i < QV_UTIL_Count; i++)
        if (strcasecmp(command, kCommands[i]) == 0)
            return i;
    return 0xFFFF;
}

int qvModTimeTextCheck(const char* text)
{
    static const char kForm[] = "dddd-dd-dd,dd:dd:dd";
    if (!text || strlen(text) != sizeof(kForm) - 1)
        return 0;
    for (size_t i = 0; kForm[i]; i++) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kForm[i] == 'd' ? !digit : text[i] != kForm[i])
            return 0;
    }
    return 1;
}

bool CQVModCommand::Key(const char* data, const char* key, uint32_t max, CQVStrBuf& value,
                        bool required)
{
    value.Assign("");
    if (!m_parser || !data)
        return false;
    IQVString* text = qvStringNew(data);
    if (!text)
        return false;
    const char* content = m_parser->GetContent(text, key);
    bool ok;
    if (!content)
        ok = !required;
    else
        ok = strlen(content) <= max && value.Assign(content);
    text->Delete();
    return ok;
}

bool CQVModCommand::Number(const char* data, const char* key, uint32_t* value, bool required,
                           uint32_t absent)
{
    CQVStrBuf text;
    if (!Key(data, key, 10, text, required))
        return false;
    if (text.Length() == 0) {
        *value = absent;
        return !required;
    }
    return qvTextToU32(text.Str(), value) == 1;
}

int CQVModCommand::Run(uint32_t index, const char* data, CQVStrBuf& result)
{
    result.Assign("");
    switch (index) {
    case QV_UTIL_PathGet:
        PathGet(data, result);
        break;
    case QV_UTIL_FileList:
        FileList(data, result);
        break;
    case QV_UTIL_FileCopy:
        FileCopy(data, result);
        break;
    case QV_UTIL_FileMove:
        FileMove(data, result);
        break;
    case QV_UTIL_FileInfo:
        FileInfo(data, result);
        break;
    case QV_UTIL_FileClean:
        FileClean(data);
        break;
    case QV_UTIL_DlgFile:
        DlgFile(data, result);
        break;
    case QV_UTIL_DlgDir:
        DlgDir(data, result);
        break;
    case QV_UTIL_CacheAdd:
        CacheAdd(data, result);
        break;
    case QV_UTIL_CacheDelete:
        CacheDelete(data);
        break;
    case QV_UTIL_CacheSetDir:
        CacheSetDir(data, result);
        break;
    case QV_UTIL_CacheGetInfo:
        CacheGetInfo(data, result);
        break;
    case QV_UTIL_CookieSet:
        CookieSet(data, result);
        break;
    case QV_UTIL_CookieGet:
        CookieGet(data, result);
        break;
    case QV_UTIL_CookieDelete:
        CookieDelete(data);
        break;
    case QV_UTIL_ImageConvert:
        ImageConvert(data, result);
        break;
    case QV_UTIL_Version:
        Version(result);
        break;
    default:
        return 0;
    }
    return 1;
}

// ---- paths, files and folders ----

void CQVModCommand::PathGet(const char* data, CQVStrBuf& result)
{
    CQVStrBuf type;
    uint32_t create = 1;
    char path[1024];
    if (!Key(data, "Type", kPathMax, type) || !Number(data, "Create", &create, false, 1) ||
        !qvSandboxGetSub(type.Str(), path, sizeof(path), create ? 1 : 0))
        return;
    CQVStrBuf escaped(path);
    if (qvOMLEncode(escaped))
        result.AssignBuf(escaped);
}

void CQVModCommand::FileList(const char* data, CQVStrBuf& result)
{
    CQVStrBuf dir;
    if (!Key(data, "Dir", kPathMax, dir) || !qvSandboxPathCheck(dir.Str()))
        return;
    QVDir* list = qvDirOpen(dir.Str());
    if (!list)
        return;
    int isFile = 0;
    uint64_t size = 0;
    char name[1024], time[64];
    CQVStrBuf out;
    bool ok = true;
    while (ok && qvDirNext(list, &isFile, &size, name, sizeof(name), time, sizeof(time))) {
        CQVStrBuf escaped(name);
        char sizeText[24] = "";
        if (isFile)
            snprintf(sizeText, sizeof(sizeText), "%" PRIu64, size);
        ok = qvOMLEncode(escaped) && out.Append("(") && out.AppendBuf(escaped) &&
            out.Append("){(Size){") && out.Append(sizeText) && out.Append("}(Time){") &&
            out.Append(isFile ? time : "") && out.Append("}}");
    }
    qvDirClose(list);
    if (ok)
        result.AssignBuf(out);
}

int CQVModCommand::Dialog(uint32_t type, const char* path, const char* filter, const char* ext,
                          char* record)
{
    memset(record, 0, 2 * kRecordText);
    if (!m_sys)
        return 0;
    const int chosen =
        m_sys->FileDialog(type, m_hostContext, path, filter, ext, record, 0, m_uiExternal);
    record[kRecordText - 1] = 0;
    record[2 * kRecordText - 1] = 0;
    return chosen && record[0];
}

void CQVModCommand::FileCopy(const char* data, CQVStrBuf& result)
{
    CQVStrBuf src, dst, filter;
    if (!Key(data, "Src", kPathMax, src, false) || !Key(data, "Dst", kPathMax, dst, false) ||
        !Key(data, "Filter", kNameMax, filter, false))
        return;
    const bool noSrc = src.Length() == 0, noDst = dst.Length() == 0;
    if (noSrc && noDst)
        return;
    // Page-given paths stay inside the sandbox; a path the user picks in
    // the dialog is the user's own choice.
    if ((!noSrc && !qvSandboxPathCheck(src.Str())) || (!noDst && !qvSandboxPathCheck(dst.Str())))
        return;
    CQVStrBuf dialogText;
    if (noSrc != noDst) {
        char record[2 * kRecordText];
        const char* title = record + kRecordText;
        if (!noSrc) {
            if (!Dialog(1, FileName(src.Str()), filter.Str(), "", record) || !dst.Assign(record))
                return;
        } else {
            if (!Dialog(0, "", filter.Str(), "", record) || !src.Assign(record))
                return;
            const uint32_t len = dst.Length();
            if (len >= 2 && strcmp(dst.Str() + len - 2, "/*") == 0) {
                CQVStrBuf named;
                if (!named.Assign(dst.Str(), len - 1) || !named.Append(title) ||
                    !dst.AssignBuf(named))
                    return;
            }
        }
        if (!AppendElement(dialogText, "Src", src.Str()) ||
            !AppendElement(dialogText, "Dst", dst.Str()) ||
            !AppendElement(dialogText, "File", title))
            return;
    }
    if (!qvFileCopy(src.Str(), dst.Str(), 0))
        return;
    result.Assign(dialogText.Length() ? dialogText.Str() : "1");
}

void CQVModCommand::FileMove(const char* data, CQVStrBuf& result)
{
    CQVStrBuf src, dst;
    const bool ok = Key(data, "Src", kPathMax, src) && Key(data, "Dst", kPathMax, dst) &&
        qvSandboxPathCheck(src.Str()) && qvSandboxPathCheck(dst.Str()) &&
        qvFileMove(src.Str(), dst.Str());
    result.Assign(ok ? "1" : "0");
}

void CQVModCommand::FileInfo(const char* data, CQVStrBuf& result)
{
    CQVStrBuf path;
    uint64_t size = 0;
    char time[64], hash[64], text[160];
    uint8_t digest[32];
    if (!Key(data, "Path", kPathMax, path) || !qvSandboxPathCheck(path.Str()) ||
        !qvFileInfo(path.Str(), &size, time, sizeof(time)) ||
        qvFileHash(path.Str(), digest, sizeof(digest)) < 0 ||
        !qvBase64Encode32(digest, hash, sizeof(hash)))
        return;
    snprintf(text, sizeof(text), "(Size){%" PRIu64 "}(Time){%s}(Hash){%s}", size, time, hash);
    result.Assign(text);
}

void CQVModCommand::FileClean(const char* data)
{
    CQVStrBuf type, path;
    char folder[1024];
    if (!Key(data, "Type", kNameMax, type, false) || !Key(data, "Path", 255, path, false))
        return;
    if (type.Length()) {
        if (!qvSandboxGetSub(type.Str(), folder, sizeof(folder), 0))
            return;
    } else {
        if (!path.Length() || !qvSandboxPathCheck(path.Str()) || path.Length() >= sizeof(folder))
            return;
        snprintf(folder, sizeof(folder), "%s", path.Str());
    }
    // The files are removed through the folder as opened and checked, so a
    // link swapped in for it meanwhile cannot lead the removal elsewhere.
    CQVOsFolder open;
    std::vector<QVOsFolderEntry> entries;
    if (!qvSandboxOpenFolder(folder, open) || !open.List(entries))
        return;
    for (const QVOsFolderEntry& entry : entries)
        if (!entry.info.bFolder)
            open.DeleteFile(entry.strName.c_str());
}

// ---- dialogs ----

void CQVModCommand::DlgFile(const char* data, CQVStrBuf& result)
{
    CQVStrBuf ext, file, filter, out;
    uint32_t open = 0;
    char record[2 * kRecordText];
    if (!Number(data, "Open", &open, true) || !Key(data, "Ext", 255, ext, false) ||
        !Key(data, "File", kPathMax, file, false) || !Key(data, "Filter", kPathMax, filter, false))
        return;
    if (!Dialog(open ? 0 : 1, file.Str(), filter.Str(), ext.Str(), record))
        return;
    if (AppendElement(out, "Path", record) && AppendElement(out, "File", record + kRecordText))
        result.AssignBuf(out);
}

void CQVModCommand::DlgDir(const char* data, CQVStrBuf& result)
{
    CQVStrBuf dir, out;
    char record[2 * kRecordText];
    if (!Key(data, "Dir", kPathMax, dir, false) || !Dialog(2, dir.Str(), "", "", record))
        return;
    if (AppendElement(out, "Dir", record))
        result.AssignBuf(out);
}

// ---- the URL cache ----

void CQVModCommand::CacheAdd(const char* data, CQVStrBuf& result)
{
    CQVStrBuf name, url, copy, time, out;
    char local[256] = "";
    int exists = 0;
    if (!Key(data, "Name", kNameMax, name) || !Key(data, "URL", kPathMax, url) ||
        !Key(data, "Copy", kPathMax, copy, false) || !Key(data, "Time", 63, time, false))
        return;
    if (copy.Length() && !qvSandboxPathCheck(copy.Str()))
        return;
    if (!qvCacheAdd(name.Str(), url.Str(), copy.Length() ? copy.Str() : nullptr,
                    time.Length() ? time.Str() : nullptr, local, &exists))
        return;
    char number[16];
    snprintf(number, sizeof(number), "%d", exists);
    if (AppendElement(out, "Local", local) && out.Append("(Exist){") && out.Append(number) &&
        out.Append("}"))
        result.AssignBuf(out);
}

void CQVModCommand::CacheDelete(const char* data)
{
    CQVStrBuf name, url;
    if (Key(data, "Name", kNameMax, name) && Key(data, "URL", kPathMax, url))
        qvCacheDelete(name.Str(), url.Str());
}

void CQVModCommand::CacheSetDir(const char* data, CQVStrBuf& result)
{
    CQVStrBuf name, dir;
    const bool ok = Key(data, "Name", kNameMax, name) && Key(data, "Dir", kPathMax, dir) &&
        (!dir.Length() || qvSandboxPathCheck(dir.Str())) && qvCacheSetDir(name.Str(), dir.Str(), 1);
    result.Assign(ok ? "1" : "0");
}

void CQVModCommand::CacheGetInfo(const char* data, CQVStrBuf& result)
{
    CQVStrBuf name, url, out;
    char local[256] = "", time[64] = "", hash[64], tail[160];
    uint64_t size = 0;
    uint8_t digest[32];
    if (!Key(data, "Name", kNameMax, name) || !Key(data, "URL", kPathMax, url) ||
        !qvCacheGetInfo(name.Str(), url.Str(), local, &size, time, digest) ||
        !qvBase64Encode32(digest, hash, sizeof(hash)))
        return;
    snprintf(tail, sizeof(tail), "(Size){%" PRIu64 "}(Time){%s}(Hash){%s}", size, time, hash);
    if (AppendElement(out, "URL", url.Str()) && AppendElement(out, "Path", local) &&
        out.Append(tail))
        result.AssignBuf(out);
}

// ---- cookies ----

bool CQVModCommand::CookiePath(const char* name, CQVStrBuf& path)
{
    char folder[1024];
    // The file itself is checked too: a link in its place that leads out of
    // the sandbox is neither written through nor read.
    return qvSandboxNameCheck(name) && qvSandboxGetSub("cookie", folder, sizeof(folder), 1) &&
        path.Assign(folder) && path.Append("/") && path.Append(name) && path.Append(".cookie") &&
        qvSandboxPathCheck(path.Str());
}

void CQVModCommand::CookieSet(const char* data, CQVStrBuf& result)
{
    CQVStrBuf name, value, expire, path;
    result.Assign("0");
    // Expire is stored as given, so it must be a time text: anything else
    // could not be compared and a '}' in it would break the file.
    if (!Key(data, "Name", kNameMax, name) || !Key(data, "Value", 4095, value) ||
        !Key(data, "Expire", kNameMax, expire) || !qvModTimeTextCheck(expire.Str()) ||
        !CookiePath(name.Str(), path))
        return;
    CQVStrBuf file("(Value){");
    if (!qvOMLEncode(value) || !file.AppendBuf(value) || !file.Append("}(Expire){") ||
        !file.AppendBuf(expire) || !file.Append("}"))
        return;
    uint32_t len = file.Length();
    if (qvFileWriteEx(path.Str(), file.Str(), &len, -1, QV_FILE_PRIVATE) && len == file.Length())
        result.Assign("1");
}

void CQVModCommand::CookieGet(const char* data, CQVStrBuf& result)
{
    CQVStrBuf name, path;
    if (!Key(data, "Name", kNameMax, name) || !CookiePath(name.Str(), path))
        return;
    uint64_t size = 0;
    if (!qvFileInfo(path.Str(), &size, nullptr, 0))
        return;
    // The whole file, up to the largest one CookieSet writes.
    bool valid = false;
    if (size <= QV_COOKIE_FILE_MAX) {
        std::vector<char> text(size_t(size) + 1, 0);
        uint32_t len = uint32_t(size);
        IQVString* oml = nullptr;
        if (qvFileRead(path.Str(), text.data(), &len, 0) && len == size &&
            (oml = qvStringNew(text.data())) != nullptr) {
            const char* expire = m_parser->GetContent(oml, "Expire");
            if (expire && expire[0] && qvTimeCompare(expire) >= 0) {
                IQVString* value = m_parser->GetEle(oml, "Value", 1, 0);
                valid = value && result.Assign(value->Str());
                if (value)
                    value->Delete();
            }
        }
        if (oml)
            oml->Delete();
    }
    if (!valid) {
        result.Assign("");
        qvFileDelete(path.Str());
    }
}

void CQVModCommand::CookieDelete(const char* data)
{
    CQVStrBuf name, path;
    if (Key(data, "Name", kNameMax, name) && CookiePath(name.Str(), path))
        qvFileDelete(path.Str());
}

// ---- image conversion and the version ----

void CQVModCommand::ImageConvert(const char* data, CQVStrBuf& result)
{
    CQVStrBuf in, out;
    uint32_t width = 0, height = 0;
    const bool ok = Key(data, "In", kPathMax, in) && Key(data, "Out", kPathMax, out) &&
        Number(data, "Width", &width, true) && Number(data, "Height", &height, true) &&
        qvSandboxPathCheck(in.Str()) && qvSandboxPathCheck(out.Str()) &&
        qvModImageConvert(in.Str(), out.Str(), width, height);
    result.Assign(ok ? "1" : "0");
}

void CQVModCommand::Version(CQVStrBuf& result)
{
    char text[64];
    snprintf(text, sizeof(text), "(Version){v%u.%u.%u}(OS){%s}", QV_VERSION[0], QV_VERSION[1],
             QV_VERSION[2], QV_OS_NAME);
    result.Assign(text);
}
