/*
 * Wraps two mbedTLS key schedules, one per direction, behind a single flag that says whether a key
 * is set; Encrypt and Decrypt both go through Run, which refuses until SetKey has succeeded.
 */
#include "CQVAesCbc.h"

#include <cstring>

CQVAesCbc::CQVAesCbc()
{
    mbedtls_aes_init(&m_enc);
    mbedtls_aes_init(&m_dec);
}

CQVAesCbc::~CQVAesCbc()
{
    mbedtls_aes_free(&m_enc);
    mbedtls_aes_free(&m_dec);
}

int CQVAesCbc::SetKey(const uint8_t key[kKeyBytes])
{
    Clear();
    // If either schedule fails both are cleared, so m_bKey is never true with half a key.
    if (mbedtls_aes_setkey_enc(&m_enc, key, kKeyBytes * 8) != 0 ||
        mbedtls_aes_setkey_dec(&m_dec, key, kKeyBytes * 8) != 0) {
        Clear();
        return 0;
    }
    m_bKey = true;
    return 1;
}

void CQVAesCbc::Clear()
{
    // mbedtls_aes_free wipes the schedule; init makes the context usable again.
    mbedtls_aes_free(&m_enc);
    mbedtls_aes_free(&m_dec);
    mbedtls_aes_init(&m_enc);
    mbedtls_aes_init(&m_dec);
    m_bKey = false;
}

int CQVAesCbc::Encrypt(const uint8_t* in, uint8_t* out, uint32_t len)
{
    return Run(MBEDTLS_AES_ENCRYPT, in, out, len);
}

int CQVAesCbc::Decrypt(const uint8_t* in, uint8_t* out, uint32_t len)
{
    return Run(MBEDTLS_AES_DECRYPT, in, out, len);
}

int CQVAesCbc::Run(int mode, const uint8_t* in, uint8_t* out, uint32_t len)
{
    if (!m_bKey || len % kBlockBytes != 0)
        return 0;
    // mbedtls_aes_crypt_cbc overwrites the IV as it works, so each call needs its own fresh array.
    uint8_t iv[kBlockBytes] = {};
    mbedtls_aes_context* ctx = mode == MBEDTLS_AES_ENCRYPT ? &m_enc : &m_dec;
    return mbedtls_aes_crypt_cbc(ctx, mode, len, iv, in, out) == 0 ? 1 : 0;
}
