// The NAT64 prefix of one connection manager.
//
// On an IPv6-only network with NAT64, IPv4 peers and relays are reached
// through IPv6 addresses that embed the IPv4 address behind a network
// prefix. The manager learns the prefix once, from the main connection: a
// main reply that came over UDP6 and reports an IPv4 public address means
// the server's IPv6 address is a NAT64 address, and its first 8 bytes are
// the prefix. From then on IPv4 destinations are mapped into the prefix and
// addresses learnt over IPv6 are shown as IPv4 again.
//
// Only the first 8 bytes are taken and compared, and bytes 8 to 11 of a
// mapped address stay zero: this fits /96 prefixes (64:ff9b::/96 and any
// network-specific /96), not the shorter prefix lengths, which place the
// IPv4 bytes elsewhere.
//
// The prefix belongs to its manager (not to the process), so two engines
// in one process never share it. Learnt at most once and kept until the
// object goes.
//
// Threads: PrefixSet runs on the select thread; every other operation may
// run on any thread without a lock. A reader that runs before learning sees
// nothing learnt and leaves addresses unchanged; the prefix is published
// with release/acquire ordering, so a reader that sees it learnt sees the
// whole prefix.
#pragma once
#include <atomic>
#include <cstdint>

#include "QVNetAddr.h"

class CQVNat64 {
public:
    static constexpr uint32_t kPrefixSize = 8;

    CQVNat64() = default;
    CQVNat64(const CQVNat64&) = delete;
    CQVNat64& operator=(const CQVNat64&) = delete;

    // When the public address is IPv4 and the server address IPv6: learns
    // the server address's first 8 bytes unless a prefix was learnt before,
    // and answers 1 (learnt now or before). 0 when not applicable (any other
    // pair of kinds, or a null pointer); nothing is learnt then.
    int PrefixSet(const QVNetAddr* server, const QVNetAddr* isPublic);

    // When learnt and the address is IPv4: its first 8 bytes become the
    // prefix (bytes 8 to 11 stay zero). 1 when changed; 0 (unchanged) before
    // learning and for IPv6 or empty addresses.
    int AddrMap(QVNetAddr* addr) const;

    // When learnt and the address's first 8 bytes equal the prefix: the
    // first 12 bytes are cleared, leaving the plain IPv4 form. 1 when
    // changed, else 0.
    int AddrUnmap(QVNetAddr* addr) const;

    // 1 when learnt and the address's first 8 bytes equal the prefix.
    int AddrCheck(const QVNetAddr* addr) const;

    // 1 once a prefix was learnt; with prefix (8 bytes) it is copied out.
    int IsLearned(uint8_t* prefix = nullptr) const;

private:
    enum : uint32_t {
        kNone = 0,
        kWriting = 1,
        kLearned = 2,
    };

    std::atomic<uint32_t> m_uState{kNone};
    uint8_t m_prefix[kPrefixSize] = {};
};
