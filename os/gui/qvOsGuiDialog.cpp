// Dialogs and message boxes: the scripted and the zenity provider (see
// qvOsGuiDialog.h).
#include "qvOsGuiDialog.h"

#include "qvGuiZenity.h"

#include <clocale>
#include <deque>
#include <utility>

#include "qvOsDebug.h"
#include "qvOsGui.h"
#include "qvOsLocale.h"
#include "qvOsLock.h"
#include "qvOsProcess.h"

// The zenity program when a dialog can be shown, else "" after a debug
// line that says why (from the caller `who`).
std::string qvGuiZenityProgram(const char* who)
{
    // Both refusals return an empty string after their debug line, so callers test for empty and
    // need not know the cause.
    if (qvOsGuiCurrent() != QVOsGuiBackend::X11) {
        qvOsDebugWrite((std::string(who) + ": no display, cancelled").c_str());
        return "";
    }
    std::string program = qvOsFindProgram("zenity");
    if (program.empty())
        qvOsDebugWrite((std::string(who) + ": zenity is not installed, cancelled").c_str());
    return program;
}

// zenity reads its arguments in the locale's character set: when the
// environment names a locale the system does not have (LANG=zh_CN.UTF-8
// without it), it would fall back to ASCII and refuse our UTF-8 texts, so
// it gets UTF-8 then.
std::vector<std::string> qvGuiZenityEnv()
{
    // An empty name asks for the locale the environment describes, and null means it cannot be
    // built. The object is only a probe: it is freed at once and the process's own locale stays
    // unchanged.
    locale_t wanted = newlocale(LC_ALL_MASK, "", locale_t(0));
    if (wanted) {
        freelocale(wanted);
        return {};
    }
    return {"LC_ALL=C.UTF-8"};
}

namespace {

// One lock guards the provider choice and the scripted queues. File dialogs and message boxes have
// separate queues, so an answer scripted for one kind is never used up by the other.
struct DialogState {
    CQVMutex lock;
    QVOsDialogProvider provider QV_GUARDED_BY(lock) = QVOsDialogProvider::Auto;
    std::deque<std::pair<bool, std::string>> answers QV_GUARDED_BY(lock);
    std::vector<QVOsFileDlg> requests QV_GUARDED_BY(lock);
    std::deque<QVOsMsgAnswer> boxAnswers QV_GUARDED_BY(lock);
    std::vector<QVOsMsgBox> boxes QV_GUARDED_BY(lock);
};

DialogState& State()
{
    // Built at the first call, which C++ makes safe between threads, so it is ready even for a
    // caller that runs during static initialisation.
    static DialogState state;
    return state;
}

bool Zenity(const QVOsFileDlg& dialog, std::string& chosen)
{
    const std::string program = qvGuiZenityProgram("qvOsGuiFileDialog");
    if (program.empty())
        return false;
    std::string out;
    // A nonzero status covers both a cancelled dialog and a failed run; either way chosen keeps
    // its old value.
    if (qvOsRunForOutput(program, qvOsGuiZenityArgs(dialog), out, qvGuiZenityEnv()) != 0)
        return false;
    // The path arrives as a line of output, so "/tmp/a.txt\n" must become "/tmp/a.txt". Only the
    // end is trimmed; line breaks inside a name stay.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    if (out.empty())
        return false;
    chosen = out;
    return true;
}

} // namespace

// For the zenity windows of a program beside the provider's (qvOsGuiDialog.h).
std::vector<std::string> qvOsGuiZenityEnv()
{
    return qvGuiZenityEnv();
}

void qvOsGuiDialogSetProvider(QVOsDialogProvider provider)
{
    DialogState& s = State();
    CQVMutexGuard guard(s.lock);
    s.provider = provider;
}

QVOsDialogProvider qvOsGuiDialogProvider()
{
    DialogState& s = State();
    CQVMutexGuard guard(s.lock);
    return s.provider;
}

