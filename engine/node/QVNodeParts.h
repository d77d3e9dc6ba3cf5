// The parts a node holds but that are built elsewhere: the socket layer, the
// Peer and Group classes, the NAT data-collect client, and the name
// resolution the node's SetAddr needs. The node borrows them: whoever made
// the node with these parts keeps them alive until the node is released.
#pragma once
#include <cstdint>

#include "IQVNodePeer.h"
#include "IQVNodeSocket.h"
#include "QVNetAddr.h"

// Name resolution as SetAddr uses it.
struct QVNodeResolver {
    // An address text (host name or literal with a port, or the raw form)
    // to an address; *isDomain = 1 when a name lookup gave it. 1 or 0.
    int (*domainToAddr)(const char* text, QVNetAddr* addr, int* isDomain) = nullptr;
    // The address of a network card by its name (e.g. "lo", "eth0"). 1 or 0.
    int (*cardAddr)(const char* card, QVNetAddr* addr) = nullptr;
};

// Parts a node owns: deleted by the node after its last Clean (the product's
// own Peer and Group classes and data-collect client, see qvNodeCreate).
class QVNodeOwnedParts {
public:
    virtual ~QVNodeOwnedParts() = default;
};

struct QVNodeParts {
    IQVSocketLayer* socket = nullptr;
    IQVNodePeerClass* peer = nullptr;
    IQVNodeGroupClass* group = nullptr;
    IQVNodeCollect* collect = nullptr;
    QVNodeResolver resolver; // empty functions take the node's defaults
    // Deleted by the node (also when qvNodeCreateWith fails); null: none.
    QVNodeOwnedParts* owned = nullptr;
    // Test seam: no dispatch thread; the test serves the pending work with
    // CQVNode::DispatchPending on its own thread.
    bool manualDispatch = false;
};

// The node's default resolution: qvDomainToAddr (family mode of the
// resolver, up to 5 s for a name) and the network information object's
// card addresses.
int qvNodeDomainToAddr(const char* text, QVNetAddr* addr, int* isDomain);
int qvNodeCardAddr(const char* card, QVNetAddr* addr);
