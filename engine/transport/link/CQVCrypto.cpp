#include "CQVCrypto.h"

#include <cstring>
#include <new>

#include <mbedtls/platform_util.h>

#include "CQVLog.h"
#include "qvDebug.h"
#include "qvOsTime.h"
#include "qvUtil.h"

const char* const CQVCrypto::kGroupPrimeHex = "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
                                              "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
                                              "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
                                              "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
                                              "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
                                              "FFFFFFFFFFFFFFFF";
const char* const CQVCrypto::kGroupGeneratorHex = "4";

namespace {

constexpr int kPrivateBytes = 256;   // size of the private values drawn
constexpr uint32_t kSecretMax = 256; // room for the shared secret
const unsigned char kPersonal[] = "qvCrypto";

// 1 when 2 <= x <= p - 2.
bool InRange(const mbedtls_mpi& x, const mbedtls_mpi& p)
{
    mbedtls_mpi upper;
    mbedtls_mpi_init(&upper);
    bool ok = mbedtls_mpi_sub_int(&upper, &p, 2) == 0 && mbedtls_mpi_cmp_int(&x, 2) >= 0 &&
        mbedtls_mpi_cmp_mpi(&x, &upper) <= 0;
    mbedtls_mpi_free(&upper);
    return ok;
}

} // namespace

struct CQVCrypto::Slot {
    uint32_t uStamp = 0;
    uint16_t usState = kStateFree;
    uint16_t usQueryID = 0;
    uint16_t usKeyLen = 0;
    CQVAesCbc aes; // wipes its schedules when the slot is released
    mbedtls_dhm_context* pDhm = nullptr;

    Slot() = default;
    ~Slot() { FreeDhm(*this); }
};

CQVCrypto::CQVCrypto()
{
    mbedtls_mpi_init(&m_P);
    mbedtls_mpi_init(&m_G);
    mbedtls_entropy_init(&m_entropy);
    mbedtls_ctr_drbg_init(&m_drbg);
    m_tick = qvOsTickMs;
}

CQVCrypto::~CQVCrypto()
{
    Clean();
    mbedtls_ctr_drbg_free(&m_drbg);
    mbedtls_entropy_free(&m_entropy);
    mbedtls_mpi_free(&m_P);
    mbedtls_mpi_free(&m_G);
}

void CQVCrypto::SetTickSource(std::function<uint32_t()> tick)
{
    m_tick = tick ? std::move(tick) : std::function<uint32_t()>(qvOsTickMs);
}

int CQVCrypto::Initialize(uint32_t uSlots)
{
    if (m_slots.Count() != 0 || uSlots == 0 || uSlots > 0x10000)
        return 0;
    if (mbedtls_mpi_read_string(&m_P, 16, kGroupPrimeHex) != 0 ||
        mbedtls_mpi_read_string(&m_G, 16, kGroupGeneratorHex) != 0)
        return 0;
    if (!m_bSeeded) {
        if (mbedtls_ctr_drbg_seed(&m_drbg, mbedtls_entropy_func, &m_entropy, kPersonal,
                                  sizeof(kPersonal) - 1) != 0)
            return 0;
        m_bSeeded = true;
    }
    // A cookie is renewed at every Open and Close.
    return m_slots.Init(uSlots, false, true);
}

void CQVCrypto::Clean()
{
    m_slots.Clean(); // each slot frees its DH context and wipes its cipher
}

int CQVCrypto::Random(void* pCtx, unsigned char* pOut, size_t len)
{
    return mbedtls_ctr_drbg_random(pCtx, pOut, len);
}

// A query id (it travels in EncQ and EncR): 1 to 32767, never the previous
// value; drawn from the cryptographic generator.
uint16_t CQVCrypto::Rand16(uint16_t usPrevious)
{
    for (;;) {
        uint8_t b[2] = {0, 0};
        if (mbedtls_ctr_drbg_random(&m_drbg, b, sizeof(b)) != 0)
            continue;
        const uint16_t v = static_cast<uint16_t>(((b[0] << 8) | b[1]) & 0x7FFF);
        if (v != 0 && v != usPrevious)
            return v;
    }
}

CQVCrypto::Slot* CQVCrypto::Find(uint32_t uHandle) const
{
    return m_slots.Find(uHandle);
}

int CQVCrypto::NewDhm(mbedtls_dhm_context** ppDhm)
{
    auto* pDhm = new (std::nothrow) mbedtls_dhm_context;
    if (pDhm == nullptr)
        return 0;
    mbedtls_dhm_init(pDhm);
    if (mbedtls_dhm_set_group(pDhm, &m_P, &m_G) != 0) {
        mbedtls_dhm_free(pDhm);
        delete pDhm;
        return 0;
    }
    *ppDhm = pDhm;
    return 1;
}

