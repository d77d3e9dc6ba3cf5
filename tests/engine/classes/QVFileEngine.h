// What the File class tests between product nodes (qvNodeCreate: own
// socket layer, real Peer class) share, on loopback or across the lab: the
// host side that records events and replies, and an engine with the File
// class, the file extension and a probe class at the Data index that runs
// closures on the dispatch thread under the node lock (its class timer,
// once a second). Each test makes and starts the node its own way
// (MakeNode, then Initialize with its options).
//
// Threads: the test thread makes requests through IQVNode (node lock taken
// inside); host callbacks run on the node's threads and only record (their
// own lock); Locked hands a closure to the probe under the engine's lock.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "CQVClassFile.h"
#include "CQVClassPeer.h"
#include "CQVExtFile.h"
#include "CQVNode.h"
#include "IQVNodeProc.h"
#include "QVFileBytes.h"
#include "QVRecordingClass.h"
#include "QVTestWait.h"

namespace qvfile {

// The host side of one engine: records events and replies. With holdAll,
// every event is answered later (-1); else only events 32 and 33 of the
// file objects named with AddFileObject are, and all others at once.
class QVFileHost final : public IQVNodeProc {
public:
    struct Item {
        uint32_t object, code, handle;
        int32_t error; // a reply's
        std::string text;
    };
    std::atomic<bool> holdAll{false};
    // A slow host, as on a loaded machine: each final status (Status 3)
    // is recorded this many ms after it came, and the node's thread that
    // hands it over waits meanwhile, so the events behind it wait too.
    std::atomic<int> finalStatusDelayMs{0};

    void AddFileObject(uint32_t object)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_files.insert(object);
    }
    int OnReply(uint32_t object, int32_t error, const void* data, uint32_t size,
                uint32_t param) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_replies.push_back({object, 0, param, error, Text(data, size)});
        return 0;
    }
    int OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                     uint32_t handle, uint32_t) override
    {
        std::string text = Text(data, size);
        const int delayMs = finalStatusDelayMs.load();
        if (delayMs > 0 && method == QV_FEV_STATUS && text.find("(Status){3}") != std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        std::lock_guard<std::mutex> g(m_lock);
        m_events.push_back({object, method, handle, 0, std::move(text)});
        const bool ask = method == QV_FEV_PUT || method == QV_FEV_GET;
        return holdAll || (ask && m_files.count(object)) ? -1 : 0;
    }
    std::vector<Item> Events(uint32_t object, uint32_t code)
    {
        std::lock_guard<std::mutex> g(m_lock);
        std::vector<Item> out;
        for (const Item& e : m_events)
            if (e.object == object && e.code == code)
                out.push_back(e);
        return out;
    }
    // Events of one code on any object, in the order they came.
    std::vector<Item> EventsOfCode(uint32_t code)
    {
        std::lock_guard<std::mutex> g(m_lock);
        std::vector<Item> out;
        for (const Item& e : m_events)
            if (e.code == code)
                out.push_back(e);
        return out;
    }
    std::vector<Item> Replies(uint32_t object)
    {
        std::lock_guard<std::mutex> g(m_lock);
        std::vector<Item> out;
        for (const Item& r : m_replies)
            if (r.object == object)
                out.push_back(r);
        return out;
    }
    bool Reply(uint32_t object, uint32_t handle, Item* out)
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (const Item& r : m_replies)
            if (r.object == object && r.handle == handle) {
                *out = r;
                return true;
            }
        return false;
    }
    // The last final status (Status 3) of an object after the first
    // `after` status events, "" while none.
    std::string FinalStatus(uint32_t object, size_t after = 0)
    {
        auto all = Events(object, QV_FEV_STATUS);
        for (size_t i = all.size(); i > after; i--)
            if (all[i - 1].text.find("(Status){3}") != std::string::npos)
                return all[i - 1].text;
        return "";
    }
    // The final status of the first session after the first `after` status
    // events that started (its start report has Status 1, later ones 2), ""
    // while none: a refused session's late final status is never taken for
    // it.
    std::string TransferEnd(uint32_t object, size_t after)
    {
        auto all = Events(object, QV_FEV_STATUS);
        bool running = false;
        for (size_t i = after; i < all.size(); i++) {
            running = running || all[i].text.find("(Status){1}") != std::string::npos ||
                all[i].text.find("(Status){2}") != std::string::npos;
            if (running && all[i].text.find("(Status){3}") != std::string::npos)
                return all[i].text;
        }
        return "";
    }

