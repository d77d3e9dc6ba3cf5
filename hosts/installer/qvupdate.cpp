// qvupdate, the installer program: installs the browser control and the
// plug-in for this user (or, as root with --system, for every user),
// registers them, makes the uninstall shortcuts, refuses while a component
// is in use, and takes it all away again (QVUpdateLayout.h for the command
// line and the places).
//
// Exit status: 0 the command was done (an install or uninstall to its end,
// "reg" registered, "unreg" unregistered); 1 it was not (a step failed or
// refused, the dialog was left, or the box "Installing is not complete!"
// came); 2 the command line was refused; 3 another installer ran
// throughout the lock's 3 seconds.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "CQVSetup.h"
#include "CQVUpdateDlg.h"
#include "CQVUpdateViews.h"
#include "qvOsGui.h"
#include "qvOsProcess.h"
#include "qvUpdateTexts.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitNotDone = 1;
constexpr int kExitUsage = 2;
constexpr int kExitBusy = 3;

void Usage(const std::string& why)
{
    fprintf(stderr,
            "qvupdate: %s\n"
            "usage: qvupdate [--prefix DIR] [--system] [--lang N] [--answer LIST] "
            "[install|uninstall|reg|unreg]\n",
            why.c_str());
}

// The view: nobody there (--answer), a desktop (a display and zenity), or
// the terminal.
std::unique_ptr<IQVUpdateView> MakeView(const QVUpdateOptions& options)
{
    if (options.answered) {
        qvOsGuiDialogSetProvider(QVOsDialogProvider::Scripted);
        for (QVOsMsgAnswer answer : options.answers)
            qvOsGuiMsgBoxScript(answer);
        return std::make_unique<CQVUpdateViewTerminal>(stdout, nullptr, true);
    }
    const char* display = getenv("DISPLAY");
    const std::string zenity = qvOsFindProgram("zenity");
    if (display && *display && !zenity.empty() && qvOsGuiInit(QVOsGuiBackend::X11)) {
        qvOsGuiDialogSetProvider(QVOsDialogProvider::Zenity);
        return std::make_unique<CQVUpdateViewZenity>(zenity);
    }
    return std::make_unique<CQVUpdateViewTerminal>(stdout, stdin, false);
}

// The application: the whole run.
class CQVUpdateApp {
public:
    int InitInstance(int argc, char** argv);
};

int CQVUpdateApp::InitInstance(int argc, char** argv)
{
    QVUpdateOptions options;
    std::string why;
    if (!qvUpdateParseArgs(argc, argv, options, why)) {
        Usage(why);
        return kExitUsage;
    }
    if (options.system && geteuid() != 0) {
        fprintf(stderr,
                "qvupdate: --system installs for every user and needs root; it never "
                "asks for rights itself. Run it as root, or without --system to install "
                "for this user only.\n");
        return kExitUsage;
    }
    // A system run takes no place from the caller's environment (sudo -E,
    // su without "-"): root's home, the system store, root's mutexes.
    if (options.system && !qvUpdateSystemEnvironment()) {
        fprintf(stderr, "qvupdate: root's home cannot be found in the password database\n");
        return kExitUsage;
    }
    if (options.lang != 0)
        qvUpdateSetLang(options.lang);
    // A progress window that was closed must fail a write, not end us.
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<IQVUpdateView> view = MakeView(options);
    CQVSetup operation(qvUpdateMakeLayout(options), *view);
    CQVUpdateDlg dialog(*view);
    operation.SetDialog(&dialog);
    dialog.SetOperation(&operation);
    if (!operation.Lock())
        return kExitBusy;
    int status = kExitDone;
    if (!operation.Run(options.word)) {
        QVOsMsgBox box;
        box.caption = qvLoadText(QV_TEXT_TITLE);
        box.text = qvLoadText(QV_TEXT_NOT_COMPLETE);
        view->Box(box);
        status = kExitNotDone;
    } else {
        operation.SelfRemove();
        if (!operation.Completed())
            status = kExitNotDone;
    }
    operation.SetDialog(nullptr);
    dialog.SetOperation(nullptr);
    if (qvOsGuiCurrent() != QVOsGuiBackend::Auto)
        qvOsGuiShutdown();
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    CQVUpdateApp app;
    return app.InitInstance(argc, argv);
}
