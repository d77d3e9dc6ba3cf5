// What the installer's tests share: a temporary home (its own home,
// configuration and data folders inside the test's folder), the file tree
// of a folder as a list to compare before and after, and a view of the
// dialog that records what it shows and answers as the test says.
//
// Threads: one thread uses an instance.
#pragma once
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "CQVUpdateDlg.h"
#include "IQVUpdateView.h"
#include "QVTestFiles.h"
#include "QVUpdateLayout.h"

// The file tree below root, one line per entry ("d path", "f path size",
// "l path -> target"), paths relative to root, sorted; entries whose
// relative path starts with one of `skip` (and what is below them) are set
// aside: listed in `aside` only.
struct QVUpdateTree {
    std::vector<std::string> entries;
    std::vector<std::string> aside;
};

inline QVUpdateTree qvUpdateTree(const std::string& root, const std::vector<std::string>& skip = {})
{
    QVUpdateTree tree;
    std::function<void(const std::string&)> walk = [&](const std::string& rel) {
        const std::string dir = rel.empty() ? root : root + "/" + rel;
        DIR* d = opendir(dir.c_str());
        if (!d)
            return;
        std::vector<std::string> names;
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
        for (const std::string& name : names) {
            const std::string path = rel.empty() ? name : rel + "/" + name;
            bool skipped = false;
            for (const std::string& s : skip)
                skipped = skipped || path == s || path.rfind(s + "/", 0) == 0;
            if (skipped) {
                tree.aside.push_back(path);
                continue;
            }
            struct stat st;
            const std::string full = root + "/" + path;
            if (lstat(full.c_str(), &st) != 0)
                continue;
            if (S_ISLNK(st.st_mode)) {
                char target[PATH_MAX];
                const ssize_t n = readlink(full.c_str(), target, sizeof target - 1);
                tree.entries.push_back("l " + path + " -> " +
                                       std::string(target, n > 0 ? size_t(n) : 0));
            } else if (S_ISDIR(st.st_mode)) {
                tree.entries.push_back("d " + path);
                walk(path);
            } else {
                tree.entries.push_back("f " + path + " " + std::to_string(st.st_size));
            }
        }
    };
    walk("");
    std::sort(tree.entries.begin(), tree.entries.end());
    return tree;
}

// What changed from one tree to the other: "- entry" for what went, "+
// entry" for what came, but not the folders that came only to hold what
// was set aside (the trash's parents).
inline std::vector<std::string> qvUpdateTreeChanges(const QVUpdateTree& before,
                                                    const QVUpdateTree& after)
{
    std::vector<std::string> changes;
    for (const std::string& e : before.entries)
        if (!std::binary_search(after.entries.begin(), after.entries.end(), e))
            changes.push_back("- " + e);
    for (const std::string& e : after.entries) {
        if (std::binary_search(before.entries.begin(), before.entries.end(), e))
            continue;
        bool parent = false;
        for (const std::string& a : after.aside)
            parent = parent || (e[0] == 'd' && a.rfind(e.substr(2) + "/", 0) == 0);
        if (!parent)
            changes.push_back("+ " + e);
    }
    return changes;
}

// A test's home: <root>/home, <root>/config, <root>/data, and the layout of
// a per-user install into it from the package folder `pkg`.
struct QVUpdateTestHome {
    std::string root;
    std::string home;
    std::string config;
    std::string data;

    bool Make(const char* prefix)
    {
        root = qvTestTempDir(prefix);
        home = root + "/home";
        config = root + "/config";
        data = root + "/data";
        return !root.empty() && mkdir(home.c_str(), 0700) == 0 &&
            mkdir(config.c_str(), 0700) == 0 && mkdir(data.c_str(), 0700) == 0;
    }
    QVUpdateLayout Layout(const std::string& exePath) const
    {
        QVUpdateLayout l;
        l.installDir = home + "/.local/lib/quovanta";
        l.exePath = exePath;
        l.pluginDir = home + "/.mozilla/plugins";
        l.programsDir = data + "/applications/Quovanta";
        l.registryPath = config + "/quovanta/registry";
        l.trashDir = data + "/Trash";
        return l;
    }
    std::string InstallDir() const { return home + "/.local/lib/quovanta"; }
    std::string Store() const { return config + "/quovanta/registry"; }
};

// The dialog's view in a test: the start button pressed or not, the exit
// button pressed when `exitPressed` says so, boxes answered by `answer`
// (their negative button without one); every shown status with the bar's
// position, the buttons' states and the boxes recorded.
class QVRecordingView : public IQVUpdateView {
public:
    struct State {
        std::string status;
        int32_t position;
        bool startEnabled;
        std::string exitText;
    };

    bool start = true;
    std::function<void(const CQVUpdateDlg&)> onWaitStart;
    std::function<bool()> exitPressed;
    std::function<QVOsMsgAnswer(const QVOsMsgBox&)> answer;

    State shown{}; // at Show: the dialog's first state
    std::string title;
    std::string startText;
    std::vector<State> states;         // each change
    std::vector<std::string> statuses; // "text@position" when either changed
    std::vector<QVOsMsgBox> boxes;
    std::vector<std::string> notes;
    bool hidden = false;

    void Show(const CQVUpdateDlg& dlg) override
    {
        shown = StateOf(dlg);
        title = dlg.Title();
        startText = dlg.StartText();
    }
    bool WaitStart(const CQVUpdateDlg& dlg) override
    {
        if (onWaitStart)
            onWaitStart(dlg);
        return start;
    }
    void Changed(const CQVUpdateDlg& dlg) override
    {
        const State s = StateOf(dlg);
        const State& last = states.empty() ? shown : states.back();
        if (s.status != last.status || s.position != last.position)
            statuses.push_back(s.status + "@" + std::to_string(s.position));
        states.push_back(s);
    }
    bool ExitPressed() override { return exitPressed && exitPressed(); }
    void WaitClose(const CQVUpdateDlg&) override { }
    void Hide(const CQVUpdateDlg&) override { hidden = true; }
    QVOsMsgAnswer Box(const QVOsMsgBox& box) override
    {
        boxes.push_back(box);
        return answer ? answer(box) : qvOsGuiMsgBoxNegative(box.buttons);
    }
    void Note(const std::string& text) override { notes.push_back(text); }

    const State& Last() const { return states.empty() ? shown : states.back(); }

private:
    static State StateOf(const CQVUpdateDlg& dlg)
    {
        return {dlg.Status(), dlg.Position(), dlg.StartEnabled(), dlg.ExitText()};
    }
};
