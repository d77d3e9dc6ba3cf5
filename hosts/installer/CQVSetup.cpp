#include "CQVSetup.h"

#include <algorithm>
#include <unistd.h>

#include "CQVUpdateDlg.h"
#include "IQVUpdateView.h"
#include "qvOsTime.h"
#include "qvUpdateFiles.h"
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
        // A mutex that cannot be made does not stop the installer.
        if (!m_mutex.Open(QV_UPDATE_MUTEX) || m_mutex.TryLock())
            return 1;
        m_mutex.Close();
        qvOsSleepMs(m_lockWaitMs);
    }
    return 0;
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
    if (word == "reg") {
        m_mode = QV_UPDATE_MODE_REG;
        if (!Register())
            Unregister();
        return 1;
    }
    if (word == "unreg") {
        m_mode = QV_UPDATE_MODE_UNREG;
        Unregister();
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
    return !create || MakeFolder(out);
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
    // A manifest that does not read is started afresh: the uninstall then
    // removes the fixed list of files (the three, the two shortcuts).
    if (!m_manifest.Load(path))
        m_manifest = CQVUpdateManifest();
    m_manifest.SetPath(path);
}

bool CQVSetup::Record(const std::string& kind, const std::string& path, const std::string& target)
{
    m_manifest.Add(kind, path, target);
    if (m_manifest.Path().empty() || qvUpdateRealPath(m_layout.installDir).empty())
        return true; // saved once the install folder is there
    return m_manifest.Save();
}

std::string CQVSetup::ProgramsLinkName() const
{
    std::string name = qvLoadText(QV_TEXT_UNINSTALL_LINK);
    const std::string lnk = ".lnk";
    if (name.size() >= lnk.size() && name.compare(name.size() - lnk.size(), lnk.size(), lnk) == 0)
        name.resize(name.size() - lnk.size());
    return name + ".desktop";
}

// ---- Self-removal ----------------------------------------------------------------

void CQVSetup::SelfRemove()
{
    if (m_mode != QV_UPDATE_MODE_UNINSTALL || !m_completed)
        return;
    // The running program may unlink itself; it goes when it ends.
    if (IsInInstallDir())
        unlink(m_layout.exePath.c_str());
    if (!m_manifest.Path().empty())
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
