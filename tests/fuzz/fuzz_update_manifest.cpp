// The installer's manifest as a user or another program may have left it:
// loaded from its file, each item checked against the installer's own
// places for a layout in the target's own home (qvUpdateOwn.h), and
// written back as text. Checks: the file reads as the installer's exactly
// when it starts with the header; an item kept as the installer's own
// takes one of the layout's own places; the text of what was read reads
// back to the same items with no line skipped.
//
// Input: the manifest file's text; a path field that starts with '~'
// (after the tab) names the target's home.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "CQVSetup.h"
#include "CQVUpdateManifest.h"
#include "QVFuzzTemp.h"
#include "qvUpdateFiles.h"
#include "qvUpdateOwn.h"
#include "qvUpdateTexts.h"

namespace {

std::string g_root;
QVUpdateLayout g_layout;
std::set<std::string> g_own; // every place the layout may keep

bool SameItems(const CQVUpdateManifest& a, const CQVUpdateManifest& b)
{
    if (a.All().size() != b.All().size())
        return false;
    for (size_t i = 0; i < a.All().size(); ++i) {
        const QVManifestItem& x = a.All()[i];
        const QVManifestItem& y = b.All()[i];
        if (x.kind != y.kind || x.path != y.path || x.target != y.target)
            return false;
    }
    return true;
}

std::string Substituted(std::string text)
{
    const std::string home = "\t" + g_layout.home;
    for (size_t at = text.find("\t~"); at != std::string::npos; at = text.find("\t~", at + 1))
        text.replace(at, 2, home);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_root = qvFuzzTempPath("fuzz_manifest");
    QVUpdateLayout& l = g_layout;
    l.home = g_root + "/home";
    l.installDir = l.home + "/.local/lib/quovanta";
    l.exePath = l.installDir + "/qvupdate";
    l.pluginDir = l.home + "/.mozilla/plugins";
    l.programsDir = l.home + "/.local/share/applications/Quovanta";
    l.registryPath = l.home + "/.config/quovanta/registry";
    l.trashDir = l.home + "/.local/share/Trash";
    std::vector<std::string> made;
    for (const std::string& folder :
         {l.installDir, l.pluginDir, l.programsDir, qvUpdateFolderOf(l.registryPath)})
        if (!qvUpdateMakeFolders(folder, made))
            abort();
    for (const char* file : QV_UPDATE_DELIVERABLES)
        g_own.insert(l.installDir + "/" + file);
    g_own.insert(l.installDir + "/" + QV_UPDATE_INSTALL_LINK);
    for (uint32_t lang : {uint32_t(1033), QV_UPDATE_LANG_CHINESE})
        g_own.insert(l.programsDir + "/" + qvUpdateProgramsLinkName(lang));
    g_own.insert(l.pluginDir + "/" + QV_UPDATE_NPP_FILE);
    g_own.insert(l.registryPath);
    g_own.insert(qvUpdatePluginKey(QV_UPDATE_HKLM));
    g_own.insert(qvUpdatePluginKey(QV_UPDATE_HKCU));
    for (const std::string& folder : {l.installDir, l.pluginDir, l.programsDir})
        for (std::string at = folder; at.size() > l.home.size(); at = qvUpdateFolderOf(at))
            g_own.insert(at);
    g_own.insert(qvUpdateFolderOf(l.registryPath));
    g_own.insert(l.home + "/.config");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize > 65536)
        return 0;
    const std::string text = Substituted(std::string(reinterpret_cast<const char*>(pData), uSize));
    const std::string path = g_layout.installDir + "/manifest";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;

    CQVUpdateManifest loaded;
    const QVManifestFile file = loaded.Load(path);
    const std::string header = QV_UPDATE_MANIFEST_HEADER;
    if ((file == QVManifestFile::Ours) != (text.compare(0, header.size(), header) == 0))
        __builtin_trap();
    CQVUpdateManifest parsed;
    parsed.Parse(text);
    if (file == QVManifestFile::Ours && !SameItems(loaded, parsed))
        __builtin_trap();

    parsed.Filter([](QVManifestItem& item) {
        if (!qvUpdateOwnItem(g_layout, item))
            return false;
        if (g_own.count(item.path) == 0)
            __builtin_trap();
        return true;
    });
    CQVUpdateManifest back;
    if (!back.Parse(parsed.Text()) || !SameItems(back, parsed) || !back.Skipped().empty())
        __builtin_trap();
    unlink(path.c_str());
    return 0;
}
