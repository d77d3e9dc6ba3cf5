// qvhost: the Linux test host. Starts an engine from the five option texts,
// runs a call script on its own thread, prints every OnReply and
// OnExtRequest as it arrives and answers OnExtRequest as the script says.
//
//   qvhost [--node T] [--local T] [--server T] [--class T] [--relay T]
//          [--client T] [--answer N|none] [--wait MS] [--live]
//          [--page-host NAME [--permit allow|deny|none]]
//          [--gui auto|x11|headless] [--log-dir DIR]
//          [device options, CQVHostDevices.h] SCRIPT|-
//
// --gui chooses the window layer's backend for the page window (auto: X11
// when a display opens, else headless).
//
// --log-dir DIR chooses the folder of the engine's levelled log (every
// level, files "qvhost_YYYYMMDD_HHMMSS.log"); without it the log goes to
// the sandbox's sub-folder "Log". qvhost says where on standard error.
//
// --raw-class N wraps class N so that a script can make its objects send raw
// peer messages (a test seam, CQVHostRawClass.h).
//
// --page-host NAME makes the engine a page's engine of host NAME: it opens
// a camera, a microphone or the screen only as far as the user allowed
// NAME (the settings file's DEVICE keys); --permit answers the question
// the engine asks for it (none: left unanswered, the default).
//
// --live serves the engine's reports while the next script line has not
// come yet (for a program that drives qvhost through a pipe).
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "CQVHostDevices.h"
#include "CQVHostModule.h"
#include "CQVHostScript.h"
#include "CQVHostSys.h"
#include "CQVHostWindow.h"
#include "CQVLog.h"
#include "CQVSandbox.h"
#include "qvMediaBackend.h"
#include "qvSys.h"

