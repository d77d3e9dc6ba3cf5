/*
 * Wraps an engine class and adds one request method that sends script-written messages straight to
 * a peer. Other calls go on to the inner class, while the wrapper notes the proc interface and
 * which object each private index belongs to. A raw request uses both: OnRequest finds the object,
 * SendRaw parses the text and PeerOf picks the receiver.
 */
#include "CQVHostRawClass.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CQVClassText.h"
#include "IQVClassProc.h"

// Two digits make one byte, in either case: "0aFF" gives 0A FF. An empty string is valid and gives
// no bytes. After a bad digit, *out may hold the bytes before it.
bool qvHostRawHex(const char* hex, std::vector<uint8_t>* out)
{
    out->clear();
    const size_t n = strlen(hex);
    if (n % 2 || n / 2 > CQVHostRawClass::kSizeMax)
        return false;
    for (size_t i = 0; i < n; i += 2) {
        // Checked first because strtoul would also take a sign or a space. The cast is needed
        // since isxdigit is undefined for negative char values.
        if (!isxdigit(static_cast<unsigned char>(hex[i])) ||
            !isxdigit(static_cast<unsigned char>(hex[i + 1])))
            return false;
        const char pair[3] = {hex[i], hex[i + 1], 0};
        out->push_back(static_cast<uint8_t>(strtoul(pair, nullptr, 16)));
    }
    return true;
}

// The wrapper owns the inner class, so both end together.
void CQVHostRawClass::Release()
{
    m_inner->Release();
    delete this;
}

int CQVHostRawClass::OnInitialize(IQVSys* sys, IQVClassProc* proc, uint32_t maxObjects,
                                  uint32_t textMode)
{
    m_proc = proc;
    return m_inner->OnInitialize(sys, proc, maxObjects, textMode);
}

int CQVHostRawClass::OnAdd(uint32_t object, uint32_t assoc, uint32_t flag, uint32_t* privIndex)
{
    const int r = m_inner->OnAdd(object, assoc, flag, privIndex);
    // Requests arrive with the private index only, while sending needs the object handle. A
    // refused add is not recorded.
    if (r && privIndex)
        m_objects[*privIndex] = object;
    return r;
}

void CQVHostRawClass::OnDelete(uint32_t privIndex)
{
    m_objects.erase(privIndex);
    m_inner->OnDelete(privIndex);
}

int CQVHostRawClass::OnRequest(uint32_t privIndex, uint32_t method, const void* data, uint32_t size,
                               uint32_t handle)
{
    if (method != kRawMethod)
        return m_inner->OnRequest(privIndex, method, data, size, handle);
    const auto it = m_objects.find(privIndex);
    if (it == m_objects.end())
        return QV_ERR_OBJECT;
    return SendRaw(it->second, data, size);
}

// Gives the receiver's handle, or 0. A given name must resolve to a Peer object and does not fall
// back on the association; without a name, the object's associated Peer is used.
uint32_t CQVHostRawClass::PeerOf(uint32_t object, const char* name)
{
    if (name && name[0]) {
        const uint32_t peer = m_proc->ObjGetHandle(name);
        uint32_t cls = QV_CLASS_NONE;
        if (!peer || !m_proc->ObjGetInfo(peer, &cls, nullptr, nullptr, nullptr) ||
            cls != QV_CLASS_Peer)
            return 0;
        return peer;
    }
    uint32_t assoc = 0, cls = QV_CLASS_NONE;
    if (!m_proc->ObjGetInfo(object, nullptr, &assoc, nullptr, nullptr) || !assoc ||
        !m_proc->ObjGetInfo(assoc, &cls, nullptr, nullptr, nullptr) || cls != QV_CLASS_Peer)
        return 0;
    return assoc;
}

int CQVHostRawClass::SendRaw(uint32_t object, const void* data, uint32_t size)
{
    CQVReqText req;
    bool isText = false;
    if (req.Open(data, size, nullptr, 0, &isText) != QV_OK || !isText)
        return QV_ERR_PARAM;
    uint32_t method = 0, second = 0, bytes = 0, count = 0, fill = 0, prio = 1;
    std::vector<uint8_t> given;
    const char* hex = req.Get("Data");
    if (hex && !qvHostRawHex(hex, &given))
        return QV_ERR_PARAM;
    bytes = uint32_t(given.size());
    // Method, Second and Count are required. Size is read only without Data, whose own length
    // decides otherwise.
    if (!req.GetUInt("Method", &method) || !req.GetUInt("Second", &second) ||
        (!hex && !req.GetUInt("Size", &bytes)) || !req.GetUInt("Count", &count) ||
        bytes > kSizeMax || count > kCountMax)
        return QV_ERR_PARAM;
    if (req.Get("Byte") && (!req.GetUInt("Byte", &fill) || fill > 0xFF))
        return QV_ERR_PARAM;
    if (req.Get("Prio") && !req.GetUInt("Prio", &prio))
        return QV_ERR_PARAM;
    const uint32_t peer = PeerOf(object, req.Get("Peer"));
    if (!peer)
        return QV_ERR_STATE;
    // At least one byte is allocated so that data() points at real storage even when bytes is 0.
    // Size 4 with Byte 255 gives FF FF FF FF.
    std::vector<uint8_t> payload(bytes ? bytes : 1, static_cast<uint8_t>(fill));
    if (hex && bytes)
        payload = given;
    // Each round allocates, sends and frees its own multicast. A failure ends the loop, but
    // earlier messages stay sent; a Count of 0 sends nothing and still answers QV_OK.
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t mcast = m_proc->MCastAlloc(object, method, prio, &peer, 1, 0, 5, 0);
        if (!mcast)
            return QV_ERR_REFUSED;
        const int r = m_proc->MCastSend(mcast, second, payload.data(), bytes, peer, 0);
        m_proc->MCastFree(mcast);
        // Both 0 and -1 let the loop go on; any other result stops it.
        if (r != 0 && r != -1)
            return QV_ERR_REFUSED;
    }
    return QV_OK;
}
