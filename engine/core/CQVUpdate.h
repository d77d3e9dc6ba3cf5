// The engine's update checker: looks for a newer version of the system and
// fetches its installer. A host makes its own subclass (which implements
// Notify), calls Initialize and then RunStep(0). The checker works on its
// own thread in two steps:
//   step 1 fetches the update list "linux.txt" and its detached signature
//          "linux.txt.sig" from the update locations into the sandbox folder
//          "update", checks the signature and compares the list's Ver with
//          the engine's own version;
//   step 2 downloads the installer named by the list's Setup into the user's
//          Downloads folder and checks it against the list's Digest.
// After each step it calls Notify; the host asks the user and either runs
// the next step (RunStep(0)) or stops. The checker never starts anything it
// downloaded: starting the installer is the host's business, after the
// user's yes.
//
// Safety: the list counts only when its signature (ECDSA P-256 over the
// SHA-256 of the list's bytes) verifies with the update public key; the
// installer counts only when the list gives a well-formed Digest (Base64 of
// its SHA-256) and the file matches it; its file name is reduced to one safe
// path component; versions compare by their three numbers. Every transfer is
// bounded in size (the list 64 KiB, its signature 4 KiB, the installer by
// the settings file's "UPDATE.MaxSize", lowered by the list's "Size") and
// given up when it stays below kRateFloor bytes a second over a window of
// kRateWindowMs. The host starts the installer from InstallerOpen's sealed
// copy, so the bytes checked are the bytes that run.
//
// Configuration (in this order of precedence): SetLocations/SetPublicKey
// from the host; the settings file keys "UPDATE.Location" (one location
// replacing the built-in ones), "UPDATE.PubKey" (Base64 of a DER public
// key) and "UPDATE.MaxSize" (the installer's largest size in bytes); the
// built-in locations, key and kMaxSize. Nothing is contacted before a host
// calls Initialize and RunStep.
//
// Threads: Initialize, RunStep, Clean and the setters run on the host's
// thread; the steps and Notify run on the checker's thread. The setters
// must come before Initialize (the thread reads their values without a
// lock). m_active is the only state shared while a step runs; Clean clears
// it and waits for the thread. Notify is called only while the checker is
// active, so after Clean returns it is never called again.
// Ownership: a subclass whose Notify uses its own members calls Clean in its
// own destructor (the base destructor's Clean comes too late for that).
#pragma once
#include <atomic>
#include <cstdint>

#include "CQVStrBuf.h"
#include "CQVThread.h"

// The update locations and key one check uses (see Configuration above).
struct QVUpdateConfig {
    static constexpr uint32_t kMax = 8;
    const char* locations[kMax];
    uint32_t count = 0;
    CQVStrBuf settingLocation;
    CQVStrBuf key;
    uint64_t maxSize = 0;
};

class CQVUpdate {
public:
    static constexpr uint32_t kStepCheck = 1;
    static constexpr uint32_t kStepDownload = 2;
    static constexpr uint32_t kStepEnd = 3;
    // The pause after a check that offered a newer version.
    static constexpr uint32_t kPauseSeconds = 86400;
    // An installer already in Downloads is reused only above this size.
    static constexpr uint64_t kReuseSize = 1048576;
    // Socket waits: rounds of 500 ms, giving up after 13 (6.5 s).
    static constexpr uint32_t kRoundMs = 500;
    static constexpr uint32_t kRounds = 13;
    // The pause before a check, so a starting host is not slowed down.
    static constexpr uint32_t kCheckDelayMs = 1000;
    // The installer's largest size unless the settings file says otherwise:
    // a full disk in the user's Downloads folder is the worst a location
    // can then do. A list's "Size" may only lower it.
    static constexpr uint64_t kMaxSize = 256ull << 20;
    // A transfer that brings fewer than kRateFloor bytes a second over a
    // window of kRateWindowMs is given up, so a location that trickles
    // cannot hold the checker (and its partial file) for ever.
    static constexpr uint32_t kRateFloor = 4096;
    static constexpr uint32_t kRateWindowMs = 30000;
    static constexpr uint32_t kMaxLocations = QVUpdateConfig::kMax;

    CQVUpdate() = default;
    // Runs Clean (see the ownership note above).
    virtual ~CQVUpdate();
    CQVUpdate(const CQVUpdate&) = delete;
    CQVUpdate& operator=(const CQVUpdate&) = delete;

    // Replaces the update locations ("host[:port]/path", plain HTTP), at
    // most kMaxLocations; count 0 goes back to the settings file or the
    // built-in ones. 1, or 0 (nothing changed) for too many, an empty or a
    // null text, or when memory runs out.
    int SetLocations(const char* const* locations, uint32_t count);
    // Replaces the update public key (Base64 of a DER SubjectPublicKeyInfo
    // of a P-256 key); null or empty goes back to the settings file or the
    // built-in key. 1, or 0 when memory runs out.
    int SetPublicKey(const char* keyText);
    // The pause at the start of a check (kCheckDelayMs by default).
    void SetCheckDelay(uint32_t ms) { m_checkDelayMs = ms; }

