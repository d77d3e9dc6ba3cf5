// The local HTTP server extension module (extension number 4): a small
// HTTP/1.1 server for the local machine that answers GET requests for named
// resources. Every resource is an instance: a local file sent from disk
// (Type 1) or a memory resource whose body the owner writes piece by piece
// (Type 0, the Share class's source of a file that is still downloading).
//
// Options (read by the module's option rules):
//   "Option.Type"      0 memory resource, 1 file resource; others refused.
//   "Option.Local"     path of the file (Type 1), shorter than 256 bytes.
//   "Option.CntType"   content type instead of the table's, under 128 bytes.
//   "Option.CntLength" body length of a memory resource (> 0; 0 for a file).
// The instance name is the resource name, matched exactly against the
// decoded request path after its first '/'. The decoded path is only ever
// compared with these names; it never names a file itself, so no request
// reaches a file that was not registered. A file resource must be a
// regular file inside the sandbox, opened through its folder without
// following a link at its name (CQVSandboxFile) when it is published and
// again for each request, which is served from that descriptor; files of
// 4 GiB or more are refused (the length travels as 32 bits). A second open of the same name shares
// the first resource (its events keep the first opener's handle); the first close removes it, and
// later closes of the other openers only free their handle.
//
// Module control codes (OnCtrl with a null instance):
//   0 listen (in: QVNetAddr, 20 bytes): stops the server, then listens on
//     the IPv4 address and port; an empty, IPv6 or public address leaves
//     the server stopped and answers 1; 0 when the listening socket or the
//     thread cannot be set up. A private, shared, link-local or "this
//     network" address the host has not allowed answers 0 and changes
//     nothing (the running listener stays).
//   1 allow private addresses (in: u32 0 or 1, 4 bytes): by default only
//     loopback addresses (127/8) are listened on; with 1 the private,
//     shared and link-local ranges are allowed too. The host sets it from
//     its own options; a page cannot.
//   2 limits (in: QVExtHttpLimits, 16 bytes): connections in all and per
//     client address, the time a request head may take and the time an
//     idle keep-alive connection is kept (defaults below). 1 when every
//     value is in range, else 0 and nothing changes. Host only, like 1.
//
// Requests: one GET head per response, the fixed "200 OK" head, keep-alive
// for the next request on the connection; a request that arrived with the
// one before it (pipelined) is answered after it, in order. Anything else
// (another method, no request line, a head longer than kHeadMax, an unknown
// or busy resource) closes the connection unanswered.
//
// Limits (local programs, and with code 1 the LAN, reach the server): a
// connection beyond the total or its address's share is closed as soon as
// it is accepted; a head must be complete within headMs of the connection
// or of its first byte after a response; a keep-alive connection that sends
// nothing for idleMs is closed, and so is one that takes no byte of its
// response for idleMs (a client that does not read would hold the resource,
// and every other request for it would be refused; waiting for a memory
// resource's owner does not count). A connection holds no buffer while it is
// idle: the head's buffer grows with the head (up to kHeadMax), and the
// body's (up to kBufferSize, never more than the response needs) lives only
// while a response is sent.
//
// Events (to the instance sink given to OnOpen, else the module sink; sub 0):
//   (hExt, 0, 3, 0)     a request was bound to the resource;
//   (hExt, 0, 1, sent)  a memory resource's buffer is empty and more body is
//                       due: the owner writes the next piece with OnWrite;
//   (hExt, 0, 4, 0)     the response completed or its connection closed.
//
// OnWrite on a memory resource takes body bytes while its client sends the
// body and its buffer is completely sent: 3 with *size = bytes taken (never
// more than the announced length still due), 1 while the buffer still holds
// unsent bytes, 0 otherwise. OnRead always answers 0.
//
// Threads and locks: the interface operations run on the callers' threads
// (the node's dispatch thread, the host thread); the worker thread does all
// socket I/O. m_lock guards resources, handles, clients and the listening
// socket and is held by every interface operation and by every step of the
// worker (events are posted under it; sinks only queue). m_configLock
// serialises listen changes and OnClean; it is taken before m_lock and never
// by the worker, and the worker is joined with only m_configLock held, so it
// can finish its pass.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "CQVThread.h"
#include "IQVExt.h"
#include "QVExtHttpCtl.h"
#include "qvOsLock.h"
#include "qvSock.h"

