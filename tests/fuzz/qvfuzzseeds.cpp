// Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/)
// from the byte-exact cases the tests build, with the same writers:
//   qvfuzzseeds <corpus folder>
// Each seed is one input in the form its target reads (QVFuzzInput chunks,
// see the target's head comment). Run again after a wire format changes.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CQVAesCbc.h"
#include "QVFuzzInput.h"
#include "QVImageFiles.h"
#include "qvSockCtrl.h"
#include "qvSockHttpHead.h"
#include "qvSockLanMsg.h"
#include "qvSockPacket.h"
#include "qvSockPayload.h"
#include "qvSockRelayFrame.h"
#include "qvSockUDP4Msg.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Corpus folder from the command line. main sets it before the first writer runs, since Put builds
// its paths from it.
std::string g_root;

// Writes one seed to <g_root>/<target>/<name>. An existing file of that name is replaced, so a
// second run renews the corpus, but seeds whose names have gone from the code stay on disk. Two
// calls with the same target and name would leave just the later one.
void Put(const std::string& target, const std::string& name, const Bytes& b)
{
    const std::string dir = g_root + "/" + target;
    // The result is not looked at because the folder is there from the second seed on. A folder
    // that really could not be made shows up in the fopen below. mkdir makes one level, so g_root
    // itself has to exist by now.
    mkdir(dir.c_str(), 0755);
    FILE* f = fopen((dir + "/" + name).c_str(), "wb");
    if (f == nullptr) {
        perror(dir.c_str());
        exit(1);
    }
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
}

// Copies the characters as they are and adds no terminator. A bare literal becomes a std::string
// first and so ends at its first zero byte; a text that must hold a zero has to come as
// std::string(pointer, length).
Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Joins the parts without lengths between them, so the result is still one chunk when it goes to
// Seed.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A seed: selector bytes, then chunks.
Bytes Seed(Bytes head, std::initializer_list<Bytes> chunks)
{
    // head is a copy of the caller's selector bytes and grows into the whole seed. The chunks go
    // in the order given, which has to be the order the target reads them in.
    for (const Bytes& c : chunks)
        qvFuzzPutChunk(&head, c);
    return head;
}

// Overwrites four bytes in place, so b must already hold at + 4 bytes; nothing checks this.
// PutBe32 below is the one that appends.
void Be32(Bytes& b, size_t at, uint32_t v)
{
    qvPutU32(&b[at], v);
}

// ---- transport packets ----

constexpr uint32_t kMark = 0xC0C0C0C0; // b's own cookie, filled in by the target

// Fills the whole buffer with 0x5A and then writes the header over its front, so the payload is
// what remains: 8 bytes unless the caller asks for another size. QV_DATA_ENCRYPT in flags just
// marks the packet; nothing is encrypted here.
Bytes DataPacket(uint32_t cookie, uint32_t blockNo, uint8_t flags, uint32_t payload = 8)
{
    QVDataHeader h{};
    h.flags = flags;
    h.prio = 1;
    h.cookie = cookie;
    h.blockNo = blockNo;
    h.object = 1;
    h.method = 2;
    Bytes p(QV_DATA_HEADER + payload, 0x5A);
    qvDataHeaderWrite(h, p.data());
    return p;
}

// Allocates the long form and then cuts the buffer to the length qvAckWrite reports, so the seed
// has no tail of unused bytes. range picks both the ack type and the form written; the range
// fields are filled in either case.
Bytes AckPacket(uint32_t cookie, bool range)
{
    QVAckPacket a{};
    a.ackType = range ? QV_ACK_LOSS : QV_ACK_RECEIVE;
    a.cookie = cookie;
    a.wnd = 16;
    a.rangeOffset = 1;
    a.rangeSize = 2;
    Bytes p(QV_ACK_LONG);
    p.resize(qvAckWrite(a, range, p.data()));
    return p;
}

// The key is 1, 2, 3 and thirteen zeros, fixed so that a new run gives the same input. As in
// AckPacket, the buffer starts at its largest size and is cut to the written length.
Bytes EncPacket(uint8_t type, uint32_t cookie)
{
    const uint8_t key[16] = {1, 2, 3};
    Bytes p(QV_ENC_HEADER + sizeof(key));
    p.resize(qvEncWrite(type, cookie, 7, key, sizeof(key), p.data(), uint32_t(p.size())));
    return p;
}

Bytes InitPacket(uint8_t type, uint32_t rcv, uint32_t snd, const char* name)
{
    Bytes p(QV_INIT_SIZE);
    qvInitWrite(type, QV_CAP_LOSS_RANGE, rcv, snd, name, p.data());
    return p;
}

void SockPacket()
{
    const char* t = "sock_packet";
    Put(t, "data_connected", Seed({2}, {DataPacket(kMark, 0, QV_DATA_ACKREQ | QV_DATA_LAST)}));
    // Block 2 arrives before block 0, and block 1 does not come at all, so the receiver is left
    // with a gap.
    Put(t, "data_gap", Seed({2}, {DataPacket(kMark, 2, QV_DATA_ACKREQ), DataPacket(kMark, 0, 1)}));
    Put(t, "ack_range", Seed({2}, {AckPacket(kMark, true), AckPacket(kMark, false)}));
    Put(t, "enc_query", Seed({2}, {EncPacket(QV_PKT_ENCQ, kMark), EncPacket(QV_PKT_ENCR, kMark)}));
    Put(t, "initq_fresh", Seed({0}, {InitPacket(QV_PKT_INITQ, 0, 0xBEEF, "alpha")}));
    Put(t, "initr_half",
        Seed({1},
             {InitPacket(QV_PKT_INITQ, kMark, 0xA11CE, "alpha"),
              InitPacket(QV_PKT_INITR, kMark, 0xA11CE, "alpha")}));
    Put(t, "name_query", Seed({2}, {Bytes{0, QV_PKT_NAMEQ}, Bytes{0xFF, QV_PKT_NAMEQ}}));
    // The 33 payload bytes are one more than two 16-byte AES blocks, and they are plain 0x5A
    // although the flag calls them encrypted. Packets that were really sealed come from
    // SockPayload.
    Put(t, "encrypted", Seed({3}, {DataPacket(kMark, 1, QV_DATA_ENCRYPT | QV_DATA_LAST, 33)}));
}

