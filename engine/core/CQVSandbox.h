// The sandbox: the one root folder per user under which the engine keeps its
// own files (logs, update state, cookies, folders a page asks for), and the
// check that keeps a page-given path inside it.
//
// One process-wide instance (Instance()), made on first use. The root is
// determined on first use (settings key SANDBOX.Home, else the default home
// folder, + "/Quovanta") and may be replaced by SetRoot.
//
// The root is pinned when it is set: the folder is held open and its
// canonical path kept. Every check compares against that folder, and a root
// whose path no longer leads to it (the folder moved, removed, or replaced
// by a link or another folder) refuses everything until SetRoot sets one
// again. Folders of page paths are opened by walking down from the held
// root without following links (OpenFolder, CQVSandboxFile), so a link
// swapped in after a check leads nowhere.
//
// Threads: any thread. m_lock guards the cached root and the held folder;
// callers only ever get copies of them. The lock is held while the root is
// determined or replaced (which reads the settings file and creates folders)
// and may be held while a log line is written, so the log never calls into
// the sandbox while holding its own lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

#include "CQVStrBuf.h"
#include "qvOsFile.h"
#include "qvOsLock.h"
#include "qvOsThreadSafety.h"

class CQVSandbox {
public:
    CQVSandbox() = default;
    CQVSandbox(const CQVSandbox&) = delete;
    CQVSandbox& operator=(const CQVSandbox&) = delete;

    static CQVSandbox& Instance();

    // The home folder: SANDBOX.Home of the settings file when it is shorter
    // than the buffer and names an existing folder, else the default home
    // folder. 1 or 0.
    int GetHome(char* buf, uint32_t size);
    // Makes sure the root is known and exists; copies it to `root` when
    // given. 1 or 0.
    int GetRoot(CQVStrBuf* root = nullptr);
    // Root + "/" + name, created when `create` is set. The name must be one
    // safe path component, and the folder must pass PathCheck: a link there
    // to a folder outside the root is refused. 0 when the folder is missing
    // (and not created) or refused; the path is cut to size - 1 bytes.
    int GetSub(const char* name, char* buf, uint32_t size, int create);
    // Null or empty: back to the default root. Otherwise an absolute folder
    // inside the default root (created one level deep when missing) becomes
    // the root as given. 1; 0 keeps the previous root.
    int SetRoot(const char* path);
    // 1 when the canonical form of the path lies inside the root on a
    // component boundary (symbolic links followed, ".." applied); else 0.
    int PathCheck(const char* path);
    // Opens the folder at the path, which must pass PathCheck, by walking
    // down from the held root along its canonical form without following a
    // link: 1 with the folder open, so that what is done through it cannot
    // be led out of the root by a link swapped in before or after; else 0
    // with the folder closed.
    int OpenFolder(const char* path, CQVOsFolder& folder);
    // The path as written is the root as set or lies below it.
    int UnderRoot(const char* path);

private:
    // These run with m_lock held.
    int DetermineRoot() QV_REQUIRES(m_lock);
    int DefaultRoot(CQVStrBuf& root);
    // Holds the folder at `path` open as the root, when it lies inside
    // `within` (canonical) if given. 1 or 0 (root unchanged).
    int PinRoot(const CQVStrBuf& path, const std::string* within) QV_REQUIRES(m_lock);
    // The pinned root still lies where it was pinned and its path leads to it.
    bool RootIntact() QV_REQUIRES(m_lock);
    // The canonical form of the root (determined when needed) and, when
    // given, a descriptor of the held root folder of its own. 1 or 0.
    int HeldRoot(std::string& canonical, CQVOsFolder* folder);

    CQVLock m_lock;
    CQVStrBuf m_root QV_GUARDED_BY(m_lock);        // as set; empty = not yet determined
    std::string m_canonical QV_GUARDED_BY(m_lock); // of the held root, when pinned
    CQVOsFolder m_folder QV_GUARDED_BY(m_lock);    // the root, held open
    bool m_movedLogged QV_GUARDED_BY(m_lock) = false;
};