private:
    static std::string Text(const void* data, uint32_t size)
    {
        if (!data)
            return "";
        return size ? std::string(static_cast<const char*>(data), size)
                    : std::string(static_cast<const char*>(data));
    }
    std::mutex m_lock;
    std::set<uint32_t> m_files;
    std::vector<Item> m_events, m_replies;
};

// One product node with the File class, the file extension and the probe.
// The node is released here unless the owner released it (and set node to
// nullptr) first, as one on a lab host must on that host's thread.
class QVFileEngine {
public:
    std::string name;
    QVFileHost host;
    CQVClassFile file;
    CQVExtFile* ext = new CQVExtFile;
    QVCallLog calls;
    QVRecordingClass probe{"Probe", "p", &calls};
    CQVNode* node = nullptr;

    explicit QVFileEngine(std::string selfName) : name(std::move(selfName))
    {
        probe.onTimer = [this](uint32_t) { RunQueued(); };
    }
    ~QVFileEngine()
    {
        if (node)
            node->Release();
        ext->Release();
    }
    QVFileEngine(const QVFileEngine&) = delete;
    QVFileEngine& operator=(const QVFileEngine&) = delete;

    // Makes the node with the classes and the extension attached, bound to
    // bindAddr, and the probe's timer set (before the dispatch thread
    // runs); false on any failure.
    bool MakeNode(const std::string& bindAddr)
    {
        node = static_cast<CQVNode*>(qvNodeCreate());
        return node && node->ClassAttach(&file, QV_CLASS_File, 8) == 1 &&
            node->ClassAttach(&probe, QV_CLASS_Data, 4) == 1 && node->ExtAttach(ext, 0, 1) == 1 &&
            node->SetAddr(bindAddr.c_str()) == 1 &&
            node->ClassProc()->SetTimer(QV_CLASS_Data, 1) == 1;
    }
    // Starts the node under this engine's name with the host.
    bool Initialize(QVNodeOption& option)
    {
        snprintf(option.selfName, sizeof(option.selfName), "%s", name.c_str());
        return node->Initialize(nullptr, &host, &option) == 1;
    }
    int Request(uint32_t object, uint32_t method, const std::string& text, uint32_t handle = 0)
    {
        return node->ObjectRequest(object, method, text.c_str(), 0, handle);
    }
    // A put or get, asked again every pauseMs (an object not yet synced
    // with the peer cannot send: refused) until it is on its way or
    // timeoutMs passed; the last answer.
    int AskUntilSent(uint32_t object, uint32_t method, const std::string& text, uint32_t handle,
                     int timeoutMs, int pauseMs)
    {
        int r = 0;
        qvTestWaitUntil(
            [&] {
                r = Request(object, method, text, handle);
                if (r != QV_ERR_REFUSED)
                    return true;
                usleep(static_cast<useconds_t>(pauseMs) * 1000);
                return false;
            },
            timeoutMs);
        return r;
    }
    // Answers the newest event 32 or 33 of an object.
    int Answer(uint32_t object, uint32_t code, int32_t error, const std::string& path)
    {
        auto asks = host.Events(object, code);
        if (asks.empty())
            return -100;
        const std::string text = "(Path){" + path + "}(TimerVal){1}";
        return node->ObjectExtReply(object, error, text.c_str(), 0, asks.back().handle);
    }
    // Runs fn under the node lock at the probe's next second; false when it
    // did not run in time (it then never runs).
    bool Locked(const std::function<void()>& fn, int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> g(m_lock);
        m_fn = fn;
        m_ran = false;
        if (m_done.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_ran; }))
            return true;
        m_fn = nullptr;
        return false;
    }

private:
    void RunQueued()
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_fn)
            return;
        m_fn();
        m_fn = nullptr;
        m_ran = true;
        m_done.notify_all();
    }
    std::mutex m_lock;
    std::condition_variable m_done;
    std::function<void()> m_fn;
    bool m_ran = false;
};

// A put or get request's text.
inline std::string Req(const std::string& path, const std::string& peerPath, uint32_t offset,
                       uint32_t size)
{
    return "(Path){" + path + "}(PeerPath){" + peerPath + "}(TimerVal){1}(Offset){" +
        std::to_string(offset) + "}(Size){" + std::to_string(size) + "}";
}

// A number field of a status text, 0 when it has none.
inline uint32_t Field(const std::string& status, const char* key)
{
    const std::string open = std::string("(") + key + "){";
    const size_t at = status.find(open);
    return at == std::string::npos ? 0
                                   : static_cast<uint32_t>(atol(status.c_str() + at + open.size()));
}

} // namespace qvfile
