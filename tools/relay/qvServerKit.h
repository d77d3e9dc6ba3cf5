// What the relay server and the lab's proxy share: address literals from the
// command line and the wire, the stop signal that wakes their poll loops, and
// the main loop that runs a server until SIGINT or SIGTERM.
#pragma once
#include <atomic>
#include <csignal>

#include "QVNetAddr.h"

// "1.2.3.4" or "::1"; with needPort "1.2.3.4:80" or "[::1]:80" (port 0 to
// 65535). Literals only: no name is looked up. False leaves *out zeroed.
bool qvAddrLiteral(const char* text, bool needPort, QVNetAddr* out);

// An eventfd that a poll loop watches, and the flag it stands for. Raise may
// be called on any thread and from a signal handler (an atomic store and a
// write); Open and Close on the owner's thread.
class CQVStopSignal {
public:
    CQVStopSignal() = default;
    CQVStopSignal(const CQVStopSignal&) = delete;
    CQVStopSignal& operator=(const CQVStopSignal&) = delete;
    ~CQVStopSignal() { Close(); }

    // Clears the flag and makes the eventfd; false when it cannot be made.
    bool Open();
    void Close();
    void Raise();
    bool Raised() const { return m_raised.load(); }
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
    std::atomic<bool> m_raised{false};
};

// Runs server.Run() with SIGINT and SIGTERM calling server.Stop(), and
// answers the process's exit code (0 when Run ended by a stop). One server
// per process at a time.
template <class Server>
int qvRunUntilSignal(Server& server)
{
    static Server* s_server = nullptr;
    s_server = &server;
    struct sigaction sa { };
    sa.sa_handler = [](int) {
        if (s_server != nullptr)
            s_server->Stop();
    };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    const int ok = server.Run();
    s_server = nullptr;
    return ok ? 0 : 1;
}
