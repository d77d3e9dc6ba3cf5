/*
 * Checks the transforms a data packet's payload goes through on its way out and back: compression
 * and AES-CBC encryption, chosen by flags in a header that itself stays readable. A packet is
 * built in plain form, sealed, and opened again, and the result must equal the original packet,
 * header included. Known answers fix the encrypted framing, which is the ciphertext followed by
 * one byte with the pad count. The other tests cover a missing key, malformed framing, size
 * limits, reuse of one zlib object and random input. The fixture holds a keyed cipher and separate
 * pairs of work buffers for the two directions.
 */
#include "qvSockPayload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "CQVAesCbc.h"
#include "qvSockPacket.h"

namespace {

using Bytes = std::vector<uint8_t>;

// This is the AES-256 example key of FIPS-197; the known answers below hold for this key only.
const uint8_t kKey[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// Builds an unsealed packet: the 24-byte header with fixed fields, then the payload as it is. The
// flags only announce a transform; sealing carries it out.
Bytes Packet(uint8_t flags, const Bytes& payload)
{
    QVDataHeader h{};
    h.flags = flags;
    h.prio = 1;
    h.cookie = 0x01020304;
    h.blockNo = 7;
    h.object = 0x55;
    h.method = 3;
    h.secondId = 0;
    h.param = 9;
    Bytes p(QV_DATA_HEADER);
    qvDataHeaderWrite(h, p.data());
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// Sealing and opening each get two work buffers. The next call with the same pair may overwrite
// them, so the helpers return copies.
struct qvSockPayload : ::testing::Test {
    CQVAesCbc cipher;
    uint8_t w1[QV_PAYLOAD_WORK_SIZE], w2[QV_PAYLOAD_WORK_SIZE];
    uint8_t r1[QV_PAYLOAD_WORK_SIZE], r2[QV_PAYLOAD_WORK_SIZE];
    // A fatal failure here keeps the test body from running, so no test goes on with a cipher that
    // has no key.
    void SetUp() override { ASSERT_EQ(cipher.SetKey(kKey), 1); }

    // Seals with the fixture's cipher and one-shot compression. When another result than success
    // is expected, the output is not looked at and an empty vector comes back.
    Bytes Seal(const Bytes& pkt, int want = QV_SEAL_OK)
    {
        const uint8_t* out = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(qvSockPayloadSeal(pkt.data(), static_cast<uint32_t>(pkt.size()), &cipher, w1, w2,
                                    &out, &len),
                  want);
        return want == QV_SEAL_OK ? Bytes(out, out + len) : Bytes();
    }

    // Returns the result code and fills plain on success only. The default limit of 2000 counts
    // payload bytes without the header.
    int Open(const Bytes& pkt, Bytes* plain, uint32_t maxPlain = 2000)
    {
        // Exact-size copy so that reads past the packet are caught.
        std::unique_ptr<uint8_t[]> p(new uint8_t[pkt.size()]);
        if (!pkt.empty())
            memcpy(p.get(), pkt.data(), pkt.size());
        const uint8_t* out = nullptr;
        uint32_t len = 0;
        const int r = qvSockPayloadOpen(p.get(), static_cast<uint32_t>(pkt.size()), &cipher,
                                        maxPlain, r1, r2, &out, &len);
        // The copy is made while p still exists, so it is right whether out points into a work
        // buffer or into the packet.
        if (r == QV_OPEN_OK && plain != nullptr)
            *plain = Bytes(out, out + len);
        return r;
    }
};

TEST_F(qvSockPayload, CipherMatchesTheAesKnownAnswer)
{
    // One block with a zero IV is plain AES-256 (FIPS-197 example vector).
    uint8_t block[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const uint8_t want[16] = {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf,
                              0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89};
    // Source and target are the same buffer, so encryption in place has to work.
    ASSERT_EQ(cipher.Encrypt(block, block, 16), 1);
    EXPECT_EQ(memcmp(block, want, 16), 0);
    // CBC handles whole 16-byte blocks and the cipher adds no padding itself, so 15 bytes are
    // refused.
    EXPECT_EQ(cipher.Encrypt(block, block, 15), 0);
}

TEST_F(qvSockPayload, EncryptedFramingKnownAnswer)
{
    Bytes payload(40);
    for (int i = 0; i < 40; ++i)
        payload[i] = static_cast<uint8_t>(i);
    const Bytes pkt = Packet(QV_DATA_ENCRYPT | QV_DATA_LAST, payload);
    const Bytes sealed = Seal(pkt);
    // Header unchanged, 40 bytes padded with 24 zeros to 64, encrypted with
    // a zero IV, then the pad count.
    const Bytes cipherText = {0x5a, 0x6e, 0x04, 0x57, 0x08, 0xfb, 0x71, 0x96, 0xf0, 0x2e, 0x55,
                              0x3d, 0x02, 0xc3, 0xa6, 0x92, 0xc7, 0x71, 0x47, 0xeb, 0xd5, 0x12,
                              0x1d, 0xe8, 0xd0, 0xfa, 0xe7, 0x76, 0x24, 0x23, 0xb6, 0xbf, 0x8f,
                              0xab, 0x8c, 0xc9, 0x52, 0xb9, 0x09, 0x6b, 0xff, 0x3f, 0xee, 0x0a,
                              0x14, 0xfe, 0x88, 0x19, 0xb1, 0x36, 0x2b, 0x8f, 0x1f, 0xd2, 0x0d,
                              0x52, 0xa4, 0x5d, 0x70, 0xfb, 0xe1, 0x20, 0xb3, 0x8b};
    Bytes want(pkt.begin(), pkt.begin() + 24);
    want.insert(want.end(), cipherText.begin(), cipherText.end());
    // The sealed size is 24 + 64 + 1 = 89 bytes. The pad count is sent in the clear behind the
    // ciphertext.
    want.push_back(24);
    EXPECT_EQ(sealed, want);
    Bytes plain;
    ASSERT_EQ(Open(sealed, &plain), QV_OPEN_OK);
    EXPECT_EQ(plain, pkt);
}

TEST_F(qvSockPayload, RoundTripsEveryTransform)
{
    std::mt19937 rng(7);
    for (int flags : {0, 0x08, 0x10, 0x18}) {
        // The sizes 31, 32 and 33 lie around the padding step: 31 and 32 bytes both give 24 + 32 +
        // 1 = 57, and 33 bytes give 24 + 64 + 1 = 89.
        for (uint32_t size : {1u, 31u, 32u, 33u, 452u, 1024u, 1280u}) {
            Bytes payload(size);
            for (auto& b : payload) // half random, half compressible
                b = (rng() % 2) ? static_cast<uint8_t>(rng()) : 'a';
            const Bytes pkt = Packet(static_cast<uint8_t>(flags), payload);
            const Bytes sealed = Seal(pkt);
            // The size can be predicted for encryption alone; after compression it depends on the
            // data.
            if (flags == QV_DATA_ENCRYPT) {
                EXPECT_EQ(sealed.size(), 24 + (size + 31) / 32 * 32 + 1) << size;
            }
            Bytes plain;
            ASSERT_EQ(Open(sealed, &plain), QV_OPEN_OK) << int(flags) << " " << size;
            EXPECT_EQ(plain, pkt) << int(flags) << " " << size;
        }
    }
}

// The socket layer's reusable streams give the bytes of the one-shot calls
// and take back what they took, packet after packet, also after a packet
// that failed half-way (too large for the limit, or garbled).
TEST_F(qvSockPayload, ReusedStreamsMatchTheOneShotCalls)
{
    // This one object serves all the calls below in both directions, so state left over from one
    // packet would show up in the next.
    CQVPayloadZlib zlib;
    ASSERT_EQ(zlib.Init(), 1);
    std::mt19937 rng(11);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const uint32_t size = 1 + rng() % 1280;
        Bytes payload(size);
        // Every third round is fully random and hardly compresses; in the others about a quarter
        // of the bytes is random and the rest is 'q'.
        for (auto& b : payload)
            b = (round % 3 == 0 || rng() % 4 == 0) ? static_cast<uint8_t>(rng()) : 'q';
        const uint8_t flags = round % 2 ? QV_DATA_COMPRESS : QV_DATA_COMPRESS | QV_DATA_ENCRYPT;
        const Bytes pkt = Packet(flags, payload);
        const Bytes oneShot = Seal(pkt);
        const uint8_t* out = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(
            qvSockPayloadSeal(pkt.data(), uint32_t(pkt.size()), &cipher, w1, w2, &out, &len, &zlib),
            QV_SEAL_OK);
        // Equal bytes mean the two ways can be mixed: a receiver need not know which one the
        // sender used.
        EXPECT_EQ(Bytes(out, out + len), oneShot);
        ASSERT_EQ(qvSockPayloadOpen(oneShot.data(), uint32_t(oneShot.size()), &cipher, 2000, r1, r2,
                                    &out, &len, &zlib),
                  QV_OPEN_OK);
        EXPECT_EQ(Bytes(out, out + len), pkt);
        // The limit is one byte below the real payload size, so inflating stops with output still
        // pending. The next round then uses the same object and must not notice.
        if (round % 5 == 1) { // a plain text larger than the limit
            EXPECT_EQ(qvSockPayloadOpen(oneShot.data(), uint32_t(oneShot.size()), &cipher, size - 1,
                                        r1, r2, &out, &len, &zlib),
                      QV_OPEN_DECOMPRESS_FAILED);
        }
        if (round % 5 == 3) { // a garbled compressed payload
            // This packet is compressed but not encrypted, so the changed bytes reach the
            // decompressor directly and no cipher is needed.
            Bytes bad = Packet(QV_DATA_COMPRESS, payload);
            ASSERT_EQ(qvSockPayloadSeal(bad.data(), uint32_t(bad.size()), nullptr, w1, w2, &out,
                                        &len, &zlib),
                      QV_SEAL_OK);
            bad.assign(out, out + len);
            // Flips bits in the middle of the payload: with 100 compressed bytes this is packet
            // byte 24 + 50 = 74. The header stays intact.
            bad[QV_DATA_HEADER + (len - QV_DATA_HEADER) / 2] ^= 0x5A;
            bad.back() ^= 0x01; // the checksum, at least, no longer matches
            EXPECT_NE(qvSockPayloadOpen(bad.data(), uint32_t(bad.size()), nullptr, 2000, r1, r2,
                                        &out, &len, &zlib),
                      QV_OPEN_OK);
        }
    }
    // A payload that compresses beyond the largest compressed size fails,
    // and the stream goes on.
    Bytes big(QV_PAYLOAD_WORK_SIZE - QV_DATA_HEADER - 8);
    for (auto& b : big)
        b = static_cast<uint8_t>(rng());
    const Bytes pkt = Packet(QV_DATA_COMPRESS, big);
    const uint8_t* out = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(
        qvSockPayloadSeal(pkt.data(), uint32_t(pkt.size()), nullptr, w1, w2, &out, &len, &zlib),
        QV_SEAL_FAILED);
    const Bytes small = Packet(QV_DATA_COMPRESS, Bytes(100, 'z'));
    ASSERT_EQ(
        qvSockPayloadSeal(small.data(), uint32_t(small.size()), nullptr, w1, w2, &out, &len, &zlib),
        QV_SEAL_OK);
    // Copied before the next line, because Seal writes to w1 and w2 again.
    const Bytes sealed(out, out + len);
    EXPECT_EQ(sealed, Seal(small));
}

TEST_F(qvSockPayload, NoKeyMeansNoSend)
{
    // A cipher object whose key was never set must be refused just like a null pointer.
    CQVAesCbc none;
    const Bytes pkt = Packet(QV_DATA_ENCRYPT, Bytes(10, 1));
    const uint8_t* out = nullptr;
    uint32_t len = 0;
    // The length 34 is the 24-byte header and the 10 payload bytes. The packet asks for
    // encryption, so sealing fails instead of letting it out in plain form.
    EXPECT_EQ(qvSockPayloadSeal(pkt.data(), 34, nullptr, w1, w2, &out, &len), QV_SEAL_NO_KEY);
    EXPECT_EQ(qvSockPayloadSeal(pkt.data(), 34, &none, w1, w2, &out, &len), QV_SEAL_NO_KEY);
    const Bytes sealed = Seal(pkt);
    EXPECT_EQ(qvSockPayloadOpen(sealed.data(), static_cast<uint32_t>(sealed.size()), nullptr, 2000,
                                r1, r2, &out, &len),
              QV_OPEN_NO_KEY);
    // An empty encrypted payload is never produced.
    EXPECT_EQ(qvSockPayloadSeal(pkt.data(), 24, &cipher, w1, w2, &out, &len), QV_SEAL_FAILED);
}

TEST_F(qvSockPayload, BadEncryptedFramingIsRefusedBeforeDecryption)
{
    const Bytes good = Seal(Packet(QV_DATA_ENCRYPT, Bytes(40, 3))); // 64 encrypted + count 24
    // Rebuilds the good packet with encLen encrypted bytes and a chosen pad count. For example,
    // with(32, 31) gives 24 + 32 + 1 = 57 bytes.
    auto with = [&](size_t encLen, uint8_t pad) {
        Bytes p(good.begin(), good.begin() + 24);
        // At most the 64 real encrypted bytes are copied, so a larger encLen does not read past
        // them; the resize then fills up with zeros.
        p.insert(p.end(), good.begin() + 24, good.begin() + 24 + std::min<size_t>(encLen, 64));
        p.resize(24 + encLen, 0);
        p.push_back(pad);
        return p;
    };
    // A pad equal to the length would leave no payload and a larger one a negative size, so the
    // count must stay below the encrypted length. 2032 bytes are 127 whole blocks, so that case
    // gets past the multiple-of-16 check and fails on size.
    struct {
        const char* name;
        Bytes pkt;
        int want;
    } cases[] = {
        {"header only", Bytes(good.begin(), good.begin() + 24), QV_OPEN_DECRYPT_FAILED},
        {"count byte only", with(0, 0), QV_OPEN_DECRYPT_FAILED},
        {"not a multiple of 16", with(40, 1), QV_OPEN_DECRYPT_FAILED},
        {"pad equal to length", with(16, 16), QV_OPEN_DECRYPT_FAILED},
        {"pad above length", with(32, 200), QV_OPEN_DECRYPT_FAILED},
        {"larger than a work buffer", with(2032, 0), QV_OPEN_DECRYPT_FAILED},
        {"pad just below length", with(32, 31), QV_OPEN_OK},
        {"short packet", Bytes(good.begin(), good.begin() + 23), QV_OPEN_SHORT},
    };
    for (const auto& c : cases) {
        Bytes plain;
        EXPECT_EQ(Open(c.pkt, &plain), c.want) << c.name;
        if (c.want == QV_OPEN_OK) {
            // 32 decrypted bytes minus 31 of padding leave one payload byte behind the header.
            EXPECT_EQ(plain.size(), 24u + 1);
        }
    }
}

TEST_F(qvSockPayload, BadCompressedPayloadIsDropped)
{
    Bytes plain;
    // A zlib stream carries method 8 in the low four bits of its first byte; 0x77 has 7 there, so
    // the data is refused at its start.
    EXPECT_EQ(Open(Packet(QV_DATA_COMPRESS, Bytes(50, 0x77)), &plain), QV_OPEN_DECOMPRESS_FAILED);
    // A payload that would expand past the allowed size is refused.
    const Bytes sealed = Seal(Packet(QV_DATA_COMPRESS, Bytes(1000, 'a')));
    EXPECT_LT(sealed.size(), 100u);
    // The limit is inclusive and applies to the payload: 999 refuses the 1000 bytes and 1000 takes
    // them, although the opened packet has 1024 bytes with its header.
    EXPECT_EQ(Open(sealed, &plain, 999), QV_OPEN_DECOMPRESS_FAILED);
    EXPECT_EQ(Open(sealed, &plain, 1000), QV_OPEN_OK);
    EXPECT_EQ(plain.size(), 1024u);
}

// The link cipher carries no integrity check: a flipped ciphertext bit is
// not detected, it only changes the plain bytes.
TEST_F(qvSockPayload, FlippedCiphertextIsNotDetected)
{
    const Bytes pkt = Packet(QV_DATA_ENCRYPT, Bytes(64, 5));
    Bytes sealed = Seal(pkt);
    // Byte 20 lies in the second cipher block. In CBC this garbles plain bytes 16 to 31 and flips
    // the same bit in plain byte 36 of the next block.
    sealed[24 + 20] ^= 0x01;
    Bytes plain;
    ASSERT_EQ(Open(sealed, &plain), QV_OPEN_OK);
    EXPECT_NE(plain, pkt);
    // The size stays the same because the pad count lies behind the ciphertext and was not
    // touched.
    EXPECT_EQ(plain.size(), pkt.size());
}

TEST_F(qvSockPayload, HostilePacketsNeverReadOutOfBounds)
{
    std::mt19937 rng(99);
    const Bytes seed = Seal(Packet(QV_DATA_ENCRYPT | QV_DATA_COMPRESS, Bytes(300, 'q')));
    for (int i = 0; i < 5000; ++i) {
        Bytes p;
        if (rng() % 2) { // mutations of a real packet
            p = seed;
            // The new length runs from 0 to 39 bytes beyond the real packet: shorter cuts it off,
            // longer appends zeros. Up to three bytes are then overwritten.
            p.resize(rng() % (seed.size() + 40));
            for (int k = rng() % 4; k > 0 && !p.empty(); --k)
                p[rng() % p.size()] = static_cast<uint8_t>(rng());
        } else {
            p.resize(rng() % 2100);
            for (auto& b : p)
                b = static_cast<uint8_t>(rng());
        }
        // Byte 2 holds the flags. Setting both transforms in about half the packets sends much of
        // the input through decryption and decompression.
        if (p.size() >= 3)
            p[2] = static_cast<uint8_t>(rng() % 2 ? (QV_DATA_ENCRYPT | QV_DATA_COMPRESS) : p[2]);
        Bytes plain;
        const int r = Open(p, &plain, static_cast<uint32_t>(rng() % 2100));
        // The two bounds rely on QV_OPEN_SHORT being the lowest result code and QV_OPEN_OK the
        // highest; a new code has to lie between them.
        ASSERT_GE(r, QV_OPEN_SHORT);
        ASSERT_LE(r, QV_OPEN_OK);
        // Untransformed packets come back as they are; transformed ones
        // fit the work buffers.
        if (r == QV_OPEN_OK && (p[2] & (QV_DATA_ENCRYPT | QV_DATA_COMPRESS))) {
            ASSERT_LE(plain.size(), QV_PAYLOAD_WORK_SIZE);
        } else if (r == QV_OPEN_OK) {
            ASSERT_EQ(plain, p);
        }
    }
}

} // namespace
