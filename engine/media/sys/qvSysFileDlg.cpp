// File dialogs of the native side (see qvSysFileDlg.h).
#include "qvSysFileDlg.h"

#include <cstring>

#include "qvDebug.h"
#include "qvOsGuiDialog.h"

namespace {

constexpr uint32_t kText = 256;      // each text of the result record
constexpr uint32_t kListUnits = 256; // the filter list's buffer, UTF-16 units
constexpr const char* kFolderTitle = "请选择一个目录：";

// UTF-16 units of a UTF-8 text: two for a four-byte sequence, else one per
// character.
size_t Utf16Units(const std::string& text)
{
    size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80)
            units++;
        if (c >= 0xF0)
            units++;
    }
    return units;
}

// Puts a text into one field of the record, cut on a character boundary.
void PutText(char* field, const char* text)
{
    const uint32_t keep = qvUtf8CutLength(text, kText - 1);
    memcpy(field, text, keep);
    field[keep] = 0;
}

const char* AfterSlash(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

int qvFileDlgFilter(const char* filter, std::string& out)
{
    out.clear();
    const char* p = filter ? filter : "";
    for (;;) {
        const char* pair = strstr(p, "||");
        const char* bar = strchr(p, '|');
        if (!bar || bar == pair)
            break;
        out.append(p, size_t(bar - p));
        out.push_back(0);
        const char* pattern = bar + 1;
        const char* end = strstr(pattern, "||");
        if (!end) {
            out.append(pattern);
            out.push_back(0);
            break;
        }
        out.append(pattern, size_t(end - pattern));
        out.push_back(0);
        p = end + 2;
    }
    out.push_back(0);
    return 1;
}

uint32_t qvUtf8CutLength(const char* text, uint32_t max)
{
    const size_t len = strlen(text);
    if (len <= max)
        return uint32_t(len);
    uint32_t keep = max;
    // Back over continuation bytes to the start of the character that the
    // cut would split.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
        keep--;
    return keep;
}

int qvSysFileDialog(uint32_t type, const char* path, const char* filter, const char* defaultExt,
                    char* result)
{
    if (type > 2 || !result)
        return 0;
    (void)defaultExt; // the providers take no default extension
    QVOsFileDlg dialog;
    dialog.mode = type;
    if (type == 2) {
        dialog.title = kFolderTitle;
    } else {
        std::string list;
        qvFileDlgFilter(filter, list);
        dialog.file = AfterSlash(path ? path : "");
        dialog.path = path ? path : "";
        if (Utf16Units(list) > kListUnits || Utf16Units(dialog.file) > kText - 1) {
            qvDebugOut("qvSysFileDialog: filter or file name too long");
            return 0;
        }
        // The list back into pairs for the provider.
        size_t at = 0;
        while (at < list.size() && list[at]) {
            const std::string name = list.c_str() + at;
            at += name.size() + 1;
            const std::string pattern = at < list.size() ? list.c_str() + at : "";
            at += pattern.size() + 1;
            dialog.filters.emplace_back(name, pattern);
        }
    }
    std::string chosen;
    if (!qvOsGuiFileDialog(dialog, chosen) || chosen.empty())
        return 0;
    memset(result, 0, 2 * kText);
    PutText(result, chosen.c_str());
    if (type != 2)
        PutText(result + kText, AfterSlash(chosen.c_str()));
    return 1;
}
