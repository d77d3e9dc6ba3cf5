// The login server's configuration file: one "Key=Value" a line, '#'
// comments, blanks around keys and values ignored.
//
//   Name        the server's name (the clients' Server Name); required
//   Addr        the address to serve on ("IP:port", or "netif#card:port");
//               required
//   Accounts    path of the accounts file; required
//   Expire      keep-alive interval given to clients, seconds (default 30)
//   Version     text sent in every login reply (default empty)
//   RelayList   OML relay list pushed to clients (message 20 item 0)
//   UDP4RateLimit, UDP4FwdThreshold, UDP4FwdWait, UDP4FwdUse
//               UDP over IPv4 settings pushed to clients (items 1 to 4)
//   MaxPeer     peer table size (default 1024)
//   LogLevel    log level mask (default 3: failures and main progress)
//   LogDir      folder of the log files (default: the sandbox's Log folder)
//   Admin       path of the admin socket (default: none)
//
// Threads: parsed once before the server starts; read-only afterwards.
#pragma once
#include <cstdint>
#include <string>

struct QVLoginConfig {
    std::string name;
    std::string addr;
    std::string accounts;
    uint32_t expire = 30;
    std::string version;
    std::string relayList;
    bool udp4Set[4] = {false, false, false, false};
    uint32_t udp4[4] = {0, 0, 0, 0};
    uint32_t maxPeer = 1024;
    uint32_t logLevel = 3;
    std::string logDir;
    std::string admin;
};

// 1 parsed and complete; 0 with *error (unknown key, bad number, missing
// Name, Addr or Accounts, a Name that is empty or over 127 characters).
int qvLoginConfigParse(const std::string& text, QVLoginConfig* out, std::string* error);
int qvLoginConfigLoad(const std::string& path, QVLoginConfig* out, std::string* error);
