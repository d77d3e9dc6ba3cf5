// The Share class on a world of class-proc stand-ins: opens and their
// files, seeds and their digest thread, a swarm of downloaders, resume,
// rework, the exchange's rules and the HTTP source on a real local server.
#include "CQVClassShare.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "../node/QVFolderExchanger.h"
#include "CQVSandbox.h"
#include "QVShareWorld.h"
#include "QVTestWait.h"
#include "qvFile.h"
#include "qvUtil.h"

namespace {

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string& path)
{
    return qvFileInfo(path.c_str(), nullptr, nullptr, 0) == 1;
}

std::string OpenText(const std::string& path, const std::string& hash, uint32_t size,
                     uint32_t blockSize = kShareTestBlock, const std::string& url = "")
{
    return "(Path){" + path + "}(HttpURL){" + url + "}(Hash){" + hash + "}(FileSize){" +
        std::to_string(size) + "}(BlockSize){" + std::to_string(blockSize) + "}(TimerVal){0}";
}

class ShareTest : public QVShareFolderTest {
protected:
    std::string Write(const std::string& path, const std::string& data)
    {
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }
    // Pumps and ticks until cond holds or `seconds` class seconds passed;
    // the digest thread's results are waited for in real time.
    template <class Cond>
    bool RunUntil(Cond cond, uint32_t seconds = 120)
    {
        for (uint32_t s = 0; s <= seconds; ++s) {
            for (int i = 0; i < 200; ++i) {
                m_world.Pump();
                if (cond())
                    return true;
                if (!AnyExtPending())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (!AnyExtPending() && i > 20)
                    break;
            }
            m_world.Tick();
        }
        return cond();
    }
    bool AnyExtPending()
    {
        for (QVShareNode* n : m_nodes)
            if (n->ExtPending())
                return true;
        return false;
    }
    QVShareNode* Add(const std::string& name, uint32_t textMode = 1)
    {
        QVShareNode* n = m_world.Add(name, textMode);
        m_nodes.push_back(n);
        return n;
    }

    QVShareWorld m_world;
    std::vector<QVShareNode*> m_nodes;
};

TEST_F(ShareTest, OpenRefusals)
{
    QVShareNode* a = Add("a");
    uint32_t obj = a->AddShare("movie", 0);
    const std::string dir = Dir("open");
    const std::string hash = QVShareHashText("x");
    struct Case {
        std::string text;
        int result;
    } cases[] = {
        {OpenText(dir + "/f.QVSHI", hash, 10), QV_ERR_PARAM},
        {OpenText(dir + "/f.qvShs", hash, 10), QV_ERR_PARAM},
        {OpenText("", hash, 10), QV_ERR_PARAM},
        {OpenText(dir + "/" + std::string(128, 'n'), hash, 10), QV_ERR_PARAM},
        {OpenText(dir + "/new.bin", "", 10), QV_ERR_PARAM},  // no digest to check
        {OpenText(dir + "/new.bin", hash, 0), QV_ERR_PARAM}, // no size
        {OpenText(dir + "/new.bin", "not base64!", 10), QV_ERR_PARAM},
        {OpenText("/etc/hostname", hash, 10), QV_ERR_BUSY}, // outside the sandbox
        {"(Path){" + dir + "/x}(HttpURL){}(Hash){}(FileSize){1}", QV_ERR_PARAM},
    };
    for (const Case& c : cases)
        EXPECT_EQ(a->Request(obj, QV_SHARE_OPEN, c.text), c.result) << c.text;
    EXPECT_FALSE(Exists(dir + "/new.bin.qvshs"));
    EXPECT_EQ(a->share->OnRequest(a->Priv(obj), QV_SHARE_OPEN, "abc", 3, 1), QV_ERR_PARAM);
    EXPECT_EQ(a->Request(obj, QV_SHARE_INFO, ""), QV_ERR_STATE);
    EXPECT_EQ(a->Request(obj, QV_SHARE_STATUS, ""), QV_ERR_STATE);
    EXPECT_EQ(a->Request(obj, 99, ""), QV_ERR_METHOD);
    EXPECT_EQ(a->share->OnRequest(99, QV_SHARE_INFO, "", 0, 1), QV_ERR_PARAM);
    EXPECT_EQ(a->share->EntryState(a->Priv(obj)), CQVClassShare::kIdle);

    // A new download creates its data file at full size and its states.
    ASSERT_EQ(a->Request(obj, QV_SHARE_OPEN, OpenText(dir + "/new.bin", hash, 200000)), QV_OK);
    uint64_t size = 0;
    ASSERT_TRUE(qvFileInfo((dir + "/new.bin.qvshs").c_str(), &size, nullptr, 0));
    EXPECT_EQ(size, 200000u);
    std::string state = ReadAll(dir + "/new.bin.qvshi");
    ASSERT_EQ(state.size(), 168u + 4);
    EXPECT_EQ(state.substr(0, 8), std::string("new.bin\0", 8));
    EXPECT_EQ(a->share->BlockStates(a->Priv(obj)).size(), 4u);
    EXPECT_EQ(a->Request(obj, QV_SHARE_OPEN, OpenText(dir + "/new.bin", hash, 200000)),
              QV_ERR_STATE);
}

