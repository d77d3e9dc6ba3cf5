// File dialogs: the scripted and the zenity provider (see qvOsGuiDialog.h).
#include "qvOsGuiDialog.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "qvOsDebug.h"
#include "qvOsGui.h"

extern char** environ;

namespace {

struct DialogState {
    std::mutex lock;
    QVOsDialogProvider provider = QVOsDialogProvider::Auto;
    std::deque<std::pair<bool, std::string>> answers;
    std::vector<QVOsFileDlg> requests;
};

DialogState& State()
{
    static DialogState state;
    return state;
}

// The first executable "zenity" on PATH, "" for none.
std::string FindZenity()
{
    const char* path = getenv("PATH");
    std::string list = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end = list.find(':', start);
        const std::string dir = list.substr(start, end == std::string::npos ? end : end - start);
        if (!dir.empty()) {
            const std::string candidate = dir + "/zenity";
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return "";
}

// Runs the program with the arguments; true with its standard output when
// it ended with status 0.
bool RunForOutput(const std::string& program, const std::vector<std::string>& args,
                  std::string& out)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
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
        return false;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n > 0 && out.size() < 65536)
            out.append(buf, size_t(n));
        else if (n == 0 || (n < 0 && errno != EINTR))
            break;
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Zenity(const QVOsFileDlg& dialog, std::string& chosen, bool quiet)
{
    if (qvOsGuiCurrent() != QVOsGuiBackend::X11) {
        if (!quiet)
            qvOsDebugWrite("qvOsGuiFileDialog: no display, cancelled");
        return false;
    }
    const std::string program = FindZenity();
    if (program.empty()) {
        if (!quiet)
            qvOsDebugWrite("qvOsGuiFileDialog: zenity is not installed, cancelled");
        return false;
    }
    std::string out;
    if (!RunForOutput(program, qvOsGuiZenityArgs(dialog), out))
        return false;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    if (out.empty())
        return false;
    chosen = out;
    return true;
}

} // namespace

void qvOsGuiDialogSetProvider(QVOsDialogProvider provider)
{
    DialogState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.provider = provider;
}

QVOsDialogProvider qvOsGuiDialogProvider()
{
    DialogState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.provider;
}

std::vector<std::string> qvOsGuiZenityArgs(const QVOsFileDlg& dialog)
{
    std::vector<std::string> args = {"--file-selection"};
    if (dialog.mode == 1)
        args.push_back("--save");
    if (dialog.mode == 2)
        args.push_back("--directory");
    if (!dialog.title.empty())
        args.push_back("--title=" + dialog.title);
    // zenity opens in the folder of the path it is given, else in its own.
    const std::string& initial = dialog.path.empty() ? dialog.file : dialog.path;
    if (!initial.empty())
        args.push_back("--filename=" + initial);
    for (const auto& [name, patterns] : dialog.filters) {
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
        std::lock_guard<std::mutex> guard(s.lock);
        provider = s.provider;
        if (provider == QVOsDialogProvider::Scripted) {
            s.requests.push_back(dialog);
            if (s.answers.empty())
                return false;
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
    return Zenity(dialog, chosen, false);
}

void qvOsGuiDialogScript(bool chosen, const std::string& path)
{
    DialogState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.answers.emplace_back(chosen, path);
}

std::vector<QVOsFileDlg> qvOsGuiDialogRequests()
{
    DialogState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return std::exchange(s.requests, {});
}
