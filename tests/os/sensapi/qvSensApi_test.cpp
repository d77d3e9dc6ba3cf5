// libqvsensapi.so over a made-up /sys/class/net: which interfaces count as
// a live network, and the library's exports.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "QVSensApiLib.h"
#include "QVTestFiles.h"

namespace {

// The fields are the raw text of the files of one interface, so that a case can also write
// something that is not a number.
struct Iface {
    const char* name;
    const char* type;
    const char* flags;
    const char* operstate;
    const char* carrier; // null: no carrier file
};

// Ends the text with a newline, as the kernel's own files do.
void WriteText(const std::string& path, const char* text)
{
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fprintf(f, "%s\n", text);
    fclose(f);
}

// The root must not exist yet, or mkdir fails; the caller therefore numbers a new folder for each
// case.
void MakeTree(const std::string& root, const std::vector<Iface>& ifaces)
{
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    for (const Iface& i : ifaces) {
        const std::string dir = root + "/" + i.name;
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        WriteText(dir + "/type", i.type);
        WriteText(dir + "/flags", i.flags);
        WriteText(dir + "/operstate", i.operstate);
        if (i.carrier)
            WriteText(dir + "/carrier", i.carrier);
    }
}

TEST(SensApi, LiveInterfacesOtherThanLoopback)
{
    QVSensApiLib lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    ASSERT_NE(lib.alive, nullptr);
    ASSERT_NE(lib.setRoot, nullptr);
    const std::string base = qvTestTempDir("qvsens");
    ASSERT_FALSE(base.empty());
    const Iface lo{"lo", "772", "0x9", "unknown", "1"};
    struct Case {
        const char* name;
        std::vector<Iface> ifaces;
        int alive;
    };
    // The flags 0x1003 and 0x1002 differ only in bit 0, the up flag. With the state unknown the
    // carrier decides: dummy0 has 1 and counts, tun0 has 0 and does not. With the state up, eth1
    // counts even without a carrier file.
    const std::vector<Case> cases = {
        {"loopback only", {lo}, 0},
        {"ethernet up", {lo, {"eth0", "1", "0x1003", "up", "1"}}, 1},
        {"ethernet without a link", {lo, {"eth0", "1", "0x1003", "down", "0"}}, 0},
        {"administratively down", {lo, {"eth0", "1", "0x1002", "up", "1"}}, 0},
        {"dummy up (state unknown)", {lo, {"dummy0", "1", "0x83", "unknown", "1"}}, 1},
        {"unknown without a carrier", {lo, {"tun0", "65534", "0x1091", "unknown", "0"}}, 0},
        {"loopback flag on another type", {{"lo2", "1", "0x9", "up", "1"}}, 0},
        {"dormant", {{"wlan0", "1", "0x1003", "dormant", "1"}}, 0},
        {"one of two",
         {{"eth0", "1", "0x1002", "down", nullptr}, {"eth1", "1", "0x1003", "up", nullptr}},
         1},
        {"garbled flags", {{"eth0", "1", "up", "up", "1"}}, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string root = base + "/net" + std::to_string(n++);
        MakeTree(root, c.ifaces);
        lib.setRoot(root.c_str());
        // 99 is neither possible result, so the call has to write the flags for a dead network
        // too.
        uint32_t flags = 99;
        EXPECT_EQ(lib.alive(&flags), c.alive) << c.name;
        EXPECT_EQ(flags, c.alive ? QV_NETWORK_ALIVE_LAN : 0u) << c.name;
    }
    // A folder that is not there, and a null argument.
    lib.setRoot((base + "/missing").c_str());
    uint32_t flags = 99;
    EXPECT_EQ(lib.alive(&flags), 0);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(lib.alive(nullptr), 0);
    // The real folder answers either way.
    lib.setRoot(nullptr);
    const int real = lib.alive(&flags);
    // What the host has is not known here, so the check is only that the result and the flags
    // agree.
    EXPECT_EQ(real != 0, flags != 0);
}

} // namespace