TEST_F(ShareTest, BlockRunsText)
{
    uint8_t states[10] = {3, 3, 3, 3, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(CQVClassShare::BlockRuns(states, 10), "(0-3){3}(4-9){0}");
    uint8_t mixed[4] = {1, 2, 2, 3};
    EXPECT_EQ(CQVClassShare::BlockRuns(mixed, 4), "(0){1}(1-2){2}(3){3}");
    EXPECT_EQ(CQVClassShare::BlockRuns(states, 0), "(0){0}");
}

TEST_F(ShareTest, SeedDigestAndInfoAndIdleDigestThread)
{
    QVShareNode* a = Add("a");
    uint32_t obj = a->AddShare("movie", 0);
    const std::string data = QVShareRandomBytes(150000, 3);
    const std::string path = Write(Dir("seed") + "/movie.mp4", data);
    ASSERT_EQ(a->Request(obj, QV_SHARE_OPEN, OpenText(path, "", 0)), QV_OK);
    EXPECT_EQ(a->share->EntryState(a->Priv(obj)), CQVClassShare::kSeedWait);
    ASSERT_TRUE(
        RunUntil([&] { return a->share->EntryState(a->Priv(obj)) == CQVClassShare::kRunning; }));
    auto info = a->EventsOf(QV_SHARE_INFO);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].text,
              "(Name){movie.mp4}(Hash){" + QVShareHashText(data) +
                  "}(FileSize){150000}(CurSize){150000}(IsSeed){1}");
    ASSERT_EQ(a->Request(obj, QV_SHARE_STATUS, ""), QV_OK);
    a->Serve();
    auto status = a->EventsOf(QV_SHARE_STATUS);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_NE(status[0].text.find("(BlockNum){3}(BlockSta){(0-2){3}}"), std::string::npos);

    // The digest thread ends after 17 idle seconds and starts with the next job.
    EXPECT_TRUE(a->share->Hash().Running());
    for (int s = 0; s < 16; ++s)
        m_world.Tick();
    EXPECT_TRUE(a->share->Hash().Running());
    ASSERT_TRUE(RunUntil([&] { return !a->share->Hash().Running(); }, 5));
    uint32_t second = a->AddShare("second", 0);
    ASSERT_EQ(a->Request(second, QV_SHARE_OPEN, OpenText(path, "", 0)), QV_OK);
    EXPECT_TRUE(a->share->Hash().Running());
    ASSERT_TRUE(
        RunUntil([&] { return a->share->EntryState(a->Priv(second)) == CQVClassShare::kRunning; }));
}

