// The engine module's local util commands (see CQVModCommand.h).
#include "CQVModCommand.h"

#include <fcntl.h>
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
#include "qvOsFile.h"
#include "qvUtil.h"
#include "qvVersion.h"

namespace {

// The position in this table is the command index: qvUtilCmdIndex returns it and Run switches on
// it, so the order has to match the QV_UTIL_ constants.
const char* const kCommands[QV_UTIL_Count] = {
    "PathGet",    "FileList",   "FileCopy",     "FileMove",     "FileInfo",    "FileClean",
    "DlgFile",    "DlgDir",     "CacheAdd",     "CacheDelete",  "CacheSetDir", "CacheGetInfo",
    "CookieSet",  "CookieGet",  "CookieDelete", "ImageConvert", "Version",     "HttpAdd",
    "HttpDelete", "HttpConfig", "AviPlay",      "AviStop",      "AviGetInfo",  "AviPause",
    "AviSeek",    "TraceIcon",  "TracePopup",   "LoadCert",
};

// Limits for Key, in bytes without the terminator.
constexpr uint32_t kPathMax = 259;
constexpr uint32_t kNameMax = 127;
constexpr uint32_t kRecordText = 256; // each text of a dialog's result record

// Appends "(" name "){" escaped value "}".
bool AppendElement(CQVStrBuf& out, const char* name, const char* value)
{
    // Only the value is escaped, in a copy, so callers pass fixed names. The name File with the
    // value a.txt appends (File){a.txt}. On failure out may hold part of an element, and the
    // callers then drop it.
    CQVStrBuf escaped(value);
    return qvOMLEncode(escaped) && out.Append("(") && out.Append(name) && out.Append("){") &&
        out.AppendBuf(escaped) && out.Append("}");
}

// The part of a path after its last '/' (the whole path without one).
const char* FileName(const char* path)
{
    // "/a/b.txt" gives "b.txt", and a path that ends in '/' gives an empty name.
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

// Ignores case. 0xFFFF stands for a null or unknown command, and Run answers such an index with 0.
uint32_t qvUtilCmdIndex(const char* command)
{
    if (!command)
        return 0xFFFF;
    for (uint32_t i = 0; i < QV_UTIL_Count; i++)
        if (strcasecmp(command, kCommands[i]) == 0)
            return i;
    return 0xFFFF;
}

// Checks the form alone, not the range of the numbers: 19 characters, a digit wherever kForm has
// 'd' and the same separator everywhere else.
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

// Copies the content of one element of the command's data into value. value is emptied first, so
// an absent optional key gives true with an empty text. Null data, or content longer than max
// bytes, fails even for an optional key. A required key that is present but empty passes here.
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
    // The content was found in this text, so it is copied into value before the text is deleted.
    text->Delete();
    return ok;
}

bool CQVModCommand::Number(const char* data, const char* key, uint32_t* value, bool required,
                           uint32_t absent)
{
    CQVStrBuf text;
    // Ten characters are enough for the largest 32-bit number, 4294967295. When Key fails, *value
    // keeps what the caller put there.
    if (!Key(data, key, 10, text, required))
        return false;
    // An element that is missing and one that is empty look the same here: an optional number
    // becomes absent, a required one fails.
    if (text.Length() == 0) {
        *value = absent;
        return !required;
    }
    return qvTextToU32(text.Str(), value) == 1;
}

// Returns 1 for a known index even when the command itself failed. Failure shows in result alone,
// which is cleared first and then stays empty or becomes "0", depending on the command.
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
    // Create may be left out and then counts as 1; an explicit 0 asks for the path without the
    // create flag.
    uint32_t create = 1;
    char path[1024];
    if (!Key(data, "Type", kPathMax, type) || !Number(data, "Create", &create, false, 1) ||
        !qvSandboxGetSub(type.Str(), path, sizeof(path), create ? 1 : 0))
        return;
    // The path becomes element content on the page's side, so it is escaped like the other
    // answers.
    CQVStrBuf escaped(path);
    if (qvOMLEncode(escaped))
        result.AssignBuf(escaped);
}

// Answers one element per entry, named by the escaped file name, such as
// (a.txt){(Size){12}(Time){...}}. A folder has both Size and Time empty, which tells it from an
// empty file, whose Size is 0.
void CQVModCommand::FileList(const char* data, CQVStrBuf& result)
{
    CQVStrBuf dir;
    CQVOsFolder folder;
    // Listed through the folder as opened and checked.
    if (!Key(data, "Dir", kPathMax, dir) || !qvSandboxOpenFolder(dir.Str(), folder))
        return;
    QVDir* list = qvDirOpen(qvOsFdPath(folder.Descriptor()).c_str());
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
    // The list is handed over complete or not at all: after a failed append, result stays empty.
    if (ok)
        result.AssignBuf(out);
}

