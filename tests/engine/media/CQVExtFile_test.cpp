/*
 * Drives the file module through its IQVExt interface against real files and compares what lands
 * on disk. The fixture builds a fresh module and one path inside the sandbox, and records each
 * opened instance so that teardown can close what a test left open. Cases usually put known bytes
 * in the file, open it with a mode option, call OnRead or OnWrite with an explicit offset, and
 * check both the answer and the size passed back. The expected answers are 3 for a complete
 * transfer, 2 for a read cut short by the end of the file and 0 for a failure. Instances and
 * module must go in order: OnClose for each instance, then OnClean, then Release.
 */
#include "CQVExtFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CQVLog.h"
#include "CQVSandbox.h"
#include "qvAlloc.h"
#include "qvExtNew.h"
#include "qvOsFile.h"

namespace {

std::string TempDir()
{
    const char* dir = getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp.
    return dir && *dir ? dir : "/tmp";
}

// The sandbox root: the module opens only files inside it.
std::string SandboxDir()
{
    char root[1024];
    // A failed lookup becomes an empty string, which SetUp turns into a test failure instead of
    // building a path at the file system root.
    return qvSandboxGetRoot(root, sizeof(root)) ? root : "";
}

// Each byte depends on its absolute position, so a slice can be built without the whole:
// Pattern(70, 50) equals bytes 50 to 119 of Pattern(120). The values start 3, 10, 17 and repeat
// every 256 positions.
std::vector<uint8_t> Pattern(size_t size, size_t from = 0)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((from + i) * 7 + 3);
    return bytes;
}

// Replaces any earlier content. The stream is closed on return, so the bytes are in the file
// before the module opens it.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    // A missing file also reads as empty, so tests that expect an empty file check Exists as well.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::string ModeOption(int mode)
{
    // ModeOption(2) gives "(Option){(Mode){2}}".
    return "(Option){(Mode){" + std::to_string(mode) + "}}";
}

class ExtFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_ext = qvExtNew(QV_EXT_File);
        ASSERT_NE(m_ext, nullptr);
        ASSERT_EQ(m_ext->OnInitialize(nullptr, nullptr, 32767), 1);
        const std::string root = SandboxDir();
        ASSERT_FALSE(root.empty());
        m_path = root + "/extfile.bin";
        // A file left by an earlier run would make the opens of a missing file succeed, so each
        // test starts without one.
        unlink(m_path.c_str());
    }
    void TearDown() override
    {
        // Instances remain here when a failed ASSERT left the test early; they must be closed
        // while the module still exists.
        for (void* file : m_open)
            m_ext->OnClose(file, 0);
        m_ext->OnClean();
        m_ext->Release();
        unlink(m_path.c_str());
    }
    // The instance, or null when the open was refused.
    void* Open(const char* option, const std::string& path)
    {
        void* file = nullptr;
        if (!m_ext->OnOpen(&file, path.c_str(), option, 0, 0x10001, nullptr))
            return nullptr;
        EXPECT_NE(file, nullptr);
        // Only successful opens are recorded, so teardown never closes a refused one.
        m_open.push_back(file);
        return file;
    }
    void* Open(int mode) { return Open(ModeOption(mode).c_str(), m_path); }
    void Close(void* file)
    {
        // Taken off the list first, so that teardown does not close the same instance a second
        // time.
        std::erase(m_open, file);
        m_ext->OnClose(file, 0);
    }

    IQVExt* m_ext = nullptr;
    std::string m_path;
    std::vector<void*> m_open;
};

