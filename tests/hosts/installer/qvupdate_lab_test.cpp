// The installer program with the real deliverables (the build's package
// folder) on the test's own temporary home (tests/isolate.sh), as a user
// who never ran a page there: install and uninstall leave the home as it
// was (only the trashed shortcuts stay), make no ~/Documents and print no
// engine debug lines; in between, the installed control, created through
// the registry by qvatxhost in a network namespace of its own (root) with
// a pair of virtual ethernet links up, answers DetectNet with "1" and
// reports the network up: its network check's library was installed
// beside it. The page runs with a home of its own, so its sandbox stays
// out of the installer's.
//
// And a system install and uninstall run by root with a user's
// environment (HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR, ... as sudo -E keeps
// them) whose trash and runtime folder lead by links to folders outside
// them, from a package copy with odd modes (0777, set-user-id,
// set-group-id and group-writable): in a mount namespace whose /etc, /usr,
// /root, /home, /var, /tmp and the test's folder are overlays on a private
// tmpfs, so that every file the runs write shows in the overlays' upper
// folders. They write nothing but root's own components' mutexes, and the
// installed files have fixed modes; "reg" into a linked install folder
// exits 1.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "QVProgram.h"
#include "QVTestFiles.h"
#include "QVUpdateTestHome.h"

namespace {

constexpr int kWaitMs = 60000;

std::string Env(const char* name)
{
    const char* v = getenv(name);
    return v ? v : "";
}

// Runs a program without DISPLAY to its end: its exit code, its lines
// (standard output and error) in *out.
int RunToEnd(std::vector<std::string> argv, const std::string& outFile, std::string* out)
{
    argv.insert(argv.begin(), {"/usr/bin/env", "-u", "DISPLAY"});
    QVProgram p;
    if (!p.Start(argv, outFile))
        return -1;
    const int code = p.Wait(kWaitMs);
    *out = p.Output();
    return code;
}

// A line of the engine's debug output ("2026-12-16,14:20:11.670: ...").
bool HasDebugLine(const std::string& text)
{
    static const std::regex line(R"((^|\n)\d{4}-\d\d-\d\d,\d\d:\d\d:\d\d\.\d{3}: )");
    return std::regex_search(text, line);
}

TEST(InstallerLab, InstalledControlFindsItsNetworkCheckAndNothingIsLeft)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    const std::string root = Env("QV_TEST_ROOT");
    ASSERT_FALSE(root.empty()) << "runs under tests/isolate.sh";
    const std::string dir = qvTestTempDir("lab");
    const std::string home = Env("HOME");
    const std::string installDir = home + "/.local/lib/quovanta";
    const std::vector<std::string> aside = {"tmp", "runtime", "cache", "state", "data/Trash"};
    const QVUpdateTree before = qvUpdateTree(root, aside);

    std::string out;
    ASSERT_EQ(RunToEnd({std::string(QV_PACKAGE_DIR) + "/qvupdate", "--answer", "ok", "install"},
                       dir + "/install.out", &out),
              0)
        << out;
    EXPECT_FALSE(HasDebugLine(out)) << out;
    EXPECT_NE(access((installDir + "/libqvsensapi.so").c_str(), F_OK), -1);
    EXPECT_NE(access((home + "/Documents").c_str(), F_OK), 0);