TEST_F(ShareTest, StructureForms)
{
    QVShareNode* a = Add("a", 0);
    uint32_t obj = a->AddShare("movie", 0);
    const std::string data = QVShareRandomBytes(70000, 4);
    const std::string path = Write(Dir("struct") + "/clip.bin", data);
    std::vector<uint8_t> open(CQVClassShare::kOpenSize, 0);
    memcpy(open.data(), path.c_str(), path.size());
    uint32_t blockSize = kShareTestBlock;
    memcpy(open.data() + 548, &blockSize, 4);
    ASSERT_EQ(a->share->OnRequest(a->Priv(obj), QV_SHARE_OPEN, open.data(), 556, 1), QV_OK);
    ASSERT_TRUE(
        RunUntil([&] { return a->share->EntryState(a->Priv(obj)) == CQVClassShare::kRunning; }));
    auto info = a->EventsOf(QV_SHARE_INFO);
    ASSERT_EQ(info.size(), 1u);
    ASSERT_EQ(info[0].data.size(), 172u);
    EXPECT_STREQ(reinterpret_cast<const char*>(info[0].data.data()), "clip.bin");
    uint32_t values[3];
    memcpy(values, info[0].data.data() + 160, 12);
    EXPECT_EQ(values[0], 70000u);
    EXPECT_EQ(values[1], 70000u);
    EXPECT_EQ(values[2], 1u);
}

// A seed and three downloaders: every downloader ends with the seed's file,
// got blocks from more than one peer, and its two files are gone.
TEST_F(ShareTest, SwarmOfThreeDownloaders)
{
    const uint32_t kSize = 16 * kShareTestBlock + 1234;
    const std::string data = QVShareRandomBytes(kSize, 5);
    const std::string hash = QVShareHashText(data);
    QVShareNode* seed = Add("seed");
    std::vector<QVShareNode*> down = {Add("d1"), Add("d2"), Add("d3")};
    uint32_t seedObj = seed->AddShare("file", 0);
    ASSERT_EQ(seed->Request(seedObj, QV_SHARE_OPEN,
                            OpenText(Write(Dir("seed") + "/file.bin", data), "", 0)),
              QV_OK);
    std::vector<uint32_t> objs;
    for (size_t i = 0; i < down.size(); ++i) {
        objs.push_back(down[i]->AddShare("file", i == 1 ? 1 : 0));
        ASSERT_EQ(down[i]->Request(objs[i], QV_SHARE_OPEN,
                                   OpenText(Dir(down[i]->name) + "/file.bin", hash, kSize)),
                  QV_OK);
    }
    ASSERT_TRUE(RunUntil([&] {
        for (QVShareNode* d : down)
            if (Exists(Dir(d->name) + "/file.bin.qvshs"))
                return false;
        return true;
    }));
    for (size_t i = 0; i < down.size(); ++i) {
        const std::string dir = Dir(down[i]->name);
        EXPECT_TRUE(ReadAll(dir + "/file.bin") == data) << down[i]->name;
        EXPECT_FALSE(Exists(dir + "/file.bin.qvshi"));
        uint32_t sources = 0;
        for (QVShareNode* other : m_nodes)
            if (other != down[i] &&
                down[i]->share->ReceivedFrom(down[i]->Priv(objs[i]), down[i]->PeerOf(other->name)))
                ++sources;
        EXPECT_GT(sources, 1u) << down[i]->name;
        EXPECT_TRUE(down[i]->share->BlockStates(down[i]->Priv(objs[i])).empty()); // now a seed
    }
}

// Every served block's data multicast is given back when the block is
// done: with room for only 8 multicasts per node, a seed and two
// downloaders still move 40 blocks each, and at the end no node holds a
// multicast. A multicast kept per served block would fill the table after
// a few blocks, and then no command could go out: every missing block
// would stay needed for good.
TEST_F(ShareTest, ServedBlocksGiveTheirMulticastsBack)
{
    const uint32_t kSize = 40 * kShareTestBlock;
    const std::string data = QVShareRandomBytes(kSize, 11);
    const std::string hash = QVShareHashText(data);
    QVShareNode* seed = Add("seed");
    std::vector<QVShareNode*> down = {Add("m1"), Add("m2")};
    for (QVShareNode* n : m_nodes)
        n->mcastLimit = 8;
    uint32_t seedObj = seed->AddShare("file", 0);
    ASSERT_EQ(seed->Request(seedObj, QV_SHARE_OPEN,
                            OpenText(Write(Dir("seed") + "/many.bin", data), "", 0)),
              QV_OK);
    for (QVShareNode* d : down) {
        uint32_t obj = d->AddShare("file", 0);
        ASSERT_EQ(d->Request(obj, QV_SHARE_OPEN, OpenText(Dir(d->name) + "/many.bin", hash, kSize)),
                  QV_OK);
    }
    ASSERT_TRUE(RunUntil(
        [&] {
            for (QVShareNode* d : down)
                if (!Exists(Dir(d->name) + "/many.bin") || Exists(Dir(d->name) + "/many.bin.qvshs"))
                    return false;
            return true;
        },
        60));
    m_world.Pump();
    for (QVShareNode* d : down)
        EXPECT_TRUE(ReadAll(Dir(d->name) + "/many.bin") == data) << d->name;
    for (QVShareNode* n : m_nodes)
        EXPECT_EQ(n->mcasts.size(), 0u) << n->name;
}

