// File transfers across the lab between engines logged into the login
// server: the server on the public segment (s1), alice on a1 behind r1 and
// bob on b1 behind r2, alice's path with 2% loss. Each has the File class
// and the file extension and a peer object of the other, confirmed by the
// server. alice puts a 10 MiB file to bob: bob's host gets event 32 with
// PeerPath, Offset and Size and answers with a sandbox path; both hosts see
// status events with Speed; the copy has the original's SHA-256. A refusal
// with 13 is the putter's reply; a put cancelled half-way gives bob event
// 35, and a get from the offset he has completes the file; two puts to bob
// at once both complete.
//
// Threads: nodes are made and objects added on threads inside the lab
// hosts (sockets keep their namespace); the test thread makes requests
// through IQVNode (node lock taken inside); host callbacks only record; the
// probe class runs the test's closures under the node lock.
#include "QVLoginLab.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "CQVClassFile.h"
#include "CQVClassPeer.h"
#include "CQVExtFile.h"
#include "CQVNode.h"
#include "CQVSandbox.h"
#include "IQVNodeProc.h"
#include "QVRecordingClass.h"
#include "QVTestWait.h"
#include "qvDebug.h"
#include "qvTimer.h"
#include "qvUtil.h"

namespace {

using stacklab::HostThread;

// Generous: sanitizer builds on a shared machine, a lossy path.
constexpr uint32_t kWaitMs = 150000;
constexpr uint32_t kTenMiB = 10 * 1024 * 1024;
const char* const kAlicePass = "alice-Pass-4711";
const char* const kBobPass = "bob-Pass-0815";

struct Env : ::testing::Environment {
    void SetUp() override
    {
        qvDebugSet(getenv("QV_DEBUG") != nullptr ? 1 : 0);
        ASSERT_EQ(qvTimerInit(128), 1);
    }
    void TearDown() override
    {
        qvTimerClean();
        qvDebugSet(1);
    }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

using Bytes = std::vector<uint8_t>;

Bytes Pattern(uint32_t size, uint32_t seed)
{
    Bytes b(size);
    uint32_t x = seed;
    for (uint32_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::string Sha256(const Bytes& bytes)
{
    uint8_t digest[32] = {};
    if (qvSHA256(bytes.data(), static_cast<uint32_t>(bytes.size()), digest, sizeof(digest)) != 1)
        return "";
    std::string hex;
    char two[3];
    for (uint8_t d : digest) {
        snprintf(two, sizeof(two), "%02x", d);
        hex += two;
    }
    return hex;
}

// The host side of one engine: records events and replies. Events 32 and
// 33 of file objects are answered later (Engine::Answer); all else at once.
class Host final : public IQVNodeProc {
public:
    struct Item {
        uint32_t object, code, handle;
        int32_t error;
        std::string text;
    };
    void AddFileObject(uint32_t object)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_files.insert(object);
    }
    int OnReply(uint32_t object, int32_t error, const void* data, uint32_t size,
                uint32_t param) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_replies.push_back({object, 0, param, error, Text(data, size)});
        return 0;
    }
    int OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                     uint32_t handle, uint32_t) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_events.push_back({object, method, handle, 0, Text(data, size)});
        const bool ask = method == QV_FEV_PUT || method == QV_FEV_GET;
        return ask && m_files.count(object) ? -1 : 0;
    }
    std::vector<Item> Events(uint32_t object, uint32_t code)
    {
        std::lock_guard<std::mutex> g(m_lock);
        std::vector<Item> out;
        for (const Item& e : m_events)
            if (e.object == object && e.code == code)
                out.push_back(e);
        return out;
    }
    bool Reply(uint32_t object, uint32_t handle, Item* out)
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (const Item& r : m_replies)
            if (r.object == object && r.handle == handle) {
                *out = r;
                return true;
            }
        return false;
    }
    // The last final status (Status 3) of an object after the first
    // `after` status events, "" while none.
    std::string FinalStatus(uint32_t object, size_t after = 0)
    {
        auto all = Events(object, QV_FEV_STATUS);
        for (size_t i = all.size(); i > after; i--)
            if (all[i - 1].text.find("(Status){3}") != std::string::npos)
                return all[i - 1].text;
        return "";
    }
    // The final status of the first session after the first `after` status
    // events that started (its start report has Status 1, later ones 2), ""
    // while none: a refused session's late final status is never taken for
    // it.
    std::string TransferEnd(uint32_t object, size_t after)
    {
        auto all = Events(object, QV_FEV_STATUS);
        bool running = false;
        for (size_t i = after; i < all.size(); i++) {
            running = running || all[i].text.find("(Status){1}") != std::string::npos ||
                all[i].text.find("(Status){2}") != std::string::npos;
            if (running && all[i].text.find("(Status){3}") != std::string::npos)
                return all[i].text;
        }
        return "";
    }

