// Register and Unregister: the control through its registration exports,
// the plug-in through its link in the plug-in folder and its keys in the
// registry store.
#include <dlfcn.h>
#include <unistd.h>

#include <sstream>

#include "CQVRegistry.h"
#include "CQVSetup.h"
#include "qvUpdateFiles.h"
#include "qvUpdateOwn.h"
#include "qvUpdateTexts.h"

namespace {

enum class ExportCall {
    NotLoaded,
    NoExport,
    Called,
};

// Loads the control module, calls one of its registration exports without
// arguments and frees the module again.
ExportCall CallControlExport(const std::string& path, const char* name, HRESULT& result)
{
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
        return ExportCall::NotLoaded;
    const auto entry = reinterpret_cast<QVDllRegisterServer>(dlsym(module, name));
    if (entry)
        result = entry();
    dlclose(module);
    return entry ? ExportCall::Called : ExportCall::NoExport;
}

// The keys and values of the plug-in's registration, in their order.
bool WritePluginKey(CQVRegTree& t, const std::string& key, const std::string& path)
{
    const std::string mime = key + "\\MimeTypes\\application/quovanta-plugin";
    return t.CreateKey(key) && t.SetString(key, "Description", "Quovanta Plugin") &&
        t.SetString(key, "GeckoVersion", "1.9") && t.SetString(key, "Path", path) &&
        t.SetString(key, "ProductName", "Quovanta Plugin") &&
        t.SetString(key, "Vendor", "http://www.quovanta.net/") &&
        t.SetString(key, "Version", "1.1.2.0") && t.CreateKey(key + "\\MimeTypes") &&
        t.CreateKey(mime) && t.SetString(mime, "Description", "Quovanta-plugin");
}

// What a store still holds that is worth keeping: any value outside the
// component-category definitions, which a control's registration leaves
// for every control that implements them.
bool HoldsValues(const CQVRegTree& tree)
{
    const std::string categories = qvRegFold("[HKEY_CLASSES_ROOT\\Component Categories");
    bool inCategories = false;
    std::istringstream lines(tree.Dump());
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        if (line[0] == '[')
            inCategories = qvRegFold(line).compare(0, categories.size(), categories) == 0;
        else if (!inCategories)
            return true;
    }
    return false;
}

} // namespace

int CQVSetup::Register()
{
    SetStatus(qvLoadText(QV_TEXT_REGISTERING), 70);
    // A linked install folder, or a plug-in file or link there that no
    // install of the installer's made: the registration stops before it
    // begins.
    if (!InstallFolderIsOurs()) {
        Box(qvUpdateForeignText(QVUpdateForeign::Folder, m_layout.installDir), QVOsMsgButtons::Ok);
        return 0;
    }
    const std::string ownLink =
        m_layout.pluginDir.empty() ? "" : m_layout.pluginDir + "/" + QV_UPDATE_NPP_FILE;
    if (!ownLink.empty() && !PluginPlaceIsOurs(ownLink)) {
        Box(qvUpdateForeignText(QVUpdateForeign::Plugin, ownLink), QVOsMsgButtons::Ok);
        return 0;
    }
    std::string installDir;
    if (!GetInstallDir(true, installDir)) {
        Box(qvLoadText(QV_TEXT_INSTALL_PATH_FAILED), QVOsMsgButtons::Ok);
        return 0;
    }
    // The store and its folders, when this registration makes them.
    for (const std::string& folder :
         qvUpdateMissingFolders(qvUpdateFolderOf(m_layout.registryPath)))
        Record("dir", folder);
    if (access(m_layout.registryPath.c_str(), F_OK) != 0)
        Record("store", m_layout.registryPath);

    HRESULT result = S_OK;
    switch (CallControlExport(installDir + "/" + QV_UPDATE_ATX_FILE, "DllRegisterServer", result)) {
    case ExportCall::NotLoaded:
        Box(qvLoadText(QV_TEXT_LOAD_ATX_FAILED), QVOsMsgButtons::Ok);
        return 0;
    case ExportCall::NoExport:
        return 0;
    case ExportCall::Called:
        if (FAILED(result)) {
            Box(qvUpdateRegisterFailedText(result), QVOsMsgButtons::Ok);
            return 0;
        }
        break;
    }
    std::string plugins;
    if (!GetAppDataDir(plugins)) {
        Box(qvLoadText(QV_TEXT_APPDATA_FAILED), QVOsMsgButtons::Ok);
        return 0;
    }
    // The link where the browsers look; a failure does not stop the
    // registration. The folder is made: on Linux it is the only place a
    // browser finds the plug-in.
    const std::string plugin = installDir + "/" + QV_UPDATE_NPP_FILE;
    const std::string link = plugins + "/" + QV_UPDATE_NPP_FILE;
    if (MakeFolder(plugins) && qvUpdateMakeLink(link, plugin))
        Record("link", link, plugin);
    if (!RegPlugin(QV_UPDATE_HKLM, plugin) || !RegPlugin(QV_UPDATE_HKCU, plugin)) {
        Box(qvLoadText(QV_TEXT_REGISTER_NPAPI_FAILED), QVOsMsgButtons::Ok);
        return 0;
    }
    return 1;
}

