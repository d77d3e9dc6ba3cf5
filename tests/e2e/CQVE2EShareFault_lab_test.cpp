// A share through a lossy router, real engines (qvhost) logged into the
// login server on s1: "own" on s2 owns the group "room" (an owner is no
// member of its group); the seed on a1 and the downloader alice on a2 are
// behind r1, the downloaders bob on b1 and carol on b2 behind r2. Each
// member opens the Share object "film" in the group: the seed on its 8 MiB
// file, the downloaders by its size and digest in 64 KiB blocks. Once
// blocks flow, r1 holds its forwarded packets 20 ms, lets a quarter of them
// pass at once (they overtake the held ones) and drops 5 %, both ways,
// until the last downloader is done. Every copy equals the seed's file, no
// download failed its digest check on the way (a rework: a block written
// with wrong bytes), and every engine ends cleanly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QVE2EPair.h"

namespace {

using namespace e2e;

constexpr uint32_t kFileSize = 8u << 20;
constexpr uint32_t kBlockSize = 64u << 10;
// Sanitizer builds on a shared machine, every packet through r1 held.
constexpr uint32_t kShareMs = 480000;
constexpr const char* kShareClasses = "QV_CLASS_Share:4";
// r1's forwarded packets, both ways: held 20 ms, a quarter passed at once,
// 5 % dropped (seeded); the helper outlives the case's bounds.
const std::vector<std::string> kImpairment = {"r1",     "delay=20", "reorder=25",
                                              "loss=5", "seed=7",   "duration=900"};

const std::vector<std::string> kDownloaders = {"alice", "bob", "carol"};
const std::vector<std::string> kMembers = {"seed", "alice", "bob", "carol"};

struct Place {
    const char* node;
    const char* addr;
};
// Other ports for hosts of one LAN: the cone emulation keys on the port.
const std::map<std::string, Place> kPlaces = {
    {"own", {"s2", "203.0.113.20:6000"}}, {"seed", {"a1", "10.0.1.11:6001"}},
    {"alice", {"a2", "10.0.1.12:6002"}},  {"bob", {"b1", "10.0.2.11:6003"}},
    {"carol", {"b2", "10.0.2.12:6004"}},
};

// The number of "(key){n}" in text, 0 when absent.
uint64_t ValueOf(const std::string& text, const std::string& key)
{
    const size_t at = text.find("(" + key + "){");
    return at == std::string::npos ? 0 : strtoull(text.c_str() + at + key.size() + 3, nullptr, 10);
}

// The text of the page's last event `method` of "film", "" when none came.
std::string LastEvent(Page& page, uint32_t method)
{
    const std::string head = "OnExtRequest object=film method=" + std::to_string(method) + " ";
    const std::vector<Line> lines = page.Lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->text.rfind(head, 0) == 0)
            return it->text;
    return "";
}

bool Exists(const std::string& path)
{
    struct stat st { };
    return stat(path.c_str(), &st) == 0;
}

// Lines of the page's engine log (its standard error) that hold `what`.
size_t LogCount(const std::string& pageName, const std::string& what)
{
    std::ifstream in(TempDir() + "/page-" + pageName + "/err");
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find(what) != std::string::npos;
    return n;
}

class E2EShareFault : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!QVLab::Possible(&why))
            GTEST_SKIP() << why;
        lab = std::make_unique<QVLab>(std::vector<std::string>{
            "--nat1", "portrestricted", "--nat2", "restricted", "--hosts", "2", "--servers", "2"});
        ASSERT_TRUE(lab->IsUp());
        server = std::make_unique<LoginServer>(*lab);
        std::map<std::string, std::string> users;
        for (const auto& [name, place] : kPlaces)
            users[name] = pass[name] = NewPassword();
        ASSERT_TRUE(server->AddUsers(users));
        ASSERT_TRUE(server->Start()) << server->Tail();
        relay = std::make_unique<Relay>(*lab);
        ASSERT_TRUE(relay->Start()) << relay->Tail();
        for (const auto& [name, place] : kPlaces) {
            pages[name] = std::make_unique<Page>(*lab, place.node, name);
            ASSERT_TRUE(pages[name]->Start(place.addr, kShareClasses)) << name;
        }
        for (const auto& [name, page] : pages)
            ASSERT_TRUE(LogIn(*page, pass[name]));
    }
    void TearDown() override
    {
        for (auto& [name, page] : pages)
            if (page->Running()) {
                EXPECT_TRUE(Finish(*page));
            }
        if (server) {
            EXPECT_EQ(server->Stop(), 0) << server->Tail();
        }
        if (relay) {
            EXPECT_EQ(relay->Stop(), 0) << relay->Tail();
        }
    }

    Page& P(const std::string& name) { return *pages.at(name); }
    std::string PathOf(const std::string& name) { return P(name).Sandbox() + "/film.bin"; }
    bool Finished(const std::string& name)
    {
        const std::string path = PathOf(name);
        return Exists(path) && !Exists(path + ".qvshs") && !Exists(path + ".qvshi");
    }
    // Opens "film" in the group through the page's peer object of the
    // owner: true when the open was taken.
    ::testing::AssertionResult Join(Page& page, const std::string& open)
    {
        for (const std::string line :
             {"ObjectAdd own QV_CLASS_Peer", "ObjectAdd room QV_CLASS_Group own 3",
              "ObjectAdd film QV_CLASS_Share room"})
            if (Call(page, line) != "1")
                return ::testing::AssertionFailure() << page.Name() << ": " << line << " failed\n"
                                                     << page.Tail();
        if (!Request(page, "ObjectRequest film 32 open " + open, 30000))
            return ::testing::AssertionFailure() << page.Name() << "'s open was refused\n"
                                                 << page.Tail();
        return ::testing::AssertionSuccess();
    }
    // Asks each downloader for its record of every other member and keeps
    // the largest byte count received from each.
    void LookAtSources()
    {
        for (const std::string& name : kDownloaders) {
            Page& page = P(name);
            for (const std::string& other : kMembers)
                if (other != name)
                    page.Send("ObjectRequest film 36 peer (Peer){" + other + "}(Index){0}");
            const std::regex re(
                "^OnExtRequest object=film method=36 data=\\(Peer\\)\\{([a-z]+)\\}");
            for (const Line& line : page.Lines()) {
                std::smatch m;
                if (std::regex_search(line.text, m, re))
                    received[name][m[1].str()] =
                        std::max(received[name][m[1].str()], ValueOf(line.text, "RecvBytes"));
            }
        }
    }

    std::unique_ptr<QVLab> lab;
    std::map<std::string, std::string> pass;
    std::unique_ptr<LoginServer> server;
    std::unique_ptr<Relay> relay;
    std::map<std::string, std::unique_ptr<Page>> pages;
    std::map<std::string, std::map<std::string, uint64_t>> received;
};

