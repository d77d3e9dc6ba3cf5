// The file extension module (extension number 0): random access to local
// files for the file-transfer and table classes. One instance is one open
// stdio stream, and the instance pointer handed out by OnOpen is that
// stream itself.
//
// Option "Option.Mode" (no default: a missing Mode refuses the open):
//   1 open an existing file for reading;
//   2 open an existing file for reading and writing, or create it when it
//     is missing; an existing file is never truncated;
//   3 create or truncate a file for reading and writing.
// The name is a path a page or a peer chose: it must lie inside the
// sandbox, and the file is reached through its folder opened below the
// sandbox's held root (CQVSandboxFile), never through a link, whatever is
// swapped into the path meanwhile. Only a regular file is opened (a folder,
// a link, a FIFO or a device is refused in every mode), and Modes 2 and 3
// refuse a file that has another name (a hard link): writes go into the
// file in place, and would change that other name's content.
//
// Offsets are the interface's unsigned 32-bit byte positions; the stream is
// positioned with a 64-bit fseeko, so offsets of 2 GiB and above work in
// one seek. Bytes beyond 4 GiB cannot be named by the interface.
//
// OnRead: 3 all bytes read, 2 the end of the file came first (*size = the
// bytes read, possibly 0), 0 a seek or read error; never 1.
// OnWrite: 3 all bytes written and flushed to the file (*size unchanged),
// 0 a seek failure, a short write or a failed flush. OnCtrl accepts every
// code and answers 1. No events.
//
// Threads: the module has no state of its own beyond the sink and takes no
// lock; one instance is used by one owner at a time (the node's dispatch
// thread). Owners close their instances: OnClean and Release close nothing.
#pragma once
#include <cstdint>

#include "IQVExt.h"

class CQVExtFile final : public IQVExt {
public:
    CQVExtFile() = default;
    CQVExtFile(const CQVExtFile&) = delete;
    CQVExtFile& operator=(const CQVExtFile&) = delete;

    // "Option.Mode".
    static constexpr int32_t kModeRead = 1;
    static constexpr int32_t kModeUpdate = 2;
    static constexpr int32_t kModeCreate = 3;

    // IQVExt.
    QV_DECL_IQVEXT_MODULE;
    QV_DECL_IQVEXT_INSTANCE;

private:
    ~CQVExtFile() override = default;

    IQVExtProc* m_sink = nullptr;
};
