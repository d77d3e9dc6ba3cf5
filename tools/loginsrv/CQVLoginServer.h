// The login server as a whole: a product node in server mode (Node Type 1)
// named after the configuration's Name and bound to its Addr, the login
// service attached to its Peer class, a host side that answers the node's
// offline events at once, and the admin socket when one is configured.
// qvloginsrv runs one; the tests run it in-process.
//
// Threads: Start, Call and Stop on the owner's thread (Call also on the
// admin thread); the node runs its own threads.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "CQVLoginAccounts.h"
#include "CQVLoginAdmin.h"
#include "CQVLoginConfig.h"
#include "CQVLoginService.h"
#include "IQVNodeProc.h"

class IQVNode;

class CQVLoginServer final : public IQVNodeProc {
public:
    CQVLoginServer() = default;
    ~CQVLoginServer() { Stop(); }
    CQVLoginServer(const CQVLoginServer&) = delete;
    CQVLoginServer& operator=(const CQVLoginServer&) = delete;

    // Loads the accounts named by the configuration and starts the node.
    // The caller has started the process-wide timer service. 1, or 0 with
    // *error.
    int Start(const QVLoginConfig& config, std::string* error);
    // Starts with accounts given by the caller (tests).
    int StartWith(const QVLoginConfig& config, const CQVLoginAccounts& accounts,
                  std::string* error);
    void Stop();
    // One admin command; the answer text (starting "error" when refused).
    std::string Call(const std::string& line);
    IQVNode* Node() { return m_pNode; }

    // ---- IQVNodeProc (the node's dispatch thread, no node lock) ----
    int OnReply(uint32_t, int32_t, const void*, uint32_t, uint32_t) override { return 0; }
    // Events 33 and 44 (a user or agent went offline) are answered at once,
    // so the Peer class cleans the peer up without waiting.
    int OnExtRequest(uint32_t, uint32_t, const void*, uint32_t, uint32_t, uint32_t) override
    {
        return 0;
    }

private:
    QVLoginConfig m_config;
    CQVLoginAccounts m_accounts;
    std::unique_ptr<CQVLoginService> m_pService;
    IQVNode* m_pNode = nullptr;
    uint32_t m_uSelf = 0;
    CQVLoginAdmin m_admin;
};
