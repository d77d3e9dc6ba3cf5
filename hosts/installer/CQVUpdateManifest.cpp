#include "CQVUpdateManifest.h"

#include <sstream>

#include "qvOsFile.h"
#include "qvUpdateFiles.h"

namespace {

constexpr size_t kMaxManifest = 1 << 20;
constexpr const char* kHeader = "# Quovanta install manifest: what the installer wrote\n";

bool KnownKind(const std::string& kind)
{
    for (const char* k : {"dir", "file", "link", "entry", "key", "store"})
        if (kind == k)
            return true;
    return false;
}

} // namespace

bool CQVUpdateManifest::Load(const std::string& path)
{
    m_path = path;
    m_items.clear();
    if (!qvOsFileExists(path.c_str()))
        return true;
    std::string text;
    const char* why = nullptr;
    if (!qvOsFileReadRegular(path.c_str(), kMaxManifest, text, &why))
        return false;
    return Parse(text);
}

bool CQVUpdateManifest::Save() const
{
    return !m_path.empty() && qvUpdateWriteFile(m_path, Text(), 0644);
}

void CQVUpdateManifest::Add(const std::string& kind, const std::string& path,
                            const std::string& target)
{
    for (QVManifestItem& item : m_items) {
        if (item.kind == kind && item.path == path) {
            item.target = target;
            return;
        }
    }
    m_items.push_back({kind, path, target});
}

bool CQVUpdateManifest::Has(const std::string& kind, const std::string& path) const
{
    for (const QVManifestItem& item : m_items)
        if (item.kind == kind && item.path == path)
            return true;
    return false;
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

bool CQVUpdateManifest::Parse(const std::string& text)
{
    std::vector<QVManifestItem> items;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos)
            return false;
        QVManifestItem item;
        item.kind = line.substr(0, tab);
        const size_t second = line.find('\t', tab + 1);
        const std::string path = line.substr(
            tab + 1, second == std::string::npos ? std::string::npos : second - tab - 1);
        // Every item but a registry key is an absolute path.
        if (!KnownKind(item.kind) || !qvUpdateUnescape(path, item.path) || item.path.empty() ||
            (item.kind != "key" && item.path[0] != '/'))
            return false;
        if (second != std::string::npos && !qvUpdateUnescape(line.substr(second + 1), item.target))
            return false;
        items.push_back(item);
    }
    m_items = std::move(items);
    return true;
}
