// The login server's side of the Peer class messages it reads and writes:
// parsers that check every length against the bytes received, and builders
// of the exact byte layouts. All integers are big-endian; strings are the
// length-prefixed form (u32 length with the NUL, the text, zero padding to a
// multiple of 4).
//
// Threads: plain functions without state; any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "QVNetAddr.h"

using QVBytes = std::vector<uint8_t>;

// Limits of the texts (characters, without the NUL).
constexpr uint32_t kQVLoginUserMax = 127;
constexpr uint32_t kQVLoginPassMax = 127;
constexpr uint32_t kQVLoginParamMax = 255;
constexpr uint32_t kQVLoginMsgMax = 640;    // messages 3 and 14
constexpr uint32_t kQVAgentLogoutMax = 512; // message 16
constexpr uint32_t kQVStatusNameMax = 240;  // packed name of message 7
constexpr uint32_t kQVDomainField = 80;     // messages 25 and 26
constexpr uint32_t kQVSvrPayloadMax = 2032; // message 27
constexpr uint32_t kQVSvrResultMax = 996;   // data of message 28

// Message 3 (login) as the server reads it.
struct QVLoginMsg {
    uint32_t selfHandle = 0; // the client's self peer object
    uint32_t svrHandle = 0;  // the client's peer object for the server
    uint16_t count = 0;      // successful logins since the script's login
    uint16_t mode = 0;       // 6: the client refuses calls, else 4
    uint32_t session = 0;    // the client's local session value for us
    std::string user, pass, param, selfName;
};
// 1 parsed; 0 malformed (too short or long, a bad string, a text over its
// limit or an empty User). Strings after User may be missing (the client
// leaves out what does not fit 640 bytes): they read as empty.
int qvLoginParse(const uint8_t* data, uint32_t size, QVLoginMsg* out);

// Message 14 (agent login): 16 zero bytes, User, Pass, Param.
struct QVAgentLoginMsg {
    std::string user, pass, param;
};
int qvAgentLoginParse(const uint8_t* data, uint32_t size, QVAgentLoginMsg* out);
// Message 16 (agent logout): 16 zero bytes, User.
int qvAgentLogoutParse(const uint8_t* data, uint32_t size, std::string* user);
// Message 7 (status request): 16 zero bytes, the peer's name.
int qvStatusParse(const uint8_t* data, uint32_t size, std::string* name);

// Message 26 (address report).
struct QVAddrReport {
    std::string domain;
    QVNetAddr addr{}; // zero when the client's lookup failed
};
int qvAddrReportParse(const uint8_t* data, uint32_t size, QVAddrReport* out);

// Message 28 (server-directed result).
struct QVSvrResult {
    uint32_t id = 0, value = 0;
    uint8_t status = 0, code = 0;
    QVBytes data;
};
int qvSvrResultParse(const uint8_t* data, uint32_t size, QVSvrResult* out);

// Error forms (messages 4, 8 and 15 with message flag 1): u32 code.
QVBytes qvErrorForm(uint32_t code);
// Message 4, normal form: u16 Expire, u16 0, u32 Type, 8 zero bytes, then
// Sess, Param, an empty string and Version.
QVBytes qvLoginReplyBuild(uint32_t expire, uint32_t type, const std::string& sess,
                          const std::string& param, const std::string& version);
// Message 8, normal form: 4 zero bytes, u32 Type, 8 zero bytes, the 16 IP
// bytes, u16 port, u16 extra, the private address text and, for a user
// reached through an agent, the agent's name.
QVBytes qvStatusReplyBuild(uint32_t type, const QVNetAddr& addr, const std::string& proxy,
                           const std::string* agent);
// Message 15, normal form: 16 zero bytes, then Param.
QVBytes qvAgentReplyBuild(const std::string& param);
// Message 19: u32 parameter.
QVBytes qvNoticeBuild(uint32_t param);
// Message 20: u32 item, the text (at most 255 characters; else empty result).
QVBytes qvParamPushBuild(uint32_t item, const std::string& text);
// Message 25: the domain NUL-terminated in an 80-byte field, 4 zero bytes
// (84 bytes); empty result for a domain of 80 characters or more.
QVBytes qvResolveBuild(const std::string& domain);
// Message 27: target IP (16 bytes), u16 port, u16 extra, u32 id, u32
// parameter, command, time-out, 18 zero bytes, payload (at most 2032 bytes;
// else empty result).
QVBytes qvSvrRequestBuild(const QVNetAddr& target, uint32_t id, uint32_t param, uint8_t command,
                          uint8_t timeout, const QVBytes& payload);

// The tenant id a client puts in its server-directed request datagrams:
// h = h * 31 + c over the bytes of the user name taken as signed values.
uint32_t qvTenantOf(const std::string& user);

// Hex helpers for the accounts file and the admin commands.
std::string qvHexOf(const uint8_t* data, size_t size);
bool qvHexParse(const std::string& text, QVBytes* out);
