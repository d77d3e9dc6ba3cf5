#include "CQVAsyncDomain.h"

#include <atomic>
#include <cstring>
#include <new>

#include "CQVList.h"
#include "CQVLog.h"
#include "CQVThread.h"
#include "qvDebug.h"
#include "qvOsLock.h"
#include "qvResolve.h"

namespace {

struct Entry {
    QVListLink link;
    char host[QV_DOMAIN_HOST_SIZE];
    uint32_t key;
    uint32_t state;
    uint32_t stamp;
    uint32_t kind;
    QVNetAddr addr;
    bool lookupActive; // a lookup was started for it and has not answered
};

// Runs one lookup for its record; see CQVAsyncDomain::Record.
class CQVAsyncDomainThread : public CQVThread {
public:
    void Bind(CQVAsyncDomain::Record* record) { m_record = record; }

protected:
    void Proc() override;

private:
    CQVAsyncDomain::Record* m_record = nullptr;
};

bool Older(uint32_t now, uint32_t stamp)
{
    // The tick wraps: only the difference counts.
    return uint32_t(now - stamp) > CQVAsyncDomain::kLifetimeMs;
}

} // namespace

// Entries (entry lock) and thread records (thread lock). Shared by the
// cache and by every record, so that a lookup outliving the cache still
// has somewhere harmless to put its answer.
struct CQVAsyncDomain::Store {
    CQVLock entryLock;
    CQVList entries;
    CQVLock threadLock;
    CQVList threads;
    std::atomic<bool> closed{false};

    ~Store()
    {
        while (QVListLink* link = qvListPopFront(&entries))
            delete reinterpret_cast<Entry*>(link);
    }

    Entry* FindEntry(const char* host, uint32_t key)
    {
        for (QVListLink* l = entries.head; l; l = l->next) {
            Entry* e = reinterpret_cast<Entry*>(l);
            if (e->key == key && strcmp(e->host, host) == 0)
                return e;
        }
        return nullptr;
    }

    Record* FindRecord(const char* host, uint32_t key);
};

// One lookup thread with its (host, key). References: one held by the
// store's thread list while the record is listed, one held by the thread
// while its body runs. Whoever drops the last one frees the record: the
// body after EnableDestroy(1), anyone else after joining the thread.
struct CQVAsyncDomain::Record {
    struct Node {
        QVListLink link;
        Record* record;
    } node{QVListLink{}, this}; // on the store's thread list
    std::atomic<uint32_t> refs{1};
    char host[QV_DOMAIN_HOST_SIZE] = {};
    uint32_t key = 0;
    int log = 0;
    uint32_t outcome = 0; // 0 running, 1 answered, 2 failed; thread lock
    QVResolveHooks hooks;
    std::shared_ptr<Store> store;
    CQVAsyncDomainThread thread; // last: destroyed first

    // True when this dropped the last reference.
    bool Release() { return refs.fetch_sub(1, std::memory_order_acq_rel) == 1; }
};

namespace {

CQVAsyncDomain::Record* RecordOf(QVListLink* link)
{
    return reinterpret_cast<CQVAsyncDomain::Record::Node*>(link)->record;
}

} // namespace

CQVAsyncDomain::Record* CQVAsyncDomain::Store::FindRecord(const char* host, uint32_t key)
{
    for (QVListLink* l = threads.head; l; l = l->next) {
        Record* r = RecordOf(l);
        if (r->key == key && strcmp(r->host, host) == 0)
            return r;
    }
    return nullptr;
}

