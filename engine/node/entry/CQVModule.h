// The engine module: the engine object a host creates for one page object.
// It takes the page's five option texts, creates and wires the node, the
// class modules and the extension modules at Initialize, and bridges
// everything the node reports to the page onto the host's own thread.
//
// Option texts (each kept as a copy, set before Initialize):
//   Node    key=value items separated by ';' (limits, Type, Cert, ...)
//   Local   key=value items (Addr, Name, FwdSpeed, FwdGate, FwdUse)
//   Server  key=value items (Name, Addr, Digest)
//   Class   class name ':' limit items
//   Relay   OML list of elements with Type, Load and Addr
//
// Queue to the host: a report of the node (a class's request to the page, a
// reply to a script request) or an event of the module's own extension
// instances is copied into one of the module's handle units (addressed by
// index) and the host is asked with Post to run OnMessage(unit index) on
// its own thread, where the unit is served by EventExtRequest or
// EventReply. The script's parameter text of a pending ObjectRequest waits
// in the parameter table until its reply is served.
//
// Ownership: the module owns the node, the class and extension modules it
// made, its OML parser, its handle units and its parameter table. A host
// subclass owns the module; it calls Clean before deleting it.
//
// Threads and locks:
// - The host's thread calls the setters, Initialize, Clean, OnMessage,
//   HostExtRequest and the object operations. The object operations and the
//   parameter table may also be called from other threads of a host (the
//   parameter table is always read under its lock).
// - The node's dispatch thread calls the module's IQVNodeProc (OnReply,
//   OnExtRequest) without the node lock; extension threads call its
//   IQVExtProc (OnExtEvent).
// - m_unitLock covers taking and returning handle units, the free count and
//   the reserve; a unit is filled outside it (it belongs to its producer
//   until Post, then to OnMessage). m_paramLock covers the parameter table.
//   m_recordLock covers the module's own extension records and the calls
//   on their instances. None of these locks is held while calling the node
//   or the host.
// - Post may be called on any engine thread; EventReply and EventExtRequest
//   run only on the host's thread, inside OnMessage.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "CQVModCommand.h"
#include "CQVStrBuf.h"
#include "CQVUnitPool.h"
#include "IQVClass.h"
#include "IQVDeviceAsker.h"
#include "IQVExt.h"
#include "IQVExtProc.h"
#include "IQVNode.h"
#include "IQVNodeProc.h"
#include "IQVOMLParser.h"
#include "qvOsLock.h"

class IQVSys;
class CQVDeviceGate;
class CQVModule;

// Reads one item of an option text: the text is split at ';' into items,
// each item at its first `separator` into key and value (an item without
// the separator, or starting with it, is a key with an empty value). The
// first item whose key equals `key` exactly (case-sensitive, nothing
// trimmed) sets `value`: 1. No match: 0, value untouched.
int qvOptionGet(const char* text, const char* key, char separator, CQVStrBuf& value);

// The decimal number at the start of a text as C atoi reads it (leading
// blanks, an optional sign, digits; 0 for none), kept inside the int range,
// as an unsigned 32-bit word.
uint32_t qvOptionNumber(const char* text);

// Makes the process-wide singletons of the engine core in their fixed order
// (log, sandbox, name-lookup cache, network information, timer service, URL
// cache list), so that at exit they are destroyed in the reverse order and
// each outlives the ones made after it. The first module constructed calls
// it; a host may call it earlier at load. Any thread; runs once.
void qvModuleProcessStart();

// Handle-unit kinds.
enum : uint32_t {
    QV_MOD_UNIT_REQUEST = 0,
    QV_MOD_UNIT_REPLY = 1,
    QV_MOD_UNIT_EXTEVENT = 2,
};

// The module's IQVNodeProc, handed to the node at Initialize.
class CQVModNodeProc final : public IQVNodeProc {
public:
    explicit CQVModNodeProc(CQVModule* module) : m_module(module) { }
    int OnReply(uint32_t object, int32_t error, const void* data, uint32_t size,
                uint32_t param) override;
    int OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                     uint32_t handle, uint32_t peer) override;

