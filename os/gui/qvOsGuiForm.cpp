// Forms: the scripted and the zenity provider (see qvOsGuiForm.h).
#include "qvOsGuiForm.h"

#include <deque>
#include <mutex>

#include "qvGuiZenity.h"
#include "qvOsGuiDialog.h"
#include "qvOsProcess.h"

namespace {

// zenity separates the fields' texts with this; a one-line field cannot
// hold it.
constexpr char kSeparator = '\x1f';

// Each edit pairs a field's index, counted from 0, with its new text.
struct FormScript {
    QVOsFormAnswer answer;
    std::vector<std::pair<uint32_t, std::string>> edits;
};

// The lock guards both lists, as forms may be shown from any thread while a test queues answers.
struct FormState {
    std::mutex lock;
    std::deque<FormScript> answers;
    std::vector<QVOsForm> requests;
};

FormState& State()
{
    static FormState state;
    return state;
}

// zenity puts the dialog's text through g_strcompress (backslash escapes)
// and then Pango markup.
std::string Markup(const std::string& text)
{
    // One pass over the input, so the ampersand of an added escape is not escaped again: R&D
    // becomes R&amp;D.
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool OnlyBlanks(const std::string& text)
{
    return text.find_first_not_of(" \t") == std::string::npos;
}

QVOsFormAnswer Zenity(const QVOsForm& form, std::vector<std::string>& values)
{
    const std::string program = qvGuiZenityProgram("qvOsGuiForm");
    if (program.empty())
        return QVOsFormAnswer::Cancel;
    std::string out;
    const int status =
        qvOsRunForOutput(program, qvOsGuiZenityFormArgs(form), out, qvGuiZenityEnv());
    return qvOsGuiZenityFormAnswer(form, status, out, values);
}

// Appends to values, so it relies on qvOsGuiForm having emptied it: the edits' indexes count from
// its start. The form is recorded even when no answer is queued.
QVOsFormAnswer Scripted(const QVOsForm& form, std::vector<std::string>& values)
{
    FormState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.requests.push_back(form);
    if (s.answers.empty())
        return QVOsFormAnswer::Cancel;
    // Copied, because pop_front destroys the queued entry.
    const FormScript script = s.answers.front();
    s.answers.pop_front();
    if (script.answer != QVOsFormAnswer::Ok)
        return script.answer;
    for (const QVOsFormField& field : form.fields)
        values.push_back(field.value);
    // Edits apply in order, so the last one for a field wins. An index past the fields is skipped:
    // with two fields, index 2 changes nothing.
    for (const auto& [index, text] : script.edits)
        if (index < values.size())
            values[index] = text;
    return QVOsFormAnswer::Ok;
}

} // namespace

// The fields are added in the form's order, and qvOsGuiZenityFormAnswer matches the printed texts
// to them by position, so both must keep that order.
std::vector<std::string> qvOsGuiZenityFormArgs(const QVOsForm& form)
{
    std::vector<std::string> args = {"--forms"};
    if (!form.title.empty())
        args.push_back("--title=" + form.title);
    std::string text = form.text;
    std::string held;
    for (const QVOsFormField& field : form.fields)
        if (!field.value.empty())
            held += "\n" + field.label + " " + (field.password ? "(set)" : field.value);
    // The held lines each begin with a line break, so they follow the hint directly. Text "Login"
    // and a field "User" holding "bob" give Login, an empty line, the hint, then "User bob".
    if (!held.empty()) {
        if (!text.empty())
            text += "\n\n";
        text += "Fields left empty keep their values; a blank clears one." + held;
    }
    if (!text.empty())
        args.push_back("--text=" + Markup(text));
    for (const QVOsFormField& field : form.fields)
        args.push_back((field.password ? "--add-password=" : "--add-entry=") + field.label);
    args.push_back(std::string("--separator=") + kSeparator);
    if (!form.extraButton.empty())
        args.push_back("--extra-button=" + form.extraButton);
    return args;
}

QVOsFormAnswer qvOsGuiZenityFormAnswer(const QVOsForm& form, int status, const std::string& out,
                                       std::vector<std::string>& values)
{
    std::string text = out;
    // zenity ends its output with a line break, which would otherwise stick to the last field's
    // text or spoil the comparison with the extra button's label.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    // The extra button exits with 1 just as Cancel does; only the printed label tells them apart.
    if (status == 1 && !form.extraButton.empty() && text == form.extraButton)
        return QVOsFormAnswer::Extra;
    if (status != 0)
        return QVOsFormAnswer::Cancel;
    std::vector<std::string> typed;
    // Empty pieces are kept, since they stand for fields left empty: "a", two separators and "b"
    // give three texts, the middle one empty. Empty output gives one empty text, which is right
    // for a form of one field.
    for (size_t start = 0;;) {
        const size_t end = text.find(kSeparator, start);
        typed.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (typed.size() != form.fields.size())
        return QVOsFormAnswer::Cancel; // not what this form prints
    // Blanks around other characters stay as typed; only a text made wholly of spaces and tabs
    // clears the field. The count check above keeps the index inside form.fields.
    for (size_t i = 0; i < typed.size(); ++i) {
        if (typed[i].empty())
            values.push_back(form.fields[i].value);
        else
            values.push_back(OnlyBlanks(typed[i]) ? "" : typed[i]);
    }
    return QVOsFormAnswer::Ok;
}

QVOsFormAnswer qvOsGuiForm(const QVOsForm& form, std::vector<std::string>& values)
{
    // Both providers append to values, so texts from an earlier form must go first.
    values.clear();
    switch (qvOsGuiDialogProvider()) {
    case QVOsDialogProvider::Scripted:
        return Scripted(form, values);
    case QVOsDialogProvider::None:
        return QVOsFormAnswer::Cancel;
    default:
        return Zenity(form, values);
    }
}

void qvOsGuiFormScript(QVOsFormAnswer answer,
                       const std::vector<std::pair<uint32_t, std::string>>& edits)
{
    FormState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.answers.push_back(FormScript{answer, edits});
}

std::vector<QVOsForm> qvOsGuiFormRequests()
{
    FormState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // The swap empties the record under the lock, so each form is handed out once.
    return std::exchange(s.requests, {});
}
