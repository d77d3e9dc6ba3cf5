// Dialogs of the window layer: open-file, save-file and folder dialogs,
// and message boxes (a caption, a text and OK, Yes/No or Retry/Cancel),
// answered by one of three providers, chosen once per process:
// - zenity: `zenity --file-selection`, `--info`, `--warning` or
//   `--question` started with an argument vector (no shell) while the X11
//   backend runs and zenity is installed; the chosen path is its standard
//   output, the button its exit status. Without a display or zenity a
//   dialog answers as cancelled (a message box with its negative button),
//   with a debug line saying why.
// - scripted: answers queued by a test, every request recorded.
// - none: every dialog answers as cancelled, every message box with its
//   negative button.
// Threads: any thread; a dialog blocks its caller until it is answered.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

enum class QVOsDialogProvider {
    Auto, // zenity when installed, else none
    Zenity,
    Scripted,
    None,
};

struct QVOsFileDlg {
    uint32_t mode = 0; // 0 open, 1 save, 2 folder
    std::string title; // "" leaves the provider's own
    std::string file;  // the initial file name (the file field)
    std::string path;  // the initial path it came from ("" for none)
    // Filters: a name and its patterns separated by ';' (zenity takes
    // them separated by blanks).
    std::vector<std::pair<std::string, std::string>> filters;
};

void qvOsGuiDialogSetProvider(QVOsDialogProvider provider);
QVOsDialogProvider qvOsGuiDialogProvider();
// Shows the dialog; true with the chosen path (never empty), false when
// cancelled or when no dialog can be shown.
bool qvOsGuiFileDialog(const QVOsFileDlg& dialog, std::string& chosen);

// The scripted provider: the answers the next dialogs give, oldest first
// (an empty path or chosen false answers as cancelled; with none queued a
// dialog is cancelled), and the requests made so far (taken).
void qvOsGuiDialogScript(bool chosen, const std::string& path);
std::vector<QVOsFileDlg> qvOsGuiDialogRequests();
// The zenity provider's argument vector for a dialog (without the program).
std::vector<std::string> qvOsGuiZenityArgs(const QVOsFileDlg& dialog);
// The environment entries zenity is started with (UTF-8 where the
// environment's locale is missing), for other zenity windows of a program.
std::vector<std::string> qvOsGuiZenityEnv();

// ---- Message boxes -------------------------------------------------------------
// The buttons of a box and the answers. The negative answer of a box (what
// a box that cannot be shown, or is closed, answers): Cancel for OK and
// Retry/Cancel boxes, No for Yes/No boxes.
enum class QVOsMsgButtons {
    Ok,
    YesNo,
    RetryCancel,
    AllowDeny, // a Yes/No box whose buttons say Allow and Deny (Yes, No)
};
enum class QVOsMsgIcon {
    Info,
    Question,
    Warning,
};
enum class QVOsMsgAnswer {
    Ok,
    Cancel,
    Yes,
    No,
    Retry,
};

struct QVOsMsgBox {
    std::string caption; // the window's title
    std::string text;    // shown as it is (no markup)
    QVOsMsgButtons buttons = QVOsMsgButtons::Ok;
    QVOsMsgIcon icon = QVOsMsgIcon::Info;
};

// Shows the box and answers the button chosen. *answered (when given) is
// true when the user chose a button or closed the box, false when no box
// could be shown (no provider, no zenity, zenity failed; a scripted box
// with no answer queued).
QVOsMsgAnswer qvOsGuiMessageBox(const QVOsMsgBox& box, bool* answered = nullptr);
// The answer of a box that is not answered.
QVOsMsgAnswer qvOsGuiMsgBoxNegative(QVOsMsgButtons buttons);

// The scripted provider: the answers the next boxes give, oldest first
// (with none queued a box answers its negative button; an answer that is
// not one of the box's buttons counts as its negative one), and the boxes
// shown so far (taken).
void qvOsGuiMsgBoxScript(QVOsMsgAnswer answer);
std::vector<QVOsMsgBox> qvOsGuiMsgBoxRequests();
// The zenity provider's argument vector for a box (without the program).
std::vector<std::string> qvOsGuiZenityMsgArgs(const QVOsMsgBox& box);
