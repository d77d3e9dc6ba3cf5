// The installer's steps in-process, on a temporary home: install and
// uninstall with their status texts, percentages and buttons, the files,
// link, desktop entries, registry keys and manifest they write and remove,
// manifest lines that name what is not the installer's (kept and noted,
// the rest still removed), places an install refuses to write over (a
// linked install folder, the user's files, the user's plug-in), a second
// install over the first, the registration's failures (a control
// that refuses, has no export, does not load; a registry root that
// refuses; no plug-in folder), the in-use box with Retry and Cancel (a
// mutex held, a process that maps an installed library, a probe that
// fails), "reg" and "unreg" without a dialog ("reg" unregistering again
// when the control refuses), "unreg" without the control, the command
// words and the places a dialog may run from, the dialog's exit button
// between steps, the bar's range, the Chinese texts, and the lock on the
// install folder (whatever the runtime folder). The
// control is a stand-in library (qvFakeATX.cpp) whose exports answer what
// the test asks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "CQVRegistry.h"
#include "CQVSetup.h"
#include "CQVUpdateDlg.h"
#include "QVProgram.h"
#include "QVTestFiles.h"
#include "QVUpdateTestHome.h"
#include "qvOsNamedMutex.h"
#include "qvUpdateFiles.h"
#include "qvUpdateTexts.h"

namespace {

const std::string kHKLMKey = "HKEY_LOCAL_MACHINE\\Software\\MozillaPlugins\\@quovanta.net/quovanta";
const std::string kHKCUKey = "HKEY_CURRENT_USER\\Software\\MozillaPlugins\\@quovanta.net/quovanta";

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

bool MakeDirs(const std::string& path)
{
    std::vector<std::string> made;
    return qvUpdateMakeFolders(path, made);
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// One run of the installer: the operation, its dialog and a recording view.
struct Runner {
    QVRecordingView view;
    CQVSetup op;
    CQVUpdateDlg dlg;

    explicit Runner(const QVUpdateLayout& layout) : op(layout, view), dlg(view)
    {
        op.SetDialog(&dlg);
        dlg.SetOperation(&op);
    }
    int Run(const std::string& word) { return op.Run(word); }
};

class UpdateSteps : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(h.Make("upd"));
        pkg = h.root + "/pkg";
        ASSERT_EQ(mkdir(pkg.c_str(), 0755), 0);
        ASSERT_TRUE(qvUpdateCopyFile(QV_FAKE_ATX_LIB, pkg + "/libqvATX.so", 0755));
        ASSERT_TRUE(qvUpdateCopyFile(QV_FAKE_ATX_BARE_LIB, pkg + "/libnpqvnpp.so", 0755));
        ASSERT_TRUE(qvUpdateCopyFile(QV_FAKE_ATX_BARE_LIB, pkg + "/libqvsensapi.so", 0755));
        WriteFile(pkg + "/qvupdate", "installer 1");
        chmod((pkg + "/qvupdate").c_str(), 0755);
        atxLog = h.root + "/atx.log";
        setenv("QV_FAKE_ATX_LOG", atxLog.c_str(), 1);
        unsetenv("QV_FAKE_ATX_REGISTER");
        unsetenv("QV_FAKE_ATX_UNREGISTER");
        qvUpdateSetLang(1033);
    }
    void TearDown() override
    {
        qvRegSetFault(nullptr);
        unsetenv("QV_FAKE_ATX_REGISTER");
        unsetenv("QV_FAKE_ATX_UNREGISTER");
        unsetenv("QV_FAKE_ATX_LOG");
        qvUpdateSetLang(1033);
    }

    QVUpdateLayout FromPackage() const { return h.Layout(pkg + "/qvupdate"); }
    QVUpdateLayout FromInstall() const { return h.Layout(h.InstallDir() + "/qvupdate"); }
    // The home's tree without what the test itself keeps there.
    QVUpdateTree Tree() const { return qvUpdateTree(h.root, {"pkg", "atx.log", "data/Trash"}); }
    std::string Value(const std::string& key, const std::string& name) const
    {
        CQVRegTree tree;
        if (!CQVRegistry(h.Store()).Read(tree))
            return "(unreadable)";
        const QVRegValue* v = tree.Get(key, name);
        return v ? v->text : "(none)";
    }
    bool HasKey(const std::string& key) const
    {
        CQVRegTree tree;
        return CQVRegistry(h.Store()).Read(tree) && tree.HasKey(key);
    }
    void Install()
    {
        Runner r(FromPackage());
        ASSERT_EQ(r.Run("install"), 1);
        ASSERT_TRUE(r.op.Completed()) << ::testing::PrintToString(r.view.statuses);
    }

    QVUpdateTestHome h;
    std::string pkg;
    std::string atxLog;
};

