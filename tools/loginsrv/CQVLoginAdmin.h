// The login server's admin socket: a Unix domain stream socket (mode 0600)
// that takes one command a line and answers each with its text and a line
// ".". Connections are served one after another on the admin thread; a
// connection idle for 30 seconds is closed.
//
// Threads: Start and Stop on the owner's thread; the handler runs on the
// admin thread (it must be safe to call from there: qvloginsrv passes the
// line to the node through qvLoginCall).
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <thread>

class CQVLoginAdmin {
public:
    using Handler = std::function<std::string(const std::string& line)>;

    ~CQVLoginAdmin() { Stop(); }
    // Binds the socket (a stale socket file at the path is replaced; any
    // other file is not) and starts the thread. 1, or 0 with *error.
    int Start(const std::string& path, Handler handler, std::string* error);
    void Stop();

private:
    void Run();
    void Serve(int fd);

    std::string m_path;
    Handler m_handler;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
};
