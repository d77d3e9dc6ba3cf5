// The installer's command line and the places it installs to.
//
// Command line: options, then one command word ("install", also when
// none is given; "uninstall"; "reg"; "unreg"):
//   --prefix DIR   the deliverables go to DIR/lib/quovanta
//                  (default ~/.local, or /usr/local with --system)
//   --system       installs for every user (root only; never asks for
//                  rights it does not have)
//   --lang N       the texts' language (2052 Chinese, else English;
//                  default: the system's)
//   --answer LIST  nobody is there to answer: the dialog starts by itself
//                  and the message boxes take these answers in order
//                  (ok, cancel, retry, yes, no, separated by commas),
//                  then their negative button
// The command word is the first word of the first argument that is not
// an option, cut at its first blank, white space trimmed (case-sensitive:
// "Install" is no command word).
//
// Places (per user / --system), the Linux form of the Windows folders:
//   install folder   <prefix>/lib/quovanta           (Program Files\Quovanta)
//   plug-in folder   ~/.mozilla/plugins              (AppData\Mozilla\plugins)
//                    / /usr/lib/mozilla/plugins
//   programs folder  $XDG_DATA_HOME/applications/Quovanta (the Programs menu)
//                    / <prefix>/share/applications/Quovanta
//   registry store   the user's / the system's (os/com/CQVRegistry.h)
//   trash            $XDG_DATA_HOME/Trash            (the recycle bin)
//                    / none: a system uninstall deletes its entries
// A folder that cannot be known (no home) is left empty; the step that
// needs it fails as the folder's failure.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "qvOsGuiDialog.h"

struct QVUpdateOptions {
    std::string prefix; // "" for the default
    bool system = false;
    uint32_t lang = 0; // 0: the system's
    bool answered = false;
    std::vector<QVOsMsgAnswer> answers;
    std::string word; // the command word ("install" when none was given)
};

// Reads the command line (argv[0] is the program). False with why set for
// an unknown option, a missing or bad value.
bool qvUpdateParseArgs(int argc, const char* const* argv, QVUpdateOptions& options,
                       std::string& why);
// The command word of a command-line text: its first blank-delimited word,
// trimmed; "install" when that is empty.
std::string qvUpdateCommandWord(const std::string& text);

struct QVUpdateLayout {
    std::string home; // the user's home ("" when none): never the installer's own
    std::string installDir;
    std::string exePath; // the running installer
    std::string pluginDir;
    std::string programsDir;
    std::string registryPath;
    std::string trashDir;
    // The options the uninstall shortcuts hand on (--prefix, --system,
    // --lang), so that the installer they start finds the same places.
    std::vector<std::string> shortcutArgs;
};

// The places for these options, from the environment (HOME, XDG_DATA_HOME,
// XDG_CONFIG_HOME) and the running program's path. A system layout takes
// nothing from the environment: its home is this user's (root's) from the
// password database, and it has no trash (its entries are deleted).
QVUpdateLayout qvUpdateMakeLayout(const QVUpdateOptions& options);
// Before a system run: what the caller's environment names as places goes
// (every XDG_ variable, TMPDIR), HOME becomes this user's home from the
// password database and XDG_CONFIG_HOME /etc, so that nothing the run or
// the control it loads writes (the registry store, the components'
// mutexes) lands in a place the caller chose. False when it cannot.
bool qvUpdateSystemEnvironment();

// The deliverables and the installer's own files in the install folder:
// the control, the plug-in, the network check the control loads from its
// own folder, and the installer.
constexpr const char* QV_UPDATE_ATX_FILE = "libqvATX.so";
constexpr const char* QV_UPDATE_NPP_FILE = "libnpqvnpp.so";
constexpr const char* QV_UPDATE_SENSAPI_FILE = "libqvsensapi.so";
constexpr const char* QV_UPDATE_EXE_FILE = "qvupdate";
// What an install copies from the installer's own folder, in this order.
constexpr const char* QV_UPDATE_DELIVERABLES[] = {QV_UPDATE_ATX_FILE, QV_UPDATE_NPP_FILE,
                                                  QV_UPDATE_SENSAPI_FILE, QV_UPDATE_EXE_FILE};
constexpr const char* QV_UPDATE_MANIFEST_FILE = "manifest";
// The modes everything installed is written with, whatever the package
// copy's: the programs and libraries, and the desktop entries and the
// manifest. Never set-id, sticky, or writable by the group or others.
constexpr unsigned QV_UPDATE_PROGRAM_MODE = 0755;
constexpr unsigned QV_UPDATE_DATA_MODE = 0644;
// The install folder's uninstall shortcut ("\Uninstall.lnk").
constexpr const char* QV_UPDATE_INSTALL_LINK = "Uninstall.desktop";
