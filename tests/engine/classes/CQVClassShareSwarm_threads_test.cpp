// The Share class's exchange rules, with peers that the test drives by hand
// (they run no Share object; the test writes their messages), and the HTTP
// source on a real local server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "CQVClassShare.h"
#include "CQVExtHttp.h"
#include "CQVSandbox.h"
#include "QVNetAddr.h"
#include "QVShareWorld.h"
#include "qvFile.h"
#include "qvUtil.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

void Be32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    v[at] = static_cast<uint8_t>(x >> 24);
    v[at + 1] = static_cast<uint8_t>(x >> 16);
    v[at + 2] = static_cast<uint8_t>(x >> 8);
    v[at + 3] = static_cast<uint8_t>(x);
}

uint32_t GetBe32(const std::vector<uint8_t>& v, size_t at)
{
    return (uint32_t(v[at]) << 24) | (v[at + 1] << 16) | (v[at + 2] << 8) | v[at + 3];
}

// A command message; `has` says which blocks the sender has.
std::vector<uint8_t> Command(uint16_t cmd, uint16_t uploads, uint32_t block, uint32_t count,
                             uint32_t blockSize, const std::vector<bool>& has = {})
{
    std::vector<uint8_t> v(17 + count / 8, 0);
    v[0] = static_cast<uint8_t>(cmd >> 8);
    v[1] = static_cast<uint8_t>(cmd);
    v[2] = static_cast<uint8_t>(uploads >> 8);
    v[3] = static_cast<uint8_t>(uploads);
    Be32(v, 4, block);
    Be32(v, 8, count);
    Be32(v, 12, blockSize);
    for (uint32_t i = 0; i < has.size() && i < count; ++i)
        if (has[i])
            v[16 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    return v;
}

std::vector<uint8_t> Data(uint32_t cookie, uint32_t block, uint32_t offset, uint32_t size)
{
    std::vector<uint8_t> v(12 + size, 0x5A);
    Be32(v, 0, cookie);
    Be32(v, 4, block);
    Be32(v, 8, offset);
    return v;
}

std::string SwarmOpenText(const std::string& path, const std::string& hash, uint32_t size,
                          const std::string& url = "")
{
    return "(Path){" + path + "}(HttpURL){" + url + "}(Hash){" + hash + "}(FileSize){" +
        std::to_string(size) + "}(BlockSize){65536}(TimerVal){0}";
}

class ShareSwarm : public QVShareFolderTest {
protected:
    // Commands that `from` sent to `to` (method 0), in order.
    std::vector<std::vector<uint8_t>> Commands(QVShareNode* from, const std::string& to,
                                               uint32_t method = 0)
    {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& m : from->sent)
            if (m.to == to && m.method == method)
                out.push_back(m.data);
        return out;
    }
    uint16_t Cmd(const std::vector<uint8_t>& m)
    {
        return static_cast<uint16_t>((m[0] << 8) | m[1]);
    }
    // A seed of `size` random bytes, running.
    uint32_t Seed(QVShareNode* node, uint32_t size, uint32_t flag, const std::string& name = "file")
    {
        uint32_t obj = node->AddShare(name, flag);
        std::string path = Dir(node->name + name) + "/" + name;
        std::ofstream(path, std::ios::binary) << QVShareRandomBytes(size, 9);
        EXPECT_EQ(node->Request(obj, QV_SHARE_OPEN, SwarmOpenText(path, "", 0)), QV_OK);
        for (int i = 0;
             i < 5000 && node->share->EntryState(node->Priv(obj)) != CQVClassShare::kRunning; ++i) {
            m_world.Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(node->share->EntryState(node->Priv(obj)), CQVClassShare::kRunning);
        return obj;
    }

    QVShareWorld m_world;
};

TEST_F(ShareSwarm, EightUploadsAtMostAndARepeatedRequestRestarts)
{
    QVShareNode* seed = m_world.Add("seed");
    std::vector<std::string> peers;
    for (int i = 0; i < 9; ++i) {
        peers.push_back("p" + std::to_string(i));
        m_world.Add(peers.back());
    }
    uint32_t obj = Seed(seed, 4 * kShareTestBlock, 4); // every member takes part
    m_world.holdReports = true;                        // uploads stay in flight
    for (int i = 0; i < 9; ++i)
        m_world.Inject(peers[i], "seed", "file", 0, Command(0, 0, 1, 4, kShareTestBlock));
    m_world.Pump();
    EXPECT_EQ(seed->share->Uploads(seed->Priv(obj)), 8u);
    for (int i = 0; i < 9; ++i) {
        auto replies = Commands(seed, peers[i]);
        ASSERT_FALSE(replies.empty()) << i;
        EXPECT_EQ(Cmd(replies.back()), 1) << i;
        EXPECT_EQ(GetBe32(replies.back(), 4), i < 8 ? 1u : kNone) << i;
        // One chunk each, and no second one before its delivery report.
        EXPECT_EQ(Commands(seed, peers[i], 1).size(), i < 8 ? 1u : 0u) << i;
    }
    // The same block asked again starts over at offset 0 with a new cookie.
    auto first = Commands(seed, "p0", 1).back();
    m_world.Inject("p0", "seed", "file", 0, Command(0, 0, 1, 4, kShareTestBlock));
    m_world.Pump();
    auto again = Commands(seed, "p0", 1);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(GetBe32(again[1], 8), 0u);
    EXPECT_NE(GetBe32(again[1], 0), GetBe32(first, 0));
    // Another block while one is being served: cancelled and refused.
    m_world.Inject("p1", "seed", "file", 0, Command(0, 0, 2, 4, kShareTestBlock));
    m_world.Pump();
    EXPECT_EQ(GetBe32(Commands(seed, "p1").back(), 4), kNone);
    EXPECT_EQ(seed->share->Uploads(seed->Priv(obj)), 7u);
    // A command for another block count is ignored.
    size_t before = Commands(seed, "p8").size();
    m_world.Inject("p8", "seed", "file", 0, Command(3, 0, kNone, 5, kShareTestBlock));
    m_world.Inject("p8", "seed", "file", 0, Command(3, 0, kNone, 4, kShareTestBlock));
    m_world.Pump();
    EXPECT_EQ(Commands(seed, "p8").size(), before + 1);
}

TEST_F(ShareSwarm, RequestLimitMiddleChoiceStallAndBusy)
{
    QVShareNode* d = m_world.Add("d");
    std::vector<std::string> peers;
    for (int i = 0; i < 10; ++i) {
        peers.push_back("p" + std::to_string(i));
        m_world.Add(peers.back());
    }
    // A download of 40 blocks resumed with 0-9 and 30-39 present.
    const std::string dir = Dir("mid");
    const uint32_t size = 40 * kShareTestBlock;
    std::string data(size, 'd');
    std::ofstream(dir + "/f.bin.qvshs", std::ios::binary) << data;
    std::string state(168 + 40, '\0');
    state.replace(0, 5, "f.bin");
    uint8_t digest[32];
    qvSHA256(data.data(), size, digest, 32);
    state.replace(128, 32, reinterpret_cast<const char*>(digest), 32);
    uint32_t le[2] = {size, 40};
    state.replace(160, 8, reinterpret_cast<const char*>(le), 8);
    for (int i = 0; i < 40; ++i)
        state[168 + i] = (i < 10 || i >= 30) ? 3 : 0;
    std::ofstream(dir + "/f.bin.qvshi", std::ios::binary) << state;
    uint32_t obj = d->AddShare("file", 1 | 4); // middle of the longest run; all members
    ASSERT_EQ(
        d->Request(obj, QV_SHARE_OPEN, SwarmOpenText(dir + "/f.bin", QVShareHashText(data), size)),
        QV_OK);
    m_world.Pump();

    std::vector<bool> all(40, true);
    m_world.holdReports = true;
    m_world.Inject("p0", "d", "file", 0, Command(4, 0, kNone, 40, kShareTestBlock, all));
    m_world.Pump();
    auto req = Commands(d, "p0");
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(Cmd(req.back()), 0);
    EXPECT_EQ(GetBe32(req.back(), 4), 20u);

    for (int i = 1; i < 10; ++i)
        m_world.Inject(peers[i], "d", "file", 0, Command(4, 0, kNone, 40, kShareTestBlock, all));
    m_world.Pump();
    EXPECT_EQ(d->share->Downloads(d->Priv(obj)), 8u);
    uint32_t requests = 0;
    for (const std::string& p : peers)
        for (const auto& m : Commands(d, p))
            requests += Cmd(m) == 0;
    EXPECT_EQ(requests, 8u);

    // p0 sends nothing for more than 15 s: cancelled, and busy until it
    // reports fewer uploads.
    for (int s = 0; s < 17; ++s) {
        m_world.Tick();
        m_world.Pump();
    }
    bool cancelled = false;
    for (const auto& m : Commands(d, "p0"))
        cancelled = cancelled || (Cmd(m) == 2 && GetBe32(m, 4) == 20);
    EXPECT_TRUE(cancelled);
    EXPECT_LE(d->share->Downloads(d->Priv(obj)), 8u);
    size_t before = Commands(d, "p0").size();
    m_world.Inject("p0", "d", "file", 0, Command(4, 3, kNone, 40, kShareTestBlock, all));
    m_world.Pump();
    auto sent = Commands(d, "p0");
    for (size_t i = before; i < sent.size(); ++i)
        EXPECT_NE(Cmd(sent[i]), 0); // still busy: no request
    m_world.Inject("p0", "d", "file", 0, Command(4, 2, kNone, 40, kShareTestBlock, all));
    m_world.Pump();
    EXPECT_EQ(Cmd(Commands(d, "p0").back()), 0);
}

TEST_F(ShareSwarm, ChunksAreCheckedAgainstCookieOffsetAndBlockLength)
{
    QVShareNode* d = m_world.Add("d");
    m_world.Add("p");
    const uint32_t size = kShareTestBlock + 100; // the last block holds 100 bytes
    uint32_t obj = d->AddShare("file", 0);
    ASSERT_EQ(d->Request(obj, QV_SHARE_OPEN,
                         SwarmOpenText(Dir("chunks") + "/f.bin", QVShareHashText("z"), size)),
              QV_OK);
    m_world.Pump();
    m_world.Inject("p", "d", "file", 0, Command(4, 0, kNone, 2, kShareTestBlock, {false, true}));
    m_world.Pump();
    ASSERT_EQ(GetBe32(Commands(d, "p").back(), 4), 1u);
    const uint32_t peer = d->PeerOf("p");
    auto received = [&] { return d->share->ReceivedFrom(d->Priv(obj), peer); };
    struct Step {
        uint32_t cookie, offset, size, total;
    } steps[] = {
        {7, 10, 20, 0},  // not at the receive position
        {7, 0, 101, 0},  // past the block's end
        {7, 0, 40, 40},  // taken
        {7, 0, 40, 40},  // offset 0 again: wrong position now
        {8, 0, 30, 70},  // a new cookie starts the block over
        {8, 40, 30, 70}, // position is 30 after the restart
        {8, 30, 70, 140},
    };
    for (const Step& s : steps) {
        m_world.Inject("p", "d", "file", 1, Data(s.cookie, 1, s.offset, s.size));
        m_world.Pump();
        EXPECT_EQ(received(), s.total) << s.cookie << " " << s.offset;
    }
    auto states = d->share->BlockStates(d->Priv(obj));
    EXPECT_EQ(states[1], 3); // the whole last block arrived and was saved
    m_world.Inject("p", "d", "file", 1, Data(9, 0, 0, 10)); // block 0 was not requested
    m_world.Pump();
    EXPECT_EQ(received(), 140u);
}

// A chunk that is dropped costs nothing else: a stale chunk queued ahead of
// a whole block leaves the block to arrive. Were the stale chunk refused
// after it was pulled, the transport would drop the block's first chunk
// in its place, and every later chunk would miss its position.
TEST_F(ShareSwarm, ADroppedChunkCostsNoOtherMessage)
{
    QVShareNode* d = m_world.Add("d");
    m_world.Add("p");
    const uint32_t size = kShareTestBlock + 100;
    uint32_t obj = d->AddShare("file", 0);
    ASSERT_EQ(d->Request(obj, QV_SHARE_OPEN,
                         SwarmOpenText(Dir("stale") + "/f.bin", QVShareHashText("z"), size)),
              QV_OK);
    m_world.Pump();
    m_world.Inject("p", "d", "file", 0, Command(4, 0, kNone, 2, kShareTestBlock, {false, true}));
    m_world.Pump();
    ASSERT_EQ(GetBe32(Commands(d, "p").back(), 4), 1u);
    m_world.Inject("p", "d", "file", 1, Data(6, 1, 50, 10)); // not at the receive position
    m_world.Inject("p", "d", "file", 1, Data(7, 1, 0, 40));
    m_world.Inject("p", "d", "file", 1, Data(7, 1, 40, 60));
    m_world.Pump();
    EXPECT_EQ(d->share->ReceivedFrom(d->Priv(obj), d->PeerOf("p")), 100u);
    EXPECT_EQ(d->share->BlockStates(d->Priv(obj))[1], 3);
}

TEST_F(ShareSwarm, PeerStatusAndSyncNotices)
{
    QVShareNode* d = m_world.Add("d");
    m_world.Add("p");
    uint32_t obj = d->AddShare("file", 4); // every member takes part
    ASSERT_EQ(d->Request(obj, QV_SHARE_OPEN,
                         SwarmOpenText(Dir("status") + "/f.bin", QVShareHashText("s"),
                                       2 * kShareTestBlock)),
              QV_OK);
    m_world.Pump();
    m_world.holdReports = true;
    m_world.Inject("p", "d", "file", 0, Command(4, 0, kNone, 2, kShareTestBlock, {false, true}));
    m_world.Pump();
    const uint32_t priv = d->Priv(obj);
    d->events.clear();
    struct Case {
        std::string text;
        int result;
    } cases[] = {
        {"(Peer){p}(Index){0}", QV_OK},
        {"(Peer){}(Index){0}", QV_OK},
        {"(Index){0}", QV_OK},
        {"(Peer){nobody}(Index){0}", QV_ERR_NORECORD},
        {"(Peer){}(Index){5}", QV_ERR_NORECORD},
        {"(Peer){p}", QV_ERR_PARAM},
        {"(Peer){" + std::string(128, 'x') + "}(Index){0}", QV_ERR_PARAM},
    };
    for (const Case& c : cases)
        EXPECT_EQ(d->Request(obj, QV_SHARE_PEER, c.text), c.result) << c.text;
    auto events = d->EventsOf(QV_SHARE_PEER);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].text,
              "(Peer){p}(SendSpeed){0}(RecvSpeed){0}(SendBytes){0}(RecvBytes){0}"
              "(BlockNum){2}(BlockSta){(0){0}(1){3}}");
    std::vector<uint8_t> req(CQVClassShare::kPeerReqSize, 0);
    req[0] = 'p';
    EXPECT_EQ(d->share->OnRequest(priv, QV_SHARE_PEER, req.data(), 132, 1), QV_OK);
    EXPECT_EQ(d->share->OnRequest(priv, QV_SHARE_PEER, req.data(), 131, 1), QV_ERR_PARAM);

    // The peer's sync ends: its record goes and the block it had is known
    // by nobody; a new sync brings the record back. (Without flag word
    // bit 2 the near peers are chosen again instead.)
    EXPECT_EQ(d->share->BlockStates(priv)[1], 2); // requested from p
    d->share->OnNotify(priv, QV_NOTIFY_SYNC, d->PeerOf("p"), 0);
    EXPECT_EQ(d->share->PeerCount(priv), 0u);
    EXPECT_EQ(d->share->BlockStates(priv)[1], 0);
    d->share->OnNotify(priv, QV_NOTIFY_SYNC, d->PeerOf("p"), 1);
    EXPECT_EQ(d->share->PeerCount(priv), 1u);
    // Requests 34 and 35 answer on the next dispatch.
    d->events.clear();
    EXPECT_EQ(d->Request(obj, QV_SHARE_INFO, ""), QV_OK);
    EXPECT_EQ(d->Request(obj, QV_SHARE_STATUS, ""), QV_OK);
    EXPECT_TRUE(d->events.empty());
    d->Serve();
    ASSERT_EQ(d->EventsOf(QV_SHARE_INFO).size(), 1u);
    EXPECT_EQ(d->EventsOf(QV_SHARE_STATUS).back().text.find("(Path){"), 0u);
    EXPECT_NE(d->EventsOf(QV_SHARE_INFO)[0].text.find("(IsSeed){0}"), std::string::npos);
}

