// The lab plug-in's choice of backends: the devices of the test host
// (CQVHostDevices: the virtual room with a microphone file and a speaker
// file, the pattern camera, or the real ones), the window layer's backend
// and the dialog provider, read from the file that QV_NPP_DEVICES names,
// one option or value a line, as qvhost takes them on its command line:
//
//   --audio virtual        --camera-pattern bars      --gui auto|x11|headless
//   --mic-wav /path/a.wav  --camera-period 40         --dialogs auto|zenity|none
//
// Without the variable the product's choice holds. What went wrong, and the
// room's start (the wall clock of its frame 0, which the call figures
// need), are written to standard error.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CQVHostDevices.h"
#include "qvNppBackends.h"

namespace {

// Kept until the process ends: the browser never shuts the plug-in down,
// and the speaker file's header is completed when the library goes away.
std::unique_ptr<CQVHostDevices> g_devices;

bool ReadLines(const char* path, std::vector<std::string>* lines)
{
    std::ifstream file(path);
    if (!file)
        return false;
    std::string line;
    while (std::getline(file, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (!line.empty())
            lines->push_back(line);
    }
    return true;
}

// The value among the choices; false for another one.
template <class T>
bool Choose(const std::string& value, std::initializer_list<std::pair<const char*, T>> choices,
            T* out)
{
    for (const auto& [name, choice] : choices) {
        if (value == name) {
            *out = choice;
            return true;
        }
    }
    return false;
}

bool ParseOwn(const std::string& option, const std::string& value, QVMediaBackends* out)
{
    if (option == "--gui")
        return Choose<QVOsGuiBackend>(value,
                                      {{"auto", QVOsGuiBackend::Auto},
                                       {"x11", QVOsGuiBackend::X11},
                                       {"headless", QVOsGuiBackend::Headless}},
                                      &out->gui);
    if (option == "--dialogs")
        return Choose<QVOsDialogProvider>(value,
                                          {{"auto", QVOsDialogProvider::Auto},
                                           {"zenity", QVOsDialogProvider::Zenity},
                                           {"none", QVOsDialogProvider::None}},
                                          &out->dialogs);
    return false;
}

} // namespace

bool qvNppChooseBackends(QVMediaBackends* backends)
{
    const char* path = getenv("QV_NPP_DEVICES");
    if (!path || !*path)
        return true;
    std::vector<std::string> lines;
    if (!ReadLines(path, &lines)) {
        fprintf(stderr, "npplab: cannot read %s\n", path);
        return false;
    }
    auto devices = std::make_unique<CQVHostDevices>();
    std::vector<char*> argv{const_cast<char*>("npplab")};
    for (std::string& line : lines)
        argv.push_back(line.data());
    const int argc = int(argv.size());
    for (int i = 1; i < argc; i++) {
        const int device = devices->Parse(argc, argv.data(), &i);
        if (device > 0)
            continue;
        if (device < 0 || i + 1 >= argc || !ParseOwn(argv[i], argv[i + 1], backends)) {
            fprintf(stderr, "npplab: wrong option %s in %s\n", argv[i], path);
            return false;
        }
        ++i;
    }
    const std::string error = devices->Apply();
    if (!error.empty()) {
        fprintf(stderr, "npplab: %s\n", error.c_str());
        return false;
    }
    if (devices->Room())
        fprintf(stderr, "npplab: audio room frame 0 at %lld us (wall clock), %u Hz\n",
                static_cast<long long>(devices->RoomStartUs()), devices->Room()->Rate());
    g_devices = std::move(devices);
    return true;
}

void qvNppReleaseBackends()
{
    g_devices.reset();
}
