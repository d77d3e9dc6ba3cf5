// The Peer class as its login (CQVPeerLogin) and its agents (CQVPeerAgent)
// see it: CQVPeerLoginEnv implements IQVPeerLoginEnv and CQVPeerAgentEnv
// implements IQVPeerAgentEnv over what the class itself gives them
// (IQVPeerClassEnv, which the class implements), the node's object
// services (IQVClassProc), the socket layer and the class's settings,
// status and server-directed request parts.
//
// Owns: no state of the peers; each adapter keeps only where it reaches
// (the class's interface, the services and the parts, all owned by the
// class and living as long as it).
//
// Threads and locks: called only by the login and the agents, so on the
// class's threads (the node's dispatch thread, a host thread inside an
// IQVNode call, or the socket layer's dispatch thread inside the node's
// SocketEvent) with the node lock held. No lock of their own.
#pragma once
#include <cstdint>

#include "CQVPeerAgent.h"
#include "CQVPeerEntry.h"
#include "CQVPeerLogin.h"

class CQVPeerMemory;
class CQVPeerParam;
class CQVPeerStatus;
class IQVClassProc;
class IQVSocketLayer;

// What the login's and the agents' adapters need of the Peer class itself.
class IQVPeerClassEnv {
public:
    // The peer table: an entry by index and by its peer object (null when
    // none), an entry's status (list membership kept) and its peer
    // object's sync report.
    virtual QVPeerEntry* EntryOf(uint32_t entry) = 0;
    virtual QVPeerEntry* EntryOfObject(uint32_t object) = 0;
    virtual void SetStatus(QVPeerEntry* e, uint32_t status) = 0;
    virtual void ReportSync(QVPeerEntry* e) = 0;
    // One object's sync report to `peer` (1 sent or nothing to do).
    virtual int SendSyncReport(uint32_t object, uint32_t peer, uint32_t action) = 0;
    // The peer object's name ("" when it has none); buffer of QV_PEER_NAME.
    virtual const char* ObjName(uint32_t object, char* buffer) = 0;
    // A single-peer message through a multicast of `owner`: 0 when it
    // went out.
    virtual int SendViaMCast(uint32_t owner, uint32_t peerObject, uint32_t method, uint32_t prio,
                             uint32_t secondId, const void* data, uint32_t size,
                             uint32_t param) = 0;
    // Message 18 to `object`: 0 when it went out, kAgentNoMCast when no
    // multicast was free.
    virtual int SendAgentMessage(uint32_t object, const void* data, uint32_t size) = 0;
    // Pass as it travels to the server: itself or its digest. 1 or 0.
    virtual int PassText(const char* pass, char* out, uint32_t size) = 0;
    // The self peer object named after the user (made or renamed); 1 or 0.
    virtual int SelfPeerFor(const char* user) = 0;
    // Messages of confirmed peers held during the login are offered again.
    virtual void HeldRecvOffer() = 0;
    // The class's state: the server entry (QV_PEER_NONE), the self peer's
    // object and the node's own name, the node's seconds, its option bits,
    // the text mode, whether the class is being cleaned, and the message
    // buffer (QV_PEER_MSGBUF bytes).
    virtual uint32_t ServerEntry() const = 0;
    virtual uint32_t GetSelfPeer() = 0;
    virtual const char* SelfName() const = 0;
    virtual uint32_t Now() const = 0;
    virtual uint32_t Option() const = 0;
    virtual uint32_t TextMode() const = 0;
    virtual bool Cleaning() const = 0;
    virtual uint8_t* MsgBuf() = 0;

protected:
    ~IQVPeerClassEnv() = default;
};

// The parts of the class the adapters reach besides the class itself.
struct QVPeerEnvParts {
    IQVPeerClassEnv* peer;
    CQVPeerParam* param;
    CQVPeerStatus* status;
    CQVPeerMemory* memory;
};

// The class as the login sees it: the server entry, sends, events,
// waiters and settings.
class CQVPeerLoginEnv final : public IQVPeerLoginEnv {
public:
    explicit CQVPeerLoginEnv(const QVPeerEnvParts& parts) : m_parts(parts) { }
    // The node's object services and the socket layer (given once).
    void SetServices(IQVClassProc* proc, IQVSocketLayer* socket)
    {
        m_proc = proc;
        m_socket = socket;
    }