    // The page: the installed control through the registry, in a namespace
    // whose only link up is a veth pair; its sandbox in a home of its own.
    const std::string pageHome = root + "/tmp/page";
    ASSERT_EQ(mkdir(pageHome.c_str(), 0700), 0);
    std::ofstream(dir + "/page.script") << "Load\nCreate\nSite page\nFunc ext i:0\n"
                                           "Put OnExtRequest f:ext\n"
                                           "Put Control \"Type=1;Update=0\"\n"
                                           "Put Local \"Addr=127.0.0.1:0\"\n"
                                           "Put Server \"Name=server;Addr=127.0.0.1:9\"\n"
                                           "Call Start i:0\nExpect i:1\n"
                                           "Call utilCmd s:DetectNet \"(Flag){1}\"\nExpect s:1\n"
                                           "Await ext 1 20000\nClose\nRelease\n";
    const std::string inNamespace =
        "mount --make-rprivate / && mount -t sysfs none /sys && ip link set lo up && "
        "ip link add card0 type veth peer name card1 && ip link set card0 up && "
        "ip link set card1 up && exec \"$0\" --gui headless \"$1\"";
    EXPECT_EQ(RunToEnd({"/usr/bin/env", "HOME=" + pageHome, "/usr/bin/unshare", "--net", "--mount",
                        "/bin/sh", "-c", inNamespace, QV_ATXHOST_BIN, dir + "/page.script"},
                       dir + "/page.out", &out),
              0)
        << out;
    EXPECT_NE(out.find("Load = 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("utilCmd = s:1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ext object= method=259 data=(Status){1} "), std::string::npos) << out;
    EXPECT_EQ(out.find("Load 'SENSAPI.DLL' failed!"), std::string::npos) << out;
    // The control's log opened with its first class object, in the page's
    // sandbox.
    EXPECT_NE(qvTestReadLogs(pageHome + "/Documents/Quovanta/ATXLog").find("ActiveX update time: "),
              std::string::npos);

    ASSERT_EQ(RunToEnd({installDir + "/qvupdate", "--answer", "ok", "uninstall"},
                       dir + "/uninstall.out", &out),
              0)
        << out;
    EXPECT_FALSE(HasDebugLine(out)) << out;
    EXPECT_EQ(qvUpdateTreeChanges(before, qvUpdateTree(root, aside)), std::vector<std::string>{});
}

// A system install, uninstall and refused "reg" in a mount namespace of
// overlays; each run's exit status ("=exit WORD N"), the installed files'
// modes ("=mode N NAME") and every file written ("=wrote PATH", under
// /mnt/<mount point with '/' as '_'>/up) are lines of the output.
const char* const kSystemRuns = R"SH(
mount --make-rprivate / && mount -t tmpfs qvsystem /mnt || exit 90
for p in /etc /usr /root /home /var /tmp "$QV_TEST_ROOT"; do
    [ -d "$p" ] || continue
    n=/mnt/$(printf %s "$p" | tr / _)
    mkdir -p "$n/up" "$n/work" || exit 91
    mount -t overlay overlay -o "lowerdir=$p,upperdir=$n/up,workdir=$n/work" "$p" || exit 92
done
installed=/usr/local/lib/quovanta
"$1/qvupdate" --system --answer ok install; echo "=exit install $?"
for f in "$installed"/* /usr/local/share/applications/Quovanta/*; do
    echo "=mode $(stat -c %a "$f") $(basename "$f")"
done
"$installed/qvupdate" --system --answer ok uninstall; echo "=exit uninstall $?"
find /mnt -name work -prune -o ! -type d -print | sed 's/^/=wrote /'
mkdir /mnt/elsewhere && ln -s /mnt/elsewhere "$installed" || exit 93
"$1/qvupdate" --system --answer ok reg; echo "=exit reg $?"
)SH";

TEST(InstallerLab, ASystemRunWritesOnlyItsOwnPlacesWhateverTheCallersEnvironment)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for --system and a mount namespace";
    ASSERT_FALSE(Env("QV_TEST_ROOT").empty()) << "runs under tests/isolate.sh";
    const std::string dir = qvTestTempDir("system");
    ASSERT_FALSE(dir.empty());
    // The package copy, with modes no installed file may keep.
    const std::string pkg = dir + "/pkg";
    ASSERT_EQ(mkdir(pkg.c_str(), 0755), 0);
    const std::pair<const char*, mode_t> modes[] = {{"qvupdate", 0777},
                                                    {"libqvATX.so", 04755},
                                                    {"libnpqvnpp.so", 02775},
                                                    {"libqvsensapi.so", 0777}};
    for (const auto& [name, mode] : modes) {
        std::ofstream(pkg + "/" + name, std::ios::binary)
            << qvTestReadFile(std::string(QV_PACKAGE_DIR) + "/" + name);
        ASSERT_EQ(chmod((pkg + "/" + name).c_str(), mode), 0) << name;
    }
    // The user's environment: the trash's folders and the runtime folder
    // are links to folders outside.
    const std::string user = dir + "/user";
    for (const char* folder : {"home", "config", "tmp", "data/Trash", "outside/info",
                               "outside/files", "outside/runtime"})
        ASSERT_EQ(qvTestShell("mkdir -p '" + user + "/" + folder + "' && echo ok"), "ok\n");
    for (const auto& [link, target] :
         {std::pair{"data/Trash/info", "outside/info"},
          std::pair{"data/Trash/files", "outside/files"}, std::pair{"runtime", "outside/runtime"}})
        ASSERT_EQ(symlink((user + "/" + target).c_str(), (user + "/" + link).c_str()), 0);

    std::string out;
    RunToEnd({"/usr/bin/env", "HOME=" + user + "/home", "XDG_DATA_HOME=" + user + "/data",
              "XDG_CONFIG_HOME=" + user + "/config", "XDG_RUNTIME_DIR=" + user + "/runtime",
              "TMPDIR=" + user + "/tmp", "/usr/bin/unshare", "--mount", "/bin/sh", "-c",
              kSystemRuns, "sh", pkg},
             dir + "/system.out", &out);
    std::set<std::string> exits, fileModes, wrote;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("=exit ", 0) == 0)
            exits.insert(line.substr(6));
        else if (line.rfind("=mode ", 0) == 0)
            fileModes.insert(line.substr(6));
        else if (line.rfind("=wrote ", 0) == 0)
            wrote.insert(line.substr(7));
    }
    EXPECT_EQ(exits, (std::set<std::string>{"install 0", "uninstall 0", "reg 1"})) << out;
    EXPECT_EQ(fileModes,
              (std::set<std::string>{"755 libqvATX.so", "755 libnpqvnpp.so", "755 libqvsensapi.so",
                                     "755 qvupdate", "644 Uninstall.desktop", "644 manifest"}))
        << out;
    // Only root's own mutexes of the in-use check stay (in /tmp).
    for (const std::string& path : wrote) {
        const bool mutex = path == "/mnt/_tmp/up/quovanta-0/_QV_ATX_RUNNING_" ||
            path == "/mnt/_tmp/up/quovanta-0/_QV_NPP_RUNNING_";
        EXPECT_TRUE(mutex) << "written: " << path << "\n" << out;
    }
}

} // namespace
