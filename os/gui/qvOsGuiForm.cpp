// Forms: the scripted and the zenity provider (see qvOsGuiForm.h).
#include "qvOsGuiForm.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "qvOsDebug.h"
#include "qvOsGui.h"
#include "qvOsGuiDialog.h"

extern char** environ;

namespace {

// zenity separates the fields' texts with this; a one-line field cannot
// hold it.
constexpr char kSeparator = '\x1f';
constexpr size_t kMaxOutput = 65536;

struct FormScript {
    QVOsFormAnswer answer;
    std::vector<std::pair<uint32_t, std::string>> edits;
};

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

std::string FindProgram(const char* name)
{
    const char* path = getenv("PATH");
    const std::string list = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= list.size();) {
        const size_t end = list.find(':', start);
        const std::string dir = list.substr(start, end == std::string::npos ? end : end - start);
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return "";
}

// Runs the program and reads its standard output; its exit status, or -1
// when it did not start or did not end normally.
int Run(const std::string& program, const std::vector<std::string>& args, std::string& out)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return -1;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n > 0 && out.size() < kMaxOutput)
            out.append(buf, size_t(n));
        else if (n == 0 || (n < 0 && errno != EINTR))
            break;
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

QVOsFormAnswer Zenity(const QVOsForm& form, std::vector<std::string>& values)
{
    if (qvOsGuiCurrent() != QVOsGuiBackend::X11) {
        qvOsDebugWrite("qvOsGuiForm: no display, cancelled\n");
        return QVOsFormAnswer::Cancel;
    }
    const std::string program = FindProgram("zenity");
    if (program.empty()) {
        qvOsDebugWrite("qvOsGuiForm: zenity is not installed, cancelled\n");
        return QVOsFormAnswer::Cancel;
    }
    std::string out;
    const int status = Run(program, qvOsGuiZenityFormArgs(form), out);
    return qvOsGuiZenityFormAnswer(form, status, out, values);
}

QVOsFormAnswer Scripted(const QVOsForm& form, std::vector<std::string>& values)
{
    FormState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.requests.push_back(form);
    if (s.answers.empty())
        return QVOsFormAnswer::Cancel;
    const FormScript script = s.answers.front();
    s.answers.pop_front();
    if (script.answer != QVOsFormAnswer::Ok)
        return script.answer;
    for (const QVOsFormField& field : form.fields)
        values.push_back(field.value);
    for (const auto& [index, text] : script.edits)
        if (index < values.size())
            values[index] = text;
    return QVOsFormAnswer::Ok;
}

} // namespace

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
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (status == 1 && !form.extraButton.empty() && text == form.extraButton)
        return QVOsFormAnswer::Extra;
    if (status != 0)
        return QVOsFormAnswer::Cancel;
    std::vector<std::string> typed;
    for (size_t start = 0;;) {
        const size_t end = text.find(kSeparator, start);
        typed.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (typed.size() != form.fields.size())
        return QVOsFormAnswer::Cancel; // not what this form prints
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
    return std::exchange(s.requests, {});
}
