/*
 * Tests named locks between processes and between two objects in one process, then the names and
 * the runtime folder they accept. A forked child takes the lock first, and single bytes over two
 * pipes fix the order of events, so the parent knows when the lock is held and when it is about to
 * go. The folder cases clear their part of XDG_RUNTIME_DIR before they start, and that variable
 * has to be set because its value goes straight into strings.
 */
#include "qvOsNamedMutex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A child process that opens the mutex, locks (or holds) it, reports 'L',
// waits for one byte from the parent, sleeps briefly, reports 'R' and only
// then releases it by exiting.
class OtherProcess {
public:
    // The fork happens in here and the child never returns from it: _exit ends it before it could
    // run the rest of the test. If a pipe or the fork fails, m_pid is not positive and Locked()
    // reports false.
    OtherProcess(const char* name, bool shared)
    {
        if (pipe(m_toChild) != 0 || pipe(m_fromChild) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            CQVOsNamedMutex mutex;
            bool ok = mutex.Open(name) && (shared ? mutex.Hold() : mutex.Lock());
            char c = ok ? 'L' : 'F';
            (void)!write(m_fromChild[1], &c, 1);
            (void)!read(m_toChild[0], &c, 1);
            // Gives the parent time to block in Lock while the lock is still held. A Lock that
            // returned too early would then find no 'R' in the pipe.
            usleep(50 * 1000);
            // Written before the exit that frees the lock, so whoever gets the lock afterwards is
            // sure to find it.
            c = 'R';
            (void)!write(m_fromChild[1], &c, 1);
            _exit(0);
        }
    }
    ~OtherProcess()
    {
        // The child has to be told by a byte: it keeps its own copy of the write end, so closing
        // the parent's ends would not wake its read.
        Release();
        for (int fd : {m_toChild[0], m_toChild[1], m_fromChild[0], m_fromChild[1]})
            if (fd >= 0)
                close(fd);
    }
    bool Locked()
    {
        char c = 0;
        return m_pid > 0 && read(m_fromChild[0], &c, 1) == 1 && c == 'L';
    }
    // Returns once the child is gone, and its locks with it. Setting m_pid to -1 makes the
    // destructor's later call do nothing. After LetGo the extra byte stays unread, and it raises
    // no SIGPIPE because the parent still holds the read end.
    void Release()
    {
        if (m_pid <= 0)
            return;
        char c = 'g';
        (void)!write(m_toChild[1], &c, 1);
        int status;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    // Unlike Release, does not wait, so the parent can go on to block in Lock while the child is
    // still holding.
    void LetGo()
    {
        char c = 'g';
        (void)!write(m_toChild[1], &c, 1);
    }
    // 'R' when the child said it is about to release, without waiting.
    bool SaidReleasing()
    {
        struct pollfd p = {m_fromChild[0], POLLIN, 0};
        char c = 0;
        return poll(&p, 1, 0) == 1 && read(m_fromChild[0], &c, 1) == 1 && c == 'R';
    }

private:
    int m_toChild[2] = {-1, -1};
    int m_fromChild[2] = {-1, -1};
    pid_t m_pid = -1;
};

TEST(OsNamedMutex, HeldByAnotherProcessBlocksAndFailsTryLock)
{
    const char* name = "_QV_TEST_LOCK_";
    OtherProcess other(name, false);
    ASSERT_TRUE(other.Locked());
    CQVOsNamedMutex mutex;
    ASSERT_TRUE(mutex.Open(name));
    EXPECT_FALSE(mutex.TryLock());
    EXPECT_TRUE(qvOsNamedMutexHeld(name));
    // Sent only after the checks above, which need the child to hold the lock.
    other.LetGo();
    // Lock waits for the other process: it must have said it is releasing.
    ASSERT_TRUE(mutex.Lock());
    EXPECT_TRUE(other.SaidReleasing());
    other.Release();
    mutex.Unlock();
    EXPECT_FALSE(qvOsNamedMutexHeld(name));
}

TEST(OsNamedMutex, PresenceIsSeenAcrossProcessesAndEndsWithThem)
{
    const char* name = "_QV_TEST_RUNNING_";
    EXPECT_FALSE(qvOsNamedMutexHeld(name));
    {
        OtherProcess other(name, true);
        ASSERT_TRUE(other.Locked());
        EXPECT_TRUE(qvOsNamedMutexHeld(name));
        CQVOsNamedMutex second; // a second holder may join
        ASSERT_TRUE(second.Open(name));
        EXPECT_TRUE(second.Hold());
        // The child is gone after this, so the next check can only be met by the second holder.
        // Leaving the block destroys that one too, which has to end the presence.
        other.Release();
        EXPECT_TRUE(qvOsNamedMutexHeld(name)) << "the second holder is still present";
    }
    EXPECT_FALSE(qvOsNamedMutexHeld(name));
}

TEST(OsNamedMutex, TwoObjectsInOneProcessExcludeEachOther)
{
    CQVOsNamedMutex a, b;
    ASSERT_TRUE(a.Open("_QV_CACHE_AB12"));
    ASSERT_TRUE(b.Open("_QV_CACHE_AB12"));
    ASSERT_TRUE(a.TryLock());
    // A lock owned by the whole process, as POSIX fcntl record locks are, would let b in here.
    EXPECT_FALSE(b.TryLock());
    a.Close(); // closing ends the lock
    EXPECT_TRUE(b.TryLock());
    b.Unlock();
    EXPECT_FALSE(qvOsNamedMutexHeld("_QV_CACHE_AB12"));
}

TEST(OsNamedMutex, UnsafeNamesAreRefused)
{
    const std::string bad[] = {
        "", ".", "..", "a/b", "../x", "a b", "\xC3\xA4", "x\n", std::string(201, 'a')};
    for (const std::string& name : bad) {
        CQVOsNamedMutex mutex;
        EXPECT_FALSE(mutex.Open(name.c_str())) << name;
        // After a refused Open, Lock has to fail rather than block.
        EXPECT_FALSE(mutex.Lock());
        EXPECT_FALSE(qvOsNamedMutexHeld(name.c_str()));
    }
    EXPECT_FALSE(qvOsNamedMutexNameIsSafe(nullptr));
    EXPECT_TRUE(qvOsNamedMutexNameIsSafe("a.b-c_D9"));
}

// Removes what earlier cases left in the runtime folder.
void resetRuntimeFolder()
{
    // With -f, folders that do not exist are no error, so this also works on a first run.
    std::string command = std::string("rm -rf '") + getenv("XDG_RUNTIME_DIR") + "/quovanta' '" +
        getenv("XDG_RUNTIME_DIR") + "/elsewhere'";
    ASSERT_EQ(system(command.c_str()), 0);
}

TEST(OsNamedMutex, RuntimeFolderIsPrivate)
{
    resetRuntimeFolder();
    std::string folder = std::string(getenv("XDG_RUNTIME_DIR")) + "/quovanta";
    // Made beforehand with a wider mode, so Open has to narrow an existing folder to 0700 and not
    // just create new ones correctly.
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    CQVOsNamedMutex mutex;
    ASSERT_TRUE(mutex.Open("_QV_X_"));
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((folder + "/_QV_X_").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OsNamedMutex, ForeignOrLinkedFolderIsRefused)
{
    resetRuntimeFolder();
    std::string runtime = getenv("XDG_RUNTIME_DIR");
    std::string folder = runtime + "/quovanta";
    std::string elsewhere = runtime + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0);
    CQVOsNamedMutex mutex;
    EXPECT_FALSE(mutex.Open("_QV_Y_")) << "a lock file was made through a link";
    EXPECT_FALSE(qvOsNamedMutexHeld("_QV_Y_"));
    // Removes only the link, freeing the name for a real folder with the right mode but another
    // owner.
    ASSERT_EQ(unlink(folder.c_str()), 0);
    if (geteuid() != 0)
        GTEST_SKIP() << "changing the folder's owner needs root";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(mutex.Open("_QV_Y_")) << "a lock file was made in a folder of another user";
    // Keeps later cases from meeting a folder they would be refused.
    resetRuntimeFolder();
}

} // namespace
