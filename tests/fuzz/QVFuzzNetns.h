// Moves a fuzz target that drives real sockets into a network namespace of
// its own, with only lo (up, so all of 127/8 answers): the addresses and
// ports it sends to come from the fuzzed input, and the fixed or wildcard
// ports it binds would otherwise meet other programs' sockets. Called from
// LLVMFuzzerInitialize, so the replay tests of the ordinary build get it
// too. Without the rights to make one (not root) the target runs where it
// is.
#pragma once
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

inline void qvFuzzOwnNetns()
{
    if (unshare(CLONE_NEWNET) != 0)
        return;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return;
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    close(fd);
}
