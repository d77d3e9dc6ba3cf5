// qve2eload: many engines in one process for the end-to-end load case.
// Runs `count` engine modules (the qvhost module, one page each) on one
// thread: engine i is user "u<first+i>" at IP:base+i, logs into the login
// server, adds the peer objects of two other users and asks for their
// information every few seconds (status checks), and pings its partner
// (the user half the users further on, which lives on another host) over a Data object
// "chat" every second; the partner's page answers each ping with a pong.
// Until the partner was heard from, its peer object is added again every
// 5 s (asked before the partner logged in, the server says it is
// offline); pings count once the partner answered one (it has heard from
// this engine then and adds nothing again, so a counted ping cannot meet
// an object being replaced). The password of user uN is the secret read
// from standard input followed by N.
//
// Every process of a run keeps one schedule on the one wall clock: the run
// starts at --start-at (milliseconds since the epoch; default: when the
// process starts), pings stop `quiet` seconds before its end, and every
// process serves its engines up to the end, so that no partner has closed
// while a ping to it may still be answered. A ping still open at the end
// was not answered within `quiet` seconds: lost, not cut short. Each one
// is listed on standard error with its age.
//
//   qve2eload --ip IP --base-port P --first K --count N --users U
//             --seconds S [--quiet Q] [--start-at MS]
//
// Prints one summary line "load: key=value ..." and exits 0 when every
// engine logged in, no session was lost, and every ping got its pong.
// Threads: everything runs on the main thread; the engines' own threads
// only post to each module's queue.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CQVHostModule.h"
#include "CQVHostSys.h"
#include "qvSys.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string ip;
    uint32_t basePort = 0, first = 0, count = 0, users = 0, seconds = 60, quiet = 10;
    uint64_t startAt = 0; // ms since the epoch; 0: now
};

struct Engine {
    std::unique_ptr<CQVHostModule> host;
    uint32_t number = 0;
    std::string name, partner, others[2];
    bool loggedIn = false, failed = false, synced = false, counting = false;
    Clock::time_point loginAt;
    uint32_t relogins = 0, pings = 0, pongs = 0, heard = 0, answered = 0, infos = 0, infoAsked = 0;
    std::map<std::string, Clock::time_point> open; // pings counted, not answered yet
};

uint64_t WallMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

std::string User(uint32_t n)
{
    return "u" + std::to_string(n);
}

bool Parse(int argc, char** argv, Options* o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* v = argv[i + 1];
        const uint32_t n = static_cast<uint32_t>(strtoul(v, nullptr, 10));
        if (key == "--ip")
            o->ip = v;
        else if (key == "--base-port")
            o->basePort = n;
        else if (key == "--first")
            o->first = n;
        else if (key == "--count")
            o->count = n;
        else if (key == "--users")
            o->users = n;
        else if (key == "--seconds")
            o->seconds = n;
        else if (key == "--quiet")
            o->quiet = n;
        else if (key == "--start-at")
            o->startAt = strtoull(v, nullptr, 10);
        else
            return false;
    }
    return !o->ip.empty() && o->basePort && o->count && o->users >= 4 &&
        o->first + o->count <= o->users && o->seconds > o->quiet;
}

