#include "CQVSandbox.h"

#include <cstring>
#include <string>

#include "CQVLog.h"
#include "CQVSetting.h"
#include "qvDebug.h"
#include "qvFile.h"
#include "qvOsPath.h"

namespace {

constexpr uint32_t kPathSize = 4096;
constexpr char kRootName[] = "/Quovanta";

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
    qvDirCreate(path);
    return FolderExists(path);
}

// Whether `path` is `root` or lies below it, both canonical.
bool Inside(const std::string& root, const std::string& path)
{
    if (root == "/")
        return !path.empty() && path[0] == '/';
    return path == root ||
        (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/');
}

int CopyOut(const CQVStrBuf& text, char* buf, uint32_t size)
{
    if (buf == nullptr || size == 0)
        return 0;
    uint32_t n = text.Length() < size - 1 ? text.Length() : size - 1;
    memcpy(buf, text.Str(), n);
    buf[n] = '\0';
    return 1;
}

} // namespace

CQVSandbox& CQVSandbox::Instance()
{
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

int CQVSandbox::DetermineRoot()
{
    if (!m_root.Empty())
        return 1;
    CQVStrBuf root;
    if (!DefaultRoot(root))
        return 0;
    m_root = std::move(root);
    return 1;
}

int CQVSandbox::GetRoot(CQVStrBuf* root)
{
    CQVAutoLock guard(m_lock);
    if (!DetermineRoot())
        return 0;
    if (root != nullptr && !root->AssignBuf(m_root))
        return 0;
    return 1;
}

int CQVSandbox::GetSub(const char* name, char* buf, uint32_t size, int create)
{
    if (size == 0 || buf == nullptr)
        return 0;
    CQVStrBuf path;
    if (!GetRoot(&path))
        return 0;
    if (!qvSandboxNameCheck(name)) {
        qvLog(0, "CQVSandbox::GetSub, Invalid name");
        return 0;
    }
    if (!path.AppendChar('/') || !path.Append(name))
        return 0;
    if (!FolderExists(path.Str())) {
        if (!create)
            return 0;
        qvDirCreate(path.Str());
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
    if (path == nullptr || *path == '\0') {
        m_root.Free();
        return DetermineRoot();
    }
    // The root may only move to a folder inside the default root.
    CQVStrBuf defaultRoot;
    std::string canonicalDefault;
    std::string canonical;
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
    CQVStrBuf root(path);
    if (root.Empty())
        return 0;
    m_root = std::move(root);
    return 1;
}

int CQVSandbox::CanonicalRoot(std::string& out)
{
    CQVStrBuf root;
    return GetRoot(&root) && qvOsPathCanonical(root.Str(), out) ? 1 : 0;
}

int CQVSandbox::PathCheck(const char* path)
{
    std::string canonicalRoot;
    std::string canonical;
    if (path == nullptr || !CanonicalRoot(canonicalRoot) || !qvOsPathCanonical(path, canonical))
        return 0;
    return Inside(canonicalRoot, canonical) ? 1 : 0;
}

int CQVSandbox::OpenFolder(const char* path, CQVOsFolder& folder)
{
    folder.Close();
    std::string canonicalRoot;
    std::string real;
    if (path == nullptr || !CanonicalRoot(canonicalRoot) || !folder.Open(path))
        return 0;
    // Checked on the folder now open, not on its path: a link put in its
    // place after this has no effect on what is done through it.
    if (!folder.RealPath(real) || !Inside(canonicalRoot, real)) {
        folder.Close();
        return 0;
    }
    return 1;
}

int qvSandboxGetRoot(char* buf, uint32_t size)
{
    CQVStrBuf root;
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

int qvSandboxNameCheck(const char* name)
{
    if (name == nullptr)
        return 0;
    size_t len = strlen(name);
    if (len == 0 || len > 255 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 0;
    for (size_t n = 0; n < len; ++n) {
        unsigned char c = static_cast<unsigned char>(name[n]);
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F)
            return 0;
    }
    return 1;
}
