/*
 * Keeps an ordered list of installed items in memory and turns it into tab-separated text and
 * back. Load checks the file and hands its text to Parse, which feeds each readable line to Add;
 * Save writes what Text builds. Add and Filter keep m_index in step with the positions in m_items,
 * so a kind and path pair is listed once.
 */
#include "CQVUpdateManifest.h"

#include <sys/stat.h>

#include <cerrno>
#include <sstream>

#include "QVUpdateLayout.h"
#include "qvOsFile.h"
#include "qvUpdateFiles.h"

namespace {

constexpr size_t kMaxManifest = 1 << 20;
const std::string kHeader = QV_UPDATE_MANIFEST_HEADER;

// No known kind contains a tab, so the first tab always ends the kind and two different pairs
// cannot share a key.
std::string IndexKey(const std::string& kind, const std::string& path)
{
    return kind + '\t' + path;
}

bool KnownKind(const std::string& kind)
{
    for (const char* k : {"dir", "file", "link", "entry", "key", "store"})
        if (kind == k)
            return true;
    return false;
}

// One item line: "<kind>\t<path>[\t<target>]". Every item but a
// registry key is an absolute path.
bool ParseLine(const std::string& line, QVManifestItem& item)
{
    const size_t tab = line.find('\t');
    if (tab == std::string::npos)
        return false;
    item.kind = line.substr(0, tab);
    const size_t second = line.find('\t', tab + 1);
    // For "link\t/a/b\t/c" the tabs are at 4 and 9, so the path is the 9 - 4 - 1 = 4 characters
    // from 5 on. Without a second tab the path runs to the end of the line and the target stays
    // empty.
    const std::string path =
        line.substr(tab + 1, second == std::string::npos ? std::string::npos : second - tab - 1);
    if (!KnownKind(item.kind) || !qvUpdateUnescape(path, item.path) || item.path.empty() ||
        (item.kind != "key" && item.path[0] != '/'))
        return false;
    return second == std::string::npos || qvUpdateUnescape(line.substr(second + 1), item.target);
}

} // namespace

QVManifestFile CQVUpdateManifest::Load(const std::string& path)
{
    m_path = path;
    Clear();
    struct stat st;
    // lstat does not follow a symbolic link, so a link at this path counts as Foreign even when it
    // leads to a real manifest. Only ENOENT means Absent; other errors, such as a denied folder,
    // are Foreign too.
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? QVManifestFile::Absent : QVManifestFile::Foreign;
    std::string text;
    const char* why = nullptr;
    if (!S_ISREG(st.st_mode) || !qvOsFileReadRegular(path.c_str(), kMaxManifest, text, &why) ||
        !text.starts_with(kHeader))
        return QVManifestFile::Foreign;
    Parse(text);
    return QVManifestFile::Ours;
}

bool CQVUpdateManifest::Save() const
{
    return !m_path.empty() && qvUpdateWriteFile(m_path, Text(), QV_UPDATE_DATA_MODE);
}

void CQVUpdateManifest::Clear()
{
    m_items.clear();
    m_index.clear();
    m_skipped.clear();
}

void CQVUpdateManifest::Add(const std::string& kind, const std::string& path,
                            const std::string& target)
{
    // The size before the push is the index the new item will get. A pair already listed keeps its
    // place in the order and only its target changes.
    const auto [at, added] = m_index.try_emplace(IndexKey(kind, path), m_items.size());
    if (!added) {
        m_items[at->second].target = target;
        return;
    }
    m_items.push_back({kind, path, target});
}

bool CQVUpdateManifest::Has(const std::string& kind, const std::string& path) const
{
    return m_index.count(IndexKey(kind, path)) != 0;
}

std::vector<QVManifestItem> CQVUpdateManifest::Items(const std::string& kind) const
{
    std::vector<QVManifestItem> out;
    for (const QVManifestItem& item : m_items)
        if (item.kind == kind)
            out.push_back(item);
    return out;
}

std::string CQVUpdateManifest::Text() const
{
    std::string text = kHeader;
    for (const QVManifestItem& item : m_items) {
        text += item.kind + "\t" + qvUpdateEscape(item.path);
        if (!item.target.empty())
            text += "\t" + qvUpdateEscape(item.target);
        text += "\n";
    }
    return text;
}

void CQVUpdateManifest::Filter(const std::function<bool(QVManifestItem&)>& keep)
{
    // Through Add: two lines that keep turns into one place stay one item.
    std::vector<QVManifestItem> items;
    items.swap(m_items);
    // Dropped items shift the positions and keep may rewrite a path, so the old keys and indexes
    // no longer hold and Add builds them anew.
    m_index.clear();
    for (QVManifestItem& item : items)
        if (keep(item))
            Add(item.kind, item.path, item.target);
}

bool CQVUpdateManifest::Parse(const std::string& text)
{
    Clear();
    std::istringstream lines(text);
    std::string line;
    for (size_t number = 1; std::getline(lines, line); ++number) {
        if (line.empty() || line[0] == '#')
            continue;
        QVManifestItem item;
        if (ParseLine(line, item))
            Add(item.kind, item.path, item.target);
        else
            m_skipped.push_back({number, line});
    }
    return m_skipped.empty();
}
