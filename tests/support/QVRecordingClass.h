// Test stand-ins around the node: a class that records every call the node
// makes on it, in order, into a log that several classes may share, and a
// host side of a node that keeps the replies and events the node gives it.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "IQVClass.h"
#include "IQVClassProc.h"
#include "IQVNodeProc.h"
#include "qvOsLock.h"

// Call log shared by recording classes and fakes; thread-safe.
class QVCallLog {
public:
    void Add(std::string line);
    std::vector<std::string> Lines() const;
    // Lines that start with the prefix.
    std::vector<std::string> Matching(const std::string& prefix) const;
    size_t Count(const std::string& prefix) const { return Matching(prefix).size(); }
    void Clear();
    // Waits until Count(prefix) >= n, at most timeoutMs. True when reached.
    bool WaitFor(const std::string& prefix, size_t n, uint32_t timeoutMs) const;

private:
    mutable CQVMutex m_mutex;
    std::vector<std::string> m_lines QV_GUARDED_BY(m_mutex);
};

// Records "<tag>.<Operation>(<args>)" for each IQVClass call. Its entries
// are a fixed array of maxObjects given at OnInitialize; OnAdd takes the
// lowest free entry. Hooks let a test change answers or act inside a call.
class QVRecordingClass : public IQVClass {
public:
    QVRecordingClass(const char* name, std::string tag, QVCallLog* log);

    int OnInitialize(IQVSys* sys, IQVClassProc* proc, uint32_t maxObjects,
                     uint32_t textMode) override;
    void OnClean() override;
    void Release() override;
    int OnAdd(uint32_t object, uint32_t assoc, uint32_t flag, uint32_t* privIndex) override;
    void OnDelete(uint32_t privIndex) override;
    int OnRequest(uint32_t privIndex, uint32_t method, const void* data, uint32_t size,
                  uint32_t handle) override;
    int OnExtReply(uint32_t privIndex, int32_t error, const void* data, uint32_t size,
                   uint32_t handle) override;
    int OnMCast(uint32_t privIndex, uint32_t type, const QVMCastResult* result, uint32_t mcast,
                uint32_t peer) override;
    int OnReceive(uint32_t privIndex, uint32_t prio, uint32_t method, uint32_t param, uint32_t flag,
                  uint32_t peer) override;
    uint32_t OnDisp(uint32_t privIndex, uint32_t flags) override;
    void OnNotify(uint32_t privIndex, uint32_t type, uint32_t param, uint32_t flag) override;
    void OnExtend(uint32_t instHandle, uint32_t sub, uint32_t type, uint32_t param,
                  uint32_t privIndex) override;
    void OnTimer(uint32_t seconds) override;
    const char* GetName() override { return m_name; }

    // Answers and hooks (set before the node runs, or under the node lock).
    int initResult = 1;
    int receiveResult = 1;
    int requestResult = 0;
    std::function<uint32_t(uint32_t priv, uint32_t flags)> onDisp;
    std::function<void(uint32_t priv, uint32_t type, uint32_t param, uint32_t flag)> onNotify;
    std::function<void(uint32_t seconds)> onTimer;
    std::function<int(uint32_t priv, uint32_t method)> onRequest;
    std::function<int(uint32_t priv, uint32_t method, uint32_t param)> onReceive;
    std::function<int(uint32_t priv, uint32_t type, const QVMCastResult* result, uint32_t mcast,
                      uint32_t peer)>
        onMCast;

    IQVClassProc* proc() const { return m_proc; }
    uint32_t maxObjects() const { return static_cast<uint32_t>(m_entries.size()); }
    uint32_t objectOf(uint32_t priv) const { return priv < m_entries.size() ? m_entries[priv] : 0; }
    int cleanCount() const { return m_cleanCount; }
    int liveEntries() const;

private:
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    const char* m_name;
    std::string m_tag;
    QVCallLog* m_log;
    IQVClassProc* m_proc = nullptr;
    std::vector<uint32_t> m_entries; // object handle per entry, 0 = free
    int m_cleanCount = 0;
};

// A stand-in for a class interface derived from IQVClass (the node's Peer
// and Group classes): every IQVClass call goes to the recording class rec,
// and a stand-in overrides only the calls it handles itself.
template <class Interface>
class QVRecordedClass : public Interface {
public:
    QVRecordedClass(const char* name, std::string tag, QVCallLog* log)
        : rec(name, std::move(tag), log)
    {
    }

