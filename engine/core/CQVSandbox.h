// The sandbox: the one root folder per user under which the engine keeps its
// own files (logs, update state, cookies, folders a page asks for), and the
// check that keeps a page-given path inside it.
//
// One process-wide instance (Instance()), made on first use. The root is
// determined on first use (settings key SANDBOX.Home, else the default home
// folder, + "/Quovanta") and may be replaced by SetRoot.
// Threads: any thread. m_lock guards the cached root; callers only ever get
// copies of it. The lock is held while the root is determined or replaced
// (which reads the settings file and creates folders) and may be held while
// a log line is written, so the log never calls into the sandbox while
// holding its own lock.
#pragma once
#include <cstdint>
#include <string>

#include "CQVStrBuf.h"
#include "qvOsFile.h"
#include "qvOsLock.h"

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
    // Opens the folder at the path and checks where the opened folder really
    // lies: 1 when inside the root, with the folder open, so that what is
    // done through it cannot be led out of the root by a link swapped in
    // afterwards; else 0 with the folder closed.
    int OpenFolder(const char* path, CQVOsFolder& folder);

private:
    // Both run with m_lock held.
    int DetermineRoot();
    int DefaultRoot(CQVStrBuf& root);
    // The canonical form of the root (determined when needed). 1 or 0.
    int CanonicalRoot(std::string& out);

    CQVLock m_lock;
    CQVStrBuf m_root; // empty = not yet determined
};

// The process-wide sandbox's operations. qvSandboxGetRoot copies the root
// and answers 0 when it does not fit the buffer.
int qvSandboxGetRoot(char* buf, uint32_t size);
int qvSandboxGetSub(const char* name, char* buf, uint32_t size, int create);
int qvSandboxSetRoot(const char* path);
int qvSandboxPathCheck(const char* path);
int qvSandboxOpenFolder(const char* path, CQVOsFolder& folder);

// 1 when a page-given name can stand as one path component: 1 to 255 bytes,
// not "." or "..", no '/' or '\\', no control bytes.
int qvSandboxNameCheck(const char* name);
