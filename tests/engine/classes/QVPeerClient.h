// Wire bytes of the Peer class's messages as a peer or the login server
// sends them, and a logged-in client for the status and sync tests: the
// self peer "me" and the server "svr", whose own peer object is synced.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "../core/QVFakeResolver.h"
#include "CQVAsyncDomain.h"
#include "QVPeerFixture.h"
#include "qvOML.h"
#include "qvResolve.h"
#include "qvUtil.h"

namespace qvpeer {

using Bytes = std::vector<uint8_t>;

inline void PutU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline void Append(Bytes& out, const std::string& text)
{
    Bytes field(text.size() + 8);
    uint32_t n = qvStrPack(field.data(), static_cast<uint32_t>(field.size()), text.c_str());
    out.insert(out.end(), field.begin(), field.begin() + n);
}

// Message 8 in its normal form.
inline Bytes StatusReply(uint32_t type, const QVNetAddr& addr, const std::string& proxy,
                         const char* agent = nullptr)
{
    Bytes b(36, 0);
    PutU32(&b[4], type);
    memcpy(&b[16], addr.ip, 16);
    b[32] = static_cast<uint8_t>(addr.port >> 8);
    b[33] = static_cast<uint8_t>(addr.port);
    b[34] = static_cast<uint8_t>(addr.extra >> 8);
    b[35] = static_cast<uint8_t>(addr.extra);
    Append(b, proxy);
    if (agent)
        Append(b, agent);
    return b;
}

inline uint32_t GetU32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Message 1 (or, with tick, message 2) as a peer's node sends it.
inline Bytes SyncReport(uint32_t handle, const std::string& name, const std::string& group = "",
                        uint32_t stamp = 1234, uint32_t session = 0x5E55, uint32_t tick = 0)
{
    Bytes b(32, 0);
    PutU32(&b[0], handle);
    PutU32(&b[4], stamp);
    PutU32(&b[8], tick);
    PutU32(&b[12], session);
    Append(b, name);
    Append(b, group);
    return b;
}

// A value as event and reply texts carry it (OML-escaped).
inline std::string Esc(const std::string& text)
{
    CQVStrBuf b(text.c_str());
    return qvOMLEncode(b) ? b.Str() : "";
}

inline std::string Raw(const QVNetAddr& addr)
{
    char text[128];
    return qvAddrToTextRaw(&addr, text, sizeof(text)) ? text : "";
}

class QVPeerClientTest : public QVPeerTest {
protected:
    static constexpr uint32_t kSvrSelf = 0x00050001; // the server's self peer on its node

    uint32_t self = 0, svr = 0, svrEntry = 0;
    uint32_t handle = 100;

    void TearDown() override
    {
        QVPeerTest::TearDown();
        // A lookup the timer started may still run on its own thread; it
        // must end before the fake (a static) goes at exit.
        QVFakeResolver::Get().Release();
        EXPECT_TRUE(qvTestWaitUntil([] { return CQVAsyncDomain::Instance().RunningCount() == 0; }));
        QVFakeResolver::Get().Uninstall();
    }

    // A logged-in client: self peer "me", the server "svr" at
    // 203.0.113.10:3478 whose own peer object is synced.
    void StartClient()
    {
        Start();
        self = AddPeer("me", 0x01);
        svr = AddPeer("svr", 0x02, &svrEntry);
        ASSERT_NE(svr, 0u);
        ASSERT_EQ(Request(svr, QV_PREQ_ADDR, "(Addr){203.0.113.10:3478}(Proxy){}"), QV_OK);
        Bytes report = SyncReport(kSvrSelf, "svr");
        Deliver(svrEntry, QV_PMSG_SYNCREPORT, report.data(), static_cast<uint32_t>(report.size()));
        ASSERT_EQ(peer.Entry(svrEntry)->status, QV_PEER_SYNCED);
        peer.SetLoggedIn(1); // after the server's first session value
    }

    int Request(uint32_t object, uint32_t method, const char* text)
    {
        return node->ObjectRequest(object, method, text, 0, ++handle);
    }
    uint32_t SvrSock() { return peer.Entry(svrEntry)->sock; }
    std::vector<QVFakeSocketLayer::Msg> SvrSent(uint32_t method)
    {
        return socket.SentOf(SvrSock(), method);
    }
    // The param (status waiter) of the last status request for anyone.
    uint32_t LastStatusParam()
    {
        auto sent = SvrSent(QV_PMSG_STATUS);
        return sent.empty() ? 0 : sent.back().param;
    }
    // A server message with a message flag (second id).
    void FromServer(uint32_t method, const Bytes& bytes, uint32_t param, uint32_t secondId = 0)
    {
        socket.Inject(SvrSock(), method, bytes.data(), static_cast<uint32_t>(bytes.size()), 0, 0,
                      param, secondId);
        socket.Event(QV_SOCKEV_RECEIVED, 0, method, 0, param, svrEntry << 16);
        Serve();
    }
    std::vector<std::string> EventsOn(uint32_t object, uint32_t code)
    {
        std::vector<std::string> out;
        for (const auto& e : host.events)
            if (e.object == object && e.code == code)
                out.push_back(e.text);
        return out;
    }
};

} // namespace qvpeer
