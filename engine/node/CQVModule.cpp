// The engine module's option texts, Initialize and Clean.
#include "CQVModule.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "CQVAsyncDomain.h"
#include "CQVCache.h"
#include "CQVDeviceGate.h"
#include "CQVLog.h"
#include "CQVSandbox.h"
#include "CQVSysNet.h"
#include "IQVSocketUDP4Priv.h"
#include "IQVString.h"
#include "QVSock.h"
#include "qvClassNew.h"
#include "qvExtNew.h"
#include "qvNodeLog.h"
#include "qvOML.h"
#include "qvOsTime.h"
#include "qvSys.h"
#include "qvTimer.h"
#include "qvVersion.h"

namespace {

// Size of InitRelay's list on the stack; the walk over the relay text ends once that many relays
// are accepted.
constexpr uint32_t kMaxRelays = 64;
constexpr uint32_t kExtParam = 0x7FFF;
constexpr uint32_t kExtInstances = 128;
// Bytes without the terminator; Initialize refuses a longer text and copies an accepted one into
// the node option's selfName.
constexpr uint32_t kMaxClientText = 127;
constexpr uint32_t kServerRequest = 37;

// Extension modules made at InitExtend, in this order.
struct ExtStep {
    uint32_t number;
    uint32_t classA; // made when either class is enabled
    uint32_t classB;
    bool always;
};
// A row is used when either class has a limit, so enabling Live alone makes both the Audio and the
// Video module. In rows marked always the two class numbers are not looked at.
constexpr ExtStep kExtSteps[] = {
    {QV_EXT_File, QV_CLASS_File, QV_CLASS_Table, false},
    {QV_EXT_Audio, QV_CLASS_Audio, QV_CLASS_Live, false},
    {QV_EXT_Video, QV_CLASS_Video, QV_CLASS_Live, false},
    {QV_EXT_Board, QV_CLASS_Board, QV_CLASS_Board, false},
    {QV_EXT_Http, 0, 0, true},
    {QV_EXT_Avi, 0, 0, true},
    {QV_EXT_Screen, QV_CLASS_Screen, QV_CLASS_Screen, false},
};

} // namespace

// ---- option texts ----

int qvOptionGet(const char* text, const char* key, char separator, CQVStrBuf& value)
{
    // Looks up key in a list such as "Type=1;MaxPeer=50". Names must match exactly, with case and
    // spaces, and the first match wins. When the key is not found it returns 0 and leaves value as
    // it was, so callers that reuse one buffer must test the answer before reading it.
    if (!text || !key)
        return 0;
    const size_t keyLen = strlen(key);
    const char* item = text;
    for (;;) {
        // An item ends at the next ';', so a value cannot contain one, but it may contain further
        // separators.
        const char* end = strchr(item, ';');
        if (!end)
            end = item + strlen(item);
        const size_t itemLen = static_cast<size_t>(end - item);
        const char* sep = static_cast<const char*>(memchr(item, separator, itemLen));
        size_t nameLen = itemLen;
        const char* val = end;
        // For "MaxPeer=50" the name is the first 7 characters and the value is "50". An item
        // without a separator is all name, so it is found with an empty value. One that begins
        // with the separator is treated the same way.
        if (sep && sep != item) {
            nameLen = static_cast<size_t>(sep - item);
            val = sep + 1;
        }
        if (nameLen == keyLen && memcmp(item, key, keyLen) == 0)
            return value.Assign(val, static_cast<uint32_t>(end - val)) ? 1 : 0;
        if (*end == 0)
            return 0;
        item = end + 1;
    }
}

