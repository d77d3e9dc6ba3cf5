// The Peer class's login to the server at a client node: the script's login
// and logout (requests 32 and 33), the login message (3) and its reply (4),
// the keep-alive (0) and logout (5) messages, automatic relogin with a
// growing delay, the server's no-auth (13) and notice (19) messages, and
// events 46, 1 and 47 that tell the script about relogins and notices.
//
// States: 0 idle, 1 pending (the login waits until the server's peer
// object is synced: the report of that object is repeated every second
// and each answer dispatches the login again), 2 sent, 3 waiting for the
// relogin delay. The script's login and each relogin hold a waiter of the
// login time-out on the server object; the reply names it in its param.
//
// Owns: the login's state (wanted, logged in, state, waiters, counts,
// Expire and Type of the session, the keep-alive age, the stale-path mark,
// the held-receive mark, the node's address as the server last saw it) and
// the kept texts (CQVPeerLoginTexts). It reaches the Peer class only
// through IQVPeerLoginEnv: the server entry, sends to the server, events,
// replies and waiters; it knows nothing else of the class.
//
// Threads and locks: a part of the Peer class, called only by it, so on
// the node's dispatch thread (or a host thread inside an IQVNode call, or
// the socket layer's dispatch thread inside the node's SocketEvent) with
// the node lock held. No lock of its own.
#pragma once
#include <cstdint>

#include "CQVClassText.h"
#include "CQVPeerLoginTexts.h"
#include "QVNetAddr.h"

// What the login needs of the Peer class.
class IQVPeerLoginEnv {
public:
    virtual ~IQVPeerLoginEnv() = default;
    // The server entry's index (0xFFFF while there is none), its peer
    // object and its own session value (0 while there is none or the
    // entry is free).
    virtual uint32_t SvrEntry() = 0;
    virtual uint32_t SvrObject() = 0;
    virtual uint32_t SvrSession() = 0;
    // Restarts the handshake of the server's path (found stale earlier).
    virtual void SvrRestart() = 0;
    // Reports the server's peer object to the server (message 1).
    virtual void SvrReport() = 0;
    // Repeats that report while the login waits for its answer.
    virtual void SvrReportAgain() = 0;
    // Event 1 "(Meth){32}(Error){code}" on the server object; 1 when posted.
    virtual int SvrEventError(uint32_t code) = 0;
    // The server's address is looked up again (a login timed out).
    virtual void SvrAddrRefresh() = 0;
    // Pass as it travels to the server: itself or its digest. 1 or 0.
    virtual int PassText(const char* pass, char* out, uint32_t size) = 0;
    // A message to peer object `object` through a multicast it owns: 0
    // when it went out.
    virtual int SendTo(uint32_t object, uint32_t method, const void* data, uint32_t size,
                       uint32_t param) = 0;
    // The self peer object named after the user (made or renamed); 1 or 0.
    virtual int SelfPeerFor(const char* user) = 0;
    virtual uint32_t SelfPeer() = 0;
    virtual const char* SelfName() = 0;
    // The node's own address as the server sees it; 1 when known.
    virtual int SelfAddr(QVNetAddr* addr) = 0;
    // The node's seconds, its options, the class's text mode, and whether
    // the class is being cleaned.
    virtual uint32_t Now() = 0;
    virtual uint32_t Option() = 0;
    virtual uint32_t TextMode() = 0;
    virtual bool Cleaning() = 0;
    // The class-wide settings of the login (seconds).
    virtual uint32_t LoginTimeout() = 0;
    virtual uint32_t ReloginInterval() = 0;
    virtual uint32_t ReloginMax() = 0;
    // A login succeeded: the tenant of server-directed requests, the NAT64
    // rewrite of the server's Param (in place, at most size bytes), and
    // the messages held on their sockets offered again.
    virtual void LoggedInAs(const char* user) = 0;
    virtual void Redirect(char* param, uint32_t size) = 0;
    virtual void HeldOffer() = 0;
    // The node's object services.
    virtual uint32_t WaiterAlloc(uint32_t object, uint32_t seconds, uint32_t kind,
                                 uint32_t handle) = 0;
    virtual uint32_t WaiterTake(uint32_t waiter, uint32_t* kind, uint32_t* handle) = 0;
    virtual void Reply(uint32_t object, int32_t error, const void* data, uint32_t size,
                       uint32_t handle, uint32_t text) = 0;
    virtual void Disp(uint32_t object, uint32_t flags) = 0;
    virtual void Notify(uint32_t object, uint32_t type) = 0;
    // Event `event` on object; 1 when posted.
    virtual int PostEvent(uint32_t object, uint32_t event, const void* data, uint32_t size,
                          uint32_t sender, uint32_t text) = 0;
};

