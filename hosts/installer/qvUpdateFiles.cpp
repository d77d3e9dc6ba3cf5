/*
 * Replaces files and links by building the new one under a hidden temporary name in the
 * destination's own folder and renaming it into place. Writing and copying share one path:
 * OpenTemp makes the name, WriteAll puts the bytes in, and Finish sets the mode, syncs, closes and
 * renames. A step that fails once the temporary exists removes it and hands back the errno of the
 * failure, not of the cleanup. The trash move works on open folder descriptors instead, so the
 * folders it has checked are the ones it uses. The rest is string work on paths, escapes and
 * desktop entries that these steps build on.
 */
#include "qvUpdateFiles.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bounds the name search in qvUpdateTrash: the plain name, then the suffixes .2 to .1000.
constexpr int kMaxTrashNames = 1000;

bool IsFolder(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteAll(int fd, const char* data, size_t size)
{
    // write may take fewer bytes than offered. With 65536 to write and 40000 taken, the next round
    // offers the remaining 25536. Empty data succeeds without a call.
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as failure too, or the loop could repeat without progress.
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// A new temporary file beside path (".<name>.XXXXXX"); -1 when none can be
// made. `temp` gets its path.
int OpenTemp(const std::string& path, std::string& temp)
{
    // The temporary has to lie in the destination's folder, because rename cannot cross file
    // systems.
    temp = qvUpdateFolderOf(path) + "/." + qvUpdateNameOf(path) + ".XXXXXX";
    // mkostemp replaces the X's in the string itself, so temp holds the real name afterwards. The
    // file starts as 0600 and gets its final mode only in Finish.
    return mkostemp(temp.data(), O_CLOEXEC);
}

// Syncs, closes and renames the temporary file into place (removing it on
// failure, errno kept).
bool Finish(int fd, const std::string& temp, const std::string& path, mode_t mode)
{
    // fchmod sets the mode exactly, whatever the umask. The sync comes before the rename so that
    // the final name is not given to data that has yet to reach the disk.
    bool ok = fchmod(fd, mode) == 0 && fsync(fd) == 0;
    int error = ok ? 0 : errno;
    // close can still report a write error, which must stop the rename. An earlier error keeps
    // precedence.
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        errno = error;
    }
    return ok;
}

// A descriptor closed at the end of its scope (-1: none).
struct Fd {
    explicit Fd(int f) : fd(f) { }
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    // A copy would close the same number twice, and by then it could belong to another open file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int fd;
};

// Whether the open folder is a folder of the user this runs as.
bool IsOwnFolder(int fd)
{
    struct stat st;
    // Asks about the open descriptor, not a path, so the answer holds for the folder in hand even
    // if its name is replaced meanwhile.
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// The folder `name` in the open folder `at`, made (0700) when missing and
// opened without following a link; -1 when it is not a folder of this
// user's.
int OpenOwnFolder(int at, const std::string& name)
{
    // Taking a negative `at` lets qvUpdateTrash chain its opens and check the results once at the
    // end.
    if (at < 0 || name.empty() || name == "." || name == "..")
        return -1;
    // A name that already exists is no error here: the open and the owner check below judge what
    // it is.
    if (mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    const int fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && !IsOwnFolder(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Percent-encodes a path for a .trashinfo file (unreserved characters and
// '/' stay).
std::string Escaped(const std::string& path)
{
    std::string out;
    // The unsigned type keeps bytes above 127 positive for %02X: the two bytes of a UTF-8 e-acute
    // give "%C3%A9", and a space gives "%20".
    for (unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
        if (plain) {
            out += char(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// One argument of an Exec line: quoted, with the quoting rule's escapes,
// then the string value's own escape of the backslash; '%' doubled.
bool ExecArg(const std::string& arg, std::string& out)
{
    // Two passes: a$b becomes "a\$b" after quoting and "a\\$b" after the string escape, so a
    // single backslash in the argument ends up as four.
    std::string quoted = "\"";
    for (char c : arg) {
        // Refused while only `quoted` has been built, so `out` gets nothing of a bad argument.
        if (c == '\n' || c == '\r')
            return false;
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        // In an Exec line a single '%' starts a field code such as %f, so a literal one is written
        // twice.
        quoted += c == '%' ? "%%" : std::string(1, c);
    }
    quoted += '"';
    for (char c : quoted)
        out += c == '\\' ? "\\\\" : std::string(1, c);
    return true;
}

} // namespace

std::string qvUpdateEscape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool qvUpdateUnescape(const std::string& text, std::string& out)
{
    // `out` must not be the same string as `text`, which this would empty. After a false return it
    // holds what was decoded before the bad escape.
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Steps over the escaped character as well, so two backslashes followed by n give a
        // backslash and an n, not a line end. A lone backslash at the end is refused.
        if (++i >= text.size())
            return false;
        const char c = text[i];
        if (c == '\\')
            out += '\\';
        else if (c == 't')
            out += '\t';
        else if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else
            return false;
    }
    return true;
}

std::string qvUpdateFolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return "";
    // "/a" gives "/", not "", so a file directly under the root still has a folder; "/a/b" gives
    // "/a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string qvUpdateNameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string qvUpdateRealPath(const std::string& path)
{
    char buf[PATH_MAX];
    return !path.empty() && realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::vector<std::string> qvUpdateMissingFolders(const std::string& path)
{
    std::vector<std::string> missing;
    std::string at = path;
    while (!at.empty() && at != "/") {
        struct stat st;
        // lstat does not follow links, so a dangling link counts as present and ends the walk. For
        // /a/b/c with only /a present the result is /a/b, /a/b/c.
        if (lstat(at.c_str(), &st) == 0)
            break;
        missing.insert(missing.begin(), at);
        at = qvUpdateFolderOf(at);
    }
    return missing;
}

bool qvUpdateMakeFolders(const std::string& path, std::vector<std::string>& made)
{
    if (path.empty() || path[0] != '/')
        return false;
    for (const std::string& folder : qvUpdateMissingFolders(path)) {
        // A folder that someone else made in the meantime is accepted but left out of `made`, so a
        // caller that undoes the work removes only its own. On failure `made` keeps the folders
        // made so far.
        if (mkdir(folder.c_str(), 0755) == 0)
            made.push_back(folder);
        else if (errno != EEXIST)
            return false;
    }
    // EEXIST also comes from a plain file or a dangling link, so the end result is checked once
    // more.
    return IsFolder(path);
}

bool qvUpdateWriteFile(const std::string& path, const std::string& data, unsigned mode)
{
    std::string temp;
    const int fd = OpenTemp(path, temp);
    if (fd < 0)
        return false;
    if (!WriteAll(fd, data.data(), data.size())) {
        // close and unlink may change errno, so it is saved around them.
        const int error = errno;
        close(fd);
        unlink(temp.c_str());
        errno = error;
        return false;
    }
    return Finish(fd, temp, path, mode_t(mode));
}

bool qvUpdateCopyFile(const std::string& from, const std::string& to, unsigned mode)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st;
    // Checked on the open descriptor, so it is the file about to be read. Folders and devices are
    // refused with EINVAL.
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        errno = EINVAL;
        return false;
    }
    std::string temp;
    const int out = OpenTemp(to, temp);
    if (out < 0) {
        const int error = errno;
        close(in);
        errno = error;
        return false;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 is the end of the file, and only a negative count is a read error.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!WriteAll(out, buf, size_t(n))) {
            ok = false;
            break;
        }
    }
    const int error = errno;
    close(in);
    if (!ok) {
        close(out);
        unlink(temp.c_str());
        errno = error;
        return false;
    }
    // Finish takes over both the descriptor and the temporary name, so nothing is left to clean up
    // here.
    return Finish(out, temp, to, mode_t(mode));
}

bool qvUpdateMakeLink(const std::string& link, const std::string& target)
{
    // A free temporary name beside the link, then rename over what is there.
    for (int i = 0; i < 100; ++i) {
        // symlink cannot replace an existing name, hence the detour. The process id keeps parallel
        // runs apart, and the counter steps past names left behind.
        const std::string temp = qvUpdateFolderOf(link) + "/." + qvUpdateNameOf(link) + "." +
            std::to_string(getpid()) + "." + std::to_string(i);
        if (symlink(target.c_str(), temp.c_str()) != 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        // rename replaces the old link itself, not the file it points at.
        if (rename(temp.c_str(), link.c_str()) != 0) {
            const int error = errno;
            unlink(temp.c_str());
            errno = error;
            return false;
        }
        return true;
    }
    return false;
}

bool qvUpdateLinkPointsAt(const std::string& link, const std::string& target)
{
    char buf[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    // readlink cuts a long target without notice, so a full buffer counts as no match. The
    // comparison is by text: another spelling of the same file does not match.
    return n > 0 && size_t(n) < sizeof buf && std::string(buf, size_t(n)) == target;
}

bool qvUpdateDesktopEntry(const std::string& name, const std::string& comment,
                          const std::string& program, const std::vector<std::string>& args,
                          std::string& text)
{
    text.clear();
    std::string exec;
    if (!ExecArg(program, exec))
        return false;
    for (const std::string& arg : args) {
        exec += ' ';
        if (!ExecArg(arg, exec))
            return false;
    }
    // Name and comment are escaped so that a line end in them cannot start a new key. ExecArg has
    // already escaped `exec`, and doing it again would double its backslashes.
    text = "[Desktop Entry]\nType=Application\nName=" + qvUpdateEscape(name) +
        "\nComment=" + qvUpdateEscape(comment) + "\nExec=" + exec +
        "\nTerminal=false\nCategories=Utility;\n";
    return true;
}

bool qvUpdateTrash(const std::string& path, const std::string& trashDir, time_t now)
{
    if (trashDir.empty() || path.empty())
        return false;
    struct tm local;
    char date[32];
    if (!localtime_r(&now, &local) || !strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local))
        return false;
    // The folder that holds the trash may be reached through links (the
    // user's own data folder); the trash and its two folders never are.
    const Fd home(open(qvUpdateFolderOf(trashDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (home.fd < 0 || !IsOwnFolder(home.fd))
        return false;
    // When the trash cannot be opened, its -1 makes the next two opens fail as well.
    const Fd trash(OpenOwnFolder(home.fd, qvUpdateNameOf(trashDir)));
    const Fd files(OpenOwnFolder(trash.fd, "files"));
    const Fd info(OpenOwnFolder(trash.fd, "info"));
    const Fd from(open(qvUpdateFolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (files.fd < 0 || info.fd < 0 || from.fd < 0)
        return false;
    const std::string base = qvUpdateNameOf(path);
    // The path is percent-encoded, so a line end in a file name cannot add a line to the info
    // file.
    const std::string text =
        "[Trash Info]\nPath=" + Escaped(path) + "\nDeletionDate=" + date + "\n";
    for (int i = 1; i <= kMaxTrashNames; ++i) {
        // For a.desktop the names tried are a.desktop, a.desktop.2, a.desktop.3 and so on.
        const std::string name = i == 1 ? base : base + "." + std::to_string(i);
        const std::string infoName = name + ".trashinfo";
        // The info file is made first and exclusively: it claims the name.
        const int fd = openat(info.fd, infoName.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        const bool written = WriteAll(fd, text.data(), text.size());
        close(fd);
        // The file moves only once its info is completely written. Both names are relative to the
        // open folders, so a folder swapped by name has no effect.
        if (written && renameat(from.fd, base.c_str(), files.fd, name.c_str()) == 0)
            return true;
        // Gives the claimed name back, so no info file stays behind for a file that never moved.
        unlinkat(info.fd, infoName.c_str(), 0);
        return false;
    }
    return false;
}
