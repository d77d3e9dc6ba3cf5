// File-mode tables between product nodes on loopback (in-process engines,
// each on its own 127.x.y.n address, a server-mode engine as their server,
// every engine a static peer of every other, a group owned by "own" that
// alice, bob and carol join). Each member runs the Table class made by the
// class factory, the File class and the file extension, with its own URL
// cache inside the sandbox. alice adds records for two files of her cache;
// bob and carol fetch them through the internal File objects into their
// own caches, byte for byte, and their records show the files as here.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "CQVCache.h"
#include "CQVClassFile.h"
#include "CQVClassTable.h"
#include "CQVExtFile.h"
#include "CQVSandbox.h"
#include "QVLoopEngine.h"
#include "qvClassNew.h"
#include "qvDebug.h"
#include "qvTimer.h"

namespace {

struct Env : ::testing::Environment {
    void SetUp() override
    {
        qvDebugSet(getenv("QV_DEBUG") != nullptr ? 1 : 0);
        ASSERT_EQ(qvTimerInit(1024), 1);
        ASSERT_EQ(qvCacheInit(), 1);
    }
    void TearDown() override
    {
        qvCacheClean();
        qvTimerClean();
        qvDebugSet(1);
    }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// Generous: sanitizer builds on a shared machine.
const int kWaitMs = getenv("QV_WAIT") ? atoi(getenv("QV_WAIT")) : 120000;

std::string Pattern(size_t size, uint32_t seed)
{
    std::string b(size, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<char>(x >> 16);
    }
    return b;
}

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The Table and File classes and the file extension of one engine; they
// outlive its node.
struct Parts {
    IQVClass* table = qvClassNew(QV_CLASS_Table);
    CQVClassFile file;
    CQVExtFile* ext = new CQVExtFile;
    ~Parts()
    {
        if (table)
            table->Release();
        ext->Release();
    }
    bool Attach(CQVNode* node)
    {
        return table && node->ClassAttach(table, QV_CLASS_Table, 8) == 1 &&
            node->ClassAttach(&file, QV_CLASS_File, 32) == 1 && node->ExtAttach(ext, 0, 1) == 1;
    }
};

// The engines, and the Table and File parts of those that have tables; the
// parts come first, so that they outlive the engines.
struct Mesh {
    std::map<std::string, std::unique_ptr<Parts>> parts;
    QVLoopMesh engines;