class CQVPeerLogin {
public:
    explicit CQVPeerLogin(IQVPeerLoginEnv* env) : m_env(env) { }
    CQVPeerLogin(const CQVPeerLogin&) = delete;
    CQVPeerLogin& operator=(const CQVPeerLogin&) = delete;

    // Back to the state of a new class (the class is cleaned).
    void Reset();
    // The state a new class starts its table with.
    void Start();

    // Request 32 on the server object once the class checked it: the
    // request's error, or QV_ERR_LATER while the login runs.
    int Login(const char* user, const char* pass, const char* param, uint32_t handle);
    // Request 33 on the server object once the class checked it.
    void Logout();
    // The login waits no longer: state, waiters (a script login still
    // waiting is answered) and texts cleared.
    void Clear();

    // OnDisp 0x04 on the server entry: the login goes out.
    void Disp();
    // Message 0 to the server.
    void SendKeepAlive();
    // Message 4 from peer object `object` (the reply answers its script).
    void RecvReply(uint32_t object, uint32_t secondId, uint32_t param, const void* data,
                   uint32_t size);
    // Message 13 from the server's object; message 19 from `sender`.
    void RecvNoAuth(uint32_t object, uint32_t size);
    void RecvNotice(uint32_t sender, const void* data, uint32_t size);
    // Waiter kinds 0, 1 and 2 and self notices 259 to 262 on the server entry.
    void Waiter(uint32_t kind, uint32_t value);
    void SelfNotice(uint32_t type);
    // The server object's sync came up: the login goes out, or a keep-alive.
    void SvrSynced();
    // The node's sync with the server object changed (its own notice).
    void SvrSyncChanged(uint32_t flag);
    // One second of the class's timer while a server is known: the
    // keep-alive when it is due, or the login's next step. kTimerIdle when
    // no login is wanted, kTimerLoggedIn when the class's logged-in work
    // (checks, polls) follows.
    enum : uint32_t {
        kTimerIdle = 0,
        kTimerLoggingIn = 1,
        kTimerLoggedIn = 2
    };
    uint32_t Timer();
    // A send found the login gone: the server is told to relogin.
    void SendWithoutLogin();
    // A peer's messages wait on its socket until the login is done.
    void HoldRecv() { m_uHeldRecv = 1; }
    // The server's session value changed: the login is gone.
    void SessionLost() { m_uLoggedIn = 0; }

    // Packs texts from offset on; one that does not fit is left out with
    // all after it. The new offset.
    static uint32_t PackStrings(uint8_t* buf, uint32_t offset, uint32_t capacity,
                                const char* const* texts, uint32_t count);

    uint32_t LoggedIn() const { return m_uLoggedIn; }
    uint32_t Wanted() const { return m_uLoginWanted; }
    uint32_t State() const { return m_uLoginState; }
    uint32_t Count() const { return m_uLoginCount; }
    uint32_t ReloginCount() const { return m_uReloginCount; }
    uint32_t Expire() const { return m_uExpire; }
    uint32_t Type() const { return m_uType; }
    const char* User() const { return m_texts.User(); }
    // Tests set the state without a login server.
    void SetLoggedIn(uint32_t loggedIn) { m_uLoggedIn = loggedIn; }
    void SetWanted(uint32_t wanted) { m_uLoginWanted = wanted; }

private:
    int Begin(uint32_t handle, uint32_t relogin);
    uint32_t Build(uint32_t svrObject, uint8_t* buf);
    int Send(uint32_t svrObject);
    void SendLogout(uint32_t svrObject);
    void Apply(uint32_t svrObject, uint32_t expire, uint32_t type, char* param, uint32_t paramSize);
    void ReplyToScript(uint32_t svrObject, uint32_t result, uint32_t handle, const char* sess,
                       const char* param, const char* version);
    void Event(uint32_t code, uint32_t expire, uint32_t type, const char* sess, const char* param);
    void ReloginDelay();
    void Relogin();
    void LogoutAfterNoAuth();

    IQVPeerLoginEnv* m_env;
    uint32_t m_uLoginWanted = 0;
    uint32_t m_uLoggedIn = 0;
    uint32_t m_uLoginState = 0; // 0 idle, 1 pending, 2 sent, 3 relogin delay
    uint32_t m_uLoginWaiter = 0;
    uint32_t m_uLoginCount = 0;
    uint32_t m_uExpire = 30;
    uint32_t m_uType = 0;
    uint32_t m_uReloginWaiter = 0;
    uint32_t m_uReloginCount = 0;
    uint32_t m_uRenew = 0;    // seconds a path was found stale (1: at once)
    uint32_t m_uHeldRecv = 0; // messages of confirmed peers wait for the login
    uint32_t m_uActiveAge = 0;
    QVNetAddr m_loginAddr{};
    CQVPeerLoginTexts m_texts; // user, password, Param
    CQVEventText m_event;
};
