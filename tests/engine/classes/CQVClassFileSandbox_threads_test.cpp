// File transfers whose path leads out of the sandbox: the last component a
// link to a file outside, a hard link to one, or the path's folder
// exchanged for a link out again and again while transfers run. No byte of
// a file outside reaches bob, and nothing outside is written or created.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>

#include "../node/QVFolderExchanger.h"
#include "QVFileFixture.h"

namespace {

using namespace qvfile;

constexpr uint32_t kSize = 4096;
constexpr uint8_t kInside = 0x11;
constexpr uint8_t kOutside = 0xEE;

class FileSandbox : public QVFileTest {
protected:
    std::string outside; // beside the sandbox root, laid out as `dir` is

    // Every route's file inside and outside: a source, a partial file to
    // resume and a target, inside with kInside bytes, outside with kOutside.
    void Lay()
    {
        StartFile();
        char root[512];
        ASSERT_EQ(qvSandboxGetRoot(root, sizeof(root)), 1);
        outside = std::string(root) + "-outside/files";
        std::filesystem::create_directories(outside);
        for (const char* name : {"/src.bin", "/part.bin", "/in.bin"}) {
            WriteFile(outside + name, Bytes(kSize, kOutside));
            WriteFile(dir + name, Bytes(kSize, kInside));
        }
    }
    // Every file outside with its size and how many of its bytes are the
    // outside ones (bob only ever sends inside bytes).
    std::map<std::string, std::string> Tree()
    {
        std::map<std::string, std::string> tree;
        const std::filesystem::path top = std::filesystem::path(outside).parent_path();
        for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
            const Bytes bytes = entry.is_regular_file() ? ReadFile(entry.path()) : Bytes();
            tree[std::filesystem::relative(entry.path(), top)] = std::to_string(bytes.size()) +
                " bytes, " + std::to_string(std::count(bytes.begin(), bytes.end(), kOutside)) +
                " outside";
        }
        return tree;
    }
    // A byte of a file outside went to bob in a data piece.
    bool OutsideSent()
    {
        for (const auto& m : ToBob(QV_FMSG_DATA))
            if (std::find(m.data.begin(), m.data.end(), kOutside) != m.data.end())
                return true;
        return false;
    }
    // A message of bob's; one the object did not take is dropped, as the
    // transport drops it.
    void FromBobFile(uint32_t f, uint32_t method, const Bytes& bytes, uint32_t session,
                     uint32_t prio = 0)
    {
        if (ToFile(f, method, bytes, session, 0, prio) == 0)
            socket.socks[BobSock()].recv.pop_back();
    }

    struct Route {
        const char* what;
        const char* name; // the file the route uses in `dir`
        bool writes;      // the route writes the file
        std::function<void(const std::string& path)> run;
    };

