// The qvsign program on files the test makes: "sign KEY FILE" signs only a
// regular file of bounded size (a folder, a FIFO, a device and an oversized
// file are refused and get no signature, the FIFO without waiting for a
// writer), and writes the signature as a new file, so that a symbolic link
// at LIST.sig is replaced and never written through.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "QVProgram.h"
#include "QVTestFiles.h"

namespace {

class SignProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = qvTestTempDir("qvsign");
        ASSERT_FALSE(m_dir.empty());
        ASSERT_EQ(Run({"genkey", Path("key.pem")}), 0) << m_out;
        m_pub = m_out.substr(0, m_out.find('\n'));
        std::ofstream(Path("list.txt")) << "Ver=1.2.3\nSetup=qv.exe\nDigest=abc\n";
    }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    // Runs qvsign with args (its output in m_out); its exit code, -1 when it
    // did not end within 5 s.
    int Run(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {QV_SIGN_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        QVProgram prog;
        const std::string out = Path("out.txt");
        unlink(out.c_str());
        if (!prog.Start(argv, out))
            return -1;
        const int code = prog.Wait(5000);
        prog.Stop();
        m_out = prog.Output();
        return code;
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool Exists(const std::string& path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }

    std::string m_dir;
    std::string m_out;
    std::string m_pub;
};

TEST_F(SignProgram, SignsOnlyARegularFileOfBoundedSize)
{
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    // A link to a device, so that no signature could land in /dev.
    ASSERT_EQ(symlink("/dev/null", Path("null").c_str()), 0);
    {
        // Sparse: one byte above the limit costs no disk.
        const int fd = open(Path("big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, (16 << 20) + 1), 0);
        close(fd);
    }
    struct Case {
        const char* name;
        std::string key;
        std::string file;
        std::string sig; // must not appear
    };
    const Case cases[] = {
        {"a folder", Path("key.pem"), Path("folder"), Path("folder.sig")},
        {"a FIFO", Path("key.pem"), Path("fifo"), Path("fifo.sig")},
        {"a device", Path("key.pem"), Path("null"), Path("null.sig")},
        {"a file above 16 MiB", Path("key.pem"), Path("big"), Path("big.sig")},
        {"a FIFO as the key", Path("fifo"), Path("list.txt"), Path("list.txt.sig")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run({"sign", c.key, c.file}), 1) << c.name << ": " << m_out;
        EXPECT_FALSE(Exists(c.sig)) << c.name;
    }
    EXPECT_EQ(Run({"sign", Path("key.pem"), Path("list.txt")}), 0) << m_out;
    EXPECT_EQ(Run({"verify", m_pub, Path("list.txt")}), 0) << m_out;
}

TEST_F(SignProgram, ALinkAtTheSignatureIsReplacedNotFollowed)
{
    std::ofstream(Path("victim")) << "keep";
    ASSERT_EQ(symlink(Path("victim").c_str(), Path("list.txt.sig").c_str()), 0);
    ASSERT_EQ(Run({"sign", Path("key.pem"), Path("list.txt")}), 0) << m_out;
    EXPECT_EQ(Read(Path("victim")), "keep");
    struct stat st;
    ASSERT_EQ(lstat(Path("list.txt.sig").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(Run({"verify", m_pub, Path("list.txt")}), 0) << m_out;

    // A dangling link: nothing is made where it points.
    ASSERT_EQ(unlink(Path("list.txt.sig").c_str()), 0);
    ASSERT_EQ(symlink(Path("made").c_str(), Path("list.txt.sig").c_str()), 0);
    ASSERT_EQ(Run({"sign", Path("key.pem"), Path("list.txt")}), 0) << m_out;
    EXPECT_FALSE(Exists(Path("made")));
    EXPECT_EQ(Run({"verify", m_pub, Path("list.txt")}), 0) << m_out;

    // No temporary file is left beside it.
    std::set<std::string> names;
    DIR* d = opendir(m_dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d))
        names.insert(e->d_name);
    closedir(d);
    EXPECT_EQ(names,
              (std::set<std::string>{".", "..", "key.pem", "list.txt", "list.txt.sig", "victim",
                                     "out.txt"}));
}

} // namespace
