/*
 * Turns the command line into the places an install uses. qvUpdateParseArgs fills the options, and
 * qvUpdateMakeLayout derives from them the folders, the registry path and the arguments that
 * shortcuts must repeat. A system run takes its home from the password database and ignores
 * XDG_DATA_HOME, which a user run follows. An install, plug-in, programs or trash folder that
 * cannot be determined stays empty. qvUpdateSystemEnvironment changes the environment of the whole
 * process, so it belongs before any code that reads those variables.
 */
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "CQVRegistry.h"
#include "QVUpdateLayout.h"
#include "qvOsFile.h"

namespace {

constexpr const char* kBlanks = " \t\r\n\v\f";

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos)
        return "";
    const size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

bool ParseAnswer(const std::string& word, QVOsMsgAnswer& answer)
{
    const struct {
        const char* word;
        QVOsMsgAnswer answer;
    } words[] = {{"ok", QVOsMsgAnswer::Ok},
                 {"cancel", QVOsMsgAnswer::Cancel},
                 {"retry", QVOsMsgAnswer::Retry},
                 {"yes", QVOsMsgAnswer::Yes},
                 {"no", QVOsMsgAnswer::No}};
    for (const auto& w : words) {
        if (word == w.word) {
            answer = w.answer;
            return true;
        }
    }
    return false;
}

bool ParseAnswers(const std::string& list, std::vector<QVOsMsgAnswer>& answers)
{
    size_t start = 0;
    // "yes, no" gives Yes and No, as blanks around a word are trimmed. An empty list is accepted,
    // and so is a comma at the end, but "ok,,no" fails on its empty word. Answers read before a
    // bad word stay in the vector.
    while (start < list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        QVOsMsgAnswer answer;
        if (!ParseAnswer(Trim(list.substr(start, end - start)), answer))
            return false;
        answers.push_back(answer);
        start = end + 1;
    }
    return true;
}

bool ParseLang(const std::string& text, uint32_t& lang)
{
    // At most nine digits, so the largest value, 999999999, fits into 32 bits. Signs and blanks
    // are refused, and 0 is too, because it stands for "no language given" in the options.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    lang = uint32_t(std::strtoul(text.c_str(), nullptr, 10));
    return lang != 0;
}

std::string Env(const char* name)
{
    const char* value = getenv(name);
    // A relative value is treated as if the variable were not set.
    return value && value[0] == '/' ? value : "";
}

// The home of the user this runs as, from the password database: a system
// run takes no place from the caller's environment.
std::string PasswdHome()
{
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 when it knows no limit. The entry's strings lie in this buffer, so the
    // folder is copied into the result before the buffer goes.
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    // A user without an entry is not an error to getpwuid_r: it returns 0 and leaves `found` null.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir || found->pw_dir[0] != '/')
        return "";
    return found->pw_dir;
}

std::string ExePath()
{
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    // readlink writes no terminating null, so the length has to come from its result.
    return std::string(buf, size_t(n));
}

} // namespace

std::string qvUpdateCommandWord(const std::string& text)
{
    const std::string trimmed = Trim(text);
    // "  remove now " gives "remove". Without a blank, find_first_of returns npos and substr takes
    // the whole text.
    const std::string word = Trim(trimmed.substr(0, trimmed.find_first_of(kBlanks)));
    return word.empty() ? "install" : word;
}

