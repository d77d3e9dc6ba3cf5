// The process-wide levelled log. Every part of the engine writes its progress
// and failure lines through qvLog; the host opens the log at start-up and
// again when it applies its Control options (qvLogOpen).
//
// A line is "YYYY-MM-DD,hh:mm:ss: text\r\n" in local time. Lines go to dated
// files "<folder>/<prefix>_YYYYMMDD_HHMMSS.log"; a file is closed once it
// reaches the maximum size, and when a new one is opened only the newest
// files of the log's own name pattern are kept, up to the maximum count.
// The folder is held open from Open on (qvOsFile.h, CQVOsFolder): files are
// made and pruned in the folder that was opened, never through a link put
// in its place later, and a link in a file's place is not written through.
// Levels: 0 failures, 1 warnings and main progress, 2 notices, 3 detail;
// bit n of the level mask enables level n.
//
// Threads: any thread may write. m_lock guards every field and the file; a
// line is timed, formatted, written and flushed (and the folder pruned)
// under it, so lines of different threads never interleave. Open asks the
// sandbox for the default folder before it takes m_lock, so the log never
// calls into the sandbox while holding its lock (the sandbox may log while
// holding its own).
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "CQVStrBuf.h"
#include "qvOsFile.h"
#include "qvOsLock.h"

class CQVLog {
public:
    static constexpr uint32_t kDefaultMask = 0xFFFF;
    static constexpr uint32_t kDefaultMaxSize = 0x400000;
    static constexpr uint32_t kDefaultMaxCount = 32;
    static constexpr uint32_t kMaxPrefix = 64;
    static constexpr uint32_t kLineSize = 4096;

    CQVLog();
    ~CQVLog();
    CQVLog(const CQVLog&) = delete;
    CQVLog& operator=(const CQVLog&) = delete;

    // The process-wide log, made on first use and destroyed at exit; qvLog
    // and qvLogOpen answer 0 once it is gone.
    static CQVLog& Instance();

    // Opens the log. An empty or null folder takes the sandbox sub-folder
    // "Log"; an empty or null prefix takes "qv"; a size or count of 0 keeps
    // the default. The same arguments as the last successful Open keep the
    // current file; other arguments close it first. 0 (nothing changed) for
    // a prefix over 64 bytes or one that is not a single safe file-name
    // component; 0 (log closed) when the line buffer cannot be had.
    int Open(uint32_t mask, const char* folder, const char* prefix, uint32_t maxSize,
             uint32_t maxCount);
    // Writes one line. 1 when the level is enabled, whether or not the line
    // fitted the 4096-byte line buffer (a line that does not is dropped);
    // 0 when the log is closed or the level's bit is clear.
    int Write(uint32_t level, const char* format, va_list args);
    // Closes the file and returns every setting to its default.
    void Close();

private:
    void CloseLocked() QV_REQUIRES(m_lock);
    int FileWrite(const char* line, size_t len) QV_REQUIRES(m_lock);
    void Prune() QV_REQUIRES(m_lock);
    bool OwnFileName(const char* name) const QV_REQUIRES(m_lock);

    CQVLock m_lock;
    int m_open QV_GUARDED_BY(m_lock) = 0;
    CQVStrBuf m_folder QV_GUARDED_BY(m_lock);
    CQVOsFolder m_dir QV_GUARDED_BY(m_lock); // m_folder, held open
    // m_folder is the caller's (opened by its path), not the sandbox's.
    bool m_callerFolder QV_GUARDED_BY(m_lock) = false;
    CQVStrBuf m_prefix QV_GUARDED_BY(m_lock);
    uint32_t m_mask QV_GUARDED_BY(m_lock) = kDefaultMask;
    uint32_t m_maxSize QV_GUARDED_BY(m_lock) = kDefaultMaxSize;
    uint32_t m_maxCount QV_GUARDED_BY(m_lock) = kDefaultMaxCount;
    FILE* m_file QV_GUARDED_BY(m_lock) = nullptr;
    char* m_line QV_GUARDED_BY(m_lock) = nullptr;
    // The arguments of the last successful Open, as passed.
    uint32_t m_lastMask QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_lastSize QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_lastCount QV_GUARDED_BY(m_lock) = 0;
    CQVStrBuf m_lastFolder QV_GUARDED_BY(m_lock);
    CQVStrBuf m_lastPrefix QV_GUARDED_BY(m_lock);
};

// Open and Write on the process-wide log.
int qvLogOpen(uint32_t mask, const char* folder, const char* prefix, uint32_t maxSize,
              uint32_t maxCount);
int qvLog(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
