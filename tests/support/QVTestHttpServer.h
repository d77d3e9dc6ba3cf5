// A small HTTP server on 127.0.0.1 for tests of the engine's HTTP clients.
// One connection at a time: it reads the request head, records it, sends
// the reply set for the path (404 for any other path) and closes. A reply
// marked as stalling is sent and then held open, without the close, until
// the client goes away or the server stops.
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
    };
    void Run();
    void Serve(int client);
    void Hold(int client);

    int m_listen = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    CQVMutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, Reply> m_replies;
    std::vector<std::string> m_requests QV_GUARDED_BY(m_mutex);
    std::vector<std::string> m_paths QV_GUARDED_BY(m_mutex);
    bool m_holding QV_GUARDED_BY(m_mutex) = false;
};