    int OnInitialize(IQVSys* sys, IQVClassProc* proc, uint32_t maxObjects,
                     uint32_t textMode) override
    {
        return rec.OnInitialize(sys, proc, maxObjects, textMode);
    }
    void OnClean() override { rec.OnClean(); }
    void Release() override { }
    int OnAdd(uint32_t object, uint32_t assoc, uint32_t flag, uint32_t* privIndex) override
    {
        return rec.OnAdd(object, assoc, flag, privIndex);
    }
    void OnDelete(uint32_t privIndex) override { rec.OnDelete(privIndex); }
    int OnRequest(uint32_t p, uint32_t m, const void* d, uint32_t s, uint32_t h) override
    {
        return rec.OnRequest(p, m, d, s, h);
    }
    int OnExtReply(uint32_t p, int32_t e, const void* d, uint32_t s, uint32_t h) override
    {
        return rec.OnExtReply(p, e, d, s, h);
    }
    int OnMCast(uint32_t p, uint32_t t, const QVMCastResult* r, uint32_t m, uint32_t peer) override
    {
        return rec.OnMCast(p, t, r, m, peer);
    }
    int OnReceive(uint32_t p, uint32_t pr, uint32_t m, uint32_t pa, uint32_t f,
                  uint32_t peer) override
    {
        return rec.OnReceive(p, pr, m, pa, f, peer);
    }
    uint32_t OnDisp(uint32_t p, uint32_t f) override { return rec.OnDisp(p, f); }
    void OnNotify(uint32_t p, uint32_t t, uint32_t pa, uint32_t f) override
    {
        rec.OnNotify(p, t, pa, f);
    }
    void OnExtend(uint32_t i, uint32_t s, uint32_t t, uint32_t pa, uint32_t p) override
    {
        rec.OnExtend(i, s, t, pa, p);
    }
    void OnTimer(uint32_t s) override { rec.OnTimer(s); }
    const char* GetName() override { return rec.GetName(); }

    QVRecordingClass rec;
};

// The host side of a node: its replies and events, their texts (up to the
// first NUL) and sizes. Events are answered at once with 0, or left to the
// test (ObjectExtReply) when answerLater is set. The node's threads add,
// the test's thread reads; one lock guards the list.
class QVRecordingHost : public IQVNodeProc {
public:
    struct Item {
        bool reply;
        uint32_t object, code;
        int32_t error;
        uint32_t param; // the reply's handle, or the event's
        std::string text;
        uint32_t size = 0, peer = 0;
    };
    std::atomic<bool> answerLater{false};

    int OnReply(uint32_t object, int32_t error, const void* data, uint32_t size,
                uint32_t param) override
    {
        Add({true, object, 0, error, param, Text(data, size), size, 0});
        return 0;
    }
    int OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                     uint32_t handle, uint32_t peer) override
    {
        Add({false, object, method, 0, handle, Text(data, size), size, peer});
        return answerLater ? -1 : 0;
    }
    std::vector<Item> Items()
    {
        CQVMutexGuard g(m_lock);
        return m_items;
    }
    bool Has(std::function<bool(const Item&)> pred) { return Find(pred, nullptr); }
    bool Find(std::function<bool(const Item&)> pred, Item* out)
    {
        for (const Item& i : Items())
            if (pred(i)) {
                if (out)
                    *out = i;
                return true;
            }
        return false;
    }
    size_t Count(std::function<bool(const Item&)> pred)
    {
        size_t n = 0;
        for (const Item& i : Items())
            n += pred(i) ? 1 : 0;
        return n;
    }
    // The reply to the request made with handle.
    bool Reply(uint32_t handle, Item* out)
    {
        return Find([handle](const Item& i) { return i.reply && i.param == handle; }, out);
    }

private:
    static std::string Text(const void* data, uint32_t size)
    {
        if (!data)
            return "";
        const char* p = static_cast<const char*>(data);
        return size == 0 ? std::string(p) : std::string(p, strnlen(p, size));
    }
    void Add(const Item& item)
    {
        CQVMutexGuard g(m_lock);
        m_items.push_back(item);
    }
    CQVMutex m_lock;
    std::vector<Item> m_items QV_GUARDED_BY(m_lock);
};
