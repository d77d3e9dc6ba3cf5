/*
 * Keeps a registry-like tree of keys and values in a text file and edits that file as a whole. A
 * CQVRegTree holds the data in memory under normalized, lower-cased paths and names, with the
 * spelling kept beside them for output; Dump writes the line format that Parse reads.
 * CQVRegistry::Edit takes a lock file, reads and parses the store, lets the callback change the
 * tree, then replaces the file by rename, so a failure before the rename leaves the old store in
 * place.
 */
#include "CQVRegistry.h"

#include "qvOsFile.h"
#include "qvOsLock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

CQVMutex g_faultLock;
// Runs with g_faultLock held, so it must not call qvRegSetFault or a tree method that goes through
// Touch: both take this lock again. An empty function refuses nothing.
std::function<bool(const std::string&)> g_fault QV_GUARDED_BY(g_faultLock);

bool Refused(const std::string& path)
{
    CQVMutexGuard guard(g_faultLock);
    return g_fault && g_fault(path);
}

// Keeps a text on one line and free of bare separators, so that Unescape can find the '=' that
// ends a name: "a=b" becomes "a\=b".
std::string Escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\':
        case '=':
        case '[':
        case ']':
            out += '\\';
            out += c;
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// A value's name as its line begins: "@" for the default value; a name
// that would read as the default value or as a comment ("@", "#...")
// starts with a backslash.
std::string NameText(const std::string& name)
{
    if (name.empty())
        return "@";
    const std::string text = Escape(name);
    return name == "@" || name[0] == '#' ? "\\" + text : text;
}

// Reads an escaped text from line[*pos] up to an unescaped `stop` (or the
// end when stop is 0). False for a dangling backslash or a missing stop.
bool Unescape(const std::string& line, size_t* pos, char stop, std::string* out)
{
    out->clear();
    while (*pos < line.size()) {
        const char c = line[(*pos)++];
        if (stop && c == stop)
            return true;
        if (c != '\\') {
            if (c == '=' || c == '[' || c == ']')
                return false; // must have been escaped
            *out += c;
            continue;
        }
        if (*pos >= line.size())
            return false;
        const char e = line[(*pos)++];
        *out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
    }
    // Running out of text is a success only when no stop was asked for; a value line without '='
    // fails here.
    return stop == 0;
}