class CQVExtHttp;

// The worker thread: runs the module's serve loop until told to end.
class CQVExtHttpThread final : public CQVThread {
public:
    explicit CQVExtHttpThread(CQVExtHttp& owner) : m_owner(owner) { }

protected:
    void Proc() override;

private:
    CQVExtHttp& m_owner;
};

class CQVExtHttp final : public IQVExt {
public:
    // Every client is polled in every pass: the control and listening
    // sockets and the most clients fill one socket set.
    static constexpr uint32_t kClientsMax = QV_SOCK_SET_SIZE - 2;
    static constexpr QVExtHttpLimits kDefaultLimits = {200, 32, 10000, 30000};
    static constexpr uint32_t kHeadMax = 16384;      // bytes of one request head
    static constexpr uint32_t kHeadStart = 1024;     // the head buffer's first size
    static constexpr uint32_t kBufferSize = 1048576; // the largest body buffer
    static constexpr uint32_t kAcceptPerPass = 64;
    static constexpr int kListenQueue = 128;
    static constexpr int kSendBuffer = 131072;
    // Control message codes.
    static constexpr uint32_t kMsgWantRead = 0;
    static constexpr uint32_t kMsgWantWrite = 1;
    static constexpr uint32_t kMsgClose = 2;
    static constexpr uint32_t kMsgEnd = 65535;

    CQVExtHttp() = default;
    CQVExtHttp(const CQVExtHttp&) = delete;
    CQVExtHttp& operator=(const CQVExtHttp&) = delete;

    // IQVExt.
    QV_DECL_IQVEXT_MODULE;
    QV_DECL_IQVEXT_INSTANCE;

    // For tests and logs: the port listened on (0 while stopped), the
    // number of client connections and of resources, and the bytes of the
    // buffers the connections hold.
    uint16_t ListenPort();
    uint32_t ClientCount();
    uint32_t ResourceCount();
    uint64_t BufferBytes();

private:
    friend class CQVExtHttpThread;

    struct Handle;
    struct Client;
    struct Resource {
        std::string name;
        uint32_t type = 0; // 0 memory, 1 file
        std::string local;
        int fd = -1; // type 1: the file, open while a request is served
        uint32_t length = 0;
        std::string contentType;
        Client* client = nullptr;
        uint32_t hExt = 0;
        IQVExtProc* sink = nullptr;
        std::vector<Handle*> handles;
        Resource() = default;
        Resource(const Resource&) = delete;
        Resource& operator=(const Resource&) = delete;
        ~Resource() { CloseFile(); }
        void CloseFile();
    };
    // The instance pointer of one open: the resource, or null once another
    // opener's close removed it.
    struct Handle {
        Resource* resource = nullptr;
    };
    enum : uint32_t {
        kWantRead = 2,
        kWantWrite = 4
    };
    enum : uint32_t {
        kStateHead = 1,
        kStateSendHead = 3,
        kStateBody = 4,
        kStateDone = 5
    };
    struct Client {
        uint32_t id = 0;
        Resource* resource = nullptr;
        uint32_t want = kWantRead;
        uint32_t state = kStateHead;
        int sock = -1;
        uint32_t sent = 0;
        uint32_t ip = 0; // network order
        uint16_t port = 0;
        uint8_t* buf = nullptr; // the head, or the response's bytes; null while idle
        uint32_t cap = 0;       // bytes of buf
        uint32_t fill = 0;
        uint32_t pos = 0;
        bool timed = true;      // deadline applies (not while the owner is awaited)
        bool headBegun = false; // bytes of the next head arrived
        uint32_t deadline = 0;  // tick (ms) at which the connection is closed
        std::string pipelined;  // bytes after the head being answered: the next one
    };

