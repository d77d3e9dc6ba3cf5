// How the installer's dialog reaches the user. The dialog itself
// (CQVUpdateDlg) is a model: a title, a status line, a progress bar, a start
// button and an exit button, changed by the steps. A view shows that model
// and brings back what the user does: the start button, the exit button,
// and the answers of message boxes.
//
// Views: zenity (a question for the start button, then `zenity --progress`
// fed with the status and the bar, message boxes through the dialog
// provider), terminal lines (CQVUpdateViewTerminal.h), and the tests' own.
//
// Threads: the installer's only thread calls every operation.
#pragma once
#include <string>

#include "qvOsGuiDialog.h"

class CQVUpdateDlg;

class IQVUpdateView {
public:
    virtual ~IQVUpdateView() = default;

    // The dialog opened with its first texts.
    virtual void Show(const CQVUpdateDlg& dlg) = 0;
    // Waits for a button: true for the start button, false for the exit
    // button or a closed dialog.
    virtual bool WaitStart(const CQVUpdateDlg& dlg) = 0;
    // A text, the bar or a button of the dialog changed.
    virtual void Changed(const CQVUpdateDlg& dlg) = 0;
    // Asked between two steps, without waiting: true when the user pressed
    // the exit button (or closed the dialog) meanwhile.
    virtual bool ExitPressed() = 0;
    // No step is left: waits until the user closes the dialog.
    virtual void WaitClose(const CQVUpdateDlg& dlg) = 0;
    // The dialog ended.
    virtual void Hide(const CQVUpdateDlg& dlg) = 0;
    // A modal message box: the button chosen.
    virtual QVOsMsgAnswer Box(const QVOsMsgBox& box) = 0;
    // A note of what the installer left alone and why (a manifest line it
    // skipped), for whoever reads its output; nothing to answer.
    virtual void Note(const std::string& text) = 0;
};
