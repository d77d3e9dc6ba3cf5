// CopyFiles, DeleteFiles and the uninstall shortcuts.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "CQVSetup.h"
#include "qvUpdateFiles.h"
#include "qvUpdateTexts.h"

namespace {

constexpr const char* kDeliverables[] = {QV_UPDATE_ATX_FILE, QV_UPDATE_NPP_FILE,
                                         QV_UPDATE_EXE_FILE};

// The errno of a failed call as the result code the shortcut's boxes show
// (a system error in the component model's form).
uint32_t ErrorResult(int error)
{
    return 0x80070000u | (uint32_t(error) & 0xFFFFu);
}

} // namespace

int CQVSetup::CopyFiles()
{
    SetStatus(qvLoadText(QV_TEXT_COPYING), 40);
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
    for (const char* file : kDeliverables) {
        const std::string target = installDir + "/" + file;
        if (!qvUpdateCopyFile(own + "/" + file, target) || !Record("file", target)) {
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
    if (!qvUpdateWriteFile(link, text, 0644)) {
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
        for (const char* file : kDeliverables)
            files.push_back(own + "/" + file);
    for (const std::string& file : files)
        if (qvUpdateRealPath(file) != qvUpdateRealPath(m_layout.exePath))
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
