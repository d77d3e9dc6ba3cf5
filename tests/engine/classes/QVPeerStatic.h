// A logged-in client with static peers whose objects sync by name, for the
// tests of the peer requests, the backlogs and the Data class: requests,
// messages from a peer to one of our objects, and what went out.
#pragma once
#include <string>
#include <vector>

#include "QVPeerClient.h"

namespace qvpeer {

class QVPeerStaticTest : public QVPeerClientTest {
protected:
    // A static peer at 198.51.100.n:5000 (status 2 at once).
    uint32_t Static(const char* name, uint8_t n, uint32_t* entry)
    {
        uint32_t object = AddPeer(name, QV_PEERF_STATIC, entry);
        std::string text = "(Addr){198.51.100." + std::to_string(n) + ":5000}(Proxy){}";
        EXPECT_EQ(Request(object, QV_PREQ_ADDR, text.c_str()), QV_OK);
        Serve();
        return object;
    }
    // A static peer whose own peer object synced (status 3), so that
    // messages on it go out at once.
    uint32_t Synced(const char* name, uint8_t n, uint32_t* entry)
    {
        uint32_t object = Static(name, n, entry);
        SyncObject(*entry, name, 0x7F0000u + n);
        // The peer's node reports its peer object for us: our self peer.
        Bytes b = SyncReport(0x7E0000u + n, "me", "", 1, 0xB0B);
        Deliver(*entry, QV_PMSG_SYNCREPORT, b.data(), static_cast<uint32_t>(b.size()));
        EXPECT_EQ(peer.Entry(*entry)->status, QV_PEER_SYNCED);
        return object;
    }
    // The peer's node names its handle of the same-named object.
    void SyncObject(uint32_t entry, const char* name, uint32_t remote)
    {
        Bytes b = SyncReport(remote, name, "", 1, 0xB0B, proc()->GetTickTime());
        Deliver(entry, QV_PMSG_SYNCUPDATE, b.data(), static_cast<uint32_t>(b.size()));
    }
    int Req(uint32_t object, uint32_t method, const void* bytes, uint32_t size)
    {
        return node->ObjectRequest(object, method, bytes, size, ++handle);
    }
    uint32_t Sock(uint32_t entry) { return peer.Entry(entry)->sock; }
    std::vector<QVFakeSocketLayer::Msg> Sent(uint32_t entry, uint32_t method)
    {
        return socket.SentOf(Sock(entry), method);
    }
    // What went to one of the peer's objects (not to its Peer class).
    std::vector<QVFakeSocketLayer::Msg> SentTo(uint32_t entry, uint32_t method, uint32_t object)
    {
        std::vector<QVFakeSocketLayer::Msg> out;
        for (const auto& m : Sent(entry, method))
            if (m.object == object)
                out.push_back(m);
        return out;
    }
    // A message from a peer for one of our objects.
    int FromPeerTo(uint32_t entry, uint32_t object, uint32_t method, const Bytes& b,
                   uint32_t prio = 0, uint32_t secondId = 0)
    {
        socket.Inject(Sock(entry), method, b.data(), static_cast<uint32_t>(b.size()), object, prio,
                      0, secondId);
        int r = socket.Event(QV_SOCKEV_RECEIVED, prio, method, object, 0, entry << 16);
        Serve();
        return r;
    }
    std::vector<QVPeerHost::Item> Events(uint32_t object, uint32_t code)
    {
        std::vector<QVPeerHost::Item> out;
        for (const auto& e : host.events)
            if (e.object == object && e.code == code)
                out.push_back(e);
        return out;
    }
};

} // namespace qvpeer
