// What the lab tests of engines logged into a login server share: the
// server, a product node in server mode on the public segment (s1,
// 203.0.113.10:5000), run on a thread inside that lab host with the given
// accounts, and stopped there again. The caller has started the timer
// service (qvTimerInit).
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CQVLoginAccounts.h"
#include "CQVLoginServer.h"
#include "QVStackLabKit.h"

namespace loginlab {

inline constexpr const char* kServerAddr = "203.0.113.10:5000";

class Server {
public:
    explicit Server(const QVLab& lab) : m_host(lab, "s1") { }
    ~Server() { Stop(); }
    bool HostOk() const { return m_host.Ok(); }
    // users: (name, password) pairs, account types 1, 2, ... in order.
    int Start(const std::vector<std::pair<std::string, std::string>>& users, std::string* error)
    {
        std::string text;
        uint32_t type = 1;
        for (const auto& [user, pass] : users)
            text += CQVLoginAccounts::MakeLine(user, type++, pass, 100000, "", false) + "\n";
        CQVLoginAccounts accounts;
        if (accounts.LoadText(text, error) != 1)
            return 0;
        QVLoginConfig config;
        config.name = "server";
        config.addr = kServerAddr;
        config.maxPeer = 16;
        config.version = "lab-1";
        int started = 0;
        m_host.Run([&] { started = m_server->StartWith(config, accounts, error); });
        return started;
    }
    void Stop()
    {
        m_host.Run([this] { m_server->Stop(); });
    }
    CQVLoginServer& Get() { return *m_server; }

private:
    stacklab::HostThread m_host;
    std::unique_ptr<CQVLoginServer> m_server = std::make_unique<CQVLoginServer>();
};

// The login request of a client node's server object (request 32).
inline std::string LoginText(const std::string& user, const std::string& pass)
{
    return "(User){" + user + "}(Pass){" + pass + "}(Param){}";
}

} // namespace loginlab
