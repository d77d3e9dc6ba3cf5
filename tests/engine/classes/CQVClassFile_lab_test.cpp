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

#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "CQVSandbox.h"
#include "QVFileEngine.h"
#include "QVTestWait.h"
#include "QVTimerEnv.h"
#include "qvUtil.h"

namespace {

using namespace qvfile;
using stacklab::HostThread;
using Host = QVFileHost;

// Generous: sanitizer builds on a shared machine, a lossy path.
constexpr uint32_t kFileWaitMs = 150000;
constexpr uint32_t kTenMiB = 10 * 1024 * 1024;
const char* const kFileAlicePass = "alice-Pass-4711";
const char* const kFileBobPass = "bob-Pass-0815";

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv);

std::string Sha256(const Bytes& bytes)
{
    char hex[65];
    return qvSHA256Text(bytes.data(), static_cast<uint32_t>(bytes.size()), hex, sizeof(hex)) == 1
        ? hex
        : "";
}

// A product client node in a lab host with the server's peer object; its
// host answers events 32 and 33 of its file objects later (Answer).
struct Engine : QVFileEngine {
    HostThread lab;
    uint32_t server = 0;

    Engine(const QVLab& l, const std::string& hostName, std::string selfName)
        : QVFileEngine(std::move(selfName)), lab(l, hostName)
    {
    }
    ~Engine()
    {
        if (node)
            lab.Run([this] { node->Release(); });
        node = nullptr;
    }
    bool Start(const char* bindAddr)
    {
        bool ok = false;
        lab.Run([&] {
            if (!MakeNode(bindAddr))
                return;
            QVNodeOption option;
            option.maxPeer = 16;
            option.maxObject = 64;
            option.option = 0x01; // automatic relogin
            if (!Initialize(option))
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
        if (!qvTestWaitUntil([&] { return host.Reply(server, handle, &r); }, kFileWaitMs))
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
};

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
        ASSERT_EQ(m_server->Start({{"alice", kFileAlicePass}, {"bob", kFileBobPass}}, &error), 1)
            << error;
        alice = std::make_unique<Engine>(*m_lab, "a1", "alice");
        bob = std::make_unique<Engine>(*m_lab, "b1", "bob");
        ASSERT_TRUE(alice->Start("10.0.1.11:6001"));
        ASSERT_TRUE(bob->Start("10.0.2.11:6002"));
        ASSERT_EQ(alice->Login(kFileAlicePass, 1), 0);
        ASSERT_EQ(bob->Login(kFileBobPass, 1), 0);
        // Each one's peer object of the other, confirmed by the server.
        bobAlice = bob->Add("alice", QV_CLASS_Peer, 0, 0);
        aliceBob = alice->Add("bob", QV_CLASS_Peer, 0, 0);
        ASSERT_TRUE(aliceBob && bobAlice);
        ASSERT_TRUE(qvTestWaitUntil([&] { return alice->PeerStatus(aliceBob) >= QV_PEER_AUTH; },
                                    kFileWaitMs));
        ASSERT_TRUE(qvTestWaitUntil([&] { return bob->PeerStatus(bobAlice) >= QV_PEER_AUTH; },
                                    kFileWaitMs));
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
    int Ask(Engine& n, uint32_t object, uint32_t method, const std::string& text, uint32_t handle)
    {
        return n.AskUntilSent(object, method, text, handle, kFileWaitMs, 50);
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
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return !bob->host.Events(b, QV_FEV_PUT).empty(); }, kFileWaitMs));
    EXPECT_EQ(bob->host.Events(b, QV_FEV_PUT)[0].text,
              "(PeerPath){ten.bin}(Offset){0}(Size){" + std::to_string(kTenMiB) + "}");
    ASSERT_EQ(bob->Answer(b, QV_FEV_PUT, 0, Path("got-ten.bin")), 0);
    ASSERT_TRUE(qvTestWaitUntil([&] { return !alice->host.FinalStatus(a).empty(); }, kFileWaitMs));
    ASSERT_TRUE(qvTestWaitUntil([&] { return !bob->host.FinalStatus(b).empty(); }, kFileWaitMs));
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
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return !bob->host.Events(b, QV_FEV_PUT).empty(); }, kFileWaitMs));
    ASSERT_EQ(bob->Answer(b, QV_FEV_PUT, 13, ""), 0);
    Host::Item reply{};
    ASSERT_TRUE(qvTestWaitUntil([&] { return alice->host.Reply(a, 20, &reply); }, kFileWaitMs));
    EXPECT_EQ(reply.error, 13);

    // The refused session may have left final statuses of its own.
    const size_t aStart = alice->host.Events(a, QV_FEV_STATUS).size();
    const size_t bStart = bob->host.Events(b, QV_FEV_STATUS).size();
    ASSERT_EQ(alice->Request(a, QV_FREQ_PUT, Req(Path("big.bin"), "", 0, 0), 21), QV_ERR_LATER);
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return bob->host.Events(b, QV_FEV_PUT).size() == 2; }, kFileWaitMs));
    ASSERT_EQ(bob->Answer(b, QV_FEV_PUT, 0, target), 0);
    ASSERT_TRUE(qvTestWaitUntil(
        [&] {
            struct stat st;
            return stat(target.c_str(), &st) == 0 && st.st_size >= kTenMiB / 2;
        },
        kFileWaitMs));
    EXPECT_EQ(alice->Request(a, QV_FREQ_CANCEL, ""), QV_OK);
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return !bob->host.TransferEnd(b, bStart).empty(); }, kFileWaitMs));
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return !alice->host.TransferEnd(a, aStart).empty(); }, kFileWaitMs));
    const uint32_t have = Field(bob->host.TransferEnd(b, bStart), "CurSize");
    ASSERT_LT(have, kTenMiB);
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return !bob->host.Events(b, QV_FEV_CANCEL).empty(); }, kFileWaitMs));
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
        qvTestWaitUntil([&] { return !alice->host.Events(a, QV_FEV_GET).empty(); }, kFileWaitMs));
    EXPECT_EQ(alice->host.Events(a, QV_FEV_GET)[0].text,
              "(PeerPath){big}(Offset){" + std::to_string(have) + "}(Size){0}");
    ASSERT_EQ(alice->Answer(a, QV_FEV_GET, 0, Path("big.bin")), 0);
    ASSERT_TRUE(
        qvTestWaitUntil([&] { return !bob->host.FinalStatus(b, bNow).empty(); }, kFileWaitMs));
    EXPECT_EQ(Field(bob->host.FinalStatus(b, bNow), "CurSize"), kTenMiB - have);
    EXPECT_EQ(Sha256(ReadFile(target)), Sha256(data));
}