// Reads a leading decimal number and stops at the first other character: "12ab" gives 12, and
// "abc", an empty or a null text give 0.
uint32_t qvOptionNumber(const char* text)
{
    if (!text)
        return 0;
    while (isspace(static_cast<unsigned char>(*text)))
        text++;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    long long value = 0;
    for (; isdigit(static_cast<unsigned char>(*text)); text++) {
        value = value * 10 + (*text - '0');
        // Capping after each digit keeps value from overflowing however many digits follow. The
        // cap is 2147483648, one above INT_MAX, so that the lowest negative number can still be
        // reached; a positive one is cut to INT_MAX below.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        value = INT_MAX;
    // A negative number comes back as its 32-bit pattern, so "-1" gives 4294967295. Callers that
    // care about the sign cast it back, as ParseClass does.
    return static_cast<uint32_t>(static_cast<int32_t>(value));
}

// ---- process ----

void qvModuleProcessStart()
{
    // However many modules are made, this runs once per process and in this order. A thread that
    // arrives meanwhile waits in call_once until all the shared objects are up.
    static std::once_flag once;
    std::call_once(once, [] {
        CQVLog::Instance();
        CQVSandbox::Instance();
        CQVAsyncDomain::Instance();
        CQVSysNet::Instance();
        CQVTimerImp::Instance();
        CQVCacheList::Instance();
    });
}

// ---- module ----

CQVModule::CQVModule()
{
    qvModuleProcessStart();
}

CQVModule::~CQVModule()
{
    // A host calls Clean while its overrides still exist; this is the last
    // resort for one that did not.
    if (m_node || m_parser || m_gate || m_units.Count())
        Clean();
}

int CQVModule::Post(uint32_t, uint32_t)
{
    return 0;
}

int CQVModule::EventReply(const char*, int32_t, const char*, const char*)
{
    return 0;
}

int CQVModule::EventExtRequest(const char*, uint32_t, const char*, uint32_t, const char*)
{
    return 0;
}

void CQVModule::AskDevices(const char* host)
{
    // This version asks no one: it answers the permit table at once with both flags false.
    CQVDevicePermit::Instance().Answer(host, false, false, qvOsTickMs());
}

void CQVModDeviceAsker::AskDevices(const char* host)
{
    // Links the gate to the module: the gate knows the asker interface alone, and its question
    // ends up in the module's AskDevices.
    m_module->AskDevices(host);
}

int CQVModule::SetPageHost(const char* host)
{
    // A null or empty host still turns gating on, with an empty host name. The gate keeps its own
    // copy of the host, made in Initialize, so a call after that takes effect at the next
    // Initialize.
    m_gated = true;
    return m_pageHost.Assign(host ? host : "");
}

IQVNode* CQVModule::NewNode()
{
    return qvNodeCreate();
}

IQVClass* CQVModule::NewClass(uint32_t index)
{
    return qvClassNew(index);
}

IQVExt* CQVModule::NewExt(uint32_t number)
{
    return qvExtNew(number);
}

// Gives up on a start: logs the text, keeps it as the reason unless a step has already left a more
// precise one, and takes down whatever was built so far. It returns 0 so that Initialize can
// return its result directly.
int CQVModule::Fail(const char* text)
{
    qvNodeLog(0, "%s", text);
    Why("%s", text);
    Clean();
    return 0;
}

void CQVModule::Why(const char* format, ...)
{
    // The first reason is the most precise one: the steps that fail call
    // it before the caller's generic Fail.
    if (!m_why.Empty())
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    // A longer reason is cut to 511 characters and still terminated.
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    m_why.Assign(text);
}

void CQVModule::ParseNode()
{
    const char* text = m_textNode.Str();
    CQVStrBuf v;
    // A field is written only when its key is in the text, so absent keys keep the defaults that
    // Initialize has just set. A key that is present without a number sets its field to 0.
    auto read = [&](const char* key, uint32_t& field) {
        if (qvOptionGet(text, key, '=', v))
            field = qvOptionNumber(v.Str());
    };
    read("Type", m_option.type);
    read("MaxPeer", m_option.maxPeer);
    read("MaxGroup", m_option.maxGroup);
    read("MaxObject", m_option.maxObject);
    read("MaxMCast", m_option.maxMCast);
    read("MaxHandle", m_option.maxHandle);
    read("MaxNotify", m_option.maxNotify);
    read("SKTBufSize0", m_option.sktBufSize[0]);
    read("SKTBufSize1", m_option.sktBufSize[1]);
    read("SKTBufSize2", m_option.sktBufSize[2]);
    read("SKTBufSize3", m_option.sktBufSize[3]);
    if (qvOptionGet(text, "P2PTryTime", '=', v)) {
        // One option feeds the first and the fourth try time; the two between them keep their
        // defaults.
        m_option.tryTime[0] = qvOptionNumber(v.Str());
        m_option.tryTime[3] = m_option.tryTime[0];
    }
    // Both keys write the one node type word; SocketMode comes last and wins.
    read("SocketMode", m_option.type);
    read("ParamMode", m_option.paramMode);
    read("Option", m_option.option);
    read("ExtReqTimeout", m_option.extReqTimeout);
    read("UIExternal", m_uiExternal);
}

void CQVModule::ParseClass()
{
    CQVStrBuf v;
    for (uint32_t i = 0; i < QV_CLASS_COUNT; i++) {
        // Class items use ':' between name and limit, where the node, local and server texts use
        // '='.
        if (!qvOptionGet(m_textClass.Str(), kQVClassNames[i], ':', v))
            continue;
        const uint32_t limit = qvOptionNumber(v.Str());
        // Naming a class enables it, with a limit of at least 2: 50 stays 50, while 0, a missing
        // number and -1 all become 2 because the comparison is signed. Classes that are not named
        // keep 0, which InitClass and InitExtend read as switched off.
        m_classLimit[i] = static_cast<int32_t>(limit) < 2 ? 2 : limit;
    }
}

int CQVModule::InitUnits(uint32_t count)
{
    {
        // The block releases the parameter lock before the unit lock is taken, so the two are not
        // held together here.
        CQVAutoLock guard(m_paramLock);
        if (!m_params.Init(count, true, true)) {
            qvNodeLog(0, "Module::Initialize, InitParam failed");
            return 0;
        }
    }
    CQVAutoLock guard(m_unitLock);
    if (!m_units.Init(count)) {
        qvNodeLog(0, "Module::Initialize, HndInitialize failed");
        return 0;
    }
    // From 32 units on the reserve is the fixed kReserve; a smaller table sets half of its units
    // aside, so the reserve cannot take up the whole table.
    m_reserve = count < 32 ? count / 2 : kReserve;
    return 1;
}

int CQVModule::NodeSetOption()
{
    CQVStrBuf mdu;
    // The option may be left out, but a value that the node refuses ends the start.
    if (!qvOptionGet(m_textNode.Str(), "SocketMDU", '=', mdu))
        return 1;
    if (m_node->SetOption(0, mdu.Str()))
        return 1;
    Why("Node option SocketMDU=%s: not a segment size the socket layer takes", mdu.Str());
    return 0;
}

void CQVModule::InitForward()
{
    static const struct {
        const char* key;
        uint32_t type;
    } keys[] = {{"FwdSpeed", 0}, {"FwdGate", 1}, {"FwdUse", 3}};
    CQVStrBuf v;
    for (const auto& k : keys) {
        // These settings are optional and cannot fail the start: an absent key is passed over, and
        // so is a key for which the node offers no UDP interface.
        if (!qvOptionGet(m_textLocal.Str(), k.key, '=', v))
            continue;
        auto* priv = qvUDP4PrivOf(m_node);
        if (!priv)
            continue;
        const uint32_t value = qvOptionNumber(v.Str());
        priv->SetParam(k.type, &value);
    }
}

int CQVModule::InitCert()
{
    // A certificate is asked for in server mode alone; there it must be present and accepted by
    // the node.
    if (!ServerMode())
        return 1;
    CQVStrBuf cert;
    if (!qvOptionGet(m_textNode.Str(), "Cert", '=', cert)) {
        Why("Node option Cert: missing (a server node needs it)");
        return 0;
    }
    if (m_node->SetCert(cert.Str()))
        return 1;
    Why("Node option Cert=%s: not taken", cert.Str());
    return 0;
}

int CQVModule::InitExtend()
{
    for (const ExtStep& step : kExtSteps) {
        // The limits come from ParseClass, so the class text has to be read before this runs.
        if (!step.always && !m_classLimit[step.classA] && !m_classLimit[step.classB])
            continue;
        IQVExt* ext = NewExt(step.number);
        if (!ext) {
            Why("extension module %u could not be made", step.number);
            return 0;
        }
        // Stored before it is attached, so that Clean releases the module even when attaching
        // fails.
        m_exts[step.number] = ext;
        if (!m_node->ExtAttach(ext, step.number, kExtParam)) {
            Why("extension module %u could not be attached", step.number);
            return 0;
        }
    }
    // The media-file module plays into the audio and video modules and they
    // report back to it; the node skips a link to a module that is absent.
    for (const QVExtLinkPair& link : QV_EXT_LINKS)
        m_node->ExtLink(link.module, link.other);
    return 1;
}

int CQVModule::InitClass()
{
    for (uint32_t i = 0; i < QV_CLASS_COUNT; i++) {
        if (!m_classLimit[i])
            continue;
        IQVClass* cls = NewClass(i);
        if (!cls) {
            Why("Class option %s: the class could not be made", kQVClassNames[i]);
            return 0;
        }
        // As in InitExtend, the class is stored first, so that a failed attach leaves it to Clean.
        m_classes[i] = cls;
        if (!m_node->ClassAttach(cls, i, m_classLimit[i])) {
            Why("Class option %s:%u: the class could not be attached", kQVClassNames[i],
                m_classLimit[i]);
            return 0;
        }
    }
    return 1;
}

int CQVModule::InitAddr()
{
    CQVStrBuf local;
    // A server node needs its own address and no other. A client needs the login server's address
    // too, which is just checked for presence here; InitObject uses it once the node runs.
    if (ServerMode()) {
        if (!qvOptionGet(m_textLocal.Str(), "Addr", '=', local)) {
            qvNodeLog(0, "CQVModule: Not config local address");
            Why("Local option: no Addr (the address to serve on)");
            return 0;
        }
        if (!m_node->SetAddr(local.Str())) {
            qvNodeLog(0, "CQVModule: Set address, failed");
            Why("Local option Addr=%s: not an address form the node takes", local.Str());
            return 0;
        }
        return 1;
    }
    CQVStrBuf server;
    if (!qvOptionGet(m_textServer.Str(), "Addr", '=', server)) {
        qvNodeLog(0, "CQVModule: Not config server address");
        Why("Server option: no Addr (the login server's address)");
        return 0;
    }
    if (!qvOptionGet(m_textLocal.Str(), "Addr", '=', local)) {
        qvNodeLog(0, "CQVModule: Not config local address");
        Why("Local option: no Addr (this engine's own address, e.g. Addr=0.0.0.0:6001)");
        return 0;
    }
    if (!m_node->SetAddr(local.Str())) {
        qvNodeLog(0, "CQVModule: Set address failed: %s", local.Str());
        Why("Local option Addr=%s: not an address form the node takes (IP:port, "
            "netif#card:port or natmode#address)",
            local.Str());
        return 0;
    }
    qvNodeLog(3, "Module: Set local address: %s", local.Str());
    return 1;
}

int CQVModule::InitRelay()
{
    // An empty relay text is no error: count stays 0 and the node is handed an empty list.
    QVRelayItem items[kMaxRelays];
    uint32_t count = 0;
    IQVString* text = qvStringNew(m_textRelay.Str());
    if (!text)
        return 0;
    // One walk over the elements: a page's text of any length costs time in
    // proportion to it.
    qvOMLForEach(text->Str(), text->Length(), "", [&](uint32_t begin, uint32_t end) {
        IQVString* ele = text->Mid(begin, end - begin);
        if (!ele)
            return false;
        // The element is read into the next slot before it is known to count, and only types 0, 1
        // and 2 move count on. Types 1, 9 and 2 thus fill slots 0 and 1, with the last overwriting
        // the refused one. Ending the walk at kMaxRelays keeps count inside items.
        ReadRelay(ele, items[count]);
        ele->Delete();
        // An element with a missing or unknown type is skipped; the next
        // element takes its slot.
        if (items[count].type < 3)
            count++;
        return count < kMaxRelays;
    });
    text->Delete();
    if (m_node->SetRelayList(items, count))
        return 1;
    Why("Relay option: the relay list was not taken");
    return 0;
}

// One element of the Relay text; a missing or empty Type reads as 0xFFFF.
void CQVModule::ReadRelay(IQVString* ele, QVRelayItem& item)
{
    // Clearing the item first leaves addr an empty string when the address is missing or too long,
    // and wipes what a skipped element left in the slot.
    memset(&item, 0, sizeof(item));
    const char* type = m_parser->GetContent(ele, ".Type");
    item.type = type && *type ? qvOptionNumber(type) : 0xFFFF;
    const char* load = m_parser->GetContent(ele, ".Load");
    item.load = load && *load ? qvOptionNumber(load) : 0;
    const char* addr = m_parser->GetContent(ele, ".Addr");
    // The strict comparison leaves room for the terminator that strcpy writes.
    if (addr && strlen(addr) < sizeof(item.addr))
        strcpy(item.addr, addr);
}

// Adds the first peer object, once the node runs. A server node adds itself under its local name
// and keeps the number in m_selfObject. A client adds the login server's peer and then sends it a
// request with the server's address; m_selfObject stays 0 there.
int CQVModule::InitObject()
{
    CQVStrBuf name;
    if (ServerMode()) {
        if (!qvOptionGet(m_textLocal.Str(), "Name", '=', name)) {
            qvNodeLog(0, "QVModule: Not config local name");
            Why("Local option: no Name (a server node's own name)");
            return 0;
        }
        const uint32_t self = m_node->ObjectAdd(name.Str(), QV_CLASS_Peer, 0, 1);
        if (!self) {
            qvNodeLog(0, "QVModule: Add self object failed.");
            Why("Local option Name=%s: the node's own peer object could not be added", name.Str());
            return 0;
        }
        m_selfObject = self;
        return 1;
    }
    CQVStrBuf digest;
    // A Digest that is present and not 0 adds 8 to the usual flag, giving 10 in place of 2.
    const uint32_t flag =
        qvOptionGet(m_textServer.Str(), "Digest", '=', digest) && qvOptionNumber(digest.Str()) ? 10
                                                                                               : 2;
    if (!qvOptionGet(m_textServer.Str(), "Name", '=', name)) {
        qvNodeLog(0, "QVModule: Not config server name");
        Why("Server option: no Name (the login server's name)");
        return 0;
    }
    const uint32_t server = m_node->ObjectAdd(name.Str(), QV_CLASS_Peer, 0, flag);
    if (!server) {
        qvNodeLog(0, "QVModule: Add server peer object fail");
        Why("Server option Name=%s: the server's peer object could not be added", name.Str());
        return 0;
    }
    CQVStrBuf addr;
    if (!qvOptionGet(m_textServer.Str(), "Addr", '=', addr)) {
        qvNodeLog(0, "QVModule: Not config server address");
        Why("Server option: no Addr (the login server's address)");
        return 0;
    }
    // InitAddr accepts an Addr that is present but empty, so the empty text is caught here.
    if (addr.Empty()) {
        qvNodeLog(0, "QVModule: Server address is invalid");
        Why("Server option: Addr is empty");
        return 0;
    }
    // The address comes from the page: escaped, it stays one element's
    // content whatever it holds.
    CQVStrBuf request;
    // addr is escaped in place, so from here on it holds the escaped form, also in the reason
    // given below.
    if (!qvOMLEncode(addr) || !request.Append("(Addr){") || !request.AppendBuf(addr) ||
        !request.Append("}(Proxy){}")) {
        qvNodeLog(0, "QVModule: Object request failed.");
        return 0;
    }
    // ObjectRequest answers 0 on success, the reverse of the other node calls used here.
    if (m_node->ObjectRequest(server, kServerRequest, request.Str(), 0, 0) != 0) {
        qvNodeLog(0, "QVModule: Object request failed.");
        Why("Server option Addr=%s: not an address the server's peer object takes", addr.Str());
        return 0;
    }
    return 1;
}

// Starts the engine from the stored option texts. Everything the node must know beforehand, such
// as its options, certificate, modules, classes and address, is set before m_node->Initialize; the
// relay list and the first peer object follow once the node runs. On failure it returns 0 with a
// reason in m_why and, past the length check, with everything built so far cleaned up.
int CQVModule::Initialize(uintptr_t hostContext, const char* clientText)
{
    if (!clientText)
        clientText = "";
    m_why.Assign("");
    // Tested before Clean, so a text that is too long leaves an engine that is already running as
    // it is.
    if (strlen(clientText) > kMaxClientText) {
        Why("the client text is longer than %u bytes", kMaxClientText);
        return 0;
    }
    // A second call takes the earlier engine down first, so options can be changed by initializing
    // again.
    if (m_node || m_parser || m_units.Count())
        Clean();

    m_hostContext = hostContext;
    char version[64];
    snprintf(version, sizeof(version), "(Version){v%u.%u.%u}(OS){%s}", QV_VERSION[0], QV_VERSION[1],
             QV_VERSION[2], QV_OS_NAME);
    qvNodeLog(0, "Module::Initialize: Version=%s", version);
    qvNodeDebug("Module::Initialize: Version=%s", version);

    // Options and class limits go back to their defaults here, because the parsers below write
    // only the keys they find.
    m_option = QVNodeOption();
    m_option.maxExtInst = kExtInstances;
    m_uiExternal = 0;
    memset(m_classLimit, 0, sizeof(m_classLimit));
    ParseNode();
    ParseClass();

    m_parser = qvOMLNew();
    if (!m_parser) {
        Why("out of memory (OML parser)");
        Clean();
        return 0;
    }
    m_sys = qvSysGet();
    m_command.Set(m_sys, m_hostContext, m_parser, m_uiExternal);
    // A page's engine reaches the devices through its gate; the module's
    // own util commands (dialogs, files) need no device permission.
    IQVSys* nodeSys = m_sys;
    if (m_gated && m_sys) {
        m_gate = new (std::nothrow)
            CQVDeviceGate(*m_sys, CQVDevicePermit::Instance(), m_asker, m_pageHost.Str());
        if (!m_gate) {
            Why("out of memory (device gate)");
            Clean();
            return 0;
        }
        nodeSys = m_gate;
    }

    // The node ignores a handle limit outside 1..65534 and keeps 128.
    const uint32_t handles =
        m_option.maxHandle >= 1 && m_option.maxHandle <= 65534 ? m_option.maxHandle : 128;
    // A MaxHandle of 0 or 70000 lies outside the range and becomes 128; the result is then raised
    // to kMinUnits if it is lower.
    if (!InitUnits(handles > kMinUnits ? handles : kMinUnits)) {
        Why("out of memory (%u handle units)", handles > kMinUnits ? handles : kMinUnits);
        Clean();
        return 0;
    }
    m_node = NewNode();
    if (!m_node)
        return Fail("Module::Initialize, New node object failed");
    if (!NodeSetOption())
        return Fail("Module::Initialize, NodeSetOption failed");
    InitForward();
    if (!InitCert())
        return Fail("Module::Initialize, InitCert failed");
    if (!InitExtend())
        return Fail("Module::Initialize, InitExtend failed");
    if (!InitClass())
        return Fail("Module::Initialize, InitClass failed");
    if (!InitAddr())
        return Fail("Module::Initialize, InitAddr failed");
    // The copy below brings no terminator; the cleared field supplies it. kMaxClientText therefore
    // has to stay below the size of selfName.
    memset(m_option.selfName, 0, sizeof(m_option.selfName));
    memcpy(m_option.selfName, clientText, strlen(clientText));
    if (!m_node->Initialize(nodeSys, &m_nodeProc, &m_option)) {
        CQVStrBuf local;
        // Read again just for the message; the node already has the address from InitAddr.
        qvOptionGet(m_textLocal.Str(), "Addr", '=', local);
        Why("the node did not start (its socket layer on Local option Addr=%s, a class or an "
            "extension module; the node's log names the part): see also the Node option "
            "limits MaxPeer, MaxGroup, MaxObject and MaxMCast",
            local.Str());
        return Fail("Module::Initialize, Init node failed");
    }
    if (!InitRelay())
        return Fail("Module::Initialize, InitRelay failed");
    if (!InitObject())
        return Fail("Module::Initialize, InitObject failed");
    qvNodeLog(1, "Module::Initialize, success");
    return 1;
}

// Takes the engine down in the reverse order of dependence: the module's records, the node, then
// the classes and extension modules it used, the gate they held, and last the units and the
// parser. Pointers are tested and then set to null, so it also works on a partly built engine and
// when called twice.
void CQVModule::Clean()
{
    qvNodeLog(1, "Module::Clean, begin");
    // The module's own instances go before the node cleans their modules.
    CloseRecords();
    // The node stops its dispatch thread first, so no report reaches the
    // module after this.
    if (m_node) {
        m_node->Release();
        m_node = nullptr;
    }
    for (IQVClass*& cls : m_classes) {
        if (cls)
            cls->Release();
        cls = nullptr;
    }
    for (IQVExt*& ext : m_exts) {
        if (ext)
            ext->Release();
        ext = nullptr;
    }
    // After the node, its classes and its modules: they held the gate.
    delete m_gate;
    m_gate = nullptr;
    m_selfObject = 0;
    FreeUnitsAndParams();
    // The command object borrows the parser and the system object, so it lets go of them before
    // the parser is deleted. With a null parser its Key fails, and commands that need data do
    // nothing.
    m_command.Set(nullptr, 0, nullptr, 0);
    if (m_parser) {
        m_parser->Delete();
        m_parser = nullptr;
    }
    qvNodeLog(1, "Module::Clean, finish");
}
