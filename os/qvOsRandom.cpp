/*
 * Fills buffers from the kernel's getrandom and builds on that: the range function reduces draws
 * of the 32-bit one, which takes its four bytes from the filler.
 */
#include "qvOsRandom.h"

#include "qvOsDebug.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

bool qvOsRandomBytes(void* buffer, size_t size)
{
    unsigned char* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // getrandom may give fewer bytes than asked, so the loop goes on behind what has arrived.
        ssize_t got = getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        out += got;
        size -= size_t(got);
    }
    return true;
}

uint32_t qvOsRandom32()
{
    uint32_t value;
    if (!qvOsRandomBytes(&value, sizeof value)) {
        char line[96];
        snprintf(line, sizeof line, "qvOsRandom32: getrandom failed, errno=%d\n", errno);
        qvOsDebugWrite(line);
        abort();
    }
    return value;
}

uint32_t qvOsRandomRange(uint32_t low, uint32_t high)
{
    if (low > high) {
        uint32_t swap = low;
        low = high;
        high = swap;
    }
    uint32_t span = high - low;
    if (span == 0xFFFFFFFFu)
        return qvOsRandom32();
    uint64_t count = uint64_t(span) + 1;
    // Refuse the top values that would make some results more likely.
    uint64_t limit = (uint64_t(1) << 32) - ((uint64_t(1) << 32) % count);
    uint32_t value;
    // For 0..9, count is 10 and limit 4294967290, so the six values from there up are drawn again.
    do {
        value = qvOsRandom32();
    } while (value >= limit);
    return low + uint32_t(value % count);
}