    uint32_t SvrEntry() override;
    uint32_t SvrObject() override;
    uint32_t SvrSession() override;
    void SvrRestart() override;
    void SvrReport() override;
    void SvrReportAgain() override;
    int SvrEventError(uint32_t code) override;
    void SvrAddrRefresh() override;
    int PassText(const char* pass, char* out, uint32_t size) override;
    int SendTo(uint32_t object, uint32_t method, const void* data, uint32_t size,
               uint32_t param) override;
    int SelfPeerFor(const char* user) override;
    uint32_t SelfPeer() override;
    const char* SelfName() override;
    int SelfAddr(QVNetAddr* addr) override;
    uint32_t Now() override;
    uint32_t Option() override;
    uint32_t TextMode() override;
    bool Cleaning() override;
    uint32_t LoginTimeout() override;
    uint32_t ReloginInterval() override;
    uint32_t ReloginMax() override;
    void LoggedInAs(const char* user) override;
    void Redirect(char* param, uint32_t size) override;
    void HeldOffer() override;
    uint32_t WaiterAlloc(uint32_t object, uint32_t seconds, uint32_t kind,
                         uint32_t handle) override;
    uint32_t WaiterTake(uint32_t waiter, uint32_t* kind, uint32_t* handle) override;
    void Reply(uint32_t object, int32_t error, const void* data, uint32_t size, uint32_t handle,
               uint32_t text) override;
    void Disp(uint32_t object, uint32_t flags) override;
    void Notify(uint32_t object, uint32_t type) override;
    int PostEvent(uint32_t object, uint32_t event, const void* data, uint32_t size, uint32_t sender,
                  uint32_t text) override;

private:
    // The server entry, or null while there is none.
    QVPeerEntry* Svr() { return m_parts.peer->EntryOf(m_parts.peer->ServerEntry()); }

    QVPeerEnvParts m_parts;
    IQVClassProc* m_proc = nullptr;
    IQVSocketLayer* m_socket = nullptr;
};

// The class as the agents see it: peer entries by object, the server
// entry, sends, objects, replies, events and waiters.
class CQVPeerAgentEnv final : public IQVPeerAgentEnv {
public:
    explicit CQVPeerAgentEnv(const QVPeerEnvParts& parts) : m_parts(parts) { }
    // The node's object services (given once).
    void SetServices(IQVClassProc* proc) { m_proc = proc; }

    int AgentPeer(uint32_t object, QVPeerAgentPeer* out) override;
    void AgentConfirmed(uint32_t object) override;
    void AgentTouch(uint32_t object) override;
    uint32_t AgentSvrObject() override;
    int AgentPassText(const char* pass, char* out, uint32_t size) override;
    int AgentSendTo(uint32_t object, uint32_t method, const void* data, uint32_t size,
                    uint32_t param) override;
    int AgentSendMessage(uint32_t object, const void* data, uint32_t size) override;
    uint8_t* AgentMsgBuf() override;
    void AgentSyncReport(uint32_t object, uint32_t peer) override;
    const char* AgentName(uint32_t object, char* buffer) override;
    uint32_t AgentHandle(const char* name) override;
    uint32_t AgentAdd(const char* user) override;
    void AgentDelete(uint32_t object) override;
    int AgentSyncReset(uint32_t object) override;
    uint32_t AgentLoginTimeout() override;
    uint32_t AgentTextMode() override;
    uint32_t AgentWaiterAlloc(uint32_t object, uint32_t seconds, uint32_t kind,
                              uint32_t handle) override;
    uint32_t AgentWaiterTake(uint32_t waiter, uint32_t* kind, uint32_t* handle) override;
    void AgentReply(uint32_t object, int32_t error, const void* data, uint32_t size,
                    uint32_t handle, uint32_t text) override;
    void AgentEvent(uint32_t object, uint32_t event, const void* data, uint32_t size,
                    uint32_t sender, uint32_t text) override;

private:
    QVPeerEnvParts m_parts;
    IQVClassProc* m_proc = nullptr;
};
