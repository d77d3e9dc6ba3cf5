// The login server's admin socket: a Unix domain stream socket (mode 0600)
// that takes one command a line and answers each with its text and a line
// ".". Up to kMaxConns connections are served at once on the admin thread,
// so one that stays silent holds up no other; a connection idle for
// kIdleMs is closed, and one more than kMaxConns is answered "error too many
// admin connections" and closed. An answer that its reader does not take
// within kSendMs closes the connection.
//
// Threads: Start and Stop on the owner's thread; the handler runs on the
// admin thread (it must be safe to call from there: qvloginsrv passes the
// line to the node through qvLoginCall).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class CQVLoginAdmin {
public:
    using Handler = std::function<std::string(const std::string& line)>;

    static constexpr uint32_t kMaxConns = 8;
    static constexpr uint32_t kIdleMs = 30000;
    static constexpr uint32_t kSendMs = 2000;
    static constexpr size_t kLineMax = 8192;

    ~CQVLoginAdmin() { Stop(); }
    // Binds the socket (a stale socket file at the path is replaced; any
    // other file is not) and starts the thread. 1, or 0 with *error.
    int Start(const std::string& path, Handler handler, std::string* error);
    void Stop();

private:
    struct Conn {
        int fd = -1;
        std::string pending; // bytes of the next line(s)
        uint32_t last = 0;   // tick of the last byte received
    };

    void Run();
    void Accept(uint32_t now);
    // Reads what arrived and answers every whole line; false closes.
    bool Serve(Conn& conn, uint32_t now);

    std::string m_path;
    Handler m_handler;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    std::vector<Conn> m_conns; // the admin thread's own
    std::thread m_thread;
};
