// The install and uninstall operation of the installer program (CQVSetup:
// a name of its own, apart from the engine's update checker CQVUpdate): the
// single-instance lock, the command words, and the step machine with its
// status texts and percentages:
//
//   mode 0 install:   0 CheckRunning -> 1 CopyFiles  -> 3 Register    -> 5 Finish
//   mode 1 uninstall: 0 CheckRunning -> 4 Unregister -> 2 DeleteFiles -> 5 Finish
//   mode 2 "reg": Register (Unregister when it fails); mode 3 "unreg":
//   Unregister; both without a dialog.
//
// Each successful step posts the next one to the dialog (QV_WM_STEP); a
// failed step stops the chain with its failure status. Failures show one
// message box each (through the view) and are not rolled back: what was
// copied, linked and registered stays, and a second install overwrites it.
// Everything written is listed in the manifest (CQVUpdateManifest.h); the
// uninstall removes what it lists only where that is the installer's own
// (qvUpdateOwn.h), and notes every other line. An install never writes
// where something of another's is (a linked install or programs folder, a
// file that no install of its own made, a plug-in link to anything but
// this install folder's plug-in): it refuses with a box that names the
// place. Deliverables are written 0755, the entries and the manifest
// 0644, whatever the package copy's modes. After a completed uninstall the installer removes
// itself with unlink (SelfRemove), starting no other program.
//
// The single-instance lock is an flock on the install folder itself (made
// for the run when missing, and removed again when the run left it empty),
// so two installers into one home exclude each other whatever their
// runtime folders.
//
// Linux forms (QVUpdateLayout.h for the places): the in-use check probes
// the two browser components' named mutexes (a probe that fails counts as
// in use) and looks for the installed libraries in the maps of the
// processes it may read; the control is loaded with dlopen for its
// registration exports; the plug-in is linked into the plug-in folder; the
// plug-in's registry keys go to the registry store; the shortcuts are
// desktop entries; the uninstall's shortcuts go to the trash.
//
// Threads: the installer's only thread; the dialog's steps run inside its
// modal run.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "CQVUpdateManifest.h"
#include "QVUpdateLayout.h"
#include "qvUpdateTexts.h"

class CQVUpdateDlg;
class IQVUpdateView;

constexpr uint32_t QV_UPDATE_MODE_NONE = 255;
constexpr uint32_t QV_UPDATE_MODE_INSTALL = 0;
constexpr uint32_t QV_UPDATE_MODE_UNINSTALL = 1;
constexpr uint32_t QV_UPDATE_MODE_REG = 2;
constexpr uint32_t QV_UPDATE_MODE_UNREG = 3;

// The browser components' named mutexes.
constexpr const char* QV_ATX_MUTEX = "_QV_ATX_RUNNING_";
constexpr const char* QV_NPP_MUTEX = "_QV_NPP_RUNNING_";

// The plug-in's registration under both roots of the registry store.
constexpr const char* QV_UPDATE_HKLM = "HKEY_LOCAL_MACHINE";
constexpr const char* QV_UPDATE_HKCU = "HKEY_CURRENT_USER";
constexpr const char* QV_UPDATE_PLUGINS_KEY = "Software\\MozillaPlugins";
constexpr const char* QV_UPDATE_PLUGIN_ID = "@quovanta.net/quovanta";

class CQVSetup {
public:
    CQVSetup(QVUpdateLayout layout, IQVUpdateView& view);
    ~CQVSetup() { Unlock(); }
    CQVSetup(const CQVSetup&) = delete;
    CQVSetup& operator=(const CQVSetup&) = delete;

    void SetDialog(CQVUpdateDlg* dlg) { m_dlg = dlg; }
    CQVUpdateDlg* Dialog() const { return m_dlg; }
    uint32_t Mode() const { return m_mode; }
    // True once the run's command was done: its Finish succeeded (install
    // or uninstall complete), or "reg" registered, or "unreg" unregistered.
    bool Completed() const { return m_completed; }
    const QVUpdateLayout& Layout() const { return m_layout; }

