#include "qvUpdateOwn.h"

#include <string_view>
#include <vector>

#include "CQVRegistry.h"
#include "CQVSetup.h"
#include "qvUpdateFiles.h"
#include "qvUpdateTexts.h"

namespace {

// A path with its folder resolved, then its name; "" when the folder does
// not resolve or the name is no name.
std::string Resolved(const std::string& path)
{
    const std::string name = qvUpdateNameOf(path);
    const std::string folder = qvUpdateRealPath(qvUpdateFolderOf(path));
    if (folder.empty() || name.empty() || name == "." || name == "..")
        return "";
    return (folder == "/" ? "" : folder) + "/" + name;
}

// The folder and the `levels` folders above it.
void AddFolders(std::vector<std::string>& out, std::string folder, int levels)
{
    for (int i = 0; i <= levels && !folder.empty() && folder != "/"; ++i) {
        out.push_back(folder);
        folder = qvUpdateFolderOf(folder);
    }
}

std::vector<std::string> OwnFolders(const QVUpdateLayout& l)
{
    std::vector<std::string> folders;
    AddFolders(folders, l.installDir, 2);
    AddFolders(folders, l.programsDir, 2);
    AddFolders(folders, l.pluginDir, 1);
    if (!l.registryPath.empty())
        AddFolders(folders, qvUpdateFolderOf(l.registryPath), 1);
    return folders;
}

// Whether a resolved folder is the home or holds it.
bool HoldsHome(const QVUpdateLayout& l, const std::string& real)
{
    const std::string home = l.home.empty() ? "" : qvUpdateRealPath(l.home);
    return !home.empty() && (real == home || home.rfind(real + "/", 0) == 0);
}

// A name in a folder; "" when the layout does not know the folder.
std::string In(const std::string& folder, const std::string& name)
{
    return folder.empty() ? "" : folder + "/" + name;
}

std::vector<std::string> OwnPlaces(const QVUpdateLayout& l, const std::string& kind)
{
    std::vector<std::string> places;
    if (kind == "file") {
        for (const char* file : QV_UPDATE_DELIVERABLES)
            places.push_back(In(l.installDir, file));
    } else if (kind == "entry") {
        places.push_back(In(l.installDir, QV_UPDATE_INSTALL_LINK));
        for (uint32_t lang : {uint32_t(1033), QV_UPDATE_LANG_CHINESE})
            places.push_back(In(l.programsDir, qvUpdateProgramsLinkName(lang)));
    } else if (kind == "link") {
        places.push_back(In(l.pluginDir, QV_UPDATE_NPP_FILE));
    } else if (kind == "store") {
        places.push_back(l.registryPath);
    } else if (kind == "dir") {
        places = OwnFolders(l);
    }
    return places;
}

} // namespace

std::string qvUpdateProgramsLinkName(uint32_t lang)
{
    std::string name = qvLoadTextIn(QV_TEXT_UNINSTALL_LINK, lang);
    constexpr std::string_view lnk = ".lnk";
    if (name.ends_with(lnk))
        name.resize(name.size() - lnk.size());
    return name + ".desktop";
}

std::string qvUpdatePluginKey(const std::string& root)
{
    return root + "\\" + QV_UPDATE_PLUGINS_KEY + "\\" + QV_UPDATE_PLUGIN_ID;
}

bool qvUpdateOwnItem(const QVUpdateLayout& layout, QVManifestItem& item)
{
    if (item.kind == "key") {
        const std::string key = qvRegFold(qvRegNormal(item.path));
        for (const char* root : {QV_UPDATE_HKLM, QV_UPDATE_HKCU}) {
            if (key == qvRegFold(qvUpdatePluginKey(root))) {
                item.path = qvUpdatePluginKey(root);
                return true;
            }
        }
        return false;
    }
    const std::string real = Resolved(item.path);
    if (real.empty())
        return false;
    const std::string name = qvUpdateNameOf(real);
    for (const std::string& place : OwnPlaces(layout, item.kind)) {
        // The name first: only a place of the same name is resolved.
        if (place.empty() || qvUpdateNameOf(place) != name || Resolved(place) != real)
            continue;
        if (item.kind == "dir" && HoldsHome(layout, real))
            return false; // never the home or a folder above it
        item.path = place;
        return true;
    }
    return false;
}