TEST_F(UpdateSteps, InstallWritesEverythingWithItsStatusTexts)
{
    Runner r(FromPackage());
    ASSERT_EQ(r.Run("install"), 1);
    EXPECT_TRUE(r.op.Completed());
    // The dialog as it opened, each step's status and bar, and its end.
    EXPECT_EQ(r.view.title, "Quovanta client installer");
    EXPECT_EQ(r.view.startText, "Install");
    EXPECT_EQ(r.view.shown.status, "Please click 'Install' button to start install");
    EXPECT_EQ(r.view.shown.exitText, "Exit");
    EXPECT_TRUE(r.view.shown.startEnabled);
    ASSERT_FALSE(r.view.states.empty());
    EXPECT_FALSE(r.view.states.front().startEnabled);
    EXPECT_EQ(r.view.states.front().exitText, "Cancel");
    const std::vector<std::string> statuses = {
        "Checking if the components are running . . .@20", "Copying files . . .@40",
        "Registering plugin . . .@70", "Install success@100"};
    EXPECT_EQ(r.view.statuses, statuses);
    EXPECT_EQ(r.view.Last().exitText, "Exit");
    EXPECT_FALSE(r.view.Last().startEnabled);
    EXPECT_TRUE(r.view.boxes.empty());

    const std::string dir = h.InstallDir();
    for (const char* file : {"libqvATX.so", "libnpqvnpp.so", "libqvsensapi.so", "qvupdate"})
        EXPECT_EQ(qvTestReadFile(dir + "/" + file), qvTestReadFile(pkg + "/" + file)) << file;
    struct stat st;
    ASSERT_EQ(stat((dir + "/qvupdate").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(
        qvUpdateLinkPointsAt(h.home + "/.mozilla/plugins/libnpqvnpp.so", dir + "/libnpqvnpp.so"));
    const std::string exec = "Exec=\"" + dir + "/qvupdate\" \"uninstall\"\n";
    for (const std::string& entry :
         {dir + "/Uninstall.desktop", h.data + "/applications/Quovanta/Uninstall.desktop"}) {
        const std::string text = qvTestReadFile(entry);
        EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=Uninstall\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(exec), std::string::npos) << text;
    }
    for (const std::string& key : {kHKLMKey, kHKCUKey}) {
        EXPECT_EQ(Value(key, "Path"), dir + "/libnpqvnpp.so");
        EXPECT_EQ(Value(key, "Description"), "Quovanta Plugin");
        EXPECT_EQ(Value(key, "ProductName"), "Quovanta Plugin");
        EXPECT_EQ(Value(key, "GeckoVersion"), "1.9");
        EXPECT_EQ(Value(key, "Version"), "1.1.2.0");
        EXPECT_EQ(Value(key + "\\MimeTypes\\application/quovanta-plugin", "Description"),
                  "Quovanta-plugin");
    }
    EXPECT_EQ(qvTestReadFile(atxLog), "register\n");
    // Only an uninstall removes the installer.
    r.op.SelfRemove();
    EXPECT_TRUE(Exists(dir + "/qvupdate"));

    CQVUpdateManifest manifest;
    ASSERT_EQ(manifest.Load(dir + "/manifest"), QVManifestFile::Ours);
    EXPECT_EQ(manifest.Items("file").size(), 4u);
    EXPECT_EQ(manifest.Items("entry").size(), 2u);
    EXPECT_EQ(manifest.Items("key").size(), 2u);
    EXPECT_TRUE(manifest.Has("link", h.home + "/.mozilla/plugins/libnpqvnpp.so"));
    EXPECT_TRUE(manifest.Has("store", h.Store()));
    for (const std::string& made : {h.home + "/.local", dir, h.home + "/.mozilla/plugins",
                                    h.data + "/applications", h.config + "/quovanta"})
        EXPECT_TRUE(manifest.Has("dir", made)) << made;
}

TEST_F(UpdateSteps, UninstallRemovesWhatTheManifestListsThenItself)
{
    const QVUpdateTree before = Tree();
    Install();
    const std::string dir = h.InstallDir();
    Runner r(FromInstall());
    ASSERT_EQ(r.Run("uninstall"), 1);
    EXPECT_TRUE(r.op.Completed());
    EXPECT_EQ(r.view.startText, "Uninstall");
    EXPECT_EQ(r.view.shown.status, "Please click 'Uninstall' button to start uninstall");
    const std::vector<std::string> statuses = {
        "Checking if the components are running . . .@20", "Deleting plugin . . .@40",
        "Deleting files . . .@70", "The quovanta client removed from your computer@100"};
    EXPECT_EQ(r.view.statuses, statuses);
    EXPECT_TRUE(r.view.boxes.empty());
    // The steps leave the running installer; the self-removal takes it.
    EXPECT_TRUE(Exists(dir + "/qvupdate"));
    EXPECT_FALSE(Exists(dir + "/libqvATX.so"));
    EXPECT_FALSE(Exists(h.home + "/.mozilla/plugins/libnpqvnpp.so"));
    EXPECT_FALSE(HasKey(kHKLMKey));
    EXPECT_FALSE(HasKey(kHKCUKey));
    r.op.SelfRemove();
    EXPECT_EQ(qvUpdateTreeChanges(before, Tree()), std::vector<std::string>{});
    EXPECT_EQ(qvTestReadFile(atxLog), "register\nunregister\n");
    // Both shortcuts went to the trash, with their origin.
    const std::string trash = h.data + "/Trash";
    EXPECT_TRUE(Exists(trash + "/files/Uninstall.desktop"));
    EXPECT_TRUE(Exists(trash + "/files/Uninstall.desktop.2"));
    const std::string info = qvTestReadFile(trash + "/info/Uninstall.desktop.trashinfo");
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=/", 0), 0u) << info;
    EXPECT_NE(info.find("/Uninstall.desktop\nDeletionDate=20"), std::string::npos) << info;
}

// Lines added to the manifest after an install name what is not the
// installer's: the uninstall keeps all of it, notes each such line, and
// still removes everything of its own. In the lines, "~" is the home and
// "@" the test's folder.
TEST_F(UpdateSteps, UninstallRemovesOnlyItsOwnWhateverTheManifestSays)
{
    const struct {
        const char* name;
        std::vector<std::string> files;   // the user's, below the test's folder
        std::vector<std::string> folders; // the user's empty folders there
        std::vector<std::string> lines;
    } cases[] = {
        {"files of the user's",
         {"home/notes.txt", "home/notes2.txt", "outside/keep.txt", "home/libqvATX.so"},
         {},
         {"file\t~/notes.txt", "file\t~/.local/lib/quovanta/../../../notes2.txt",
          "file\t@/outside/keep.txt", "file\t~/libqvATX.so"}},
        {"entries, folders and stores not the installer's",
         {"home/Documents/mine/keep.txt", "home/.config/other/registry"},
         {"home/empty", "data/mine"},
         {"entry\t~/Documents/mine/keep.txt", "dir\t~/empty", "dir\t@/data/mine", "dir\t~",
          "store\t~/.config/other/registry"}},
        {"lines that do not read",
         {"home/relative/notes.txt"},
         {},
         {"file\trelative/notes.txt", "file\t/x\\q", "what\t~/notes.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const auto place = [&](std::string text) {
            for (const auto& [mark, path] : {std::pair<std::string, std::string>{"~", h.home},
                                             std::pair<std::string, std::string>{"@", h.root}}) {
                const size_t at = text.find("\t" + mark);
                if (at != std::string::npos)
                    text.replace(at + 1, 1, path);
            }
            return text;
        };
        for (const std::string& file : c.files) {
            ASSERT_TRUE(MakeDirs(qvUpdateFolderOf(h.root + "/" + file)));
            WriteFile(h.root + "/" + file, "the user's own");
        }
        for (const std::string& folder : c.folders)
            ASSERT_TRUE(MakeDirs(h.root + "/" + folder));
        const QVUpdateTree before = Tree();
        Install();
        {
            std::ofstream manifest(h.InstallDir() + "/manifest", std::ios::app);
            for (const std::string& line : c.lines)
                manifest << place(line) << "\n";
        }
        Runner r(FromInstall());
        ASSERT_EQ(r.Run("uninstall"), 1);
        EXPECT_TRUE(r.op.Completed());
        r.op.SelfRemove();
        EXPECT_EQ(qvUpdateTreeChanges(before, Tree()), std::vector<std::string>{});
        ASSERT_EQ(r.view.notes.size(), c.lines.size()) << ::testing::PrintToString(r.view.notes);
        for (size_t i = 0; i < c.lines.size(); ++i) {
            const std::string line = place(c.lines[i]);
            const std::string path = line.substr(line.find('\t') + 1);
            EXPECT_NE(r.view.notes[i].find(qvUpdateEscape(path)), std::string::npos)
                << r.view.notes[i];
        }
    }
}

// What an install would write over, when it is not the installer's own:
// the install refuses with a box that names it, and writes nothing.
TEST_F(UpdateSteps, AnInstallNeverWritesOverWhatIsNotItsOwn)
{
    const auto link = [&] { return h.home + "/.mozilla/plugins/libnpqvnpp.so"; };
    const auto linkedFolder = [&] {
        ASSERT_TRUE(MakeDirs(h.home + "/work") && MakeDirs(h.home + "/.local/lib"));
        WriteFile(h.home + "/work/manifest", "the user's own");
        ASSERT_EQ(symlink((h.home + "/work").c_str(), h.InstallDir().c_str()), 0);
    };
    const struct {
        const char* name;
        std::function<void()> arrange;
        QVUpdateForeign kind;
        std::function<std::string()> place;
        const char* word = "install";
    } cases[] = {
        {"a linked install folder", linkedFolder, QVUpdateForeign::Folder,
         [&] { return h.InstallDir(); }},
        {"\"reg\" into a linked install folder", linkedFolder, QVUpdateForeign::Folder,
         [&] { return h.InstallDir(); }, "reg"},
        {"a file at the install folder's place",
         [&] {
             ASSERT_TRUE(MakeDirs(h.home + "/.local/lib"));
             WriteFile(h.InstallDir(), "the user's own");
         },
         QVUpdateForeign::Folder, [&] { return h.InstallDir(); }},
        {"a user's file named manifest",
         [&] {
             ASSERT_TRUE(MakeDirs(h.InstallDir()));
             WriteFile(h.InstallDir() + "/manifest", "the user's own");
         },
         QVUpdateForeign::File, [&] { return h.InstallDir() + "/manifest"; }},
        {"a user's file named as a deliverable",
         [&] {
             ASSERT_TRUE(MakeDirs(h.InstallDir()));
             WriteFile(h.InstallDir() + "/libqvsensapi.so", "the user's own");
         },
         QVUpdateForeign::File, [&] { return h.InstallDir() + "/libqvsensapi.so"; }},
        {"a user's plug-in file",
         [&] {
             ASSERT_TRUE(MakeDirs(h.home + "/.mozilla/plugins"));
             WriteFile(link(), "the user's own");
         },
         QVUpdateForeign::Plugin, link},
        {"a link to another plug-in",
         [&] {
             ASSERT_TRUE(MakeDirs(h.home + "/.mozilla/plugins"));
             ASSERT_EQ(symlink("/usr/lib/other/libnpqvnpp.so", link().c_str()), 0);
         },
         QVUpdateForeign::Plugin, link},
        {"a link to the plug-in of another install",
         [&] {
             ASSERT_TRUE(MakeDirs(h.home + "/.mozilla/plugins"));
             ASSERT_EQ(symlink("/opt/old/lib/quovanta/libnpqvnpp.so", link().c_str()), 0);
         },
         QVUpdateForeign::Plugin, link},
        {"\"reg\" with a link to the plug-in of another install",
         [&] {
             ASSERT_TRUE(MakeDirs(h.home + "/.mozilla/plugins"));
             ASSERT_EQ(symlink("/opt/old/lib/quovanta/libnpqvnpp.so", link().c_str()), 0);
         },
         QVUpdateForeign::Plugin, link, "reg"},
        {"a linked programs folder",
         [&] {
             ASSERT_TRUE(MakeDirs(h.root + "/mine") && MakeDirs(h.data + "/applications"));
             ASSERT_EQ(
                 symlink((h.root + "/mine").c_str(), (h.data + "/applications/Quovanta").c_str()),
                 0);
         },
         QVUpdateForeign::ProgramsFolder, [&] { return h.data + "/applications/Quovanta"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange();
        const QVUpdateTree before = Tree();
        Runner r(FromPackage());
        ASSERT_EQ(r.Run(c.word), 1);
        EXPECT_FALSE(r.op.Completed());
        ASSERT_EQ(r.view.boxes.size(), 1u);
        EXPECT_EQ(r.view.boxes[0].text, qvUpdateForeignText(c.kind, c.place()));
        EXPECT_NE(r.view.boxes[0].text.find(c.place()), std::string::npos);
        if (std::string(c.word) == "install") {
            EXPECT_EQ(r.view.Last().status, "Copy files failed, installing can not complete!");
        }
        EXPECT_EQ(qvUpdateTreeChanges(before, Tree()), std::vector<std::string>{});
        EXPECT_EQ(qvTestReadFile(atxLog), "");
    }
}

TEST_F(UpdateSteps, ThePluginPlaceTakesOnlyTheInstallersLinks)
{
    const std::string link = h.home + "/.mozilla/plugins/libnpqvnpp.so";
    const std::string ours = h.InstallDir() + "/libnpqvnpp.so";
    // A link to this install folder's plug-in (left by an earlier install
    // there) is taken; links to any other plug-in are refused (above).
    ASSERT_TRUE(MakeDirs(h.home + "/.mozilla/plugins"));
    ASSERT_EQ(symlink(ours.c_str(), link.c_str()), 0);
    Install();
    EXPECT_TRUE(qvUpdateLinkPointsAt(link, ours));
    // The user's own file put there after the install: "reg" keeps it and
    // registers nothing; the uninstall keeps it too.
    unlink(link.c_str());
    WriteFile(link, "the user's own");
    {
        Runner r(FromInstall());
        EXPECT_EQ(r.Run("reg"), 1);
        ASSERT_EQ(r.view.boxes.size(), 1u);
        EXPECT_EQ(r.view.boxes[0].text, qvUpdateForeignText(QVUpdateForeign::Plugin, link));
        EXPECT_FALSE(HasKey(kHKCUKey));
    }
    Runner u(FromInstall());
    ASSERT_EQ(u.Run("uninstall"), 1);
    EXPECT_TRUE(u.op.Completed());
    u.op.SelfRemove();
    EXPECT_EQ(qvTestReadFile(link), "the user's own");
    EXPECT_FALSE(Exists(ours));
}

// A package copy with modes no installed file may keep: every deliverable
// is 0755, every entry and the manifest 0644, over a first install too.
TEST_F(UpdateSteps, InstalledFilesTakeFixedModesWhateverThePackages)
{
    const std::pair<const char*, mode_t> modes[] = {{"qvupdate", 0777},
                                                    {"libqvATX.so", 04755},
                                                    {"libnpqvnpp.so", 02775},
                                                    {"libqvsensapi.so", 01777}};
    const auto modeOf = [](const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0xFFFFu;
    };
    const mode_t mask = umask(0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first install" : "second install");
        for (const auto& [name, mode] : modes)
            ASSERT_EQ(chmod((pkg + "/" + name).c_str(), mode), 0) << name;
        Install();
        for (const auto& [name, mode] : modes)
            EXPECT_EQ(modeOf(h.InstallDir() + "/" + name), 0755u) << name;
        for (const std::string& file :
             {h.InstallDir() + "/Uninstall.desktop", h.InstallDir() + "/manifest",
              h.data + "/applications/Quovanta/Uninstall.desktop"})
            EXPECT_EQ(modeOf(file), 0644u) << file;
    }
    umask(mask);
}

// The trash is the user's: a trash folder or its files/ or info/ that is a
// link, or that belongs to another user (a root run with a user's data
// folder), takes nothing; the shortcuts are deleted instead, and nothing
// is written where the links lead.
TEST_F(UpdateSteps, TheTrashIsOpenedWithoutLinksAndOnlyTheUsersOwn)
{
    const auto linkTo = [&](const char* name, const char* target) {
        ASSERT_TRUE(MakeDirs(h.root + "/outside/" + target));
        ASSERT_EQ(
            symlink((h.root + "/outside/" + target).c_str(), (h.data + "/Trash/" + name).c_str()),
            0);
    };
    const struct {
        const char* name;
        std::function<void()> arrange;
        bool needsRoot = false;
    } cases[] = {
        {"files/ and info/ linked to outside folders",
         [&] {
             ASSERT_TRUE(MakeDirs(h.data + "/Trash"));
             linkTo("info", "cron.d");
             linkTo("files", "bin");
         }},
        {"the trash linked to an outside folder",
         [&] {
             ASSERT_TRUE(MakeDirs(h.root + "/outside/trash/files") &&
                         MakeDirs(h.root + "/outside/trash/info"));
             ASSERT_EQ(symlink((h.root + "/outside/trash").c_str(), (h.data + "/Trash").c_str()),
                       0);
         }},
        {"another user's trash",
         [&] {
             ASSERT_TRUE(MakeDirs(h.data + "/Trash/files") && MakeDirs(h.data + "/Trash/info"));
             for (const char* folder : {"/Trash", "/Trash/files", "/Trash/info"})
                 ASSERT_EQ(chown((h.data + folder).c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0)
            continue;
        SetUp();
        c.arrange();
        const QVUpdateTree before = Tree();
        const QVUpdateTree trash = qvUpdateTree(h.data + "/Trash");
        Install();
        const QVUpdateTree outside = qvUpdateTree(h.root + "/outside");
        Runner r(FromInstall());
        ASSERT_EQ(r.Run("uninstall"), 1);
        EXPECT_TRUE(r.op.Completed());
        r.op.SelfRemove();
        EXPECT_EQ(qvUpdateTreeChanges(before, Tree()), std::vector<std::string>{});
        EXPECT_EQ(qvUpdateTree(h.data + "/Trash").entries, trash.entries);
        EXPECT_EQ(qvUpdateTree(h.root + "/outside").entries, outside.entries);
    }
}

// The programs folder replaced by a link after the install: the user's
// file of the shortcut's name where it leads is kept, and noted.
TEST_F(UpdateSteps, AnUninstallKeepsWhatALinkedProgramsFolderHolds)
{
    Install();
    const std::string programs = h.data + "/applications/Quovanta";
    ASSERT_EQ(unlink((programs + "/Uninstall.desktop").c_str()), 0);
    ASSERT_EQ(rmdir(programs.c_str()), 0);
    ASSERT_TRUE(MakeDirs(h.root + "/mine"));
    WriteFile(h.root + "/mine/Uninstall.desktop", "the user's own");
    ASSERT_EQ(symlink((h.root + "/mine").c_str(), programs.c_str()), 0);
    Runner r(FromInstall());
    ASSERT_EQ(r.Run("uninstall"), 1);
    EXPECT_TRUE(r.op.Completed());
    r.op.SelfRemove();
    EXPECT_EQ(qvTestReadFile(h.root + "/mine/Uninstall.desktop"), "the user's own");
    EXPECT_FALSE(Exists(h.data + "/Trash/files/Uninstall.desktop.2"));
    EXPECT_FALSE(Exists(h.InstallDir()));
    ASSERT_EQ(r.view.notes.size(), 1u) << ::testing::PrintToString(r.view.notes);
    EXPECT_NE(r.view.notes[0].find(programs + "/Uninstall.desktop kept"), std::string::npos)
        << r.view.notes[0];
}

TEST_F(UpdateSteps, ASecondInstallOverwritesFilesAndLinks)
{
    Install();
    const std::string dir = h.InstallDir();
    WriteFile(pkg + "/qvupdate", "installer 2, longer");
    const std::string link = h.home + "/.mozilla/plugins/libnpqvnpp.so";
    const std::string entry = h.data + "/applications/Quovanta/Uninstall.desktop";
    WriteFile(entry, "changed");
    Install();
    EXPECT_EQ(qvTestReadFile(dir + "/qvupdate"), "installer 2, longer");
    EXPECT_TRUE(qvUpdateLinkPointsAt(link, dir + "/libnpqvnpp.so"));
    EXPECT_NE(qvTestReadFile(entry).find("[Desktop Entry]"), std::string::npos);
    CQVUpdateManifest manifest;
    ASSERT_EQ(manifest.Load(dir + "/manifest"), QVManifestFile::Ours);
    EXPECT_EQ(manifest.Items("file").size(), 4u);
    EXPECT_EQ(manifest.Items("link").size(), 1u);
    // A link to a plug-in that is gone is not the installer's.
    unlink(link.c_str());
    ASSERT_EQ(symlink("/nowhere", link.c_str()), 0);
    Runner r(FromPackage());
    ASSERT_EQ(r.Run("install"), 1);
    EXPECT_FALSE(r.op.Completed());
    EXPECT_EQ(qvTestReadFile(link), "");
    EXPECT_TRUE(qvUpdateLinkPointsAt(link, "/nowhere"));
    // No temporary file is left beside what was replaced.
    for (const std::string& line : qvUpdateTree(h.root).entries) {
        const std::string name = qvUpdateNameOf(line);
        EXPECT_TRUE(name[0] != '.' || name == ".local" || name == ".mozilla") << line;
    }
}

TEST_F(UpdateSteps, ARefusedRegistrationShowsItsResultAndWritesNoPluginKeys)
{
    setenv("QV_FAKE_ATX_REGISTER", "80004005", 1);
    Runner r(FromPackage());
    ASSERT_EQ(r.Run("install"), 1);
    EXPECT_FALSE(r.op.Completed());
    ASSERT_EQ(r.view.boxes.size(), 1u);
    EXPECT_EQ(r.view.boxes[0].text, "Register qvATX.ocx failed, hRes=0x80004005");
    EXPECT_EQ(r.view.boxes[0].buttons, QVOsMsgButtons::Ok);
    EXPECT_EQ(r.view.Last().status, "Register plugin failed, installing can not complete !");
    EXPECT_EQ(r.view.Last().position, 70);
    // A failure after the first step leaves the exit button at "Cancel".
    EXPECT_EQ(r.view.Last().exitText, "Cancel");
    EXPECT_FALSE(HasKey("HKEY_LOCAL_MACHINE\\Software\\MozillaPlugins"));
    EXPECT_FALSE(HasKey("HKEY_CURRENT_USER\\Software\\MozillaPlugins"));
    EXPECT_FALSE(Exists(h.home + "/.mozilla/plugins/libnpqvnpp.so"));
    // Not rolled back: the copied files stay.
    EXPECT_TRUE(Exists(h.InstallDir() + "/libqvATX.so"));
}

TEST_F(UpdateSteps, RegistrationFailures)
{
    const struct {
        const char* name;
        std::function<void(const std::string& pkg, QVUpdateLayout&)> arrange;
        const char* box; // "" for none
        bool hklm;       // the HKLM key is left
    } cases[] = {
        {"no export",
         [](const std::string& pkg, QVUpdateLayout&) {
             qvUpdateCopyFile(QV_FAKE_ATX_BARE_LIB, pkg + "/libqvATX.so", 0755);
         },
         "", false},
        {"not a library",
         [](const std::string& pkg, QVUpdateLayout&) { WriteFile(pkg + "/libqvATX.so", "text"); },
         "Load qvATX.ocx falied", false},
        {"HKCU refused",
         [](const std::string&, QVUpdateLayout&) {
             qvRegSetFault(
                 [](const std::string& path) { return path.rfind("HKEY_CURRENT_USER", 0) == 0; });
         },
         "Register NPAPI plugin failed", true},
        {"no plug-in folder", [](const std::string&, QVUpdateLayout& l) { l.pluginDir.clear(); },
         "Get APPDATA path failed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        QVUpdateLayout layout = FromPackage();
        c.arrange(pkg, layout);
        Runner r(layout);
        ASSERT_EQ(r.Run("install"), 1);
        EXPECT_FALSE(r.op.Completed());
        qvRegSetFault(nullptr);
        if (*c.box) {
            ASSERT_EQ(r.view.boxes.size(), 1u);
            EXPECT_EQ(r.view.boxes[0].text, c.box);
        } else {
            EXPECT_TRUE(r.view.boxes.empty());
        }
        EXPECT_EQ(r.view.Last().status, "Register plugin failed, installing can not complete !");
        EXPECT_EQ(HasKey(kHKLMKey), c.hklm);
        EXPECT_FALSE(HasKey(kHKCUKey));
    }
}

TEST_F(UpdateSteps, APluginFolderThatCannotBeMadeDoesNotStopTheInstall)
{
    WriteFile(h.home + "/.mozilla", "a file where the folder would be");
    Install();
    EXPECT_FALSE(Exists(h.home + "/.mozilla/plugins"));
    EXPECT_EQ(Value(kHKLMKey, "Path"), h.InstallDir() + "/libnpqvnpp.so");
}

TEST_F(UpdateSteps, AComponentInUseAsksRetryOrCancel)
{
    Install();
    const QVUpdateTree installed = Tree();
    CQVOsNamedMutex plugin;
    ASSERT_TRUE(plugin.Open("_QV_NPP_RUNNING_") && plugin.Hold());
    {
        Runner r(FromInstall());
        ASSERT_EQ(r.Run("uninstall"), 1);
        EXPECT_FALSE(r.op.Completed());
        ASSERT_EQ(r.view.boxes.size(), 1u);
        EXPECT_EQ(r.view.boxes[0].text, qvLoadText(QV_TEXT_IN_USE_UNINSTALL_BOX));
        EXPECT_EQ(r.view.boxes[0].buttons, QVOsMsgButtons::RetryCancel);
        EXPECT_EQ(r.view.Last().status, "Component is in use, uninstalling can not complete!");
        // A failure in the first step turns the exit button back to "Exit".
        EXPECT_EQ(r.view.Last().exitText, "Exit");
        // An uninstall that did not complete keeps the installer.
        r.op.SelfRemove();
        EXPECT_EQ(qvUpdateTreeChanges(installed, Tree()), std::vector<std::string>{});
    }
    // Retry once the browser has let go: the uninstall goes on.
    Runner r(FromInstall());
    r.view.answer = [&](const QVOsMsgBox&) {
        plugin.Close();
        return QVOsMsgAnswer::Retry;
    };
    ASSERT_EQ(r.Run("uninstall"), 1);
    EXPECT_TRUE(r.op.Completed());
    EXPECT_EQ(r.view.boxes.size(), 1u);

    // The control loaded somewhere stops an install the same way.
    CQVOsNamedMutex control;
    ASSERT_TRUE(control.Open("_QV_ATX_RUNNING_") && control.Hold());
    Runner i(FromPackage());
    ASSERT_EQ(i.Run("install"), 1);
    ASSERT_EQ(i.view.boxes.size(), 1u);
    EXPECT_EQ(i.view.boxes[0].text, qvLoadText(QV_TEXT_IN_USE_INSTALL_BOX));
    EXPECT_EQ(i.view.Last().status, "Component is in use, installing can not complete!");
}

TEST_F(UpdateSteps, AProcessThatMapsAnInstalledLibraryUsesIt)
{
    Install();
    // Another process maps the installed plug-in, without any mutex (a
    // browser with another runtime folder).
    QVProgram mapper;
    ASSERT_TRUE(mapper.Start({"/usr/bin/python3", "-c",
                              "import mmap, sys, time\n"
                              "f = open(sys.argv[1], 'rb')\n"
                              "m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)\n"
                              "print('mapped', flush=True)\n"
                              "time.sleep(60)\n",
                              h.InstallDir() + "/libnpqvnpp.so"},
                             h.root + "/mapper.out"));
    ASSERT_TRUE(qvTestWaitUntil([&] { return mapper.Output().find("mapped") != std::string::npos; },
                                20000, 10))
        << mapper.Output();
    Runner r(FromInstall());
    r.view.answer = [&](const QVOsMsgBox&) {
        mapper.Stop();
        return QVOsMsgAnswer::Retry;
    };
    ASSERT_EQ(r.Run("uninstall"), 1);
    EXPECT_EQ(r.view.boxes.size(), 1u);
    EXPECT_TRUE(r.op.Completed());
}

TEST_F(UpdateSteps, AProbeThatFailsCountsAsInUse)
{
    // The runtime folder's mutex folder is a file: no mutex can be probed.
    const std::string folder = std::string(getenv("XDG_RUNTIME_DIR")) + "/quovanta";
    const std::string aside = folder + ".aside";
    rename(folder.c_str(), aside.c_str());
    WriteFile(folder, "not a folder");
    Runner r(FromPackage());
    ASSERT_EQ(r.Run("install"), 1);
    unlink(folder.c_str());
    rename(aside.c_str(), folder.c_str());
    ASSERT_EQ(r.view.boxes.size(), 1u);
    EXPECT_EQ(r.view.boxes[0].buttons, QVOsMsgButtons::RetryCancel);
    EXPECT_FALSE(Exists(h.InstallDir()));
}

TEST_F(UpdateSteps, UnregWithoutTheControl)
{
    // Nothing installed: nothing changes, no box, no store made.
    const QVUpdateTree before = Tree();
    {
        Runner r(FromPackage());
        EXPECT_EQ(r.Run("unreg"), 1);
        EXPECT_TRUE(r.view.boxes.empty());
        EXPECT_EQ(qvUpdateTreeChanges(before, Tree()), std::vector<std::string>{});
    }
    // A partial install without the control: the plug-in's registration
    // still goes.
    Install();
    unlink((h.InstallDir() + "/libqvATX.so").c_str());
    Runner r(FromPackage());
    EXPECT_EQ(r.Run("unreg"), 1);
    EXPECT_TRUE(r.view.boxes.empty());
    EXPECT_FALSE(HasKey(kHKLMKey));
    EXPECT_FALSE(Exists(h.home + "/.mozilla/plugins/libnpqvnpp.so"));
    EXPECT_EQ(qvTestReadFile(atxLog), "register\n");
}

TEST_F(UpdateSteps, RegWithoutADialogUndoesAFailedRegistration)
{
    Install();
    const std::string link = h.home + "/.mozilla/plugins/libnpqvnpp.so";
    {
        Runner r(FromInstall());
        EXPECT_EQ(r.Run("unreg"), 1);
        EXPECT_TRUE(r.op.Completed());
        EXPECT_FALSE(HasKey(kHKCUKey));
        EXPECT_FALSE(Exists(link));
    }
    // "reg" registers both again, without a dialog.
    {
        Runner r(FromInstall());
        EXPECT_EQ(r.Run("reg"), 1);
        EXPECT_TRUE(r.op.Completed()); // the program exits 0
        EXPECT_TRUE(r.view.title.empty());
        EXPECT_TRUE(r.view.statuses.empty());
        EXPECT_TRUE(r.view.boxes.empty());
        EXPECT_EQ(Value(kHKCUKey, "Path"), h.InstallDir() + "/libnpqvnpp.so");
        EXPECT_TRUE(qvUpdateLinkPointsAt(link, h.InstallDir() + "/libnpqvnpp.so"));
    }
    // A control that refuses: its box, then everything is unregistered,
    // and the run still counts as done.
    setenv("QV_FAKE_ATX_REGISTER", "80004005", 1);
    Runner r(FromInstall());
    EXPECT_EQ(r.Run("reg"), 1);
    EXPECT_FALSE(r.op.Completed()); // the program exits 1
    ASSERT_EQ(r.view.boxes.size(), 1u);
    EXPECT_EQ(r.view.boxes[0].text, "Register qvATX.ocx failed, hRes=0x80004005");
    EXPECT_TRUE(r.view.title.empty());
    EXPECT_FALSE(HasKey(kHKLMKey));
    EXPECT_FALSE(HasKey(kHKCUKey));
    EXPECT_FALSE(Exists(link));
    EXPECT_EQ(qvTestReadFile(atxLog), "register\nunregister\nregister\nregister\nunregister\n");
    // A control that refuses its unregistration: "unreg" was not done.
    setenv("QV_FAKE_ATX_UNREGISTER", "80004005", 1);
    Runner u(FromInstall());
    EXPECT_EQ(u.Run("unreg"), 1);
    EXPECT_FALSE(u.op.Completed());
}

TEST_F(UpdateSteps, WordsAndWhereADialogMayRun)
{
    Runner outside(FromPackage());
    EXPECT_EQ(outside.Run("Install"), 0);
    EXPECT_EQ(outside.Run("uninstall"), 0); // not from the install folder
    EXPECT_EQ(outside.Run("install now"), 0);
    EXPECT_EQ(outside.op.OnStep(QV_UPDATE_MODE_INSTALL, 0), 0); // not its mode
    Install();
    Runner inside(FromInstall());
    EXPECT_EQ(inside.Run("install"), 0); // from the install folder
    EXPECT_TRUE(inside.view.title.empty());
    EXPECT_EQ(inside.op.OnStep(QV_UPDATE_MODE_INSTALL, 4), 0); // not a step of it

    const struct {
        const char* text;
        const char* word;
    } words[] = {{"", "install"},        {"  install  ", "install"}, {"uninstall now", "uninstall"},
                 {"Install", "Install"}, {"\treg\t", "reg"},         {" ", "install"}};
    for (const auto& w : words)
        EXPECT_EQ(qvUpdateCommandWord(w.text), w.word) << "'" << w.text << "'";
}

TEST_F(UpdateSteps, TheExitButtonBetweenStepsDetachesTheDialog)
{
    Runner r(FromPackage());
    r.view.exitPressed = [] { return true; };
    ASSERT_EQ(r.Run("install"), 1);
    EXPECT_FALSE(r.op.Completed());
    EXPECT_EQ(r.op.Dialog(), nullptr);
    EXPECT_TRUE(r.view.hidden);
    EXPECT_EQ(r.view.statuses,
              std::vector<std::string>{"Checking if the components are running . . .@20"});
    EXPECT_EQ(r.dlg.Queued(), 0u);
    EXPECT_FALSE(Exists(h.InstallDir()));
    // A step that still arrives finds no dialog and does nothing.
    EXPECT_EQ(r.op.PostStep(1), 0);
}

TEST_F(UpdateSteps, TheBarFollowsItsRange)
{
    QVRecordingView view;
    CQVUpdateDlg dlg(view);
    dlg.SetRange(100, 300);
    dlg.SetStatus("not modal", 50);
    EXPECT_EQ(dlg.Position(), 0);
    std::vector<int32_t> positions;
    view.start = false;
    view.onWaitStart = [&](const CQVUpdateDlg&) {
        dlg.SetStatus("a", 40);
        positions.push_back(dlg.Position());
        dlg.SetStatus("b", 0);
        positions.push_back(dlg.Position());
        dlg.SetStatus("c", 100);
        positions.push_back(dlg.Position());
    };
    dlg.SetTexts("Install", "start", 0);
    EXPECT_EQ(dlg.DoModal(), QV_IDCANCEL);
    EXPECT_EQ(positions, (std::vector<int32_t>{180, 180, 300}));
    EXPECT_EQ(dlg.Status(), "c");
    EXPECT_FALSE(dlg.IsModal());
}

TEST_F(UpdateSteps, ChineseTexts)
{
    qvUpdateSetLang(2052);
    {
        Runner r(FromPackage());
        ASSERT_EQ(r.Run("install"), 1);
        EXPECT_EQ(r.view.title, "Quovanta客户端安装程序");
        EXPECT_EQ(r.view.startText, "安装");
        EXPECT_EQ(r.view.shown.status, "请点击“安装”按钮开始安装");
        EXPECT_EQ(r.view.shown.exitText, "退出");
        EXPECT_EQ(r.view.states.front().exitText, "取消");
        EXPECT_EQ(r.view.statuses.back(), "安装成功。@100");
    }
    const std::string entry = h.data + "/applications/Quovanta/卸载.desktop";
    EXPECT_NE(qvTestReadFile(entry).find("Name=卸载\n"), std::string::npos);
    EXPECT_FALSE(Exists(h.data + "/applications/Quovanta/Uninstall.desktop"));
    EXPECT_EQ(qvUpdateRegisterFailedText(int32_t(0x80004005)),
              "注册qvATX.ocx失败, hRes=0x80004005");
    // Every text has its Chinese form.
    for (uint32_t i = 0; i < QV_TEXT_COUNT; ++i) {
        qvUpdateSetLang(2052);
        const std::string chinese = qvLoadText(i);
        qvUpdateSetLang(1033);
        EXPECT_FALSE(chinese.empty()) << i;
        EXPECT_NE(chinese, qvLoadText(i)) << i;
    }
    EXPECT_EQ(qvLoadText(QV_TEXT_COUNT), "");
    // The uninstall in Chinese removes the Chinese shortcut.
    qvUpdateSetLang(2052);
    Runner u(FromInstall());
    ASSERT_EQ(u.Run("uninstall"), 1);
    EXPECT_EQ(u.view.startText, "卸载");
    EXPECT_EQ(u.view.statuses.back(), "Quovanta客户端程序已经成功删除。@100");
    EXPECT_FALSE(Exists(entry));
}

TEST_F(UpdateSteps, TheLockIsTheInstallFoldersWhateverTheRuntimeFolder)
{
    const std::string runtime = getenv("XDG_RUNTIME_DIR");
    const std::string otherRuntime = h.root + "/runtime2";
    ASSERT_EQ(mkdir(otherRuntime.c_str(), 0700), 0);
    const QVUpdateTree before = Tree();
    QVRecordingView view;
    auto first = std::make_unique<CQVSetup>(FromPackage(), view);
    ASSERT_EQ(first->Lock(), 1);
    // A second installer into the same home, with a runtime folder of its
    // own, waits and ends.
    setenv("XDG_RUNTIME_DIR", otherRuntime.c_str(), 1);
    CQVSetup second(FromPackage(), view);
    second.SetLockWait(10);
    EXPECT_EQ(second.Lock(), 0);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // The folders made for the lock go with a run that installed nothing.
    first.reset();
    EXPECT_EQ(qvUpdateTreeChanges(before, Tree()), std::vector<std::string>{});
    EXPECT_EQ(second.Lock(), 1);
    second.Unlock();

    // A run that installs lists them as its own, so the uninstall takes them.
    {
        Runner r(FromPackage());
        ASSERT_EQ(r.op.Lock(), 1);
        ASSERT_EQ(r.Run("install"), 1);
        ASSERT_TRUE(r.op.Completed());
    }
    CQVUpdateManifest manifest;
    ASSERT_EQ(manifest.Load(h.InstallDir() + "/manifest"), QVManifestFile::Ours);
    for (const std::string& made : {h.home + "/.local", h.home + "/.local/lib", h.InstallDir()})
        EXPECT_TRUE(manifest.Has("dir", made)) << made;
    Runner u(FromInstall());
    ASSERT_EQ(u.op.Lock(), 1);
    ASSERT_EQ(u.Run("uninstall"), 1);
    u.op.SelfRemove();
    u.op.Unlock();
    EXPECT_EQ(qvUpdateTreeChanges(before, Tree()), std::vector<std::string>{});
}

TEST(UpdateFiles, CommandLine)
{
    const char* argv[] = {"qvupdate", "--answer", "retry, cancel", "--lang",
                          "2052",     "--prefix", "/opt/q/",       "uninstall"};
    QVUpdateOptions options;
    std::string why;
    ASSERT_TRUE(qvUpdateParseArgs(8, argv, options, why)) << why;
    EXPECT_TRUE(options.answered);
    EXPECT_EQ(options.answers,
              (std::vector<QVOsMsgAnswer>{QVOsMsgAnswer::Retry, QVOsMsgAnswer::Cancel}));
    EXPECT_EQ(options.lang, 2052u);
    EXPECT_EQ(options.prefix, "/opt/q");
    EXPECT_EQ(options.word, "uninstall");
    const QVUpdateLayout layout = qvUpdateMakeLayout(options);
    EXPECT_EQ(layout.installDir, "/opt/q/lib/quovanta");
    EXPECT_EQ(layout.shortcutArgs,
              (std::vector<std::string>{"--prefix", "/opt/q", "--lang", "2052"}));

    const std::vector<std::vector<const char*>> refused = {{"qvupdate", "--prefix", "relative"},
                                                           {"qvupdate", "--lang", "zh"},
                                                           {"qvupdate", "--answer", "maybe"},
                                                           {"qvupdate", "--force"},
                                                           {"qvupdate", "--lang"}};
    for (const auto& args : refused) {
        QVUpdateOptions o;
        EXPECT_FALSE(qvUpdateParseArgs(int(args.size()), args.data(), o, why)) << args[1];
    }
}

// A system layout takes nothing from the environment: a user's HOME and
// XDG_DATA_HOME (kept by sudo -E) name neither its home nor a trash.
TEST(UpdateFiles, ASystemLayoutTakesNoPlaceFromTheEnvironment)
{
    const std::string home = getenv("HOME"), data = getenv("XDG_DATA_HOME");
    setenv("HOME", "/home/someone", 1);
    setenv("XDG_DATA_HOME", "/home/someone/.local/share", 1);
    QVUpdateOptions options;
    options.system = true;
    options.prefix = "/opt/q";
    const QVUpdateLayout layout = qvUpdateMakeLayout(options);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    const passwd* user = getpwuid(geteuid());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(layout.home, user->pw_dir);
    EXPECT_EQ(layout.trashDir, "");
    EXPECT_EQ(layout.installDir, "/opt/q/lib/quovanta");
    EXPECT_EQ(layout.programsDir, "/opt/q/share/applications/Quovanta");
    EXPECT_EQ(layout.pluginDir, "/usr/lib/mozilla/plugins");
    EXPECT_EQ(layout.registryPath, CQVRegistry::SystemPath());
}

TEST(UpdateFiles, DesktopEntryQuotesItsExecLine)
{
    std::string text;
    ASSERT_TRUE(qvUpdateDesktopEntry("N", "C", "/a b/\"q\"$x\\y%z",
                                     {"uninstall", "--prefix", "/p`q"}, text));
    EXPECT_NE(
        text.find("\nExec=\"/a b/\\\\\"q\\\\\"\\\\$x\\\\\\\\y%%z\" \"uninstall\" \"--prefix\" "
                  "\"/p\\\\`q\"\n"),
        std::string::npos)
        << text;
    EXPECT_FALSE(qvUpdateDesktopEntry("N", "C", "/a\nb", {}, text));
}

TEST(UpdateFiles, ManifestRoundTrip)
{
    CQVUpdateManifest m;
    m.Add("file", "/a\tb/c\\d");
    m.Add("link", "/x/y\nz", "/t");
    m.Add("file", "/a\tb/c\\d");
    CQVUpdateManifest back;
    ASSERT_TRUE(back.Parse(m.Text()));
    ASSERT_EQ(back.All().size(), 2u);
    EXPECT_EQ(back.All()[0].path, "/a\tb/c\\d");
    EXPECT_EQ(back.All()[1].path, "/x/y\nz");
    EXPECT_EQ(back.All()[1].target, "/t");
    // A line that does not read is skipped alone: the lines around it count.
    const std::vector<std::string> bad = {"file /no-tab", "what\t/x",       "file\trelative",
                                          "file\t/x\\q",  "link\t/l\t/t\\", "key\t"};
    std::string text = m.Text(); // the header and two lines
    for (size_t i = 0; i < bad.size(); ++i)
        text += bad[i] + "\ndir\t/d" + std::to_string(i) + "\n";
    EXPECT_FALSE(back.Parse(text));
    EXPECT_EQ(back.All().size(), 2u + bad.size());
    ASSERT_EQ(back.Skipped().size(), bad.size());
    for (size_t i = 0; i < bad.size(); ++i) {
        EXPECT_EQ(back.Skipped()[i].line, 4 + 2 * i) << bad[i];
        EXPECT_EQ(back.Skipped()[i].text, bad[i]);
        EXPECT_TRUE(back.Has("dir", "/d" + std::to_string(i)));
    }
}

} // namespace
