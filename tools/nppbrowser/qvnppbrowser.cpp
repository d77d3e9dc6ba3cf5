// qvnppbrowser: the test browser as a program. Loads a plug-in library,
// runs a line script of page steps (CQVNppBrowserScript.h) and prints each
// step's result and every call of a page function.
//
//   qvnppbrowser [--gui none|x11|headless] [--live] LIBRARY SCRIPT|-
//
// --gui starts the browser's own window layer (x11: windows of the browser
// for windowed instances); none, the default, starts none. --live serves
// the plug-in's thread calls while the next line has not come (for a
// program that drives the browser through a pipe).
// Exit status: 0 when every step passed, 1 otherwise, 2 for a wrong
// command line or a library that does not load.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "CQVNppBrowserScript.h"

namespace {

int Usage()
{
    fprintf(stderr, "usage: qvnppbrowser [--gui none|x11|headless] [--live] LIBRARY SCRIPT|-\n");
    return 2;
}

// Lines from standard input as they come; the browser serves meanwhile.
int RunLive(CQVNppBrowser& browser, CQVNppBrowserScript& script)
{
    int failed = 0;
    std::string pending;
    for (;;) {
        pollfd p{0, POLLIN, 0};
        const int ready = poll(&p, 1, 0);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0) {
            browser.Serve(20);
            continue;
        }
        char buf[4096];
        const ssize_t got = read(0, buf, sizeof(buf));
        if (got <= 0)
            break;
        pending.append(buf, size_t(got));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            failed += script.RunLine(pending.substr(0, end)) ? 0 : 1;
            pending.erase(0, end + 1);
        }
    }
    if (!pending.empty())
        failed += script.RunLine(pending) ? 0 : 1;
    return failed;
}

} // namespace

int main(int argc, char** argv)
{
    std::string gui = "none", library, scriptPath;
    bool live = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--gui" && i + 1 < argc)
            gui = argv[++i];
        else if (a == "--live")
            live = true;
        else if (library.empty())
            library = a;
        else if (scriptPath.empty())
            scriptPath = a;
        else
            return Usage();
    }
    if (library.empty() || scriptPath.empty())
        return Usage();
    if (gui != "none") {
        const QVOsGuiBackend backend =
            gui == "x11" ? QVOsGuiBackend::X11 : QVOsGuiBackend::Headless;
        if ((gui != "x11" && gui != "headless") || !qvOsGuiInit(backend)) {
            fprintf(stderr, "qvnppbrowser: the window layer did not start (%s)\n", gui.c_str());
            return 2;
        }
    }
    int failed = 0;
    {
        CQVNppBrowser browser;
        if (!browser.Load(library)) {
            fprintf(stderr, "qvnppbrowser: %s\n", browser.Error().c_str());
            return 2;
        }
        CQVNppBrowserScript script(browser, std::cout);
        if (live && scriptPath == "-") {
            failed = RunLive(browser, script);
        } else {
            std::ifstream file;
            std::istream* in = &std::cin;
            if (scriptPath != "-") {
                file.open(scriptPath);
                in = &file;
            }
            if (!*in) {
                fprintf(stderr, "qvnppbrowser: cannot read %s\n", scriptPath.c_str());
                return 2;
            }
            failed = script.Run(*in);
        }
    }
    if (gui != "none")
        qvOsGuiShutdown();
    return failed ? 1 : 0;
}
