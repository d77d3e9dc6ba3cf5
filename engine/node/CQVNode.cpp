// The node's creation, module attachment, Initialize, Clean and the small
// configuration operations of IQVNode.
#include "CQVNode.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "CQVClassGroup.h"
#include "CQVClassPeer.h"
#include "CQVDataCollectClt.h"
#include "CQVSocketStack.h"
#include "qvAlloc.h"
#include "qvHandle.h"
#include "qvNodeLog.h"
#include "qvResolve.h"

namespace {

// Builds a node around its socket, peer, group and collect parts, brings it up, takes it down and
// applies its address and option settings. Modules must be attached before Initialize, which
// copies the options, configures the parts, starts the socket layer, initializes extensions and
// then classes, allocates the tables and last starts the dispatch thread. Clean stops the sources
// of work first, then the modules, then frees the tables. The inited flag in each module slot ties
// the two together: it records which modules Clean still has to call. Release and most failures
// inside Initialize also go through Clean.
constexpr uint32_t kCacheBuckets = 32;
constexpr uint32_t kJoinTimeoutMs = 30000;

// Values from 1 to 65534 pass and everything else takes the fallback, so 0 and 65535 both yield
// the default. The upper bound lets ClassAttach store the result in 16 bits.
uint32_t InRange(uint32_t value, uint32_t fallback)
{
    return value >= 1 && value <= 65534 ? value : fallback;
}

// Saturates instead of wrapping: 70000 becomes 65535, where a plain cast would give 4464.
uint16_t Cap16(uint32_t value)
{
    return static_cast<uint16_t>(value > 0xFFFF ? 0xFFFF : value);
}

} // namespace

// Uses the given socket layer or makes one. The initializers depend on the declaration order in
// the class, where m_ownSocket stands before m_socket. If that allocation fails, m_socket stays
// null and qvNodeCreateWith rejects the node.
CQVNode::CQVNode(const QVNodeParts& parts)
    : m_parts(parts),
      m_ownSocket(parts.socket != nullptr ? nullptr : new (std::nothrow) CQVSocketStack),
      m_socket(parts.socket != nullptr ? parts.socket
                                       : (m_ownSocket ? &m_ownSocket->Socket() : nullptr)),
      m_peer(parts.peer),
      m_group(parts.group),
      m_collect(parts.collect),
      m_classProc(this),
      m_extProc(this),
      m_manual(parts.manualDispatch)
{
    qvRandSeed(qvOsTickMs());
    if (!m_parts.resolver.domainToAddr)
        m_parts.resolver.domainToAddr = qvNodeDomainToAddr;
    if (!m_parts.resolver.cardAddr)
        m_parts.resolver.cardAddr = qvNodeCardAddr;
    // Keeps the stored parts in step with the layer really in use, including one made here.
    m_parts.socket = m_socket;
    if (m_ownSocket)
        m_ownSocket->SetNode(this);
    else if (m_socket)
        m_socket->SetNode(this);
    if (m_peer)
        m_peer->SetNodeServices(m_socket, &m_classProc, &m_classProc);
    if (m_group)
        m_group->SetNodeServices(&m_classProc, &m_classProc);
}

// Release cleans before deleting; a node deleted without it still stops
// whatever runs.
CQVNode::~CQVNode()
{
    // A node that never got as far as running or allocating tables skips Clean, which matters when
    // m_socket is null because Clean dereferences it.
    if (m_running || m_thread.IsAttached() || HasTables())
        Clean();
    // Comes after Clean, which still calls the peer, group and collect parts that this block may
    // hold.
    delete m_parts.owned;
}

// Takes over parts.owned on every path: it is deleted here on failure, or by the node's destructor
// once a node exists.
CQVNode* qvNodeCreateWith(const QVNodeParts& parts)
{
    if (!parts.peer || !parts.group || !parts.collect) {
        delete parts.owned;
        return nullptr;
    }
    CQVNode* node = new (std::nothrow) CQVNode(parts);
    if (node == nullptr) {
        delete parts.owned;
        return nullptr;
    }
    if (node->SocketLayer() == nullptr) {
        // The destructor deletes parts.owned as well, so deleting it here too would free it twice.
        delete node;
        return nullptr;
    }
    return node;
}

