/*
 * Brings the login server up in steps that depend on each other: accounts, service, node, the
 * server's own peer object, the password worker and last the admin socket. A step that fails once
 * the node is stored calls Stop, which copes with a half-built server. Admin commands and finished
 * password checks both enter the node through qvLoginCall, addressed to the own peer object.
 */
#include "CQVLoginServer.h"

#include <cstdio>

#include "CQVClassPeer.h"
#include "CQVLog.h"
#include "CQVNode.h"
#include "IQVClass.h"
#include "IQVNode.h"

int CQVLoginServer::Start(const QVLoginConfig& config, std::string* error)
{
    // Loaded into a local first, so a bad accounts file leaves a server that is already running
    // untouched.
    CQVLoginAccounts accounts;
    if (!accounts.Load(config.accounts, error))
        return 0;
    return StartWith(config, accounts, error);
}

int CQVLoginServer::StartWith(const QVLoginConfig& config, const CQVLoginAccounts& accounts,
                              std::string* error)
{
    // Ends an earlier run before its configuration and accounts are overwritten below.
    Stop();
    m_config = config;
    m_accounts = accounts;
    if (m_accounts.Find(m_config.name))
        qvLog(1, "LoginService: the account %s has the server's name and cannot log in",
              m_config.name.c_str());
    m_pService = std::make_unique<CQVLoginService>(m_config, m_accounts);
    auto* node = static_cast<CQVNode*>(qvNodeCreate());
    if (!node) {
        *error = "the node could not be made";
        return 0;
    }
    // Stored at once, because Stop releases the node through this member when a later step fails.
    m_pNode = node;
    // Attached before the node's threads start; detached after they end.
    static_cast<CQVClassPeer*>(node->PeerClass())->SetLoginService(m_pService.get());
    if (node->SetAddr(m_config.addr.c_str()) != 1) {
        *error = "the address " + m_config.addr + " cannot be used";
        Stop();
        return 0;
    }
    QVNodeOption option;
    snprintf(option.selfName, sizeof(option.selfName), "%s", m_config.name.c_str());
    option.type = 1;
    option.maxPeer = m_config.maxPeer;
    // Room is derived from the peer limit: 1024 peers give 1088 objects and 2112 for maxMCast.
    option.maxObject = m_config.maxPeer + 64;
    option.maxMCast = m_config.maxPeer * 2 + 64;
    if (node->Initialize(nullptr, this, &option) != 1) {
        *error = "the node did not start on " + m_config.addr;
        Stop();
        return 0;
    }
    // Made before the worker and the admin socket, since both address their calls to this object.
    m_uSelf = node->ObjectAdd(m_config.name.c_str(), QV_CLASS_Peer, 0, 0x01);
    if (!m_uSelf) {
        *error = "the server's own peer object could not be made";
        Stop();
        return 0;
    }
    // Password checks off the dispatch thread; each result comes back
    // through the node, under its lock.
    if (!m_pService->StartChecks([this] {
            // The call just triggers the collection of results; its answer text is dropped.
            std::string answer;
            qvLoginCall(m_pNode, m_uSelf, CQVLoginService::kDerivedCall, &answer);
        })) {
        *error = "the password check thread could not be started";
        Stop();
        return 0;
    }
    // Comes last, so no command arrives before the node and its peer object exist. On failure
    // m_admin.Start has filled *error.
    if (!m_config.admin.empty() &&
        !m_admin.Start(
            m_config.admin, [this](const std::string& line) { return Call(line); }, error)) {
        Stop();
        return 0;
    }
    qvLog(1, "LoginService: started, Name=%s, Addr=%s, Accounts=%u", m_config.name.c_str(),
          m_config.addr.c_str(), static_cast<unsigned>(m_accounts.Count()));
    return 1;
}

void CQVLoginServer::Stop()
{
    // Joined first, because the admin thread reads m_pNode through Call and that pointer is
    // cleared below.
    m_admin.Stop();
    if (m_pService)
        m_pService->StopChecks(); // before the node: its worker calls into it
    if (m_pNode) {
        auto* node = static_cast<CQVNode*>(m_pNode);
        auto* peer = static_cast<CQVClassPeer*>(node->PeerClass());
        node->Clean();
        peer->SetLoginService(nullptr);
        node->Release();
        m_pNode = nullptr;
        m_uSelf = 0;
    }
    // Destroyed last: the Peer class holds a plain pointer to the service until it is detached
    // above.
    m_pService.reset();
}

// Searching backwards from position 0 makes the test a prefix match, so the internal command is
// refused with further text after it as well.
std::string CQVLoginServer::Call(const std::string& line)
{
    // The server's own call is not an admin command.
    if (line.rfind(CQVLoginService::kDerivedCall, 0) == 0)
        return "error unknown command";
    std::string answer;
    if (!qvLoginCall(m_pNode, m_uSelf, line, &answer))
        return "error the server is not running";
    return answer;
}
