// The Peer class's class-wide settings (CQVPeerParam.h).
#include "CQVPeerParam.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "CQVClassText.h"
#include "IQVClass.h"
#include "IQVOMLParser.h"
#include "IQVSocketUDP4Priv.h"
#include "IQVString.h"
#include "qvBigEndian.h"
#include "qvDebug.h"
#include "qvOML.h"
#include "qvUtil.h"

namespace {

constexpr uint32_t kRelayMax = 64;

using qvbe::GetU32;

} // namespace

bool CQVPeerParam::IsClassItem(uint32_t item)
{
    return item == 2 || (item >= 7 && item <= 15) || item == 17;
}

int CQVPeerParam::Set(uint32_t item, const char* value)
{
    // Items taking an OML text.
    switch (item) {
    case 7:
        return RelayList(value);
    case 8:
    case 9:
    case 10:
    case 11:
        return Udp4(value, item - 8);
    case 15:
        return Relogin(value);
    default:
        break;
    }
    uint32_t v = 0;
    if (!qvTextToU32(value, &v))
        return QV_ERR_PARAM;
    switch (item) {
    case 2:
        m_uLoginTimeout = v < 5 ? 5 : v;
        return QV_OK;
    case 12:
        m_pSocket->SetWndMin(v);
        return QV_OK;
    case 13:
        m_pSocket->SetRequestLimit(v);
        m_uRequestLimit = v ? v : 128;
        return QV_OK;
    case 14:
        m_pSocket->SetRecvEnable(v);
        return QV_OK;
    case 17:
        m_uStatusWait = v < 5 ? 5 : v;
        return QV_OK;
    default:
        return QV_ERR_PARAM;
    }
}

// The server's part of the relay list. Elements missing a type, a load or
// an address are skipped, and so are relay types the socket layer does not
// know (3 and above).
int CQVPeerParam::RelayList(const char* text)
{
    IQVOMLParser* parser = qvOMLNew();
    IQVString* list = qvStringNew(text);
    QVRelayItem* items = static_cast<QVRelayItem*>(calloc(kRelayMax, sizeof(QVRelayItem)));
    int result = QV_ERR_SYSTEM;
    uint32_t count = 0;
    bool any = false;
    if (parser && list && items) {
        // One walk over the elements, so a text of any length costs time in
        // proportion to it.
        qvOMLForEach(list->Str(), list->Length(), "", [&](uint32_t begin, uint32_t end) {
            IQVString* ele = list->Mid(begin, end - begin);
            if (!ele)
                return false;
            any = true;
            uint32_t type = 0, load = 0;
            const char* t = parser->GetContent(ele, ".Type");
            const bool typeOk = qvTextToU32(t, &type);
            const char* l = parser->GetContent(ele, ".Load");
            const bool loadOk = qvTextToU32(l, &load);
            const char* a = parser->GetContent(ele, ".Addr");
            if (typeOk && loadOk && type < 3 && a && *a && strlen(a) < sizeof(items[0].addr)) {
                items[count].type = type;
                items[count].load = load;
                memcpy(items[count].addr, a, strlen(a) + 1);
                count++;
            }
            ele->Delete();
            return count < kRelayMax;
        });
        // Text that holds no element at all is not a relay list, unless it
        // is empty (which clears the list).
        bool blank = strspn(text, " \t\r\n") == strlen(text);
        if (!any && !blank)
            result = QV_ERR_PARAM;
        else
            result =
                m_pSocket->SetRelayList(count ? items : nullptr, count, 1) ? QV_OK : QV_ERR_SYSTEM;
    }
    free(items);
    if (list)
        list->Delete();
    if (parser)
        parser->Delete();
    return result;
}

int CQVPeerParam::Relogin(const char* text)
{
    CQVReqText req;
    if (!req.Set(text))
        return QV_ERR_SYSTEM;
    uint32_t interval = 10, max = 300;
    if ((req.Get("Interval") && !req.GetUInt("Interval", &interval)) ||
        (req.Get("Max") && !req.GetUInt("Max", &max)))
        return QV_ERR_PARAM;
    if (interval == 0 || max < 30)
        return QV_ERR_PARAM;
    m_uReloginInterval = interval;
    m_uReloginMax = max;
    return QV_OK;
}

int CQVPeerParam::Udp4(const char* text, uint32_t type)
{
    auto* udp = qvUDP4PrivOf(m_pSocket);
    if (!udp)
        return QV_ERR_SYSTEM;
    uint32_t v = 0;
    if (!qvTextToU32(text, &v))
        return QV_ERR_PARAM;
    udp->SetParam(type, &v);
    return QV_OK;
}

// Message 20 from the login server (the router takes it only from the
// server entry): item 0 the relay list, 1 to 4 the UDP4 settings.
void CQVPeerParam::Push(uint32_t entry, const QVSockMsg& msg)
{
    if (msg.size < 5)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(msg.data);
    const uint32_t item = GetU32(p);
    const char* text = reinterpret_cast<const char*>(p + 4);
    const void* end = memchr(text, 0, msg.size - 4);
    if (!end || static_cast<const char*>(end) - text > static_cast<ptrdiff_t>(kValueMax))
        return;
    int r = QV_ERR_PARAM;
    if (item == 0)
        r = RelayList(text);
    else if (item >= 1 && item <= 4)
        r = Udp4(text, item - 1);
    qvDebugOut("CQVClassPeer::RecvParamPush, uPrivID=%u, uItem=%u, iRet=%d", entry, item, r);
}
