#include "CQVHostStream.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "CQVClassData.h"
#include "IQVClass.h"
#include "IQVNode.h"
#include "qvUtil.h"

namespace {

constexpr uint32_t kPiece = 4096; // a write the peer's queue takes whole
constexpr uint32_t kReadBuf = CQVClassData::kRecvSize;

std::string Sha256Hex(const std::string& bytes)
{
    char hex[65];
    return qvSHA256Text(bytes.data(), static_cast<uint32_t>(bytes.size()), hex, sizeof(hex)) == 1
        ? hex
        : "";
}

// Results that mean "not now": the queue is full, the object not synced
// yet, no stream peer yet, or nothing has come.
bool TryAgain(int r)
{
    return r == QV_ERR_QUEUE || r == QV_ERR_STATE || r == QV_ERR_REFUSED || r == QV_ERR_NODATA;
}

// After a stream request answered r (taken: it did its work): true while
// the loop goes on, after a pump of the host's queue when r means "not
// now" and `end` has not come; res->lastError keeps the last refusal.
bool StreamGoOn(CQVHostModule& host, int r, bool taken, std::chrono::steady_clock::time_point end,
                QVHostStreamResult* res)
{
    res->lastError = taken ? 0 : r;
    if (taken)
        return true;
    if (!TryAgain(r) || std::chrono::steady_clock::now() >= end)
        return false;
    host.Pump(1);
    return true;
}

} // namespace

std::string qvHostStreamPattern(uint64_t bytes, uint32_t seed)
{
    std::string out(bytes, '\0');
    uint32_t x = seed ? seed : 0x9E3779B9u;
    for (uint64_t i = 0; i < bytes; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x & 0xFF);
    }
    return out;
}

QVHostStreamResult qvHostStreamWrite(CQVHostModule& host, const char* name, uint32_t channel,
                                     uint64_t bytes, uint32_t seed, uint32_t timeoutMs)
{
    QVHostStreamResult res;
    IQVNode* node = host.Node();
    const uint32_t object = node ? node->ObjectGetHandle(name) : 0;
    if (!object || bytes > UINT32_MAX) {
        res.lastError = QV_ERR_PARAM;
        return res;
    }
    const std::string data = qvHostStreamPattern(bytes, seed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (res.bytes < bytes) {
        QVDataBufWrite w{};
        w.data = reinterpret_cast<uintptr_t>(data.data() + res.bytes);
        w.size = static_cast<uint32_t>(bytes - res.bytes < kPiece ? bytes - res.bytes : kPiece);
        w.channel = channel;
        const int r = node->ObjectRequest(object, QV_DREQ_BUFWRITE, &w, sizeof(w), 0);
        if (r == QV_OK)
            res.bytes += w.size;
        if (!StreamGoOn(host, r, r == QV_OK, end, &res))
            break;
    }
    res.sha256 = Sha256Hex(data.substr(0, res.bytes));
    return res;
}

QVHostStreamResult qvHostStreamRead(CQVHostModule& host, const char* name, uint64_t bytes,
                                    uint32_t timeoutMs)
{
    QVHostStreamResult res;
    IQVNode* node = host.Node();
    const uint32_t object = node ? node->ObjectGetHandle(name) : 0;
    if (!object) {
        res.lastError = QV_ERR_PARAM;
        return res;
    }
    std::string got;
    std::vector<uint8_t> buf(kReadBuf);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < bytes) {
        QVDataBufRead rd{};
        rd.buffer = reinterpret_cast<uintptr_t>(buf.data());
        rd.size = kReadBuf;
        const int r = node->ObjectRequest(object, QV_DREQ_BUFREAD, &rd, sizeof(rd), 0);
        const bool taken = r == QV_OK && rd.size <= kReadBuf;
        if (taken)
            got.append(reinterpret_cast<const char*>(buf.data()), rd.size);
        if (!StreamGoOn(host, r, taken, end, &res))
            break;
    }
    res.bytes = got.size();
    res.sha256 = Sha256Hex(got);
    return res;
}
