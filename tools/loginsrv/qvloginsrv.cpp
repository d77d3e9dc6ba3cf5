// qvloginsrv: the project's login server.
//
//   qvloginsrv --config FILE                 run the server until SIGINT/SIGTERM
//   qvloginsrv --config FILE --add-user NAME --type N [--param TEXT]
//              [--iterations N] [--digest-secret]
//                                            add an account; the password is
//                                            read from standard input (echo
//                                            off on a terminal)
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <pthread.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "CQVLog.h"
#include "CQVLoginServer.h"
#include "qvDebug.h"
#include "qvLoginText.h"
#include "qvTimer.h"

namespace {

// Returns 2 so that main can pass it straight on as the exit status; failures after the command
// line was accepted exit with 1.
int Usage()
{
    fprintf(stderr,
            "usage: qvloginsrv --config FILE\n"
            "       qvloginsrv --config FILE --add-user NAME --type N [--param TEXT]\n"
            "                  [--iterations N] [--digest-secret]\n"
            "The password of --add-user is read from standard input (at least %u\n"
            "characters).\n",
            CQVLoginAccounts::kMinPassword);
    return 2;
}

// One line from standard input with the terminal's echo off.
bool ReadPassword(std::string* out)
{
    termios old{};
    // The terminal is changed only if its settings could be read, so old holds what must be put
    // back. Piped input skips the prompt and the echo handling.
    const bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        fprintf(stderr, "Password: ");
    }
    // A last line without a newline still counts as read; false means the input ended before any
    // character.
    const bool got = static_cast<bool>(std::getline(std::cin, *out));
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        fprintf(stderr, "\n");
    }
    // Input with CR LF line ends leaves a carriage return behind, which would otherwise become
    // part of the password.
    if (!out->empty() && out->back() == '\r')
        out->pop_back();
    return got;
}

int AddUser(const QVLoginConfig& config, const std::string& user, uint32_t type,
            const std::string& param, uint32_t iterations, bool digestSecret)
{
    // The name is checked before the prompt, so nobody types a password for a name that is refused
    // anyway.
    if (!CQVLoginAccounts::NameValid(user, config.name)) {
        fprintf(stderr, "qvloginsrv: the user name is not allowed\n");
        return 1;
    }
    std::string password;
    if (!ReadPassword(&password)) {
        fprintf(stderr, "qvloginsrv: no password on standard input\n");
        return 1;
    }
    if (password.size() < CQVLoginAccounts::kMinPassword) {
        std::fill(password.begin(), password.end(), '\0');
        fprintf(stderr, "qvloginsrv: the password is shorter than %u characters\n",
                CQVLoginAccounts::kMinPassword);
        return 1;
    }
    // MakeLine reports failure by an empty line, without a reason, hence the general message
    // below. AppendLine fills error instead.
    const std::string line =
        CQVLoginAccounts::MakeLine(user, type, password, iterations, param, digestSecret);
    std::fill(password.begin(), password.end(), '\0');
    std::string error;
    if (line.empty()) {
        fprintf(stderr,
                "qvloginsrv: the account line could not be made (password or param too "
                "long, or too few iterations)\n");
        return 1;
    }
    if (!CQVLoginAccounts::AppendLine(config.accounts, user, line, &error)) {
        fprintf(stderr, "qvloginsrv: %s\n", error.c_str());
        return 1;
    }
    fprintf(stderr, "qvloginsrv: added %s to %s\n", user.c_str(), config.accounts.c_str());
    return 0;
}

int Run(const QVLoginConfig& config)
{
    // SIGINT and SIGTERM are taken by sigwait below; every thread the
    // server starts inherits the blocked mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // sigwait needs these signals blocked; in a thread that left them open, the default action
    // would end the process without Stop.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // With SIGPIPE ignored, writing to a connection the other side has closed returns an error
    // instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    qvLogOpen(config.logLevel, config.logDir.c_str(), "qvloginsrv", 0, 0);
    qvDebugSet(0);
    if (qvTimerInit(128) != 1) {
        fprintf(stderr, "qvloginsrv: the timer service did not start\n");
        return 1;
    }
    // The inner block sets the order of the shutdown: the server is stopped and destroyed at its
    // end, before qvTimerClean takes down the timer service that was started ahead of it.
    int result = 0;
    {
        CQVLoginServer server;
        std::string error;
        if (!server.Start(config, &error)) {
            fprintf(stderr, "qvloginsrv: %s\n", error.c_str());
            qvLog(0, "LoginService: not started: %s", error.c_str());
            result = 1;
        } else {
            fprintf(stderr, "qvloginsrv: serving %s on %s\n", config.name.c_str(),
                    config.addr.c_str());
            int sig = 0;
            sigwait(&stop, &sig);
            qvLog(1, "LoginService: stopping (signal %d)", sig);
        }
        // Runs after a failed Start as well, so Stop has to cope with a server that came up only
        // in part.
        server.Stop();
    }
    qvTimerClean();
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    std::string configPath, addUser, param;
    uint32_t type = 0, iterations = CQVLoginAccounts::kMinIterations;
    // typeSet tells "--type 0" from a missing --type, as type is 0 in both cases.
    bool typeSet = false, digestSecret = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        // An option whose value is missing or not a valid number matches no branch and ends in
        // Usage. Each branch with a value moves i past it, so the value is not read as an option.
        if (arg == "--config" && hasValue)
            configPath = argv[++i];
        else if (arg == "--add-user" && hasValue)
            addUser = argv[++i];
        else if (arg == "--type" && hasValue && qvLoginParseUInt(argv[i + 1], 0xFFFFFFFFu, &type))
            typeSet = ++i > 0;
        else if (arg == "--param" && hasValue)
            param = argv[++i];
        else if (arg == "--iterations" && hasValue &&
                 qvLoginParseUInt(argv[i + 1], 0xFFFFFFFFu, &iterations))
            ++i;
        else if (arg == "--digest-secret")
            digestSecret = true;
        else
            return Usage();
    }
    if (configPath.empty())
        return Usage();
    QVLoginConfig config;
    std::string error;
    // Adding an account needs the configuration too: it supplies the server name for the name
    // check and the path of the accounts file.
    if (!qvLoginConfigLoad(configPath, &config, &error)) {
        fprintf(stderr, "qvloginsrv: %s\n", error.c_str());
        return 1;
    }
    if (!addUser.empty()) {
        if (!typeSet)
            return Usage();
        return AddUser(config, addUser, type, param, iterations, digestSecret);
    }
    return Run(config);
}
