// File dialogs of the window layer: an open-file, save-file or folder
// dialog answered by one of three providers, chosen once per process:
// - zenity: `zenity --file-selection` started with an argument vector (no
//   shell) while the X11 backend runs and zenity is installed; the chosen
//   path is its standard output. Without a display or zenity the dialog
//   answers as cancelled, with a debug line saying why.
// - scripted: answers queued by a test, every request recorded.
// - none: every dialog answers as cancelled.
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
