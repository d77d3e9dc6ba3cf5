// libqvsensapi.so: the system's network-alive check, which a host loads at
// run time by name (dlopen "libqvsensapi.so") and asks through one entry
// point, as hosts on other systems ask theirs.
//
// The network counts as alive when an interface other than a loopback one
// is up: in /sys/class/net, administratively up (IFF_UP in "flags") and
// with its operational state "up", or "unknown" with a carrier (drivers
// such as dummy and tun report no state). Such a link gives the LAN flag;
// the library does not tell wide-area connectivity apart.
//
// Threads: any thread.
#pragma once
#include <cstdint>

constexpr uint32_t QV_NETWORK_ALIVE_LAN = 0x1;
constexpr uint32_t QV_NETWORK_ALIVE_WAN = 0x2;

constexpr const char* QV_SENSAPI_LIBRARY = "libqvsensapi.so";
constexpr const char* QV_SENSAPI_ALIVE = "IsNetworkAlive";
constexpr const char* QV_SENSAPI_SETROOT = "qvSensApiSetNetRoot";

extern "C" {
// 1 with the flags of what is alive, or 0 with *flags 0 when nothing is
// (or for a null argument).
using QVIsNetworkAlive = int (*)(uint32_t* flags);
// Tests: the folder read in place of /sys/class/net (null goes back to it).
using QVSensApiSetNetRoot = void (*)(const char* path);
}
