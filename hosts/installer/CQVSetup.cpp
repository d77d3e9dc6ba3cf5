#include "CQVSetup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "CQVUpdateDlg.h"
#include "IQVUpdateView.h"
#include "qvOsTime.h"
#include "qvUpdateFiles.h"
#include "qvUpdateOwn.h"
#include "qvUpdateTexts.h"

namespace {

constexpr int kLockTries = 6;
constexpr uint32_t kNoStep = 255;

// The step table: what runs, its failure status and the step after it.
struct StepRow {
    uint32_t mode;
    uint32_t step;
    uint32_t failText; // QV_TEXT_COUNT: none (Finish)
    uint32_t next;     // kNoStep: the last
};

constexpr StepRow kSteps[] = {
    {QV_UPDATE_MODE_INSTALL, 0, QV_TEXT_IN_USE_INSTALL, 1},
    {QV_UPDATE_MODE_INSTALL, 1, QV_TEXT_COPY_FAILED_INSTALL, 3},
    {QV_UPDATE_MODE_INSTALL, 3, QV_TEXT_REGISTER_FAILED_INSTALL, 5},
    {QV_UPDATE_MODE_INSTALL, 5, QV_TEXT_COUNT, kNoStep},
    {QV_UPDATE_MODE_UNINSTALL, 0, QV_TEXT_IN_USE_UNINSTALL, 4},
    {QV_UPDATE_MODE_UNINSTALL, 4, QV_TEXT_UNREGISTER_FAILED, 2},
    {QV_UPDATE_MODE_UNINSTALL, 2, QV_TEXT_DELETE_FAILED, 5},
    {QV_UPDATE_MODE_UNINSTALL, 5, QV_TEXT_COUNT, kNoStep},
};

} // namespace

CQVSetup::CQVSetup(QVUpdateLayout layout, IQVUpdateView& view)
    : m_layout(std::move(layout)), m_view(view)
{
}

int CQVSetup::Lock()
{
    for (int i = 0; i < kLockTries; ++i) {
        // A lock that cannot be had does not stop the installer: the steps
        // then refuse what is wrong with the install folder.
        if (TryLock() != LockTry::Busy)
            return 1;
        qvOsSleepMs(m_lockWaitMs);
    }
    return 0;
}

CQVSetup::LockTry CQVSetup::TryLock()
{
    const std::string& folder = m_layout.installDir;
    std::vector<std::string> made;
    const bool there = !folder.empty() && qvUpdateMakeFolders(folder, made);
    m_lockMade.insert(m_lockMade.end(), made.begin(), made.end());
    if (!there)
        return LockTry::CannotLock;
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) // removed meanwhile by the installer that held it: again
        return errno == ENOENT ? LockTry::Busy : LockTry::CannotLock;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        return error == EWOULDBLOCK ? LockTry::Busy : LockTry::CannotLock;
    }
    // The folder locked must still be the one at that path: an uninstall
    // that held the lock removes it before it lets go.
    struct stat held, now;
    if (fstat(fd, &held) != 0 || stat(folder.c_str(), &now) != 0 || held.st_dev != now.st_dev ||
        held.st_ino != now.st_ino) {
        close(fd);
        return LockTry::Busy;
    }
    m_lockFd = fd;
    return LockTry::Locked;
}

void CQVSetup::Unlock()
{
    // Innermost first, while the lock is still held: an installer waiting
    // for it then finds the folder gone and makes its own.
    for (auto it = m_lockMade.rbegin(); it != m_lockMade.rend(); ++it)
        rmdir(it->c_str());
    m_lockMade.clear();
    if (m_lockFd >= 0) {
        close(m_lockFd);
        m_lockFd = -1;
    }
}

