// A node stand-in for the engine module's tests: records every IQVNode call
// in a call log ("Node.<Operation>(<args>)"), answers as the test sets, and
// keeps a small object table (names, classes, groups). The test plays the
// node's dispatch thread by calling the IQVNodeProc it was given at
// Initialize (proc()).
//
// Ownership: the test owns the fake; Release only records the call and marks
// the fake released, so a module may release it and the test still reads
// what happened. Threads: every operation takes the fake's own mutex, so a
// test thread may play the dispatch thread while the host thread calls.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "IQVNode.h"
#include "QVRecordingClass.h"
#include "qvOsLock.h"

class QVFakeNode : public IQVNode {
public:
    explicit QVFakeNode(QVCallLog* log) : m_log(log) { }

    // Answers (set before the module runs).
    void* drivPriv = nullptr;
    int setOptionResult = 1;
    int setCertResult = 1;
    int extAttachResult = 1;
    int classAttachResult = 1;
    int setAddrResult = 1;
    int initResult = 1;
    int relayResult = 1;
    bool objectAddFails = false;
    int requestResult = 0;
    // Replaces requestResult when set: (object, method, data, param handle).
    std::function<int(uint32_t, uint32_t, const char*, uint32_t)> onRequest;

    // Back to a new fake: default answers, no objects, not released.
    void Reset();

    // What the module gave.
    IQVNodeProc* proc() const
    {
        CQVAutoLock guard(m_mutex);
        return m_proc;
    }
    // The system object the module gave at Initialize.
    IQVSys* sys() const
    {
        CQVAutoLock guard(m_mutex);
        return m_sys;
    }
    QVNodeOption option() const;
    std::vector<QVRelayItem> relays() const;
    bool released() const;

    // The handle of a name in the fake's table, 0 when none.
    uint32_t HandleOfName(const std::string& name) const;

    void* GetDrivPriv(uint32_t driver) override;
    int ExtAttach(IQVExt* module, uint32_t index, uint32_t param) override;
    int ExtLink(uint32_t index, uint32_t other) override;
    int ClassAttach(IQVClass* cls, uint32_t index, uint32_t maxObjects) override;
    int SetRelayList(const QVRelayItem* list, uint32_t count) override;
    int SetCert(const char* text) override;
    int SetOption(uint32_t option, const char* text) override;
    int Reserved7(uintptr_t, uintptr_t, uintptr_t) override { return 0; }
    int Initialize(IQVSys* sys, IQVNodeProc* proc, const QVNodeOption* option) override;
    void Clean() override;
    int SetAddr(const char* text) override;
    int AddrCheck(char* buffer, uint32_t size, uint32_t kind) override;
    uint32_t ObjectAdd(const char* name, uint32_t classIndex, uint32_t assoc,
                       uint32_t flag) override;
    int ObjectDelete(uint32_t object) override;
    uint32_t ObjectEnum(uint32_t after, uint32_t classIndex) override;
    uint32_t ObjectGetHandle(const char* name) override;
    int ObjectGetName(uint32_t object, char* buffer, uint32_t size) override;
    int ObjectGetClass(uint32_t object, uint32_t* classIndex) override;
    int ObjectGetPrivate(uint32_t object, uint32_t* privIndex) override;
    int ObjectSetGroup(uint32_t object, uint32_t assoc) override;
    int ObjectGetGroup(uint32_t object, uint32_t* assoc) override;
    int ObjectSync(uint32_t object, uint32_t peer, uint32_t action) override;
    int ObjectRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                      uint32_t handle) override;
    int ObjectExtReply(uint32_t object, int32_t error, const void* data, uint32_t size,
                       uint32_t handle) override;
    void Release() override;

private:
    struct Object {
        std::string name;
        uint32_t classIndex = 0;
        uint32_t assoc = 0;
        bool live = false;
    };
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    Object* Find(uint32_t handle) QV_REQUIRES(m_mutex);

    QVCallLog* m_log;
    mutable CQVLock m_mutex;
    IQVNodeProc* m_proc QV_GUARDED_BY(m_mutex) = nullptr;
    IQVSys* m_sys QV_GUARDED_BY(m_mutex) = nullptr;
    QVNodeOption m_option QV_GUARDED_BY(m_mutex);
    std::vector<QVRelayItem> m_relays QV_GUARDED_BY(m_mutex);
    std::vector<Object> m_objects QV_GUARDED_BY(m_mutex); // handle = (index + 1) << 16 | 1
    bool m_released QV_GUARDED_BY(m_mutex) = false;
};