namespace {

// Frees a finished record that is off the list. The join waits out the
// rest of its thread, which drops the thread's reference; the list's is
// then the last.
void DropFinished(CQVAsyncDomain::Record* record)
{
    record->thread.Wait();
    if (record->Release())
        delete record;
}

// Lets go of a record that is off the list and may still run: its thread
// frees it when its lookup ends, unless it already let go.
void Orphan(CQVAsyncDomain::Record* record)
{
    if (record->Release()) {
        record->thread.Wait();
        delete record;
    }
}

// Starts (or restarts) the record's thread; the thread takes a reference.
bool StartLookup(CQVAsyncDomain::Record* record)
{
    record->outcome = 0;
    record->hooks = qvResolveGetHooks();
    record->refs.fetch_add(1, std::memory_order_relaxed);
    if (record->thread.Start(0, CQVAsyncDomain::kThreadStack))
        return true;
    record->refs.fetch_sub(1, std::memory_order_relaxed);
    record->outcome = CQVAsyncDomain::kFailed;
    return false;
}

void CQVAsyncDomainThread::Proc()
{
    CQVAsyncDomain::Record* record = m_record;
    CQVAsyncDomain::Store* store = record->store.get();
    uint32_t kind = QV_ADDR_NONE;
    QVNetAddr addr{};
    int answered =
        qvResolutionWith(record->hooks, record->host, record->key, &kind, &addr, record->log);
    uint32_t outcome = answered ? CQVAsyncDomain::kAnswered : CQVAsyncDomain::kFailed;
    if (record->log && !store->closed.load())
        qvDebugOut("CQVAsyncDomain::ThreadProc: resolution return. szDomain=%s, uResult=%u",
                   record->host, outcome);
    {
        CQVAutoLock guard(store->threadLock);
        record->outcome = outcome;
    }
    {
        CQVAutoLock guard(store->entryLock);
        if (Entry* e = store->FindEntry(record->host, record->key)) {
            e->state = outcome;
            e->stamp = record->hooks.tickMs();
            e->kind = kind;
            e->addr = addr;
            e->lookupActive = false;
        }
    }
    if (record->Release()) {
        // The cache is gone and nobody else holds the record: free it here
        // (the store may go with it) and never touch this object again.
        EnableDestroy(1);
        delete record;
    }
}

} // namespace

CQVAsyncDomain::CQVAsyncDomain() : m_store(std::make_shared<Store>())
{
}

CQVAsyncDomain::~CQVAsyncDomain()
{
    m_store->closed.store(true);
    CQVList taken;
    {
        CQVAutoLock guard(m_store->threadLock);
        while (QVListLink* link = qvListPopFront(&m_store->threads))
            qvListAppend(&taken, link);
    }
    // Nothing is killed or waited for: a running lookup keeps its own
    // reference and frees its record when it ends.
    while (QVListLink* link = qvListPopFront(&taken))
        Orphan(RecordOf(link));
}

CQVAsyncDomain& CQVAsyncDomain::Instance()
{
    // Made on first use; the log is made first, so it outlives the cache.
    CQVLog::Instance();
    static CQVAsyncDomain instance;
    return instance;
}

uint32_t CQVAsyncDomain::EntryPass(const char* host, uint32_t key, bool firstPass, uint32_t* kind,
                                   QVNetAddr* addr, bool* claim)
{
    *claim = false;
    uint32_t now = qvResolveGetHooks().tickMs();
    CQVAutoLock guard(m_store->entryLock);
    Entry* e = m_store->FindEntry(host, key);
    if (!e) {
        e = new (std::nothrow) Entry;
        if (!e)
            return kFailed;
        e->link = QVListLink{};
        strcpy(e->host, host);
        e->key = key;
        e->state = kPending;
        e->stamp = now;
        e->kind = QV_ADDR_NONE;
        e->addr = QVNetAddr{};
        e->lookupActive = false;
        qvListAppend(&m_store->entries, &e->link);
    } else if ((e->state == kFailed && firstPass) ||
               (e->state == kAnswered && Older(now, e->stamp))) {
        e->state = kPending;
        e->stamp = now;
        e->kind = QV_ADDR_NONE;
        e->addr = QVNetAddr{};
    }
    if (e->state == kAnswered) {
        *kind = e->kind;
        *addr = e->addr;
    }
    if (e->state == kPending && !e->lookupActive) {
        // This caller, and no other, starts the lookup the entry needs.
        e->lookupActive = true;
        *claim = true;
    }
    return e->state;
}

void CQVAsyncDomain::ClaimFailed(const char* host, uint32_t key)
{
    CQVAutoLock guard(m_store->entryLock);
    if (Entry* e = m_store->FindEntry(host, key))
        e->lookupActive = false; // the next pass tries again
}