TEST_F(ShareTest, ResumeAfterRestartAndReworkAfterACorruptSeed)
{
    const uint32_t kSize = 12 * kShareTestBlock;
    const std::string data = QVShareRandomBytes(kSize, 6);
    QVShareNode* seed = Add("seed");
    QVShareNode* d = Add("d");
    uint32_t seedObj = seed->AddShare("file", 0);
    uint32_t obj = d->AddShare("file", 0);
    // The seed's file differs from the digest the downloader expects.
    std::string corrupt = data;
    corrupt[5 * kShareTestBlock + 7] ^= 0x55;
    ASSERT_EQ(seed->Request(seedObj, QV_SHARE_OPEN,
                            OpenText(Write(Dir("seed") + "/f.bin", corrupt), "", 0)),
              QV_OK);
    ASSERT_TRUE(RunUntil(
        [&] { return seed->share->EntryState(seed->Priv(seedObj)) == CQVClassShare::kRunning; }));
    const std::string target = Dir("d") + "/f.bin";
    const std::string open = OpenText(target, QVShareHashText(data), kSize);
    ASSERT_EQ(d->Request(obj, QV_SHARE_OPEN, open), QV_OK);
    auto present = [&] {
        auto states = d->share->BlockStates(d->Priv(obj));
        return std::count(states.begin(), states.end(), 3);
    };
    for (int step = 0; step < 100000 && present() < 4; ++step)
        m_world.Pump(1);
    ASSERT_GE(present(), 4);
    ASSERT_LT(present(), 12);

    // Kill the downloader's engine and start it again: it resumes.
    m_world.Block("d", true);
    m_world.Pump();
    long before = present();
    d->NewClass();
    m_world.Block("d", false);
    ASSERT_EQ(d->Request(obj, QV_SHARE_OPEN, open), QV_OK);
    EXPECT_EQ(present(), before);
    d->events.clear();
    d->Serve();
    auto info = d->EventsOf(QV_SHARE_INFO);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_NE(info[0].text.find("(CurSize){" + std::to_string(before * kShareTestBlock) + "}"),
              std::string::npos);

    // The whole file arrives, fails its check and is fetched again: a
    // status with every block present is followed by one with none.
    const std::string full = "(CurSize){" + std::to_string(kSize) + "}";
    ASSERT_TRUE(RunUntil([&] {
        bool wasFull = false;
        for (const QVShareEvent& ev : d->EventsOf(QV_SHARE_STATUS)) {
            if (ev.text.find(full) != std::string::npos)
                wasFull = true;
            else if (wasFull && ev.text.find("(CurSize){0}") != std::string::npos)
                return true;
        }
        return false;
    }));
    EXPECT_TRUE(Exists(target + ".qvshs"));
    EXPECT_TRUE(Exists(target + ".qvshi"));
    EXPECT_FALSE(Exists(target));
}