    // The single-instance lock on the install folder: up to 6 tries, 500 ms
    // apart; 1 when this installer may run (also when the lock cannot be
    // had: no install folder can be named or made), 0 when another
    // installer holds it throughout.
    int Lock();
    // Ends the lock (the destructor does): the folders the lock made and
    // no install took over are removed first, when empty.
    void Unlock();
    // Runs a command word: the install or uninstall dialog, or "reg" and
    // "unreg" without one. 0 for a word that is none of the four, and for
    // a dialog that may not run from here.
    int Run(const std::string& word);
    int InstallUI();
    int UninstallUI();

    // One step of the mode; 1 when it succeeded (the next one posted).
    int OnStep(uint32_t mode, uint32_t step);
    int PostStep(uint32_t next);
    void SetStatus(const std::string& text, uint32_t percent);

    int CheckRunning(uint32_t boxText);
    int CopyFiles();
    int Register();
    int Unregister();
    int DeleteFiles();
    int Finish();

    int IsInInstallDir();
    int CreateShortcut(const std::string& link, const std::string& target);
    int RegPlugin(const std::string& root, const std::string& pluginPath);
    int UnregPlugin(const std::string& root);
    // After a completed uninstall: the installer, the manifest, an emptied
    // registry store the install made, and the emptied folders the install
    // made (innermost first) go away. Nothing is started.
    void SelfRemove();

    // The wait between two tries of the lock (tests shorten it).
    void SetLockWait(uint32_t ms) { m_lockWaitMs = ms; }

private:
    int RunStep(uint32_t mode, uint32_t step);
    QVOsMsgAnswer Box(const std::string& text, QVOsMsgButtons buttons);
    bool GetInstallDir(bool create, std::string& out);
    bool GetExeDir(std::string& out);
    bool GetAppDataDir(std::string& out);
    bool GetProgramsDir(std::string& out);
    // Makes a folder and its parents, listing what it made.
    bool MakeFolder(const std::string& path);
    // Lists an item in the manifest and saves it (when the install folder
    // exists to hold it, and the manifest there is the installer's).
    bool Record(const std::string& kind, const std::string& path, const std::string& target = "");
    // Reads the manifest, keeps the items that are the installer's own and
    // notes every line it skips.
    void LoadManifest();
    // The first place an install would write that holds something of
    // another's (QVUpdateForeign), "" when there is none.
    std::string ForeignPlace(QVUpdateForeign& kind);
    // Whether the install folder is absent or a folder (not a link).
    bool InstallFolderIsOurs();
    // Whether the plug-in's place is free, or holds a link to this install
    // folder's plug-in.
    bool PluginPlaceIsOurs(const std::string& link);
    enum class LockTry {
        Locked,
        Busy,
        CannotLock,
    };
    LockTry TryLock();
    // Probes: 1 when a component is loaded or cannot be probed.
    bool ComponentInUse();
    // The uninstall shortcut's file name in the programs folder (text 33
    // with ".lnk" made ".desktop").
    std::string ProgramsLinkName() const;
    bool RemoveEntry(const std::string& path);
    // Whether a file's folder is no longer a folder (a link put in its
    // place); noted when it is.
    bool InLinkedFolder(const std::string& path);
    void Note(const std::string& text);
    void RemoveStoreIfEmpty();

    int m_lockFd = -1;
    std::vector<std::string> m_lockMade; // folders the lock made, outermost first
    CQVUpdateDlg* m_dlg = nullptr;
    uint32_t m_mode = QV_UPDATE_MODE_NONE;
    QVUpdateLayout m_layout;
    IQVUpdateView& m_view;
    CQVUpdateManifest m_manifest;
    QVManifestFile m_manifestFile = QVManifestFile::Absent;
    bool m_completed = false;
    uint32_t m_lockWaitMs = 500;
};
