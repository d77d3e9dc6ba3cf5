// A small HTTP server on 127.0.0.1 for tests of the engine's HTTP clients.
// One connection at a time: it reads the request head, records it, sends
// the reply set for the path (404 for any other path) and closes. A reply
// marked as stalling is sent and then held open, without the close, until
// the client goes away or the server stops. A streaming reply is followed
// by filler bytes, a chunk at a time with a pause between chunks, until a
// cap, the client's close or the server's stop.
//
// Threads: the server runs its own thread; every public call may come from
// any thread and takes the server's lock. Every wait is bounded.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qvOsLock.h"

class QVTestHttpServer {
public:
    QVTestHttpServer() = default;
    ~QVTestHttpServer() { Stop(); }
    QVTestHttpServer(const QVTestHttpServer&) = delete;
    QVTestHttpServer& operator=(const QVTestHttpServer&) = delete;

    // Listens on an ephemeral loopback port and starts the thread.
    bool Start();
    void Stop();
    uint16_t Port() const { return m_port; }
    // "127.0.0.1:<port>/<path>", the form of the engine's locations.
    std::string Location(const std::string& path) const;

    // The raw reply bytes for "/<path>".
    void Set(const std::string& path, const std::string& reply, bool stall = false);
    // The reply bytes, then filler in chunks of chunk bytes every pauseMs,
    // at most cap bytes of filler.
    void SetStream(const std::string& path, const std::string& reply, size_t chunk, int pauseMs,
                   uint64_t cap);
    // Filler bytes sent by streaming replies so far.
    uint64_t StreamSent() const { return m_streamSent; }
    void Remove(const std::string& path);
    // A 200 reply with Content-Length.
    static std::string Ok(const std::string& body);

    // Request heads received so far, in order, and those for one path.
    std::vector<std::string> Requests();
    int Count(const std::string& path);
    void ClearRequests();
    // Waits up to timeoutMs until a stalling reply is being held.
    bool WaitStalled(int timeoutMs);

private:
    struct Reply {
        std::string bytes;
        bool stall = false;
        size_t chunk = 0; // streaming when not 0
        int pauseMs = 0;
        uint64_t cap = 0;
    };
    void Run();
    void Serve(int client);
    void Hold(int client);
    void Stream(int client, const Reply& reply);

    int m_listen = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_streamSent{0};
    CQVMutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, Reply> m_replies;
    std::vector<std::string> m_requests QV_GUARDED_BY(m_mutex);
    std::vector<std::string> m_paths QV_GUARDED_BY(m_mutex);
    bool m_holding QV_GUARDED_BY(m_mutex) = false;
};
