// The Peer class's codes: peer status, entry flags, pending work bits,
// message codes, request methods, events, self notices, waiter kinds and
// OnDisp flags. The class and its parts share them.
#pragma once
#include <cstdint>

// Peer status.
enum : uint32_t {
    QV_PEER_FREE = 0,
    QV_PEER_CREATED = 1, // no usable path yet (on the created list)
    QV_PEER_AUTH = 2,    // server-confirmed, the server, static or LAN peer
    QV_PEER_SYNCED = 3,  // the peer's own peer object synced both ways
};

// Entry flags (the low bits are the peer object's flag from OnAdd).
enum : uint32_t {
    QV_PEERF_SELF = 0x00000001,
    QV_PEERF_SERVER = 0x00000002,
    QV_PEERF_STATIC = 0x00000004,
    QV_PEERF_DIGEST = 0x00000008,     // passwords sent as their digest
    QV_PEERF_RESTRICTED = 0x00000010, // masks start as peer and group only
    QV_PEERF_INFO = 0x00000020,       // event 38 when the info waiter expires
    QV_PEERF_BYCLASS = 0x00010000,    // added by the class itself
    QV_PEERF_AGENT = 0x10000000,      // logged in through this node
    QV_PEERF_THROUGH = 0x20000000,    // reached through another peer
    QV_PEERF_LAN = 0x40000000,        // its socket came through the LAN driver
    QV_PEERF_AGENTS = 0x30000000,
};

// Pending work bits of an entry.
enum : uint16_t {
    QV_PEERP_REPORT = 0x01, // report the peer object itself
    QV_PEERP_STATUS = 0x04, // ask the server for the peer's status
    QV_PEERP_ADD = 0x10,    // sync-table slots marked for adding
    QV_PEERP_REMOVE = 0x20, // sync-table slots marked for removal
    QV_PEERP_UPDATE = 0x40, // queued sync updates
};

// Peer message codes.
enum : uint32_t {
    QV_PMSG_KEEPALIVE = 0,
    QV_PMSG_SYNCREPORT = 1,
    QV_PMSG_SYNCUPDATE = 2,
    QV_PMSG_LOGIN = 3,
    QV_PMSG_LOGINREPLY = 4,
    QV_PMSG_LOGOUT = 5,
    QV_PMSG_USERGONE = 6, // labels the multicast of event 33 only
    QV_PMSG_STATUS = 7,
    QV_PMSG_STATUSREPLY = 8,
    QV_PMSG_CALL = 9,
    QV_PMSG_CALLREPLY = 10,
    QV_PMSG_MESSAGE = 11,
    QV_PMSG_ERROR = 12,
    QV_PMSG_NOAUTH = 13,
    QV_PMSG_AGENTLOGIN = 14,
    QV_PMSG_AGENTREPLY = 15,
    QV_PMSG_AGENTLOGOUT = 16,
    QV_PMSG_AGENTGONE = 17, // labels the multicast of event 44 only
    QV_PMSG_AGENTMSG = 18,
    QV_PMSG_NOTICE = 19,
    QV_PMSG_PARAM = 20,
    QV_PMSG_TIMEREQ = 21,
    QV_PMSG_TIMEANS = 22,
    QV_PMSG_PING = 23,
    QV_PMSG_PINGANS = 24,
    QV_PMSG_RESOLVE = 25,
    QV_PMSG_ADDRREPORT = 26,
    QV_PMSG_SVRREQ = 27,
    QV_PMSG_SVRRESULT = 28,
};

// Request methods of peer objects.
enum : uint32_t {
    QV_PREQ_PARAM = 2,
    QV_PREQ_LOGIN = 32,
    QV_PREQ_LOGOUT = 33,
    QV_PREQ_STATUS = 34,
    QV_PREQ_CALL = 35,
    QV_PREQ_MESSAGE = 36,
    QV_PREQ_ADDR = 37,
    QV_PREQ_INFO = 38,
    QV_PREQ_DIGESTMAKE = 39,
    QV_PREQ_DIGESTCHECK = 40,
    QV_PREQ_CHECK = 41,
    QV_PREQ_LANSCAN = 42,
    QV_PREQ_AGENTLOGIN = 43,
    QV_PREQ_AGENTLOGOUT = 44,
    QV_PREQ_AGENTMESSAGE = 45,
    QV_PREQ_CLASSCTRL = 48,
    QV_PREQ_PING = 50,
};

// Events to the host.
enum : uint32_t {
    QV_PEV_SYNC = 0,
    QV_PEV_ERROR = 1,
    QV_PEV_USEROFF = 33,
    QV_PEV_CALL = 35,
    QV_PEV_MESSAGE = 36,
    QV_PEV_INFO = 38,
    QV_PEV_AGENTOFF = 44,
    QV_PEV_AGENTMSG = 45,
    QV_PEV_LOGIN = 46,
    QV_PEV_PARAM = 47,
};

// Self notices (ObjNotify on a peer object).
enum : uint32_t {
    QV_PNOTE_SYNCCHANGED = 257,
    QV_PNOTE_PEERLOST = 258,
    QV_PNOTE_SERVERLOST = 259,
    QV_PNOTE_ADDRCHANGE = 260,
    QV_PNOTE_NOAUTH = 261,
    QV_PNOTE_RELOGIN = 262,
};

// Waiter kinds (value 1 of WaiterAlloc).
enum : uint32_t {
    QV_PWAIT_LOGIN = 0,
    QV_PWAIT_RELOGIN = 1,
    QV_PWAIT_RELOGINDELAY = 2,
    QV_PWAIT_STATUS = 3,
    QV_PWAIT_CALL = 4,
    QV_PWAIT_LANSCAN = 7,
    QV_PWAIT_AGENTLOGIN = 8,
    QV_PWAIT_PING = 9,
    QV_PWAIT_INFO = 10,
};

// OnDisp flags of peer objects.
enum : uint32_t {
    QV_PDISP_CONNECT = 0x01,
    QV_PDISP_AUTH = 0x02,
    QV_PDISP_LOGIN = 0x04,
    QV_PDISP_LOGINDONE = 0x08,
    QV_PDISP_SVRADDR = 0x10,
};