// Two puts to bob at once share alice's pacing record and both complete:
// while the first of them to finish was still running, the other one
// moved too (its status at bob showed bytes before the first ended), as
// turns in one pacing record give; one after the other would show none.
TEST_F(FileLab, TwoPutsToBobAtOnceBothComplete)
{
    uint32_t a[2] = {}, b[2] = {};
    ASSERT_TRUE(Pair("x", &a[0], &b[0]));
    ASSERT_TRUE(Pair("y", &a[1], &b[1]));
    // The first is long enough for the other to be seen moving at a status
    // tick (once a second) before it ends, also on a slow machine.
    const Bytes data[2] = {Pattern(6 * 1024 * 1024, 5), Pattern(2 * 1024 * 1024 + 99, 6)};
    const std::string names[2] = {"x", "y"};
    for (int i = 0; i < 2; i++) {
        WriteFile(Path(names[i] + ".bin"), data[i]);
        ASSERT_EQ(Ask(*alice, a[i], QV_FREQ_PUT, Req(Path(names[i] + ".bin"), "", 0, 0), 30 + i),
                  QV_ERR_LATER);
    }
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(qvTestWaitUntil([&] { return !bob->host.Events(b[i], QV_FEV_PUT).empty(); },
                                    kFileWaitMs));
        ASSERT_EQ(bob->Answer(b[i], QV_FEV_PUT, 0, Path("got-" + names[i] + ".bin")), 0);
    }
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(names[i]);
        ASSERT_TRUE(
            qvTestWaitUntil([&] { return !bob->host.FinalStatus(b[i]).empty(); }, kFileWaitMs));
        ASSERT_TRUE(
            qvTestWaitUntil([&] { return !alice->host.FinalStatus(a[i]).empty(); }, kFileWaitMs));
        EXPECT_EQ(Field(alice->host.FinalStatus(a[i]), "CurSize"), data[i].size());
        EXPECT_EQ(Sha256(ReadFile(Path("got-" + names[i] + ".bin"))), Sha256(data[i]));
    }
    // bob's status events of both in the order they came: the bytes the
    // other one had when the first final status (Status 3) came.
    uint32_t otherHad = 0;
    bool ended = false;
    uint32_t last[2] = {};
    for (const Host::Item& e : bob->host.EventsOfCode(QV_FEV_STATUS)) {
        const int i = e.object == b[0] ? 0 : e.object == b[1] ? 1 : -1;
        if (i < 0)
            continue;
        if (e.text.find("(Status){3}") != std::string::npos) {
            otherHad = last[1 - i];
            ended = true;
            break;
        }
        last[i] = Field(e.text, "CurSize");
    }
    ASSERT_TRUE(ended);
    EXPECT_GT(otherHad, 0u) << "the second put moved only after the first had ended";
}

} // namespace
