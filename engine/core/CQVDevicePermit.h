// The user's word on the capture devices, per page host: whether the pages
// of a host may open the microphone, a camera or the screen for sending or
// recording. Playing what peers send needs none. One table per process,
// kept in the settings file "qvSetting.cfg" (keys DEVICE.Allow and
// DEVICE.Deny, each a list of "host=kinds" items separated by ';', the
// kinds a sum of QV_SYS_DEVICE_* (IQVSys.h), the whole text escaped as OML content), read
// at the first use and written at every answer.
//
// A host's question to the user: the first refused kinds open one question
// (Check answers Ask once); kinds refused while it waits join it; the one
// who asks takes them (Question) and gives the user's answer (Answer). A
// stored answer holds until the user clears it (Clear): an allowed kind is
// never asked again, a denied one never asked again. A question that ends
// without a stored answer (the box could not be shown, the page went)
// leaves the host quiet for kQuietMs: refused without a new question.
//
// Nothing a page sends reaches this table: only the hosts' prompt and
// settings dialog, and the test host's answer switch, call Answer and
// Clear.
//
// Threads: any thread; m_lock guards the table and the file's writes, and
// nothing is called while it is held but the settings file.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "IQVSys.h"
#include "qvOsLock.h"

class CQVDevicePermit {
public:
    static constexpr uint32_t kQuietMs = 10000;

    enum class Verdict {
        Allowed, // every kind asked for is allowed
        Denied,  // one of them is denied
        Ask,     // refused; the caller opens the host's question now
        Wait,    // refused; a question is open or the host is quiet
    };

    // The process's table, on the user's settings file.
    static CQVDevicePermit& Instance();
    // Test seam: Instance answers `table` from now on (null: the process's
    // own again); the previous one.
    static CQVDevicePermit* UseForTests(CQVDevicePermit* table);

    // A table on another file (tests); "" keeps it in memory only.
    explicit CQVDevicePermit(std::string path) : m_path(std::move(path)) { }
    CQVDevicePermit(const CQVDevicePermit&) = delete;
    CQVDevicePermit& operator=(const CQVDevicePermit&) = delete;

    // What a page of `host` may do with `kinds` now (nowMs: a millisecond
    // tick, compared by difference).
    Verdict Check(const char* host, uint32_t kinds, uint32_t nowMs);
    // The kinds the host's open question asks for (0 when none is open).
    uint32_t Question(const char* host);
    // Ends the host's open question: with store, allow or deny its kinds
    // and write the file; without, the host stays quiet for kQuietMs.
    void Answer(const char* host, bool store, bool allow, uint32_t nowMs);
    // Forgets every stored answer (the settings dialog) and writes the
    // file; open questions stay open.
    void Clear();
    // The stored kinds of a host (for the settings dialog and tests).
    uint32_t Allowed(const char* host);
    uint32_t Denied(const char* host);
    // Every host with a stored answer.
    uint32_t HostCount();
    // The stored answers in words, one host after the other ("example.com:
    // camera and microphone allowed; other.org: screen denied"), "" when
    // none.
    std::string Summary();

private:
    struct Host {
        uint32_t allow = 0;
        uint32_t deny = 0;
        uint32_t asking = 0; // the open question's kinds
        bool open = false;   // a question is open
        bool quiet = false;  // quietSince is set
        uint32_t quietSince = 0;
    };

    void LoadOnce() QV_REQUIRES(m_lock);
    void Save() QV_REQUIRES(m_lock);

    const std::string m_path;
    CQVMutex m_lock;
    bool m_loaded QV_GUARDED_BY(m_lock) = false;
    std::map<std::string, Host> m_hosts QV_GUARDED_BY(m_lock);
};

// The words of the kinds for a prompt: "camera and microphone", "screen".
std::string qvDeviceKindWords(uint32_t kinds);
