// The Linux host's engine module: the stand-in for the browser components.
// Post turns a queued report of the engine into message 0x0C00 (wParam =
// unit index) on the OS layer's host queue; the host's own thread drains
// that queue with Pump and runs OnMessage there, which fires the page
// callbacks OnReply and OnExtRequest, recorded here as std::functions.
//
// The host also runs the update checker when asked (UpdateStart): its
// notices arrive as message 0x0C01 and reach onUpdate with the notice's
// text. Nothing is contacted unless the host asks, and a downloaded
// installer is only reported, never started.
//
// Threads: the host's thread is the one that calls Open, the setters,
// Initialize, the object operations, the update calls, Pump and Clean; the
// callbacks run on it, inside Pump. Post is called on engine threads (the
// node's dispatch thread, extension threads) and PostUpdate on the update
// checker's thread; both only touch the queue (and m_updateLock guards the
// notice's text).
// Windows: the host's thread is the message port (qvOsMsgPort.h) of the
// windows it creates while the queue is open: the window layer's wake-up
// arrives as message QV_OS_MSG_WINDOW and Pump runs the window procedures.
// Ownership: the owner deletes the host; the destructor cleans the update
// checker and the engine and closes the queue.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CQVHostUpdate.h"
#include "CQVModule.h"
#include "qvOsHostQueue.h"
#include "qvOsLock.h"
#include "qvOsMsgPort.h"

// The page's callbacks, called on the host's thread.
struct QVHostCallbacks {
    std::function<void(const char* object, int32_t error, const char* data, const char* param)>
        onReply;
    // The page's answer; nullopt stands for a page that gives no number,
    // which the host reports as -1 (answer later).
    std::function<std::optional<int32_t>(const char* object, uint32_t method, const char* data,
                                         uint32_t handle, const char* peer)>
        onExtRequest;
    // An update-checker notice (message 0x0C01: step, flag) with its text:
    // the offered version (step 1) or the downloaded installer's path
    // (step 2) for flag 0, empty for flag 1.
    std::function<void(uintptr_t step, uintptr_t flag, const char* text)> onUpdate;
};

class CQVHostModule : public CQVModule, private IQVOsMsgPort {
public:
    CQVHostModule() = default;
    ~CQVHostModule() override;

    // Opens the host queue. 1, or 0 when the system refuses an eventfd.
    int Open();
    // Cleans the update checker and the engine, then closes the queue
    // (later Posts answer 0).
    void Close();
    // Waits up to timeoutMs (0: no wait, -1: no limit) for a message, then
    // serves every message waiting. The number served; -1 when the queue is
    // closed or the wait failed.
    int Pump(int timeoutMs);
    // Pumps until done() answers true or timeoutMs has passed; the last
    // answer of done().
    bool PumpUntil(const std::function<bool()>& done, uint32_t timeoutMs);

    // Starts the update checker and its check. Empty locations or key take
    // the configured ones (settings file, else built-in); checkDelayMs is
    // the pause before the check. 1; 0 when the queue is not open, a
    // checker already runs or it cannot start.
    int UpdateStart(const std::vector<std::string>& locations, const std::string& key,
                    uint32_t checkDelayMs = CQVUpdate::kCheckDelayMs);
    // The user's yes to an offer: runs the checker's next step (the
    // download after a version was offered). 0 when no checker runs.
    int UpdateNext();
    // Ends the checker; no notice comes after it returns.
    void UpdateStop();
    // The checker's Notify: keeps the text and posts message 0x0C01. Any
    // thread. 1, or 0 when the queue is closed.
    int PostUpdate(uint32_t step, uint32_t flag, const char* text);

    QVHostCallbacks callbacks;
    // Test seam: the class index whose class is wrapped in CQVHostRawClass
    // (raw peer messages from a script), QV_CLASS_NONE for none. Set before
    // Initialize.
    uint32_t rawClass = QV_CLASS_NONE;
    // The answer to a page host's device question (the test's answer
    // switch, qvhost's --permit), given at once when the engine asks: none
    // leaves the question unanswered (the host stays quiet a while).
    enum class PermitAnswer {
        None,
        Allow,
        Deny
    };
    std::atomic<PermitAnswer> permitAnswer{PermitAnswer::None};

    int Post(uint32_t unit, uint32_t hostFlag) override;
    int EventReply(const char* object, int32_t error, const char* data, const char* param) override;
    int EventExtRequest(const char* object, uint32_t method, const char* data, uint32_t handle,
                        const char* peer) override;
    IQVClass* NewClass(uint32_t index) override;
    // Says the question on standard error and answers it (permitAnswer).
    void AskDevices(const char* host) override;

private:
    void Dispatch(const QVOsHostMsg& msg);
    // The window layer's wake-up (any thread).
    bool WakeForWindows() override;

    CQVOsHostQueue m_queue;
    std::unique_ptr<CQVHostUpdate> m_update;
    CQVMutex m_updateLock;
    std::string m_updateText QV_GUARDED_BY(m_updateLock);
};