    void Add(const std::string& name, uint32_t number, bool tables)
    {
        QVLoopEngine& engine = engines.Add(name, number);
        if (!tables)
            return;
        Parts* p = (parts[name] = std::make_unique<Parts>()).get();
        engine.attach = [p](CQVNode* node) { return p->Attach(node); };
    }
    bool Start() { return engines.Start(); }
    QVLoopEngine& operator[](const std::string& name) { return engines[name]; }
};

// The events 39 of a table object joined together.
std::string Records(QVLoopEngine& n, uint32_t table)
{
    std::string all;
    for (const auto& e : n.host.Events(table, QV_TEV_RECORD))
        all += "[" + e.text + "]";
    return all;
}

TEST(CQVClassTableLoop, MembersFetchTheFilesOfRecordsByteForByte)
{
    const std::vector<std::string> members = {"alice", "bob", "carol"};
    Mesh mesh;
    mesh.Add("own", 1, false);
    for (size_t i = 0; i < members.size(); i++)
        mesh.Add(members[i], static_cast<uint32_t>(i + 2), true);
    ASSERT_TRUE(mesh.Start());

    char root[512];
    ASSERT_EQ(qvSandboxGetRoot(root, sizeof(root)), 1);
    const std::string dir = std::string(root) + "/tabloop";
    mkdir(dir.c_str(), 0700);
    for (const auto& m : members) {
        const std::string cache = dir + "/" + m;
        mkdir(cache.c_str(), 0700);
        ASSERT_EQ(qvCacheSetDir(m.c_str(), cache.c_str(), 1), 1) << m;
    }
    const std::map<std::string, std::string> files = {
        {"http://pics.example/a.bin", Pattern(1024 * 1024 + 123, 7)},
        {"http://pics.example/docs/b.txt", "a small text file"}};
    for (const auto& [url, body] : files) {
        const std::string source = dir + "/source";
        std::ofstream(source, std::ios::binary | std::ios::trunc) << body;
        char local[256] = "";
        ASSERT_EQ(qvCacheAdd("alice", url.c_str(), source.c_str(), nullptr, local, nullptr), 1);
    }

    ASSERT_NE(mesh["own"].node->ObjectAdd("room", QV_CLASS_Group, 0, 0x04), 0u);
    std::map<std::string, uint32_t> table;
    for (const auto& m : members) {
        QVLoopEngine& n = mesh[m];
        const uint32_t room = n.node->ObjectAdd("room", QV_CLASS_Group, n.Handle("own"), 0);
        ASSERT_NE(room, 0u) << m;
        table[m] = n.node->ObjectAdd("T", QV_CLASS_Table, room, QV_TABLEO_FILE);
        ASSERT_NE(table[m], 0u) << m;
        const std::string open = "(MaxRec){0}(FldSize){8}(Param){(Cache){" + m + "}}";
        ASSERT_EQ(n.node->ObjectRequest(table[m], QV_TREQ_OPEN, open.c_str(), 0, 1), 0) << m;
    }
    QVLoopEngine& alice = mesh["alice"];
    for (const auto& [url, body] : files) {
        const std::string add = "(ValList){(0){" + url + "}(6){from alice}}";
        ASSERT_EQ(alice.node->ObjectRequest(table["alice"], QV_TREQ_ADD, add.c_str(), 0, 2), 0);
    }

    // bob and carol: both records arrive, then each one's file (status 3
    // and the local path in the cache).
    for (const char* m : {"bob", "carol"}) {
        QVLoopEngine& n = mesh[m];
        for (const auto& file : files) {
            // Named, as clang 14 cannot capture a structured binding.
            const std::string& url = file.first;
            const std::string& body = file.second;
            SCOPED_TRACE(std::string(m) + " " + url);
            char local[256] = "";
            uint64_t size = 0;
            char time[64] = "";
            uint8_t sha[32];
            const bool here = qvTestWaitUntil(
                [&] {
                    return qvCacheGetInfo(m, url.c_str(), local, &size, time, sha) &&
                        size == body.size() &&
                        Records(n, table[m]).find(std::string("(1){") + local + "}") !=
                        std::string::npos;
                },
                kWaitMs);
            ASSERT_TRUE(here) << Records(n, table[m]);
            EXPECT_EQ(std::string(local).rfind(dir + "/" + m + "/", 0), 0u) << local;
            EXPECT_TRUE(Slurp(local) == body);
        }
        const std::string seen = Records(n, table[m]);
        EXPECT_NE(seen.find("(5){3}"), std::string::npos) << seen;
        EXPECT_NE(seen.find("(6){from alice}"), std::string::npos) << seen;
    }
    // Every member has every file: the counters say so.
    for (const auto& m : members) {
        QVLoopEngine& n = mesh[m];
        uint32_t done = 0, priv = 0;
        ASSERT_EQ(n.node->ObjectGetPrivate(table[m], &priv), 1);
        auto* t = static_cast<CQVClassTable*>(mesh.parts[m]->table);
        const bool all = qvTestWaitUntil(
            [&] {
                n.Locked([&](IQVClassProc*) {
                    if (const CQVClassTable::Entry* e = t->EntryAt(priv))
                        done = e->fileRecDone;
                });
                return done == 2;
            },
            kWaitMs);
        EXPECT_TRUE(all) << m << " FileRecDone " << done;
    }
}

} // namespace
