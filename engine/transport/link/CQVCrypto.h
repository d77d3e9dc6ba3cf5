// Key agreement and link cipher of the socket layer.
//
// Each socket can hold one key slot. Two ends agree on a 256-bit session key
// by Diffie-Hellman over a fixed 1024-bit MODP group (generator 4); the
// bytes travel in the socket layer's EncQ and EncR packets. The key is the
// SHA-256 of the shared secret in its minimal big-endian form; payloads are
// then encrypted with AES-256-CBC and a zero IV (CQVAesCbc).
//
// Slot life cycle:
//   initiator  0 -> 1 Open -> 4 Export -> 5 STA_ImportReply(reply) -> 0 Close
//   responder  0 -> 2 Open -> 3 STA_ImportReply(params) -> 5 Export -> 0 Close
// The slots are a CQVUnitPool: a handle is (slot index << 16) | cookie; the
// cookie changes at every Open and Close, so a stale handle is refused; 0 is
// never a handle. Open takes the most recently closed slot (fresh slots in
// index order); a closed slot is cleared (key wiped, DH context freed). Each
// Open draws a new query id from the cryptographic generator.
//
// Wire forms (big-endian):
//   initiator's parameters: u16 len, P; u16 len, G; u16 len, GX; u16 trailer
//     (the number of bytes that follow it; the initiator writes 0). Each
//     number in its minimal length.
//   responder's public value: exactly as many bytes as the prime (128).
// A responder accepts only the built-in group, and every public value must
// lie in 2..P-2; the responder's value must have the exact length.
//
// Random values (private values, cookies, query ids) come from a CTR-DRBG
// seeded from the system's entropy source.
//
// Threads: no lock of its own; every call is made under the socket lock.
#pragma once
#include <cstdint>
#include <functional>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/dhm.h>
#include <mbedtls/entropy.h>

#include "CQVAesCbc.h"
#include "CQVUnitPool.h"

class CQVCrypto {
public:
    // The built-in group: the 1024-bit MODP prime of RFC 2409 (the second
    // Oakley group) and generator 4, as hexadecimal texts.
    static const char* const kGroupPrimeHex;
    static const char* const kGroupGeneratorHex;
    static constexpr uint32_t kPrimeBytes = 128;
    // Room an Export may need: three length-prefixed numbers and the trailer.
    static constexpr uint32_t kExportMax = 3 * (2 + kPrimeBytes) + 2;
    static constexpr uint32_t kTimeoutMs = 1500;

    enum : uint16_t {
        kStateFree = 0,
        kStateInitiator = 1,
        kStateResponder = 2,
        kStateImported = 3,
        kStateExported = 4,
        kStateReady = 5,
    };

    CQVCrypto();
    virtual ~CQVCrypto();
    CQVCrypto(const CQVCrypto&) = delete;
    CQVCrypto& operator=(const CQVCrypto&) = delete;

    // Allocates slots slots (state 0, free list in index order) and seeds
    // the random generator. 1, or 0 on failure (nothing
    // kept). A second Initialize without Clean fails.
    int Initialize(uint32_t slots);
    // Frees every key and DH context and the table.
    void Clean();

    // Takes the most recently freed slot. Handle, or 0 when none is free or
    // the DH context cannot be made.
    uint32_t Open(int initiator);
    void Close(uint32_t handle);

    // Initiator (initiator 1, state 1): the initiator's parameters.
    // Responder (initiator 0, state 3): its public value; derives the key.
    // *len: capacity of out on entry, bytes written on success.
    // 0 done, 1 wrong state, -1 bad handle, small buffer or library failure
    // (state unchanged).
    int Export(uint32_t handle, uint8_t* out, uint32_t* len, uint16_t* pusQueryID, int initiator);

    // Responder (responder 1, state 2): imports the initiator's parameters
    // and takes queryID. Initiator (responder 0, state 4): queryID must
    // be the slot's own; imports the responder's value and derives the key.
    // 0 done, 1 wrong state, -1 bad handle, query-id mismatch or bad data
    // (state unchanged).
    int STA_ImportReply(uint32_t handle, const uint8_t* data, uint32_t len, uint16_t queryID,
                        int responder);

    // AES-256-CBC with a zero IV; len a multiple of 16; in and out may be
    // the same buffer. 1, or 0 for a bad handle, no key or a bad length.
    int Encrypt(uint32_t handle, const uint8_t* in, uint8_t* out, uint32_t len);
    int Decrypt(uint32_t handle, const uint8_t* in, uint8_t* out, uint32_t len);

    // The slot's cipher while its key is ready, else null. Valid until the
    // handle is closed.
    CQVAesCbc* Cipher(uint32_t handle);

    // 1 in state 5.
    int IsReady(uint32_t handle) const;
    // 0 while the last step is younger than 1500 ms, else 1 (also for a bad
    // handle).
    int CheckTimeout(uint32_t handle) const;
    // When both ends started an agreement: 0 when this handle waits as
    // initiator (state 4) and keeps that role, else 1 (the caller closes it
    // and answers as responder). The greater query id keeps the role; on
    // equal ids keepOnTie decides, so that exactly one end keeps it.
    int CheckQuery(uint32_t handle, uint16_t peerQueryID, int keepOnTie = 0) const;

    // Test seam: the millisecond tick used for the time stamps.
    void SetTickSource(std::function<uint32_t()> tick);

private:
    struct Slot;

    Slot* Find(uint32_t handle) const;
    uint16_t Rand16(uint16_t previous);
    int NewDhm(mbedtls_dhm_context** ppDhm);
    static void FreeDhm(Slot& slot);
    int DeriveKey(Slot& slot);
    int ImportParams(Slot& slot, const uint8_t* data, uint32_t len);
    int ImportPublic(Slot& slot, const uint8_t* data, uint32_t len);
    static int Random(void* ctx, unsigned char* out, size_t len);

    // The slots; Find is const here because the const queries look slots up.
    mutable CQVUnitPool<Slot> m_slots;
    mbedtls_mpi m_P; // the built-in group
    mbedtls_mpi m_G;
    mbedtls_entropy_context m_entropy;
    mbedtls_ctr_drbg_context m_drbg;
    bool m_bSeeded = false;
    std::function<uint32_t()> m_tick;
};
