/*
 * Converts between raw message bytes and the structs, strings and vectors the login server works
 * with. A parser checks the total size first, reads fixed fields at fixed offsets, and leaves
 * strings to a StrReader that starts behind the fixed part; it returns 1 or 0, and after a 0 the
 * output may be partly filled. A builder starts from a zero-filled vector of the fixed length,
 * writes integers into it and appends the strings, so bytes it does not write stay zero. Builders
 * that can fail return an empty vector, which callers must test before sending.
 */
#include "qvLoginWire.h"

#include <cstring>

#include "qvUtil.h"

namespace {

uint32_t GetU32(const uint8_t* p)
{
    // The shifted bytes are widened first: a top byte of 0x80 or more moved up by 24 bits would
    // not fit a signed int.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint16_t GetU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void PutU32(QVBytes& b, size_t at, uint32_t v)
{
    b[at] = static_cast<uint8_t>(v >> 24);
    b[at + 1] = static_cast<uint8_t>(v >> 16);
    b[at + 2] = static_cast<uint8_t>(v >> 8);
    b[at + 3] = static_cast<uint8_t>(v);
}

void PutU16(QVBytes& b, size_t at, uint32_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

// Appends one length-prefixed string; false when it is too long to pack.
bool Append(QVBytes& b, const std::string& text)
{
    // The pack call takes a C string, so a NUL inside the text would silently cut it short. The
    // limit also fits the buffer: 4096 characters and the NUL pad to 4100 bytes, and the length
    // field makes 4104.
    if (text.size() > 4096 || memchr(text.data(), 0, text.size()))
        return false;
    uint8_t field[4104];
    const uint32_t n = qvStrPack(field, sizeof(field), text.c_str());
    if (!n)
        return false;
    b.insert(b.end(), field, field + n);
    return true;
}

// Reads strings one after another from a buffer, each within its limit.
class StrReader {
public:
    // The buffer is borrowed and must outlive the reader; at is the offset of the first string.
    StrReader(const uint8_t* data, uint32_t size, uint32_t at) : m_p(data), m_size(size), m_at(at)
    {
    }
    bool AtEnd() const { return m_at >= m_size; }
    // false: malformed or over max characters.
    bool Next(std::string* out, uint32_t max)
    {
        // Keeps the unsigned subtraction below from wrapping when the position lies past the end.
        if (m_at > m_size)
            return false;
        uint32_t used = 0, len = 0;
        const char* text = qvStrUnpack(m_p + m_at, m_size - m_at, &used, &len);
        if (!text)
            return false;
        const size_t n = strlen(text);
        if (n > max)
            return false;
        out->assign(text, n);
        m_at += used;
        return true;
    }
    // An optional string: absent at the end of the message.
    bool Optional(std::string* out, uint32_t max)
    {
        out->clear();
        // A message that ends here succeeds with an empty string, but bytes that are present must
        // still form a valid one.
        return AtEnd() || Next(out, max);
    }

private:
    const uint8_t* m_p;
    uint32_t m_size;
    uint32_t m_at;
};

} // namespace

int qvLoginParse(const uint8_t* data, uint32_t size, QVLoginMsg* out)
{
    // 36 is the 32 fixed bytes plus the length field of User, so the fixed reads below stay inside
    // the buffer.
    if (!data || !out || size < 36 || size > kQVLoginMsgMax)
        return 0;
    out->selfHandle = GetU32(data);
    out->svrHandle = GetU32(data + 4);
    out->count = GetU16(data + 8);
    out->mode = GetU16(data + 10);
    out->session = GetU32(data + 12);
    StrReader r(data, size, 32);
    if (!r.Next(&out->user, kQVLoginUserMax) || out->user.empty())
        return 0;
    // The strings are read in wire order, so one can be missing only if those after it are missing
    // too.
    if (!r.Optional(&out->pass, kQVLoginPassMax) || !r.Optional(&out->param, kQVLoginParamMax) ||
        !r.Optional(&out->selfName, kQVLoginUserMax))
        return 0;
    return 1;
}

int qvAgentLoginParse(const uint8_t* data, uint32_t size, QVAgentLoginMsg* out)
{
    if (!data || !out || size < 20 || size > kQVLoginMsgMax)
        return 0;
    StrReader r(data, size, 16);
    if (!r.Next(&out->user, kQVLoginUserMax) || out->user.empty() ||
        !r.Optional(&out->pass, kQVLoginPassMax) || !r.Optional(&out->param, kQVLoginParamMax))
        return 0;
    return 1;
}

int qvAgentLogoutParse(const uint8_t* data, uint32_t size, std::string* user)
{
    if (!data || !user || size < 20 || size > kQVAgentLogoutMax)
        return 0;
    StrReader r(data, size, 16);
    return r.Next(user, kQVLoginUserMax) && !user->empty() ? 1 : 0;
}

int qvStatusParse(const uint8_t* data, uint32_t size, std::string* name)
{
    if (!data || !name || size < 20 || size > 16 + kQVStatusNameMax)
        return 0;
    StrReader r(data, size, 16);
    return r.Next(name, kQVLoginUserMax) && !name->empty() ? 1 : 0;
}

int qvAddrReportParse(const uint8_t* data, uint32_t size, QVAddrReport* out)
{
    if (!data || !out || size < 100)
        return 0;
    // The terminator must lie within the first 80 bytes, which limits the domain to 79 characters
    // and keeps the search out of the address at offset 80.
    const void* end = memchr(data, 0, kQVDomainField);
    if (!end)
        return 0;
    out->domain.assign(reinterpret_cast<const char*>(data),
                       static_cast<const uint8_t*>(end) - data);
    memcpy(out->addr.ip, data + 80, 16);
    out->addr.port = GetU16(data + 96);
    out->addr.extra = GetU16(data + 98);
    return 1;
}

int qvSvrResultParse(const uint8_t* data, uint32_t size, QVSvrResult* out)
{
    if (!data || !out || size < 28 || size > 28 + kQVSvrResultMax)
        return 0;
    out->id = GetU32(data);
    out->value = GetU32(data + 4);
    out->status = data[8];
    out->code = data[9];
    // Everything behind the 28 fixed bytes is data; a message of exactly 28 bytes gives an empty
    // vector.
    out->data.assign(data + 28, data + size);
    return 1;
}

QVBytes qvErrorForm(uint32_t code)
{
    QVBytes b(4, 0);
    PutU32(b, 0, code);
    return b;
}

QVBytes qvLoginReplyBuild(uint32_t expire, uint32_t type, const std::string& sess,
                          const std::string& param, const std::string& version)
{
    QVBytes b(16, 0);
    // The field has 16 bits, so larger values are clamped: 70000 goes out as 65535 instead of
    // wrapping to 4464.
    PutU16(b, 0, expire > 0xFFFF ? 0xFFFF : expire);
    PutU32(b, 4, type);
    if (!Append(b, sess) || !Append(b, param) || !Append(b, "") || !Append(b, version))
        return {};
    return b;
}

QVBytes qvStatusReplyBuild(uint32_t type, const QVNetAddr& addr, const std::string& proxy,
                           const std::string* agent)
{
    QVBytes b(36, 0);
    PutU32(b, 4, type);
    memcpy(&b[16], addr.ip, 16);
    PutU16(b, 32, addr.port);
    PutU16(b, 34, addr.extra);
    // A null agent leaves the field out, while an empty agent name fails the whole reply.
    if (!Append(b, proxy) || (agent && (agent->empty() || !Append(b, *agent))))
        return {};
    return b;
}

QVBytes qvAgentReplyBuild(const std::string& param)
{
    QVBytes b(16, 0);
    if (param.size() > kQVLoginParamMax || !Append(b, param))
        return {};
    return b;
}

QVBytes qvNoticeBuild(uint32_t param)
{
    return qvErrorForm(param);
}

QVBytes qvParamPushBuild(uint32_t item, const std::string& text)
{
    QVBytes b(4, 0);
    PutU32(b, 0, item);
    if (text.size() > kQVLoginParamMax || !Append(b, text))
        return {};
    return b;
}

QVBytes qvResolveBuild(const std::string& domain)
{
    // The longest domain is 79 characters, so at least one zero of the field remains behind it as
    // the terminator.
    if (domain.empty() || domain.size() >= kQVDomainField ||
        memchr(domain.data(), 0, domain.size()))
        return {};
    QVBytes b(84, 0);
    memcpy(b.data(), domain.data(), domain.size());
    return b;
}

QVBytes qvSvrRequestBuild(const QVNetAddr& target, uint32_t id, uint32_t param, uint8_t command,
                          uint8_t timeout, const QVBytes& payload)
{
    if (payload.size() > kQVSvrPayloadMax)
        return {};
    QVBytes b(48, 0);
    memcpy(b.data(), target.ip, 16);
    PutU16(b, 16, target.port);
    PutU16(b, 18, target.extra);
    PutU32(b, 20, id);
    PutU32(b, 24, param);
    b[28] = command;
    b[29] = timeout;
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

uint32_t qvTenantOf(const std::string& user)
{
    uint32_t h = 0;
    // The cast through signed char gives the same result whether plain char is signed or not: byte
    // 0xC3 counts as -61. The sum wraps at 32 bits. "ab" gives 97 * 31 + 98 = 3105.
    for (char c : user)
        h = h * 31 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    return h;
}

std::string qvHexOf(const uint8_t* data, size_t size)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; i++) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 15]);
    }
    return out;
}

bool qvHexParse(const std::string& text, QVBytes* out)
{
    if (text.size() % 2)
        return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    // On a bad digit out keeps the bytes decoded so far, so it is meaningful only after true.
    // Empty text succeeds with an empty result.
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // "3f" gives hi 3 and lo 15, which join to 0x3F.
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}
