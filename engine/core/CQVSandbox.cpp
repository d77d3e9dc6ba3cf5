/*
 * Turns a path or folder name into something below one pinned root folder, or refuses it. Requests
 * that need the root pass through DetermineRoot under m_lock: the first one builds the default
 * root and pins it, later ones have RootIntact confirm that the pin still holds. Paths are then
 * compared in canonical form by Inside, and OpenFolder walks down from a descriptor of the held
 * root. CQVSandboxFile adds work on a single file: its Open must succeed first, and its other
 * methods then act by name within the folder it holds. The qvSandbox functions mostly forward to
 * the one instance.
 */
#include "CQVSandbox.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "CQVLog.h"
#include "CQVSetting.h"
#include "qvDebug.h"
#include "qvFile.h"
#include "qvOsFile.h"
#include "qvOsPath.h"

namespace {

constexpr uint32_t kPathSize = 4096;
constexpr char kRootName[] = "/Quovanta";

// Existence is judged by opening the folder, so one that cannot be opened counts as missing.
bool FolderExists(const char* path)
{
    QVDir* dir = qvDirOpen(path);
    if (dir == nullptr)
        return false;
    qvDirClose(dir);
    return true;
}

bool EnsureFolder(const char* path)
{
    if (FolderExists(path))
        return true;
    // The result of the create call is not used. The second look decides, so a folder that another
    // thread or process made in between counts as success.
    qvDirCreate(path);
    return FolderExists(path);
}

// Whether `path` is `root` or lies below it, both canonical.
bool Inside(const std::string& root, const std::string& path)
{
    // With "/" as root the boundary test below would look at path[1], which is 'e' in "/etc", and
    // refuse it.
    if (root == "/")
        return !path.empty() && path[0] == '/';
    // The character after the prefix must be a slash. For root "/a/b", "/a/b/c" has '/' at index 4
    // and is inside, while "/a/bc" has 'c' there and is not.
    return path == root ||
        (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/');
}

int CopyOut(const CQVStrBuf& text, char* buf, uint32_t size)
{
    if (buf == nullptr || size == 0)
        return 0;
    // Cuts the text to leave room for the terminator: 10 bytes into a buffer of 8 copies 7 and
    // still returns 1. A caller that must not hand out a cut path has to compare lengths first, as
    // qvSandboxGetRoot does.
    uint32_t n = text.Length() < size - 1 ? text.Length() : size - 1;
    memcpy(buf, text.Str(), n);
    buf[n] = '\0';
    return 1;
}

} // namespace

CQVSandbox& CQVSandbox::Instance()
{
    // A function-local static is constructed once even when several threads make the first call
    // together.
    static CQVSandbox sandbox;
    return sandbox;
}

int CQVSandbox::GetHome(char* buf, uint32_t size)
{
    if (buf == nullptr || size == 0)
        return 0;
    char path[kPathSize];
    if (qvDefSettingPath(path, sizeof(path))) {
        CQVSetting setting;
        if (setting.Load(path)) {
            const char* home = setting.Get("SANDBOX.Home");
            // The strict comparison leaves a byte for the terminator. The value belongs to
            // `setting`, so it is copied out before that object goes out of scope.
            if (home != nullptr && *home != '\0' && strlen(home) < size && FolderExists(home)) {
                memcpy(buf, home, strlen(home) + 1);
                return 1;
            }
        }
    }
    if (!qvDefHome(buf, size)) {
        qvLog(0, "CQVSandbox::GetHome, Get default home dir failed");
        return 0;
    }
    return 1;
}

// Builds and creates the default root but changes no member, so SetRoot can also use it just to
// learn the allowed boundary.
int CQVSandbox::DefaultRoot(CQVStrBuf& root)
{
    char home[kPathSize];
    if (!GetHome(home, sizeof(home))) {
        qvDebugOut("CQVSandbox::GetRoot, get home failed");
        return 0;
    }
    if (!root.Assign(home) || !root.Append(kRootName))
        return 0;
    qvDebugOut("CQVSandbox::GetRoot, Root=%s", root.Str());
    if (!EnsureFolder(root.Str())) {
        qvDebugOut("CQVSandbox::GetRoot, Create root failed");
        qvLog(0, "CQVSandbox::GetRoot, Create root failed");
        return 0;
    }
    return 1;
}

int CQVSandbox::PinRoot(const CQVStrBuf& path, const std::string* within)
{
    // The folder is opened first and then asked where it lies, so the path
    // kept is where the held folder really is.
    CQVOsFolder folder;
    std::string canonical;
    std::string real;
    CQVStrBuf root(path.Str());
    // A folder swapped between the open and the canonical lookup makes the two paths differ and is
    // refused. An empty `root` also covers a copy that failed for lack of memory. Everything so
    // far is in locals, so a refusal leaves the previous pin untouched.
    if (root.Empty() || !folder.Open(path.Str()) || !folder.RealPath(real) ||
        !qvOsPathCanonical(path.Str(), canonical) || canonical != real ||
        (within != nullptr && !Inside(*within, canonical)))
        return 0;
    m_root = std::move(root);
    m_canonical = std::move(canonical);
    m_folder.Take(folder);
    // A fresh pin may report one later move of its own.
    m_movedLogged = false;
    return 1;
}

bool CQVSandbox::RootIntact()
{
    std::string real;
    std::string now;
    // Two separate changes are caught: the held folder now lies elsewhere (`real` differs), or the
    // path as set now leads to something else (`now` differs).
    if (m_folder.RealPath(real) && real == m_canonical && qvOsPathCanonical(m_root.Str(), now) &&
        now == m_canonical)
        return true;
    // This runs on each use of a pinned root, so the flag limits the report to one per pin.
    if (!m_movedLogged) {
        m_movedLogged = true;
        qvDebugOut("CQVSandbox, Root moved, lpszPath=%s", m_root.Str());
        qvLog(0, "CQVSandbox, Root moved, lpszPath=%s", m_root.Str());
    }
    return false;
}

int CQVSandbox::DetermineRoot()
{
    // A root that was once set is not determined anew when it has moved. The call fails instead of
    // quietly falling back to the default folder.
    if (!m_root.Empty())
        return RootIntact() ? 1 : 0;
    CQVStrBuf root;
    if (!DefaultRoot(root))
        return 0;
    return PinRoot(root, nullptr);
}

int CQVSandbox::GetRoot(CQVStrBuf* root)
{
    CQVAutoLock guard(m_lock);
    if (!DetermineRoot())
        return 0;
    // Copied while the lock is held, since SetRoot on another thread may free m_root.
    if (root != nullptr && !root->AssignBuf(m_root))
        return 0;
    return 1;
}

// Holds no lock of its own: GetRoot, HeldRoot and PathCheck each take m_lock for themselves, so
// the root may be replaced between these steps.
int CQVSandbox::GetSub(const char* name, char* buf, uint32_t size, int create)
{
    if (size == 0 || buf == nullptr)
        return 0;
    CQVStrBuf path;
    if (!GetRoot(&path))
        return 0;
    // Must come before the append: a name such as "../x" would otherwise become part of the path.
    if (!qvSandboxNameCheck(name)) {
        qvLog(0, "CQVSandbox::GetSub, Invalid name");
        return 0;
    }
    if (!path.AppendChar('/') || !path.Append(name))
        return 0;
    if (!FolderExists(path.Str())) {
        if (!create)
            return 0;
        // Made in the held root, whatever its path leads to meanwhile.
        std::string canonical;
        CQVOsFolder rootFolder;
        if (HeldRoot(canonical, &rootFolder))
            rootFolder.CreateFolder(name);
        // Looked up again by path, so the result depends on what the path leads to now and not on
        // what CreateFolder reported.
        if (!FolderExists(path.Str())) {
            qvLog(0, "CQVSandbox::GetSub, Create root failed, SubDir=%s", name);
            return 0;
        }
    }
    // The folder may be a link (the user's own, or one left by anyone): it
    // is handed out only when where it leads is inside the root, as a page's
    // own path would have to be.
    if (!PathCheck(path.Str())) {
        qvLog(0, "CQVSandbox::GetSub, Folder outside sandbox, SubDir=%s", name);
        return 0;
    }
    return CopyOut(path, buf, size);
}

int CQVSandbox::SetRoot(const char* path)
{
    CQVAutoLock guard(m_lock);
    // With m_root empty, DetermineRoot takes its first-use branch and pins the default root. If
    // that fails, the root stays unset and the next use tries again.
    if (path == nullptr || *path == '\0') {
        m_root.Free();
        m_canonical.clear();
        m_folder.Close();
        return DetermineRoot();
    }
    // The root may only move to a folder inside the default root.
    CQVStrBuf defaultRoot;
    std::string canonicalDefault;
    std::string canonical;
    // Comes before EnsureFolder so that a refused path is not created. With the default root
    // "/home/u/Quovanta", "/home/u/Quovanta/p1" passes and "/home/u/QuovantaX" does not.
    if (!DefaultRoot(defaultRoot) || !qvOsPathCanonical(defaultRoot.Str(), canonicalDefault) ||
        !qvOsPathCanonical(path, canonical) || !Inside(canonicalDefault, canonical)) {
        qvDebugOut("CQVSandbox::SetRoot, Path outside sandbox, lpszPath=%s", path);
        qvLog(0, "CQVSandbox::SetRoot, Path outside sandbox, lpszPath=%s", path);
        return 0;
    }
    if (!EnsureFolder(path)) {
        qvDebugOut("CQVSandbox::SetRoot, Create root failed, lpszPath=%s", path);
        qvLog(0, "CQVSandbox::SetRoot, Create root failed, lpszPath=%s", path);
        return 0;
    }
    // Checked again on the folder as opened: it is pinned only inside the
    // default root.
    if (!PinRoot(CQVStrBuf(path), &canonicalDefault)) {
        qvDebugOut("CQVSandbox::SetRoot, Path outside sandbox, lpszPath=%s", path);
        qvLog(0, "CQVSandbox::SetRoot, Path outside sandbox, lpszPath=%s", path);
        return 0;
    }
    return 1;
}

int CQVSandbox::HeldRoot(std::string& canonical, CQVOsFolder* folder)
{
    CQVAutoLock guard(m_lock);
    if (!DetermineRoot())
        return 0;
    // The caller gets a descriptor of its own, so it can go on working after the lock is released
    // even if SetRoot replaces m_folder.
    if (folder != nullptr && !folder->OpenBelow(m_folder, ""))
        return 0;
    canonical = m_canonical;
    return 1;
}

// The answer describes the moment of the call only. Code that goes on to use the folder should go
// through OpenFolder, which keeps it open.
int CQVSandbox::PathCheck(const char* path)
{
    std::string canonicalRoot;
    std::string canonical;
    if (path == nullptr || !HeldRoot(canonicalRoot, nullptr) || !qvOsPathCanonical(path, canonical))
        return 0;
    return Inside(canonicalRoot, canonical) ? 1 : 0;
}

int CQVSandbox::OpenFolder(const char* path, CQVOsFolder& folder)
{
    // Closed first, so that each early return leaves the caller without a stale folder from a
    // previous call.
    folder.Close();
    std::string canonicalRoot;
    std::string canonical;
    CQVOsFolder root;
    if (path == nullptr || !HeldRoot(canonicalRoot, &root) || !qvOsPathCanonical(path, canonical) ||
        !Inside(canonicalRoot, canonical))
        return 0;
    // The canonical path below the root has no link in it: a link met on
    // the way down was swapped in since, and fails the open.
    std::string below = canonical.substr(canonicalRoot == "/" ? 0 : canonicalRoot.size());
    // For root "/home/u/Quovanta" and canonical path "/home/u/Quovanta/logs", `below` is "/logs".
    // For the root itself nothing remains, and the held folder itself is opened.
    return folder.OpenBelow(root, below.c_str()) ? 1 : 0;
}

// Does not determine the root, so the answer is 0 until some other call has done so.
int CQVSandbox::UnderRoot(const char* path)
{
    CQVAutoLock guard(m_lock);
    return path != nullptr && !m_root.Empty() && Inside(m_root.Str(), path) ? 1 : 0;
}

// ---- CQVSandboxFile ----

int CQVSandboxFile::Open(const char* path)
{
    // Has to run before the folder is closed, because Abandon deletes the unfinished file through
    // m_folder.
    Abandon();
    m_folder.Close();
    m_name.clear();
    const char* slash = path != nullptr ? strrchr(path, '/') : nullptr;
    if (slash == nullptr || path[0] != '/' || !qvSandboxNameCheck(slash + 1))
        return 0;
    // The folder part excludes the slash except at the top: "/x/y/a.txt" gives "/x/y", and
    // "/a.txt" gives "/".
    const std::string folder(path, slash == path ? 1 : size_t(slash - path));
    if (!qvSandboxOpenFolder(folder.c_str(), m_folder))
        return 0;
    // Set only once the folder is open, so a failed Open leaves the name empty.
    m_name = slash + 1;
    return 1;
}

int CQVSandboxFile::OpenRead() const
{
    return m_folder.OpenRead(m_name.c_str());
}

int CQVSandboxFile::Write(const void* data, size_t size, mode_t mode) const
{
    return m_folder.WriteFile(m_name.c_str(), mode, false,
                              [&](int fd) { return qvOsWriteAll(fd, data, size); })
        ? 1
        : 0;
}

int CQVSandboxFile::WriteByPath(mode_t mode,
                                const std::function<bool(const char* path)>& save) const
{
    // The path handed to `save` is a temporary string that lasts only for the call, so `save` must
    // not keep the pointer.
    return m_folder.WriteFile(m_name.c_str(), mode, false,
                              [&](int fd) { return save(qvOsFdPath(fd).c_str()); })
        ? 1
        : 0;
}

int CQVSandboxFile::CopyFrom(int from, bool failIfExists) const
{
    return m_folder.CopyFile(from, m_name.c_str(), failIfExists) ? 1 : 0;
}

int CQVSandboxFile::ReadByPath(const std::function<bool(const char* path)>& load) const
{
    const int fd = OpenRead();
    if (fd < 0)
        return 0;
    // The path stands for the open descriptor, so the close has to wait until `load` has returned.
    const bool ok = load(qvOsFdPath(fd).c_str());
    qvOsFdClose(fd);
    return ok ? 1 : 0;
}

int CQVSandboxFile::Size(uint64_t* size) const
{
    const int fd = OpenRead();
    struct stat st;
    const bool ok = fd >= 0 && fstat(fd, &st) == 0;
    // Closed before the result is examined, so both exits release the descriptor. `*size` is left
    // alone on failure, and a null `size` turns the call into a plain test for the file.
    qvOsFdClose(fd);
    if (!ok)
        return 0;
    if (size != nullptr)
        *size = uint64_t(st.st_size);
    return 1;
}

int CQVSandboxFile::Begin(mode_t mode)
{
    // An earlier file that was begun and not finished is dropped, so one object has at most one
    // new file at a time.
    Abandon();
    m_newFd = m_folder.NewFile(mode, m_newName);
    if (m_newFd < 0)
        m_newName.clear();
    return m_newFd;
}

int CQVSandboxFile::Finish()
{
    if (m_newFd < 0)
        return 0;
    qvOsFdClose(m_newFd);
    // Cleared right after the close, so that neither a later Abandon nor the destructor closes the
    // same number again.
    m_newFd = -1;
    if (!m_folder.PlaceNew(m_newName.c_str(), m_name.c_str(), false)) {
        // When the new file cannot be given its final name it is removed, so no leftover stays in
        // the folder.
        m_folder.DeleteFile(m_newName.c_str());
        m_newName.clear();
        return 0;
    }
    m_newName.clear();
    return 1;
}

// Does nothing when no file is in progress, including after a Finish, which lets Open, Begin and
// the destructor call it unconditionally.
void CQVSandboxFile::Abandon()
{
    if (m_newFd < 0)
        return;
    qvOsFdClose(m_newFd);
    m_newFd = -1;
    m_folder.DeleteFile(m_newName.c_str());
    m_newName.clear();
}

int CQVSandboxFile::Delete() const
{
    return m_folder.DeleteFile(m_name.c_str()) ? 1 : 0;
}

// Both objects must have been opened. This one keeps its old name after the move, so later calls
// on it still address the old place.
int CQVSandboxFile::MoveTo(const CQVSandboxFile& to) const
{
    return m_folder.MoveFile(m_name.c_str(), to.m_folder, to.m_name.c_str()) ? 1 : 0;
}

int qvSandboxGetRoot(char* buf, uint32_t size)
{
    CQVStrBuf root;
    // Refuses instead of cutting: a root of 10 bytes needs a buffer of at least 11. A size of 0
    // fails here too.
    if (!CQVSandbox::Instance().GetRoot(&root) || root.Length() >= size)
        return 0;
    return CopyOut(root, buf, size);
}

int qvSandboxGetSub(const char* name, char* buf, uint32_t size, int create)
{
    return CQVSandbox::Instance().GetSub(name, buf, size, create);
}

int qvSandboxSetRoot(const char* path)
{
    return CQVSandbox::Instance().SetRoot(path);
}

int qvSandboxPathCheck(const char* path)
{
    return CQVSandbox::Instance().PathCheck(path);
}

int qvSandboxOpenFolder(const char* path, CQVOsFolder& folder)
{
    return CQVSandbox::Instance().OpenFolder(path, folder);
}

int qvSandboxUnderRoot(const char* path)
{
    return CQVSandbox::Instance().UnderRoot(path);
}

int qvSandboxReadByPath(const char* path, const std::function<bool(const char* path)>& load)
{
    CQVSandboxFile file;
    return file.Open(path) && file.ReadByPath(load) ? 1 : 0;
}

int qvSandboxFileSize(const char* path, uint64_t* size)
{
    CQVSandboxFile file;
    return file.Open(path) && file.Size(size) ? 1 : 0;
}

int qvSandboxNameCheck(const char* name)
{
    if (name == nullptr)
        return 0;
    size_t len = strlen(name);
    if (len == 0 || len > 255 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 0;
    for (size_t n = 0; n < len; ++n) {
        // Plain char may be signed. A UTF-8 byte such as 0xC3 would then be -61, fall below 0x20
        // and get the name refused.
        unsigned char c = static_cast<unsigned char>(name[n]);
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F)
            return 0;
    }
    return 1;
}
