/*
 * Makes P-256 keys, derives their public text and signs data, all through mbedTLS. Each public
 * function builds its own Key, and where randomness is needed its own Random, so calls share no
 * state and every return path frees the contexts. Private keys come in and go out as PEM, while
 * public keys and signatures are binary DER that passes through Base64 last.
 */
#include "qvSign.h"

#include <vector>

#include <mbedtls/base64.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

namespace {

// A seeded random generator for key making and signing.
class Random {
public:
    Random()
    {
        mbedtls_entropy_init(&m_entropy);
        // Both contexts are initialised before seeding can fail, so the destructor can free them
        // whatever m_ok says.
        mbedtls_ctr_drbg_init(&m_drbg);
        static const unsigned char kPersonal[] = "qvsign";
        m_ok = mbedtls_ctr_drbg_seed(&m_drbg, mbedtls_entropy_func, &m_entropy, kPersonal,
                                     sizeof(kPersonal) - 1) == 0;
    }
    ~Random()
    {
        mbedtls_ctr_drbg_free(&m_drbg);
        mbedtls_entropy_free(&m_entropy);
    }
    // Not copyable, because the seeded m_drbg keeps a pointer to this object's m_entropy.
    Random(const Random&) = delete;
    Random& operator=(const Random&) = delete;

    bool Ok() const { return m_ok; }
    mbedtls_ctr_drbg_context* Drbg() { return &m_drbg; }

private:
    mbedtls_entropy_context m_entropy;
    mbedtls_ctr_drbg_context m_drbg;
    bool m_ok = false;
};

// A parsed key that frees itself.
class Key {
public:
    Key() { mbedtls_pk_init(&m_pk); }
    ~Key() { mbedtls_pk_free(&m_pk); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    mbedtls_pk_context* Pk() { return &m_pk; }
    // A P-256 private key from PEM text.
    bool Parse(const std::string& pem)
    {
        // The PEM parser wants the terminating NUL counted.
        if (mbedtls_pk_parse_key(&m_pk, reinterpret_cast<const unsigned char*>(pem.c_str()),
                                 pem.size() + 1, nullptr, 0) != 0)
            return false;
        // The type test must come first: an RSA key also parses, and mbedtls_pk_ec is only
        // meaningful for an EC key.
        return mbedtls_pk_get_type(&m_pk) == MBEDTLS_PK_ECKEY &&
            mbedtls_pk_ec(m_pk)->grp.id == MBEDTLS_ECP_DP_SECP256R1;
    }

private:
    mbedtls_pk_context m_pk;
};

bool Base64(const unsigned char* data, size_t len, std::string& text)
{
    size_t need = 0;
    // This call only measures: need includes the terminating NUL, written below does not. For 32
    // bytes need is 45 and written is 44.
    mbedtls_base64_encode(nullptr, 0, &need, data, len);
    std::vector<unsigned char> out(need + 1);
    size_t written = 0;
    if (mbedtls_base64_encode(out.data(), out.size(), &written, data, len) != 0)
        return false;
    text.assign(reinterpret_cast<const char*>(out.data()), written);
    return true;
}

} // namespace

bool qvSignMakeKey(std::string& pem)
{
    Random random;
    Key key;
    // The order matters: setup allocates the EC context that mbedtls_pk_ec then hands to the key
    // generator.
    if (!random.Ok() ||
        mbedtls_pk_setup(key.Pk(), mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
        mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(*key.Pk()),
                            mbedtls_ctr_drbg_random, random.Drbg()) != 0)
        return false;
    unsigned char buf[1024];
    if (mbedtls_pk_write_key_pem(key.Pk(), buf, sizeof(buf)) != 0)
        return false;
    pem.assign(reinterpret_cast<const char*>(buf));
    // Wipes the private key from the stack; a plain memset here could be optimised away.
    mbedtls_platform_zeroize(buf, sizeof(buf));
    return true;
}

bool qvSignPublicText(const std::string& pem, std::string& text)
{
    Key key;
    if (!key.Parse(pem))
        return false;
    unsigned char buf[512];
    // The DER writer fills the buffer from its end.
    int len = mbedtls_pk_write_pubkey_der(key.Pk(), buf, sizeof(buf));
    if (len <= 0)
        return false;
    // With len 91, the DER starts at buf + 421.
    return Base64(buf + sizeof(buf) - len, size_t(len), text);
}

bool qvSignData(const std::string& pem, const void* data, size_t len, std::string& sigText)
{
    Random random;
    Key key;
    if (!random.Ok() || !key.Parse(pem))
        return false;
    unsigned char hash[32];
    // The final 0 selects SHA-256 rather than SHA-224.
    if (mbedtls_sha256_ret(static_cast<const unsigned char*>(data), len, hash, 0) != 0)
        return false;
    unsigned char sig[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
    size_t sigLen = 0;
    if (mbedtls_pk_sign(key.Pk(), MBEDTLS_MD_SHA256, hash, sizeof(hash), sig, &sigLen,
                        mbedtls_ctr_drbg_random, random.Drbg()) != 0)
        return false;
    // A DER ECDSA signature varies in length, so sigLen bounds the text, not the buffer size.
    return Base64(sig, sigLen, sigText);
}
