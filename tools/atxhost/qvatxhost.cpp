// qvatxhost: the container of the browser control. It opens a page window
// of the window layer, loads the control module (through the registry, or
// the library given), and runs a call script (CQVATXScript.h) on its own
// thread, printing every result and every call of a script function as it
// happens.
//
//   qvatxhost [--gui auto|x11|headless] [--module PATH] [--live] [--wait MS] SCRIPT|-
//
// --gui chooses the window layer's backend of the page window (auto: X11
// when a display opens, else headless); headless also keeps the module off
// the display (DISPLAY is removed before it loads), so both run headless.
// --live serves the loop while the next line has not come yet (a program
// driving qvatxhost through a pipe). The registration words (Register,
// Unregister, RegDump) are the module's registration tool.
// Exit status: 0 when every line passed, 1 otherwise, 2 for a wrong
// command line.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "CQVATXContainer.h"
#include "CQVATXLoader.h"
#include "CQVATXScript.h"
#include "QVHostLines.h"
#include "qvOsGui.h"

namespace {

constexpr int32_t kPageWidth = 640;
constexpr int32_t kPageHeight = 480;

int Usage()
{
    fprintf(stderr,
            "usage: qvatxhost [--gui auto|x11|headless] [--module PATH] [--live]\n"
            "                 [--wait MS] SCRIPT|-\n");
    return 2;
}

struct Options {
    QVOsGuiBackend gui = QVOsGuiBackend::Auto;
    std::string module, script;
    long long waitMs = 0;
    bool live = false;
};

bool ParseArgs(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool more = i + 1 < argc;
        if (arg == "--gui" && more) {
            const std::string g = argv[++i];
            if (g == "auto")
                o->gui = QVOsGuiBackend::Auto;
            else if (g == "x11")
                o->gui = QVOsGuiBackend::X11;
            else if (g == "headless")
                o->gui = QVOsGuiBackend::Headless;
            else
                return false;
        } else if (arg == "--module" && more) {
            o->module = argv[++i];
        } else if (arg == "--wait" && more) {
            if (!qvHostParseNumber(argv[++i], &o->waitMs) || o->waitMs < 0)
                return false;
        } else if (arg == "--live") {
            o->live = true;
        } else if (o->script.empty() && (arg == "-" || arg[0] != '-')) {
            o->script = arg;
        } else {
            return false;
        }
    }
    return !o->script.empty();
}

int Run(const Options& opts, CQVATXContainer& container)
{
    CQVATXLoader loader;
    int failed = 0;
    {
        CQVATXScript script(container, loader, std::cout);
        script.module = opts.module;
        std::ifstream file;
        std::istream* in = qvHostScriptInput(opts.script, file);
        if (!*in) {
            fprintf(stderr, "qvatxhost: cannot read %s\n", opts.script.c_str());
            return 1;
        }
        failed = opts.live ? script.RunLive(*in) : script.Run(*in);
        container.RunUntil([] { return false; }, uint32_t(opts.waitMs));
        script.Finish();
        // What the control posted while it closed.
        container.Serve(0);
    }
    loader.Unload();
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options opts;
    if (!ParseArgs(argc, argv, &opts))
        return Usage();
    if (opts.gui == QVOsGuiBackend::Headless)
        unsetenv("DISPLAY");
    if (!qvOsGuiInit(opts.gui)) {
        fprintf(stderr, "qvatxhost: the window layer did not start (no X display?)\n");
        return 1;
    }
    int result = 1;
    {
        CQVATXContainer container;
        if (!container.Open()) {
            fprintf(stderr, "qvatxhost: the loop's queue did not open\n");
        } else if (!container.OpenPage(kPageWidth, kPageHeight)) {
            fprintf(stderr, "qvatxhost: the page window did not open\n");
        } else {
            fprintf(stderr, "qvatxhost: page window 0x%lx (%s)\n",
                    static_cast<unsigned long>(container.Page()), qvOsGuiBackendName());
            result = Run(opts, container);
        }
        container.Close();
    }
    qvOsGuiShutdown();
    return result;
}