// The page callbacks of one engine.
void Wire(Engine& e)
{
    e.host->callbacks.onReply = [&e](const char* object, int32_t error, const char* data,
                                     const char* param) {
        const std::string p = param ? param : "";
        if (p == "login") {
            if (error == 0) {
                e.loggedIn = true;
                e.loginAt = Clock::now();
            } else {
                e.failed = true;
            }
        } else if (p == "info" && error == 0 && strstr(data, "(Through){")) {
            e.infos++;
        }
        (void)object;
    };
    e.host->callbacks.onExtRequest = [&e](const char* object, uint32_t method, const char* data,
                                          uint32_t, const char* peer) -> std::optional<int32_t> {
        const std::string o = object, d = data;
        if (o == "server" && method == 46)
            e.relogins++;
        if (o == "chat" && method == 32 && std::string(peer) == e.partner) {
            // Heard from the partner: the path works both ways from now on.
            e.synced = true;
            if (d.rfind("ping-", 0) == 0) {
                e.heard++;
                const std::string pong = "pong-" + d.substr(5);
                if (e.host->ObjectRequest("chat", 32, pong.c_str(), "pong") <= 0)
                    e.answered++;
                else
                    fprintf(stderr, "qve2eload: %s could not answer %s\n", e.name.c_str(),
                            d.c_str());
            } else if (d.rfind("pong-", 0) == 0) {
                e.counting = true;
                e.pongs += e.open.erase("ping-" + d.substr(5)) ? 1 : 0;
            }
        }
        return 0;
    };
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!Parse(argc, argv, &o)) {
        fprintf(stderr,
                "usage: qve2eload --ip IP --base-port P --first K --count N --users U "
                "--seconds S [--quiet Q]\n");
        return 2;
    }
    std::string secret;
    if (!std::getline(std::cin, secret) || secret.empty()) {
        fprintf(stderr, "qve2eload: no secret on standard input\n");
        return 2;
    }
    CQVHostSys sys;
    if (!qvSysInit())
        return 1;
    std::vector<Engine> engines(o.count);
    // The run's start on this process's steady clock, from the wall clock's.
    const auto start = o.startAt
        ? Clock::now() - std::chrono::milliseconds(static_cast<int64_t>(WallMs() - o.startAt))
        : Clock::now();
    for (uint32_t i = 0; i < o.count; i++) {
        Engine& e = engines[i];
        e.number = o.first + i;
        e.name = User(e.number);
        // The partner is on another host: (n + U/2) mod U pairs both ways.
        e.partner = User((e.number + o.users / 2) % o.users);
        e.others[0] = User((e.number + 7) % o.users);
        e.others[1] = User((e.number + 13) % o.users);
        e.host = std::make_unique<CQVHostModule>();
        Wire(e);
        e.host->SetNode("MaxPeer=16");
        e.host->SetLocal(("Addr=" + o.ip + ":" + std::to_string(o.basePort + i)).c_str());
        e.host->SetServer("Name=server;Addr=203.0.113.10:5000");
        e.host->SetClass("QV_CLASS_Data:4");
        e.host->SetRelay("");
        if (!e.host->Open() || !e.host->Initialize(0, e.name.c_str())) {
            fprintf(stderr, "qve2eload: engine %s did not start\n", e.name.c_str());
            e.failed = true;
            continue;
        }
        e.host->ObjectAdd(e.name.c_str(), "QV_CLASS_Peer", "", 1);
        const std::string login =
            "(User){" + e.name + "}(Pass){" + secret + std::to_string(e.number) + "}(Param){}";
        e.host->ObjectRequest("server", 32, login.c_str(), "login");
        for (const std::string& other : e.others)
            if (other != e.partner && other != e.name)
                e.host->ObjectAdd(other.c_str(), "QV_CLASS_Peer", "", 0);
    }
    // How late this process's engines came into the run (starting a
    // process and its engines takes seconds on a loaded machine).
    fprintf(stderr, "qve2eload: engines %u to %u started %.1f s into the run\n", o.first,
            o.first + o.count - 1, std::chrono::duration<double>(Clock::now() - start).count());
    const auto end = start + std::chrono::seconds(o.seconds);
    const auto quietFrom = end - std::chrono::seconds(o.quiet);
    // The seconds of the run on the common schedule (a process that came
    // late starts at the second it came in).
    uint32_t tick = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
    auto nextSecond = start + std::chrono::seconds(tick);
    for (;;) {
        const auto now = Clock::now();
        for (Engine& e : engines)
            if (e.host)
                e.host->Pump(0);
        if (now >= end)
            break;
        if (now >= nextSecond) {
            nextSecond += std::chrono::seconds(1);
            tick++;
            for (Engine& e : engines) {
                if (!e.loggedIn || e.failed)
                    continue;
                // The partner (and the chat with it) is added once logged
                // in, and again every 5 s until it synced: asked before the
                // partner logged in, the server says it is offline.
                if (!e.synced && tick % 5 == 1 + e.number % 4) {
                    e.host->ObjectDelete("chat");
                    e.host->ObjectDelete(e.partner.c_str());
                    e.host->ObjectAdd(e.partner.c_str(), "QV_CLASS_Peer", "", 0);
                    e.host->ObjectAdd("chat", "QV_CLASS_Data", e.partner.c_str(), 0);
                }
                // Until the partner answered one, pings only probe the path
                // and are not counted.
                if (now < quietFrom) {
                    const std::string ping = "ping-" + e.name + "-" + std::to_string(tick);
                    if (e.host->ObjectRequest("chat", 32, ping.c_str(), "ping") <= 0 &&
                        e.counting) {
                        e.pings++;
                        e.open[ping] = now;
                    }
                }
                if (tick % 5 == e.number % 5)
                    for (const std::string& other : e.others)
                        if (other != e.partner && other != e.name) {
                            e.infoAsked++;
                            e.host->ObjectRequest(other.c_str(), 38, "", "info");
                        }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    uint32_t loggedIn = 0, failed = 0, relogins = 0, pings = 0, pongs = 0, heard = 0, answered = 0,
             infos = 0, infoAsked = 0, synced = 0;
    double lastLogin = 0;
    const auto ended = Clock::now();
    for (Engine& e : engines) {
        loggedIn += e.loggedIn;
        synced += e.synced;
        failed += e.failed;
        relogins += e.relogins;
        pings += e.pings;
        pongs += e.pongs;
        heard += e.heard;
        answered += e.answered;
        infos += e.infos;
        infoAsked += e.infoAsked;
        if (e.loggedIn)
            lastLogin =
                std::max(lastLogin, std::chrono::duration<double>(e.loginAt - start).count());
        for (const auto& [ping, sent] : e.open)
            fprintf(stderr, "qve2eload: %s to %s not answered, sent %.1f s before the end\n",
                    ping.c_str(), e.partner.c_str(),
                    std::chrono::duration<double>(ended - sent).count());
    }
    printf("load: engines=%u loggedin=%u failed=%u lastlogin=%.2f synced=%u relogins=%u pings=%u "
           "pongs=%u heard=%u answered=%u infos=%u infoasked=%u\n",
           o.count, loggedIn, failed, lastLogin, synced, relogins, pings, pongs, heard, answered,
           infos, infoAsked);
    fflush(stdout);
    const auto closing = Clock::now();
    for (Engine& e : engines)
        if (e.host)
            e.host->Close();
    engines.clear();
    qvSysClean();
    fprintf(stderr, "qve2eload: %u engines closed in %.1f s\n", o.count,
            std::chrono::duration<double>(Clock::now() - closing).count());
    const bool ok =
        loggedIn == o.count && failed == 0 && relogins == 0 && pings > 0 && pongs == pings;
    return ok ? 0 : 1;
}
