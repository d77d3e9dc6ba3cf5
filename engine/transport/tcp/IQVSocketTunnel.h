// One way of carrying the TCP driver's datagrams to a relay server: a plain
// TCP stream (CQVSocketTunnelTCP), an HTTP GET/POST pair
// (CQVSocketTunnelHTTP) or a WebSocket (CQVSocketTunnelWebSock, which never
// connects). The TCP driver (CQVSocketTCP) owns its three tunnels as members
// and is their only caller.
//
// Threads: Send on the socket layer's threads (under the connection
// manager's lock); every other operation on the select thread, or on the
// manager's thread while the driver is enabled or disabled. The TCP driver
// calls its tunnels only under its own lock, so a tunnel needs none.
//
// Every byte a tunnel sends (heads, frames) goes through an outgoing queue
// per connection: a record is taken whole or refused whole, and a socket
// that has bytes queued asks for writable events (SocketEvents); the driver
// then calls Flush.
#pragma once
#include <cstdint>

#include "QVNetAddr.h"
#include "qvSockDriv.h"

// Receive results (low 16 bits); QV_TUNNEL_MORE is added when another
// complete frame is already buffered and Receive should be called again.
enum : uint32_t {
    QV_TUNNEL_FAIL = 0,    // close the tunnel
    QV_TUNNEL_NOTHING = 1, // nothing for the driver
    QV_TUNNEL_DATA4 = 2,   // data for the kind-0 address type
    QV_TUNNEL_DATA6 = 3,   // data for the kind-1 address type
    QV_TUNNEL_ADDR4 = 4,   // tunnel address of kind 0 learnt
    QV_TUNNEL_ADDR6 = 5,   // tunnel address of kind 1 learnt
    QV_TUNNEL_PUSH = 6,    // push notice
    QV_TUNNEL_MORE = 0x10000,
};

// Open's answer while the proxy's address is not known yet.
constexpr int QV_TUNNEL_OPEN_WAIT = 2;

class IQVSocketTunnel {
public:
    // 0. Creates the sockets and starts connecting to the relay. 1, or 0 on
    // failure (the tunnel is closed again), or QV_TUNNEL_OPEN_WAIT when
    // nothing was opened because the proxy's name is still being looked up
    // (ask again at the next step).
    virtual int Open(const QVNetAddr* relay, uint32_t bufferKiB) = 0;
    // 1. Closes the sockets, frees the buffers, forgets every state bit and
    // address.
    virtual void Close() = 0;
    // 2. A tunnel socket is ready (read: it was in the read set). -1
    // failure, 0 not yet, 1 all of the tunnel's connections are up.
    virtual int Connected(int socket, uint32_t param, uint32_t read) = 0;
    // 3. Bytes handed to the socket, 0 when nothing was sent.
    virtual int Send(QVDrivBuf* buf, const QVNetAddr* dst) = 0;
    // 4. Reads from a ready socket; QV_TUNNEL_* (plus QV_TUNNEL_MORE). The
    // datagram view points into the tunnel's buffer until the next call.
    virtual uint32_t Receive(QVDrivBuf* buf, QVNetAddr* addr, int socket, uint32_t param) = 0;
    // 5. 1 with the tunnel address of this kind (0 or 1); 0 when the tunnel
    // does not have it yet (it then asks the relay).
    virtual int GetAddrRelay(uint32_t kind, QVNetAddr* addr) = 0;
    // 6. The tunnel's sockets; *count is the capacity in, the number out.
    // 1 or 0.
    virtual int GetSocket(int* sockets, uint32_t* count) = 0;
    // 7. Whether push notices are wanted. 1.
    virtual int NotifyPushSet(uint32_t flag) = 0;
    // 8. Once a second with the driver's seconds.
    virtual void TimerProc(uint32_t seconds) = 0;
    // 9. The select events (QV_SELECT_*) the socket of this param needs:
    // read and write while it connects or has bytes queued, else read; 0
    // when it has no socket.
    virtual uint32_t SocketEvents(uint32_t param) = 0;
    // 10. The socket of this param is writable: sends what is queued. 1, or
    // -1 when the socket failed.
    virtual int Flush(uint32_t param) = 0;
    // 11.
    virtual ~IQVSocketTunnel() = default;
};
