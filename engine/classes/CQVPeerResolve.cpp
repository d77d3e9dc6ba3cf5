// The Peer class's pending name resolutions (CQVPeerResolve.h).
#include "CQVPeerResolve.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "qvResolve.h"

// Keeps host names that are still waiting to be resolved and retries them on each timer pass. Add,
// Delete and Poll share one list, and Find matches a record on action, object and both texts, so
// at most one record answers to a key. Poll moves finished or expired records to a local list
// first, then hands each to the sink and frees it.
QVPeerResolveRec* CQVPeerResolve::Find(uint32_t action, uint32_t object, const char* addrText,
                                       const char* proxyText)
{
    // The cast from link to record holds only while link stays the first member of
    // QVPeerResolveRec.
    for (QVListLink* l = m_list.head; l; l = l->next) {
        QVPeerResolveRec* r = reinterpret_cast<QVPeerResolveRec*>(l);
        if (r->action == action && r->object == object && strcmp(r->addrText, addrText) == 0 &&
            strcmp(r->proxyText, proxyText) == 0)
            return r;
    }
    return nullptr;
}

int CQVPeerResolve::Add(uint32_t action, uint32_t object, const char* addrText,
                        const char* proxyText, uint32_t value, uint32_t countdown)
{
    if (QVPeerResolveRec* r = Find(action, object, addrText, proxyText)) {
        // Only the countdown changes: the record keeps its old value and whatever half is already
        // resolved.
        r->countdown = countdown;
        return 1;
    }
    // The braces zero both done flags and both addresses, so Poll starts with neither half
    // resolved.
    QVPeerResolveRec* r = new (std::nothrow) QVPeerResolveRec{};
    if (!r)
        return 0;
    r->countdown = countdown;
    r->action = action;
    r->object = object;
    r->value = value;
    snprintf(r->addrText, sizeof(r->addrText), "%s", addrText);
    snprintf(r->proxyText, sizeof(r->proxyText), "%s", proxyText);
    qvListAppend(&m_list, &r->link);
    return 1;
}

void CQVPeerResolve::Delete(uint32_t action, uint32_t object, const char* addrText,
                            const char* proxyText)
{
    if (QVPeerResolveRec* r = Find(action, object, addrText, proxyText)) {
        qvListRemove(&m_list, &r->link);
        delete r;
    }
}

void CQVPeerResolve::FreeAll()
{
    while (QVListLink* l = qvListPopFront(&m_list))
        delete reinterpret_cast<QVPeerResolveRec*>(l);
}

void CQVPeerResolve::Poll(IQVPeerResolveSink* sink)
{
    // Finished records leave the list first: finishing one may add or drop
    // records (a status reply, a new address).
    CQVList due;
    QVListLink* l = m_list.head;
    while (l) {
        QVPeerResolveRec* r = reinterpret_cast<QVPeerResolveRec*>(l);
        // The next link is read before the record can move to the due list, which rewrites its
        // link.
        l = l->next;
        const int quiet = r->action == kAddrReport ? 1 : 0;
        // An empty text counts as done at once and leaves its address zero, so a record without a
        // proxy waits for the address alone.
        if (!r->addrDone)
            r->addrDone = !r->addrText[0] ||
                qvDomainToAddr(r->addrText, QV_DNS_BOTH, &r->addr, nullptr, 0, quiet);
        if (!r->proxyDone)
            r->proxyDone = !r->proxyText[0] ||
                qvDomainToAddr(r->proxyText, QV_DNS_BOTH, &r->proxy, nullptr, 0, quiet);
        // The countdown drops before the test: a record added with 3 is polled three times at most
        // (2, 1, 0), and one added with 0 ends on its first pass.
        if (r->countdown)
            r->countdown--;
        if ((r->addrDone && r->proxyDone) || r->countdown == 0) {
            qvListRemove(&m_list, &r->link);
            qvListAppend(&due, &r->link);
        }
    }
    while (QVListLink* d = qvListPopFront(&due)) {
        QVPeerResolveRec* r = reinterpret_cast<QVPeerResolveRec*>(d);
        // The record is already out of m_list, so the sink may add the same key again and gets a
        // fresh record.
        if (sink)
            sink->ResolveDone(*r);
        delete r;
    }
}
