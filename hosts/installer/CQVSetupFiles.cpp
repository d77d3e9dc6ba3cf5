// CopyFiles, DeleteFiles and the uninstall shortcuts.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

#include "CQVSetup.h"
#include "qvUpdateFiles.h"
#include "qvUpdateTexts.h"

namespace {

// The errno of a failed call as the result code the shortcut's boxes show
// (a system error in the component model's form).
uint32_t ErrorResult(int error)
{
    return 0x80070000u | (uint32_t(error) & 0xFFFFu);
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Whether something other than a folder (a link to one included) is at a
// folder's place.
bool NoFolder(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

} // namespace

std::string CQVSetup::ForeignPlace(QVUpdateForeign& kind)
{
    const std::string& dir = m_layout.installDir;
    kind = QVUpdateForeign::Folder;
    if (!InstallFolderIsOurs())
        return dir;
    kind = QVUpdateForeign::ProgramsFolder;
    if (!m_layout.programsDir.empty() && NoFolder(m_layout.programsDir))
        return m_layout.programsDir;
    kind = QVUpdateForeign::File;
    if (m_manifestFile == QVManifestFile::Foreign)
        return m_manifest.Path();
    std::vector<std::pair<const char*, std::string>> places;
    for (const char* file : QV_UPDATE_DELIVERABLES)
        places.emplace_back("file", dir + "/" + file);
    places.emplace_back("entry", dir + "/" + QV_UPDATE_INSTALL_LINK);
    if (!m_layout.programsDir.empty())
        places.emplace_back("entry", m_layout.programsDir + "/" + ProgramsLinkName());
    for (const auto& [what, path] : places)
        if (Exists(path) && !m_manifest.Has(what, path))
            return path;
    kind = QVUpdateForeign::Plugin;
    const std::string link = m_layout.pluginDir + "/" + QV_UPDATE_NPP_FILE;
    if (!m_layout.pluginDir.empty() && !PluginPlaceIsOurs(link))
        return link;
    return "";
}

bool CQVSetup::InstallFolderIsOurs()
{
    struct stat st;
    return lstat(m_layout.installDir.c_str(), &st) != 0 || S_ISDIR(st.st_mode);
}

bool CQVSetup::PluginPlaceIsOurs(const std::string& link)
{
    struct stat st;
    if (lstat(link.c_str(), &st) != 0)
        return true;
    // Only a link to this install folder's own plug-in: a link to any other
    // file (another build or install of it included) is the user's choice.
    return S_ISLNK(st.st_mode) &&
        qvUpdateLinkPointsAt(link, m_layout.installDir + "/" + QV_UPDATE_NPP_FILE);
}

int CQVSetup::CopyFiles()
{
    SetStatus(qvLoadText(QV_TEXT_COPYING), 40);
    // Nothing is written where something of another's is.
    QVUpdateForeign foreign;
    const std::string place = ForeignPlace(foreign);
    if (!place.empty()) {
        Box(qvUpdateForeignText(foreign, place), QVOsMsgButtons::Ok);
        return 0;
    }
    std::string installDir;
    if (!GetInstallDir(true, installDir)) {
        Box(qvLoadText(QV_TEXT_CREATE_DIR_FAILED), QVOsMsgButtons::Ok);
        return 0;
    }
    std::string own;
    if (!GetExeDir(own)) {
        Box(qvLoadText(QV_TEXT_CURRENT_PATH_FAILED), QVOsMsgButtons::Ok);
        return 0;
    }
    for (const char* file : QV_UPDATE_DELIVERABLES) {
        const std::string target = installDir + "/" + file;
        if (!qvUpdateCopyFile(own + "/" + file, target, QV_UPDATE_PROGRAM_MODE) ||
            !Record("file", target)) {
            Box(qvLoadText(QV_TEXT_COPY_FAILED), QVOsMsgButtons::Ok);
            return 0;
        }
    }
    const std::string installer = installDir + "/" + QV_UPDATE_EXE_FILE;
    if (!CreateShortcut(installDir + "/" + QV_UPDATE_INSTALL_LINK, installer)) {
        Box(qvLoadText(QV_TEXT_SHORTCUT_FAILED), QVOsMsgButtons::Ok);
        return 0;
    }
    std::string programs;
    if (!GetProgramsDir(programs))
        return 0;
    if (!CreateShortcut(programs + "/" + ProgramsLinkName(), installer)) {
        Box(qvLoadText(QV_TEXT_SHORTCUT_FAILED), QVOsMsgButtons::Ok);
        return 0;
    }
    return 1;
}

int CQVSetup::CreateShortcut(const std::string& link, const std::string& target)
{
    std::string name = qvUpdateNameOf(link);
    name.resize(name.size() - std::min(name.size(), std::string(".desktop").size()));
    std::vector<std::string> args = {"uninstall"};
    args.insert(args.end(), m_layout.shortcutArgs.begin(), m_layout.shortcutArgs.end());
    std::string text;
    char message[64];
    if (!qvUpdateDesktopEntry(name, qvLoadText(QV_TEXT_TITLE), target, args, text)) {
        snprintf(message, sizeof message, "SetPath, failed, hRes=0x%x", ErrorResult(EINVAL));
        Box(message, QVOsMsgButtons::Ok);
        return 0;
    }
    if (!qvUpdateWriteFile(link, text, QV_UPDATE_DATA_MODE)) {
        snprintf(message, sizeof message, "Save, failed, hRes=0x%x", ErrorResult(errno));
        Box(message, QVOsMsgButtons::Ok);
        return 0;
    }
    Record("entry", link);
    return 1;
}

int CQVSetup::DeleteFiles()
{
    SetStatus(qvLoadText(QV_TEXT_DELETING_FILES), 70);
    std::string own;
    if (!GetExeDir(own)) {
        Box(qvLoadText(QV_TEXT_CURRENT_PATH_FAILED), QVOsMsgButtons::Ok);
        return 0;
    }
    // The deliverables the manifest lists (the fixed three without one),
    // but not the running installer: it goes in the self-removal.
    std::vector<std::string> files;
    for (const QVManifestItem& item : m_manifest.Items("file"))
        files.push_back(item.path);
    if (files.empty())
        for (const char* file : QV_UPDATE_DELIVERABLES)
            files.push_back(own + "/" + file);
    for (const std::string& file : files)
        if (!InLinkedFolder(file) && qvUpdateRealPath(file) != qvUpdateRealPath(m_layout.exePath))
            unlink(file.c_str()); // what cannot go stays: results ignored
    std::vector<std::string> entries;
    for (const QVManifestItem& item : m_manifest.Items("entry"))
        entries.push_back(item.path);
    if (entries.empty()) {
        entries.push_back(own + "/" + QV_UPDATE_INSTALL_LINK);
        if (!m_layout.programsDir.empty())
            entries.push_back(m_layout.programsDir + "/" + ProgramsLinkName());
    }
    for (const std::string& entry : entries)
        if (!InLinkedFolder(entry))
            RemoveEntry(entry);
    if (!m_layout.programsDir.empty())
        rmdir(m_layout.programsDir.c_str());
    return 1;
}

// A shortcut goes to the trash; where it cannot, it is deleted.
bool CQVSetup::RemoveEntry(const std::string& path)
{
    if (access(path.c_str(), F_OK) != 0)
        return true;
    return qvUpdateTrash(path, m_layout.trashDir, time(nullptr)) || unlink(path.c_str()) == 0;
}

// The install folder or the programs folder replaced by a link leads to
// another's folder: what lies there is kept, and noted.
bool CQVSetup::InLinkedFolder(const std::string& path)
{
    const std::string folder = qvUpdateFolderOf(path);
    if (!NoFolder(folder))
        return false;
    Note(qvUpdateEscape(path) + " kept: its folder is a link or not a folder, not the installer's");
    return true;
}