    ~CQVExtHttp() override;

    // Interface side (CQVExtHttp.cpp).
    int MakeControlSocket();
    void SendMsg(uint32_t code, uint32_t id);
    int Listen(const void* in, uint32_t inSize);
    bool AddressAllowed(uint32_t ipNet) const QV_REQUIRES(m_configLock);
    int ListenStart(uint32_t ipNet, uint16_t port) QV_REQUIRES(m_configLock);
    void Stop() QV_REQUIRES(m_configLock);
    Resource* NewResource(const char* name, uint32_t type, const char* local,
                          const char* contentType, uint32_t length) QV_REQUIRES(m_lock);
    void FreeResource(Resource* res) QV_REQUIRES(m_lock);
    void Post(Resource* res, uint32_t type, uint32_t param);

    // Worker side (CQVExtHttpServe.cpp).
    void ServeLoop();
    bool ServeMessage();
    void ServeClients(const QVSockSet& readable, const QVSockSet& writable, bool acceptReady)
        QV_REQUIRES(m_lock);
    // Closes the clients past their deadline; the milliseconds to the next
    // deadline (at most 1000).
    uint32_t ExpireClients(uint32_t now) QV_REQUIRES(m_lock);
    void Accept() QV_REQUIRES(m_lock);
    bool AcceptOne(uint32_t now) QV_REQUIRES(m_lock);
    // Refuses an accepted connection over a limit (true: closed).
    bool OverLimit(int sock, uint32_t ip) QV_REQUIRES(m_lock);
    bool RecvHead(Client* client) QV_REQUIRES(m_lock);
    // Parses the head the buffer holds; binds its request once it is
    // complete. false closes the client.
    bool TakeHead(Client* client) QV_REQUIRES(m_lock);
    // Response bytes are due to the client: it has idleMs to take some.
    void SendTimed(Client* client) QV_REQUIRES(m_lock);
    // The head buffer with room for more bytes (grown, contents kept);
    // false when the head reached kHeadMax or memory ran out.
    bool GrowHead(Client* client) QV_REQUIRES(m_lock);
    // An empty buffer of `size` bytes for the response.
    bool SetBuffer(Client* client, uint32_t size) QV_REQUIRES(m_lock);
    void FreeBuffer(Client* client) QV_REQUIRES(m_lock);
    bool BindRequest(Client* client, const std::string& name) QV_REQUIRES(m_lock);
    bool SendHead(Client* client) QV_REQUIRES(m_lock);
    bool SendBody(Client* client) QV_REQUIRES(m_lock);
    bool BodyStep(Client* client) QV_REQUIRES(m_lock);
    bool SendPending(Client* client) QV_REQUIRES(m_lock);
    bool Refill(Client* client) QV_REQUIRES(m_lock);
    // The response is done; a pipelined request follows. false closes.
    bool Complete(Client* client) QV_REQUIRES(m_lock);
    void CloseClient(Client* client) QV_REQUIRES(m_lock);
    Client* FindClient(uint32_t id) QV_REQUIRES(m_lock);
    uint32_t NewClientId() QV_REQUIRES(m_lock);

    IQVExtProc* m_sink = nullptr;
    bool m_initialized = false;
    CQVLock m_lock;
    CQVLock m_configLock;
    int m_ctrlSock = -1;
    sockaddr_in m_ctrlAddr{};
    int m_listenSock QV_GUARDED_BY(m_lock) = -1;
    uint16_t m_listenPort QV_GUARDED_BY(m_lock) = 0;
    bool m_allowPrivate QV_GUARDED_BY(m_configLock) = false;
    QVExtHttpLimits m_limits QV_GUARDED_BY(m_lock) = kDefaultLimits;
    CQVExtHttpThread m_thread{*this};
    std::atomic<bool> m_stopping{false};
    std::vector<Resource*> m_resources QV_GUARDED_BY(m_lock);
    std::vector<Client*> m_clients QV_GUARDED_BY(m_lock);
};
