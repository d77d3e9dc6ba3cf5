/*
 * Shows the dialog model and collects the user's choices, once as plain lines on a stream and once
 * through zenity processes. The dialog calls WaitStart first, then Changed as steps report
 * progress, and Hide at the end. Both views work out the percentage from the model's range with
 * Percent, and the terminal matches typed answers against the same button table that supplies its
 * labels.
 */
#include "CQVUpdateViews.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "CQVUpdateDlg.h"
#include "qvUpdateTexts.h"

namespace {

struct Button {
    QVOsMsgAnswer answer;
    const char* english;
    const char* chinese;
};

constexpr Button kButtons[] = {
    {QVOsMsgAnswer::Ok, "OK", "确认"},       {QVOsMsgAnswer::Cancel, "Cancel", "取消"},
    {QVOsMsgAnswer::Retry, "Retry", "重试"}, {QVOsMsgAnswer::Yes, "Yes", "是"},
    {QVOsMsgAnswer::No, "No", "否"},
};

const Button& ButtonOf(QVOsMsgAnswer answer)
{
    for (const Button& b : kButtons)
        if (b.answer == answer)
            return b;
    // An answer missing from the table gets the OK entry, so callers always have a label to print.
    return kButtons[0];
}

std::string Label(QVOsMsgAnswer answer)
{
    const Button& b = ButtonOf(answer);
    return qvUpdateLang() == QV_UPDATE_LANG_CHINESE ? b.chinese : b.english;
}

std::vector<QVOsMsgAnswer> ButtonsOf(QVOsMsgButtons buttons)
{
    switch (buttons) {
    case QVOsMsgButtons::YesNo:
    case QVOsMsgButtons::AllowDeny:
        return {QVOsMsgAnswer::Yes, QVOsMsgAnswer::No};
    case QVOsMsgButtons::RetryCancel:
        return {QVOsMsgAnswer::Retry, QVOsMsgAnswer::Cancel};
    case QVOsMsgButtons::Ok:
        // Leaves the switch for the single OK button below, which also serves a value that matches
        // no case.
        break;
    }
    return {QVOsMsgAnswer::Ok};
}

std::string Lower(const std::string& text)
{
    std::string out = text;
    // tolower is defined only for EOF and unsigned char values, so a negative char, as in UTF-8
    // text, has to be cast first.
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Whether an answer line names a button: its shown text, its English word
// or that word's first letter.
bool Names(const std::string& line, const std::string& shown, const std::string& english)
{
    const std::string l = Lower(line);
    // An empty line names no button, which is how the end of input falls through to the negative
    // answer. The one-letter form works because the English words in each set of buttons start
    // with different letters.
    return !l.empty() &&
        (l == Lower(shown) || l == Lower(english) || (l.size() == 1 && l[0] == Lower(english)[0]));
}

int32_t Percent(const CQVUpdateDlg& dlg)
{
    const int32_t range = dlg.Upper() - dlg.Lower();
    // Turns the position back into a share of the range: 130 in 50 to 250 is 80 * 100 / 200 = 40.
    // An empty or reversed range gives 0 instead of a division by zero.
    return range > 0 ? (dlg.Position() - dlg.Lower()) * 100 / range : 0;
}

// "[ 40%] Copying files . . ."
std::string StatusLine(const CQVUpdateDlg& dlg)
{
    char head[16];
    snprintf(head, sizeof head, "[%3d%%] ", int(Percent(dlg)));
    return head + dlg.Status();
}

} // namespace

// ---- Terminal ----------------------------------------------------------------------

void CQVUpdateViewTerminal::Line(const std::string& text)
{
    fprintf(m_out, "%s\n", text.c_str());
    fflush(m_out);
}

std::string CQVUpdateViewTerminal::ReadLine()
{
    std::string line;
    if (!m_in)
        return line;
    int c;
    // c is an int so that EOF stays distinct from every byte value. The newline is consumed but
    // not kept, so an empty line and the end of input both come back as "".
    while ((c = fgetc(m_in)) != EOF && c != '\n')
        line += char(c);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

void CQVUpdateViewTerminal::Show(const CQVUpdateDlg& dlg)
{
    Line(dlg.Title());
    Line(dlg.Status());
    // Remembered in the form Changed compares, though printed without the percentage, so the
    // notification sent when the start button is pressed does not repeat the status.
    m_shown = StatusLine(dlg);
}

bool CQVUpdateViewTerminal::WaitStart(const CQVUpdateDlg& dlg)
{
    const bool install = dlg.StartText() == qvLoadText(QV_TEXT_INSTALL);
    fprintf(m_out, "%s/%s? ", dlg.StartText().c_str(), dlg.ExitText().c_str());
    if (m_answered) {
        // Echoes the start text after the prompt, as if it had been typed.
        Line(dlg.StartText());
        return true;
    }
    fflush(m_out);
    const std::string line = ReadLine();
    return Names(line, dlg.StartText(), install ? "Install" : "Uninstall");
}

void CQVUpdateViewTerminal::Changed(const CQVUpdateDlg& dlg)
{
    const std::string line = StatusLine(dlg);
    // Changes that leave the status and percentage alone, such as a new exit button text, print
    // nothing.
    if (line != m_shown)
        Line(line);
    m_shown = line;
}

QVOsMsgAnswer CQVUpdateViewTerminal::Box(const QVOsMsgBox& box)
{
    Line("[box] " + box.text);
    const std::vector<QVOsMsgAnswer> buttons = ButtonsOf(box.buttons);
    std::string prompt;
    for (QVOsMsgAnswer b : buttons)
        prompt += (prompt.empty() ? "" : "/") + Label(b);
    fprintf(m_out, "%s? ", prompt.c_str());
    // The negative button stands unless the typed line names one of the offered buttons. For a
    // Yes/No box "y" gives Yes, while "maybe" or an empty line gives the negative answer.
    QVOsMsgAnswer answer = qvOsGuiMsgBoxNegative(box.buttons);
    if (m_answered) {
        answer = qvOsGuiMessageBox(box);
    } else {
        fflush(m_out);
        const std::string line = ReadLine();
        for (QVOsMsgAnswer b : buttons)
            if (Names(line, Label(b), ButtonOf(b).english))
                answer = b;
    }
    Line(Label(answer));
    return answer;
}

// ---- zenity ------------------------------------------------------------------------

bool CQVUpdateViewZenity::WaitStart(const CQVUpdateDlg& dlg)
{
    std::string out;
    const std::vector<std::string> question = {
        "--question",
        "--title=" + dlg.Title(),
        "--text=" + dlg.Status(),
        "--no-markup",
        "--icon-name=system-software-install",
        "--ok-label=" + dlg.StartText(),
        "--cancel-label=" + dlg.ExitText(),
    };
    // Any exit code but 0 counts as the exit button, so a closed question or a failed run starts
    // no step.
    if (qvOsRunForOutput(m_zenity, question, out, qvOsGuiZenityEnv()) != 0)
        return false;
    const std::vector<std::string> progress = {
        "--progress",  "--title=" + dlg.Title(), "--text=" + dlg.Status(), "--percentage=0",
        "--width=480",
    };
    // The result is kept, not returned: if the progress window does not start, the steps still
    // run, Changed writes nothing, ExitPressed stays false and WaitClose returns at once.
    m_started = m_progress.Start(m_zenity, progress, qvOsGuiZenityEnv());
    return true;
}

void CQVUpdateViewZenity::Changed(const CQVUpdateDlg& dlg)
{
    if (!m_started)
        return;
    // The status line first ("#"), then the bar: zenity enables its OK
    // button at 100.
    m_progress.Write("# " + dlg.Status() + "\n" + std::to_string(Percent(dlg)) + "\n");
}

bool CQVUpdateViewZenity::ExitPressed()
{
    // The window's process ending is the only sign of a press, so this holds for Cancel and for a
    // closed window alike.
    return m_started && !m_progress.Running();
}

void CQVUpdateViewZenity::WaitClose(const CQVUpdateDlg&)
{
    if (m_started)
        m_progress.Wait();
}

void CQVUpdateViewZenity::Hide(const CQVUpdateDlg&)
{
    m_progress.Stop();
    m_started = false;
}

QVOsMsgAnswer CQVUpdateViewZenity::Box(const QVOsMsgBox& box)
{
    return qvOsGuiMessageBox(box);
}

void CQVUpdateViewZenity::Note(const std::string& text)
{
    fprintf(stderr, "qvupdate: %s\n", text.c_str());
}
