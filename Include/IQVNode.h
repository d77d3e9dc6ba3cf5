// The node: the engine's table of named objects, bound to their classes,
// and the dispatch thread that runs everything that happens to them. The
// engine module drives it through IQVNode; class modules reach it through
// IQVClassProc.
//
// Threads: the host's thread calls every operation. Operations 12 to 23
// take the node lock; the running flag is checked before the lock. The
// configuration operations (SetAddr, SetOption, SetCert) come before
// Initialize, SetRelayList also after it. The node never calls the host
// with its lock held.
#pragma once
#include <cstdint>

#include "QVSock.h"

class IQVSys;
class IQVNodeProc;
class IQVClass;
class IQVExt;

// Node option record, filled by the engine module from the Node option text
// and handed to Initialize. A field outside its range keeps the node's own
// default (see Initialize).
struct QVNodeOption {
    char selfName[128] = {};                     // local peer name
    uint32_t maxPeer = 256;                      // 1..65534
    uint32_t maxGroup = 32;                      // 1..65534
    uint32_t maxObject = 512;                    // 1..65534
    uint32_t maxMCast = 512;                     // 1..65534
    uint32_t maxHandle = 128;                    // 1..65534
    uint32_t maxNotify = 256;                    // 1..65534
    uint32_t maxExtInst = 64;                    // 1..65534 (table size max(count, 64))
    uint32_t sktBufSize[4] = {64, 64, 256, 128}; // 1..65534 each
    uint32_t tryTime[6] = {};                    // P2PTryTime and the five that follow
    uint32_t type = 0;                           // server mode word
    uint32_t paramMode = 1;                      // text mode given to every class
    uint32_t option = 0;                         // Node option word
    uint32_t extReqTimeout = 0;                  // seconds; 1..60 become 60; 0 off
    uint32_t connectDelay = 0;                   // last word, passed to the socket layer
};

class IQVNode {
public:
    // 0: the private interface of a socket driver, or null.
    virtual void* GetDrivPriv(uint32_t driver) = 0;
    // 1: attaches an extension module at index < 16 (param 1..65534).
    virtual int ExtAttach(IQVExt* module, uint32_t index, uint32_t param) = 0;
    // 2: gives the module at `index` a link to the module at `other`.
    virtual int ExtLink(uint32_t index, uint32_t other) = 0;
    // 3: attaches a class at index < 16 (maxObjects 1..65534).
    virtual int ClassAttach(IQVClass* cls, uint32_t index, uint32_t maxObjects) = 0;
    // 4: the configured relay list for the socket layer.
    virtual int SetRelayList(const QVRelayItem* list, uint32_t count) = 0;
    // 5: the host parameter text, kept by the Peer class.
    virtual int SetCert(const char* text) = 0;
    // 6: option 0 with a decimal text sets the segment size.
    virtual int SetOption(uint32_t option, const char* text) = 0;
    // 7: reserved; answers 0.
    virtual int Reserved7(uintptr_t a, uintptr_t b, uintptr_t c) = 0;
    // 8: starts the node; 1, or 0 with everything undone (see the node).
    virtual int Initialize(IQVSys* sys, IQVNodeProc* proc, const QVNodeOption* option) = 0;
    // 9: stops everything and frees the tables; harmless when repeated.
    virtual void Clean() = 0;
    // 10: the node's own address ("netif#card:port", "natmode#addr", or an
    // address or host name with a port).
    virtual int SetAddr(const char* text) = 0;
    // 11: the server's name, or the node's own address of `kind` as raw text.
    virtual int AddrCheck(char* buffer, uint32_t size, uint32_t kind) = 0;
    // 12-23: objects (under the node lock).
    virtual uint32_t ObjectAdd(const char* name, uint32_t classIndex, uint32_t assoc,
                               uint32_t flag) = 0;
    virtual int ObjectDelete(uint32_t object) = 0;
    virtual uint32_t ObjectEnum(uint32_t after, uint32_t classIndex) = 0;
    virtual uint32_t ObjectGetHandle(const char* name) = 0;
    virtual int ObjectGetName(uint32_t object, char* buffer, uint32_t size) = 0;
    virtual int ObjectGetClass(uint32_t object, uint32_t* classIndex) = 0;
    virtual int ObjectGetPrivate(uint32_t object, uint32_t* privIndex) = 0;
    virtual int ObjectSetGroup(uint32_t object, uint32_t assoc) = 0;
    virtual int ObjectGetGroup(uint32_t object, uint32_t* assoc) = 0;
    virtual int ObjectSync(uint32_t object, uint32_t peer, uint32_t action) = 0;
    virtual int ObjectRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                              uint32_t handle) = 0;
    virtual int ObjectExtReply(uint32_t object, int32_t error, const void* data, uint32_t size,
                               uint32_t handle) = 0;
    // 24: Clean, then the node deletes itself.
    virtual void Release() = 0;
    // 25
    virtual ~IQVNode() = default;
};

// A new node with its own socket layer, Peer and Group classes and
// data-collect client, or null when memory is short or those parts are not
// available in this build.
IQVNode* qvNodeCreate();