// Runs the system's dialog and fills record, which must hold 2 * kRecordText (512) bytes: the
// chosen path in the first half and a file title in the second. Success needs both a nonzero
// answer and a non-empty path. Without a system object it returns 0 with record cleared.
int CQVModCommand::Dialog(uint32_t type, const char* path, const char* filter, const char* ext,
                          char* record)
{
    memset(record, 0, 2 * kRecordText);
    if (!m_sys)
        return 0;
    const int chosen =
        m_sys->FileDialog(type, m_hostContext, path, filter, ext, record, 0, m_uiExternal);
    // Ends both halves at their last byte, 255 and 511, so that a text filling its field cannot be
    // read on into the next one.
    record[kRecordText - 1] = 0;
    record[2 * kRecordText - 1] = 0;
    return chosen && record[0];
}

// Copies between two paths, of which one may be left out for the user to pick. With Src alone a
// dialog asks for the destination, with Dst alone for the source, and with neither nothing
// happens. The answer is "1" when no dialog ran, the elements Src, Dst and File when one did, and
// empty on failure.
void CQVModCommand::FileCopy(const char* data, CQVStrBuf& result)
{
    CQVStrBuf src, dst, filter;
    if (!Key(data, "Src", kPathMax, src, false) || !Key(data, "Dst", kPathMax, dst, false) ||
        !Key(data, "Filter", kNameMax, filter, false))
        return;
    const bool noSrc = src.Length() == 0, noDst = dst.Length() == 0;
    if (noSrc && noDst)
        return;
    // Page-given paths stay inside the sandbox and are used through their
    // checked folders; a path the user picks in the dialog is the user's own
    // choice.
    CQVSandboxFile srcFile, dstFile;
    // Given paths are opened before a dialog comes up, so the user is not asked about a copy that
    // is refused anyway.
    if ((!noSrc && !srcFile.Open(src.Str())) || (!noDst && !dstFile.Open(dst.Str())))
        return;
    CQVStrBuf dialogText;
    if (noSrc != noDst) {
        char record[2 * kRecordText];
        const char* title = record + kRecordText;
        if (!noSrc) {
            // Type 1 asks where to save and suggests the source's own name; type 0 below asks for
            // a file to open.
            if (!Dialog(1, FileName(src.Str()), filter.Str(), "", record) || !dst.Assign(record))
                return;
        } else {
            if (!Dialog(0, "", filter.Str(), "", record) || !src.Assign(record))
                return;
            const uint32_t len = dst.Length();
            if (len >= 2 && strcmp(dst.Str() + len - 2, "/*") == 0) {
                CQVStrBuf named;
                if (!named.Assign(dst.Str(), len - 1) || !named.Append(title) ||
                    !dst.AssignBuf(named) || !dstFile.Open(dst.Str()))
                    return;
            }
        }
        // The answer is built before the copy, so running out of memory here leaves no file
        // written.
        if (!AppendElement(dialogText, "Src", src.Str()) ||
            !AppendElement(dialogText, "Dst", dst.Str()) ||
            !AppendElement(dialogText, "File", title))
            return;
    }
    // The sandbox's side is read from the file opened in its folder, or
    // written anew there (another name of the old file keeps its content).
    const int from = noSrc ? open(src.Str(), O_RDONLY | O_CLOEXEC) : srcFile.OpenRead();
    // Both ways read from the open descriptor, not from the source path again. A destination
    // picked in the dialog is a plain path for qvFileCopy, while a page-given one is written
    // through dstFile.
    const bool copied = from >= 0 &&
        (noDst ? qvFileCopy(qvOsFdPath(from).c_str(), dst.Str(), 0) != 0
               : dstFile.CopyFrom(from, false) != 0);
    qvOsFdClose(from);
    if (!copied)
        return;
    // dialogText is filled only when a dialog ran.
    result.Assign(dialogText.Length() ? dialogText.Str() : "1");
}

// Unlike FileCopy, no dialog stands in for a missing path: both keys are required and both files
// must open in the sandbox before the move starts. The outcome is an explicit "1" or "0".
void CQVModCommand::FileMove(const char* data, CQVStrBuf& result)
{
    CQVStrBuf src, dst;
    CQVSandboxFile srcFile, dstFile;
    const bool ok = Key(data, "Src", kPathMax, src) && Key(data, "Dst", kPathMax, dst) &&
        srcFile.Open(src.Str()) && dstFile.Open(dst.Str()) && srcFile.MoveTo(dstFile);
    result.Assign(ok ? "1" : "0");
}

