// Named mutexes shared between processes of the same user: flock on a file
// named after the mutex in the user's runtime folder ($XDG_RUNTIME_DIR/
// quovanta when XDG_RUNTIME_DIR is set, else /tmp/quovanta-<uid>; made with
// mode 0700, and refused when it is not a real folder owned by the user). Names are one safe
// component of [A-Za-z0-9_.-] (not "." or ".."); any other name is refused.
//
// Two uses:
// - Exclusive sections (Lock/TryLock/Unlock), for example around a file that
//   several processes change. Each object holds its own lock file handle, so
//   two objects exclude each other even within one process.
// - Presence (Hold): a process that wants others to see it running holds the
//   mutex shared; qvOsNamedMutexHeld tells whether anyone holds it, shared
//   or exclusive. Many holders may be present at once.
// A lock or hold ends at Unlock, Close, destruction or the end of the
// process. One object is used by one thread at a time, for one of the two
// uses (a failed TryLock on a holding object may drop its hold: flock
// converts a lock by releasing it first).
//
// A named mutex orders processes around files, not this process's threads
// around memory: nothing in memory is guarded by it, so it is no capability
// of the lock analysis (qvOsThreadSafety.h), and a host holds its presence
// for as long as it runs rather than for one scope.
#pragma once
#include <string>

class CQVOsNamedMutex {
public:
    CQVOsNamedMutex() = default;
    ~CQVOsNamedMutex() { Close(); }
    CQVOsNamedMutex(const CQVOsNamedMutex&) = delete;
    CQVOsNamedMutex& operator=(const CQVOsNamedMutex&) = delete;

    // Opens (creating) the mutex's file; takes no lock. Reopening closes
    // the previous one first. False for an unsafe name or when the runtime
    // folder or the file cannot be used.
    bool Open(const char* name);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }

    // Exclusive lock, waiting without limit. False when not open or the
    // wait failed.
    bool Lock();
    // Exclusive lock without waiting: false when anyone else holds it.
    bool TryLock();
    // Shared presence lock. Waits while someone holds the mutex exclusively
    // (qvOsNamedMutexHeld does so for a moment). False when not open.
    bool Hold();
    // Ends this object's lock or hold.
    void Unlock();

private:
    bool Flock(int operation);

    int m_fd = -1;
};

// True when some object (any process, this one included) holds the named
// mutex, exclusive or shared. False when nobody does or the name is unsafe.
bool qvOsNamedMutexHeld(const char* name);

// True for names the named mutexes accept.
bool qvOsNamedMutexNameIsSafe(const char* name);