// SetKey gets this array as a bare pointer with no length, so its size must stay what CQVAesCbc
// reads.
const uint8_t kKey[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// Builds one plain packet with a 40-byte payload (two AES blocks and 8 bytes) and runs it through
// the real sealing code under three flag settings. Each setting that seals gives a pair of seeds:
// the sealed packet for opening and the plain one for sealing.
void SockPayload()
{
    const char* t = "sock_payload";
    Bytes payload(40);
    for (int i = 0; i < 40; ++i)
        payload[i] = uint8_t(i);
    QVDataHeader h{};
    h.flags = QV_DATA_ENCRYPT | QV_DATA_LAST;
    h.prio = 1;
    h.cookie = 0x01020304;
    h.blockNo = 7;
    h.object = 0x55;
    h.method = 3;
    h.param = 9;
    Bytes pkt(QV_DATA_HEADER);
    qvDataHeaderWrite(h, pkt.data());
    pkt.insert(pkt.end(), payload.begin(), payload.end());
    CQVAesCbc cipher;
    cipher.SetKey(kKey);
    // Static keeps the two work buffers off the stack; the rounds of the loop share them.
    static uint8_t w1[QV_PAYLOAD_WORK_SIZE], w2[QV_PAYLOAD_WORK_SIZE];
    for (uint8_t flags : {uint8_t(0x08), uint8_t(0x10), uint8_t(0x18)}) {
        // Patches the flags byte in the finished header instead of writing the header again. This
        // replaces the flags set in h as a whole, which is why QV_DATA_LAST is added back. 0x18 is
        // the first two settings together, and the seed names show the value in decimal: 8, 16 and
        // 24.
        pkt[2] = flags | QV_DATA_LAST;
        const uint8_t* out = nullptr;
        uint32_t len = 0;
        // A setting that does not seal writes neither seed, and the loop goes on with the next.
        // out is just a pointer to the result, so the bytes are copied below before the next round
        // uses the work buffers again.
        if (qvSockPayloadSeal(pkt.data(), uint32_t(pkt.size()), &cipher, w1, w2, &out, &len) !=
            QV_SEAL_OK)
            continue;
        // Two leading bytes and then the packet up to the end of the input. These seeds go to Put
        // directly, without Seed, so no chunk length stands before the packet.
        Bytes sealed = {1, 250};
        sealed.insert(sealed.end(), out, out + len);
        Put(t, "open_" + std::to_string(flags), sealed);
        Bytes plain = {3, 250};
        plain.insert(plain.end(), pkt.begin(), pkt.end());
        Put(t, "seal_" + std::to_string(flags), plain);
    }
}

// ---- the connection manager ----

QVNetAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
{
    // The four address bytes go to 12 to 15 of the ip field, and the bytes before them stay zero.
    // The IPv6 address in Relay is told apart by its non-zero first byte.
    QVNetAddr r{};
    r.ip[12] = a;
    r.ip[13] = b;
    r.ip[14] = c;
    r.ip[15] = d;
    r.port = port;
    return r;
}

// The flags are not derived from the tunnel addresses: a caller that passes srcTunnel or dstTunnel
// also has to set QV_CTRL_SRC_TUNNEL or QV_CTRL_DST_TUNNEL, as connect_reply does. Addresses left
// out are written as zeros.
Bytes Ctrl(uint8_t action, const QVNetAddr& srcMain, const QVNetAddr& dstMain, uint8_t flags = 0,
           const QVNetAddr& srcTunnel = QVNetAddr{}, const QVNetAddr& dstTunnel = QVNetAddr{})
{
    QVCtrlMsg m{};
    m.action = action;
    m.hint = 6;
    m.flags = flags;
    m.srcMain = srcMain;
    m.dstMain = dstMain;
    m.srcTunnel = srcTunnel;
    m.dstTunnel = dstTunnel;
    Bytes b(QV_CTRL_MSG_SIZE);
    qvCtrlMsgWrite(m, b.data(), QV_CTRL_MSG_SIZE);
    return b;
}

// Puts a selector byte in front of one chunk's packet. This byte is inside the chunk, unlike the
// head bytes of Seed, which stand once before the first chunk.
Bytes Sel(uint8_t sel, const Bytes& b)
{
    Bytes out = {sel};
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

void SockManager()
{
    const char* t = "sock_manager";
    const QVNetAddr server = V4(198, 51, 100, 1, 5000), pub = V4(203, 0, 113, 9, 40000);
    const QVNetAddr peer = V4(198, 51, 100, 77, 6000), local = V4(192, 0, 2, 10, 4000);
    // Sources: 0 server, 8 peer, 16 relay, 24 stranger (bits 3-4); type 0.
    Put(t, "main_reply",
        Seed({0},
             {Sel(0, Ctrl(SOCK_ACT_MainReply, QVNetAddr{}, server, QV_CTRL_SRC_TUNNEL, pub))}));
    Put(t, "connect_request", Seed({6}, {Sel(8, Ctrl(SOCK_ACT_CnntRequest, peer, local))}));
    Put(t, "connect_reply",
        Seed({6},
             {Sel(8,
                  Ctrl(SOCK_ACT_CnntReply, pub, peer, QV_CTRL_SRC_TUNNEL | QV_CTRL_DST_TUNNEL, pub,
                       local))}));
    Put(t, "request_down", Seed({2}, {Sel(0, Ctrl(SOCK_ACT_CnntRequestDown, peer, pub))}));
    Put(t, "server_up",
        Seed({1},
             {Sel(8, Ctrl(SOCK_ACT_MainRequest, peer, QVNetAddr{})),
              Sel(8, Ctrl(SOCK_ACT_CnntRequestUp, peer, pub))}));
    // The buffer is sized for the prefix first and the packet is appended after it. The seed then
    // sends the same ten bytes twice: from the relay (16) behind a prefix naming the peer, and
    // bare from the peer itself (8).
    Bytes prefixed(QV_RELAY_PREFIX_SIZE);
    qvRelayPrefixWrite(&peer, prefixed.data(), QV_RELAY_PREFIX_SIZE);
    const Bytes data = {0, 5, 0, 0, 0, 0, 0, 0, 1, 1};
    prefixed.insert(prefixed.end(), data.begin(), data.end());
    Put(t, "relay_prefix", Seed({6}, {Sel(16, prefixed), Sel(8, data)}));
}

// ---- UDP4 ----

QVNetAddr4 A4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
{
    // Writes the address bytes through a pointer, so they lie in memory as a, b, c, d whatever the
    // machine's byte order. The port is stored as an ordinary number.
    QVNetAddr4 r{};
    uint8_t* p = reinterpret_cast<uint8_t*>(&r.ip);
    p[0] = a;
    p[1] = b;
    p[2] = c;
    p[3] = d;
    r.port = port;
    return r;
}

// Each message is written into a buffer that a later one may reuse; Sel copies the bytes and Put
// saves them at once, so the overwriting does not reach an earlier seed.
void Udp4()
{
    const char* t = "udp4";
    const QVNetAddr4 server = A4(127, 0, 1, 201, 41000), client = A4(127, 0, 0, 202, 41000);
    const QVNetAddr4 pub = A4(127, 0, 1, 203, 41003), priv = A4(127, 0, 0, 204, 41004);
    QVUDP4Loop reply{};
    reply.kind = QV_UDP4_LOOP_REPLY;
    reply.seen = client;
    reply.local = client;
    // The helpers share the server's address and differ in the port, 42000 + i, so a mixed-up
    // entry can be noticed.
    for (uint32_t i = 0; i < QV_UDP4_HELPERS; ++i)
        reply.helper[i] = A4(127, 0, 1, 201, uint16_t(42000 + i));
    reply.nat.type = QV_NAT_PUBLIC;
    Bytes b(QV_UDP4_LOOP_SIZE);
    qvUDP4LoopWrite(reply, b.data());
    Put(t, "client_loop_reply", Seed({0}, {Sel(0, b)}));
    QVUDP4Loop req{};
    req.kind = QV_UDP4_LOOP_REQUEST;
    req.local = priv;
    qvUDP4LoopWrite(req, b.data());
    // The same request bytes go in twice under different selectors, 2 and 9.
    Put(t, "server_loop_request", Seed({1}, {Sel(2, b), Sel(8 | 1, b)}));
    QVNetAddr4 addrs[5] = {pub, priv, server, client, priv};
    Bytes pxy(QV_UDP4_PXY_SIZE);
    qvUDP4AddrsWrite(pxy.data(), QV_UDP4_PXY_REQ_UP, 0, addrs, 5);
    Put(t, "server_proxy_up", Seed({1}, {Sel(1, pxy)}));
    qvUDP4AddrsWrite(pxy.data(), QV_UDP4_PXY_REQ_DOWN, 0, addrs, 5);
    Put(t, "client_proxy_down", Seed({0}, {Sel(0, pxy)}));
    Bytes cnnt(QV_UDP4_CNNT_SIZE);
    qvUDP4AddrsWrite(cnnt.data(), QV_UDP4_CNNT_REQUEST, QV_UDP4_CNNT_HEADER_REQ, addrs, 5);
    Put(t, "client_connect_request", Seed({0}, {Sel(1, cnnt)}));
    QVUDP4Fwd fwd{};
    fwd.kind = QV_UDP4_FWD_REQUEST;
    fwd.a4 = pub;
    fwd.a12 = priv;
    Bytes f(64);
    f.resize(qvUDP4FwdWrite(fwd, f.data(), uint32_t(f.size())));
    Put(t, "server_forward_request", Seed({1}, {Sel(1, f)}));
    fwd.kind = QV_UDP4_FWD_ACTIVE;
    fwd.flags = QV_UDP4_FWD_FLAG_ACTIVE;
    // The first forward message cut f to its own length, so f must grow back to 64 before the next
    // write; f.size() is the room the writer is told it has.
    f.resize(64);
    f.resize(qvUDP4FwdWrite(fwd, f.data(), uint32_t(f.size())));
    Put(t, "client_forward_active", Seed({0}, {Sel(1, f)}));
    Bytes data(QV_UDP4_DATA_HEAD);
    qvUDP4AddrMsgWrite(data.data(), QV_UDP4_DATA, 0, pub);
    // The same 14 bytes go to the client twice: first behind a QV_UDP4_DATA head that carries pub,
    // then without a head.
    const Bytes tp = {0, 5, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0};
    data.insert(data.end(), tp.begin(), tp.end());
    Put(t, "client_data_tunnel", Seed({0}, {Sel(1, data), Sel(1, tp)}));
}

// ---- relay frames and heads ----

Bytes Frame(uint8_t type, const QVNetAddr* addr, const std::string& payload, uint8_t flag = 0)
{
    // A frame is a head of fixed size plus the payload, so an empty payload gives the head alone.
    // The length goes into the head as 16 bits, so a payload must stay below 65536 bytes. NOTICE,
    // ASK4 and PUSH frames are built with a null address.
    Bytes b(QV_RELAY_HEAD_SIZE + payload.size());
    qvRelayHeadWrite(b.data(), type, flag, addr, uint16_t(payload.size()));
    memcpy(b.data() + QV_RELAY_HEAD_SIZE, payload.data(), payload.size());
    return b;
}

void Relay()
{
    const QVNetAddr peer = V4(127, 0, 0, 1, 42000), me = V4(127, 0, 0, 1, 41000);
    QVNetAddr six{};
    six.ip[0] = 0x20;
    six.ip[15] = 9;
    six.port = 43000;
    const char* t = "relay_tunnel";
    Put(t, "tcp_frames",
        Seed({0},
             {Frame(QV_RELAY_FRAME_ADDR4, &me, ""), Frame(QV_RELAY_FRAME_DATA4, &peer, "early"),
              Frame(QV_RELAY_FRAME_NOTICE, nullptr, "")}));
    // The first two chunks split a header name: "qvRelay-" ends one and "Cookie: 17/4242" starts
    // the next. The second chunk also carries a data frame right after the blank line, so the
    // reader has to keep bytes that follow the HTTP head.
    Put(t, "http_get_answer",
        Seed({1},
             {Sel(0,
                  Text("HTTP/1.1 200 OK\r\nContent-Type:application/octet-stream\r\n"
                       "qvRelay-")),
              Sel(0,
                  Cat({Text("Cookie: 17/4242\r\n\r\n"),
                       Frame(QV_RELAY_FRAME_DATA4, &peer, "early")})),
              Sel(1, Text("HTTP/1.1 100 Continue\r\n\r\nnoise"))}));
    // The status line is cut inside the version, "HTTP/1." and "0 200", and an address frame
    // follows the proxy's head within the same chunk.
    Put(t, "proxy_answer",
        Seed({2},
             {Text("HTTP/1."),
              Cat({Text("0 200 Connection established\r\n\r\n"),
                   Frame(QV_RELAY_FRAME_ADDR6, &six, "")})}));
    Put(t, "proxy_refused",
        Seed({2},
             {Text("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: "
                   "Basic\r\n\r\n")}));
    // From here on the seeds belong to the relay server's target, not the tunnel's.
    t = "relay_server";
    const QVNetAddr dst = V4(127, 0, 0, 1, 9);
    Put(t, "tcp_form",
        Seed({0},
             {Frame(QV_RELAY_FRAME_ASK4, nullptr, ""), Frame(QV_RELAY_FRAME_SEND4, &dst, "hello"),
              Frame(QV_RELAY_FRAME_PUSH, nullptr, "", 1)}));
    char head[512];
    const uint32_t n = qvHttpPostHead(head, sizeof(head), &me, 1, 1);
    std::string post(head, n);
    const size_t at = post.find("Cookie:");
    // Replaces the cookie's value with "*" and keeps the line end. 7 is the length of "Cookie:",
    // so in "Cookie: 1/1" the line end is at offset 11 and 11 - 7 = 4 characters, the space
    // included, are replaced. A head without a cookie stays as it is.
    if (at != std::string::npos)
        post.replace(at + 7, post.find("\r\n", at) - at - 7, "*");
    Put(t, "http_post",
        Seed({1},
             {Cat({Text(post), Frame(QV_RELAY_FRAME_ASK4, nullptr, "")}),
              Frame(QV_RELAY_FRAME_SEND4, &dst, "x")}));
    // head can be used again because the POST text was copied into post above.
    const uint32_t g = qvHttpGetHead(head, sizeof(head), &me);
    Put(t, "http_get", Seed({2}, {Text(std::string(head, g))}));
}

// ---- LAN, data collect ----

void Lan()
{
    const char* t = "lan";
    // One buffer serves the messages in turn; each is copied out by its returned length before the
    // next one is composed over it.
    uint8_t b[QV_LAN_MSG_MAX];
    const uint32_t req = qvLanMsgCompose(b, sizeof(b), QV_LAN_SCAN_REQUEST, "");
    const Bytes request(b, b + req);
    const uint32_t ans = qvLanMsgCompose(b, sizeof(b), QV_LAN_SCAN_ANSWER, "peer-one");
    const Bytes answer(b, b + ans);
    Put(t, "scan", Seed({2}, {request, answer, Bytes{0xFF, 5, 0, 0, 1, 2, 3, 4}}));
    const uint32_t lab = qvLanMsgCompose(b, sizeof(b), QV_LAN_SCAN_REQUEST, "lab");
    Put(t, "label", Seed({1}, {Bytes(b, b + lab)}));
}

// Builds an acknowledgement and an answer, each with a 24-byte head and the same number, 0x12345,
// at offset 4, which ties them together. The answer's text follows its head directly.
void Collect()
{
    const char* t = "collect";
    Bytes ack(24, 0);
    ack[0] = 4;
    ack[1] = 1;
    Be32(ack, 4, 0x12345);
    Be32(ack, 8, 0x7);
    Bytes answer(24, 0);
    answer[0] = 4;
    answer[3] = 9;
    Be32(answer, 4, 0x12345);
    answer[8] = 0;
    answer[9] = 1;
    Be32(answer, 12, 0xC5C5C5C5);
    const std::string data = "answer text";
    answer.insert(answer.end(), data.begin(), data.end());
    Put(t, "ack_answer", Seed({39, 4}, {ack, answer}));
    // Bytes 8 and 9 of the head are the slice's number and the slice count. two is marked as 0 of
    // 2 before it is copied, so second takes over the count and needs just its own number, 1.
    Bytes two = answer;
    two[9] = 2;
    Bytes second = two;
    second[8] = 1;
    Put(t, "two_slices", Seed({0, 4}, {ack, two, second}));
}

// ---- class messages ----

void PutBe32(Bytes& b, uint32_t v)
{
    // Remembers the old end before growing b, then fills the four new bytes in place. Nothing is
    // aligned here; Str does its own padding.
    const size_t at = b.size();
    b.resize(at + 4);
    qvPutU32(&b[at], v);
}

// The Peer class's length-prefixed string.
void Str(Bytes& b, const std::string& s)
{
    // The length counts the closing zero but not the padding. "carol" gives length 6, then 6
    // bytes, then 2 of padding, 12 in all; an empty string takes 8. The padding rounds up the
    // whole buffer, not the string, so the head before the first string must be a multiple of four
    // long, as it is for the callers here.
    const uint32_t len = uint32_t(s.size() + 1);
    PutBe32(b, len);
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    while (b.size() % 4)
        b.push_back(0);
}

// A class message chunk as QVFuzzClassNode::Feed reads it.
Bytes Msg(uint8_t sel, uint16_t method, uint32_t param, uint16_t secondId, const Bytes& data,
          uint8_t prio = 0)
{
    // The head is 10 bytes: selector, method (2), prio, param (4) and second id (2). prio comes
    // fourth in the bytes although it is the last parameter. No data length is written: the data
    // runs to the end of the chunk, so a short message is made simply by passing fewer bytes.
    Bytes b = {sel, uint8_t(method >> 8), uint8_t(method), prio};
    PutBe32(b, param);
    b.push_back(uint8_t(secondId >> 8));
    b.push_back(uint8_t(secondId));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes SyncReport(uint32_t handle, const std::string& name, uint32_t session = 0xB0B)
{
    // A 32-byte head with the handle at 0, a 1 at 4 and the session at 12, the rest zero, followed
    // by the name and an empty string. With "carol" that is 32 + 12 + 8 = 52 bytes.
    Bytes b(32, 0);
    qvPutU32(&b[0], handle);
    qvPutU32(&b[4], 1);
    qvPutU32(&b[12], session);
    Str(b, name);
    Str(b, "");
    return b;
}

// Audio, Video and Screen class messages (integers big-endian): the
// handshakes, frames with their headers, and the messages a page's peer
// sends while a session runs; each set also holds repeated and cut ones.
void MediaClasses()
{
    // Audio (objects: "call" sel 1, the group's "talk" sel 5): the open
    // request, a refused reply, speech, a close three times; frames as
    // message 0 (u32 sequence, A-law bytes) and 6 (20-byte header: flag,
    // codec, mode, marker, u32 sequence, u32 stamp, two zero words).
    const Bytes alaw(40, 0xD5);
    Bytes audio0;
    PutBe32(audio0, 1);
    audio0.insert(audio0.end(), alaw.begin(), alaw.end());
    // The first three fields take 12 bytes, and the resize to 20 adds the two zero words. The
    // stamp moves on 40 for each sequence number, so frame 2 carries 1080.
    auto audioEx = [&](uint32_t seq, size_t bytes) {
        Bytes b = {2, 1, 0, 1};
        PutBe32(b, seq);
        PutBe32(b, 1000 + 40 * seq);
        b.resize(20, 0);
        b.insert(b.end(), bytes, 0x55);
        return b;
    };
    Put("class_audio", "handshake",
        Seed({0},
             {Msg(1, 1, 0x99, 0, Bytes(4, 0)), Msg(1, 2, 0x99, 1, Bytes{0, 0, 0, 15}),
              Msg(1, 4, 0, 0, Bytes{0, 0, 0, 1, 0, 0, 0, 0}), Msg(1, 3, 0, 0, Bytes(4, 0)),
              Msg(1, 3, 0, 0, Bytes(4, 0)), Msg(0x11, 3, 0, 0, Bytes(4, 0))}));
    // Two messages here are too short on purpose: 19 bytes is one less than the header of message
    // 6, and 3 bytes cannot hold the u32 sequence of message 0.
    Put("class_audio", "group_frames",
        Seed({6},
             {Msg(5, 5, 0, 0, Bytes{1, 0, 0, 0}, 1), Msg(5, 0, 0, 2, audio0, 1),
              Msg(5, 6, 0, 0, audioEx(2, 40), 1), Msg(5, 6, 0, 0, audioEx(3, 1301), 1),
              Msg(5, 6, 0, 0, Bytes(19, 0), 1), Msg(0x15, 0, 0, 4, Bytes(3, 0), 1)}));

    // Video (objects: "call" sel 1, the publisher "pub" sel 5, the preview
    // "view" sel 9): frames (12-byte header: key, codec, mode, rotation,
    // u32 sequence, u32 stamp), the open reply and request, joins 8 and 3
    // (byte Code, byte Mode, u16 Rate), transfer, leave, close.
    auto frame = [](uint8_t key, uint32_t seq, size_t bytes) {
        Bytes b = {key, 2, 3, 0};
        PutBe32(b, seq);
        PutBe32(b, 1000 + 40 * seq);
        b.insert(b.end(), bytes, 0x66);
        return b;
    };
    Put("class_video", "call",
        Seed({4},
             {Msg(1, 2, 0x99, 0, Bytes{1, 0, 0, 0}), Msg(1, 0, 0, 1, frame(1, 1, 64), 2),
              Msg(1, 0, 0, 0, frame(0, 2, 32), 2), Msg(1, 7, 0, 0, Bytes{0, 0, 0, 0}),
              Msg(1, 6, 0, 0, Bytes(4, 0)), Msg(1, 6, 0, 0, Bytes(4, 0)),
              Msg(0x11, 1, 0x98, 0, Bytes{3, 0, 0, 0})}));
    // The first join has rate 0 and the second code 2, mode 3 and rate 40. The 12 zero bytes are a
    // frame header with no picture data after it.
    Put("class_video", "group",
        Seed({0xA},
             {Msg(5, 8, 0x97, 0, Bytes{2, 0, 0, 0}), Msg(5, 3, 0x96, 0, Bytes{2, 3, 0, 40}),
              Msg(5, 0, 0, 1, frame(1, 1, 64), 2), Msg(0x15, 0, 0, 0, frame(0, 2, 32), 2),
              Msg(5, 0, 0, 0, Bytes(12, 0), 2), Msg(5, 4, 0x95, 1, Bytes{0, 0, 0, 13}),
              Msg(5, 5, 0, 0, Bytes(4, 0)), Msg(9, 0, 0, 1, frame(1, 3, 16), 2)}));

    // Screen (objects: "share" sel 1, "view" sel 5, "idle" sel 9): an
    // image (u32 number, then an image record for the viewer instance),
    // input codes with an 8-byte mouse or key record, the keep-alive,
    // Ctrl+Alt+Del, the desktop follow and a refresh.
    Bytes image;
    PutBe32(image, 1);
    image.insert(image.end(), {16, 0, 16, 0, 1, 0, 1, 0, 0, 1, 0, 0, 0x78, 0x9C, 3, 0});
    // The 7-byte message is too short for the 4-byte number and the 16-byte record that make up
    // image. The same image also goes to "share", the sending side.
    Put("class_screen", "images",
        Seed({0},
             {Msg(5, 0, 0, 0, image), Msg(5, 0, 0, 0, Bytes(7, 0)), Msg(1, 0, 0, 0, image),
              Msg(0x15, 1, 0, 0, Bytes{0xFF, 0, 0, 0})}));
    // Codes 0x81 and 0x82 carry their 8-byte record, while 0x85 and 0x86 consist of the code
    // alone. The last message repeats the first one's mouse record for the "idle" object.
    Put("class_screen", "input",
        Seed({2},
             {Msg(1, 1, 0, 0, Bytes{0x81, 0, 0, 0, 10, 0, 20, 0, 1, 1, 0, 0}),
              Msg(1, 1, 0, 0, Bytes{0x82, 0, 0, 0, 0x41, 0, 0, 0, 1, 0, 1, 0}),
              Msg(1, 1, 0, 0, Bytes{0x85, 0, 0, 0}), Msg(1, 1, 0, 0, Bytes{0x86, 0, 0, 0}),
              Msg(1, 2, 0, 0, Bytes{0, 0, 0, 0, 0, 0, 0, 1}),
              Msg(9, 1, 0, 0, Bytes{0x81, 0, 0, 0, 10, 0, 20, 0, 1, 1, 0, 0})}));
}

void Classes()
{
    Put("class_peer", "sync",
        Seed({1},
             {Msg(0, 1, 0, 0, SyncReport(0x7F0011, "carol")),
              Msg(0, 2, 0, 0, SyncReport(0x7F0012, "room")), Msg(0x10, 0, 0, 0, Bytes{})}));
    Bytes ping(16, 0);
    qvPutU32(&ping[0], 1);
    Put("class_peer", "ping_message",
        Seed({1},
             {Msg(0, 23, 0xABC, 3, ping), Msg(0, 11, 0, 0, Text("hello\0")),
              Msg(2, 19, 5, 0, Bytes{0, 0, 0, 5})}));
    Bytes status(36, 0);
    Str(status, "");
    Put("class_peer", "server_status", Seed({0}, {Msg(2, 8, 1, 0, status)}));

    Bytes reply(16, 0);
    reply[1] = 2;
    Str(reply, "bob");
    Str(reply, "svr");
    Put("class_group", "ref_reply",
        Seed({0}, {Msg(1, 1, 0, 0, reply), Msg(1, 0, 0, 0, Bytes(16))}));
    Bytes update(16, 0);
    update[1] = 1;
    Str(update, "carol");
    Put("class_group", "update_master",
        Seed({1}, {Msg(1, 2, 0, 0, update), Msg(0x11, 3, 0, 0, Text("master text"))}));

    // The explicit length 3 keeps the closing zero in the data; a plain "hi" literal would lose
    // it.
    Put("class_data", "message",
        Seed({1}, {Msg(1, 0, 0, 2, Text(std::string("hi\0", 3))), Msg(1, 1, 0, 0, Text("x"))}));
    Put("class_data", "stream",
        Seed({2},
             {Msg(5, 1, 0, 0, Bytes(64, 7), 2), Msg(5, 0, 0, 2, Text(std::string("s\0", 2)))}));

    Bytes start(44, 0);
    qvPutU32(&start[4], 10);
    start[8] = 1;
    Str(start, "files/a.bin");
    Put("class_file", "start_request", Seed({0}, {Msg(1, 1, 0x51, 0, start)}));
    Put("class_file", "put_flow",
        Seed({1},
             {Msg(1, 2, 0x1, 1, Bytes{0, 0, 0, 15}), Msg(1, 6, 0x1, 0, Bytes{}),
              Msg(0x11, 4, 0x1, 0, Bytes{0, 0, 0, 0})}));
    Put("class_file", "get_data",
        Seed({2}, {Msg(5, 2, 0x1, 1, Bytes{0, 0, 0, 0}), Msg(5, 0, 0x1, 0, Bytes(300, 'g'))}));

    // Share commands: u16 cmd, u16 uploads, u32 block, u32 block count, u32
    // block size, then the block bit map (4 blocks: one byte) and a pad.
    auto cmd = [](uint16_t c, uint32_t block) {
        // 17 bytes: a 16-byte head and the bit map. The uploads field stays 0. Map 0x05 has two of
        // the four block bits set, so the sender holds half of the file. Four blocks of 65536 make
        // the 262144 bytes that the state in Files also describes.
        Bytes b = {uint8_t(c >> 8), uint8_t(c), 0, 0};
        PutBe32(b, block);
        PutBe32(b, 4);
        PutBe32(b, 65536);
        b.push_back(0x05);
        return b;
    };
    Put("class_share", "commands",
        Seed({0},
             {Msg(1, 0, 0, 0, cmd(4, 0xFFFF)), Msg(1, 0, 0, 0, cmd(3, 0xFFFF)),
              Msg(1, 0, 0, 0, cmd(0, 0)), Msg(1, 0, 0, 0, cmd(1, 2))}));
    // A 12-byte head whose first word is block number 2, the block named by the command sent
    // before it. The 1000 data bytes are far fewer than the 65536 that the command gives as block
    // size.
    Bytes block(12, 0);
    block[3] = 2;
    block.insert(block.end(), 1000, 'b');
    Put("class_share", "data", Seed({0}, {Msg(1, 0, 0, 0, cmd(1, 2)), Msg(1, 1, 0, 0, block)}));

    Put("class_table", "query_report",
        Seed({0},
             {Msg(1, 0, 0, 0, Bytes(16, 0)), Msg(1, 1, 0, 0, Bytes{0, 0, 0, 2, 0, 0, 0, 2}),
              Msg(1, 2, 0, 0, Bytes{0, 0, 0, 1, 0, 0, 0, 1})}));
    Put("class_table", "record_data",
        Seed({1},
             {Msg(1, 3, 0, 0, Cat({Bytes{0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 1}, Text("val")})),
              Msg(1, 6, 0, 0, Bytes(8, 0)), Msg(0x11, 7, 0, 0, Bytes(8, 0))}));

    // Live commands: u16 Cmd, u16 LoadFree, u32 Cookie, 8 depths, u32
    // PartMask, u32 length, payload; frames: u32 FrmNo, stamp, Cookie,
    // length, 8 info bytes, data.
    auto live = [](uint16_t c, uint32_t mask, const Bytes& payload) {
        // A 24-byte head and the payload. The length field is taken from the real payload, so the
        // loss reports below can be wrong in their own count while the outer length stays right.
        // Cookie 77 is the one the frame below carries too.
        Bytes b = {uint8_t(c >> 8), uint8_t(c), 0, 16};
        PutBe32(b, 77);
        b.insert(b.end(), {0, 1, 1, 1, 255, 255, 255, 255});
        PutBe32(b, mask);
        PutBe32(b, uint32_t(payload.size()));
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    };
    Bytes videoInit = {0, 1, 0, 60, 0, 0, 0x07, 0xD0, 0, 0, 0, 0, 2, 3, 0x01, 0x90, 1};
    videoInit.resize(36, 0);
    Put("class_live", "init",
        Seed({0},
             {Msg(1, 0, 0, 1, live(0, 0, {})), Msg(1, 0, 0, 0, live(1, 0, videoInit)),
              Msg(0x11, 0, 0, 1, live(1, 0, Bytes{0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))}));
    Bytes frame;
    PutBe32(frame, 13);
    PutBe32(frame, 1000);
    PutBe32(frame, 77);
    // The length covers the 8 info bytes as well as the 32 bytes of data: 40, which makes the
    // message 56 bytes long.
    PutBe32(frame, 8 + 32);
    frame.insert(frame.end(), {1, 2, 0, 0, 0, 0, 0, 9});
    frame.insert(frame.end(), 32, 'v');
    Put("class_live", "parts_and_loss",
        Seed({3},
             {Msg(1, 0, 0, 1, live(2, 0x0F, {})), Msg(1, 0, 0, 1, live(3, 0xF0, {})),
              Msg(1, 0, 0, 0, live(7, 0, Bytes{0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 6})),
              Msg(1, 1, 0, 17, frame), Msg(1, 1, 0, 1, frame),
              Msg(0x11, 0, 0, 1, live(8, 0, {}))}));
    // Loss reports whose count runs past the message.
    Put("class_live", "loss_count",
        Seed({3},
             {Msg(1, 0, 0, 0, live(7, 0, Bytes{0, 0, 1, 0, 0, 0, 0, 5})),
              Msg(1, 0, 0, 0, live(7, 0, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 5})),
              Msg(1, 0, 0, 0, live(7, 0, Bytes{0, 0, 0, 1, 0, 0, 0, 5}))}));
    Put("class_live", "refusal",
        Seed({1},
             {Msg(1, 0, 0, 1, live(2, 0x0F, {})), Msg(1, 0, 0, 1, live(0, 0, {})),
              Msg(0x11, 1, 0, 0, frame)}));

    // Board strokes: u32 colour, shape, width, type, last, u32 count, then
    // count x {u16 x, u16 y}; settings: u32 colour, shape, width, type, 0.
    auto stroke = [](uint32_t count, size_t points) {
        // count is what the message claims and points is what it holds, so the two can differ.
        // Coordinates are kept to a byte: for point 200 x is 200 and y is 400 - 256 = 144.
        Bytes b;
        PutBe32(b, 0xFF);
        b.insert(b.end(), {1, 2, 0, 1});
        PutBe32(b, count);
        for (size_t i = 0; i < points; i++)
            b.insert(b.end(), {0, uint8_t(i), 0, uint8_t(2 * i)});
        return b;
    };
    // 256 and 257 are true counts next to each other. 0x40000002 points of 4 bytes would be
    // 0x100000008 bytes, which in 32 bits wraps to 8, exactly the size of the two points present;
    // a length check done in 32 bits would accept it.
    Put("class_board", "strokes",
        Seed({0},
             {Msg(1, 0, 0, 0, stroke(2, 2)), Msg(1, 1, 0, 0, Bytes{0, 0, 0, 9, 2, 3, 0, 0}),
              Msg(1, 0, 0, 0, stroke(256, 256)), Msg(1, 0, 0, 0, stroke(257, 257)),
              Msg(1, 0, 0, 0, stroke(0x40000002, 2))}));
    Put("class_board", "master", Seed({2}, {Msg(1, 0, 0, 0, stroke(1, 1)), Msg(1, 7, 0, 0, {})}));

    MediaClasses();
}

// ---- texts and files ----

Bytes Fields(std::initializer_list<uint8_t> head, std::initializer_list<std::string> fields)
{
    // Puts a zero byte between the fields and none after the last. first is needed because b
    // already holds the head bytes, so its being empty cannot mark the first field. A field must
    // not contain a zero byte itself.
    Bytes b(head);
    bool first = true;
    for (const std::string& f : fields) {
        if (!first)
            b.push_back(0);
        first = false;
        b.insert(b.end(), f.begin(), f.end());
    }
    return b;
}

void Oml()
{
    const std::string text = "(A){1}(B)[c]{(C){2}(D){x&(y&)}}(E)[]{}";
    for (const char* t : {"oml_parser", "oml_helper"}) {
        // The fifth letter tells the targets apart: 'p' in oml_parser, 'h' in oml_helper. The
        // parser gets operations 0 to 12 and the helper 0 to 11, one seed for each. Operations
        // divisible by three get the path "B.", which ends in a dot.
        const bool parser = t[4] == 'p';
        for (uint8_t op = 0; op < (parser ? 13 : 12); ++op)
            Put(t, "op" + std::to_string(op),
                Fields({op, 2, 1}, {text, op % 3 ? "B.C" : "B.", "N(ew)", "K", "con{tent}"}));
        Put(t, "separator",
            Fields({parser ? uint8_t(9) : uint8_t(4), 1, 0}, {text, "\n/B/D", "n", "c", "v"}));
    }
    Put("oml_parser", "request",
        Fields({12, 0, 0},
               {"(Addr){203.0.113.10:3478}(Proxy){}(Option){(Mode){7}}", "Option.Mode"}));
}

void Files()
{
    Put("setting", "proxy",
        Text("(PROXY){(Host){127.0.0.1:8080}(User){user}(Pass){pass}}(SANDBOX){(Home){}}"));
    // One text in three parts with a zero byte between them; like the other setting seeds it is
    // not cut into chunks.
    Put("setting", "update",
        Cat({Text("(UPDATE){(Location){127.0.0.1:1/u}(PubKey){}}(TimeLast){1}"), Bytes{0},
             Text("UPDATE.Location"), Bytes{0}, Text("x/y")}));
    Put("setting", "list", Text("(Ver){v1.42.0}(Setup){h/dl/qv-setup.run}(Digest){}"));

    auto record = [](const std::string& url, const std::string& path) {
        // A fixed 544-byte record with the address at 0 and the path at 256. The copies are not
        // bounded, so an address must stay below 256 characters and a path below 288 to keep the
        // closing zero that the fill supplies.
        Bytes r(544, 0);
        memcpy(r.data(), url.data(), url.size());
        memcpy(r.data() + 256, path.data(), path.size());
        return r;
    };
    Put("cache_index", "records",
        Seed({},
             {Cat({record("http://x/a.png", "@D/inside.txt"), record("http://x/c", "@C"),
                   record("", "")}),
              Cat({Bytes{0, 0x80}}), Cat({Bytes{3, 0x81}}), Cat({Bytes{1, 0}, Text("http://x/n")}),
              Cat({Bytes{2, 0}, Text("http://x/in")}), Cat({Bytes{3, 0x80}})}));

    Bytes state(168, 0);
    memcpy(state.data(), "clip.bin", 8);
    // Byte 2 of a little-endian u32 counts units of 65536, so 4 gives 262144; divided over four
    // blocks this is 65536 a block.
    state[160 + 2] = 4; // 262144 bytes, little-endian
    state[164] = 4;     // four blocks
    state.insert(state.end(), {3, 0, 3, 0});
    Put("share_state", "four_blocks", Seed({4, 4}, {state, Msg(1, 0, 0, 0, Bytes(17, 0))}));
    Bytes shortState = state;
    // 170 bytes ends two bytes into the last four, so the 168-byte head is whole and what follows
    // it is cut.
    shortState.resize(170);
    Put("share_state", "short", Seed({4, 0}, {shortState}));

    const std::string digest = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    // Mode 4 asks for the download step and leaves bits 0 and 1 clear: the target wraps the list
    // in a 200 answer and signs it itself, so the signature chunk is empty. The installer chunk is
    // a whole HTTP answer, as the target serves it unwrapped.
    Put("update_list", "newer",
        Seed({4},
             {Text("(Ver){v1.42.0}(Setup){@L/dl/setup.run}(Digest){" + digest + "}"), Bytes{},
              Text("HTTP/1.1 200 OK\r\nContent-Length:5\r\n\r\nhello")}));
    // Mode 3 serves the list and signature chunks as raw HTTP answers and runs no download, so the
    // installer chunk is empty. The length of 20 ends the body right after "(Setup)", two bytes
    // short of the text, so the closing "{}" falls outside it.
    Put("update_list", "raw_answers",
        Seed({3},
             {Text("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n(Ver){v9.0.0}(Setup){}"),
              Text("HTTP/1.0 404 Not Found\r\n\r\n"), Bytes{}}));

    // The installer's manifest ("~" the target's home) and the registry
    // store, as an install writes them, and with lines of another's.
    const std::string manifest =
        "# Quovanta install manifest: what the installer wrote\n"
        "dir\t~/.local\ndir\t~/.local/lib\ndir\t~/.local/lib/quovanta\n"
        "file\t~/.local/lib/quovanta/libqvATX.so\nfile\t~/.local/lib/quovanta/libnpqvnpp.so\n"
        "file\t~/.local/lib/quovanta/libqvsensapi.so\nfile\t~/.local/lib/quovanta/qvupdate\n"
        "entry\t~/.local/lib/quovanta/Uninstall.desktop\n"
        "entry\t~/.local/share/applications/Quovanta/Uninstall.desktop\n"
        "store\t~/.config/quovanta/registry\n"
        "link\t~/.mozilla/plugins/libnpqvnpp.so\t~/.local/lib/quovanta/libnpqvnpp.so\n"
        "key\tHKEY_LOCAL_MACHINE\\\\Software\\\\MozillaPlugins\\\\@quovanta.net/quovanta\n";
    Put("update_manifest", "install", Text(manifest));
    // Keeps the install's text in front, so the file still starts as the installer's, and adds
    // lines for places outside the layout. The path with "../../../" begins with the install
    // folder but leads to ~/notes2.txt, which a check of the path's beginning alone would miss.
    Put("update_manifest", "hostile",
        Text(manifest +
             "file\t~/notes.txt\nfile\t~/.local/lib/quovanta/../../../notes2.txt\n"
             "entry\t~/Documents/mine/keep.txt\ndir\t~\nfile\trelative/x\nfile\t/x\\q\n"
             "store\t/etc/passwd\nkey\tHKEY_CURRENT_USER\\\\Software\n"));
    // Starts with other text than the installer's first line, so the target expects Load to report
    // something other than Ours, even though a well-formed file line follows.
    Put("update_manifest", "foreign", Text("my own notes\nfile\t~/notes.txt\n"));
    Put("registry_store", "install",
        Text("[HKEY_CLASSES_ROOT\\CLSID\\{FFC9369F-A8D9-4598-8E22-ED07C7628BFC}]\n"
             "@=sz:qvATX Control\n"
             "[HKEY_CLASSES_ROOT\\CLSID\\{FFC9369F-A8D9-4598-8E22-ED07C7628BFC}\\MiscStatus]\n"
             "@=sz:0\nCount=dword:00020191\n"
             "[HKEY_CURRENT_USER\\Software\\MozillaPlugins\\@quovanta.net/quovanta]\n"
             "Description=sz:Quovanta Plugin\nPath=sz:/h/.local/lib/quovanta/libnpqvnpp.so\n"
             "[HKEY_CURRENT_USER\\Software\\MozillaPlugins\\@quovanta.net/quovanta\\"
             "MimeTypes\\application/quovanta-plugin]\n"
             "Description=sz:Quovanta-plugin\n"));
    // The doubled backslashes reach the file as single ones, so the seed holds the store's own
    // escapes and not real tabs or line breaks. The keys A\b and a\B\c also differ in case on
    // their shared part.
    Put("registry_store", "escapes",
        Text("# a comment\n[A\\b]\nna\\=me=sz:a\\nb\\tc\\\\d\\[e\\]\n\\@=sz:not the default\n"
             "@=dword:ffffffff\n[a\\B\\c]\n"));

    Put("ext_http", "get_file",
        Seed({},
             {Cat({Bytes{1},
                   Text("GET /media/clip.MP4 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Connection: keep-alive\r\n\r\n")}),
              Cat({Bytes{0}, Text("GET /media%2Fclip.MP4 HTTP/1.1\r\n\r\n")})}));
    // The first request is cut inside its path, "/mem" and ".bin", so it can be understood only
    // once both chunks have arrived.
    Put("ext_http", "split_memory",
        Seed({},
             {Cat({Bytes{0}, Text("GET /mem")}), Cat({Bytes{1}, Text(".bin HTTP/1.1\r\n\r\n")}),
              Cat({Bytes{0}, Text("POST /secret.txt HTTP/1.1\r\n\r\n")})}));
}

// ---- the login server ----

void Login()
{
    // Like Msg but without the prio byte: the head is 9 bytes, ending in two zeros for the second
    // id. Chunks from Msg would be read one byte off by this target.
    auto msg = [](uint8_t sel, uint16_t method, uint32_t param, const Bytes& data) {
        Bytes b = {sel, uint8_t(method >> 8), uint8_t(method)};
        PutBe32(b, param);
        b.push_back(0);
        b.push_back(0);
        b.insert(b.end(), data.begin(), data.end());
        return b;
    };
    // A 32-byte head and then four strings in fixed order: user, password, an empty one and the
    // user's machine name. The head's length is a multiple of four, which Str relies on for its
    // padding.
    auto login = [](const std::string& user, const std::string& pass) {
        Bytes b(32, 0);
        qvPutU32(&b[0], 0x00080001);
        qvPutU32(&b[4], 0x00090001);
        b[11] = 4;
        qvPutU32(&b[12], 0x5E55);
        Str(b, user);
        Str(b, pass);
        Str(b, "");
        Str(b, user + "-pc");
        return b;
    };
    Bytes status;
    Str(status, "alice");
    Put("login_msg", "login_status",
        Seed({},
             {msg(0, 3, 7, login("alice", "secret-a")), msg(1, 7, 9, status),
              msg(0x10, 5, 0, Bytes{})}));
    // The agent message repeats the password of the login sent before it on the same selector, so
    // the order of the chunks matters.
    Bytes agent(32, 0);
    Str(agent, "agent-1");
    Str(agent, "secret-a");
    Put("login_msg", "agent",
        Seed({},
             {msg(0, 3, 7, login("alice", "secret-a")), msg(0, 14, 1, agent),
              msg(0, 16, 1, Bytes{}), msg(0, 26, 0, Bytes(84, 0))}));
    Put("login_msg", "wrong_password", Seed({}, {msg(1, 3, 7, login("nobody", "x"))}));

    // The first byte picks the parser: 0 for account lines, 1 for the config text. It is built as
    // a one-character string because a literal starting with a zero byte would be taken as empty.
    Put("login_accounts", "lines",
        Text(std::string(1, '\0') +
             "# accounts\nalice:1:digest-secret::7365637265742d61:(Level){1}\n"
             "bob:2:pbkdf2-sha256:100000:00112233445566778899aabbccddeeff:"
             "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n"));
    Put("login_accounts", "config",
        Text(std::string(1, '\1') +
             "Name=server\nAddr=0.0.0.0:3478\nAccounts=/x/accounts\nExpire=30\n"
             "RelayList=(0){127.0.0.1:9000}\nUDP4.0=1\nMaxPeer=64\n"));
}

// ---- image files ----

void Images()
{
    // Gives i * 37 modulo 256. 37 is odd, so the values repeat only after 256 bytes, and
    // neighbouring pixels and rows differ.
    auto ramp = [](size_t n) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i)
            b[i] = static_cast<uint8_t>(i * 37);
        return b;
    };
    // BMP rows are padded to four bytes: 5 pixels of 3 bytes make 15, padded to 16, and three rows
    // need 48. At 32 bits no padding is needed, 3 * 4 * 2 = 24. The negative height in "topdown"
    // stores the top row first.
    Put("image_bmp", "rgb24", qvimgtest::Bmp(5, 3, 24, ramp(48)));
    Put("image_bmp", "bgrx32", qvimgtest::Bmp(3, 2, 32, ramp(24)));
    Put("image_bmp", "topdown", qvimgtest::Bmp(5, -3, 24, ramp(48)));

    // Each ramp is one row without its filter byte, so its size must fit the format: 5 RGB pixels
    // take 15 bytes, 9 pixels of 2 bits round up to 3, 4 palette pixels of 4 bits take 2, and 2
    // RGBA pixels of 16 bits take 16. The 48-byte palette holds 16 colours.
    const Bytes rgb = qvimgtest::Png(5, 3, 8, 2, {ramp(15), ramp(15), ramp(15)});
    Put("image_png", "rgb", rgb);
    Put("image_png", "prefix", Cat({Bytes(128, 0x42), rgb}));
    Put("image_png", "grey2", qvimgtest::Png(9, 3, 2, 0, {ramp(3), ramp(3), ramp(3)}));
    Put("image_png", "palette4", qvimgtest::Png(4, 2, 4, 3, {ramp(2), ramp(2)}, ramp(48)));
    Put("image_png", "rgba16", qvimgtest::Png(2, 2, 16, 6, {ramp(16), ramp(16)}));

    const Bytes pic = ramp(16 * 16 * 3);
    Put("image_jpg", "colour", qvimgtest::Jpeg(16, 16, 3, pic));
    Put("image_jpg", "grey", qvimgtest::Jpeg(8, 8, 1, ramp(64)));
    Put("image_jpg", "progressive", qvimgtest::Jpeg(16, 16, 3, pic, true));
}

} // namespace

// Returns 2 for a wrong argument count; Put ends the program with 1 if a seed cannot be opened.
// The writers use separate target folders, so their order is free, but g_root has to be set and
// made before the first. The parent of the corpus folder must already exist.
int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    mkdir(g_root.c_str(), 0755);
    SockPacket();
    SockPayload();
    SockManager();
    Udp4();
    Relay();
    Lan();
    Collect();
    Classes();
    Oml();
    Files();
    Login();
    Images();
    return 0;
}
