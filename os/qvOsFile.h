// Files and folders by UTF-8 path. Stateless functions, safe on any thread;
// what two threads do to the same file at once is the callers' business.
// Sizes and offsets are 64-bit; times are seconds since 1970.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// The one path separator.
constexpr char QV_OS_PATH_SEP = '/';

struct QVOsFileInfo {
    uint64_t uSize;   // 0 for a folder
    int64_t iModTime; // last modification
    bool bFolder;
};

struct QVOsFolderEntry {
    std::string strName;
    QVOsFileInfo info;
};

// Creates one folder (mode 0777 less the umask). True when it was made or a
// folder is already there; false when something else is in the way.
bool qvOsFolderCreate(const char* path);
// Removes an empty folder.
bool qvOsFolderDelete(const char* path);
// Lists a folder: "." and ".." first, then the other entries sorted by
// name (byte order). Links are followed; a broken link is reported as a
// file of size 0. False when the folder cannot be read.
bool qvOsFolderList(const char* path, std::vector<QVOsFolderEntry>& out);

// Information on a file or folder (links followed). False when nothing is
// at the path.
bool qvOsFileInfo(const char* path, QVOsFileInfo& out);
// True when a file or folder is at the path.
bool qvOsFileExists(const char* path);

// Reads up to size bytes from offset. Answers the bytes read (fewer at the
// end of the file, 0 at or past it) or -1 when the file cannot be opened or
// read.
int64_t qvOsFileRead(const char* path, uint64_t offset, void* buffer, size_t size);
// Reads the whole file in chunks of up to chunkSize bytes, in order, and
// hands each to onChunk (which may answer false to stop: the result is then
// false). The file is read, never mapped, so a file that changes meanwhile
// cannot fault the process. *total (when given) gets the bytes handed over.
bool qvOsFileReadChunks(const char* path, size_t chunkSize,
                        const std::function<bool(const void* data, size_t size)>& onChunk,
                        uint64_t* total = nullptr);
// Reads a whole regular file of at most maxBytes bytes into out. A folder,
// a FIFO or a device is refused (a FIFO without waiting for a writer), and
// so is a file that is or grows larger. False with *why: "cannot open",
// "not a regular file", "too large" or "cannot read".
bool qvOsFileReadRegular(const char* path, size_t maxBytes, std::string& out, const char** why);
// The same for a file that holds a secret (a password): also refused, with
// "open to others than its owner", when its group or others have any right
// to it, as ssh refuses a private key that others can read, and with
// "owned by another user" when its owner is neither this user nor root.
bool qvOsFileReadSecret(const char* path, size_t maxBytes, std::string& out, const char** why);
// A private copy of a regular file (not a link, a FIFO or a device) of at
// most maxBytes that nothing can change: the file is opened once, its bytes
// are read once and handed to onChunk in order (it may answer false to
// stop) and written to a new memory file, which is then sealed against
// writing, growing and shrinking. Whatever is later done to the path or the
// file, the copy keeps the bytes onChunk saw. The copy's descriptor
// (close-on-exec, at offset 0; the caller closes it with qvOsFdClose), or
// -1 with *why: "cannot open", "not a regular file", "too large", "cannot
// read", "refused" (by onChunk) or "cannot copy".
int qvOsFileSealedCopy(const char* path, uint64_t maxBytes,
                       const std::function<bool(const void* data, size_t size)>& onChunk,
                       const char** why);
// Closes a descriptor (nothing for -1).
void qvOsFdClose(int fd);
// Writes all size bytes of data to fd from its position, again after a
// signal and after a short write. False on an error (errno tells); a
// socket whose peer went away gives EPIPE only once SIGPIPE is ignored
// (qvOsSocketStartup).
bool qvOsWriteAll(int fd, const void* data, size_t size);
// A path that opens the file or folder open at `fd` itself, wherever it now
// lies ("/proc/self/fd/N"): for code that takes a path where a descriptor
// was checked.
std::string qvOsFdPath(int fd);
// Writes size bytes at offset, creating the file when missing (with mode,
// less the umask). Offset -1 truncates the file first and writes from its
// start. A mode without rights for the group and others (a file that holds
// a secret) is also given to a file that was there before; when it cannot
// be (not the owner's), nothing is written. Answers the bytes written or -1.
int64_t qvOsFileWrite(const char* path, int64_t offset, const void* data, size_t size,
                      mode_t mode = 0666);
// Copies a regular file with its mode and modification time. With
// failIfExists a present destination fails the copy; without it the
// destination's name is given to the new copy (CQVOsFolder::WriteFile: a
// hard link to the old file keeps its content, a link at the name is not
// replaced), unless it is the source itself. A failed copy leaves nothing
// behind.
bool qvOsFileCopy(const char* from, const char* to, bool failIfExists);
// Moves (renames) a file or folder. Never overwrites: a present destination
// fails the move and leaves both untouched. Across file systems a regular
// file is copied and the source removed; a folder is not moved.
bool qvOsFileMove(const char* from, const char* to);
// Removes a file (not a folder).
bool qvOsFileDelete(const char* path);

