// File and folder helpers over UTF-8 paths, and the two well-known folders of
// the engine (the default home folder and the user's Downloads folder).
// Stateless: any thread may call them. Every failure is reported through the
// result only; nothing is logged here. Results copied to a caller's buffer
// are cut to its size and always NUL-terminated. Sizes and offsets are
// 64-bit, so files of 4 GiB and more report their real size.
#pragma once
#include <cstdint>

// Creates one folder level. 1 when it was created or already exists as a
// folder, else 0.
int qvDirCreate(const char* path);

// Folder enumerator. qvDirOpen answers null when nothing exists at the path,
// so it doubles as the existence test of a folder; a file is not a folder.
struct QVDir;
QVDir* qvDirOpen(const char* path);

// The next entry; "." and ".." come first. Every output is optional:
// isFile 1 for a file (anything that is not a folder), 0 for a folder; size
// in bytes; the name (cut to nameSize); the last-write local time text.
// 0 when there are no more entries or the time text does not fit, else 1.
int qvDirNext(QVDir* dir, int* isFile, uint64_t* size, char* name, uint32_t nameSize, char* time,
              uint32_t timeSize);
// Closes the enumerator; null is ignored.
void qvDirClose(QVDir* dir);

// 0 when the path does not exist or is a folder, or when the time text does
// not fit; else 1 with the size and, when a buffer is given, the last-write
// local time text.
int qvFileInfo(const char* path, uint64_t* size, char* time, uint32_t timeSize);

// Reads up to *len bytes from offset. 1 when all were read or the end of
// the file came first, with *len set to the bytes read; 0 when the file
// cannot be opened, the offset is bad or a read error occurs.
int qvFileRead(const char* path, void* buf, uint32_t* len, int64_t offset);

// Flags of qvFileWriteEx.
enum : uint32_t {
    // The file holds a secret: created with mode 0600.
    QV_FILE_PRIVATE = 0x01,
};

// Offset -1 creates or truncates the file and writes from its start; any
// other offset writes there without truncating (creating the file when it
// is missing). 1 when at least one byte was written, with *len set to the
// bytes written; 0 otherwise (so writing zero bytes reports failure).
int qvFileWrite(const char* path, const void* data, uint32_t* len, int64_t offset);
int qvFileWriteEx(const char* path, const void* data, uint32_t* len, int64_t offset,
                  uint32_t flags);

// Copies a file, keeping its mode and last-write time. With failIfExists an
// existing destination fails. 1 or 0.
int qvFileCopy(const char* src, const char* dst, int failIfExists);
// Moves a file or folder; an existing destination is never overwritten. 1/0.
int qvFileMove(const char* src, const char* dst);
// Deletes a file.
void qvFileDelete(const char* path);

// SHA-256 of the file's contents into out (at least 32 bytes). The file size,
// or -1 when the output is too small or the file cannot be read. An empty
// file gives 0 and the digest of no bytes.
int64_t qvFileHash(const char* path, uint8_t* out, uint32_t outSize);

// The user's Downloads folder, created when missing; 1, or 0 when it is
// unknown or cannot be created.
int qvProfileDownloads(char* buf, uint32_t size);
// The default home folder: the user's Documents folder (created when
// missing), else the home folder, else a per-user folder under the temporary
// folder. 1, or 0 when none can be found.
int qvDefHome(char* buf, uint32_t size);
