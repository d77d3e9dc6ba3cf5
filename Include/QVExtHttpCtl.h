// The local HTTP server's vocabulary (extension 4, engine/media/http): the
// module-wide control codes (OnCtrl with a null instance) that the engine
// module's HttpConfig command and the hosts send, and the resources'
// option values. Instance events are the shared ones of IQVExt.h: 3 a
// request was bound to the resource, 1 a memory resource wants its next
// piece (param: body bytes sent so far), 4 the response ended.
#pragma once
#include <cstdint>

// Module control codes.
enum : uint32_t {
    QV_HTTP_CTL_LISTEN = 0,        // in QVNetAddr: listen there (empty stops the server)
    QV_HTTP_CTL_ALLOW_PRIVATE = 1, // in u32 0 or 1: private and link-local addresses too
    QV_HTTP_CTL_LIMITS = 2,        // in QVExtHttpLimits (host only)
};

// "Option.Type" of a resource.
enum : uint32_t {
    QV_HTTP_TYPE_MEMORY = 0, // the owner writes the body piece by piece
    QV_HTTP_TYPE_FILE = 1,   // "Option.Local" is sent from disk
};

// The server's limits (QV_HTTP_CTL_LIMITS).
struct QVExtHttpLimits {
    uint32_t maxClients; // connections in all, 1 to the module's kClientsMax
    uint32_t maxPerAddr; // connections from one client address, 1 to maxClients
    uint32_t headMs;     // time for a whole request head, 100 to 600000
    uint32_t idleMs;     // idle keep-alive time, 100 to 3600000
};
static_assert(sizeof(QVExtHttpLimits) == 16, "the control code's input is 16 bytes");
