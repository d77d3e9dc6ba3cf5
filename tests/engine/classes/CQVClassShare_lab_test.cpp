// A swarm across the network lab: product engines logged into the login
// server on s1, the seed on the public segment (s2), the downloaders
// "alice" on a1 behind r1, "bob" on b1 behind r2 and "carol" on s3. "own"
// on s4 owns the group "room"; the seed and the downloaders join it through
// their peer object of the owner. Each opens the Share object
// "film" in the group: the seed on its 16 MiB file, the downloaders with
// its size and digest in 64 KiB blocks. Every downloader ends with the
// seed's SHA-256 at its path, its .qvshs renamed into place and its .qvshi
// gone, and some downloader received bytes from another. bob's engine is
// stopped midway and started again: it resumes from its block-state file
// and completes. alice also serves the file on 127.0.0.1 in her host
// through the local HTTP server: a GET sent while her download runs gets
// the bytes present, the seed's bytes.
#include "QVStackLabKit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "CQVClassGroup.h"
#include "CQVClassPeer.h"
#include "CQVClassShare.h"
#include "CQVExtHttp.h"
#include "CQVNode.h"
#include "CQVSandbox.h"
#include "QVLoginLab.h"
#include "QVRecordingClass.h"
#include "QVTestWait.h"
#include "QVTimerEnv.h"
#include "qvUtil.h"

namespace {

using stacklab::HostThread;

constexpr uint32_t kShareWaitMs = 300000; // sanitizer builds: about 100 kB/s per peer
constexpr uint32_t kFileSize = 16u << 20;
constexpr uint32_t kBlock = 64u << 10;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv(256));

// A product engine on a lab host, logged into the server on s1.
struct Engine {
    std::string name;
    HostThread host;
    QVRecordingHost log;
    CQVNode* node = nullptr;
    CQVClassShare* share = nullptr;
    CQVExtHttp* http = nullptr; // alice's local HTTP server
    uint32_t server = 0, room = 0, film = 0;

    Engine(const QVLab& lab, std::string self, const std::string& labHost)
        : name(std::move(self)), host(lab, labHost)
    {
    }
    ~Engine()
    {
        if (node)
            host.Run([this] { node->Release(); });
        if (share)
            share->Release();
        if (http)
            http->Release();
    }
    // withHttp: a local HTTP server on 127.0.0.1 in the host, attached as
    // the node's Http extension.
    bool Start(const std::string& bindAddr, bool withHttp = false)
    {
        bool ok = false;
        host.Run([&] {
            node = static_cast<CQVNode*>(qvNodeCreate());
            if (!node || node->SetAddr(bindAddr.c_str()) != 1)
                return;
            share = new CQVClassShare();
            if (node->ClassAttach(share, QV_CLASS_Share, 4) != 1)
                return;
            if (withHttp) {
                http = new CQVExtHttp();
                if (node->ExtAttach(http, QV_EXT_Http, 32767) != 1)
                    return;
            }
            QVNodeOption option;
            snprintf(option.selfName, sizeof(option.selfName), "%s", name.c_str());
            option.maxPeer = 32;
            option.maxObject = 64;
            option.option = 0x01; // automatic relogin
            if (node->Initialize(nullptr, &log, &option) != 1)
                return;
            if (http) {
                QVNetAddr addr{};
                addr.ip[12] = 127;
                addr.ip[15] = 1;
                if (http->OnCtrl(nullptr, 0, &addr, sizeof(addr), nullptr, nullptr) != 1)
                    return;
            }
            server = node->ObjectAdd("server", QV_CLASS_Peer, 0, 0x02);
            ok = server &&
                node->ObjectRequest(server, 37, "(Addr){203.0.113.10:5000}(Proxy){}", 0, 0) == 0;
        });
        return ok;
    }
    int Login(const std::string& pass, uint32_t handle)
    {
        return node->ObjectRequest(server, 32, loginlab::LoginText(name, pass).c_str(), 0, handle);
    }
    std::vector<std::string> Events(uint32_t object, uint32_t method)
    {
        std::vector<std::string> out;
        for (const QVRecordingHost::Item& i : log.Items())
            if (!i.reply && i.object == object && i.code == method)
                out.push_back(i.text);
        return out;
    }
};