TEST_F(ExtFileTest, ReadsWholeOrShortAtTheEnd)
{
    // One read and its expected outcome. With 120 bytes in the file, offset 50 and size 100, only
    // 120 - 50 = 70 bytes remain, so the answer is 2 with 70 bytes. An offset at or past the end
    // gives 2 with 0 bytes, not a failure, and a read of size 0 inside the file counts as
    // complete.
    struct Case {
        size_t fileSize;
        uint32_t offset;
        uint32_t size;
        int result;
        uint32_t got;
    };
    const Case cases[] = {
        {120, 50, 100, 2, 70}, {120, 120, 10, 2, 0}, {120, 200, 10, 2, 0}, {120, 0, 120, 3, 120},
        {120, 20, 30, 3, 30},  {120, 119, 1, 3, 1},  {0, 0, 16, 2, 0},     {120, 60, 0, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fileSize << "," << c.offset << "," << c.size);
        WriteFile(m_path, Pattern(c.fileSize));
        void* file = Open(1);
        ASSERT_NE(file, nullptr);
        // The extra byte keeps buf[c.got] valid after a full read, and keeps the buffer pointer
        // non-null when the size is 0.
        std::vector<uint8_t> buf(c.size + 1, 0xEE);
        // The size goes in as the wanted count and comes back as the count moved, so it is set
        // again before each call.
        uint32_t size = c.size;
        EXPECT_EQ(m_ext->OnRead(file, 0, buf.data(), &size, c.offset), c.result);
        EXPECT_EQ(size, c.got);
        std::vector<uint8_t> want = Pattern(c.got, c.offset);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin()));
        EXPECT_EQ(buf[c.got], 0xEE) << "bytes past the read are untouched";
        Close(file);
    }
}

TEST_F(ExtFileTest, ReadAfterTheEndSeesLaterWrites)
{
    WriteFile(m_path, Pattern(10));
    void* file = Open(2);
    ASSERT_NE(file, nullptr);
    uint8_t buf[8];
    uint32_t size = sizeof(buf);
    // This read meets the end of the file on the same instance that later writes and reads at
    // offset 10. An end-of-file state that stuck to the instance would make the last read fail.
    EXPECT_EQ(m_ext->OnRead(file, 0, buf, &size, 10), 2);
    EXPECT_EQ(size, 0u);
    std::vector<uint8_t> more = Pattern(8, 10);
    size = 8;
    EXPECT_EQ(m_ext->OnWrite(file, 0, more.data(), &size, 10), 3);
    EXPECT_EQ(size, 8u);
    size = sizeof(buf);
    EXPECT_EQ(m_ext->OnRead(file, 0, buf, &size, 10), 3);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), more);
    Close(file);
    EXPECT_EQ(ReadFile(m_path), Pattern(18));
}

TEST_F(ExtFileTest, WriteBeyondTheEndLeavesAZeroGap)
{
    void* file = Open(3);
    ASSERT_NE(file, nullptr);
    const uint8_t data[] = {'a', 'b', 'c'};
    uint32_t size = 3;
    EXPECT_EQ(m_ext->OnWrite(file, 0, const_cast<uint8_t*>(data), &size, 10), 3);
    EXPECT_EQ(size, 3u);
    uint8_t gap[10];
    size = sizeof(gap);
    // Filled with a non-zero value so that the zeros checked below must have come from the read.
    memset(gap, 0xEE, sizeof(gap));
    EXPECT_EQ(m_ext->OnRead(file, 0, gap, &size, 0), 3);
    EXPECT_EQ(std::vector<uint8_t>(gap, gap + 10), std::vector<uint8_t>(10, 0));
    Close(file);
    std::vector<uint8_t> want(13, 0);
    memcpy(want.data() + 10, data, sizeof(data));
    EXPECT_EQ(ReadFile(m_path), want);
}

