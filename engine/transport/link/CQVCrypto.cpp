/*
 * Agrees on a session key with a peer by Diffie-Hellman, one slot per agreement, and then encrypts
 * and decrypts payloads under it. Initialize must come first, because it loads the group and seeds
 * the generator that the later steps draw from. An initiator calls Open, Export and
 * STA_ImportReply, a responder Open, STA_ImportReply and Export, and the slot's state refuses a
 * step taken out of order. The last step on either side derives the key and drops the DH context,
 * so only the cipher stays in the slot.
 */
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
    // Leaves out 0, 1 and P-1, whose powers are only 0, 1 or P-1 and would fix the shared secret
    // whatever the private value. A failed subtraction counts as out of range.
    bool ok = mbedtls_mpi_sub_int(&upper, &p, 2) == 0 && mbedtls_mpi_cmp_int(&x, 2) >= 0 &&
        mbedtls_mpi_cmp_mpi(&x, &upper) <= 0;
    mbedtls_mpi_free(&upper);
    return ok;
}

} // namespace

// One agreement. usState tells which step may come next and uStamp when the last one succeeded;
// the slot owns pDhm, which is null once the key is derived.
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
    // Every context is initialised here so that the destructor can free it even when Initialize
    // was never called or failed.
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
    // An empty function would throw when called, so it is replaced by the system tick and m_tick
    // can be called unchecked.
    m_tick = tick ? std::move(tick) : std::function<uint32_t()>(qvOsTickMs);
}

int CQVCrypto::Initialize(uint32_t slots)
{
    // The index sits in the upper 16 bits of a handle, so 0x10000 slots, with indices up to
    // 0xFFFF, are the most it can address.
    if (m_slots.Count() != 0 || slots == 0 || slots > 0x10000)
        return 0;
    if (mbedtls_mpi_read_string(&m_P, 16, kGroupPrimeHex) != 0 ||
        mbedtls_mpi_read_string(&m_G, 16, kGroupGeneratorHex) != 0)
        return 0;
    // Clean leaves the generator seeded, so an Initialize after Clean goes on with it instead of
    // seeding the same context twice.
    if (!m_bSeeded) {
        if (mbedtls_ctr_drbg_seed(&m_drbg, mbedtls_entropy_func, &m_entropy, kPersonal,
                                  sizeof(kPersonal) - 1) != 0)
            return 0;
        m_bSeeded = true;
    }
    // A cookie is renewed at every Open and Close.
    return m_slots.Init(slots, false, true);
}

void CQVCrypto::Clean()
{
    m_slots.Clean(); // each slot frees its DH context and wipes its cipher
}

// Gives the generator the callback form that the DH functions expect; ctx is the m_drbg passed
// beside it.
int CQVCrypto::Random(void* ctx, unsigned char* out, size_t len)
{
    return mbedtls_ctr_drbg_random(ctx, out, len);
}

// A query id (it travels in EncQ and EncR): 1 to 32767, never the previous
// value; drawn from the cryptographic generator.
uint16_t CQVCrypto::Rand16(uint16_t previous)
{
    for (;;) {
        uint8_t b[2] = {0, 0};
        if (mbedtls_ctr_drbg_random(&m_drbg, b, sizeof(b)) != 0)
            continue;
        // The mask keeps 15 bits: bytes 0x81 0x02 give 0x8102, then 0x0102 = 258. Zero and the
        // previous value are drawn again.
        const uint16_t v = static_cast<uint16_t>(((b[0] << 8) | b[1]) & 0x7FFF);
        if (v != 0 && v != previous)
            return v;
    }
}

CQVCrypto::Slot* CQVCrypto::Find(uint32_t handle) const
{
    return m_slots.Find(handle);
}

// On success the caller owns the context and must release it with mbedtls_dhm_free and then
// delete. On failure *ppDhm is not written.
int CQVCrypto::NewDhm(mbedtls_dhm_context** ppDhm)
{
    auto* dhm = new (std::nothrow) mbedtls_dhm_context;
    if (dhm == nullptr)
        return 0;
    mbedtls_dhm_init(dhm);
    if (mbedtls_dhm_set_group(dhm, &m_P, &m_G) != 0) {
        mbedtls_dhm_free(dhm);
        delete dhm;
        return 0;
    }
    *ppDhm = dhm;
    return 1;
}

void CQVCrypto::FreeDhm(Slot& slot)
{
    if (slot.pDhm == nullptr)
        return;
    mbedtls_dhm_free(slot.pDhm);
    delete slot.pDhm;
    // Nulling the pointer makes a second call harmless, as when the slot's destructor runs after a
    // finished agreement.
    slot.pDhm = nullptr;
}