private:
    CQVModule* m_module;
};

// The module's asker of the device gate: the module's AskDevices.
class CQVModDeviceAsker final : public IQVDeviceAsker {
public:
    explicit CQVModDeviceAsker(CQVModule* module) : m_module(module) { }
    void AskDevices(const char* host) override;

private:
    CQVModule* m_module;
};

// The module's IQVExtProc, the event sink of its own extension instances.
class CQVModExtProc final : public IQVExtProc {
public:
    explicit CQVModExtProc(CQVModule* module) : m_module(module) { }
    int OnExtEvent(uint32_t recordId, uint32_t sub, uint32_t type, uint32_t value) override;

private:
    CQVModule* m_module;
};

class CQVModule {
public:
    static constexpr uint32_t kNameSize = 128;
    static constexpr uint32_t kMinUnits = 256;
    static constexpr uint32_t kReserve = 16;

    CQVModule();
    virtual ~CQVModule();
    CQVModule(const CQVModule&) = delete;
    CQVModule& operator=(const CQVModule&) = delete;

    // ---- what a host overrides (the base versions do nothing, answer 0) ----
    // Makes OnMessage(unit) run later on the host's thread; non-zero when
    // that was arranged. Any engine thread may call it.
    virtual int Post(uint32_t unit, uint32_t hostFlag);
    // Fires the page's OnReply. Host's thread; the result is ignored.
    virtual int EventReply(const char* object, int32_t error, const char* data, const char* param);
    // Fires the page's OnExtRequest and answers its number: 0 or more
    // answers the request at once, -1 leaves it to a later ObjectExtReply.
    virtual int EventExtRequest(const char* object, uint32_t method, const char* data,
                                uint32_t handle, const char* peer);
    // The question of a page host's device permission is open
    // (CQVDevicePermit): ask the user, on the host's own thread, and give
    // the answer to the table. Any engine thread may call it. The base
    // version has nobody to ask and ends the question unanswered.
    virtual void AskDevices(const char* host);

    // ---- the page host (set by the host, before Initialize) ----
    // The engine opens capture devices (microphone, cameras, the screen)
    // only as far as the user allowed this host (CQVDevicePermit); without
    // a call, as for an engine that serves no page, it opens them freely.
    // Nothing a page sends reaches it. 1, or 0 when memory runs out.
    int SetPageHost(const char* host);

    // ---- option texts: 1, or 0 when memory runs out ----
    int SetNode(const char* text) { return m_textNode.Assign(text); }
    int SetLocal(const char* text) { return m_textLocal.Assign(text); }
    int SetServer(const char* text) { return m_textServer.Assign(text); }
    int SetClass(const char* text) { return m_textClass.Assign(text); }
    int SetRelay(const char* text) { return m_textRelay.Assign(text); }

    // Starts the engine: 1, or 0 after cleaning up (see CQVModule.cpp for
    // the steps and their log lines). clientText is at most 127 bytes.
    // It reads the unit pool's size, which only this thread changes, without
    // m_unitLock: not followed by the analysis.
    int Initialize(uintptr_t hostContext, const char* clientText) QV_NO_THREAD_SAFETY_ANALYSIS;
    // After Initialize answered 0: why, for the user (which option, what was
    // wrong with it); "" after a success.
    const char* StartError() const { return m_why.Str(); }
    // Releases everything Initialize made; safe after a failed Initialize
    // and when repeated.
    void Clean();