void CQVModCommand::FileInfo(const char* data, CQVStrBuf& result)
{
    CQVStrBuf path;
    CQVSandboxFile file;
    uint64_t size = 0;
    char time[64], hash[64], text[160];
    uint8_t digest[32];
    if (!Key(data, "Path", kPathMax, path) || !file.Open(path.Str()))
        return;
    // Size, time and hash of the file opened in the checked folder.
    const int fd = file.OpenRead();
    const std::string opened = qvOsFdPath(fd);
    // The descriptor is tested before its path is used. qvFileHash reports failure with a negative
    // number, the other two calls with 0, hence the different tests.
    const bool ok = fd >= 0 && qvFileInfo(opened.c_str(), &size, time, sizeof(time)) &&
        qvFileHash(opened.c_str(), digest, sizeof(digest)) >= 0 &&
        qvBase64Encode32(digest, hash, sizeof(hash));
    qvOsFdClose(fd);
    if (!ok)
        return;
    // A 20-digit size, a 63-character time and the 44 Base64 characters of a 32-byte digest make
    // 151 characters with the element names, which fits text.
    snprintf(text, sizeof(text), "(Size){%" PRIu64 "}(Time){%s}(Hash){%s}", size, time, hash);
    result.Assign(text);
}

// Deletes the files directly inside one folder, named either by Type, as a sandbox sub-folder, or
// by Path. Type wins when both are given. Sub-folders are left alone, and no result is reported.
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
        // The length test makes sure the copy below is not cut, since a cut path could name a
        // different folder.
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
    // The loop goes on whatever one removal gives, so a file that stays does not keep the others.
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
    // A nonzero Open selects type 0, as FileCopy does to pick a source; 0 selects type 1, the save
    // form. If the user chooses nothing, result stays empty.
    if (!Dialog(open ? 0 : 1, file.Str(), filter.Str(), ext.Str(), record))
        return;
    if (AppendElement(out, "Path", record) && AppendElement(out, "File", record + kRecordText))
        result.AssignBuf(out);
}

void CQVModCommand::DlgDir(const char* data, CQVStrBuf& result)
{
    CQVStrBuf dir, out;
    char record[2 * kRecordText];
    // Type 2 picks a folder, and only the first half of the record is used.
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
    // The copy is read from the file opened in its checked folder; the cache
    // is handed a path to that file itself.
    CQVSandboxFile copyFile;
    int fd = -1;
    // Copy is optional, but one that is given and cannot be opened fails the whole command instead
    // of adding the entry without it. With no Copy, fd stays -1 and the cache gets a null source.
    if (copy.Length() && (!copyFile.Open(copy.Str()) || (fd = copyFile.OpenRead()) < 0))
        return;
    const std::string source = fd >= 0 ? qvOsFdPath(fd) : std::string();
    const int added = qvCacheAdd(name.Str(), url.Str(), fd >= 0 ? source.c_str() : nullptr,
                                 time.Length() ? time.Str() : nullptr, local, &exists);
    // source names this descriptor, so it has to stay open until qvCacheAdd has returned.
    qvOsFdClose(fd);
    if (!added)
        return;
    char number[16];
    snprintf(number, sizeof(number), "%d", exists);
    // The answer has the form (Local){path}(Exist){n}, with n as qvCacheAdd set it.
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
    // The folder is held as opened through the sandbox, so a link swapped
    // in for it after the check cannot become the cache folder.
    CQVOsFolder folder;
    // Dir has to be present but may be empty, since Key accepts an empty element. In that case no
    // folder is opened and the cache gets a null folder with the empty text.
    const bool ok = Key(data, "Name", kNameMax, name) && Key(data, "Dir", kPathMax, dir) &&
        (!dir.Length() || qvSandboxOpenFolder(dir.Str(), folder)) &&
        qvCacheSetDir(name.Str(), dir.Str(), 1, dir.Length() ? &folder : nullptr);
    result.Assign(ok ? "1" : "0");
}