uint32_t CQVCrypto::Open(int initiator)
{
    // The slot from Alloc is used below without a check, so a free one must be certain here.
    // Before Initialize both counts are 0 and Open fails as well.
    if (m_slots.UsedCount() >= m_slots.Count())
        return 0;
    mbedtls_dhm_context* dhm = nullptr;
    if (!NewDhm(&dhm))
        return 0; // nothing is taken
    Slot* slot = nullptr;
    const uint32_t handle = m_slots.Alloc(&slot); // the most recently closed slot
    slot->pDhm = dhm;
    slot->usQueryID = Rand16(0);
    slot->usState = initiator ? kStateInitiator : kStateResponder;
    slot->uStamp = m_tick();
    qvDebugOut("CQVCrypto::Open, uInd=%u, uCookie=%u, usQueryID=%u", qvHandleIndex(handle),
               qvHandleCookie(handle), slot->usQueryID);
    return handle;
}

void CQVCrypto::Close(uint32_t handle)
{
    if (Find(handle) == nullptr)
        return;
    qvDebugOut("CQVCrypto::Close, uInd=%u", qvHandleIndex(handle));
    m_slots.Release(handle); // frees the key and the DH context
}

int CQVCrypto::Export(uint32_t handle, uint8_t* out, uint32_t* len, uint16_t* pusQueryID,
                      int initiator)
{
    Slot* pSlot = Find(handle);
    if (pSlot == nullptr || out == nullptr || len == nullptr)
        return -1;
    Slot& slot = *pSlot;
    // The initiator exports first, the responder only after importing parameters. A repeated
    // Export gets 1, because the first one moved the state on.
    const uint16_t need = initiator ? kStateInitiator : kStateImported;
    if (slot.usState != need || slot.pDhm == nullptr)
        return 1;
    if (initiator) {
        // mbedtls_dhm_make_params takes no capacity, so the room is demanded beforehand. P takes
        // 130 bytes, G 3, GX up to 130 and the trailer 2, so at most 265 of the 392 bytes are
        // used.
        if (*len < kExportMax)
            return -1;
        size_t olen = 0;
        if (mbedtls_dhm_make_params(slot.pDhm, kPrivateBytes, out, &olen, Random, &m_drbg) != 0)
            return -1;
        out[olen] = 0; // trailer: nothing follows
        out[olen + 1] = 0;
        *len = static_cast<uint32_t>(olen + 2);
        slot.usState = kStateExported;
    } else {
        if (*len < kPrimeBytes)
            return -1;
        // The value is padded with leading zeros to 128 bytes, the exact length ImportPublic
        // demands at the other end. This call also draws the private value, so it must precede
        // DeriveKey.
        if (mbedtls_dhm_make_public(slot.pDhm, kPrivateBytes, out, kPrimeBytes, Random, &m_drbg) !=
            0)
            return -1;
        if (!DeriveKey(slot))
            return -1;
        FreeDhm(slot);
        *len = kPrimeBytes;
        slot.usState = kStateReady;
    }
    // Only a successful step renews the stamp; failed attempts do not extend the time CheckTimeout
    // allows.
    slot.uStamp = m_tick();
    if (pusQueryID != nullptr)
        *pusQueryID = slot.usQueryID;
    return 0;
}

