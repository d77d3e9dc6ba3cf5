// A private PulseAudio server for one test: `pulseaudio -n` with a null
// sink (the default sink; its monitor the default source) and a unix socket
// in the test's own runtime folder, reached through ALSA's pulse plugin.
// PULSE_SERVER and a client configuration without autospawn are set in the
// test's environment while the object lives. Start fails the test when the
// program is missing or the server does not come up in 10 s. The server
// ends by itself 10 s after its last client left, should the test die
// before it stops the server.
//
// NoServer() sets the same variables towards a socket nobody serves, for
// tests that need the sound server absent.
//
// Threads: the test's thread.
#pragma once
#include <string>
#include <sys/types.h>

class QVPulseServer {
public:
    QVPulseServer() = default;
    ~QVPulseServer();
    QVPulseServer(const QVPulseServer&) = delete;
    QVPulseServer& operator=(const QVPulseServer&) = delete;

    // Starts the server; "" when it runs, else what went wrong.
    std::string Start();
    // Points the clients at a socket that does not exist.
    std::string NoServer();
    void Stop();

private:
    std::string Prepare();

    std::string m_dir;
    pid_t m_pid = -1;
};
