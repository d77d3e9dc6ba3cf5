// Digests bound to a link: SHA-256 over the data mixed byte by byte with
// the link's two session values (the entry's sessLocal and sessRemote), so
// that a digest made for one link does not pass on another. The making
// side mixes with its own value added and the peer's value xored; the
// checking side the other way round. The part owns its work buffer (grown
// in steps of 256 bytes, kept until Clean) and reads the entry it is given.
//
// Threads and locks: no lock of its own; every call comes from the Peer
// class's threads with the node lock held (CQVClassPeer.h).
#pragma once
#include <cstdint>

#include "CQVPeerEntry.h"

class CQVPeerDigest {
public:
    CQVPeerDigest() = default;
    ~CQVPeerDigest() { Clean(); }
    CQVPeerDigest(const CQVPeerDigest&) = delete;
    CQVPeerDigest& operator=(const CQVPeerDigest&) = delete;

    // The digest of data for the link of `e`: direction 1 as this side
    // makes it, 0 as the peer makes it. 1, or 0 (no memory, no data).
    int Make(const QVPeerEntry& e, const void* data, uint32_t size, uint8_t digest[32],
             uint32_t direction);
    // Base64 text of the making digest (44 characters and NUL); 1 or 0.
    int Text(const QVPeerEntry& e, const void* data, uint32_t size, char* text, uint32_t textSize);
    // 1 when text is the digest the peer made of data for this link.
    int Check(const QVPeerEntry& e, const void* data, uint32_t size, const char* text);
    // Frees the work buffer.
    void Clean();

private:
    uint8_t* m_pBuf = nullptr;
    uint32_t m_uCap = 0;
};
