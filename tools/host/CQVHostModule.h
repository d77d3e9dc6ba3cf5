// The Linux host's engine module: the stand-in for the browser components.
// Post turns a queued report of the engine into message 0x0C00 (wParam =
// unit index) on the OS layer's host queue; the host's own thread drains
// that queue with Pump and runs OnMessage there, which fires the page
// callbacks OnReply and OnExtRequest, recorded here as std::functions.
//
// Threads: the host's thread is the one that calls Open, the setters,
// Initialize, the object operations, Pump and Clean; the callbacks run on
// it, inside Pump. Post is called on engine threads (the node's dispatch
// thread, extension threads) and only touches the queue.
// Ownership: the owner deletes the host; the destructor cleans the engine
// and closes the queue.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "CQVModule.h"
#include "qvOsHostQueue.h"

// The page's callbacks, called on the host's thread.
struct QVHostCallbacks {
    std::function<void(const char* object, int32_t error, const char* data, const char* param)>
        onReply;
    // The page's answer; nullopt stands for a page that gives no number,
    // which the host reports as -1 (answer later).
    std::function<std::optional<int32_t>(const char* object, uint32_t method, const char* data,
                                         uint32_t handle, const char* peer)>
        onExtRequest;
    // An update-checker notice (message 0x0C01: step, flag).
    std::function<void(uintptr_t step, uintptr_t flag)> onUpdate;
};

class CQVHostModule : public CQVModule {
public:
    CQVHostModule() = default;
    ~CQVHostModule() override;

    // Opens the host queue. 1, or 0 when the system refuses an eventfd.
    int Open();
    // Cleans the engine, then closes the queue (later Posts answer 0).
    void Close();
    // Waits up to timeoutMs (0: no wait, -1: no limit) for a message, then
    // serves every message waiting. The number served; -1 when the queue is
    // closed or the wait failed.
    int Pump(int timeoutMs);
    // Pumps until done() answers true or timeoutMs has passed; the last
    // answer of done().
    bool PumpUntil(const std::function<bool()>& done, uint32_t timeoutMs);

    QVHostCallbacks callbacks;

    int Post(uint32_t unit, uint32_t hostFlag) override;
    int EventReply(const char* object, int32_t error, const char* data, const char* param) override;
    int EventExtRequest(const char* object, uint32_t method, const char* data, uint32_t handle,
                        const char* peer) override;

private:
    void Dispatch(const QVOsHostMsg& msg);

    CQVOsHostQueue m_queue;
};
