// Byte layouts of the messages the login server reads (3, 7, 14, 16, 26,
// 28) and writes (4, 8, 15, 19, 20, 25, 27), and the tenant id.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qvLoginWire.h"
#include "qvUtil.h"

namespace {

// Messages are put together here byte by byte and run through the login server's parsers, and what
// its builders return is compared with bytes at fixed offsets. Numbers go big-endian into a zeroed
// header and strings are appended behind it, so a header needs its full size before a number is
// written into it. Parsers are expected to return 1 for a message they take and 0 for one they
// refuse. String fields come from the product's own qvStrPack, so the tests pin mainly their order
// and place. The tests share no state.
void Put32(QVBytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Appends a 4-byte length that counts the NUL, then the text with its NUL: "alice" gets length 6.
// A failed ASSERT_GT returns from this helper alone; the calling test runs on.
void WireStr(QVBytes& b, const std::string& text)
{
    uint8_t field[700];
    const uint32_t n = qvStrPack(field, sizeof(field), text.c_str());
    ASSERT_GT(n, 0u);
    b.insert(b.end(), field, field + n);
}

// Reads without a bounds check, so a caller must first assert that the message is long enough.
uint32_t Get32(const QVBytes& b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Message 3 as a client builds it.
QVBytes Login(const std::string& user, const std::string& pass, const std::string& param,
              const std::string& self, int strings = 4)
{
    QVBytes b(32, 0);
    Put32(b, 0, 0x00020003);
    Put32(b, 4, 0x00040005);
    b[8] = 0x01;
    b[9] = 0x02; // login count 0x0102
    b[11] = 6;   // calls refused
    Put32(b, 12, 0xA1B2C3D4);
    // The order of the fields on the wire. A smaller `strings` cuts from the end, so a field can
    // be left out only together with those after it.
    const std::string* parts[4] = {&user, &pass, &param, &self};
    for (int i = 0; i < strings; i++)
        WireStr(b, *parts[i]);
    return b;
}

TEST(QVLoginWire, LoginMessageFieldsAtTheirOffsets)
{
    const QVBytes b = Login("alice", "pw", "(X){1}", "alice-pc");
    QVLoginMsg m;
    ASSERT_EQ(qvLoginParse(b.data(), static_cast<uint32_t>(b.size()), &m), 1);
    EXPECT_EQ(m.selfHandle, 0x00020003u);
    EXPECT_EQ(m.svrHandle, 0x00040005u);
    EXPECT_EQ(m.count, 0x0102);
    EXPECT_EQ(m.mode, 6);
    EXPECT_EQ(m.session, 0xA1B2C3D4u);
    EXPECT_EQ(m.user, "alice");
    EXPECT_EQ(m.pass, "pw");
    EXPECT_EQ(m.param, "(X){1}");
    EXPECT_EQ(m.selfName, "alice-pc");
    // A client leaves out what does not fit 640 bytes: the rest reads empty.
    const QVBytes shortForm = Login("alice", "pw", "", "", 2);
    // m still holds param and selfName from the first parse, so the empty values expected below
    // also show that a parse leaves nothing old behind.
    ASSERT_EQ(qvLoginParse(shortForm.data(), static_cast<uint32_t>(shortForm.size()), &m), 1);
    EXPECT_EQ(m.pass, "pw");
    EXPECT_EQ(m.param, "");
    EXPECT_EQ(m.selfName, "");
}

TEST(QVLoginWire, MalformedLoginsAreRefused)
{
    QVLoginMsg m;
    QVBytes big = Login("alice", "pw", std::string(255, 'p'), std::string(127, 's'));
    // Zero padding brings the message to one byte over the 640 allowed, while its param of 255
    // stays just under the refused 256.
    big.resize(641, 0);
    QVBytes badLen = Login("alice", "pw", "", "");
    Put32(badLen, 32, 400); // the User field claims more bytes than there are
    QVBytes noNul = Login("alice", "", "", "", 1);
    // The text starts at 36, after the 32-byte header and the 4-byte length; five letters on, at
    // 41, stands the NUL. With no further string behind it, a parser that trusts the terminator
    // would run on past the field.
    noNul[36 + 5] = 'x'; // "alice" then 'x' where the NUL was, length 6
    const struct {
        const char* what;
        QVBytes bytes;
    } cases[] = {
        {"header only", QVBytes(32, 0)},
        {"over 640 bytes", big},
        {"empty user", Login("", "pw", "", "")},
        {"user of 128", Login(std::string(128, 'u'), "pw", "", "")},
        {"pass of 128", Login("alice", std::string(128, 'p'), "", "")},
        {"param of 256", Login("alice", "pw", std::string(256, 'p'), "")},
        {"length beyond the message", badLen},
        {"string without its NUL", noNul},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qvLoginParse(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &m), 0)
            << c.what;
    // The size 40 is more than the bare header, so the null pointer itself has to be the reason
    // for the refusal.
    EXPECT_EQ(qvLoginParse(nullptr, 40, &m), 0);
}

TEST(QVLoginWire, LoginReplyNormalForm)
{
    const std::string sess(32, 'a');
    const QVBytes b = qvLoginReplyBuild(30, 1, sess, "(K){v}", "1.2");
    QVBytes want(16, 0);
    want[1] = 30; // u16 Expire
    Put32(want, 4, 1);
    WireStr(want, sess);
    WireStr(want, "(K){v}");
    // The builder puts in this empty string itself; none of its arguments supplies it. Without it
    // the last string would be read one place too early.
    WireStr(want, "");
    WireStr(want, "1.2");
    EXPECT_EQ(b, want);
    // An Expire too large for 16 bits is capped, not cut: 70000 is 0x11170, and cutting would
    // leave 0x1170 with first byte 0x11, whereas the cap 0xFFFF gives 0xFF.
    EXPECT_EQ(qvLoginReplyBuild(70000, 0, "", "", "")[0], 0xFF) << "Expire is 16 bits";
    // The error form is a bare 4-byte code, without the 16-byte header of the normal form.
    const QVBytes err = qvErrorForm(13);
    EXPECT_EQ(err, (QVBytes{0, 0, 0, 13}));
}

TEST(QVLoginWire, AgentMessagesAndStatusRequest)
{
    QVBytes b(16, 0);
    WireStr(b, "carol");
    WireStr(b, "pw");
    WireStr(b, "");
    QVAgentLoginMsg a;
    ASSERT_EQ(qvAgentLoginParse(b.data(), static_cast<uint32_t>(b.size()), &a), 1);
    EXPECT_EQ(a.user, "carol");
    EXPECT_EQ(a.pass, "pw");
    // 19 bytes leave 3 after the 16-byte header, too few for even the length of the user field.
    EXPECT_EQ(qvAgentLoginParse(b.data(), 19, &a), 0);
    std::string user;
    QVBytes out(16, 0);
    WireStr(out, "carol");
    ASSERT_EQ(qvAgentLogoutParse(out.data(), static_cast<uint32_t>(out.size()), &user), 1);
    EXPECT_EQ(user, "carol");
    // Logout and status request have the same layout, a 16-byte header and the user name, so one
    // message serves both parsers.
    ASSERT_EQ(qvStatusParse(out.data(), static_cast<uint32_t>(out.size()), &user), 1);
    QVBytes longName(16, 0);
    WireStr(longName, std::string(200, 'n'));
    EXPECT_EQ(qvStatusParse(longName.data(), static_cast<uint32_t>(longName.size()), &user), 0);

    const QVBytes reply = qvAgentReplyBuild("(P){1}");
    QVBytes want(16, 0);
    WireStr(want, "(P){1}");
    EXPECT_EQ(reply, want);
    // 16 header bytes, 4 length bytes and the NUL of an empty string make 21.
    EXPECT_GE(qvAgentReplyBuild("").size(), 21u) << "at least 21 bytes";
}

TEST(QVLoginWire, StatusReplyNormalAndAgentForms)
{
    QVNetAddr addr{};
    addr.ip[12] = 203;
    addr.ip[15] = 7;
    // The two bytes of port and extra all differ, so a swapped byte order or a mixed-up field
    // shows in the checks at 32 to 35.
    addr.port = 0x1234;
    addr.extra = 0x0506;
    const QVBytes b = qvStatusReplyBuild(2, addr, "10.0.0.5:6001", nullptr);
    ASSERT_GE(b.size(), 37u);
    EXPECT_EQ(Get32(b, 0), 0u);
    EXPECT_EQ(Get32(b, 4), 2u);
    EXPECT_EQ(0, memcmp(&b[16], addr.ip, 16));
    EXPECT_EQ(b[32], 0x12);
    EXPECT_EQ(b[33], 0x34);
    EXPECT_EQ(b[34], 0x05);
    EXPECT_EQ(b[35], 0x06);
    uint32_t used = 0, len = 0;
    EXPECT_STREQ(qvStrUnpack(&b[36], static_cast<uint32_t>(b.size() - 36), &used, &len),
                 "10.0.0.5:6001");
    EXPECT_EQ(36 + used, b.size()) << "no agent string";
    const std::string agent = "alice";
    // An empty proxy still takes up a field, which keeps the agent's name the second string.
    const QVBytes viaAgent = qvStatusReplyBuild(1, addr, "", &agent);
    const char* proxy =
        qvStrUnpack(&viaAgent[36], static_cast<uint32_t>(viaAgent.size() - 36), &used, &len);
    ASSERT_NE(proxy, nullptr);
    EXPECT_STREQ(proxy, "");
    // The offset is worked out before the call, while `used` still holds the size of the proxy
    // field; the call then overwrites it.
    EXPECT_STREQ(qvStrUnpack(&viaAgent[36 + used],
                             static_cast<uint32_t>(viaAgent.size()) - 36 - used, &used, &len),
                 "alice");
}

TEST(QVLoginWire, ServerDirectedRequestAndResult)
{
    QVNetAddr to{};
    to.ip[12] = 192;
    to.ip[13] = 0;
    to.ip[14] = 2;
    to.ip[15] = 9;
    to.port = 7000;
    const QVBytes payload = {0xDE, 0xAD};
    const QVBytes b = qvSvrRequestBuild(to, 0x01020304, 0x0A0B0C0D, 0x42, 5, payload);
    ASSERT_EQ(b.size(), 50u);
    EXPECT_EQ(0, memcmp(b.data(), to.ip, 16));
    EXPECT_EQ(b[16], 7000 >> 8);
    EXPECT_EQ(b[17], 7000 & 0xFF);
    EXPECT_EQ(Get32(b, 20), 0x01020304u);
    EXPECT_EQ(Get32(b, 24), 0x0A0B0C0Du);
    EXPECT_EQ(b[28], 0x42);
    EXPECT_EQ(b[29], 5);
    for (int i = 30; i < 48; i++)
        EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(b[48], 0xDE);
    // 48 header bytes and 2032 of payload make 2080, the largest request; one byte more yields an
    // empty result instead of a cut message.
    EXPECT_TRUE(qvSvrRequestBuild(to, 1, 0, 1, 1, QVBytes(2032)).size() == 2080);
    EXPECT_TRUE(qvSvrRequestBuild(to, 1, 0, 1, 1, QVBytes(2033)).empty());

    QVBytes r(28, 0);
    Put32(r, 0, 77);
    Put32(r, 4, 0x11223344);
    r[8] = 1;
    r[9] = 2;
    r.push_back(0xAB);
    QVSvrResult res;
    ASSERT_EQ(qvSvrResultParse(r.data(), static_cast<uint32_t>(r.size()), &res), 1);
    EXPECT_EQ(res.id, 77u);
    EXPECT_EQ(res.value, 0x11223344u);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.code, 2);
    EXPECT_EQ(res.data, QVBytes{0xAB});
    // One byte short of the 28-byte header; data may be missing, the header may not.
    EXPECT_EQ(qvSvrResultParse(r.data(), 27, &res), 0);
    QVBytes tooLong(28 + 997, 0);
    EXPECT_EQ(qvSvrResultParse(tooLong.data(), static_cast<uint32_t>(tooLong.size()), &res), 0);
}

TEST(QVLoginWire, NoticePushResolveAndAddressReport)
{
    EXPECT_EQ(qvNoticeBuild(0x0102), (QVBytes{0, 0, 1, 2}));
    QVBytes push = qvParamPushBuild(3, "9");
    QVBytes want(4, 0);
    want[3] = 3;
    WireStr(want, "9");
    EXPECT_EQ(push, want);
    EXPECT_TRUE(qvParamPushBuild(0, std::string(256, 'x')).empty());

    const QVBytes resolve = qvResolveBuild("example.test:80");
    ASSERT_EQ(resolve.size(), 84u);
    EXPECT_STREQ(reinterpret_cast<const char*>(resolve.data()), "example.test:80");
    EXPECT_TRUE(qvResolveBuild(std::string(80, 'd')).empty());

    QVBytes report(100, 0);
    memcpy(report.data(), "example.test:80", 15);
    // After the 80-byte name come 16 address bytes (80 to 95) and the port (96 and 97), so this
    // sets the last address byte.
    report[95] = 1;
    report[96] = 0;
    report[97] = 80;
    QVAddrReport ar;
    ASSERT_EQ(qvAddrReportParse(report.data(), 100, &ar), 1);
    EXPECT_EQ(ar.domain, "example.test:80");
    EXPECT_EQ(ar.addr.ip[15], 1);
    EXPECT_EQ(ar.addr.port, 80);
    memset(report.data(), 'x', 80); // no NUL within 80 bytes
    EXPECT_EQ(qvAddrReportParse(report.data(), 100, &ar), 0);
    EXPECT_EQ(qvAddrReportParse(report.data(), 99, &ar), 0);
}

TEST(QVLoginWire, TenantIdIsTheThirtyOneHashOfTheName)
{
    // Starting from 0, the hash is multiplied by 31 and the next byte added: 97, 3106, 96395,
    // 2988346 for "acme", which is 0x2D993A.
    EXPECT_EQ(qvTenantOf("acme"), 0x002D993Au);
    EXPECT_EQ(qvTenantOf(""), 0u);
    // Bytes above 127 count as negative values.
    EXPECT_EQ(qvTenantOf("\xE9"), static_cast<uint32_t>(-23));
}

} // namespace