std::string Pass(const std::string& user)
{
    return user + "-Pass-25";
}

std::string RandomBytes(size_t size, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(gen());
    return out;
}

std::string DigestText(const std::string& data)
{
    uint8_t digest[32];
    qvSHA256(data.data(), static_cast<uint32_t>(data.size()), digest, 32);
    char text[64];
    qvBase64Encode32(digest, text, sizeof(text));
    return text;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool Exists(const std::string& path)
{
    struct stat st { };
    return stat(path.c_str(), &st) == 0;
}

// The value of "(key){n}" in text, 0 when absent.
uint64_t ValueOf(const std::string& text, const std::string& key)
{
    const size_t at = text.find("(" + key + "){");
    return at == std::string::npos ? 0 : strtoull(text.c_str() + at + key.size() + 3, nullptr, 10);
}

TEST(CQVClassShareLab, ThreeDownloadersBehindBothRoutersFetchTheSeedsFileFromTheSwarm)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    QVLab lab({"--servers", "4"});
    ASSERT_TRUE(lab.IsUp());
    loginlab::Server server(lab);
    ASSERT_TRUE(server.HostOk());

    const std::vector<std::string> users = {"own", "seed", "alice", "bob", "carol"};
    std::vector<std::pair<std::string, std::string>> accounts;
    for (const std::string& u : users)
        accounts.emplace_back(u, Pass(u));
    std::string error;
    ASSERT_EQ(server.Start(accounts, &error), 1) << error;

    // Each engine's files in its own folder under the sandbox root.
    char root[1024];
    ASSERT_EQ(qvSandboxGetRoot(root, sizeof(root)), 1);
    const std::string base = std::string(root) + "/sharelab";
    mkdir(base.c_str(), 0700);
    const std::string data = RandomBytes(kFileSize, 25);
    const std::string digest = DigestText(data);

    struct Place {
        const char* labHost;
        const char* bind;
    };
    const std::map<std::string, Place> places = {
        {"own", {"s4", "203.0.113.40:6004"}},   {"seed", {"s2", "203.0.113.20:6000"}},
        {"alice", {"a1", "10.0.1.11:6001"}},    {"bob", {"b1", "10.0.2.11:6002"}},
        {"carol", {"s3", "203.0.113.30:6003"}},
    };
    std::map<std::string, std::unique_ptr<Engine>> engines;
    std::map<std::string, std::string> paths;
    for (const std::string& u : users) {
        const std::string dir = base + "/" + u;
        mkdir(dir.c_str(), 0700);
        paths[u] = dir + "/film.bin";
        for (const char* ext : {"", ".qvshs", ".qvshi"})
            unlink((paths[u] + ext).c_str());
        engines[u] = std::make_unique<Engine>(lab, u, places.at(u).labHost);
        ASSERT_TRUE(engines[u]->host.Ok()) << u;
        ASSERT_TRUE(engines[u]->Start(places.at(u).bind, u == "alice")) << u;
    }
    std::ofstream(paths["seed"], std::ios::binary) << data;

    uint32_t handle = 100;
    auto login = [&](const std::string& u) {
        Engine& e = *engines[u];
        QVRecordingHost::Item r;
        ASSERT_EQ(e.Login(Pass(u), ++handle), -1) << u;
        ASSERT_TRUE(qvTestWaitUntil([&] { return e.log.Reply(handle, &r); }, kShareWaitMs)) << u;
        ASSERT_EQ(r.error, 0) << u << ": " << r.text;
    };
    for (const std::string& u : users)
        ASSERT_NO_FATAL_FAILURE(login(u));

    // The group is owned by "own" (an owner is no member of its group); the
    // seed and the downloaders join it through their peer object of the
    // owner (found through the login server) and open the file in it: the
    // seed on its file, the downloaders by its size and digest.
    Engine& own = *engines["own"];
    own.room = own.node->ObjectAdd("room", QV_CLASS_Group, 0, 0x04 | 0x02 | 0x01);
    ASSERT_NE(own.room, 0u);
    Engine& seed = *engines["seed"];
    auto join = [&](Engine& e) {
        const uint32_t ownPeer = e.node->ObjectAdd("own", QV_CLASS_Peer, 0, 0);
        e.room = ownPeer ? e.node->ObjectAdd("room", QV_CLASS_Group, ownPeer, 0x02 | 0x01) : 0;
        e.film = e.room ? e.node->ObjectAdd("film", QV_CLASS_Share, e.room, 0) : 0;
        return e.film != 0;
    };
    ASSERT_TRUE(join(seed));
    const std::string seedOpen = "(Path){" + paths["seed"] +
        "}(HttpURL){}(Hash){}(FileSize){0}(BlockSize){65536}(TimerVal){0}";
    ASSERT_EQ(seed.node->ObjectRequest(seed.film, QV_SHARE_OPEN, seedOpen.c_str(), 0, 0), 0);
    ASSERT_TRUE(qvTestWaitUntil(
        [&] {
            for (const auto& t : seed.Events(seed.film, QV_SHARE_INFO))
                if (t.find("(IsSeed){1}") != std::string::npos)
                    return true;
            return false;
        },
        kShareWaitMs))
        << "the seed's digest";

    const std::vector<std::string> downloaders = {"alice", "bob", "carol"};
    auto openDownload = [&](const std::string& u) {
        Engine& e = *engines[u];
        ASSERT_TRUE(join(e)) << u;
        const std::string url = u == "alice" ? "s/film.bin" : "";
        const std::string open = "(Path){" + paths[u] + "}(HttpURL){" + url + "}(Hash){" + digest +
            "}(FileSize){" + std::to_string(kFileSize) + "}(BlockSize){" + std::to_string(kBlock) +
            "}(TimerVal){0}";
        ASSERT_EQ(e.node->ObjectRequest(e.film, QV_SHARE_OPEN, open.c_str(), 0, 0), 0) << u;
    };
    for (const std::string& u : downloaders)
        ASSERT_NO_FATAL_FAILURE(openDownload(u));

    // A GET of alice's URL on 127.0.0.1 in her host while her download
    // runs: the body holds the bytes present, read for at most 20 s.
    bool getWhileRunning = false;
    std::string got;
    std::thread client([&] {
        const int sock = lab.Socket("a1", AF_INET, SOCK_STREAM);
        if (sock < 0)
            return;
        timeval tv{20, 0};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(engines["alice"]->http->ListenPort());
        if (connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
            getWhileRunning = Exists(paths["alice"] + ".qvshi");
            const char req[] = "GET /s/film.bin HTTP/1.1\r\n\r\n";
            send(sock, req, sizeof(req) - 1, MSG_NOSIGNAL);
            std::vector<char> buf(65536);
            for (ssize_t n; (n = recv(sock, buf.data(), buf.size(), 0)) > 0;) {
                got.append(buf.data(), static_cast<size_t>(n));
                const size_t head = got.find("\r\n\r\n");
                if (head != std::string::npos && got.size() - head - 4 >= kFileSize)
                    break;
            }
        }
        close(sock);
    });

    // bob's engine goes away once he holds 2 MiB, and a new one starts in
    // its place: its open resumes from the block-state file, so its first
    // info event shows at least what the old engine had saved.
    auto restartBob = [&] {
        uint64_t before = 0;
        ASSERT_TRUE(qvTestWaitUntil(
            [&] {
                for (const auto& t : engines["bob"]->Events(engines["bob"]->film, QV_SHARE_STATUS))
                    before = std::max(before, ValueOf(t, "CurSize"));
                return before >= (2u << 20);
            },
            kShareWaitMs));
        ASSERT_TRUE(Exists(paths["bob"] + ".qvshi")) << "bob finished before his restart";
        engines["bob"].reset();
        engines["bob"] = std::make_unique<Engine>(lab, "bob", places.at("bob").labHost);
        ASSERT_TRUE(engines["bob"]->host.Ok());
        ASSERT_TRUE(engines["bob"]->Start(places.at("bob").bind));
        ASSERT_NO_FATAL_FAILURE(login("bob"));
        ASSERT_NO_FATAL_FAILURE(openDownload("bob"));
        std::string info;
        ASSERT_TRUE(qvTestWaitUntil(
            [&] {
                const auto infos = engines["bob"]->Events(engines["bob"]->film, QV_SHARE_INFO);
                info = infos.empty() ? "" : infos.front();
                return !infos.empty();
            },
            kShareWaitMs));
        EXPECT_GE(ValueOf(info, "CurSize"), before) << info;
    };
    restartBob();
    if (HasFatalFailure()) {
        client.join();
        return;
    }

    // While the files travel, each downloader's bytes received per peer,
    // from its peer status events (asked for now and then).
    std::map<std::string, std::map<std::string, uint64_t>> received;
    auto look = [&] {
        for (const std::string& u : downloaders) {
            Engine& e = *engines[u];
            for (const std::string& other : users)
                if (other != u && other != "own") {
                    const std::string req = "(Peer){" + other + "}(Index){0}";
                    e.node->ObjectRequest(e.film, QV_SHARE_PEER, req.c_str(), 0, 0);
                }
            for (const auto& t : e.Events(e.film, QV_SHARE_PEER))
                for (const std::string& other : users)
                    if (t.rfind("(Peer){" + other + "}", 0) == 0)
                        received[u][other] = std::max(received[u][other], ValueOf(t, "RecvBytes"));
        }
    };
    auto finished = [&](const std::string& u) {
        return Exists(paths[u]) && !Exists(paths[u] + ".qvshs") && !Exists(paths[u] + ".qvshi");
    };
    const bool all = qvTestWaitUntil(
        [&] {
            look();
            for (const std::string& u : downloaders)
                if (!finished(u))
                    return false;
            return true;
        },
        kShareWaitMs);
    look();
    // The downloaders trade among themselves: at least one of them has
    // bytes from another downloader. Each need not have more than one
    // source: the fastest one (carol, beside the seed on the public
    // segment) may find nothing at the others that it lacks.
    size_t traded = 0;
    std::string from;
    for (const std::string& u : downloaders) {
        std::string status;
        for (const auto& t : engines[u]->Events(engines[u]->film, QV_SHARE_STATUS))
            status = t;
        EXPECT_TRUE(finished(u)) << u << " last status: " << status;
        EXPECT_EQ(DigestText(ReadFile(paths[u])), digest) << u;
        from += u + " from:";
        for (const auto& [peer, bytes] : received[u]) {
            if (peer != "seed" && bytes > 0)
                ++traded;
            from += " " + peer + "=" + std::to_string(bytes);
        }
        from += "; ";
    }
    EXPECT_GT(traded, 0u) << "no downloader received from another: " << from;
    EXPECT_TRUE(all);
    if (!all) {
        // What the seed and the groups saw, for the failure's reader.
        for (const std::string& other : downloaders) {
            const std::string req = "(Peer){" + other + "}(Index){0}";
            EXPECT_EQ(seed.node->ObjectRequest(seed.film, QV_SHARE_PEER, req.c_str(), 0, 0), 0)
                << "seed's record of " << other;
        }
        for (const std::string& u : users) {
            if (u == "own")
                continue;
            std::string seen;
            for (const auto& t : engines[u]->Events(engines[u]->room, QV_GEV_MEMBERS))
                seen += "[" + t + "]";
            for (const auto& t : engines[u]->Events(engines[u]->film, QV_SHARE_PEER))
                seen += "{" + t.substr(0, 80) + "}";
            ADD_FAILURE() << u << " saw: " << seen;
        }
    }

    client.join();
    EXPECT_TRUE(getWhileRunning);
    const size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << got.size() << " bytes";
    EXPECT_EQ(got.substr(0, head),
              "HTTP/1.1 200 OK\r\nServer:qvATX 1.0\r\nCache-Control:no-cache\r\n"
              "Content-Type:application/octet-stream\r\nContent-Length:" +
                  std::to_string(kFileSize));
    const std::string body = got.substr(head + 4);
    EXPECT_GT(body.size(), 0u);
    EXPECT_TRUE(body == data.substr(0, body.size())) << body.size() << " body bytes";

    for (const std::string& u : users)
        engines[u].reset();
    server.Stop();
    for (const std::string& u : users) {
        for (const char* ext : {"", ".qvshs", ".qvshi"})
            unlink((paths[u] + ext).c_str());
        rmdir((base + "/" + u).c_str());
    }
    rmdir(base.c_str());
}

} // namespace