    // ---- queue to the host ----
    // A class's request to the page. 1 for a binary request (size != 0) or
    // no data, 14 when held back or no unit is free, -1 when queued.
    int OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                     uint32_t handle, uint32_t peer, uint32_t hostFlag);
    // A page event raised by the host itself (object 0): host flag 1.
    int HostExtRequest(uint32_t object, uint32_t method, const char* data, uint32_t handle,
                       uint32_t peer)
    {
        return OnExtRequest(object, method, data, 0, handle, peer, 1);
    }
    // A class's reply to a script request; queued unless binary. 0.
    int OnReply(uint32_t object, int32_t error, const void* data, uint32_t size, uint32_t param);
    // An event of one of the module's own extension instances. 1 queued.
    int OnExtEvent(uint32_t recordId, uint32_t sub, uint32_t type, uint32_t value);
    // Serves one posted unit on the host's thread.
    void OnMessage(uint32_t unit);

    // ---- parameter table ----
    // The handle of the text's unit (shared by equal texts, use counted);
    // 0 when no unit is free.
    uint32_t AllocParam(const char* text);
    // Copies the text of a valid handle into `text`: 1; 0 for a stale or
    // unknown handle (or when memory runs out).
    int GetParam(uint32_t handle, CQVStrBuf& text);
    // Drops one use; the last use frees the unit with a new cookie.
    void FreeParam(uint32_t handle);

    // ---- object operations behind the script methods (names UTF-8) ----
    // 1 when the node gave a handle, else 0.
    int ObjectAdd(const char* name, const char* className, const char* group, uint32_t flag);
    int ObjectDelete(const char* name);
    // The name of the next object of the class after `name` ("" from the
    // start); "" when none.
    CQVStrBuf ObjectEnum(const char* name, const char* className);
    CQVStrBuf ObjectGetClass(const char* name);
    int ObjectSetGroup(const char* name, const char* group);
    CQVStrBuf ObjectGetGroup(const char* name);
    int ObjectSync(const char* name, const char* peer, uint32_t action);
    // The node's result; 1 when there is no node, 14 when no parameter unit
    // is free (never 0, which means success).
    int ObjectRequest(const char* name, uint32_t method, const char* data, const char* param);
    int ObjectExtReply(const char* name, int32_t error, const char* data, uint32_t handle);

    // ---- util commands (CQVModuleUtil.cpp, CQVModCommand.cpp; host's thread) ----
    // Runs a util command of the module's table (qvUtilCmdIndex): 1 when
    // the command is in the table (result set as the command says, also on
    // failure), 0 when it is not (result empty: left to the host). The
    // local services run in CQVModCommand; the Http and Avi commands use the
    // module's own extension records, whose events reach the page as
    // OnExtRequest with no object: method 34 "(URL){%s}(Event){%u}" (1 a
    // request bound, 2 its response ended) and method 33
    // "(File){%s}(Event){%u}(FrmCur){%u}(FrmTotal){%u}(FrmRate){%u}" (1
    // start, 2 progress, 3 end). TraceIcon and TracePopup answer "0".
    int UtilCmd(const char* command, const char* data, CQVStrBuf& result);

    // ---- views ----
    IQVNode* Node() const { return m_node; }
    uintptr_t HostContext() const { return m_hostContext; }
    const QVNodeOption& Option() const { return m_option; }
    uint32_t UIExternal() const { return m_uiExternal; }
    uint32_t ClassLimit(uint32_t index) const
    {
        return index < QV_CLASS_COUNT ? m_classLimit[index] : 0;
    }
    uint32_t SelfObject() const { return m_selfObject.load(); }
    uint32_t UnitCount();
    uint32_t FreeUnits();
    uint32_t Reserve();
    uint32_t ParamCount();
    uint32_t ParamUsed();
    IQVNodeProc* NodeProc() { return &m_nodeProc; }
    IQVExtProc* ExtProc() { return &m_extProc; }

protected:
    // Seams for hosts and tests: how the node and the modules are made.
    virtual IQVNode* NewNode();
    virtual IQVClass* NewClass(uint32_t index);
    virtual IQVExt* NewExt(uint32_t number);
    // A served extension-event unit of the module's own Http and Avi
    // records (host's thread): an Http record's events go to the page.
    virtual void OnRecordEvent(uint32_t recordId, uint32_t sub, uint32_t type, uint32_t value);

