// The Peer class's server-directed UDP requests: messages 27 and 28 and
// the poll of the client.
#include "CQVPeerMemory.h"

#include <cstring>

#include "CQVLog.h"
#include "CQVPeerCodes.h"
#include "IQVClassProc.h"
#include "qvBigEndian.h"
#include "qvDebug.h"

namespace {

constexpr uint32_t kRequestMin = 48;     // message 27
constexpr uint32_t kResultHeader = 28;   // message 28 before its data
constexpr uint32_t kResultDataMax = 996; // data of message 28 (1024 bytes in all)
constexpr uint32_t kResultCut = 0x80;    // result code bit: the data was cut
constexpr uint32_t kStatusRefused = 1;   // status of a request that was not queued
constexpr uint32_t kOptionLocal = 0x100; // node option: local targets allowed

using qvbe::GetU16;
using qvbe::GetU32;
using qvbe::PutU32;

// This host or its link: 0.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16 (also in
// the IPv4-mapped IPv6 form), ::, ::1 and fe80::/10.
bool IsLocalTarget(const QVNetAddr& a)
{
    static const uint8_t zero[16] = {};
    const uint8_t* v4 = nullptr;
    if (memcmp(a.ip, zero, 12) == 0)
        v4 = a.ip + 12;
    else if (memcmp(a.ip, zero, 10) == 0 && a.ip[10] == 0xFF && a.ip[11] == 0xFF)
        v4 = a.ip + 12;
    if (v4) // :: and ::1 read as 0.0.0.0 and 0.0.0.1 here
        return v4[0] == 0 || v4[0] == 127 || (v4[0] == 169 && v4[1] == 254);
    return a.ip[0] == 0xFE && (a.ip[1] & 0xC0) == 0x80;
}

} // namespace

bool CQVPeerMemory::TargetAllowed(const QVNetAddr& target) const
{
    return (m_env->Option() & kOptionLocal) || !IsLocalTarget(target);
}

void CQVPeerMemory::OnRequest(QVPeerEntry* e, const QVSockMsg& msg)
{
    if (m_env->AtServer() || !m_env->IsServerEntry(e) || msg.size < kRequestMin)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(msg.data);
    QVNetAddr target{};
    memcpy(target.ip, p, sizeof(target.ip));
    target.port = GetU16(p + 16);
    target.extra = GetU16(p + 18);
    const uint32_t id = GetU32(p + 20);
    const uint32_t param = GetU32(p + 24);
    const uint32_t command = p[28];
    const uint32_t timeout = p[29];
    const uint32_t payload = msg.size - kRequestMin;
    bool queued = false;
    if (payload > CQVPeerMemoryClt::kPayloadMax) {
        qvLog(2, "ClassPeer: RecvMemoryRequest, payload too long. uSize=%u", payload);
    } else if (!TargetAllowed(target)) {
        qvLog(1, "ClassPeer: RecvMemoryRequest, local target refused. uId=%u", id);
    } else {
        queued = m_client.RequestAdd(id, &target, command, param, p + kRequestMin, payload,
                                     timeout) != 0;
    }
    // Not queued: answered at once, the command standing as result code.
    if (!queued)
        ResultSend(id, 0, kStatusRefused, command, nullptr, 0);
}

void CQVPeerMemory::Poll()
{
    const uint32_t flags = m_client.OnTimer(m_env->Now());
    uint8_t* buf = m_env->MsgBuf();
    if (!(flags & CQVPeerMemoryClt::kReady) || !buf)
        return;
    uint32_t id = 0, code = 0, status = 0, value = 0, size = 0;
    uint8_t* data = buf + kResultHeader;
    if (!m_client.ResultGet(&id, &code, &status, &value, data, CQVPeerMemoryClt::kBufSize, &size))
        return;
    if (size > kResultDataMax) {
        size = kResultDataMax;
        code |= kResultCut;
    }
    ResultSend(id, value, status, code, data, size);
}

void CQVPeerMemory::ResultSend(uint32_t id, uint32_t value, uint32_t status, uint32_t code,
                               const uint8_t* data, uint32_t size)
{
    QVPeerEntry* svr = m_env->EntryOf(m_env->ServerEntry());
    uint8_t* buf = m_env->MsgBuf();
    if (!svr || svr->status == QV_PEER_FREE || !buf || size > kResultDataMax)
        return;
    if (size && data != buf + kResultHeader)
        memmove(buf + kResultHeader, data, size);
    memset(buf, 0, kResultHeader);
    PutU32(buf, id);
    PutU32(buf + 4, value);
    buf[8] = static_cast<uint8_t>(status);
    buf[9] = static_cast<uint8_t>(code);
    if (m_env->SendViaMCast(svr->object, svr->object, QV_PMSG_SVRRESULT, 0, 0, buf,
                            kResultHeader + size, 0) != 0)
        qvDebugOut("ClassPeer::ResultSend, send failed. uId=%u", id);
}
