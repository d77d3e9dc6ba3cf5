// The node's default address resolution: the engine's resolver for address
// texts and host names, and the network information object for cards.
#include "IQVSysNet.h"
#include "QVNodeParts.h"
#include "qvResolve.h"

namespace {
constexpr uint32_t kResolveWaitMs = 5000;
constexpr uint32_t kFamilyConfigured = 2;
} // namespace

int qvNodeDomainToAddr(const char* text, QVNetAddr* addr, int* isDomain)
{
    return qvDomainToAddr(text, kFamilyConfigured, addr, isDomain, kResolveWaitMs, 0);
}

int qvNodeCardAddr(const char* card, QVNetAddr* addr)
{
    IQVSysNet* net = qvSysNetGet();
    return net ? net->NetCardGetAddr(card, addr, 0) : 0;
}
