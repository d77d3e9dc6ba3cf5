// Small socket helpers shared by the engine's network code: the process's
// socket start-up, a select-style wait over poll, and the invalid socket.
//
// QVSockSet is a select-style set: a count and the sockets in it. On return
// from qvSockSelect each set holds only its sockets that are ready, like
// the sets of select, but any descriptor number works (poll has no
// FD_SETSIZE limit).
#pragma once
#include <cstdint>

class IQVNode;

constexpr int QV_SOCK_INVALID = -1;
constexpr uint32_t QV_SOCK_SET_SIZE = 256;

struct QVSockSet {
    uint32_t count;
    int sock[QV_SOCK_SET_SIZE];
};

// Empties the set.
void qvSockSetZero(QVSockSet* set);
// Adds a socket once; 0 when the set is full or the socket is invalid.
int qvSockSetAdd(QVSockSet* set, int sock);
// 1 when the socket is in the set.
int qvSockSetIsSet(const QVSockSet* set, int sock);

// Starts the process's networking once (SIGPIPE ignored, so a write to a
// closed connection fails with EPIPE instead of ending the process); later
// calls only answer. The arguments are reserved (0 and null). 1.
int qvSockInit(uintptr_t reserved, void* reservedPtr);

// Waits until a socket of a set is ready: readable (read set), writable
// (write set) or in error or hung up (error set). A negative time-out waits
// without limit. The sets (any may be null) are reduced to their ready
// sockets; count is ignored (kept for the select form). The number of ready
// entries over all sets, 0 on time-out, -1 on failure (errno set; the sets
// are then left as they were).
int qvSockSelect(int count, QVSockSet* readSet, QVSockSet* writeSet, QVSockSet* errorSet,
                 int timeoutMs);

// Sets a socket variable to the invalid socket value.
void qvSockSetInvalid(int* sock);

// The node's private interface of a socket driver, or null for a null node.
void* qvNodeGetDrivPriv(IQVNode* node, uint32_t driver);