private:
    static std::string Text(const void* data, uint32_t size)
    {
        if (!data)
            return "";
        return size ? std::string(static_cast<const char*>(data), size)
                    : std::string(static_cast<const char*>(data));
    }
    std::mutex m_lock;
    std::set<uint32_t> m_files;
    std::vector<Item> m_events, m_replies;
};

// A product client node in a lab host with the File class, the file
// extension, the server's peer object and a probe class at the Data index
// that runs closures on the dispatch thread under the node lock (its class
// timer, once a second).
struct Engine {
    std::string name;
    HostThread lab;
    Host host;
    CQVClassFile file;
    CQVExtFile* ext = new CQVExtFile;
    QVCallLog calls;
    QVRecordingClass probe{"Probe", "p", &calls};
    CQVNode* node = nullptr;
    uint32_t server = 0;

    Engine(const QVLab& l, const std::string& hostName, std::string selfName)
        : name(std::move(selfName)), lab(l, hostName)
    {
        probe.onTimer = [this](uint32_t) { RunQueued(); };
    }
    ~Engine()
    {
        if (node)
            lab.Run([this] { node->Release(); });
        ext->Release();
    }
    bool Start(const char* bindAddr)
    {
        bool ok = false;
        lab.Run([&] {
            node = static_cast<CQVNode*>(qvNodeCreate());
            if (!node || node->ClassAttach(&file, QV_CLASS_File, 8) != 1 ||
                node->ClassAttach(&probe, QV_CLASS_Data, 4) != 1 ||
                node->ExtAttach(ext, 0, 1) != 1 || node->SetAddr(bindAddr) != 1 ||
                node->ClassProc()->SetTimer(QV_CLASS_Data, 1) != 1)
                return;
            QVNodeOption option;
            snprintf(option.selfName, sizeof(option.selfName), "%s", name.c_str());
            option.maxPeer = 16;
            option.maxObject = 64;
            option.option = 0x01; // automatic relogin
            if (node->Initialize(nullptr, &host, &option) != 1)
                return;
            server = node->ObjectAdd("server", QV_CLASS_Peer, 0, 0x02);
            const std::string addr = std::string("(Addr){") + loginlab::kServerAddr + "}(Proxy){}";
            ok = server && node->ObjectRequest(server, 37, addr.c_str(), 0, 0) == 0;
        });
        return ok;
    }
    // Logs in and waits for the server's answer: its error code.
    int32_t Login(const char* pass, uint32_t handle)
    {
        if (node->ObjectRequest(server, 32, loginlab::LoginText(name, pass).c_str(), 0, handle) !=
            -1)
            return -1000;
        Host::Item r{};
        if (!qvTestWaitUntil([&] { return host.Reply(server, handle, &r); }, kWaitMs))
            return -1001;
        return r.error;
    }
    uint32_t Add(const char* objectName, uint32_t cls, uint32_t peer, uint32_t flag)
    {
        uint32_t object = 0;
        lab.Run([&] { object = node->ObjectAdd(objectName, cls, peer, flag); });
        if (object && cls == QV_CLASS_File)
            host.AddFileObject(object);
        return object;
    }
    // The status of a peer object, read under the node lock.
    uint32_t PeerStatus(uint32_t object)
    {
        uint32_t status = 0;
        Locked([&] {
            auto* peer = static_cast<CQVClassPeer*>(node->PeerClass());
            uint32_t entry = 0;
            if (node->ObjectGetPrivate(object, &entry) == 1)
                status = peer->StatusOf(entry);
        });
        return status;
    }
    int Request(uint32_t object, uint32_t method, const std::string& text, uint32_t handle = 0)
    {
        return node->ObjectRequest(object, method, text.c_str(), 0, handle);
    }
    // Answers the newest event 32 or 33 of an object.
    int Answer(uint32_t object, uint32_t code, int32_t error, const std::string& path)
    {
        auto asks = host.Events(object, code);
        if (asks.empty())
            return -100;
        const std::string text = "(Path){" + path + "}(TimerVal){1}";
        return node->ObjectExtReply(object, error, text.c_str(), 0, asks.back().handle);
    }
    // Runs fn under the node lock at the probe's next second; false when it
    // did not run in time (it then never runs).
    bool Locked(const std::function<void()>& fn, int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> g(m_lock);
        m_fn = fn;
        m_ran = false;
        if (m_done.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_ran; }))
            return true;
        m_fn = nullptr;
        return false;
    }

