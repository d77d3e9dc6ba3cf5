// Socket start-up and the select-style wait over poll, on socket pairs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "qvOsTime.h"
#include "qvSock.h"

namespace {

// Gives each test a connected pair. A test that closes an end itself must set it to -1, or
// TearDown would close that number again, perhaps after it was reused. The -1 start values also
// cover a failed SetUp, since TearDown still runs then.
class SockPair : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    void TearDown() override
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }

    // qvSockSelect shrinks the sets it is given, so a fresh one is built before each wait.
    static QVSockSet Set(std::initializer_list<int> socks)
    {
        QVSockSet set;
        qvSockSetZero(&set);
        for (int s : socks)
            EXPECT_EQ(qvSockSetAdd(&set, s), 1);
        return set;
    }

    int fd[2] = {-1, -1};
};

TEST_F(SockPair, InitIgnoresBrokenPipes)
{
    EXPECT_EQ(qvSockInit(0, nullptr), 1);
    EXPECT_EQ(qvSockInit(0, nullptr), 1);
    close(fd[1]);
    fd[1] = -1;
    // Without the start-up this write would end the process with SIGPIPE.
    EXPECT_EQ(write(fd[0], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST_F(SockPair, SelectReducesSetsToReadySockets)
{
    QVSockSet read = Set({fd[0], fd[1]});
    EXPECT_EQ(qvSockSelect(0, &read, nullptr, nullptr, 0), 0); // nothing to read
    EXPECT_EQ(read.count, 0u);

    ASSERT_EQ(write(fd[1], "x", 1), 1);
    read = Set({fd[0], fd[1]});
    QVSockSet write = Set({fd[1]});
    // Counts one readable and one writable socket. The wait has no time limit, but the byte is
    // already there.
    EXPECT_EQ(qvSockSelect(0, &read, &write, nullptr, -1), 2);
    ASSERT_EQ(read.count, 1u);
    EXPECT_EQ(read.sock[0], fd[0]);
    EXPECT_TRUE(qvSockSetIsSet(&write, fd[1]));

    // A closed peer wakes the reader, as with select.
    char c;
    // Takes the byte out, so the next wake-up can only come from the closed peer. The set named
    // read hides the function, hence the ::.
    ASSERT_EQ(::read(fd[0], &c, 1), 1);
    close(fd[1]);
    fd[1] = -1;
    read = Set({fd[0]});
    EXPECT_EQ(qvSockSelect(0, &read, nullptr, nullptr, 1000), 1);
}

TEST_F(SockPair, SelectWaitsForTheTimeOut)
{
    QVSockSet read = Set({fd[0]});
    const uint32_t start = qvOsTickMs();
    EXPECT_EQ(qvSockSelect(0, &read, nullptr, nullptr, 30), 0);
    // Unsigned subtraction stays right when the tick counter wraps; 29 allows for rounding to
    // whole milliseconds.
    EXPECT_GE(uint32_t(qvOsTickMs() - start), 29u);
}

TEST_F(SockPair, SelectRefusesAClosedSocket)
{
    // A duplicate closed again gives a number that is surely not open.
    int dead = dup(fd[0]);
    ASSERT_GE(dead, 0);
    close(dead);
    QVSockSet read = Set({fd[0], dead});
    EXPECT_EQ(qvSockSelect(0, &read, nullptr, nullptr, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(read.count, 2u); // left as it was
}

TEST_F(SockPair, SelectTakesDescriptorsAbove1023)
{
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    // Descriptor 1500 needs a limit of at least 1501. The hard limit may forbid that, in which
    // case fcntl fails and the test is skipped.
    if (lim.rlim_cur <= 1500) {
        lim.rlim_cur = lim.rlim_max > 2048 ? 2048 : lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    int high = fcntl(fd[0], F_DUPFD_CLOEXEC, 1500);
    if (high < 0)
        GTEST_SKIP() << "cannot open descriptor 1500 here";
    ASSERT_EQ(write(fd[1], "x", 1), 1);
    QVSockSet read = Set({high});
    EXPECT_EQ(qvSockSelect(0, &read, nullptr, nullptr, 1000), 1);
    EXPECT_EQ(read.sock[0], high);
    close(high);
}

TEST(SockSet, AddOnceAndRefuseWhenFull)
{
    QVSockSet set;
    qvSockSetZero(&set);
    EXPECT_EQ(qvSockSetAdd(&set, 5), 1);
    EXPECT_EQ(qvSockSetAdd(&set, 5), 1);
    EXPECT_EQ(set.count, 1u);
    EXPECT_EQ(qvSockSetAdd(&set, -1), 0);
    // Starts at 100 to stay clear of the 5 already in the set.
    for (int s = 100; set.count < QV_SOCK_SET_SIZE; ++s)
        ASSERT_EQ(qvSockSetAdd(&set, s), 1);
    EXPECT_EQ(qvSockSetAdd(&set, 99999), 0);
    EXPECT_EQ(qvSockSetIsSet(&set, 99999), 0);
}

TEST(SockMisc, InvalidAndNullNode)
{
    int sock = 7;
    qvSockSetInvalid(&sock);
    EXPECT_EQ(sock, QV_SOCK_INVALID);
    qvSockSetInvalid(nullptr);
    EXPECT_EQ(qvNodeGetDrivPriv(nullptr, 0), nullptr);
}

} // namespace