std::vector<std::string> qvOsGuiZenityArgs(const QVOsFileDlg& dialog)
{
    std::vector<std::string> args = {"--file-selection"};
    // Mode 0 adds no option, since opening a file is what zenity's file selection does by default.
    if (dialog.mode == 1)
        args.push_back("--save");
    if (dialog.mode == 2)
        args.push_back("--directory");
    if (!dialog.title.empty())
        args.push_back("--title=" + dialog.title);
    // zenity opens in the folder of the path it is given, else in its own.
    const std::string& initial = dialog.path.empty() ? dialog.file : dialog.path;
    // The path wins over the bare file name; with both empty the option is left out.
    if (!initial.empty())
        args.push_back("--filename=" + initial);
    for (const auto& [name, patterns] : dialog.filters) {
        // Works on a copy because the dialog is const. The filter "Images" with "*.png;*.jpg"
        // becomes "--file-filter=Images | *.png *.jpg".
        std::string spaced = patterns;
        for (char& c : spaced)
            if (c == ';')
                c = ' ';
        args.push_back("--file-filter=" + name + " | " + spaced);
    }
    return args;
}

bool qvOsGuiFileDialog(const QVOsFileDlg& dialog, std::string& chosen)
{
    DialogState& s = State();
    QVOsDialogProvider provider;
    {
        // The lock covers the provider choice and the scripted answer only. It is released before
        // zenity runs, since that blocks until the user answers and would hold up other threads'
        // dialogs and scripting.
        CQVMutexGuard guard(s.lock);
        provider = s.provider;
        if (provider == QVOsDialogProvider::Scripted) {
            // Recorded before an answer is looked for, so a request that finds the queue empty is
            // still reported.
            s.requests.push_back(dialog);
            if (s.answers.empty())
                return false;
            // This copies the pair; a reference to the front would dangle after pop_front.
            auto [ok, path] = s.answers.front();
            s.answers.pop_front();
            if (!ok || path.empty())
                return false;
            chosen = path;
            return true;
        }
    }
    if (provider == QVOsDialogProvider::None)
        return false;
    // Auto and Zenity both end here, as an absent zenity already answers as cancelled.
    return Zenity(dialog, chosen);
}

void qvOsGuiDialogScript(bool chosen, const std::string& path)
{
    DialogState& s = State();
    CQVMutexGuard guard(s.lock);
    s.answers.emplace_back(chosen, path);
}

std::vector<QVOsFileDlg> qvOsGuiDialogRequests()
{
    DialogState& s = State();
    CQVMutexGuard guard(s.lock);
    // Takes the list and leaves an empty one in a single step under the lock, so no request is
    // lost or reported twice.
    return std::exchange(s.requests, {});
}

// ---- Message boxes -------------------------------------------------------------

namespace {

bool IsButtonOf(QVOsMsgAnswer answer, QVOsMsgButtons buttons)
{
    // Cancel is accepted for an OK box too, because it is that box's negative answer.
    switch (buttons) {
    case QVOsMsgButtons::Ok:
        return answer == QVOsMsgAnswer::Ok || answer == QVOsMsgAnswer::Cancel;
    case QVOsMsgButtons::YesNo:
    case QVOsMsgButtons::AllowDeny:
        return answer == QVOsMsgAnswer::Yes || answer == QVOsMsgAnswer::No;
    case QVOsMsgButtons::RetryCancel:
        return answer == QVOsMsgAnswer::Retry || answer == QVOsMsgAnswer::Cancel;
    }
    return false;
}

QVOsMsgAnswer Positive(QVOsMsgButtons buttons)
{
    // Turns zenity's exit status 0 into the answer for this set of buttons, the counterpart of
    // qvOsGuiMsgBoxNegative.
    switch (buttons) {
    case QVOsMsgButtons::YesNo:
    case QVOsMsgButtons::AllowDeny:
        return QVOsMsgAnswer::Yes;
    case QVOsMsgButtons::RetryCancel:
        return QVOsMsgAnswer::Retry;
    case QVOsMsgButtons::Ok:
        break;
    }
    return QVOsMsgAnswer::Ok;
}

} // namespace

QVOsMsgAnswer qvOsGuiMsgBoxNegative(QVOsMsgButtons buttons)
{
    return buttons == QVOsMsgButtons::YesNo || buttons == QVOsMsgButtons::AllowDeny
        ? QVOsMsgAnswer::No
        : QVOsMsgAnswer::Cancel;
}

