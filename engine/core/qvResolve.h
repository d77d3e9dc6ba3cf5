// Name resolution and the text forms of network addresses.
//
// Every part of the engine that is given a server, relay, proxy or peer
// address as text turns it into a QVNetAddr through qvDomainToAddr. Address
// literals are converted at once; host names go through the process-wide
// asynchronous lookup cache (CQVAsyncDomain), so a caller that must not
// block (time-out 0) starts a lookup on a worker thread and gets the answer
// on a later call.
//
// Text forms of QVNetAddr (qvAddrToText picks one by the address kind):
//   IPv4  "%u.%u.%u.%u:%u"                    (address bytes, port)
//   IPv6  "[%x:%x:%x:%x:%x:%x:%x:%x]:%u"      (eight groups, no compression)
//   raw   "%x:%x:%x:%x:%u:%u"                 (four big-endian IP words,
//                                              port, extra)
//
// Threads: every function may be called on any thread. The resolver
// settings (family mode, random switch) are atomic words that the host's
// thread writes.
//
// Names are looked up with getaddrinfo only; nothing here sends a query for
// an address literal.
#pragma once
#include <cstdint>

#include "QVNetAddr.h"

struct addrinfo;

// Family modes of the resolver and the family argument of qvDomainToAddr.
enum : uint32_t {
    QV_DNS_IPV4 = 0,
    QV_DNS_IPV6 = 1,
    QV_DNS_BOTH = 2,
};

// Sizes of the split host and port texts (with the terminator).
constexpr uint32_t QV_DOMAIN_HOST_SIZE = 128;
constexpr uint32_t QV_DOMAIN_PORT_SIZE = 16;

// ---- Test seam ----
// The system calls behind the resolver. A test replaces the name lookup so
// that no query leaves the machine, and the tick and sleep so that the
// cache lifetime runs on a manually driven clock. A null field keeps the
// system's own call. Literal addresses never go through getAddrInfo.
struct QVResolveHooks {
    int (*getAddrInfo)(const char* node, const char* service, const struct addrinfo* hints,
                       struct addrinfo** result) = nullptr;
    void (*freeAddrInfo)(struct addrinfo* list) = nullptr;
    uint32_t (*tickMs)() = nullptr;
    void (*sleepMs)(uint32_t ms) = nullptr;
};

// Installs hooks (null: all system calls again). Lookups that already run
// keep the calls they started with.
void qvResolveSetHooks(const QVResolveHooks* hooks);
// The calls in force, every field filled.
QVResolveHooks qvResolveGetHooks();

// ---- Resolver settings ----

// Family mode used for family 2: 0 IPv4 only, 1 IPv6 only, 2 both (the
// default). Values above 2 are ignored.
void qvDnsSetFamily(uint32_t mode);
uint32_t qvDnsGetFamily();
// Non-zero: a name with several addresses gives a random one (default 1).
void qvDnsSetRandom(uint32_t on);
uint32_t qvDnsGetRandom();

// ---- Address texts ----

// Splits "host", "host:port" or "[v6]:port" at the last ':' into a host
// (one leading '[' and one trailing ']' removed) and a port text. Without
// a ':' the port text is empty. 0 when either part does not fit its buffer
// or the port text holds anything but the digits 0-9. Note "fe80::1"
// splits into "fe80:" and "1": an IPv6 literal with a port is written in
// brackets.
int qvPaserDomainIPnPort(const char* text, char* host, uint32_t hostSize, char* port,
                         uint32_t portSize);

// The text form by kind (IPv4, IPv6, raw for anything else). 1 when the
// text and its terminator fitted.
int qvAddrToText(const QVNetAddr* addr, char* buffer, uint32_t size);
// The raw form "%x:%x:%x:%x:%u:%u". 1 when it fitted.
int qvAddrToTextRaw(const QVNetAddr* addr, char* buffer, uint32_t size);
// Parses the raw form: three hex words, a fourth that is a hex word or a
// dotted IPv4 text, the decimal port and extra (each up to 65535). All six
// fields are needed, each 1 to 63 bytes; text after the sixth is ignored.
// The address is zeroed first. 1 or 0.
int qvAddrFromTextRaw(const char* text, QVNetAddr* addr);

// ---- Resolution ----

// Turns an address text into an address.
// - The raw form (at least four ':' and no brackets) is parsed as is.
// - An IPv4 or IPv6 literal host is converted at once (no cache, no thread).
// - Any other host is a name, looked up through the cache: the call waits
//   up to timeoutMs (in steps of 100 ms; 0 never blocks) and answers 0
//   while the lookup is still running; a later call gets its answer.
// family: 0 IPv4, 1 IPv6, 2 the configured family mode. *lookedUp (may be
// null) is 1 when a name lookup gave the address, else 0. quiet non-zero
// keeps the call out of the log and debug output. The port text gives the
// port (0 when there is none); a port above 65535 is refused. 1 or 0 (the
// address is zero on failure).
int qvDomainToAddr(const char* text, uint32_t family, QVNetAddr* addr, int* lookedUp,
                   uint32_t timeoutMs, int quiet);

// Drops the cached lookup of the host the text names, keyed like
// qvDomainToAddr (family 2 is the configured mode), so that the next call
// looks the name up again. 1 for a host name, 0 for the raw form, literals
// and texts that do not split.
int qvDomainFlush(const char* text, uint32_t family);

// Looks a host up now, on the calling thread. mode 0 IPv4, 1 IPv6, 2 both.
// 1 when the lookup answered: *kind is 0 or 1 with the chosen address, or 2
// (zero address) when the answer held no usable address; 0 when it failed.
// log non-zero writes the log and debug lines.
int qvResolution(const char* host, uint32_t mode, uint32_t* kind, QVNetAddr* addr, int log);

// qvResolution with given calls; the lookup threads use the calls they
// were started with.
int qvResolutionWith(const QVResolveHooks& hooks, const char* host, uint32_t mode, uint32_t* kind,
                     QVNetAddr* addr, int log);

// Chooses one address of a family (0 IPv4, 1 IPv6) from a getaddrinfo
// list: the first, or with the random switch a random one. Port and extra
// are 0. 1, or 0 when the list holds no address of the family.
int qvAddrListSelect(uint32_t family, uint32_t random, const struct addrinfo* list, QVNetAddr* addr,
                     int log);

// The local address this machine would use towards remote: the preferred
// network card's address when one is set and has that kind, else the
// source address the system picks for a UDP socket connected to remote.
// The port is 0. 1 or 0.
int qvSelectAddr(QVNetAddr* local, const QVNetAddr* remote, int log);