// A folder held open by its descriptor. What is done through it stays in
// the folder that was opened, even when its path is renamed or replaced by a
// link afterwards; names are single components, and a link in that last
// component is never followed. For folders that must not be left through a
// link swapped in between a check and its use (the sandbox's own folders).
// One thread at a time.
class CQVOsFolder {
public:
    CQVOsFolder() = default;
    ~CQVOsFolder() { Close(); }
    CQVOsFolder(const CQVOsFolder&) = delete;
    CQVOsFolder& operator=(const CQVOsFolder&) = delete;

    // Opens the folder at the path (links on the way are followed); false
    // when no folder is there. An open folder is closed first.
    bool Open(const char* path);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    // The descriptor, for code that takes a path (qvOsFdPath); -1 when closed.
    int Descriptor() const { return m_fd; }
    // Where the opened folder lies now, links resolved, as the kernel names
    // its descriptor (/proc/self/fd). False when that cannot be told: no
    // /proc, or the folder was removed.
    bool RealPath(std::string& out) const;
    // The entries other than "." and "..", sorted by name (byte order), each
    // with bFolder set for a folder or a link to one. False when the folder
    // cannot be read.
    bool List(std::vector<QVOsFolderEntry>& out) const;
    // Removes the entry `name` unless it is a folder; a link is removed
    // itself, never what it points to.
    bool DeleteFile(const char* name) const;
    // Opens the file `name` for appending, creating it with `mode` (less the
    // umask) when missing; a link there is refused. A stream the caller
    // closes with fclose (its descriptor is not inherited by programs the
    // process starts), or null.
    FILE* OpenAppend(const char* name, mode_t mode = 0666) const;

    // Opens the folder `relative` below the open folder `base` one component
    // at a time, never following a link: a link, "." or ".." anywhere in it
    // fails the open, so the folder opened is the one found by walking down
    // from `base` now. An empty path opens `base` itself again.
    bool OpenBelow(const CQVOsFolder& base, const char* relative);
    // Creates the folder `name` in this one (mode 0777 less the umask). True
    // when it was made or a folder (not a link) is already there.
    bool CreateFolder(const char* name) const;
    // Takes over the other's descriptor (the other is left closed).
    void Take(CQVOsFolder& other);
    // Information on the entry `name` itself (a link is not followed);
    // *regular, when given, tells a regular file.
    bool Info(const char* name, QVOsFileInfo& out, bool* regular = nullptr) const;
    // Opens the regular file `name` for reading. A link, a folder, a FIFO
    // or a device is refused (a FIFO without waiting for a writer). A
    // descriptor (close-on-exec) the caller closes with qvOsFdClose, or -1.
    int OpenRead(const char* name) const;
    // Opens the regular file `name` for writing in place (positioned writes),
    // creating it with `mode` (less the umask) when missing. A link, anything
    // but a regular file, and a file with another name (a hard link, which
    // would be changed too) are refused. A descriptor (close-on-exec) the
    // caller closes with qvOsFdClose, or -1.
    int OpenWrite(const char* name, mode_t mode = 0666) const;
    // The same, opened for reading too.
    int OpenUpdate(const char* name, mode_t mode = 0666) const;
    // Writes the file `name` anew: `fill` writes the content into a new file
    // made in this folder (handed its descriptor), which then takes the
    // name. Another file of that name is replaced, never written through, so
    // its other names (hard links) keep their content; with failIfExists a
    // present name fails instead. Anything but a regular file at the name
    // (a link, a folder) is never replaced. The file gets `mode` (less the
    // umask). On failure the new file is removed and the name is untouched.
    bool WriteFile(const char* name, mode_t mode, bool failIfExists,
                   const std::function<bool(int fd)>& fill) const;
    // WriteFile in two steps, for content written over time: NewFile makes
    // the new file (its descriptor, which the caller closes with
    // qvOsFdClose, or -1; `temp` gets its name), PlaceNew gives it the name
    // by WriteFile's rules, and the caller removes it (DeleteFile) when that
    // fails or the content is not wanted.
    int NewFile(mode_t mode, std::string& temp) const;
    bool PlaceNew(const char* temp, const char* name, bool failIfExists) const;
    // WriteFile with the content, mode and modification time of the regular
    // file open at `from` (read from its current offset).
    bool CopyFile(int from, const char* name, bool failIfExists) const;
    // Moves the entry `name` to `toName` in the folder `to` (this one or
    // another). Never overwrites; a link is moved itself. Across file
    // systems a regular file is copied and its name removed.
    bool MoveFile(const char* name, const CQVOsFolder& to, const char* toName) const;

private:
    int OpenInPlace(const char* name, mode_t mode, int access) const;

    int m_fd = -1;
};

// Known folders. Home is $HOME, else the user database's entry. Documents
// and Downloads are the XDG user folders (XDG_DOCUMENTS_DIR and
// XDG_DOWNLOAD_DIR in $XDG_CONFIG_HOME/user-dirs.dirs, "$HOME" expanded),
// else <home>/Documents and <home>/Downloads. The folders are reported, not
// created. False when no home is known.
bool qvOsFolderHome(std::string& out);
bool qvOsFolderDocuments(std::string& out);
bool qvOsFolderDownloads(std::string& out);