// A write that answers 3 has reached the file: another reader sees it
// while the instance is still open, and a device that refuses the bytes
// fails the write itself (the owner counts what a write answered, e.g. as
// a transfer's final size, before the instance is closed).
TEST_F(ExtFileTest, AnsweredWritesAreInTheFile)
{
    void* file = Open(3);
    ASSERT_NE(file, nullptr);
    std::vector<uint8_t> data = Pattern(100);
    uint32_t size = 100;
    EXPECT_EQ(m_ext->OnWrite(file, 0, data.data(), &size, 0), 3);
    // Read through a separate stream before Close, so bytes still held in a buffer of the instance
    // would be missing here.
    EXPECT_EQ(ReadFile(m_path), data);
    size = 20;
    EXPECT_EQ(m_ext->OnWrite(file, 0, data.data(), &size, 100), 3);
    EXPECT_EQ(ReadFile(m_path).size(), 120u);
    Close(file);

    // A file system that takes only part of the bytes: the file-size limit
    // stands in for a full disk.
    struct rlimit was;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    // By default SIGXFSZ ends the process. While it is ignored, a write past the limit returns an
    // error instead.
    void (*signalWas)(int) = signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered; keeping the hard limit lets the old value be restored
    // without privileges. The write below covers bytes 100 to 199, so only the first 50 fit under
    // 150.
    struct rlimit limit = {150, was.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    void* limited = Open(3);
    size = 100;
    // The value -1 tells a refused open apart from a failed write, which answers 0.
    const int result = limited ? m_ext->OnWrite(limited, 0, data.data(), &size, 100) : -1;
    // Limit and signal handler are restored before the check, so a failure report is not written
    // under the limit.
    setrlimit(RLIMIT_FSIZE, &was);
    signal(SIGXFSZ, signalWas);
    EXPECT_EQ(result, 0);
}

TEST_F(ExtFileTest, ReadOnlyInstanceRefusesWrites)
{
    WriteFile(m_path, Pattern(20));
    void* file = Open(1);
    ASSERT_NE(file, nullptr);
    uint8_t data[4] = {1, 2, 3, 4};
    uint32_t size = 4;
    EXPECT_EQ(m_ext->OnWrite(file, 0, data, &size, 0), 0);
    // The instance stays usable.
    size = 4;
    EXPECT_EQ(m_ext->OnRead(file, 0, data, &size, 16), 3);
    Close(file);
    EXPECT_EQ(ReadFile(m_path), Pattern(20));
}

TEST_F(ExtFileTest, ModeTwoCreatesAMissingFileAndNeverTruncates)
{
    void* file = Open(2);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(Exists(m_path));
    uint8_t buf[4];
    uint32_t size = sizeof(buf);
    EXPECT_EQ(m_ext->OnRead(file, 0, buf, &size, 0), 2);
    EXPECT_EQ(size, 0u);
    Close(file);
    EXPECT_TRUE(ReadFile(m_path).empty());

    WriteFile(m_path, Pattern(30));
    file = Open(2);
    ASSERT_NE(file, nullptr);
    uint8_t one = 0x55;
    size = 1;
    // Changing one byte in the middle shows both that the write lands at its offset and that the
    // other 29 bytes survive the open.
    EXPECT_EQ(m_ext->OnWrite(file, 0, &one, &size, 5), 3);
    Close(file);
    std::vector<uint8_t> want = Pattern(30);
    want[5] = 0x55;
    EXPECT_EQ(ReadFile(m_path), want);
}

TEST_F(ExtFileTest, ModeThreeTruncatesAndModeOneKeeps)
{
    WriteFile(m_path, Pattern(30));
    void* file = Open(1);
    ASSERT_NE(file, nullptr);
    Close(file);
    EXPECT_EQ(ReadFile(m_path), Pattern(30));
    file = Open(3);
    ASSERT_NE(file, nullptr);
    Close(file);
    EXPECT_TRUE(Exists(m_path));
    EXPECT_TRUE(ReadFile(m_path).empty());
}

TEST_F(ExtFileTest, RefusedOpensLeaveNothingBehind)
{
    // A missing file: nothing may create it except Modes 2 and 3.
    const char* options[] = {"(Option){(Mode){1}}",
                             "(Option){(Mode){0}}",
                             "(Option){(Mode){4}}",
                             "(Option){(Mode){-1}}",
                             "(Option){(Mode){x2}}",
                             "(Option){}",
                             "(Option){(Mode){2}",
                             "",
                             nullptr};
    for (const char* option : options) {
        EXPECT_EQ(Open(option, m_path), nullptr) << (option ? option : "(null)");
        EXPECT_FALSE(Exists(m_path)) << (option ? option : "(null)");
    }
    // An existing file keeps its bytes.
    WriteFile(m_path, Pattern(12));
    for (const char* option : options) {
        // Mode 1 was refused above only because the file was missing; now that it exists, that
        // open is valid.
        if (option && strstr(option, "{1}"))
            continue;
        EXPECT_EQ(Open(option, m_path), nullptr) << (option ? option : "(null)");
    }
    EXPECT_EQ(ReadFile(m_path), Pattern(12));
    // A folder, a bad path, a path that is not UTF-8, a device and a path
    // outside the sandbox are refused in every mode.
    const std::string root = SandboxDir();
    const std::string outside = TempDir() + "/extfile-outside.bin";
    // The outside file exists and has content, so a refusal cannot come from its absence, and a
    // truncation by mode 3 would show in the check after the loop.
    WriteFile(outside, Pattern(12));
    for (int mode = 1; mode <= 3; ++mode) {
        EXPECT_EQ(Open(ModeOption(mode).c_str(), root), nullptr) << mode;
        EXPECT_EQ(Open(ModeOption(mode).c_str(), root + "/no/such/folder/f"), nullptr) << mode;
        EXPECT_EQ(Open(ModeOption(mode).c_str(), root + "/bad\xff\xfe"), nullptr) << mode;
        EXPECT_EQ(Open(ModeOption(mode).c_str(), ""), nullptr) << mode;
        EXPECT_EQ(Open(ModeOption(mode).c_str(), "/dev/full"), nullptr) << mode;
        EXPECT_EQ(Open(ModeOption(mode).c_str(), outside), nullptr) << mode;
    }
    EXPECT_EQ(ReadFile(outside), Pattern(12));
    unlink(outside.c_str());
    void* file = nullptr;
    EXPECT_EQ(m_ext->OnOpen(&file, nullptr, "(Option){(Mode){3}}", 0, 1, nullptr), 0);
    // Without a place to store the instance the open must fail before mode 3 truncates the file,
    // which the next check confirms.
    EXPECT_EQ(m_ext->OnOpen(nullptr, m_path.c_str(), "(Option){(Mode){3}}", 0, 1, nullptr), 0);
    EXPECT_EQ(ReadFile(m_path), Pattern(12));
}

TEST_F(ExtFileTest, OpenFailsWhenMemoryRunsOut)
{
    void* file = nullptr;
    qvAllocFailAfter(0);
    int result = m_ext->OnOpen(&file, m_path.c_str(), "(Option){(Mode){2}}", 0, 1, nullptr);
    // Switched back before the checks, so only OnOpen runs with failing allocations. Mode 2 would
    // create the missing file, so its absence shows that the failed open left no empty file
    // behind.
    qvAllocFailAfter(-1);
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(Exists(m_path));
}

TEST_F(ExtFileTest, BadArgumentsFailWithoutTouchingTheFile)
{
    WriteFile(m_path, Pattern(8));
    void* file = Open(2);
    ASSERT_NE(file, nullptr);
    uint32_t size = 4;
    // Each call here has one bad argument and is otherwise valid, so the 0 can be traced to that
    // argument.
    EXPECT_EQ(m_ext->OnRead(file, 0, nullptr, &size, 0), 0);
    EXPECT_EQ(m_ext->OnWrite(file, 0, nullptr, &size, 0), 0);
    uint8_t buf[4];
    EXPECT_EQ(m_ext->OnRead(file, 0, buf, nullptr, 0), 0);
    EXPECT_EQ(m_ext->OnRead(nullptr, 0, buf, &size, 0), 0);
    EXPECT_EQ(m_ext->OnWrite(nullptr, 0, buf, &size, 0), 0);
    m_ext->OnClose(nullptr, 0);
    Close(file);
    EXPECT_EQ(ReadFile(m_path), Pattern(8));
}

TEST_F(ExtFileTest, CtrlAcceptsEveryCode)
{
    void* file = Open(3);
    ASSERT_NE(file, nullptr);
    uint32_t out = 0, outSize = 4;
    for (uint32_t code : {0u, 1u, 7u, 0xFFFFFFFFu}) {
        EXPECT_EQ(m_ext->OnCtrl(file, code, nullptr, 0, &out, &outSize), 1);
        // The codes are accepted without an instance and without output pointers too.
        EXPECT_EQ(m_ext->OnCtrl(nullptr, code, nullptr, 0, nullptr, nullptr), 1);
    }
}

// Offsets of 2 GiB and more, in a sparse file larger than 3 GiB.
TEST_F(ExtFileTest, HighOffsetsOfALargeSparseFile)
{
    // 3 GiB and 2 GiB: both fit an unsigned 32-bit offset but turn negative in a signed one.
    const uint64_t kHigh = 0xC0000000ull;
    const uint64_t kMid = 0x80000000ull;
    int fd = open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> high = Pattern(64, 1000);
    std::vector<uint8_t> mid = Pattern(16, 2000);
    // Extending with ftruncate leaves holes that read as zeros, so little disk space is used where
    // sparse files are supported. The chain stops at the first step that fails, and the test is
    // then skipped.
    bool made = ftruncate(fd, static_cast<off_t>(kHigh + 4096)) == 0 &&
        pwrite(fd, high.data(), high.size(), static_cast<off_t>(kHigh)) == 64 &&
        pwrite(fd, mid.data(), mid.size(), static_cast<off_t>(kMid)) == 16;
    close(fd);
    if (!made)
        GTEST_SKIP() << "no room for a sparse 3 GiB file here (errno " << errno << ")";

    void* file = Open(2);
    ASSERT_NE(file, nullptr);
    uint8_t buf[64];
    uint32_t size = 64;
    EXPECT_EQ(m_ext->OnRead(file, 0, buf, &size, static_cast<uint32_t>(kHigh)), 3);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 64), high);
    // Across 2^31: the last hole byte below it, then the bytes written at it.
    size = 17;
    EXPECT_EQ(m_ext->OnRead(file, 0, buf, &size, 0x7FFFFFFFu), 3);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(std::vector<uint8_t>(buf + 1, buf + 17), mid);
    // The end of the file, 4 KiB past the pattern.
    size = 64;
    // The file ends at kHigh + 4096 and the read starts 10 bytes before that, so 10 of the 64
    // bytes arrive.
    EXPECT_EQ(m_ext->OnRead(file, 0, buf, &size, static_cast<uint32_t>(kHigh + 4096 - 10)), 2);
    EXPECT_EQ(size, 10u);
    // The last bytes a 32-bit offset can name.
    std::vector<uint8_t> top = Pattern(16, 3000);
    size = 16;
    // 0xFFFFFFF0 + 16 is exactly 2^32, so the end of this write no longer fits in 32 bits; an end
    // computed in that width would wrap to 0. The file size checked last is that same 2^32.
    EXPECT_EQ(m_ext->OnWrite(file, 0, top.data(), &size, 0xFFFFFFF0u), 3);
    size = 16;
    EXPECT_EQ(m_ext->OnRead(file, 0, buf, &size, 0xFFFFFFF0u), 3);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 16), top);
    Close(file);
    struct stat info;
    ASSERT_EQ(stat(m_path.c_str(), &info), 0);
    EXPECT_EQ(static_cast<uint64_t>(info.st_size), 0x100000000ull);
}

