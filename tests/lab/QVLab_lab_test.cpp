// The C++ side of the lab: a test program brings up its own lab and creates
// sockets in lab hosts.
#include "QVLab.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Takes the port in host byte order and an IPv4 address in dotted form; the rest of the structure
// is zero.
sockaddr_in Addr(const char* ip, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A datagram on fd within 2 s: its text and sender, or false.
bool Receive(int fd, std::string* text, sockaddr_in* from)
{
    // Waiting in poll first turns a lost datagram into a failed test after 2 s, where recvfrom
    // alone could block for good.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1)
        return false;
    char buf[64];
    socklen_t len = sizeof *from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(from), &len);
    if (n < 0)
        return false;
    text->assign(buf, size_t(n));
    return true;
}

std::string Ip(const sockaddr_in& a)
{
    // Zeroed, so that a failed conversion yields an empty string.
    char b[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, b, sizeof b);
    return b;
}

// The inode number identifies the thread's current network namespace, so equal numbers mean the
// same one; 0 means that stat failed.
ino_t OwnNamespace()
{
    struct stat st { };
    return stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// The skip in SetUp() keeps the test body from running, so no lab is brought up on a machine that
// cannot hold one.
class QVLabTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!QVLab::Possible(&why))
            GTEST_SKIP() << why;
    }
    // A UDP socket in node bound to ip:port.
    int Bound(const QVLab& lab, const char* node, const char* ip, int port)
    {
        // The checks below do not stop the test, as a fatal assertion cannot be used in a function
        // that returns a value. The caller owns the descriptor.
        int fd = lab.Socket(node, AF_INET, SOCK_DGRAM);
        sockaddr_in a = Addr(ip, port);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
        return fd;
    }
};

TEST_F(QVLabTest, SocketsInLabHostsTalkThroughTheRoutersNat)
{
    // Taken before any socket is made, to show later that Socket() brought the thread back.
    const ino_t before = OwnNamespace();
    QVLab lab({"--nat1", "portrestricted"});
    ASSERT_TRUE(lab.IsUp());
    int server = Bound(lab, "s1", "203.0.113.10", 3478);
    // Port 0 lets the kernel choose; the server learns the translated port from the datagram.
    int client = Bound(lab, "a1", "0.0.0.0", 0);
    EXPECT_EQ(before, OwnNamespace());

    sockaddr_in to = Addr("203.0.113.10", 3478), from{};
    ASSERT_EQ(2, sendto(client, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    std::string text;
    ASSERT_TRUE(Receive(server, &text, &from));
    EXPECT_EQ("hi", text);
    EXPECT_EQ("203.0.113.101", Ip(from)); // r1's public address, not 10.0.1.11

    ASSERT_EQ(2, sendto(server, "ok", 2, 0, reinterpret_cast<sockaddr*>(&from), sizeof from));
    ASSERT_TRUE(Receive(client, &text, &from));
    EXPECT_EQ("ok", text);
    close(client);
    close(server);
}

TEST_F(QVLabTest, CommandSwitchesTheRouterToAnotherBehaviour)
{
    QVLab lab;
    ASSERT_TRUE(lab.IsUp());
    ASSERT_EQ(0, lab.Command("nat", {"r1", "symmetric"}));
    // An unknown behaviour must come back as a failing exit status.
    EXPECT_NE(0, lab.Command("nat", {"r1", "no-such-behaviour"}));
    int s1 = Bound(lab, "s1", "203.0.113.10", 3478);
    int s2 = Bound(lab, "s1", "203.0.113.10", 3479);
    int client = Bound(lab, "a1", "0.0.0.0", 0);
    // One client socket sends to 3478 and then to 3479 on the same host, so only the destination
    // port differs between the two rounds.
    int ports[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        sockaddr_in to = Addr("203.0.113.10", 3478 + i), from{};
        ASSERT_EQ(1, sendto(client, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
        std::string text;
        ASSERT_TRUE(Receive(i == 0 ? s1 : s2, &text, &from));
        ports[i] = ntohs(from.sin_port);
    }
    EXPECT_NE(ports[0], ports[1]); // a new public port for every destination
    close(client);
    close(s2);
    close(s1);
}

TEST_F(QVLabTest, TheLabIsGoneWhenItsObjectIs)
{
    // Outlives the inner block, whose end runs the destructor; the second check needs the name
    // after the lab object is gone.
    std::string name;
    {
        QVLab lab;
        ASSERT_TRUE(lab.IsUp());
        name = lab.Name();
        EXPECT_EQ(0, access(("/run/netns/" + name + "-s1").c_str(), F_OK));
    }
    EXPECT_NE(0, access(("/run/netns/" + name + "-s1").c_str(), F_OK));
}

} // namespace