namespace {

// The node's data-collect client: the product's client, registered under
// the system object (or under itself when the node runs without one).
class CQVNodeCollect final : public IQVNodeCollect {
public:
    int Initialize(IQVSys* sys) override
    {
        // The address serves only as the registration key; without a system object, this object's
        // own address takes its place.
        return m_client.Initialize(sys ? static_cast<const void*>(sys) : this);
    }
    void Clean() override { m_client.Clean(); }
    void OnSecond(uint32_t seconds) override { m_client.SecondProc(seconds); }

private:
    CQVDataCollectClt m_client;
};

// The product's Peer and Group classes and data-collect client, owned by
// the node they serve.
struct QVNodeProductParts final : QVNodeOwnedParts {
    CQVClassPeer peer;
    CQVClassGroup group;
    CQVNodeCollect collect;
};

} // namespace

IQVNode* qvNodeCreate()
{
    // The socket layer is the node's own (no socket part given).
    QVNodeProductParts* own = new (std::nothrow) QVNodeProductParts;
    // One block holds all three parts, so the pointers below stay valid until the node deletes it
    // through parts.owned.
    if (!own)
        return nullptr;
    QVNodeParts parts;
    parts.peer = &own->peer;
    parts.group = &own->group;
    parts.collect = &own->collect;
    parts.owned = own;
    return qvNodeCreateWith(parts);
}

void CQVNode::Release()
{
    // Runs while the object is still whole. The node must not be used after this call, since it
    // deletes itself.
    Clean();
    delete this;
}

// ---- modules ----

int CQVNode::ClassAttach(IQVClass* cls, uint32_t index, uint32_t maxObjects)
{
    // An occupied slot is refused, not replaced. Initialize attaches the Peer and Group slots
    // itself, so a caller that filled either one beforehand makes Initialize fail.
    if (!cls || index >= QV_CLASS_COUNT || maxObjects < 1 || maxObjects > 65534 ||
        m_classes[index].cls)
        return 0;
    m_classes[index].cls = cls;
    m_classes[index].maxObjects = static_cast<uint16_t>(maxObjects);
    // Stays 0 until OnInitialize succeeds, so that Clean does not call OnClean on a module that
    // never came up.
    m_classes[index].inited = 0;
    return 1;
}

int CQVNode::ExtAttach(IQVExt* module, uint32_t index, uint32_t param)
{
    // The same rules as for classes: a free slot among the 16, and a parameter that fits the
    // 16-bit field.
    if (!module || index >= 16 || param < 1 || param > 65534 || m_exts[index].ext)
        return 0;
    m_exts[index].ext = module;
    m_exts[index].param = static_cast<uint16_t>(param);
    m_exts[index].inited = 0;
    return 1;
}

int CQVNode::ExtLink(uint32_t index, uint32_t other)
{
    // Both modules must already be attached, so links are made after the ExtAttach calls.
    if (index >= 16 || other >= 16 || !m_exts[index].ext || !m_exts[other].ext)
        return 0;
    m_exts[index].ext->Link(m_exts[other].ext, other);
    return 1;
}

// ---- Initialize ----

void CQVNode::CopyOption(const QVNodeOption& in)
{
    const QVNodeOption defaults;
    memcpy(m_option.selfName, in.selfName, sizeof(m_option.selfName));
    // The whole array is copied, so a name that fills it without a NUL loses its last byte here
    // and is still terminated.
    m_option.selfName[sizeof(m_option.selfName) - 1] = 0;
    m_option.maxPeer = InRange(in.maxPeer, defaults.maxPeer);
    m_option.maxGroup = InRange(in.maxGroup, defaults.maxGroup);
    m_option.maxObject = InRange(in.maxObject, defaults.maxObject);
    m_option.maxMCast = InRange(in.maxMCast, defaults.maxMCast);
    m_option.maxHandle = InRange(in.maxHandle, defaults.maxHandle);
    m_option.maxNotify = InRange(in.maxNotify, defaults.maxNotify);
    m_option.maxExtInst = InRange(in.maxExtInst, defaults.maxExtInst);
    for (int i = 0; i < 4; i++)
        m_option.sktBufSize[i] = InRange(in.sktBufSize[i], defaults.sktBufSize[i]);
    // Copied without a range check; BuildSockConfig caps each value at 65535 later.
    memcpy(m_option.tryTime, in.tryTime, sizeof(m_option.tryTime));
    m_option.type = in.type;
    m_option.paramMode = in.paramMode;
    m_option.option = in.option;
    // Raises short time-outs to 60: 5 becomes 60, 90 stays 90, and 0 stays 0.
    m_option.extReqTimeout =
        in.extReqTimeout >= 1 && in.extReqTimeout <= 60 ? 60 : in.extReqTimeout;
    m_option.connectDelay = in.connectDelay;
}