private:
    void RunQueued()
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_fn)
            return;
        m_fn();
        m_fn = nullptr;
        m_ran = true;
        m_done.notify_all();
    }
    std::mutex m_lock;
    std::condition_variable m_done;
    std::function<void()> m_fn;
    bool m_ran = false;
};

std::string Req(const std::string& path, const std::string& peerPath, uint32_t offset,
                uint32_t size)
{
    return "(Path){" + path + "}(PeerPath){" + peerPath + "}(TimerVal){1}(Offset){" +
        std::to_string(offset) + "}(Size){" + std::to_string(size) + "}";
}

uint32_t Field(const std::string& status, const char* key)
{
    const std::string open = std::string("(") + key + "){";
    const size_t at = status.find(open);
    return at == std::string::npos ? 0
                                   : static_cast<uint32_t>(atol(status.c_str() + at + open.size()));
}

class FileLab : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!QVLab::Possible(&why))
            GTEST_SKIP() << why;
        m_lab = std::make_unique<QVLab>(std::vector<std::string>{});
        ASSERT_TRUE(m_lab->IsUp());
        m_server = std::make_unique<loginlab::Server>(*m_lab);
        ASSERT_TRUE(m_server->HostOk());
        std::string error;
        ASSERT_EQ(m_server->Start({{"alice", kAlicePass}, {"bob", kBobPass}}, &error), 1) << error;
        alice = std::make_unique<Engine>(*m_lab, "a1", "alice");
        bob = std::make_unique<Engine>(*m_lab, "b1", "bob");
        ASSERT_TRUE(alice->Start("10.0.1.11:6001"));
        ASSERT_TRUE(bob->Start("10.0.2.11:6002"));
        ASSERT_EQ(alice->Login(kAlicePass, 1), 0);
        ASSERT_EQ(bob->Login(kBobPass, 1), 0);
        // Each one's peer object of the other, confirmed by the server.
        bobAlice = bob->Add("alice", QV_CLASS_Peer, 0, 0);
        aliceBob = alice->Add("bob", QV_CLASS_Peer, 0, 0);
        ASSERT_TRUE(aliceBob && bobAlice);
        ASSERT_TRUE(
            qvTestWaitUntil([&] { return alice->PeerStatus(aliceBob) >= QV_PEER_AUTH; }, kWaitMs));
        ASSERT_TRUE(
            qvTestWaitUntil([&] { return bob->PeerStatus(bobAlice) >= QV_PEER_AUTH; }, kWaitMs));
        // 2% loss on alice's path from here on.
        ASSERT_EQ(m_lab->Command("impair", {"a1", "loss=2"}), 0);
        char root[512];
        ASSERT_EQ(qvSandboxGetRoot(root, sizeof(root)), 1);
        dir = std::string(root) + "/lab" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
    }
    void TearDown() override
    {
        alice.reset();
        bob.reset();
        m_server.reset();
        m_lab.reset();
        if (!dir.empty())
            for (const char* f : {"ten.bin", "got-ten.bin", "big.bin", "got-big.bin", "x.bin",
                                  "y.bin", "got-x.bin", "got-y.bin"})
                unlink(Path(f).c_str());
        rmdir(dir.c_str());
    }
    // A file object on both sides, each associated with the other peer,
    // bob's first (his node reports its objects only to synced peers).
    bool Pair(const char* name, uint32_t* a, uint32_t* b)
    {
        *b = bob->Add(name, QV_CLASS_File, bobAlice, 0);
        *a = alice->Add(name, QV_CLASS_File, aliceBob, 0);
        return *a && *b;
    }
    // A put or get, asked again (an object not yet synced with the peer
    // cannot send: refused) until it is on its way.
    int Ask(Engine& n, uint32_t object, uint32_t method, const std::string& text, uint32_t handle)
    {
        int r = 0;
        qvTestWaitUntil(
            [&] {
                r = n.Request(object, method, text, handle);
                if (r != QV_ERR_REFUSED)
                    return true;
                usleep(50000);
                return false;
            },
            kWaitMs);
        return r;
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }

    std::unique_ptr<QVLab> m_lab;
    std::unique_ptr<loginlab::Server> m_server;
    std::unique_ptr<Engine> alice, bob;
    uint32_t aliceBob = 0, bobAlice = 0;
    std::string dir;
};