int CQVSetup::Unregister()
{
    SetStatus(qvLoadText(QV_TEXT_DELETING_PLUGIN), 40);
    // The install folder is not made here: an uninstall makes nothing.
    std::string installDir;
    if (!GetInstallDir(false, installDir))
        return 0;
    // A control that is missing or cannot be loaded counts as unregistered,
    // so that the uninstall of a partial install finishes; one that refuses
    // stops the step.
    HRESULT result = S_OK;
    const ExportCall call =
        CallControlExport(installDir + "/" + QV_UPDATE_ATX_FILE, "DllUnregisterServer", result);
    if (call == ExportCall::Called && FAILED(result))
        return 0;
    std::string plugins;
    if (GetAppDataDir(plugins)) {
        const std::string link = plugins + "/" + QV_UPDATE_NPP_FILE;
        const std::string ours = installDir + "/" + QV_UPDATE_NPP_FILE;
        // Only a link to our file: whatever else is there is someone else's.
        if (qvUpdateLinkPointsAt(link, ours))
            unlink(link.c_str());
    }
    UnregPlugin(QV_UPDATE_HKLM);
    UnregPlugin(QV_UPDATE_HKCU);
    return 1;
}

int CQVSetup::RegPlugin(const std::string& root, const std::string& pluginPath)
{
    const std::string key = qvUpdatePluginKey(root);
    CQVRegistry store(m_layout.registryPath);
    if (pluginPath.empty() ||
        FAILED(store.Edit([&](CQVRegTree& t) { return WritePluginKey(t, key, pluginPath); }))) {
        UnregPlugin(root);
        return 0;
    }
    Record("key", key);
    return 1;
}

int CQVSetup::UnregPlugin(const std::string& root)
{
    const std::string key = qvUpdatePluginKey(root);
    CQVRegistry store(m_layout.registryPath);
    CQVRegTree tree;
    // Nothing is written (nor a store made) when the key is not there.
    if (!store.Read(tree))
        return 0;
    if (!tree.HasKey(key))
        return 1;
    return SUCCEEDED(store.Edit([&](CQVRegTree& t) { return t.DeleteTree(key); })) ? 1 : 0;
}

void CQVSetup::RemoveStoreIfEmpty()
{
    const std::string& path = m_layout.registryPath;
    if (!m_manifest.Has("store", path))
        return;
    CQVRegTree tree;
    if (!CQVRegistry(path).Read(tree) || HoldsValues(tree))
        return;
    unlink(path.c_str());
    unlink((path + ".lock").c_str());
}