bool qvUpdateParseArgs(int argc, const char* const* argv, QVUpdateOptions& options,
                       std::string& why)
{
    bool haveWord = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool takesValue = arg == "--prefix" || arg == "--lang" || arg == "--answer";
        // Checked for all three options at once, so each argv[++i] below stays within argc.
        if (takesValue && i + 1 >= argc) {
            why = arg + " needs a value";
            return false;
        }
        if (arg == "--prefix") {
            options.prefix = argv[++i];
            if (options.prefix.empty() || options.prefix[0] != '/') {
                why = "--prefix needs an absolute folder";
                return false;
            }
            // "/opt//" becomes "/opt", while a lone "/" is kept.
            while (options.prefix.size() > 1 && options.prefix.back() == '/')
                options.prefix.pop_back();
        } else if (arg == "--system") {
            options.system = true;
        } else if (arg == "--lang") {
            if (!ParseLang(argv[++i], options.lang)) {
                why = "--lang needs a language number (2052 Chinese, 1033 English)";
                return false;
            }
        } else if (arg == "--answer") {
            // Kept apart from the list, so an empty --answer still counts as given.
            options.answered = true;
            if (!ParseAnswers(argv[++i], options.answers)) {
                why = "--answer takes ok, cancel, retry, yes or no, separated by commas";
                return false;
            }
        } else if (arg.rfind("--", 0) == 0) {
            why = "unknown option " + arg;
            return false;
        } else if (!haveWord) {
            // Only the first plain word is the command; later ones are ignored. An argument with a
            // single dash counts as a plain word.
            options.word = qvUpdateCommandWord(arg);
            haveWord = true;
        }
    }
    if (!haveWord)
        options.word = qvUpdateCommandWord("");
    return true;
}

QVUpdateLayout qvUpdateMakeLayout(const QVUpdateOptions& options)
{
    QVUpdateLayout layout;
    std::string home;
    if (options.system)
        home = PasswdHome();
    else if (!qvOsFolderHome(home))
        home.clear();
    layout.home = home;
    std::string prefix = options.prefix;
    if (prefix.empty())
        prefix = options.system ? "/usr/local" : (home.empty() ? "" : home + "/.local");
    // A prefix of "/" is dropped here, or the path would start with two slashes.
    if (!prefix.empty())
        layout.installDir = (prefix == "/" ? "" : prefix) + "/lib/quovanta";
    layout.exePath = ExePath();
    std::string dataHome = options.system ? "" : Env("XDG_DATA_HOME");
    if (dataHome.empty() && !home.empty() && !options.system)
        dataHome = home + "/.local/share";
    if (options.system) {
        // The plug-in folder does not follow --prefix, in a system run or a user run.
        layout.pluginDir = "/usr/lib/mozilla/plugins";
        layout.programsDir = (prefix == "/" ? "" : prefix) + "/share/applications/Quovanta";
        layout.registryPath = CQVRegistry::SystemPath();
    } else {
        if (!home.empty())
            layout.pluginDir = home + "/.mozilla/plugins";
        if (!dataHome.empty())
            layout.programsDir = dataHome + "/applications/Quovanta";
        layout.registryPath = CQVRegistry::UserPath();
    }
    // A system uninstall deletes its entries: they are nobody's to restore
    // from a user's trash.
    if (!dataHome.empty())
        layout.trashDir = dataHome + "/Trash";
    // Repeats only what the caller gave, not the default worked out above, so that a run from the
    // shortcut arrives at the same layout.
    if (!options.prefix.empty())
        layout.shortcutArgs.insert(layout.shortcutArgs.end(), {"--prefix", options.prefix});
    if (options.system)
        layout.shortcutArgs.push_back("--system");
    if (options.lang != 0)
        layout.shortcutArgs.insert(layout.shortcutArgs.end(),
                                   {"--lang", std::to_string(options.lang)});
    return layout;
}

bool qvUpdateSystemEnvironment()
{
    const std::string home = PasswdHome();
    // The names are collected first because unsetenv changes the environ array that the loop
    // walks.
    std::vector<std::string> names;
    for (char** at = environ; *at; ++at) {
        const std::string entry = *at;
        if (entry.rfind("XDG_", 0) == 0)
            names.push_back(entry.substr(0, entry.find('=')));
    }
    // This has to come before XDG_CONFIG_HOME is set below, or the new value would be removed with
    // the rest. A false return can leave the environment partly changed.
    for (const std::string& name : names)
        if (unsetenv(name.c_str()) != 0)
            return false;
    // The control registers itself into the store of $XDG_CONFIG_HOME: /etc
    // is the system store's folder.
    return !home.empty() && setenv("HOME", home.c_str(), 1) == 0 && unsetenv("TMPDIR") == 0 &&
        setenv("XDG_CONFIG_HOME", "/etc", 1) == 0;
}
