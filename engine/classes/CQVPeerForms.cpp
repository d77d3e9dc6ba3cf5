// The Peer class's request forms, text or fixed.
#include "CQVPeerForms.h"

#include <cstring>

#include "CQVPeerCodes.h"
#include "IQVClass.h"

namespace {

// Turns raw request bytes into bounded, NUL-terminated fields. Each reader first decides between
// text and fixed form: text goes through the shared parser m_req, fixed data is checked for size
// and terminators before use. Values that are too long are refused, not cut. Outputs count only
// after QV_OK, since a failing read may already have filled some of them.
constexpr uint32_t kPeerField = 128; // Peer field of the fixed forms

// The fixed form is copied straight into this struct, so its layout is the request format: 128 +
// 128 + 256 bytes.
static_assert(sizeof(QVPeerLoginForm) == 512, "login request: 512 bytes");

// Fixed form of request 44.
struct QVAgentLogoutReq {
    char user[128];
    char unused[128];
};
static_assert(sizeof(QVAgentLogoutReq) == 256, "agent logout: 256 bytes");

// Fixed form of request 2.
struct QVPeerParamReq {
    uint32_t item;
    char value[256];
};
static_assert(sizeof(QVPeerParamReq) == 260, "parameter request: item and 256-byte value");

} // namespace

int CQVPeerForms::Login(const void* data, uint32_t size, QVPeerLoginForm* out)
{
    memset(out, 0, sizeof(*out));
    if (qvReqIsText(data, size)) {
        if (!m_req.Set(static_cast<const char*>(data)))
            return QV_ERR_SYSTEM;
        const char* keys[3] = {"User", "Pass", "Param"};
        char* fields[3] = {out->user, out->pass, out->param};
        const size_t caps[3] = {sizeof(out->user), sizeof(out->pass), sizeof(out->param)};
        for (int i = 0; i < 3; i++) {
            const char* v = m_req.Get(keys[i]);
            // Param may be an OML text of its own (elements kept as written).
            if (i == 2 && v && !*v)
                v = m_req.GetRaw(keys[i]);
            // All three keys must be present, though Pass and Param may be empty. A User of 127
            // characters fits with its NUL; 128 is refused.
            if (!v || strlen(v) >= caps[i])
                return QV_ERR_PARAM;
            memcpy(fields[i], v, strlen(v) + 1);
        }
        m_req.Set(""); // the password does not stay in the parser's text
    } else {
        if (qvReqCheckFixed(data, size, sizeof(*out)) != QV_OK)
            return QV_ERR_PARAM;
        memcpy(out, data, sizeof(*out));
        // Without a NUL inside its own field, a later string read would run on into the next
        // field.
        if (!memchr(out->user, 0, sizeof(out->user)) || !memchr(out->pass, 0, sizeof(out->pass)) ||
            !memchr(out->param, 0, sizeof(out->param)))
            return QV_ERR_PARAM;
    }
    // Both forms meet here, so an empty user is refused whichever way it came.
    return out->user[0] ? QV_OK : QV_ERR_PARAM;
}

int CQVPeerForms::AgentLogout(const void* data, uint32_t size, char* user)
{
    if (qvReqIsText(data, size)) {
        if (!m_req.Set(static_cast<const char*>(data)))
            return QV_ERR_SYSTEM;
        const char* v = m_req.Get("User");
        if (!v || strlen(v) >= QV_PEER_NAME)
            return QV_ERR_PARAM;
        memcpy(user, v, strlen(v) + 1);
    } else {
        QVAgentLogoutReq req;
        if (qvReqCheckFixed(data, size, sizeof(req)) != QV_OK)
            return QV_ERR_PARAM;
        memcpy(&req, data, sizeof(req));
        if (!memchr(req.user, 0, sizeof(req.user)))
            return QV_ERR_PARAM;
        // Copies the whole field, so the caller's buffer must hold all 128 bytes however short the
        // name is.
        memcpy(user, req.user, QV_PEER_NAME);
    }
    return QV_OK;
}

int CQVPeerForms::AgentMessage(const void* data, uint32_t size, char* peerName, const char** text)
{
    if (qvReqIsText(data, size)) {
        if (!m_req.Set(static_cast<const char*>(data)))
            return QV_ERR_SYSTEM;
        const char* v = m_req.Get("Peer");
        if (!v || strlen(v) >= QV_PEER_NAME)
            return QV_ERR_PARAM;
        // The name must be copied before Data is read, because the next read ends the text v
        // points to.
        memcpy(peerName, v, strlen(v) + 1);
        *text = m_req.Get("Data");
        return *text ? QV_OK : QV_ERR_PARAM;
    }
    const char* bytes = static_cast<const char*>(data);
    // A 134-byte request carries the 128-byte name field and "hello" with its NUL: byte 133 must
    // be zero, which keeps the returned text inside the request.
    if (!bytes || size <= kPeerField || bytes[size - 1] != 0 || !memchr(bytes, 0, kPeerField))
        return QV_ERR_PARAM;
    memcpy(peerName, bytes, kPeerField);
    *text = bytes + kPeerField;
    return QV_OK;
}

int CQVPeerForms::Param(const void* data, uint32_t size, uint32_t* item, char* value)
{
    if (qvReqIsText(data, size)) {
        if (!m_req.Set(static_cast<const char*>(data)))
            return QV_ERR_SYSTEM;
        // Value is a decimal text, or an OML text of its own (item 1). It
        // is read last: each read ends the text the one before returned.
        if (!m_req.GetUInt("Item", item))
            return QV_ERR_PARAM;
        const char* v = m_req.Get("Value");
        if (v && !*v)
            v = m_req.GetRaw("Value");
        // 255 characters and the NUL just fill kValueSize. Item is already written when this
        // fails.
        if (!v || strlen(v) > 255)
            return QV_ERR_PARAM;
        memcpy(value, v, strlen(v) + 1);
    } else {
        QVPeerParamReq req;
        if (qvReqCheckFixed(data, size, sizeof(req)) != QV_OK)
            return QV_ERR_PARAM;
        memcpy(&req, data, sizeof(req));
        if (!memchr(req.value, 0, sizeof(req.value)))
            return QV_ERR_PARAM;
        *item = req.item;
        memcpy(value, req.value, kValueSize);
    }
    return QV_OK;
}

void CQVPeerForms::Wipe(void* data, size_t size)
{
    // Writes through a volatile pointer must be carried out; a plain memset on memory not read
    // again could be dropped.
    volatile char* p = static_cast<volatile char*>(data);
    for (size_t i = 0; i < size; i++)
        p[i] = 0;
}
