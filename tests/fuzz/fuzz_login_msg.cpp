// The login server's reading of what clients send it: login, logout,
// status, agent login and logout, agent messages, address reports and
// server-request results, as they arrive at a server-mode node with the
// real Peer class and the real login service (tools/loginsrv) on the fake
// socket layer. The accounts: "alice" (digest secret "secret-a") and "bob"
// (PBKDF2 of "secret-b").
//
// Input: chunks, each one message: byte 0 the sender (bit 0: the second
// client; bit 4 a second of the node clock afterwards), 1 u16 method, 3
// u32 param, 7 u16 second id, 9 the message's bytes.
#include "CQVLoginAccounts.h"
#include "CQVLoginConfig.h"
#include "CQVLoginService.h"
#include "QVFuzzClassNode.h"
#include "qvDebug.h"

namespace {

std::string g_accounts;

class Server : public QVPeerTest {
public:
    using QVPeerTest::peer;
    using QVPeerTest::Seconds;
    using QVPeerTest::Serve;
    using QVPeerTest::socket;

    void TestBody() override { }
    bool Begin()
    {
        std::string error;
        m_config.name = "server";
        m_config.addr = "0.0.0.0:3478";
        m_config.accounts = "-";
        if (!m_accounts.LoadText(g_accounts, &error))
            return false;
        m_service = std::make_unique<CQVLoginService>(m_config, m_accounts);
        qvFuzzSmallNode(&option);
        Start(true);
        if (node == nullptr)
            return false;
        self = AddPeer("server", 0x01);
        peer.SetLoginService(m_service.get());
        const QVNetAddr addr[2] = {qvTestAddr4(10, 0, 0, 2, 7000), qvTestAddr4(10, 0, 0, 3, 7001)};
        for (int i = 0; i < 2; ++i) {
            Incoming(addr[i], i == 0 ? "alice" : "guest");
            Connect(addr[i]);
            const int sock = socket.SockAt(addr[i]);
            entries[i] = sock >= 0 ? socket.socks[sock].cmnParam >> 16 : 0xFFFF;
        }
        return true;
    }
    void End()
    {
        peer.SetLoginService(nullptr);
        TearDown();
    }
    uint32_t self = 0;
    uint32_t entries[2] = {0xFFFF, 0xFFFF};

private:
    QVLoginConfig m_config;
    CQVLoginAccounts m_accounts;
    std::unique_ptr<CQVLoginService> m_service;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvDebugSet(0);
    g_accounts =
        "alice:1:digest-secret::" + qvHexOf(reinterpret_cast<const uint8_t*>("secret-a"), 8) +
        ":(Level){1}\n" +
        CQVLoginAccounts::MakeLine("bob", 2, "secret-b", CQVLoginAccounts::kMinIterations, "",
                                   false) +
        "\n";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    QVFuzzInput in(pData, uSize);
    Server s;
    if (s.Begin()) {
        std::vector<uint8_t> chunk;
        for (int n = 0; n < 24 && in.Chunk(&chunk); ++n) {
            QVFuzzInput m(chunk.data(), chunk.size());
            const uint8_t sel = m.Byte();
            const uint32_t method = m.U16();
            const uint32_t param = m.U32();
            const uint32_t secondId = m.U16();
            const uint32_t entry = s.entries[sel & 1];
            const CQVClassPeer::PeerEntry* e = s.peer.Entry(entry);
            if (e != nullptr && e->sock != CQVClassPeer::kNone) {
                s.socket.Inject(e->sock, method, m.Rest(), uint32_t(m.Left()), 0, 0, param,
                                secondId);
                s.socket.Event(QV_SOCKEV_RECEIVED, 0, method, 0, param, entry << 16);
                s.Serve();
            }
            if (sel & 0x10)
                s.Seconds(1);
        }
        s.Seconds(2);
    }
    s.End();
    return 0;
}