TEST_F(E2EShareFault, LossWithReorderingOnOneRouterDuringAShareWithThreeDownloaders)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_EQ(Call(P("own"), "ObjectAdd room QV_CLASS_Group - 7"), "1") << P("own").Tail();
    ASSERT_TRUE(WritePattern(PathOf("seed"), kFileSize, 0x5ea7));
    ASSERT_TRUE(Join(P("seed"),
                     "(Path){" + PathOf("seed") + "}(HttpURL){}(Hash){}(FileSize){0}(BlockSize){" +
                         std::to_string(kBlockSize) + "}(TimerVal){0}"));
    Line info;
    ASSERT_TRUE(P("seed").Await(
        std::regex("^OnExtRequest object=film method=34 data=.*\\(IsSeed\\)\\{1\\}"), kLoginMs,
        &info))
        << P("seed").Tail();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info.text, m, std::regex("\\(Hash\\)\\{([^}]+)\\}")))
        << info.text;
    const std::string hash = m[1].str();

    const auto start = Clock::now();
    for (const std::string& name : kDownloaders)
        ASSERT_TRUE(Join(P(name),
                         "(Path){" + PathOf(name) + "}(HttpURL){}(Hash){" + hash + "}(FileSize){" +
                             std::to_string(kFileSize) + "}(BlockSize){" +
                             std::to_string(kBlockSize) + "}(TimerVal){0}"));

    // The fault strikes once the first block arrived anywhere.
    auto held = [&] {
        uint64_t most = 0;
        for (const std::string& name : kDownloaders)
            most = std::max(most, ValueOf(LastEvent(P(name), 35), "CurSize"));
        return most;
    };
    const auto flowEnd = Clock::now() + std::chrono::milliseconds(kShareMs);
    while (held() == 0 && Clock::now() < flowEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GT(held(), 0u) << "no block arrived\n"
                          << P("seed").Tail() << P("alice").Tail() << P("bob").Tail();
    const uint64_t heldAtFault = held();
    const double faultAfter = Seconds(start, Clock::now());
    ASSERT_EQ(lab->Command("delay", kImpairment), 0);

    std::map<std::string, double> doneAfter;
    const auto end = Clock::now() + std::chrono::milliseconds(kShareMs);
    auto lastLook = Clock::now();
    while (doneAfter.size() < kDownloaders.size() && Clock::now() < end) {
        for (const std::string& name : kDownloaders)
            if (!doneAfter.count(name) && Finished(name))
                doneAfter[name] = Seconds(start, Clock::now());
        if (Seconds(lastLook, Clock::now()) > 3) {
            LookAtSources();
            lastLook = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // 3: the delay helper could not keep up, so the packets were not
    // impaired as asked.
    EXPECT_EQ(lab->Command("delay", {"r1", "clear"}), 0);
    LookAtSources();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    LookAtSources();

    const std::string original = FileSha256(PathOf("seed"));
    ASSERT_FALSE(original.empty());
    std::string figures;
    for (const std::string& name : kDownloaders) {
        EXPECT_TRUE(doneAfter.count(name))
            << name << " did not finish; last status: " << LastEvent(P(name), 35) << "\n"
            << P(name).Tail();
        EXPECT_EQ(FileSha256(PathOf(name)), original)
            << name << ": " << FileDiff(PathOf("seed"), PathOf(name));
        EXPECT_EQ(LogCount(name, "Verify failed"), 0u) << name << " reworked its download";
        std::string sources;
        for (const auto& [peer, bytes] : received[name])
            if (bytes > 0) {
                char item[48];
                snprintf(item, sizeof(item), "%s%s %.1f", sources.empty() ? "" : ", ", peer.c_str(),
                         double(bytes) / (1 << 20));
                sources += item;
            }
        char line[200];
        snprintf(line, sizeof(line), "; %s %.1f s (MiB from %s)", name.c_str(),
                 doneAfter.count(name) ? doneAfter[name] : -1.0, sources.c_str());
        figures += line;
    }
    char head[200];
    snprintf(head, sizeof(head),
             "fault: 5%% loss with reordering on r1 during a share of %u MiB with three "
             "downloaders (from %.1f s, at %.2f MiB)",
             kFileSize >> 20, faultAfter, double(heldAtFault) / (1 << 20));
    Report(head + figures);
}

} // namespace