bool CQVAsyncDomain::ThreadPass(const char* host, uint32_t key, bool claim, int log)
{
    CQVAutoLock guard(m_store->threadLock);
    Record* r = m_store->FindRecord(host, key);
    if (!r) {
        if (!claim)
            return true;
        r = new (std::nothrow) Record;
        if (!r) {
            qvLog(0, "AsyncDomain:RequestAlloc, start thread failed!");
            return false;
        }
        strcpy(r->host, host);
        r->key = key;
        r->log = log;
        r->store = m_store;
        r->thread.Bind(r);
        if (!StartLookup(r)) {
            qvLog(0, "AsyncDomain:RequestAlloc, start thread failed!");
            delete r; // never started, never listed
            return false;
        }
        qvListAppend(&m_store->threads, &r->node.link);
        return true;
    }
    // Still running: one thread per (host, key); its answer serves the
    // entry.
    if (r->outcome == 0)
        return true;
    if (claim) {
        if (log)
            qvDebugOut("CQVAsyncDomain::RequestReuse: Thread wait terminate. Domain=%s", host);
        r->thread.Wait();
        r->log = log;
        if (StartLookup(r))
            return true;
        qvLog(0, "AsyncDomain:RequestReuse, start thread failed!");
    }
    qvListRemove(&m_store->threads, &r->node.link);
    DropFinished(r);
    return !claim;
}

void CQVAsyncDomain::Sweep()
{
    {
        CQVAutoLock guard(m_store->threadLock);
        QVListLink* l = m_store->threads.head;
        while (l) {
            QVListLink* next = l->next;
            Record* r = RecordOf(l);
            if (r->outcome != 0) {
                qvListRemove(&m_store->threads, l);
                DropFinished(r);
            }
            l = next;
        }
    }
    uint32_t now = qvResolveGetHooks().tickMs();
    CQVAutoLock guard(m_store->entryLock);
    QVListLink* l = m_store->entries.head;
    while (l) {
        QVListLink* next = l->next;
        Entry* e = reinterpret_cast<Entry*>(l);
        if (Older(now, e->stamp)) {
            qvListRemove(&m_store->entries, l);
            delete e;
        }
        l = next;
    }
}

int CQVAsyncDomain::Resolute(const char* host, uint32_t key, uint32_t* kind, QVNetAddr* addr,
                             uint32_t timeoutMs, int log)
{
    if (!host || !kind || !addr || key > QV_DNS_BOTH || strlen(host) >= QV_DOMAIN_HOST_SIZE)
        return 0;
    *kind = QV_ADDR_NONE;
    *addr = QVNetAddr{};
    int result = 0;
    for (uint32_t pass = 0;; ++pass) {
        bool claim;
        uint32_t state = EntryPass(host, key, pass == 0, kind, addr, &claim);
        if (!ThreadPass(host, key, claim, log))
            ClaimFailed(host, key);
        if (state == kAnswered) {
            result = 1;
            break;
        }
        if (state == kFailed || timeoutMs / kPassMs < pass + 1)
            break;
        qvResolveGetHooks().sleepMs(kPassMs);
    }
    Sweep();
    return result;
}

void CQVAsyncDomain::Flush(const char* host, uint32_t key)
{
    if (!host)
        return;
    CQVAutoLock guard(m_store->entryLock);
    if (Entry* e = m_store->FindEntry(host, key)) {
        qvListRemove(&m_store->entries, &e->link);
        delete e;
    }
}

uint32_t CQVAsyncDomain::EntryCount()
{
    CQVAutoLock guard(m_store->entryLock);
    return qvListCount(&m_store->entries);
}

uint32_t CQVAsyncDomain::ThreadCount()
{
    CQVAutoLock guard(m_store->threadLock);
    return qvListCount(&m_store->threads);
}

uint32_t CQVAsyncDomain::RunningCount()
{
    CQVAutoLock guard(m_store->threadLock);
    uint32_t n = 0;
    for (QVListLink* l = m_store->threads.head; l; l = l->next)
        n += RecordOf(l)->outcome == 0;
    return n;
}