private:
    struct HandleUnit {
        uint32_t kind = 0;
        uint32_t object = 0;
        uint32_t word2 = 0; // method, error or sub
        uint32_t word3 = 0; // request handle, parameter handle or event type
        uint32_t word4 = 0; // peer object or event value
        CQVStrBuf data;
        char objectName[kNameSize] = {};
        char peerName[kNameSize] = {};
    };
    struct ParamUnit {
        uint16_t uses = 0;
    };
    // One of the module's own extension instances (an Http share or an
    // Avi playback).
    struct ExtRecord {
        uint32_t type = 0; // extension number
        uint32_t id = 0;   // non-zero, unique: the instance's event id
        void* instance = nullptr;
        char name[256] = {};     // the URL or the file
        uint32_t streamMask = 0; // Avi: 1 audio, 2 video (the stream reported)
        uint32_t frameTotal = 0; // Avi: in the units of the progress events
        uint32_t frameRate = 0;  // Avi: frames a second
    };

    int Fail(const char* text);
    // Keeps the reason for StartError (the first one of a start).
    void Why(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void ParseNode();
    void ParseClass();
    int InitUnits(uint32_t count);
    void FreeUnitsAndParams();
    int NodeSetOption();
    void InitForward();
    int InitCert();
    int InitExtend();
    int InitClass();
    int InitAddr();
    int InitRelay();
    void ReadRelay(IQVString* ele, QVRelayItem& item);
    int InitObject();

    bool UtilKey(const char* data, const char* key, uint32_t max, CQVStrBuf& value);
    bool HttpAdd(const char* data);
    bool HttpDelete(const char* data);
    bool HttpConfig(const char* data);
    bool AviPlay(const char* data);
    bool AviStop(const char* data);
    void AviGetInfo(const char* data, CQVStrBuf& result);
    bool AviCtrl(const char* data, uint32_t code);
    bool LoadCert(const char* data);
    // The record helpers run with m_recordLock held (CloseRecord takes it).
    uint32_t NewRecordId() QV_REQUIRES(m_recordLock);
    ExtRecord* FindRecord(uint32_t type, const char* name) QV_REQUIRES(m_recordLock);
    void AviStream(ExtRecord& record, const void* info);
    bool CloseRecord(uint32_t type, const char* name);
    void CloseRecords();

    bool ServerMode() const { return m_option.type != 0; }
    int TakeUnit(HandleUnit** unit);
    void ReturnUnit(uint32_t index);
    void NameOf(uint32_t object, char* buffer);
    uint32_t HandleOf(const char* name);

    CQVModNodeProc m_nodeProc{this};
    CQVModExtProc m_extProc{this};
    CQVModDeviceAsker m_asker{this};
    bool m_gated = false;            // SetPageHost was called
    CQVStrBuf m_pageHost;            // the page host of the gate
    CQVDeviceGate* m_gate = nullptr; // the node's system object while gated

    CQVStrBuf m_textNode;
    CQVStrBuf m_textLocal;
    CQVStrBuf m_textServer;
    CQVStrBuf m_textClass;
    CQVStrBuf m_textRelay;

    QVNodeOption m_option;
    CQVStrBuf m_why; // why the last Initialize failed
    uint32_t m_uiExternal = 0;
    uint32_t m_classLimit[QV_CLASS_COUNT] = {}; // 0: class not enabled
    uintptr_t m_hostContext = 0;
    IQVSys* m_sys = nullptr;
    IQVNode* m_node = nullptr;
    IQVOMLParser* m_parser = nullptr;
    CQVModCommand m_command;               // the local util commands (host's thread)
    std::atomic<uint32_t> m_selfObject{0}; // read on the dispatch thread
    IQVExt* m_exts[8] = {};
    IQVClass* m_classes[QV_CLASS_COUNT] = {};

    CQVLock m_unitLock;
    CQVUnitPool<HandleUnit> m_units QV_GUARDED_BY(m_unitLock);
    uint32_t m_reserve QV_GUARDED_BY(m_unitLock) = 0;

    CQVLock m_paramLock;
    CQVUnitPool<ParamUnit> m_params QV_GUARDED_BY(m_paramLock);

    CQVLock m_recordLock; // m_records, and every call on a record's instance
    std::vector<ExtRecord> m_records QV_GUARDED_BY(m_recordLock);
};