TEST_F(ShareSwarm, TwoSharesUploadingToOnePeerTakeTurns)
{
    QVShareNode* seed = m_world.Add("seed");
    m_world.Add("p");
    Seed(seed, kShareTestBlock, 2, "a"); // chunks of at most 4096 bytes with their header
    Seed(seed, kShareTestBlock, 2, "b");
    m_world.Inject("p", "seed", "a", 0, Command(0, 0, 0, 1, kShareTestBlock));
    m_world.Inject("p", "seed", "b", 0, Command(0, 0, 0, 1, kShareTestBlock));
    m_world.Pump();
    std::string order;
    for (const auto& m : seed->sent) {
        if (m.to == "p" && m.method == 1) {
            order += m.object;
            EXPECT_LE(m.data.size(), 4096u);
        }
    }
    // 65536 bytes in chunks of 4084: 17 for each, sent in turns.
    EXPECT_EQ(std::count(order.begin(), order.end(), 'a'), 17) << order;
    EXPECT_EQ(std::count(order.begin(), order.end(), 'b'), 17) << order;
    EXPECT_EQ(order.find("aaa"), std::string::npos) << order;
    EXPECT_EQ(order.find("bbb"), std::string::npos) << order;
}

// A raw HTTP/1.1 client that reads with a time-out.
std::string HttpGet(uint16_t port, const std::string& path, size_t want,
                    std::atomic<size_t>* progress)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{20, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    std::string out;
    if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        std::string req = "GET /" + path + " HTTP/1.1\r\n\r\n";
        send(sock, req.data(), req.size(), MSG_NOSIGNAL);
        std::vector<char> buf(65536);
        while (out.size() < want) {
            ssize_t n = recv(sock, buf.data(), std::min(buf.size(), want - out.size()), 0);
            if (n <= 0)
                break;
            out.append(buf.data(), static_cast<size_t>(n));
            *progress = out.size();
        }
    }
    close(sock);
    return out;
}