void CQVNode::BuildSockConfig(QVSockConfig* config) const
{
    // Fields not set below reach the socket layer as zero.
    memset(config, 0, sizeof(*config));
    config->sockets = Cap16(m_option.maxPeer);
    config->serverMode = static_cast<uint16_t>(m_option.type);
    for (int i = 0; i < 4; i++) {
        uint32_t size = m_option.sktBufSize[i];
        config->sendSlots[i] = Cap16(size);
        // The receive queue is a quarter larger than the send queue.
        config->recvSlots[i] = Cap16(size + size / 4);
        config->wndMin[i] = 0;
    }
    for (int i = 0; i < 6; i++)
        config->tryTime[i] = Cap16(m_option.tryTime[i]);
    config->option = m_option.option;
    config->connectDelay = m_option.connectDelay;
}

// Always returns 0, so a caller can return its result directly. With clean set, Clean's own log
// lines come before the failure text.
int CQVNode::InitFail(const char* text, uint32_t index, bool clean)
{
    if (clean)
        Clean();
    qvNodeLog(0, text, index);
    return 0;
}

int CQVNode::AllocTables()
{
    // A step that fails through InitFail has already cleaned the node, including tables made by
    // earlier steps, so the caller only passes on the 0.
    if (!AllocExtTable())
        return InitFail("Node: Initialize: Alloc ext instance list failed!", 0, true);
    if (!m_objects.Init(m_option.maxObject,
                        {.renewAtRelease = true, .reuse = QVUnitReuse::FirstFreed}))
        return InitFail("Node: Initialize: Alloc object list failed!", 0, true);
    if (!m_objects.InitNames())
        return InitFail("Node: Initialize: Alloc object hash table failed!", 0, true);
    if (!AllocMCastTables())
        return 0;
    if (!AllocHostTables())
        return InitFail("Node: Initialize: Alloc handle timeout failed!", 0, true);
    if (!qvHashInit(&m_cacheHash, kCacheBuckets))
        return InitFail("Node: Initialize: init group cache failed!", 0, true);
    return 1;
}

int CQVNode::Initialize(IQVSys* sys, IQVNodeProc* proc, const QVNodeOption* option)
{
    // A second call on a running node changes nothing and does not clean it.
    if (m_running) {
        qvNodeLog(0, "Node: Initialize: already running!");
        return 0;
    }
    m_sys = sys;
    m_proc = proc;
    // Without options, the values already in m_option stay in force.
    if (option)
        CopyOption(*option);
    if (!m_collect->Initialize(sys))
        return InitFail("Node: Initialize: Init data collect client failed!", 0, true);
    if (!ClassAttach(m_peer, QV_CLASS_Peer, m_option.maxPeer))
        return InitFail("Node: Initialize: Attach QV_CLASS_Peer failed!", 0, true);
    if (!ClassAttach(m_group, QV_CLASS_Group, m_option.maxGroup))
        return InitFail("Node: Initialize: Attach QV_CLASS_Group failed!", 0, true);
    // The peer class gets its name, type and option before its OnInitialize runs in the class loop
    // below.
    m_peer->SetSelfName(m_option.selfName);
    m_peer->SetAtServer(m_option.type);
    m_peer->SetOption(m_option.option);
    QVSockConfig config;
    BuildSockConfig(&config);
    m_socket->SetConfig(&config);
    // A failing socket layer undoes itself; the module releases the node,
    // which cleans the rest.
    if (!m_socket->Initialize(sys))
        return InitFail("Node: Initialize: Initialize socket failed!", 0, false);
    // Extensions come up before classes, and Clean takes them down in the opposite order, so
    // extensions are initialized whenever a class's OnInitialize or OnClean runs.
    for (uint32_t i = 0; i < 16; i++) {
        ExtEntry& ext = m_exts[i];
        if (!ext.ext)
            continue;
        if (!ext.ext->OnInitialize(sys, &m_extProc, ext.param))
            return InitFail("Node: Initialize: Initialize extend module failed! uInd=%u", i, true);
        // Set only after success: if module 3 fails, Clean calls OnClean for the earlier ones but
        // not for module 3.
        ext.inited = 1;
    }
    for (uint32_t i = 0; i < QV_CLASS_COUNT; i++) {
        ClassEntry& entry = m_classes[i];
        if (!entry.cls)
            continue;
        if (!entry.cls->OnInitialize(sys, &m_classProc, entry.maxObjects, m_option.paramMode))
            return InitFail("Node: Initialize: Initialize class module failed! uInd=%u", i, true);
        entry.inited = 1;
    }
    // The tables are made after every module's OnInitialize, so a module cannot add objects from
    // that callback.
    if (!AllocTables())
        return 0;
    m_notifyLimit = m_option.maxNotify;
    m_handleLimit = m_option.maxHandle;
    m_notifyCount = 0;
    m_work = 0;
    // Set before the thread starts so that DispProc cannot begin while the flag is still false.
    // With manual dispatch no thread is made, and DispatchPending serves the work instead.
    m_running = true;
    if (!m_manual && !m_thread.Start([this] { DispProc(); }, 256 * 1024, 0)) {
        m_running = false;
        return InitFail("Node: Initialize: Start dispatch thread failed!", 0, true);
    }
    qvNodeLog(1, "Node: Initialize: success");
    return 1;
}

