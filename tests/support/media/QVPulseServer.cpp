/*
 * Gives a test its own PulseAudio server in a fresh temporary folder and steers clients to it
 * through environment variables. Prepare makes the folder, the client configuration and the
 * variables; Start adds a server script, spawns the program and polls for its socket, while
 * NoServer ends after Prepare. m_dir and m_pid record what has to be undone, so Stop also copes
 * with a failed start or a second call.
 */
#include "QVPulseServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

extern char** environ;

QVPulseServer::~QVPulseServer()
{
    Stop();
}

std::string QVPulseServer::Prepare()
{
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/qvpulse.XXXXXX";
    // mkdtemp replaces the X characters in place, so templ then holds the real folder name. m_dir
    // is set only after success, which keeps Stop from deleting anything when no folder was made.
    if (!mkdtemp(templ.data()))
        return "mkdtemp failed";
    m_dir = templ;
    std::ofstream client(m_dir + "/client.conf");
    client << "autospawn = no\n";
    if (!client)
        return "client.conf not written";
    setenv("PULSE_CLIENTCONFIG", (m_dir + "/client.conf").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + m_dir + "/pulse.sock").c_str(), 1);
    return "";
}

std::string QVPulseServer::NoServer()
{
    return Prepare();
}

std::string QVPulseServer::Start()
{
    std::string error = Prepare();
    if (!error.empty())
        return error;
    std::string script = m_dir + "/default.pa";
    {
        std::ofstream pa(script);
        pa << "load-module module-native-protocol-unix socket=" << m_dir
           << "/pulse.sock auth-anonymous=1\n"
           << "load-module module-null-sink sink_name=qvnull rate=11025 channels=1\n"
           << "set-default-sink qvnull\n"
           << "set-default-source qvnull.monitor\n";
        if (!pa)
            return "default.pa not written";
    }
    std::string runtime = m_dir + "/runtime";
    mkdir(runtime.c_str(), 0700);
    std::string runtimeVar = "XDG_RUNTIME_DIR=" + runtime;
    std::string homeVar = "HOME=" + m_dir;
    std::string file = "--file=" + script;
    const char* argv[] = {"pulseaudio",          "-n",
                          "--daemonize=no",      "--exit-idle-time=10",
                          "--use-pid-file=no",   "--disable-shm",
                          "--log-target=stderr", "--log-level=error",
                          file.c_str(),          nullptr};
    // The child gets just these three variables, so the test's PULSE_SERVER and the user's own
    // HOME do not reach it.
    const char* envp[] = {runtimeVar.c_str(), homeVar.c_str(), "PATH=/usr/bin:/bin", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    int r = posix_spawnp(&m_pid, "pulseaudio", &actions, nullptr, const_cast<char**>(argv),
                         const_cast<char**>(envp));
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) {
        m_pid = -1;
        return "pulseaudio did not start";
    }
    std::string sock = m_dir + "/pulse.sock";
    // 200 tries 50 ms apart give the 10 s limit. waitpid notices an early exit without using up
    // the wait. On a timeout m_pid stays set, so Stop still ends the process.
    for (int i = 0; i < 200; ++i) {
        struct stat st;
        if (stat(sock.c_str(), &st) == 0)
            return "";
        int status;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // The child is reaped and its number may be reused, so Stop must not signal it.
            m_pid = -1;
            return "pulseaudio ended at start";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "pulseaudio socket did not appear";
}

void QVPulseServer::Stop()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status;
        // Waits up to 100 × 20 ms = 2 s for an orderly end. If the loop reaped the child, the next
        // waitpid returns -1, not 0, and SIGKILL is skipped.
        for (int i = 0; i < 100 && waitpid(m_pid, &status, WNOHANG) != m_pid; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (waitpid(m_pid, &status, WNOHANG) == 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }
    unsetenv("PULSE_SERVER");
    unsetenv("PULSE_CLIENTCONFIG");
    if (!m_dir.empty()) {
        std::string cmd = "rm -rf '" + m_dir + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "QVPulseServer: %s failed\n", cmd.c_str());
        m_dir.clear();
    }
}