TEST_F(ShareSwarm, HttpSourceServesThePresentBytesWhileDownloading)
{
    QVShareNode* seedNode = m_world.Add("seed");
    QVShareNode* d = m_world.Add("d");
    auto* http = new CQVExtHttp();
    ASSERT_EQ(http->OnInitialize(nullptr, d, 32767), 1);
    QVNetAddr addr{};
    addr.ip[12] = 127;
    addr.ip[15] = 1;
    ASSERT_EQ(http->OnCtrl(nullptr, 0, &addr, sizeof(addr), nullptr, nullptr), 1);
    d->http = http;

    const uint32_t size = 6 * kShareTestBlock + 500;
    const std::string data = QVShareRandomBytes(size, 11);
    uint32_t seedObj = seedNode->AddShare("file", 0);
    const std::string seedPath = Dir("hseed") + "/clip.mp4";
    std::ofstream(seedPath, std::ios::binary) << data;
    ASSERT_EQ(seedNode->Request(seedObj, QV_SHARE_OPEN, SwarmOpenText(seedPath, "", 0)), QV_OK);
    for (int i = 0; i < 5000 && seedNode->share->EntryState(seedNode->Priv(seedObj)) != 2; ++i) {
        m_world.Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    uint32_t obj = d->AddShare("file", 0);
    ASSERT_EQ(d->Request(obj, QV_SHARE_OPEN,
                         SwarmOpenText(Dir("hd") + "/clip.mp4", QVShareHashText(data), size,
                                       "share/clip.mp4")),
              QV_OK);
    // Three blocks arrive, then the seed goes silent.
    auto present = [&] {
        auto s = d->share->BlockStates(d->Priv(obj));
        return std::count(s.begin(), s.end(), 3);
    };
    for (int i = 0; i < 100000 && present() < 3; ++i)
        m_world.Pump(1);
    ASSERT_GE(present(), 3);
    m_world.Block("seed", true);
    m_world.Pump();
    long have = present();

    const std::string head = "HTTP/1.1 200 OK\r\nServer:qvATX 1.0\r\nCache-Control:no-cache\r\n"
                             "Content-Type:video/mpeg4\r\nContent-Length:" +
        std::to_string(size) + "\r\n\r\n";
    std::string got;
    std::atomic<bool> done{false};
    std::atomic<size_t> progress{0};
    std::thread client([&] {
        got = HttpGet(http->ListenPort(), "share/clip.mp4", head.size() + size, &progress);
        done = true;
    });
    // The present blocks come at once, while the seed is silent.
    const size_t first = head.size() + static_cast<size_t>(have) * kShareTestBlock;
    for (int i = 0; i < 20000 && progress < first && !done; ++i) {
        m_world.Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(progress.load(), first);
    // The rest once the seed is back (after the stall rule).
    m_world.Block("seed", false);
    for (int i = 0; i < 20000 && !done; ++i) {
        m_world.Pump();
        if (i % 5 == 4)
            m_world.Tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    client.join();
    ASSERT_GE(have, 3);
    EXPECT_EQ(got.substr(0, head.size()), head);
    EXPECT_TRUE(got.substr(head.size()) == data) << got.size() << " of " << head.size() + size
                                                 << " state " << d->share->EntryState(d->Priv(obj));
    d->share->OnRequest(d->Priv(obj), QV_SHARE_CLOSE, nullptr, 0, 1);
    d->Serve();
    d->http = nullptr;
    http->Release();
}

} // namespace