int CQVCrypto::STA_ImportReply(uint32_t handle, const uint8_t* data, uint32_t len, uint16_t queryID,
                               int responder)
{
    Slot* pSlot = Find(handle);
    if (pSlot == nullptr)
        return -1;
    Slot& slot = *pSlot;
    const uint16_t need = responder ? kStateResponder : kStateExported;
    if (slot.usState != need || slot.pDhm == nullptr)
        return 1;
    if (data == nullptr)
        return -1;
    if (responder) {
        if (!ImportParams(slot, data, len))
            return -1;
        // The initiator's id replaces the one drawn at Open, so the responder's Export hands back
        // the id that the initiator will compare.
        slot.usQueryID = queryID;
        slot.usState = kStateImported;
    } else {
        // A reply meant for another agreement is turned away before its data is read, and the slot
        // keeps waiting in state 4.
        if (queryID != slot.usQueryID) {
            qvDebugOut(
                "CQVCrypto::STA_ImportReply, uInd=%u, uCookie=%u, usQueryID=%u, usQueryID1=%u",
                qvHandleIndex(handle), qvHandleCookie(handle), slot.usQueryID, queryID);
            qvLog(0, "CQVCrypto::STA_ImportReply, uInd=%u, uCookie=%u, usQueryID=%u, usQueryID1=%u",
                  qvHandleIndex(handle), qvHandleCookie(handle), slot.usQueryID, queryID);
            return -1;
        }
        if (!ImportPublic(slot, data, len) || !DeriveKey(slot))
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
int CQVCrypto::ImportParams(Slot& slot, const uint8_t* data, uint32_t len)
{
    mbedtls_dhm_context* dhm = nullptr;
    if (!NewDhm(&dhm))
        return 0;
    unsigned char* p = const_cast<unsigned char*>(data); // read_params only reads
    const unsigned char* end = data + len;
    bool ok = mbedtls_dhm_read_params(dhm, &p, end) == 0;
    if (ok) {
        // p now stands at the trailer. A trailer of 0 needs exactly 2 bytes left, a trailer of 5
        // needs 7; testing rest first keeps p[0] and p[1] inside the data.
        const size_t rest = static_cast<size_t>(end - p);
        ok = rest >= 2 && rest == 2 + static_cast<size_t>((p[0] << 8) | p[1]);
    }
    ok = ok && mbedtls_mpi_cmp_mpi(&dhm->P, &m_P) == 0 && mbedtls_mpi_cmp_mpi(&dhm->G, &m_G) == 0 &&
        InRange(dhm->GY, m_P);
    if (!ok) {
        mbedtls_dhm_free(dhm);
        delete dhm;
        return 0;
    }
    // The slot's own context is given up only now, so refused parameters leave the slot as it was.
    FreeDhm(slot);
    slot.pDhm = dhm;
    return 1;
}

// The responder's value must be exactly as long as the prime (the library
// would take a shorter one) and lie in 2..P-2.
int CQVCrypto::ImportPublic(Slot& slot, const uint8_t* data, uint32_t len)
{
    if (len != kPrimeBytes || slot.pDhm->len != kPrimeBytes)
        return 0;
    if (mbedtls_dhm_read_public(slot.pDhm, data, len) != 0)
        return 0;
    // A refused value stays in GY, but the caller then skips DeriveKey and the next import
    // overwrites it.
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
    // Both buffers are wiped before ok is tested, so a failure leaves no copy on the stack either.
    // A plain memset on dying buffers could be optimised away.
    mbedtls_platform_zeroize(secret, sizeof(secret));
    mbedtls_platform_zeroize(key, sizeof(key));
    if (!ok)
        return 0;
    slot.usKeyLen = 256;
    return 1;
}

int CQVCrypto::Encrypt(uint32_t handle, const uint8_t* in, uint8_t* out, uint32_t len)
{
    Slot* slot = Find(handle);
    // The slot's state is not tested here; a slot without a key is refused by the cipher itself.
    if (slot == nullptr || !slot->aes.Encrypt(in, out, len)) {
        qvDebugOut("CQVCrypto::Encrypt, failed uInd=%u", handle >> 16);
        return 0;
    }
    return 1;
}

int CQVCrypto::Decrypt(uint32_t handle, const uint8_t* in, uint8_t* out, uint32_t len)
{
    Slot* slot = Find(handle);
    if (slot == nullptr || !slot->aes.Decrypt(in, out, len)) {
        // The key itself is never written; only whether one exists.
        qvDebugOut("CQVCrypto::Decrypt, failed uInd=%u, pucKey=0x%x", handle >> 16,
                   slot != nullptr && slot->aes.HasKey() ? 1u : 0u);
        return 0;
    }
    return 1;
}

CQVAesCbc* CQVCrypto::Cipher(uint32_t handle)
{
    Slot* slot = Find(handle);
    return slot != nullptr && slot->usState == kStateReady ? &slot->aes : nullptr;
}

int CQVCrypto::IsReady(uint32_t handle) const
{
    const Slot* slot = Find(handle);
    return slot != nullptr && slot->usState == kStateReady ? 1 : 0;
}

int CQVCrypto::CheckTimeout(uint32_t handle) const
{
    const Slot* slot = Find(handle);
    if (slot == nullptr)
        return 1;
    // Unsigned subtraction survives the wrap of the tick: a stamp of 0xFFFFFF00 and a tick of
    // 0x100 give 512 ms, still in time. At exactly 1500 ms the answer is 1.
    return static_cast<uint32_t>(m_tick() - slot->uStamp) < kTimeoutMs ? 0 : 1;
}

int CQVCrypto::CheckQuery(uint32_t handle, uint16_t peerQueryID, int keepOnTie) const
{
    const Slot* slot = Find(handle);
    if (slot == nullptr || slot->usState != kStateExported)
        return 1;
    // With ids 900 and 300, the end holding 900 gets 0 and stays initiator, while the other gets 1
    // and gives way. On equal ids the two ends must pass different keepOnTie values, or both would
    // decide alike.
    if (slot->usQueryID > peerQueryID)
        return 0;
    if (slot->usQueryID == peerQueryID && keepOnTie)
        return 0;
    return 1;
}