TEST_F(ShareTest, DamagedStateFilesAreRefused)
{
    QVShareNode* a = Add("a");
    uint32_t obj = a->AddShare("f", 0);
    const std::string dir = Dir("damaged");
    const std::string hash = QVShareHashText("y");
    const std::string open = OpenText(dir + "/f.bin", hash, 5 * kShareTestBlock);
    ASSERT_EQ(a->Request(obj, QV_SHARE_OPEN, open), QV_OK);
    ASSERT_EQ(a->Request(obj, QV_SHARE_CLOSE, ""), QV_OK);
    a->Serve();
    const std::string good = ReadAll(dir + "/f.bin.qvshi");
    ASSERT_EQ(good.size(), 173u);
    auto with = [&](size_t at, const std::string& bytes) {
        std::string s = good;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    struct Case {
        const char* what;
        std::string file;
    } cases[] = {
        {"short header", good.substr(0, 100)},
        {"short states", good.substr(0, 170)},
        {"other name", with(0, "g")},
        {"more blocks", with(164, std::string("\x09\0\0\0", 4))},
        {"huge count", with(164, std::string("\xff\xff\xff\xff", 4))},
        {"no size", with(160, std::string("\0\0\0\0", 4))},
    };
    for (const Case& c : cases) {
        Write(dir + "/f.bin.qvshi", c.file);
        EXPECT_EQ(a->Request(obj, QV_SHARE_OPEN, open), QV_ERR_SYSTEM) << c.what;
        EXPECT_EQ(a->share->EntryState(a->Priv(obj)), CQVClassShare::kIdle);
    }
    // Another block size gives another count: refused, unless it matches.
    Write(dir + "/f.bin.qvshi", good);
    EXPECT_EQ(
        a->Request(obj, QV_SHARE_OPEN, OpenText(dir + "/f.bin", hash, 0, 2 * kShareTestBlock)),
        QV_ERR_SYSTEM);
    // A state file without its data file is dropped: a new download starts.
    qvFileDelete((dir + "/f.bin.qvshs").c_str());
    EXPECT_EQ(a->Request(obj, QV_SHARE_OPEN, open), QV_OK);
    EXPECT_EQ(ReadAll(dir + "/f.bin.qvshi"), good);
}

// The files of a Share object whose path leads out of the sandbox: a
// download's data file or block-state file that is a link, or a hard link,
// to a file outside, and a seed that is a link to one. The download never
// writes outside (with the check of the path alone, every block a peer sent
// went into the outside file), and the seed is refused. Reading a hard link
// reads the file itself, so a seed's file has no hard-link case.
TEST_F(ShareTest, FilesThatLeadOutsideAreNeverWrittenOrServed)
{
    const uint32_t kSize = 3 * kShareTestBlock;
    const std::string data = QVShareRandomBytes(kSize, 8);
    const std::string hash = QVShareHashText(data);
    const std::string outside = m_root + "-outside";
    std::filesystem::create_directories(outside);
    QVShareNode* seed = Add("seed");
    const uint32_t seedObj = seed->AddShare("f", 0);
    // The downloaders are there when the seed starts: it serves them.
    std::vector<QVShareNode*> downs;
    for (int i = 0; i < 5; ++i)
        downs.push_back(Add("d" + std::to_string(i)));
    ASSERT_EQ(
        seed->Request(seedObj, QV_SHARE_OPEN, OpenText(Write(Dir("seed") + "/f.bin", data), "", 0)),
        QV_OK);
    ASSERT_TRUE(RunUntil(
        [&] { return seed->share->EntryState(seed->Priv(seedObj)) == CQVClassShare::kRunning; }));
    struct Case {
        const char* what;
        const char* file; // made a link to the same file outside
        bool hard;
        int result;
    } cases[] = {
        {"data file, link", "f.bin.qvshs", false, QV_ERR_SYSTEM},
        {"data file, hard link", "f.bin.qvshs", true, QV_ERR_SYSTEM},
        {"state file, link", "f.bin.qvshi", false, QV_ERR_SYSTEM},
        {"state file, hard link", "f.bin.qvshi", true, QV_ERR_SYSTEM},
        {"seed, link", "f.bin", false, QV_ERR_BUSY},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QVShareNode* d = downs[n++];
        const uint32_t obj = d->AddShare("f", 0);
        const std::string dir = Dir(d->name);
        const std::string open = OpenText(dir + "/f.bin", hash, kSize);
        // A download stopped before its first block: both files present.
        ASSERT_EQ(d->Request(obj, QV_SHARE_OPEN, open), QV_OK);
        ASSERT_EQ(d->Request(obj, QV_SHARE_CLOSE, ""), QV_OK);
        d->Serve();
        const bool seeds = std::string(c.file) == "f.bin";
        if (seeds) {
            // Only the file itself: a seed.
            ASSERT_EQ(unlink((dir + "/f.bin.qvshs").c_str()), 0);
            ASSERT_EQ(unlink((dir + "/f.bin.qvshi").c_str()), 0);
            Write(dir + "/f.bin", QVShareRandomBytes(kSize, 11));
        }
        // The file outside holds what the name held, so that nothing but
        // the link tells them apart.
        const std::string name = dir + "/" + c.file, other = outside + "/" + c.file;
        std::filesystem::copy_file(name, other, std::filesystem::copy_options::overwrite_existing);
        const std::string before = ReadAll(other);
        ASSERT_EQ(unlink(name.c_str()), 0);
        ASSERT_EQ(c.hard ? link(other.c_str(), name.c_str()) : symlink(other.c_str(), name.c_str()),
                  0);
        EXPECT_EQ(d->Request(obj, QV_SHARE_OPEN, seeds ? OpenText(name, "", 0) : open), c.result);
        RunUntil([&] { return !Exists(dir + "/f.bin.qvshs"); }, 5);
        EXPECT_EQ(ReadAll(other), before);
        EXPECT_EQ(d->share->EntryState(d->Priv(obj)), CQVClassShare::kIdle);
        EXPECT_EQ(seed->share->Uploads(seed->Priv(seedObj)), 0u);
    }
}

// The folder of a Share object's path is exchanged for a link to a folder
// outside, again and again (bounded in count and time), while seeds and
// downloads open and close: every digest is the inside file's, and nothing
// outside is written or created.
TEST_F(ShareTest, FolderExchangedForALinkLeadsNowhereOutside)
{
    const std::string inside = QVShareRandomBytes(kShareTestBlock + 100, 9);
    const std::string outsideBytes = QVShareRandomBytes(kShareTestBlock + 100, 10);
    const std::string dir = Dir("race");
    const std::string outside = m_root + "-outside/race";
    std::filesystem::create_directories(outside);
    Write(dir + "/seed.bin", inside);
    Write(outside + "/seed.bin", outsideBytes);
    const std::string link = dir + ".swap";
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    auto tree = [&] {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(outside))
            files[entry.path().filename()] = ReadAll(entry.path());
        return files;
    };
    const auto before = tree();
    QVShareNode* a = Add("a");
    const uint32_t seedObj = a->AddShare("seed", 0);
    const uint32_t downObj = a->AddShare("down", 0);
    long exchanges = 0;
    int rounds = 0;
    {
        QVFolderExchanger exchanger(dir, link);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (; rounds < 300 && std::chrono::steady_clock::now() < until; ++rounds) {
            if (a->Request(seedObj, QV_SHARE_OPEN, OpenText(dir + "/seed.bin", "", 0)) == QV_OK) {
                const auto wait = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (a->share->EntryState(a->Priv(seedObj)) == CQVClassShare::kSeedWait &&
                       std::chrono::steady_clock::now() < wait) {
                    a->Serve();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            a->Request(downObj, QV_SHARE_OPEN,
                       OpenText(dir + "/new.bin", QVShareHashText("n"), 5000));
            a->Request(seedObj, QV_SHARE_CLOSE, "");
            a->Request(downObj, QV_SHARE_CLOSE, "");
            a->Serve();
        }
        exchanges = exchanger.Stop();
    }
    ASSERT_EQ(unlink(link.c_str()), 0);
    EXPECT_GT(exchanges, 0);
    EXPECT_GT(rounds, 0);
    int seeded = 0;
    for (const QVShareEvent& ev : a->EventsOf(QV_SHARE_INFO)) {
        if (ev.object != seedObj)
            continue;
        ++seeded;
        EXPECT_NE(ev.text.find("(Hash){" + QVShareHashText(inside) + "}"), std::string::npos)
            << ev.text;
    }
    EXPECT_GT(seeded, 0);
    EXPECT_EQ(tree(), before);
}

} // namespace