void CQVCrypto::FreeDhm(Slot& slot)
{
    if (slot.pDhm == nullptr)
        return;
    mbedtls_dhm_free(slot.pDhm);
    delete slot.pDhm;
    slot.pDhm = nullptr;
}

uint32_t CQVCrypto::Open(int bInitiator)
{
    if (m_slots.UsedCount() >= m_slots.Count())
        return 0;
    mbedtls_dhm_context* pDhm = nullptr;
    if (!NewDhm(&pDhm))
        return 0; // nothing is taken
    Slot* pSlot = nullptr;
    const uint32_t uHandle = m_slots.Alloc(&pSlot); // the most recently closed slot
    pSlot->pDhm = pDhm;
    pSlot->usQueryID = Rand16(0);
    pSlot->usState = bInitiator ? kStateInitiator : kStateResponder;
    pSlot->uStamp = m_tick();
    qvDebugOut("CQVCrypto::Open, uInd=%u, uCookie=%u, usQueryID=%u", qvHandleIndex(uHandle),
               qvHandleCookie(uHandle), pSlot->usQueryID);
    return uHandle;
}

void CQVCrypto::Close(uint32_t uHandle)
{
    if (Find(uHandle) == nullptr)
        return;
    qvDebugOut("CQVCrypto::Close, uInd=%u", qvHandleIndex(uHandle));
    m_slots.Release(uHandle); // frees the key and the DH context
}

int CQVCrypto::Export(uint32_t uHandle, uint8_t* pOut, uint32_t* puLen, uint16_t* pusQueryID,
                      int bInitiator)
{
    Slot* pSlot = Find(uHandle);
    if (pSlot == nullptr || pOut == nullptr || puLen == nullptr)
        return -1;
    Slot& slot = *pSlot;
    const uint16_t usNeed = bInitiator ? kStateInitiator : kStateImported;
    if (slot.usState != usNeed || slot.pDhm == nullptr)
        return 1;
    if (bInitiator) {
        if (*puLen < kExportMax)
            return -1;
        size_t olen = 0;
        if (mbedtls_dhm_make_params(slot.pDhm, kPrivateBytes, pOut, &olen, Random, &m_drbg) != 0)
            return -1;
        pOut[olen] = 0; // trailer: nothing follows
        pOut[olen + 1] = 0;
        *puLen = static_cast<uint32_t>(olen + 2);
        slot.usState = kStateExported;
    } else {
        if (*puLen < kPrimeBytes)
            return -1;
        if (mbedtls_dhm_make_public(slot.pDhm, kPrivateBytes, pOut, kPrimeBytes, Random, &m_drbg) !=
            0)
            return -1;
        if (!DeriveKey(slot))
            return -1;
        FreeDhm(slot);
        *puLen = kPrimeBytes;
        slot.usState = kStateReady;
    }
    slot.uStamp = m_tick();
    if (pusQueryID != nullptr)
        *pusQueryID = slot.usQueryID;
    return 0;
}

int CQVCrypto::STA_ImportReply(uint32_t uHandle, const uint8_t* pData, uint32_t uLen,
                               uint16_t usQueryID, int bResponder)
{
    Slot* pSlot = Find(uHandle);
    if (pSlot == nullptr)
        return -1;
    Slot& slot = *pSlot;
    const uint16_t usNeed = bResponder ? kStateResponder : kStateExported;
    if (slot.usState != usNeed || slot.pDhm == nullptr)
        return 1;
    if (pData == nullptr)
        return -1;
    if (bResponder) {
        if (!ImportParams(slot, pData, uLen))
            return -1;
        slot.usQueryID = usQueryID;
        slot.usState = kStateImported;
    } else {
        if (usQueryID != slot.usQueryID) {
            qvDebugOut(
                "CQVCrypto::STA_ImportReply, uInd=%u, uCookie=%u, usQueryID=%u, usQueryID1=%u",
                qvHandleIndex(uHandle), qvHandleCookie(uHandle), slot.usQueryID, usQueryID);
            qvLog(0, "CQVCrypto::STA_ImportReply, uInd=%u, uCookie=%u, usQueryID=%u, usQueryID1=%u",
                  qvHandleIndex(uHandle), qvHandleCookie(uHandle), slot.usQueryID, usQueryID);
            return -1;
        }
        if (!ImportPublic(slot, pData, uLen) || !DeriveKey(slot))
            return -1;
        FreeDhm(slot);
        slot.usState = kStateReady;
    }
    slot.uStamp = m_tick();
    return 0;
}

