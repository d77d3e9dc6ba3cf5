#include "qvSock.h"

#include <cerrno>
#include <new>
#include <vector>

#include "IQVNode.h"
#include "qvOsSocket.h"

void qvSockSetZero(QVSockSet* set)
{
    if (set)
        set->count = 0;
}

int qvSockSetIsSet(const QVSockSet* set, int sock)
{
    if (!set)
        return 0;
    for (uint32_t i = 0; i < set->count && i < QV_SOCK_SET_SIZE; ++i)
        if (set->sock[i] == sock)
            return 1;
    return 0;
}

int qvSockSetAdd(QVSockSet* set, int sock)
{
    if (!set || sock < 0)
        return 0;
    if (qvSockSetIsSet(set, sock))
        return 1;
    if (set->count >= QV_SOCK_SET_SIZE)
        return 0;
    set->sock[set->count++] = sock;
    return 1;
}

int qvSockInit(uintptr_t, void*)
{
    qvOsSocketStartup(); // once per process; later calls do nothing
    return 1;
}

namespace {

// Adds the set's sockets with the event they wait for; one poll entry per
// socket.
bool Collect(std::vector<pollfd>& fds, const QVSockSet* set, short events)
{
    if (!set)
        return true;
    if (set->count > QV_SOCK_SET_SIZE)
        return false;
    for (uint32_t i = 0; i < set->count; ++i) {
        int sock = set->sock[i];
        if (sock < 0)
            return false;
        pollfd* found = nullptr;
        for (pollfd& p : fds)
            if (p.fd == sock)
                found = &p;
        if (found)
            found->events |= events;
        else
            fds.push_back(pollfd{sock, events, 0});
    }
    return true;
}

// Keeps the set's sockets whose poll result has one of the bits; the count
// kept.
int Reduce(const std::vector<pollfd>& fds, QVSockSet* set, short bits)
{
    if (!set)
        return 0;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < set->count; ++i) {
        for (const pollfd& p : fds) {
            if (p.fd == set->sock[i] && (p.revents & bits)) {
                set->sock[kept++] = set->sock[i];
                break;
            }
        }
    }
    set->count = kept;
    return int(kept);
}

} // namespace

int qvSockSelect(int, QVSockSet* readSet, QVSockSet* writeSet, QVSockSet* errorSet, int timeoutMs)
{
    std::vector<pollfd> fds;
    try {
        if (!Collect(fds, readSet, POLLIN) || !Collect(fds, writeSet, POLLOUT) ||
            !Collect(fds, errorSet, POLLPRI)) {
            errno = EINVAL;
            return -1;
        }
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    int rc = qvOsPoll(fds.data(), fds.size(), timeoutMs < 0 ? -1 : timeoutMs);
    if (rc < 0)
        return -1;
    for (const pollfd& p : fds) {
        if (p.revents & POLLNVAL) {
            errno = EBADF; // as select: a socket that is not open fails the wait
            return -1;
        }
    }
    // A closed or failed socket wakes a reader as select does (the read
    // then reports the end or the error).
    int ready = Reduce(fds, readSet, POLLIN | POLLHUP | POLLERR);
    ready += Reduce(fds, writeSet, POLLOUT | POLLERR);
    ready += Reduce(fds, errorSet, POLLPRI | POLLERR | POLLHUP);
    return ready;
}

void qvSockSetInvalid(int* sock)
{
    if (sock)
        *sock = QV_SOCK_INVALID;
}

void* qvNodeGetDrivPriv(IQVNode* node, uint32_t driver)
{
    return node ? node->GetDrivPriv(driver) : nullptr;
}
