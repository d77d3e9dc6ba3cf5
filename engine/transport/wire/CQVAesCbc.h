// AES-256 in CBC mode with an all-zero IV on every call: the link cipher of
// the socket layer. Each call encrypts or decrypts one payload on its own.
//
// The mode has no integrity protection and, with a fixed IV, equal
// plaintext prefixes under one key give equal ciphertext prefixes; the peers
// rely on exactly this framing, so it stays as it is.
//
// Threads: no lock; the owner serialises calls (the socket lock).
#pragma once
#include <cstdint>

#include <mbedtls/aes.h>

class CQVAesCbc {
public:
    static constexpr uint32_t kKeyBytes = 32;
    static constexpr uint32_t kBlockBytes = 16;

    CQVAesCbc();
    ~CQVAesCbc();
    CQVAesCbc(const CQVAesCbc&) = delete;
    CQVAesCbc& operator=(const CQVAesCbc&) = delete;

    // Sets the 256-bit key (both schedules). 1, or 0 on failure.
    int SetKey(const uint8_t key[kKeyBytes]);
    // Forgets the key and wipes both schedules.
    void Clear();
    bool HasKey() const { return m_bKey; }

    // len must be a multiple of 16; in and out may be the same buffer.
    // 1, or 0 without a key or for a bad length.
    int Encrypt(const uint8_t* in, uint8_t* out, uint32_t len);
    int Decrypt(const uint8_t* in, uint8_t* out, uint32_t len);

private:
    int Run(int mode, const uint8_t* in, uint8_t* out, uint32_t len);

    mbedtls_aes_context m_enc;
    mbedtls_aes_context m_dec;
    bool m_bKey = false;
};
