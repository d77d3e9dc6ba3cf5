// qvrelay: the relay server for engines that cannot use UDP directly.
//
//   qvrelay --listen 0.0.0.0:80 --listen [::]:80 --public4 203.0.113.10
//
// Runs until SIGINT or SIGTERM; logs to stderr. What it serves and its
// limits: tools/relay/README.md.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CQVRelayServer.h"
#include "qvOsSocket.h"

namespace {

// The caller picks the stream: stdout when help was asked for, stderr when the command line was
// wrong.
void Usage(FILE* out)
{
    fprintf(out,
            "Usage: qvrelay --listen ADDR:PORT [--listen ADDR:PORT ...] [options]\n"
            "Relay server for TCP and HTTP tunnels of the engine.\n"
            "  --listen ADDR:PORT  TCP address for tunnels of both forms (IPv6 as [ADDR]:PORT)\n"
            "  --udp4 ADDR         IPv4 address of the tunnels' UDP sockets (default any)\n"
            "  --udp6 ADDR         IPv6 address of the tunnels' UDP sockets (default any)\n"
            "  --public4 ADDR      IPv4 address reported to clients (default: the UDP address,\n"
            "                      else the address the client connected to)\n"
            "  --public6 ADDR      IPv6 address reported to clients\n"
            "  --max-tunnels N     tunnels served at once (default 1024)\n"
            "  --per-address N     tunnels one client address (IPv6: its /64) holds at most\n"
            "                      (default 64; twice as many connections)\n"
            "  --per-allocation N  tunnels one IPv6 /48 holds at most (default 4 times\n"
            "                      --per-address; twice as many connections)\n"
            "  --idle-seconds S    close a tunnel that carries nothing for S s (default 600)\n"
            "  --allow RANGE       also relay to private addresses in RANGE (e.g. 10.1.0.0/16,\n"
            "                      fd00::/8; repeatable). Loopback, unspecified, link-local,\n"
            "                      multicast and broadcast destinations and this host's own\n"
            "                      addresses are always refused\n"
            "  --allow-own ADDR:PORT  also relay to this UDP service of the relay's own host\n"
            "                      (e.g. the login server beside it; repeatable)\n"
            "  --queue BYTES       bytes queued towards one slow client (default 1048576)\n"
            "  --verbose           log every frame-level event\n"
            "  --quiet             log failures only\n");
}

// Accepts a whole decimal number from 1 to 4294967295 and leaves *out alone otherwise.
bool ParseNumber(const char* text, uint32_t* out)
{
    char* end = nullptr;
    const unsigned long v = strtoul(text, &end, 10);
    // An empty text leaves end at its start, and "10k" leaves it at the k; both are refused. So is
    // 0, which means no limit can be set to zero or switched off that way.
    if (end == text || *end != 0 || v == 0 || v > 0xFFFFFFFFul)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QVRelayConfig config;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        // Looks one argument ahead; null when the option is the last one.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        QVNetAddr addr;
        if (opt == "--help" || opt == "-h") {
            Usage(stdout);
            return 0;
        } else if (opt == "--verbose") {
            config.logLevel = 2;
            // Options without a value leave here, past the ++i at the end of the loop, which would
            // swallow the next option. Of --verbose and --quiet the later one wins.
            continue;
        } else if (opt == "--quiet") {
            config.logLevel = 0;
            continue;
        } else if (value == nullptr) {
            // Tested after the options that take no value and before all that read it, so the
            // branches below may use value without a null check.
            ok = false;
        } else if (opt == "--listen") {
            // Each --listen adds one more address. Port 0 passes here, unlike with --allow-own.
            ok = qvAddrLiteral(value, true, &addr);
            if (ok)
                config.listen.push_back(addr);
        } else if (opt == "--udp4") {
            ok = qvAddrLiteral(value, false, &config.udpBind4) &&
                qvAddrType(&config.udpBind4) != QV_ADDR_IPV6;
        } else if (opt == "--udp6") {
            ok = qvAddrLiteral(value, false, &config.udpBind6) &&
                qvAddrType(&config.udpBind6) != QV_ADDR_IPV4;
        } else if (opt == "--public4") {
            // Here the family must match exactly. An all-zero address is refused, since the tunnel
            // takes a zero public address as not given and falls back to another one.
            ok = qvAddrLiteral(value, false, &config.public4) &&
                qvAddrType(&config.public4) == QV_ADDR_IPV4;
        } else if (opt == "--public6") {
            ok = qvAddrLiteral(value, false, &config.public6) &&
                qvAddrType(&config.public6) == QV_ADDR_IPV6;
        } else if (opt == "--max-tunnels") {
            ok = ParseNumber(value, &config.maxTunnels);
        } else if (opt == "--per-address") {
            ok = ParseNumber(value, &config.perAddress);
        } else if (opt == "--per-allocation") {
            ok = ParseNumber(value, &config.perAllocation);
        } else if (opt == "--idle-seconds") {
            ok = ParseNumber(value, &config.idleSeconds);
        } else if (opt == "--allow") {
            QVRelayRange range{};
            ok = CQVRelayDest::ParseRange(value, &range);
            if (ok)
                config.allow.push_back(range);
        } else if (opt == "--allow-own") {
            // Port 0 is refused because the option names one particular service, and a datagram to
            // port 0 is malformed to the tunnel anyway.
            ok = qvAddrLiteral(value, true, &addr) && addr.port != 0;
            if (ok)
                config.allowOwn.push_back(addr);
        } else if (opt == "--queue") {
            ok = ParseNumber(value, &config.queueLimit);
        } else {
            ok = false;
        }
        // Every branch ends here with its verdict, so a bad value and an unknown option get the
        // same message. A missing value is printed as empty text, as a null pointer must not reach
        // %s.
        if (!ok) {
            fprintf(stderr, "qvrelay: bad option %s%s%s\n", argv[i], value ? " " : "",
                    value ? value : "");
            Usage(stderr);
            return 2;
        }
        // Steps over the value just used; the loop's own ++i then moves to the next option.
        ++i;
    }
    // There is no default address to listen on, so at least one --listen is required.
    if (config.listen.empty()) {
        Usage(stderr);
        return 2;
    }
    qvOsSocketStartup();
    CQVRelayServer server;
    // The exit code tells the cases apart: 2 for a bad command line, 1 when opening or running
    // fails, 0 after a stop by signal.
    if (!server.Open(config))
        return 1;
    // Blocks until the server's Run ends. The signal handler's pointer to the server is cleared
    // before this returns, so a signal that comes during Close no longer calls Stop on it.
    const int code = qvRunUntilSignal(server);
    server.Log(1, "stopped");
    server.Close();
    return code;
}