std::vector<std::string> qvOsGuiZenityMsgArgs(const QVOsMsgBox& box)
{
    const bool chinese = qvOsSystemLangId() == QV_OS_LANG_CHINESE;
    std::vector<std::string> args;
    // An OK box gets its icon from the kind of box, with anything but Warning shown as
    // information. The other boxes are questions and may get an icon option further down.
    if (box.buttons == QVOsMsgButtons::Ok)
        args.push_back(box.icon == QVOsMsgIcon::Warning ? "--warning" : "--info");
    else
        args.push_back("--question");
    // Option and value travel as one argument, so a caption or text that begins with dashes is not
    // taken for an option.
    args.push_back("--title=" + box.caption);
    args.push_back("--text=" + box.text);
    // The text may come from outside (an update list's version): never
    // read as markup.
    args.push_back("--no-markup");
    if (box.buttons == QVOsMsgButtons::YesNo) {
        args.push_back(chinese ? "--ok-label=是" : "--ok-label=Yes");
        args.push_back(chinese ? "--cancel-label=否" : "--cancel-label=No");
    } else if (box.buttons == QVOsMsgButtons::AllowDeny) {
        args.push_back(chinese ? "--ok-label=允许" : "--ok-label=Allow");
        args.push_back(chinese ? "--cancel-label=拒绝" : "--cancel-label=Deny");
    } else if (box.buttons == QVOsMsgButtons::RetryCancel) {
        args.push_back(chinese ? "--ok-label=重试" : "--ok-label=Retry");
        args.push_back(chinese ? "--cancel-label=取消" : "--cancel-label=Cancel");
    }
    // The Question icon adds nothing, as the question box already stands for it.
    if (box.buttons != QVOsMsgButtons::Ok) {
        if (box.icon == QVOsMsgIcon::Warning)
            args.push_back("--icon-name=dialog-warning");
        else if (box.icon == QVOsMsgIcon::Info)
            args.push_back("--icon-name=dialog-information");
    }
    return args;
}

QVOsMsgAnswer qvOsGuiMessageBox(const QVOsMsgBox& box, bool* answered)
{
    const QVOsMsgAnswer negative = qvOsGuiMsgBoxNegative(box.buttons);
    bool unused = false;
    // Bound to a local when the caller passes null, so the code below can write it without
    // testing. It starts false, which makes every early return report an unanswered box.
    bool& shown = answered ? *answered : unused;
    shown = false;
    DialogState& s = State();
    QVOsDialogProvider provider;
    {
        CQVMutexGuard guard(s.lock);
        provider = s.provider;
        if (provider == QVOsDialogProvider::Scripted) {
            s.boxes.push_back(box);
            if (s.boxAnswers.empty())
                return negative;
            const QVOsMsgAnswer answer = s.boxAnswers.front();
            s.boxAnswers.pop_front();
            shown = true;
            // An answer that does not fit still counts as answered: Retry queued for a Yes/No box
            // returns No with shown true.
            return IsButtonOf(answer, box.buttons) ? answer : negative;
        }
    }
    if (provider == QVOsDialogProvider::None)
        return negative;
    const std::string program = qvGuiZenityProgram("qvOsGuiMessageBox");
    if (program.empty())
        return negative;
    std::string out;
    // The answer comes from the exit status alone; the output is collected because the call asks
    // for it, and is not read.
    const int status = qvOsRunForOutput(program, qvOsGuiZenityMsgArgs(box), out, qvGuiZenityEnv());
    // zenity: 0 the positive button, 1 the negative one or the window
    // closed; anything else is a box that did not show.
    shown = status == 0 || status == 1;
    // For a Yes/No box status 0 gives Yes and status 1 gives No, both answered; status 5 also
    // gives No, but with shown false.
    return status == 0 ? Positive(box.buttons) : negative;
}

void qvOsGuiMsgBoxScript(QVOsMsgAnswer answer)
{
    DialogState& s = State();
    CQVMutexGuard guard(s.lock);
    // Stored unchecked, since the buttons are known only once a box takes the answer.
    s.boxAnswers.push_back(answer);
}

std::vector<QVOsMsgBox> qvOsGuiMsgBoxRequests()
{
    DialogState& s = State();
    CQVMutexGuard guard(s.lock);
    return std::exchange(s.boxes, {});
}
