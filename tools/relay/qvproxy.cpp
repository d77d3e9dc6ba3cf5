// qvproxy: a minimal HTTP CONNECT proxy for the network lab, optionally
// asking for Basic credentials.
//
//   qvproxy --listen 10.0.1.1:3128 --user alice --pass-file /run/secret
//
// The password is read from a file, so it shows in no process list; it is
// never logged. A user without a password file, a password file without a
// user and an empty password are refused at start (each would run an open
// proxy or one with an empty password). The password file must be a
// regular file of at most 4096 bytes that only its owner may read or
// write. Runs until SIGINT or SIGTERM; logs to stderr.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CQVProxyServer.h"
#include "qvOsFile.h"
#include "qvOsSocket.h"

namespace {

void Usage(FILE* out)
{
    fprintf(out,
            "Usage: qvproxy --listen ADDR:PORT [--user USER --pass-file FILE]\n"
            "               [--head-seconds S] [--quiet]\n"
            "A CONNECT-only HTTP proxy for the network lab.\n"
            "  --user USER, --pass-file FILE  ask for Basic credentials (both or neither;\n"
            "                      the password is the file's first line, not empty;\n"
            "                      the file must be for its owner only, e.g. mode 600)\n"
            "  --head-seconds S    close a client that has not sent its request head\n"
            "                      within S seconds (default 10)\n");
}

bool ParseSeconds(const char* text, uint32_t* out)
{
    char* end = nullptr;
    const unsigned long v = strtoul(text, &end, 10);
    if (end == text || *end != 0 || v == 0 || v > 3600)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// The password is the first line of a regular file of at most
// kPassFileMax bytes: a device or a FIFO (/dev/zero, a pipe) would never
// end or never start. A file that its group or others may read or write
// is refused: the password it holds is no secret.
constexpr size_t kPassFileMax = 4096;

bool ReadPassword(const char* path, std::string* pass)
{
    std::string text;
    const char* why = "";
    if (!qvOsFileReadSecret(path, kPassFileMax, text, &why)) {
        fprintf(stderr, "qvproxy: cannot read the password file (%s): %s\n", why, path);
        return false;
    }
    *pass = text.substr(0, text.find('\n')); // an empty first line is refused below
    std::fill(text.begin(), text.end(), '\0');
    return true;
}

// Credentials are asked for with both a user and a non-empty password, or
// not at all. Null when the options agree, else why not.
const char* CredentialsProblem(const QVProxyConfig& config, bool user, bool passFile)
{
    if (passFile && !user)
        return "--pass-file needs --user (without a user the proxy asks for no credentials)";
    if (user && !passFile)
        return "--user needs --pass-file (the password)";
    if (user && config.user.empty())
        return "the user name is empty";
    if (passFile && config.pass.empty())
        return "the password file's first line is empty";
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    QVProxyConfig config;
    bool listen = false;
    bool user = false;
    bool passFile = false;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (opt == "--help" || opt == "-h") {
            Usage(stdout);
            return 0;
        }
        if (opt == "--quiet") {
            config.logLevel = 0;
            continue;
        }
        bool ok = value != nullptr;
        if (ok && opt == "--listen") {
            ok = listen = qvAddrLiteral(value, true, &config.listen);
        } else if (ok && opt == "--user") {
            config.user = value;
            user = true;
        } else if (ok && opt == "--pass-file") {
            ok = ReadPassword(value, &config.pass);
            passFile = true;
        } else if (ok && opt == "--head-seconds") {
            ok = ParseSeconds(value, &config.headSeconds);
        } else {
            ok = false;
        }
        if (!ok) {
            fprintf(stderr, "qvproxy: bad option %s\n", argv[i]);
            Usage(stderr);
            return 2;
        }
        ++i;
    }
    if (!listen) {
        Usage(stderr);
        return 2;
    }
    if (const char* problem = CredentialsProblem(config, user, passFile)) {
        fprintf(stderr, "qvproxy: %s\n", problem);
        return 2;
    }
    qvOsSocketStartup();
    CQVProxyServer server;
    if (!server.Open(config))
        return 1;
    const int code = qvRunUntilSignal(server);
    server.Close();
    return code;
}