// Makes the folder and its parents (mode 0700 for those made).
bool MakeFolders(const std::string& folder)
{
    if (folder.empty())
        return true;
    struct stat st;
    if (stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    // Parents are made first, by recursion: for "/a/b", "/a" and then "/a/b". A slash at position
    // 0 is the root, which ends the recursion.
    const size_t slash = folder.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolders(folder.substr(0, slash)))
        return false;
    // EEXIST covers another process making the folder between the stat and the mkdir.
    return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// Reads the store file; an absent file is the empty text.
bool ReadStore(const std::string& path, std::string* text)
{
    text->clear();
    if (!qvOsFileExists(path.c_str()))
        return true;
    // A failed read must not pass for an empty store, or Edit would write back a file holding only
    // its own change.
    return qvOsFileReadChunks(path.c_str(), 65536, [&](const void* data, size_t size) {
        text->append(static_cast<const char*>(data), size);
        return true;
    });
}

// Writes the store beside itself and renames it into place.
bool WriteStore(const std::string& path, const std::string& text)
{
    const std::string temp = path + ".new";
    // The temporary name is fixed, so two writers at once would spoil each other's file; Edit's
    // lock keeps them apart. O_TRUNC drops what an interrupted write left behind.
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The data is flushed before the rename, so that a crash does not leave the store's name on a
    // file whose contents never reached the disk.
    const bool ok = qvOsWriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
    // The close comes first in the condition so that the descriptor is closed on each path; the
    // rename runs only when writing, flushing and closing all succeeded.
    if (close(fd) != 0 || !ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

} // namespace

void qvRegSetFault(std::function<bool(const std::string& path)> fault)
{
    CQVMutexGuard guard(g_faultLock);
    g_fault = std::move(fault);
}

// Drops leading and trailing backslashes and joins repeated ones, so "\A\\B\" becomes "A\B". A
// path of backslashes alone becomes empty, which Touch refuses.
std::string qvRegNormal(const std::string& path)
{
    std::string out;
    for (char c : path) {
        if (c == '\\' && (out.empty() || out.back() == '\\'))
            continue;
        out += c;
    }
    if (!out.empty() && out.back() == '\\')
        out.pop_back();
    return out;
}

// Folds ASCII letters only, whatever the locale. The length stays the same, which SubKeys relies
// on.
std::string qvRegFold(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

// ---- CQVRegTree ------------------------------------------------------------------

bool CQVRegTree::Touch(const std::string& path) const
{
    // The editing methods call this before they change anything, so a refused path leaves the tree
    // as it was.
    const std::string normal = qvRegNormal(path);
    for (char c : normal)
        if (static_cast<unsigned char>(c) < 0x20)
            return false; // a key line holds the path as it is
    return !normal.empty() && !Refused(normal);
}

// Finds or makes the key and its parents: "A\B\C" adds "a", "a\b" and "a\b\c". A key that exists
// keeps its first spelling. The path must have passed Touch, since an empty one would make a key
// without a name.
CQVRegTree::Key& CQVRegTree::Ensure(const std::string& path)
{
    const std::string normal = qvRegNormal(path);
    // Parents first, as the registry creates them.
    for (size_t at = normal.find('\\'); at != std::string::npos; at = normal.find('\\', at + 1)) {
        const std::string parent = normal.substr(0, at);
        auto& key = m_keys[qvRegFold(parent)];
        if (key.path.empty())
            key.path = parent;
    }
    Key& key = m_keys[qvRegFold(normal)];
    if (key.path.empty())
        key.path = normal;
    return key;
}

bool CQVRegTree::CreateKey(const std::string& path)
{
    if (!Touch(path))
        return false;
    Ensure(path);
    return true;
}

bool CQVRegTree::SetString(const std::string& path, const std::string& name,
                           const std::string& text)
{
    if (!Touch(path))
        return false;
    Value& v = Ensure(path).values[qvRegFold(name)];
    // A later write in another case changes the value but keeps the name's first spelling.
    if (v.name.empty())
        v.name = name;
    v.value = QVRegValue{REG_SZ, text, 0};
    return true;
}

bool CQVRegTree::SetDword(const std::string& path, const std::string& name, uint32_t number)
{
    if (!Touch(path))
        return false;
    Value& v = Ensure(path).values[qvRegFold(name)];
    if (v.name.empty())
        v.name = name;
    v.value = QVRegValue{REG_DWORD, "", number};
    return true;
}

bool CQVRegTree::DeleteTree(const std::string& path)
{
    if (!Touch(path))
        return false;
    const std::string folded = qvRegFold(qvRegNormal(path));
    // The added backslash keeps siblings out: deleting "A\B" must not take "A\Bc".
    const std::string below = folded + "\\";
    // Scans the whole map because a subtree need not be contiguous in it: "a\b1" sorts between
    // "a\b" and "a\b\c", as '1' comes before the backslash.
    for (auto it = m_keys.begin(); it != m_keys.end();) {
        if (it->first == folded || it->first.compare(0, below.size(), below) == 0)
            it = m_keys.erase(it);
        else
            ++it;
    }
    return true;
}

bool CQVRegTree::DeleteValue(const std::string& path, const std::string& name)
{
    if (!Touch(path))
        return false;
    // Looks the key up without Ensure, so deleting from an absent key does not create it; that
    // still counts as success.
    auto it = m_keys.find(qvRegFold(qvRegNormal(path)));
    if (it != m_keys.end())
        it->second.values.erase(qvRegFold(name));
    return true;
}

bool CQVRegTree::HasKey(const std::string& path) const
{
    return m_keys.count(qvRegFold(qvRegNormal(path))) != 0;
}

// The pointer leads into the tree: it dies when the value or its key is deleted or a Parse
// succeeds, and a later Set of the same value changes what it shows.
const QVRegValue* CQVRegTree::Get(const std::string& path, const std::string& name) const
{
    auto key = m_keys.find(qvRegFold(qvRegNormal(path)));
    if (key == m_keys.end())
        return nullptr;
    auto value = key->second.values.find(qvRegFold(name));
    return value == key->second.values.end() ? nullptr : &value->second.value;
}

std::vector<std::string> CQVRegTree::SubKeys(const std::string& path) const
{
    // Only direct children match, those with no further backslash after the prefix: "A" gives "B"
    // for "A\B" and nothing for "A\B\C". The prefix length also fits key.path, since folding keeps
    // lengths.
    const std::string prefix = qvRegFold(qvRegNormal(path)) + "\\";
    std::vector<std::string> out;
    for (const auto& [folded, key] : m_keys)
        if (folded.compare(0, prefix.size(), prefix) == 0 &&
            folded.find('\\', prefix.size()) == std::string::npos)
            out.push_back(key.path.substr(prefix.size()));
    return out;
}

std::string CQVRegTree::Dump(const std::string& path) const
{
    const std::string folded = qvRegFold(qvRegNormal(path));
    std::string out;
    // The map's order makes the output independent of the order in which keys and values were
    // added. An empty path dumps the whole tree.
    for (const auto& [name, key] : m_keys) {
        if (!folded.empty() && name != folded && name.compare(0, folded.size() + 1, folded + "\\"))
            continue;
        out += "[" + key.path + "]\n";
        for (const auto& [vname, v] : key.values) {
            out += NameText(v.name);
            if (v.value.type == REG_DWORD) {
                char hex[16];
                // Always eight digits, as Parse demands: 255 is written as "=dword:000000ff".
                std::snprintf(hex, sizeof hex, "%08x", unsigned(v.value.number));
                out += std::string("=dword:") + hex + "\n";
            } else {
                out += "=sz:" + Escape(v.value.text) + "\n";
            }
        }
    }
    return out;
}

bool CQVRegTree::Parse(const std::string& text)
{
    // Lines are gathered in a separate map, so a malformed text returns false with the present
    // tree untouched.
    std::map<std::string, Key> keys;
    Key* current = nullptr;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        size_t pos = 1;
        std::string first;
        if (line[0] == '[') {
            // A key line holds the path as it is, up to the last ']'.
            if (line.back() != ']')
                return false;
            first = line.substr(1, line.size() - 2);
            if (qvRegNormal(first).empty())
                return false;
            Key& key = keys[qvRegFold(qvRegNormal(first))];
            key.path = qvRegNormal(first);
            // Stays valid while more keys are added, because std::map does not move its elements.
            current = &key;
            continue;
        }
        pos = 0;
        // A value line before the first key line is an error. On success pos stands just after the
        // '='.
        if (!current || !Unescape(line, &pos, '=', &first))
            return false;
        Value value;
        // Tests the raw line, because after unescaping the default value "@" and a value really
        // named "@", written "\@", look alike.
        value.name = line.compare(0, 2, "@=") == 0 ? "" : first;
        std::string rest;
        if (!Unescape(line, &pos, 0, &rest))
            return false;
        if (rest.compare(0, 3, "sz:") == 0) {
            value.value = QVRegValue{REG_SZ, rest.substr(3), 0};
        } else if (rest.compare(0, 6, "dword:") == 0 && rest.size() == 14) {
            char* stop = nullptr;
            // All eight characters must be read as a number: "dword:0000zzzz" stops at the first z
            // and is rejected.
            const unsigned long n = std::strtoul(rest.c_str() + 6, &stop, 16);
            if (!stop || *stop)
                return false;
            value.value = QVRegValue{REG_DWORD, "", uint32_t(n)};
        } else {
            return false;
        }
        // When a name occurs twice under a key, the last line wins.
        current->values[qvRegFold(value.name)] = value;
    }
    m_keys.swap(keys);
    return true;
}

// ---- CQVRegistry -----------------------------------------------------------------

std::string CQVRegistry::UserPath()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, so the store does not depend on the current folder.
    if (config && config[0] == '/')
        return std::string(config) + "/quovanta/registry";
    const char* home = std::getenv("HOME");
    return std::string(home && home[0] ? home : "/tmp") + "/.config/quovanta/registry";
}

std::string CQVRegistry::SystemPath()
{
    return "/etc/quovanta/registry";
}

// Takes no lock: WriteStore replaces the file by rename instead of writing into it, so a
// half-written text does not appear under m_path.
bool CQVRegistry::Read(CQVRegTree& tree) const
{
    std::string text;
    return ReadStore(m_path, &text) && tree.Parse(text);
}

// The callback must not call Edit on the same store: the second flock, on its own descriptor,
// would wait for the first one forever.
HRESULT CQVRegistry::Edit(const std::function<bool(CQVRegTree&)>& edit)
{
    const size_t slash = m_path.rfind('/');
    if (slash == std::string::npos || !MakeFolders(m_path.substr(0, slash)))
        return E_FAIL;
    // The lock is a file of its own because the rename replaces the store: a lock held on the old
    // file would not stop a process that opens the new one.
    const std::string lockPath = m_path + ".lock";
    const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0)
        return E_FAIL;
    int r;
    do {
        r = flock(lock, LOCK_EX);
    } while (r != 0 && errno == EINTR);
    HRESULT hr = E_FAIL;
    CQVRegTree tree;
    // Reading under the lock keeps a change another process has just written. If the callback
    // returns false, nothing is written and the result is E_FAIL.
    if (r == 0 && Read(tree) && edit(tree) && WriteStore(m_path, tree.Serialize()))
        hr = S_OK;
    close(lock); // ends the flock
    return hr;
}