void CQVModCommand::CacheGetInfo(const char* data, CQVStrBuf& result)
{
    CQVStrBuf name, url, out;
    char local[256] = "", time[64] = "", hash[64], tail[160];
    uint64_t size = 0;
    uint8_t digest[32];
    // The digest is encoded only after qvCacheGetInfo has filled it; an entry that is not found
    // leaves result empty.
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

bool CQVModCommand::CookieFile(const char* name, CQVSandboxFile& file)
{
    // Turns a cookie name into its file: "user" becomes user.cookie in the sandbox's cookie
    // folder. The name is checked first because it becomes part of a path. The folder is requested
    // with the create flag, for reading and deleting as well as for writing.
    char folder[1024];
    CQVStrBuf path;
    // Reached through the cookie folder as opened and checked; a link in
    // the file's place is neither read nor written through.
    return qvSandboxNameCheck(name) && qvSandboxGetSub("cookie", folder, sizeof(folder), 1) &&
        path.Assign(folder) && path.Append("/") && path.Append(name) && path.Append(".cookie") &&
        file.Open(path.Str());
}

void CQVModCommand::CookieSet(const char* data, CQVStrBuf& result)
{
    CQVStrBuf name, value, expire;
    CQVSandboxFile cookie;
    // Set to "0" up front, so that every early return reports failure; a finished write alone
    // changes it to "1".
    result.Assign("0");
    // Expire is stored as given, so it must be a time text: anything else
    // could not be compared and a '}' in it would break the file.
    if (!Key(data, "Name", kNameMax, name) || !Key(data, "Value", 4095, value) ||
        !Key(data, "Expire", kNameMax, expire) || !qvModTimeTextCheck(expire.Str()) ||
        !CookieFile(name.Str(), cookie))
        return;
    // The stored form is (Value){...}(Expire){...}, which CookieGet reads back. The value is
    // escaped first, so a brace in it cannot end its element; the checked time text needs no
    // escaping. The limit of 4095 bytes applies before escaping, so the file can be longer.
    CQVStrBuf file("(Value){");
    if (!qvOMLEncode(value) || !file.AppendBuf(value) || !file.Append("}(Expire){") ||
        !file.AppendBuf(expire) || !file.Append("}"))
        return;
    // Written as a new private file that takes the name.
    if (cookie.Write(file.Str(), file.Length(), 0600))
        result.Assign("1");
}

// Answers the stored value while it has not expired. A file that opens but turns out too large,
// not fully readable, without a value or out of date is deleted on the way, so reading also clears
// old cookies.
void CQVModCommand::CookieGet(const char* data, CQVStrBuf& result)
{
    CQVStrBuf name;
    CQVSandboxFile cookie;
    if (!Key(data, "Name", kNameMax, name) || !CookieFile(name.Str(), cookie))
        return;
    const int fd = cookie.OpenRead();
    // No file that can be opened means an empty answer, and nothing is deleted.
    if (fd < 0)
        return;
    const std::string opened = qvOsFdPath(fd);
    uint64_t size = 0;
    // The whole file, up to the largest one CookieSet writes.
    bool valid = false;
    if (qvFileInfo(opened.c_str(), &size, nullptr, 0) && size <= QV_COOKIE_FILE_MAX) {
        // The extra zero byte keeps the text terminated for qvStringNew, also when the file is
        // empty.
        std::vector<char> text(size_t(size) + 1, 0);
        uint32_t len = uint32_t(size);
        IQVString* oml = nullptr;
        // len goes in as the room for the text and comes back as the bytes read; a short read
        // counts as invalid.
        if (qvFileRead(opened.c_str(), text.data(), &len, 0) && len == size &&
            (oml = qvStringNew(text.data())) != nullptr) {
            const char* expire = m_parser->GetContent(oml, "Expire");
            // A missing or empty Expire counts as expired. A comparison that gives 0 still keeps
            // the cookie.
            if (expire && expire[0] && qvTimeCompare(expire) >= 0) {
                // GetEle hands out an object of its own, which is deleted here apart from oml.
                IQVString* value = m_parser->GetEle(oml, "Value", 1, 0);
                valid = value && result.Assign(value->Str());
                if (value)
                    value->Delete();
            }
        }
        if (oml)
            oml->Delete();
    }
    qvOsFdClose(fd);
    if (!valid) {
        // A failed Assign can also lead here, so result is emptied again.
        result.Assign("");
        cookie.Delete();
    }
}

void CQVModCommand::CookieDelete(const char* data)
{
    CQVStrBuf name;
    CQVSandboxFile cookie;
    if (Key(data, "Name", kNameMax, name) && CookieFile(name.Str(), cookie))
        cookie.Delete();
}

// ---- image conversion and the version ----

void CQVModCommand::ImageConvert(const char* data, CQVStrBuf& result)
{
    CQVStrBuf in, out;
    uint32_t width = 0, height = 0;
    // All four elements are required, and an empty Width or Height already fails in Number, before
    // the conversion starts.
    const bool ok = Key(data, "In", kPathMax, in) && Key(data, "Out", kPathMax, out) &&
        Number(data, "Width", &width, true) && Number(data, "Height", &height, true) &&
        qvModImageConvert(in.Str(), out.Str(), width, height);
    result.Assign(ok ? "1" : "0");
}

// Takes no data and builds the same text that CQVModule::Initialize logs at its start.
void CQVModCommand::Version(CQVStrBuf& result)
{
    char text[64];
    snprintf(text, sizeof(text), "(Version){v%u.%u.%u}(OS){%s}", QV_VERSION[0], QV_VERSION[1],
             QV_VERSION[2], QV_OS_NAME);
    result.Assign(text);
}