// ---- Clean ----

void CQVNode::FreeObjectTable()
{
    // Called back by ForEach here, with no other thread running.
    m_objects.ForEach([this](uint32_t, QVObjUnit& unit)
                          QV_NO_THREAD_SAFETY_ANALYSIS { SyncFree(&unit); });
    // The units' sync lists had to be freed first, because the units that lead to them go away
    // here.
    m_objects.Clean();
    // The waiting objects were units of the table just freed, so the list head is reset without
    // walking its links.
    m_dispList = CQVList{};
}

// May run on a node that was only partly initialized, or a second time: the inited flags keep
// OnClean from being called twice.
void CQVNode::Clean()
{
    qvNodeLog(1, "Node: clean, begin");
    m_running = false;
    if (m_thread.IsAttached()) {
        // Wakes a dispatch thread that is waiting on the event, so that it can see m_running is
        // false.
        m_event.Set();
        if (!m_thread.Join(kJoinTimeoutMs))
            qvNodeLog(0, "Node: clean, dispatch thread did not stop in time");
    }
    qvNodeLog(3, "Node: clean, Disp thread stop");
    // The socket layer goes before the modules and tables, since its events lead into both.
    m_socket->Clean();
    qvNodeLog(3, "Node: clean, Socket clean");
    for (ClassEntry& entry : m_classes) {
        // Modules are cleaned while the object, multicast and waiter tables still exist; those are
        // freed further down.
        if (entry.cls && entry.inited) {
            entry.cls->OnClean();
            entry.inited = 0;
        }
        // Done for every slot, initialized or not, so that no class timer outlives Clean.
        qvListRemove(&m_timerList, &entry.timerLink);
        entry.period = 0;
    }
    qvNodeLog(3, "Node: clean, All class clean");
    for (ExtEntry& ext : m_exts) {
        if (ext.ext && ext.inited) {
            ext.ext->OnClean();
            ext.inited = 0;
        }
    }
    qvNodeLog(3, "Node: clean, All extend clean");
    FreeExtTables();
    qvNodeLog(3, "Node: clean, All extend list clean");
    FreeHostAnswers();
    qvNodeLog(3, "Node: clean, Free handle result");
    FreeReqTimeouts();
    FreeNotifyUnits();
    qvNodeLog(3, "Node: clean, Free Notify");
    FreeHandleUnits();
    qvNodeLog(3, "Node: clean, Free Handle");
    FreeWaiterTable();
    qvNodeLog(3, "Node: clean, Free waiter");
    FreeMCastTable();
    qvNodeLog(3, "Node: clean, Free mcastlist");
    FreeObjectTable();
    // The cached entries are linked into the hash buckets, so they are freed before the buckets.
    GroupCacheClear();
    qvHashClean(&m_cacheHash);
    m_collect->Clean();
    m_work = 0;
    m_tick = 0;
    m_tenth = 0;
    m_seconds = 0;
    m_tickTime = 0;
    m_lastScanSecond = 0;
    m_tickPasses = 0;
    qvNodeLog(1, "Node: clean, finish");
}

// ---- configuration ----

void* CQVNode::GetDrivPriv(uint32_t driver)
{
    return m_socket->GetDrivPriv(driver);
}

int CQVNode::SetRelayList(const QVRelayItem* list, uint32_t count)
{
    return m_socket->SetRelayList(list, count, 0);
}

int CQVNode::SetCert(const char* text)
{
    return m_peer->SetHostParam(text);
}

