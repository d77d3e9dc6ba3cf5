// The process-wide network information object: the machine's network cards
// (address of a card by name, card names, hardware addresses, the preferred
// card) and the HTTP proxy that the relay tunnels use. Reached through
// qvSysNetGet; every operation may be called on any thread.
#pragma once
#include <cstdint>

#include "QVNetAddr.h"

// Entry sizes of GetMacList and ListNetCardInfo.
constexpr uint32_t QV_SYSNET_MAC_SIZE = 16;
constexpr uint32_t QV_SYSNET_CARD_SIZE = 128;

class IQVSysNet {
public:
    // 0: the proxy in force. Flag clear: empty host, user and password.
    // Flag set with a stored host: the stored three, or 0 (nothing written)
    // when one does not fit its buffer. Flag set without a host: the
    // system's proxy setting as the host (cut to fit) with empty user and
    // password; a direct setting gives an empty host and leaves the user
    // and password buffers alone; 0 when it cannot be read. 0 for a null
    // buffer. reserved: callers pass 0.
    virtual int ProxyGet(uint32_t reserved, char* host, uint32_t hostSize, char* user,
                         uint32_t userSize, char* password, uint32_t passwordSize) = 0;
    // 1: stores the enable flag and the three texts (null reads as ""). 1;
    // 0 when memory runs out, and the proxy is then off with empty texts.
    virtual int ProxySet(uint32_t reserved, uint32_t enable, const char* host, const char* user,
                         const char* password) = 0;
    // 2: the preferred card by name; "" clears it. 0 for a null name.
    virtual int DefNetCardSet(const char* name) = 0;
    // 3: NetCardGetAddr of the preferred card; 0 when none is set.
    virtual int DefNetCardGetAddr(QVNetAddr* addr, uint32_t kind) = 0;
    // 4: the first IPv4 address of the first card with this exact name
    // (kind 0 only; any other kind answers 0). Port and extra are 0. 1/0.
    virtual int NetCardGetAddr(const char* name, QVNetAddr* addr, uint32_t kind) = 0;
    // 5: the hardware addresses of the cards that have one, as 12 upper-case
    // hex digits, one per 16-byte entry, at most count. The number written.
    virtual uint32_t GetMacList(char (*list)[QV_SYSNET_MAC_SIZE], uint32_t count) = 0;
    // 6: the card names (each once, cut to 127 bytes), one per 128-byte
    // entry, at most count. The number written.
    virtual uint32_t ListNetCardInfo(char (*list)[QV_SYSNET_CARD_SIZE], uint32_t count) = 0;
    // 7
    virtual ~IQVSysNet() = default;
};

// The process's network information object.
IQVSysNet* qvSysNetGet();