namespace {

// Under LeakSanitizer: three libraries that FFmpeg pulls in (pixman, libgomp,
// libssh) allocate blocks when they load and keep them in their own data;
// the engine binds FFmpeg for a call's codec and unbinds it after, which
// unloads them with the blocks held, and the leak check at exit reports
// them from an unknown module. Loaded once here, they stay. Nothing to do
// in other builds.
void PinFFmpegDeps()
{
#if defined(__SANITIZE_ADDRESS__)
    for (const char* lib : {"libpixman-1.so.0", "libgomp.so.1", "libssh-gcrypt.so.4"})
        dlopen(lib, RTLD_NOW | RTLD_LOCAL);
#endif
}

int Usage()
{
    fprintf(stderr,
            "usage: qvhost [--node TEXT] [--local TEXT] [--server TEXT] [--class TEXT]\n"
            "              [--relay TEXT] [--client TEXT] [--answer N|none] [--wait MS]\n"
            "              [--page-host NAME [--permit allow|deny|none]]\n"
            "              [--live] [--gui auto|x11|headless] [--audio alsa|virtual|none]\n"
            "              [--camera v4l2|virtual|none]\n"
            "              [--mic-wav FILE | --mic-tone HZ[:AMPLITUDE]] [--speaker-wav FILE]\n"
            "              [--echo-delay MS] [--echo-gain G] [--camera-pattern bars|still]\n"
            "              [--camera-period MS] [--raw-class N] [--log-dir DIR] SCRIPT|-\n");
    return 2;
}

bool ParseGui(const std::string& text, QVOsGuiBackend* out)
{
    if (text == "auto")
        *out = QVOsGuiBackend::Auto;
    else if (text == "x11")
        *out = QVOsGuiBackend::X11;
    else if (text == "headless")
        *out = QVOsGuiBackend::Headless;
    else
        return false;
    return true;
}

constexpr int32_t kPageWidth = 640;
constexpr int32_t kPageHeight = 480;
constexpr uint32_t kFirstPaintMs = 5000;

// Opens the page window and serves the host's queue until its first paint.
bool OpenPage(CQVHostModule& host, CQVHostWindow& page)
{
    if (!page.Open(kPageWidth, kPageHeight)) {
        fprintf(stderr, "qvhost: the page window did not open: %s\n", page.Error().c_str());
        return false;
    }
    fprintf(stderr, "qvhost: page window 0x%lx (%s), handle 0x%x\n",
            static_cast<unsigned long>(page.Native()), qvOsGuiBackendName(), page.Handle());
    if (!host.PumpUntil([&] { return page.Painted(); }, kFirstPaintMs)) {
        fprintf(stderr, "qvhost: the page window was not painted\n");
        return false;
    }
    return true;
}

// What the command line asks for (besides the devices).
struct Options {
    std::string node, local, server, cls, relay, client, answer = "none", script, logDir;
    std::string pageHost, permit = "none";
    bool gated = false;
    long long waitMs = 0, rawClass = QV_CLASS_NONE;
    bool live = false;
};

// The command line into opts, devices and backends; false for a wrong one.
bool ParseArgs(int argc, char** argv, Options* opts, CQVHostDevices& devices,
               QVMediaBackends& backends)
{
    for (int i = 1; i < argc; i++) {
        int device = devices.Parse(argc, argv, &i);
        if (device < 0)
            return false;
        if (device > 0)
            continue;
        const std::string arg = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        std::string wait, gui, raw;
        bool ok = true;
        if (arg == "--node")
            ok = value(&opts->node);
        else if (arg == "--local")
            ok = value(&opts->local);
        else if (arg == "--server")
            ok = value(&opts->server);
        else if (arg == "--class")
            ok = value(&opts->cls);
        else if (arg == "--relay")
            ok = value(&opts->relay);
        else if (arg == "--client")
            ok = value(&opts->client);
        else if (arg == "--answer")
            ok = value(&opts->answer);
        else if (arg == "--page-host")
            ok = value(&opts->pageHost) && (opts->gated = true);
        else if (arg == "--permit")
            ok = value(&opts->permit) &&
                (opts->permit == "allow" || opts->permit == "deny" || opts->permit == "none");
        else if (arg == "--gui")
            ok = value(&gui) && ParseGui(gui, &backends.gui);
        else if (arg == "--raw-class")
            ok = value(&raw) && qvHostParseNumber(raw, &opts->rawClass) && opts->rawClass >= 0 &&
                opts->rawClass < QV_CLASS_COUNT;
        else if (arg == "--live")
            opts->live = true;
        else if (arg == "--log-dir")
            ok = value(&opts->logDir) && !opts->logDir.empty();
        else if (arg == "--wait")
            ok = value(&wait) && qvHostParseNumber(wait, &opts->waitMs) && opts->waitMs >= 0;
        else if (opts->script.empty() && (arg == "-" || arg[0] != '-'))
            opts->script = arg;
        else
            ok = false;
        if (!ok)
            return false;
    }
    return !opts->script.empty();
}

// Opens the engine's levelled log, as a host does at start-up: every
// level, in the folder asked for or the sandbox's "Log", and says where.
void OpenLog(const std::string& dir)
{
    char folder[1024];
    if (dir.empty() && !qvSandboxGetSub("Log", folder, sizeof(folder), 1)) {
        fprintf(stderr, "qvhost: no sandbox folder for the engine log\n");
        return;
    }
    const char* where = dir.empty() ? folder : dir.c_str();
    if (!qvLogOpen(CQVLog::kDefaultMask, where, "qvhost", 0, 0))
        fprintf(stderr, "qvhost: the engine log did not open in %s\n", where);
    else
        fprintf(stderr, "qvhost: engine log in %s\n", where);
}

// Opens the host, its page window and the engine, and runs the script:
// 0 when every line passed, 1 otherwise, 2 for a wrong answer rule.
int RunEngine(const Options& opts, CQVAudioRoom* room)
{
    int result = 1;
    CQVHostModule host;
    CQVHostScript runner(host, std::cout);
    runner.room = room;
    if (!runner.RunLine("Answer " + opts.answer))
        return 2;
    host.rawClass = uint32_t(opts.rawClass);
    if (opts.gated)
        host.SetPageHost(opts.pageHost.c_str());
    host.permitAnswer = opts.permit == "allow" ? CQVHostModule::PermitAnswer::Allow
        : opts.permit == "deny"                ? CQVHostModule::PermitAnswer::Deny
                                               : CQVHostModule::PermitAnswer::None;
    host.SetNode(opts.node.c_str());
    host.SetLocal(opts.local.c_str());
    host.SetServer(opts.server.c_str());
    host.SetClass(opts.cls.c_str());
    host.SetRelay(opts.relay.c_str());
    CQVHostWindow page;
    if (!host.Open()) {
        fprintf(stderr, "qvhost: the host queue did not open\n");
    } else if (!OpenPage(host, page)) {
        // OpenPage said why.
    } else if (!host.Initialize(0, opts.client.c_str())) {
        fprintf(stderr, "qvhost: the engine did not start: %s\n",
                host.StartError()[0] ? host.StartError() : "no reason given");
    } else {
        runner.window = page.Native();
        std::ifstream file;
        std::istream* in = qvHostScriptInput(opts.script, file);
        if (!*in) {
            fprintf(stderr, "qvhost: cannot read %s\n", opts.script.c_str());
        } else {
            const int failed = opts.live ? runner.RunLive(*in) : runner.Run(*in);
            host.PumpUntil([] { return false; }, uint32_t(opts.waitMs));
            result = failed ? 1 : 0;
        }
    }
    if (page.Painted())
        fprintf(stderr, "qvhost: page window painted\n");
    runner.CloseViews();
    page.Close();
    host.Close();
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    PinFFmpegDeps();
    Options opts;
    CQVHostDevices devices;
    QVMediaBackends backends;
    if (!ParseArgs(argc, argv, &opts, devices, backends))
        return Usage();
    OpenLog(opts.logDir);

    std::string deviceError = devices.Apply();
    if (!deviceError.empty()) {
        fprintf(stderr, "qvhost: %s\n", deviceError.c_str());
        return 1;
    }
    if (devices.Room())
        fprintf(stderr, "qvhost: audio room frame 0 at %lld us (wall clock), %u Hz\n",
                static_cast<long long>(devices.RoomStartUs()), devices.Room()->Rate());
    if (!qvMediaBackendsInit(backends)) {
        fprintf(stderr, "qvhost: the window layer did not start (no X display?)\n");
        devices.Finish();
        return 1;
    }
    CQVHostSys sys;
    if (!qvSysInit()) {
        fprintf(stderr, "qvhost: the system object did not start\n");
        qvMediaBackendsClean();
        return 1;
    }
    const int result = RunEngine(opts, devices.Room());
    qvSysClean();
    qvMediaBackendsClean();
    if (result == 2)
        return Usage();
    devices.Finish();
    return result;
}
