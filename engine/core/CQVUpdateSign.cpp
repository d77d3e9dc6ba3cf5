// The update list's signature check: ECDSA P-256 over the SHA-256 of the
// list's bytes, with the update public key. The list's publisher signs with
// the matching private key (tools/update, qvsign), which is kept outside
// the repository.
#include <cstring>

#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>

#include "CQVUpdate.h"
#include "qvFile.h"
#include "qvUtil.h"

namespace {

// Base64 of the DER SubjectPublicKeyInfo of the update key (P-256), as
// "qvsign genkey" prints it. The publisher of the update lists holds the
// private key; a deployment with its own publisher sets UPDATE.PubKey.
constexpr const char* kBuiltinKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAETYAxEYoLXYvthKemg4b184eU9DTdWc65"
    "+1+mLBoxnzvAXOgt8JOjg5cnMHR60PRd7CJzAeDqaLY466nHQ3pWjg==";

constexpr uint64_t kMaxSigFile = 4096;
constexpr uint32_t kMaxSig = 256; // a DER P-256 signature is at most 72 bytes
constexpr uint32_t kMaxKeyText = 1024;
constexpr uint32_t kMaxKey = 768;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The signature file's Base64 text, decoded. 0 when missing or malformed.
int ReadSignature(const char* path, uint8_t* sig, uint32_t* sigLen)
{
    uint64_t size = 0;
    if (!qvFileInfo(path, &size, nullptr, 0) || size == 0 || size > kMaxSigFile)
        return 0;
    char text[kMaxSigFile + 1];
    uint32_t len = uint32_t(size);
    if (!qvFileRead(path, text, &len, 0) || len != size)
        return 0;
    text[len] = '\0';
    char* start = text;
    while (IsBlank(*start))
        start++;
    while (len > 0 && IsBlank(text[len - 1]))
        text[--len] = '\0';
    if (*start == '\0')
        return 0;
    *sigLen = kMaxSig;
    return qvBase64Decode(start, sig, sigLen);
}

} // namespace

const char* qvUpdateBuiltinKey()
{
    return kBuiltinKey;
}

int qvUpdateVerifyList(const char* listPath, const char* sigPath, const char* keyText)
{
    if (listPath == nullptr || sigPath == nullptr || keyText == nullptr ||
        strlen(keyText) > kMaxKeyText)
        return 0;
    uint8_t hash[32];
    if (qvFileHash(listPath, hash, sizeof(hash)) < 0)
        return 0;
    uint8_t sig[kMaxSig];
    uint32_t sigLen = 0;
    if (!ReadSignature(sigPath, sig, &sigLen))
        return 0;
    uint8_t der[kMaxKey];
    uint32_t derLen = sizeof(der);
    if (!qvBase64Decode(keyText, der, &derLen) || derLen == 0)
        return 0;

    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    int ok = mbedtls_pk_parse_public_key(&pk, der, derLen) == 0 &&
        mbedtls_pk_get_type(&pk) == MBEDTLS_PK_ECKEY &&
        mbedtls_pk_ec(pk)->grp.id == MBEDTLS_ECP_DP_SECP256R1 &&
        mbedtls_pk_verify(&pk, MBEDTLS_MD_SHA256, hash, sizeof(hash), sig, sigLen) == 0;
    mbedtls_pk_free(&pk);
    return ok ? 1 : 0;
}