// Reads the initiator's parameters into a fresh context and keeps it only
// when the group is the built-in one, the public value lies in 2..P-2, and
// the trailer closes the data exactly.
int CQVCrypto::ImportParams(Slot& slot, const uint8_t* pData, uint32_t uLen)
{
    mbedtls_dhm_context* pDhm = nullptr;
    if (!NewDhm(&pDhm))
        return 0;
    unsigned char* p = const_cast<unsigned char*>(pData); // read_params only reads
    const unsigned char* end = pData + uLen;
    bool ok = mbedtls_dhm_read_params(pDhm, &p, end) == 0;
    if (ok) {
        const size_t rest = static_cast<size_t>(end - p);
        ok = rest >= 2 && rest == 2 + static_cast<size_t>((p[0] << 8) | p[1]);
    }
    ok = ok && mbedtls_mpi_cmp_mpi(&pDhm->P, &m_P) == 0 &&
        mbedtls_mpi_cmp_mpi(&pDhm->G, &m_G) == 0 && InRange(pDhm->GY, m_P);
    if (!ok) {
        mbedtls_dhm_free(pDhm);
        delete pDhm;
        return 0;
    }
    FreeDhm(slot);
    slot.pDhm = pDhm;
    return 1;
}

// The responder's value must be exactly as long as the prime (the library
// would take a shorter one) and lie in 2..P-2.
int CQVCrypto::ImportPublic(Slot& slot, const uint8_t* pData, uint32_t uLen)
{
    if (uLen != kPrimeBytes || slot.pDhm->len != kPrimeBytes)
        return 0;
    if (mbedtls_dhm_read_public(slot.pDhm, pData, uLen) != 0)
        return 0;
    return InRange(slot.pDhm->GY, m_P) ? 1 : 0;
}

int CQVCrypto::DeriveKey(Slot& slot)
{
    uint8_t secret[kSecretMax];
    size_t olen = 0;
    if (slot.pDhm->len > kSecretMax ||
        mbedtls_dhm_calc_secret(slot.pDhm, secret, sizeof(secret), &olen, Random, &m_drbg) != 0) {
        mbedtls_platform_zeroize(secret, sizeof(secret));
        return 0;
    }
    uint8_t key[CQVAesCbc::kKeyBytes];
    int ok =
        qvSHA256(secret, static_cast<uint32_t>(olen), key, sizeof(key)) && slot.aes.SetKey(key);
    mbedtls_platform_zeroize(secret, sizeof(secret));
    mbedtls_platform_zeroize(key, sizeof(key));
    if (!ok)
        return 0;
    slot.usKeyLen = 256;
    return 1;
}

int CQVCrypto::Encrypt(uint32_t uHandle, const uint8_t* pIn, uint8_t* pOut, uint32_t uLen)
{
    Slot* pSlot = Find(uHandle);
    if (pSlot == nullptr || !pSlot->aes.Encrypt(pIn, pOut, uLen)) {
        qvDebugOut("CQVCrypto::Encrypt, failed uInd=%u", uHandle >> 16);
        return 0;
    }
    return 1;
}

int CQVCrypto::Decrypt(uint32_t uHandle, const uint8_t* pIn, uint8_t* pOut, uint32_t uLen)
{
    Slot* pSlot = Find(uHandle);
    if (pSlot == nullptr || !pSlot->aes.Decrypt(pIn, pOut, uLen)) {
        // The key itself is never written; only whether one exists.
        qvDebugOut("CQVCrypto::Decrypt, failed uInd=%u, pucKey=0x%x", uHandle >> 16,
                   pSlot != nullptr && pSlot->aes.HasKey() ? 1u : 0u);
        return 0;
    }
    return 1;
}

CQVAesCbc* CQVCrypto::Cipher(uint32_t uHandle)
{
    Slot* pSlot = Find(uHandle);
    return pSlot != nullptr && pSlot->usState == kStateReady ? &pSlot->aes : nullptr;
}

int CQVCrypto::IsReady(uint32_t uHandle) const
{
    const Slot* pSlot = Find(uHandle);
    return pSlot != nullptr && pSlot->usState == kStateReady ? 1 : 0;
}

int CQVCrypto::CheckTimeout(uint32_t uHandle) const
{
    const Slot* pSlot = Find(uHandle);
    if (pSlot == nullptr)
        return 1;
    return static_cast<uint32_t>(m_tick() - pSlot->uStamp) < kTimeoutMs ? 0 : 1;
}

int CQVCrypto::CheckQuery(uint32_t uHandle, uint16_t usPeerQueryID, int bKeepOnTie) const
{
    const Slot* pSlot = Find(uHandle);
    if (pSlot == nullptr || pSlot->usState != kStateExported)
        return 1;
    if (pSlot->usQueryID > usPeerQueryID)
        return 0;
    if (pSlot->usQueryID == usPeerQueryID && bKeepOnTie)
        return 0;
    return 1;
}