int CQVSetup::Run(const std::string& word)
{
    LoadManifest();
    if (word == "install") {
        m_mode = QV_UPDATE_MODE_INSTALL;
        return InstallUI();
    }
    if (word == "uninstall") {
        m_mode = QV_UPDATE_MODE_UNINSTALL;
        return UninstallUI();
    }
    // "reg" and "unreg" give 1 whatever happened; Completed tells whether
    // they did what they were asked.
    if (word == "reg") {
        m_mode = QV_UPDATE_MODE_REG;
        m_completed = Register() == 1;
        if (!m_completed)
            Unregister();
        return 1;
    }
    if (word == "unreg") {
        m_mode = QV_UPDATE_MODE_UNREG;
        m_completed = Unregister() == 1;
        return 1;
    }
    return 0;
}

int CQVSetup::InstallUI()
{
    if (IsInInstallDir() || !m_dlg)
        return 0;
    m_dlg->SetTexts(qvLoadText(QV_TEXT_INSTALL), qvLoadText(QV_TEXT_CLICK_INSTALL),
                    QV_UPDATE_MODE_INSTALL);
    m_dlg->DoModal();
    return 1;
}

int CQVSetup::UninstallUI()
{
    if (!IsInInstallDir())
        return 0;
    if (!m_dlg)
        return 1;
    m_dlg->SetTexts(qvLoadText(QV_TEXT_UNINSTALL), qvLoadText(QV_TEXT_CLICK_UNINSTALL),
                    QV_UPDATE_MODE_UNINSTALL);
    m_dlg->DoModal();
    return 1;
}

int CQVSetup::OnStep(uint32_t mode, uint32_t step)
{
    if (mode != m_mode)
        return 0;
    for (const StepRow& row : kSteps) {
        if (row.mode != mode || row.step != step)
            continue;
        const int done = RunStep(mode, step);
        if (done && row.next != kNoStep)
            PostStep(row.next);
        if (!done && row.failText != QV_TEXT_COUNT)
            SetStatus(qvLoadText(row.failText), 0);
        return done;
    }
    return 0;
}

int CQVSetup::RunStep(uint32_t mode, uint32_t step)
{
    const bool install = mode == QV_UPDATE_MODE_INSTALL;
    switch (step) {
    case 0:
        return CheckRunning(install ? QV_TEXT_IN_USE_INSTALL_BOX : QV_TEXT_IN_USE_UNINSTALL_BOX);
    case 1:
        return CopyFiles();
    case 2:
        return DeleteFiles();
    case 3:
        return Register();
    case 4:
        return Unregister();
    case 5:
        return Finish();
    }
    return 0;
}

int CQVSetup::PostStep(uint32_t next)
{
    if (!m_dlg)
        return 0;
    if (!m_dlg->IsModal())
        return 1;
    return m_dlg->PostMessage(QV_WM_STEP, m_mode, next) ? 1 : 0;
}

void CQVSetup::SetStatus(const std::string& text, uint32_t percent)
{
    if (m_dlg)
        m_dlg->SetStatus(text, percent);
}

int CQVSetup::Finish()
{
    if (m_mode == QV_UPDATE_MODE_INSTALL)
        SetStatus(qvLoadText(QV_TEXT_INSTALL_SUCCESS), 100);
    else if (m_mode == QV_UPDATE_MODE_UNINSTALL)
        SetStatus(qvLoadText(QV_TEXT_REMOVED), 100);
    if (m_dlg)
        m_dlg->SetExitText(1);
    if (m_mode != QV_UPDATE_MODE_INSTALL && m_mode != QV_UPDATE_MODE_UNINSTALL)
        return 0;
    m_completed = true;
    return 1;
}

QVOsMsgAnswer CQVSetup::Box(const std::string& text, QVOsMsgButtons buttons)
{
    QVOsMsgBox box;
    box.caption = qvLoadText(QV_TEXT_TITLE);
    box.text = text;
    box.buttons = buttons;
    box.icon = QVOsMsgIcon::Warning;
    return m_view.Box(box);
}

// ---- Folders and the manifest ----------------------------------------------------