TEST_F(FileLab, TenMiBPutAcrossRoutersWithLossArrivesWithTheSameHash)
{
    uint32_t a = 0, b = 0;
    ASSERT_TRUE(Pair("f", &a, &b));
    const Bytes data = Pattern(kTenMiB, 7);
    WriteFile(Path("ten.bin"), data);

    ASSERT_EQ(Ask(*alice, a, QV_FREQ_PUT, Req(Path("ten.bin"), "", 0, 0), 11), QV_ERR_LATER);
    ASSERT_TRUE(qvTestWaitUntil([&] { return !bob->host.Events(b, QV_FEV_PUT).empty(); }, kWaitMs));
    EXPECT_EQ(bob->host.Events(b, QV_FEV_PUT)[0].text,
              "(PeerPath){ten.bin}(Offset){0}(Size){" + std::to_string(kTenMiB) + "}");
    ASSERT_EQ(bob->Answer(b, QV_FEV_PUT, 0, Path("got-ten.bin")), 0);
    ASSERT_TRUE(qvTestWaitUntil([&] { return !alice->host.FinalStatus(a).empty(); }, kWaitMs));
    ASSERT_TRUE(qvTestWaitUntil([&] { return !bob->host.FinalStatus(b).empty(); }, kWaitMs));
    Host::Item reply{};
    ASSERT_TRUE(alice->host.Reply(a, 11, &reply));
    EXPECT_EQ(reply.error, 0);
    EXPECT_EQ(Field(alice->host.FinalStatus(a), "CurSize"), kTenMiB);
    EXPECT_EQ(Field(bob->host.FinalStatus(b), "CurSize"), kTenMiB);
    // Both sides reported a speed on the way.
    for (Engine* e : {alice.get(), bob.get()}) {
        SCOPED_TRACE(e->name);
        bool speed = false;
        for (const Host::Item& s : e->host.Events(e == alice.get() ? a : b, QV_FEV_STATUS)) {
            EXPECT_NE(s.text.find("(Speed){"), std::string::npos) << s.text;
            speed = speed || Field(s.text, "Speed") > 0;
        }
        EXPECT_TRUE(speed);
    }
    EXPECT_EQ(Sha256(ReadFile(Path("got-ten.bin"))), Sha256(data));
}