// Bytes past 4 GiB cannot be named by a 32-bit offset: the open says so in
// the log, and still succeeds.
TEST_F(ExtFileTest, OpeningAFileBeyondFourGiBIsLogged)
{
    int fd = open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // One byte more than 4 GiB, 4294967297 in decimal, which is the number looked for in the log
    // text.
    bool made = ftruncate(fd, static_cast<off_t>(0x100000001ull)) == 0;
    close(fd);
    if (!made)
        GTEST_SKIP() << "no room for a sparse 4 GiB file here";
    std::string dir = TempDir() + "/extfile-log";
    // An existing folder makes mkdir fail and stops the test, so the text gathered below holds
    // only this run's log.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(qvLogOpen(0xF, dir.c_str(), "ef", 0, 0), 1);
    void* file = Open(1);
    // The log is closed before its files are read back.
    CQVLog::Instance().Close();
    EXPECT_NE(file, nullptr);
    std::string text;
    std::vector<QVOsFolderEntry> entries;
    ASSERT_TRUE(qvOsFolderList(dir.c_str(), entries));
    // The log's file names are not assumed: every entry not starting with a dot is added to the
    // text, then deleted, because rmdir removes only an empty folder.
    for (const QVOsFolderEntry& e : entries) {
        if (e.strName[0] == '.')
            continue;
        std::vector<uint8_t> bytes = ReadFile(dir + "/" + e.strName);
        text.append(bytes.begin(), bytes.end());
        unlink((dir + "/" + e.strName).c_str());
    }
    rmdir(dir.c_str());
    EXPECT_NE(text.find("ExtFile: OnOpen: " + m_path + " holds 4294967297 bytes"),
              std::string::npos)
        << text;
}

// Works without the fixture, whose teardown would clean and release the module again. The second
// OnClean finds the module already cleaned, and Release comes last because the pointer must not be
// used after it.
TEST(ExtFileModule, ReleaseAfterCleanIsHarmless)
{
    IQVExt* ext = qvExtNew(QV_EXT_File);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->OnInitialize(nullptr, nullptr, 32767), 1);
    ext->Link(ext, 5);
    ext->OnClean();
    ext->OnClean();
    ext->Release();
}

} // namespace