bool CQVSetup::MakeFolder(const std::string& path)
{
    std::vector<std::string> made;
    const bool ok = qvUpdateMakeFolders(path, made);
    for (const std::string& folder : made)
        Record("dir", folder);
    return ok;
}

bool CQVSetup::GetInstallDir(bool create, std::string& out)
{
    out = m_layout.installDir;
    if (out.empty())
        return false;
    if (!create)
        return true;
    // The folders the lock made become the install's.
    for (const std::string& folder : m_lockMade)
        Record("dir", folder);
    m_lockMade.clear();
    return MakeFolder(out);
}

bool CQVSetup::GetExeDir(std::string& out)
{
    out = qvUpdateFolderOf(m_layout.exePath);
    return !out.empty();
}

// The Linux form of the AppData folder's "Mozilla\plugins": the folder
// where the browsers look for plug-ins.
bool CQVSetup::GetAppDataDir(std::string& out)
{
    out = m_layout.pluginDir;
    return !out.empty();
}

bool CQVSetup::GetProgramsDir(std::string& out)
{
    out = m_layout.programsDir;
    return !out.empty() && MakeFolder(out);
}

int CQVSetup::IsInInstallDir()
{
    std::string own;
    if (!GetExeDir(own))
        return 0;
    const std::string ownReal = qvUpdateRealPath(own);
    return !ownReal.empty() && ownReal == qvUpdateRealPath(m_layout.installDir) ? 1 : 0;
}

void CQVSetup::LoadManifest()
{
    const std::string path = m_layout.installDir.empty()
        ? std::string()
        : m_layout.installDir + "/" + QV_UPDATE_MANIFEST_FILE;
    // Without a manifest of its own the uninstall removes the fixed list of
    // files (the deliverables, the two shortcuts).
    m_manifestFile = path.empty() ? QVManifestFile::Absent : m_manifest.Load(path);
    m_manifest.SetPath(path);
    if (m_manifestFile == QVManifestFile::Foreign) {
        Note(path + ": not the installer's manifest; it is neither read nor changed");
        return;
    }
    for (const QVManifestSkipped& line : m_manifest.Skipped())
        Note("manifest line " + std::to_string(line.line) +
             " skipped: it does not read: " + qvUpdateEscape(line.text));
    m_manifest.Filter([this](QVManifestItem& item) {
        if (qvUpdateOwnItem(m_layout, item))
            return true;
        Note("manifest line skipped: not the installer's own: " + item.kind + " " +
             qvUpdateEscape(item.path));
        return false;
    });
}

bool CQVSetup::Record(const std::string& kind, const std::string& path, const std::string& target)
{
    m_manifest.Add(kind, path, target);
    if (m_manifest.Path().empty() || m_manifestFile == QVManifestFile::Foreign ||
        qvUpdateRealPath(m_layout.installDir).empty())
        return true; // saved once the install folder is there
    return m_manifest.Save();
}

void CQVSetup::Note(const std::string& text)
{
    m_view.Note(text);
}

std::string CQVSetup::ProgramsLinkName() const
{
    return qvUpdateProgramsLinkName(qvUpdateLang());
}

// ---- Self-removal ----------------------------------------------------------------

void CQVSetup::SelfRemove()
{
    if (m_mode != QV_UPDATE_MODE_UNINSTALL || !m_completed)
        return;
    // The running program may unlink itself; it goes when it ends.
    if (IsInInstallDir())
        unlink(m_layout.exePath.c_str());
    if (!m_manifest.Path().empty() && m_manifestFile != QVManifestFile::Foreign)
        unlink(m_manifest.Path().c_str());
    RemoveStoreIfEmpty();
    rmdir(m_layout.installDir.c_str());
    std::vector<QVManifestItem> dirs = m_manifest.Items("dir");
    std::sort(dirs.begin(), dirs.end(), [](const QVManifestItem& a, const QVManifestItem& b) {
        return a.path.size() > b.path.size();
    });
    for (const QVManifestItem& dir : dirs)
        rmdir(dir.path.c_str());
}
