// qvhost: the Linux test host. Starts an engine from the five option texts,
// runs a call script on its own thread, prints every OnReply and
// OnExtRequest as it arrives and answers OnExtRequest as the script says.
//
//   qvhost [--node T] [--local T] [--server T] [--class T] [--relay T]
//          [--client T] [--answer N|none] [--wait MS] [--live]
//          [device options, CQVHostDevices.h] SCRIPT|-
//
// --live serves the engine's reports while the next script line has not
// come yet (for a program that drives qvhost through a pipe).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "CQVHostDevices.h"
#include "CQVHostModule.h"
#include "CQVHostScript.h"
#include "CQVHostSys.h"
#include "qvSys.h"

namespace {

int Usage()
{
    fprintf(stderr,
            "usage: qvhost [--node TEXT] [--local TEXT] [--server TEXT] [--class TEXT]\n"
            "              [--relay TEXT] [--client TEXT] [--answer N|none] [--wait MS]\n"
            "              [--live] [--audio alsa|virtual|none] [--camera v4l2|virtual|none]\n"
            "              [--mic-wav FILE | --mic-tone HZ[:AMPLITUDE]] [--speaker-wav FILE]\n"
            "              [--echo-delay MS] [--echo-gain G] [--camera-pattern bars|still]\n"
            "              [--camera-period MS] SCRIPT|-\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string node, local, server, cls, relay, client, answer = "none", script;
    long long waitMs = 0;
    bool live = false;
    CQVHostDevices devices;
    for (int i = 1; i < argc; i++) {
        int device = devices.Parse(argc, argv, &i);
        if (device < 0)
            return Usage();
        if (device > 0)
            continue;
        const std::string arg = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        std::string wait;
        bool ok = true;
        if (arg == "--node")
            ok = value(&node);
        else if (arg == "--local")
            ok = value(&local);
        else if (arg == "--server")
            ok = value(&server);
        else if (arg == "--class")
            ok = value(&cls);
        else if (arg == "--relay")
            ok = value(&relay);
        else if (arg == "--client")
            ok = value(&client);
        else if (arg == "--answer")
            ok = value(&answer);
        else if (arg == "--live")
            live = true;
        else if (arg == "--wait")
            ok = value(&wait) && qvHostParseNumber(wait, &waitMs) && waitMs >= 0;
        else if (script.empty() && (arg == "-" || arg[0] != '-'))
            script = arg;
        else
            ok = false;
        if (!ok)
            return Usage();
    }
    if (script.empty())
        return Usage();

    std::string deviceError = devices.Apply();
    if (!deviceError.empty()) {
        fprintf(stderr, "qvhost: %s\n", deviceError.c_str());
        return 1;
    }
    CQVHostSys sys;
    if (!qvSysInit()) {
        fprintf(stderr, "qvhost: the system object did not start\n");
        return 1;
    }
    int result = 1;
    {
        CQVHostModule host;
        CQVHostScript runner(host, std::cout);
        if (!runner.RunLine("Answer " + answer)) {
            qvSysClean();
            return Usage();
        }
        host.SetNode(node.c_str());
        host.SetLocal(local.c_str());
        host.SetServer(server.c_str());
        host.SetClass(cls.c_str());
        host.SetRelay(relay.c_str());
        if (!host.Open()) {
            fprintf(stderr, "qvhost: the host queue did not open\n");
        } else if (!host.Initialize(0, client.c_str())) {
            fprintf(stderr, "qvhost: the engine did not start: %s\n",
                    host.StartError()[0] ? host.StartError() : "no reason given");
        } else {
            std::ifstream file;
            std::istream* in = &std::cin;
            if (script != "-") {
                file.open(script);
                in = &file;
            }
            if (!*in) {
                fprintf(stderr, "qvhost: cannot read %s\n", script.c_str());
            } else {
                const int failed = live ? runner.RunLive(*in) : runner.Run(*in);
                host.PumpUntil([] { return false; }, uint32_t(waitMs));
                result = failed ? 1 : 0;
            }
        }
        host.Close();
    }
    qvSysClean();
    devices.Finish();
    return result;
}