int CQVNode::SetOption(uint32_t option, const char* text)
{
    // Option 0 is the only one accepted. Its text is read as decimal, so "1400" reaches SetMDU as
    // 1400.
    if (option != 0 || !text || !text[0])
        return 0;
    return m_socket->SetMDU(static_cast<uint32_t>(strtoul(text, nullptr, 10)));
}

// Accepts three forms: "netif#card:port", "natmode#address" and a plain address. Each is reduced
// to text in addrText and then goes through the same resolver.
int CQVNode::SetAddr(const char* text)
{
    static constexpr char kNetIf[] = "netif#";
    static constexpr char kNatMode[] = "natmode#";
    // This limit is what lets the copies into the 128-byte buffers below fit.
    if (!text || !text[0] || strlen(text) >= 128)
        return 0;
    char addrText[128];
    bool natMode = false;
    if (strncmp(text, kNetIf, sizeof(kNetIf) - 1) == 0) {
        const char* rest = text + sizeof(kNetIf) - 1;
        // Splits at the last colon, so a card name may itself contain one: "netif#eth0:1:8000"
        // gives card "eth0:1" and port 8000.
        const char* colon = strrchr(rest, ':');
        if (!colon || colon - rest >= 128)
            return 0;
        char card[128];
        memcpy(card, rest, colon - rest);
        card[colon - rest] = 0;
        char* end = nullptr;
        unsigned long port = strtoul(colon + 1, &end, 10);
        // The first character must be a digit because strtoul would also take spaces or a sign. A
        // non-zero *end means that text follows the number.
        if (colon[1] < '0' || colon[1] > '9' || *end || port > 0xFFFF)
            return 0;
        QVNetAddr cardAddr{};
        if (!m_parts.resolver.cardAddr(card, &cardAddr)) {
            qvNodeLog(0, "Node: SetAddr, Get ip from net card failed, NetIf=%s", card);
            return 0;
        }
        cardAddr.port = static_cast<uint16_t>(port);
        cardAddr.extra = 0;
        // Turned back into text so that the card's address follows the same path as a typed one.
        if (!qvAddrToTextRaw(&cardAddr, addrText, sizeof(addrText)))
            return 0;
        qvNodeLog(1, "Node: SetAddr, Get ip from net card success, NetIf=%s, Addr=%s", card,
                  addrText);
        qvNodeDebug("CQVNode::SetAddr: Get ip from net card success, NetIf=%s, Addr=%s", card,
                    addrText);
    } else if (strncmp(text, kNatMode, sizeof(kNatMode) - 1) == 0) {
        strcpy(addrText, text + sizeof(kNatMode) - 1); // shorter than the 128-byte text
        natMode = true;
        qvNodeLog(1, "Node: SetAddr, NAT mode, Addr=%s", addrText);
        qvNodeDebug("CQVNode: SetAddr, NAT mode, Addr=%s", addrText);
    } else {
        strcpy(addrText, text);
    }
    QVNetAddr addr{};
    int isDomain = 0;
    if (!m_parts.resolver.domainToAddr(addrText, &addr, &isDomain))
        return 0;
    const char* name = "";
    if (isDomain || natMode) {
        // A domain or NAT address carries its text to the peer class as the server name and is
        // marked by extra; a plain address passes an empty name.
        addr.extra = 1;
        name = addrText;
    } else {
        addr.extra = 0;
        static const uint8_t kZero[16] = {};
        // Only plain addresses are tested, so a domain or NAT address may go on with a zero ip.
        if (memcmp(addr.ip, kZero, sizeof(kZero)) == 0) {
            qvNodeLog(0, "qvNode: SetAddr failed, addrress is not a domain and the ip is zero!");
            return 0;
        }
    }
    // Stored only after every parse and resolver check has passed, so a text refused above leaves
    // the earlier mode in place.
    m_natMode = natMode;
    m_peer->SetServer(name, &addr);
    return m_socket->SetLocalAddr(&addr);
}

int CQVNode::AddrCheck(char* buffer, uint32_t size, uint32_t kind)
{
    if (!buffer || size == 0)
        return 0;
    // A server name held by the peer class wins; otherwise the socket layer's own address is
    // written as text, and either step failing gives 0.
    if (m_peer->GetSvrName(buffer, size))
        return 1;
    QVNetAddr addr{};
    return m_socket->GetSelfAddr(&addr, kind) && qvAddrToTextRaw(&addr, buffer, size);
}