    // One transfer of each route, each on an object of its own.
    std::vector<Route> Routes()
    {
        const Bytes inside(kSize, kInside);
        return {
            {"put source", "src.bin", false,
             [=, this](const std::string& path) {
                 const uint32_t f = AddFile(NextName().c_str());
                 if (PutGet(f, QV_FREQ_PUT, PutText(path, "p", 0, 0)) == QV_ERR_LATER)
                     FromBobFile(f, QV_FMSG_STARTREPLY, U32(kSize), EntryOf(f)->session);
                 node->ObjectDelete(f);
             }},
            {"get source", "src.bin", false,
             [=, this](const std::string& path) {
                 const uint32_t f = AddFile(NextName().c_str());
                 FromBobFile(f, QV_FMSG_STARTREQUEST, StartRequest(0, 0, 0, "want"), ++m_session);
                 Answer(f, 0, path);
                 node->ObjectDelete(f);
             }},
            {"get target", "in.bin", true,
             [=, this](const std::string& path) {
                 const uint32_t f = AddFile(NextName().c_str());
                 if (PutGet(f, QV_FREQ_GET, PutText(path, "g", 0, kSize)) == QV_ERR_LATER) {
                     const uint32_t session = EntryOf(f)->session;
                     FromBobFile(f, QV_FMSG_STARTREPLY, U32(kSize), session);
                     FromBobFile(f, QV_FMSG_DATA, inside, session, 3);
                 }
                 node->ObjectDelete(f);
             }},
            {"put target", "in.bin", true,
             [=, this](const std::string& path) {
                 const uint32_t f = AddFile(NextName().c_str());
                 const uint32_t session = ++m_session;
                 FromBobFile(f, QV_FMSG_STARTREQUEST, StartRequest(0, kSize, 1, "there"), session);
                 Answer(f, 0, path);
                 FromBobFile(f, QV_FMSG_DATA, inside, session, 3);
                 node->ObjectDelete(f);
             }},
            {"resume", "part.bin", true,
             [=, this](const std::string& path) {
                 const uint32_t f = AddFile(NextName().c_str());
                 if (PutGet(f, QV_FREQ_GET, PutText(path, "r", kSize / 2, kSize / 2)) ==
                     QV_ERR_LATER) {
                     const uint32_t session = EntryOf(f)->session;
                     FromBobFile(f, QV_FMSG_STARTREPLY, U32(kSize / 2), session);
                     FromBobFile(f, QV_FMSG_DATA, Bytes(kSize / 2, kInside), session, 3);
                 }
                 node->ObjectDelete(f);
             }},
        };
    }
    std::string NextName() { return "t" + std::to_string(++m_objects); }

    uint32_t m_objects = 0;
    uint32_t m_session = 0x5000;
};

// The last component a link to a file outside, or (for the routes that
// write) a hard link to one. Reading a hard link reads the file itself,
// which is as much inside as outside: only writes must leave the other
// name's content alone, so sources have no hard-link case.
TEST_F(FileSandbox, LinksAndHardLinksAtTheNameLeadNowhereOutside)
{
    Lay();
    for (const Route& r : Routes()) {
        for (const bool hard : {false, true}) {
            if (hard && !r.writes)
                continue;
            SCOPED_TRACE(std::string(r.what) + (hard ? ", hard link" : ", link"));
            const std::string path = Path(r.name);
            const std::string target = outside + "/" + r.name;
            ASSERT_EQ(unlink(path.c_str()), 0);
            ASSERT_EQ(hard ? link(target.c_str(), path.c_str())
                           : symlink(target.c_str(), path.c_str()),
                      0);
            const auto before = Tree();
            r.run(path);
            EXPECT_FALSE(OutsideSent());
            EXPECT_EQ(Tree(), before);
            ASSERT_EQ(unlink(path.c_str()), 0);
            WriteFile(path, Bytes(kSize, kInside));
        }
    }
    // The routes still work on the files themselves.
    const size_t pieces = ToBob(QV_FMSG_DATA).size();
    for (const Route& r : Routes())
        r.run(Path(r.name));
    EXPECT_GT(ToBob(QV_FMSG_DATA).size(), pieces);
    EXPECT_EQ(ReadFile(Path("in.bin")), Bytes(kSize, kInside));
}

// The folder of every route's path is exchanged for a link to the folder
// outside while the routes run, again and again (bounded in count and
// time): whatever a check saw, the transfer reaches only the folder inside.
TEST_F(FileSandbox, FolderExchangedForALinkLeadsNowhereOutside)
{
    Lay();
    const std::string link = dir + ".swap";
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    const auto before = Tree();
    const std::vector<Route> routes = Routes();
    long exchanges = 0;
    int rounds = 0;
    {
        QVFolderExchanger exchanger(dir, link);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (; rounds < 400 && std::chrono::steady_clock::now() < until; ++rounds)
            for (const Route& r : routes)
                r.run(Path(r.name));
        exchanges = exchanger.Stop();
    }
    ASSERT_EQ(unlink(link.c_str()), 0);
    EXPECT_GT(exchanges, 0);
    EXPECT_GT(rounds, 0);
    EXPECT_FALSE(OutsideSent());
    EXPECT_EQ(Tree(), before);
}

} // namespace