// A file named by a page path: the path's folder, opened and checked as
// OpenFolder does, and the last component, which is never followed when it
// is a link. What is done through it stays inside the sandbox whatever is
// swapped in for any part of the path meanwhile. One thread at a time.
class CQVSandboxFile {
public:
    // Checks the path (absolute, a last component that is a name) and opens
    // its folder. 1 or 0.
    int Open(const char* path);
    const CQVOsFolder& Folder() const { return m_folder; }
    const char* Name() const { return m_name.c_str(); }

    // The regular file, opened for reading (a link or anything but a regular
    // file refused): a descriptor the caller closes with qvOsFdClose, or -1.
    int OpenRead() const;
    // Writes the file anew with the bytes (CQVOsFolder::WriteFile: another
    // name of the old file keeps its content). 1 or 0.
    int Write(const void* data, size_t size, mode_t mode) const;
    // The same with a writer that takes a path: it is handed a path to the
    // new file (qvOsFdPath). 1 or 0.
    int WriteByPath(mode_t mode, const std::function<bool(const char* path)>& save) const;
    // Copies the regular file open at `from` to this name (mode and time
    // kept). 1 or 0.
    int CopyFrom(int from, bool failIfExists) const;
    // Hands a reader that takes a path a path to the regular file as opened
    // by OpenRead (qvOsFdPath), for libraries that only open by name. 1 when
    // the file opened and `load` succeeded, else 0.
    int ReadByPath(const std::function<bool(const char* path)>& load) const;
    // The regular file's size, as OpenRead finds it. 1 or 0.
    int Size(uint64_t* size) const;

    // Writing over time, for content that is not at hand at once (a
    // recording): Begin makes the new file in the folder and answers its
    // descriptor, which stays this object's (-1 on failure). Finish gives
    // it the name as Write does; Abandon removes it. Either closes the
    // descriptor; the destructor abandons an unfinished file.
    int Begin(mode_t mode);
    int Finish();
    void Abandon();
    // The new file's descriptor while it is being written, else -1.
    int NewDescriptor() const { return m_newFd; }

    ~CQVSandboxFile() { Abandon(); }
    CQVSandboxFile() = default;
    CQVSandboxFile(const CQVSandboxFile&) = delete;
    CQVSandboxFile& operator=(const CQVSandboxFile&) = delete;

    // Removes the name (a link itself, never a folder). 1 or 0.
    int Delete() const;
    // Moves this entry to `to`, never overwriting. 1 or 0.
    int MoveTo(const CQVSandboxFile& to) const;

private:
    CQVOsFolder m_folder;
    std::string m_name;
    std::string m_newName; // the file Begin made
    int m_newFd = -1;
};

// The process-wide sandbox's operations. qvSandboxGetRoot copies the root
// and answers 0 when it does not fit the buffer.
int qvSandboxGetRoot(char* buf, uint32_t size);
int qvSandboxGetSub(const char* name, char* buf, uint32_t size, int create);
int qvSandboxSetRoot(const char* path);
int qvSandboxPathCheck(const char* path);
int qvSandboxOpenFolder(const char* path, CQVOsFolder& folder);
// 1 when the path, as written, is the root as it was set or lies below it
// (nothing resolved, whether the root is intact or not): a path that must
// only be reached through qvSandboxOpenFolder.
int qvSandboxUnderRoot(const char* path);

// A page path's regular file read through a path to it as opened
// (CQVSandboxFile::ReadByPath), and its size (CQVSandboxFile::Size). 1 or 0.
int qvSandboxReadByPath(const char* path, const std::function<bool(const char* path)>& load);
int qvSandboxFileSize(const char* path, uint64_t* size);

// 1 when a page-given name can stand as one path component: 1 to 255 bytes,
// not "." or "..", no '/' or '\\', no control bytes.
int qvSandboxNameCheck(const char* name);
