// Configuration of the socket layer: defaults and the rules that apply a
// QVSockConfig (Include/QVSock.h) and the node-wide settings to them.
#pragma once
#include <cstdint>

#include "QVSock.h"

constexpr uint32_t QV_SOCK_PRIOS = 4;
constexpr uint16_t QV_SOCK_DEFAULT_COUNT = 32;
constexpr uint16_t QV_SOCK_DEFAULT_SLOTS = 16;
constexpr uint16_t QV_SOCK_DEFAULT_WNDMIN[QV_SOCK_PRIOS] = {3, 3, 5, 5};
constexpr uint32_t QV_SOCK_DEFAULT_MDU = 1024;
constexpr uint32_t QV_SOCK_MAX_MDU = 1280;
constexpr uint32_t QV_SOCK_TRY_LIMIT_CLIENT = 360; // 50 ms rounds
constexpr uint32_t QV_SOCK_TRY_LIMIT_SERVER = 120;
// The connection manager's connect-try seconds per address type when the
// configuration gives 0.
constexpr uint16_t QV_SOCK_DEFAULT_TRY[6] = {6, 12, 12, 6, 12, 12};

// A configuration holding every default (32 sockets, 16 slots, windows
// 3, 3, 5, 5, client mode, try times 0 = the manager's own).
QVSockConfig qvSockConfigDefault();

// Copies given onto cur by the rules: a zero count, slot count or window
// keeps cur's value; server mode becomes 0 or 1; try times, option bits and
// connect delay are copied as given.
void qvSockConfigApply(QVSockConfig* cur, const QVSockConfig& given);

// The node's queue size of a priority: send slots = size, receive slots =
// size + size / 4.
void qvSockConfigSetQueue(QVSockConfig* cfg, uint32_t prio, uint16_t size);

// SetWndMin: 0 changes nothing; else the minimum window of priorities 2 and
// 3 becomes min(value, half the smallest send-queue size).
void qvSockConfigSetWndMin(QVSockConfig* cfg, uint32_t value);

// 1 for an MDU the socket layer takes (1 to 1280).
int qvSockMDUValid(uint32_t mdu);

// The client common-try limit after SetMainAddr: at least
// 200 + 20 x the try seconds of the first two address types of the server's
// family (IPv4: types 0 and 1, or type 1 alone when type 0 is switched off
// by a try time above 3600; IPv6: types 3 and 4). tryTime holds the
// configured seconds (0 = the manager's default).
uint32_t qvSockTryLimitForMain(uint32_t current, const uint16_t tryTime[6], bool ipv6);