// bob refuses alice's first put with 13, her reply. Her next put is
// cancelled once bob has written part of it: bob's host hears event 35 and holds exactly that part;
// a get from that offset completes the file.
TEST_F(FileLab, CancelHalfWayThenResumeWithOffset)
{
    uint32_t a = 0, b = 0;
    ASSERT_TRUE(Pair("g", &a, &b));
    const Bytes data = Pattern(kTenMiB, 3);
    WriteFile(Path("big.bin"), data);
    const std::string target = Path("got-big.bin");
    // bob refusing with 13 is alice's reply.
    ASSERT_EQ(Ask(*alice, a, QV_FREQ_PUT, Req(Path("big.bin"), "", 0, 0), 20), QV_ERR_LATER);
    ASSERT_TRUE(qvTestWaitUntil([&] { return !bob->host.Events(b, QV_FEV_PUT).empty(); }, kWaitMs));
    ASSERT_EQ(bob->Answer(b, QV_FEV_PUT, 13, ""), 0);
    Host::Item reply{};
    ASSERT_TRUE(qvTestWaitUntil([&] { return alice->host.Reply(a, 20, &reply); }, kWaitMs));
    EXPECT_EQ(reply.error, 13);

    // The refused session may have left final statuses of its own.
    const size_t aStart = alice->host.Events(a, QV_FEV_STATUS).size();
    const size_t bStart = bob->host.Events(b, QV_FEV_STATUS).size();
    ASSERT_EQ(alice->Request(a, QV_FREQ_PUT, Req(Path("big.bin"), "", 0, 0), 21), QV_ERR_LATER);
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return bob->host.Events(b, QV_FEV_PUT).size() == 2; }, kWaitMs));
    ASSERT_EQ(bob->Answer(b, QV_FEV_PUT, 0, target), 0);
    ASSERT_TRUE(qvTestWaitUntil(
        [&] {
            struct stat st;
            return stat(target.c_str(), &st) == 0 && st.st_size >= kTenMiB / 2;
        },
        kWaitMs));
    EXPECT_EQ(alice->Request(a, QV_FREQ_CANCEL, ""), QV_OK);
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return !bob->host.TransferEnd(b, bStart).empty(); }, kWaitMs));
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return !alice->host.TransferEnd(a, aStart).empty(); }, kWaitMs));
    const uint32_t have = Field(bob->host.TransferEnd(b, bStart), "CurSize");
    ASSERT_LT(have, kTenMiB);
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return !bob->host.Events(b, QV_FEV_CANCEL).empty(); }, kWaitMs));
    {
        const Bytes got = ReadFile(target);
        size_t same = 0;
        while (same < got.size() && same < data.size() && got[same] == data[same])
            ++same;
        EXPECT_TRUE(got == Bytes(data.begin(), data.begin() + have))
            << "file " << got.size() << " bytes, CurSize " << have << ", first difference at "
            << same;
    }

    const size_t bNow = bob->host.Events(b, QV_FEV_STATUS).size();
    ASSERT_EQ(Ask(*bob, b, QV_FREQ_GET, Req(target, "big", have, 0), 22), QV_ERR_LATER);
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return !alice->host.Events(a, QV_FEV_GET).empty(); }, kWaitMs));
    EXPECT_EQ(alice->host.Events(a, QV_FEV_GET)[0].text,
              "(PeerPath){big}(Offset){" + std::to_string(have) + "}(Size){0}");
    ASSERT_EQ(alice->Answer(a, QV_FEV_GET, 0, Path("big.bin")), 0);
    ASSERT_TRUE(qvTestWaitUntil([&] { return !bob->host.FinalStatus(b, bNow).empty(); }, kWaitMs));
    EXPECT_EQ(Field(bob->host.FinalStatus(b, bNow), "CurSize"), kTenMiB - have);
    EXPECT_EQ(Sha256(ReadFile(target)), Sha256(data));
}

// Two puts to bob at once share alice's pacing record and both complete.
TEST_F(FileLab, TwoPutsToBobAtOnceBothComplete)
{
    uint32_t a[2] = {}, b[2] = {};
    ASSERT_TRUE(Pair("x", &a[0], &b[0]));
    ASSERT_TRUE(Pair("y", &a[1], &b[1]));
    const Bytes data[2] = {Pattern(3 * 1024 * 1024, 5), Pattern(2 * 1024 * 1024 + 99, 6)};
    const std::string names[2] = {"x", "y"};
    for (int i = 0; i < 2; i++) {
        WriteFile(Path(names[i] + ".bin"), data[i]);
        ASSERT_EQ(Ask(*alice, a[i], QV_FREQ_PUT, Req(Path(names[i] + ".bin"), "", 0, 0), 30 + i),
                  QV_ERR_LATER);
    }
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(
            qvTestWaitUntil([&] { return !bob->host.Events(b[i], QV_FEV_PUT).empty(); }, kWaitMs));
        ASSERT_EQ(bob->Answer(b[i], QV_FEV_PUT, 0, Path("got-" + names[i] + ".bin")), 0);
    }
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(names[i]);
        ASSERT_TRUE(qvTestWaitUntil([&] { return !bob->host.FinalStatus(b[i]).empty(); }, kWaitMs));
        ASSERT_TRUE(
            qvTestWaitUntil([&] { return !alice->host.FinalStatus(a[i]).empty(); }, kWaitMs));
        EXPECT_EQ(Field(alice->host.FinalStatus(a[i]), "CurSize"), data[i].size());
        EXPECT_EQ(Sha256(ReadFile(Path("got-" + names[i] + ".bin"))), Sha256(data[i]));
    }
}

} // namespace