    // Keeps the host context, sets active and starts the thread. 1; 0 when
    // the thread already runs, or (after Clean) when it cannot start.
    int Initialize(uintptr_t hostContext);
    // 0 runs the step after the current one; the chosen step becomes
    // current. Steps above 2 run Clean; 1 and 2 are posted to the thread.
    void RunStep(uint32_t step);
    // Clears active (every loop of the steps stops at its next test), stops
    // the thread and waits for it, forgets the host context.
    void Clean();

    // On the checker's thread. flag 0: something to offer (step 1: text1 is
    // the new version; step 2: text1 is the installer's full path); flag 1:
    // nothing to offer or a failure (texts empty). text2 is always empty.
    // The host moves the notice to its own thread and answers there.
    virtual void Notify(uint32_t step, uint32_t flag, const char* text1, const char* text2) = 0;

    // After the notice of a finished download (step 2, flag 0), on the
    // host's thread: the file at path, opened once and read once into a
    // sealed private copy (qvOsFileSealedCopy) whose bytes are checked
    // against the list's Digest and the size bound, because it waited in the
    // user's Downloads folder since. The copy's descriptor, to start the
    // installer from (qvOsSpawnDetachedFd) and then close (qvOsFdClose);
    // -1 for a changed, missing, oversized or linked file (or before a list
    // was read).
    int InstallerOpen(const char* path);

    uintptr_t HostContext() const { return m_hostContext; }
    uint32_t CurrentStep() const { return m_step; }

protected:
    // Seconds since 1970 as 32 bits; a test replaces the clock.
    virtual uint32_t Now();
    // The millisecond tick that times the transfers' rate floor; a test
    // replaces it.
    virtual uint32_t TickMs();

private:
    class CQVUpdateThread : public CQVThread {
    public:
        explicit CQVUpdateThread(CQVUpdate& owner) : m_owner(owner) { }

    protected:
        void Proc() override { m_owner.ThreadProc(); }

    private:
        CQVUpdate& m_owner;
    };

    // ---- checker's thread (CQVUpdate.cpp) ----
    void ThreadProc();
    void StepCheck();
    void StepDownload();
    void NotifyActive(uint32_t step, uint32_t flag, const char* text1);
    int RecentCheck(const char* folder);
    int LoadConfig(QVUpdateConfig& config);
    int FetchList(const char* location, const char* key, const char* listPath, const char* sigPath);
    int ReadList(const char* listPath, uint64_t maxSize);
    int DigestCheck(const char* path);
    int Download(const char* target);
    void SleepActive(uint32_t ms);

    // ---- HTTP (CQVUpdateHttp.cpp) ----
    // Fetches location into file (created or truncated), at most maxBody
    // bytes, not slower than the rate floor. 1 when the whole body arrived
    // with status 200.
    int HttpDownload(const char* location, const char* file, uint64_t maxBody);
    // Its steps: a non-blocking connection to host (port 80 unless the
    // lookup gives one; -1 on failure), the GET request, and the reply's
    // head and body into the file.
    int HttpConnect(const char* host);
    int HttpSendRequest(int sock, const char* path, const char* host);
    int HttpReceive(int sock, const char* file, uint64_t maxBody);
    // Waits in rounds for the socket to become readable (or writable).
    int WaitSocket(int sock, int forWrite);

    std::atomic<bool> m_active{false};
    CQVUpdateThread m_thread{*this};
    uintptr_t m_hostContext = 0;
    uint32_t m_step = 0; // host's thread only
    uint32_t m_checkDelayMs = kCheckDelayMs;
    // Set before Initialize, read by the thread.
    CQVStrBuf m_locations[kMaxLocations];
    uint32_t m_locationCount = 0;
    CQVStrBuf m_keyText;
    // The newest version found by step 1, used by step 2 (thread only),
    // and the installer's size bound that step 1 set.
    CQVStrBuf m_ver;
    CQVStrBuf m_setup;
    CQVStrBuf m_digest;
    uint64_t m_maxSize = kMaxSize;
};

// ---- helpers of the checker, exposed for its tests and tools ----

// 1 when ver ("v%u.%u.%u", nothing else) is a later version than own, the
// three numbers compared in order; 0 otherwise, also for a malformed text.
int qvUpdateVersionNewer(const char* own, const char* ver);

// The installer's file name of a Setup location: the last component of its
// path (the part before any '?' or '#'). 1 when that is one safe path component that
// fits size; else 0 (also without a '/').
int qvUpdateFileName(const char* setup, char* name, uint32_t size);

// 1 when the file's SHA-256 equals the 32 bytes the Digest text gives
// (44 characters of Base64); 0 for an empty or malformed Digest, a missing
// or empty file, or a mismatch.
int qvUpdateDigestCheck(const char* path, const char* digest);

// 1 when the signature file (Base64 of a DER ECDSA signature, blanks and
// line ends around it allowed) verifies the list file's SHA-256 with the
// public key text (Base64 of a DER SubjectPublicKeyInfo of a P-256 key).
// 0 for anything else: a missing or oversized file, a malformed key or
// signature, a key of another kind or curve, a mismatch.
int qvUpdateVerifyList(const char* listPath, const char* sigPath, const char* keyText);

// The built-in update public key text.
const char* qvUpdateBuiltinKey();
