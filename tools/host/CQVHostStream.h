// Stream-mode Data objects driven from the call script. Their requests
// (40 write, 41 read) carry memory addresses, which a page cannot give, so
// the host writes bytes of its own (a pattern made from a seed) and reads
// into its own buffer; the script line reports how many bytes went or came
// and their SHA-256, so two pages can compare what travelled.
//
// Threads: the host's thread only; the node's operations take the node
// lock inside. The host queue is served between attempts, so callbacks are
// printed while a stream runs.
#pragma once
#include <cstdint>
#include <string>

#include "CQVHostModule.h"

struct QVHostStreamResult {
    uint64_t bytes = 0;    // written or read
    int32_t lastError = 0; // the last request's result when it stopped early
    std::string sha256;    // hex of the bytes written or read
};

// Writes `bytes` bytes of the seed's pattern on one channel of the Data
// object `name`, in pieces the peer's queue can hold, asking again while
// the queue is full or the object not synced, for at most timeoutMs.
QVHostStreamResult qvHostStreamWrite(CQVHostModule& host, const char* name, uint32_t channel,
                                     uint64_t bytes, uint32_t seed, uint32_t timeoutMs);
// Reads from the Data object `name` until `bytes` bytes came or timeoutMs
// passed.
QVHostStreamResult qvHostStreamRead(CQVHostModule& host, const char* name, uint64_t bytes,
                                    uint32_t timeoutMs);
// The seed's pattern, `bytes` long (what qvHostStreamWrite sends).
std::string qvHostStreamPattern(uint64_t bytes, uint32_t seed);
