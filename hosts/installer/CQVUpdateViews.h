// The installer's two views (IQVUpdateView.h).
//
// Terminal: the dialog as lines on standard output: the title, the status
// line with the bar's percentage ("[ 40%] Copying files . . ."), each
// message box ("[box] text"), each note ("[note] text") and the buttons
// asked for ("Install/Exit? ").
// A question is answered by a line on standard input: a button's text, its
// English word or that word's first letter, without regard to case; the
// end of input, or anything else, answers the negative button. With
// --answer nobody is there: the start button is pressed at once, and the
// boxes take the dialog provider's scripted answers (qvOsGuiMsgBoxScript).
//
// zenity: the start button is a zenity question (the start button's and
// the exit button's texts as its buttons), the running dialog a `zenity
// --progress` window fed with the status and the bar (its Cancel is the
// exit button, looked at between steps; when the steps are done it stays
// until the user closes it), and message boxes come from the dialog
// provider (zenity). Notes go to standard error ("qvupdate: text").
//
// Threads: the installer's only thread.
#pragma once
#include <cstdio>
#include <string>

#include "IQVUpdateView.h"
#include "qvOsProcess.h"

class CQVUpdateViewTerminal : public IQVUpdateView {
public:
    // Lines go to out, answers come from in (null: none); answered: the
    // --answer run.
    CQVUpdateViewTerminal(FILE* out, FILE* in, bool answered)
        : m_out(out), m_in(in), m_answered(answered)
    {
    }

    void Show(const CQVUpdateDlg& dlg) override;
    bool WaitStart(const CQVUpdateDlg& dlg) override;
    void Changed(const CQVUpdateDlg& dlg) override;
    bool ExitPressed() override { return false; }
    void WaitClose(const CQVUpdateDlg&) override { }
    void Hide(const CQVUpdateDlg&) override { }
    QVOsMsgAnswer Box(const QVOsMsgBox& box) override;
    void Note(const std::string& text) override { Line("[note] " + text); }

private:
    // One answer line ("" at the end of input).
    std::string ReadLine();
    void Line(const std::string& text);

    FILE* m_out;
    FILE* m_in;
    bool m_answered;
    std::string m_shown; // the last status line printed
};

class CQVUpdateViewZenity : public IQVUpdateView {
public:
    // zenity: the program's path.
    explicit CQVUpdateViewZenity(std::string zenity) : m_zenity(std::move(zenity)) { }

    void Show(const CQVUpdateDlg&) override { }
    bool WaitStart(const CQVUpdateDlg& dlg) override;
    void Changed(const CQVUpdateDlg& dlg) override;
    bool ExitPressed() override;
    void WaitClose(const CQVUpdateDlg& dlg) override;
    void Hide(const CQVUpdateDlg& dlg) override;
    QVOsMsgAnswer Box(const QVOsMsgBox& box) override;
    void Note(const std::string& text) override;

private:
    std::string m_zenity;
    CQVOsPipedChild m_progress;
    bool m_started = false;
};
