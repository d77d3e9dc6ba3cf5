// A test seam of qvhost: wraps one real object class so that a script can
// make its objects send raw peer messages of that class (any method, any
// length, bytes of its choice) to test how the peers take malformed
// messages from a real engine. qvhost installs it only when asked
// (--raw-class N); without the option no engine has it.
//
// Every IQVClass call goes to the real class unchanged, except request
// kRawMethod, which the wrapper answers itself:
//   (Method){m}(Second){s}(Size){n}(Count){c}(Byte){b}[(Peer){name}][(Prio){p}]
// sends c messages (at most kCountMax) of n bytes (at most kSizeMax), each
// byte b (0 when missing), or, with (Data){hex} in place of Size and Byte,
// the bytes the hex digits give (a well-formed record from a peer that may
// not send it), with method m and second id s, priority p
// (default 1), reliably, to the named peer object or, without Peer, to the
// object's group object when that is a peer. Answers 0 when every send was
// handed to the node, 2 for a bad or missing key, 6 without a peer, 14 when
// a send failed.
//
// Threads: as the wrapped class (the node's lock held in every call).
#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "IQVClass.h"

class CQVHostRawClass final : public IQVClass {
public:
    static constexpr uint32_t kRawMethod = 250;
    static constexpr uint32_t kSizeMax = 4096;
    static constexpr uint32_t kCountMax = 1000;

    // Takes ownership of `inner` (ended with its Release).
    explicit CQVHostRawClass(IQVClass* inner) : m_inner(inner) { }
    CQVHostRawClass(const CQVHostRawClass&) = delete;
    CQVHostRawClass& operator=(const CQVHostRawClass&) = delete;

    void Release() override;
    int OnInitialize(IQVSys* sys, IQVClassProc* proc, uint32_t maxObjects,
                     uint32_t textMode) override;
    void OnClean() override { m_inner->OnClean(); }
    int OnAdd(uint32_t object, uint32_t assoc, uint32_t flag, uint32_t* privIndex) override;
    void OnDelete(uint32_t privIndex) override;
    int OnRequest(uint32_t privIndex, uint32_t method, const void* data, uint32_t size,
                  uint32_t handle) override;
    int OnExtReply(uint32_t privIndex, int32_t error, const void* data, uint32_t size,
                   uint32_t handle) override
    {
        return m_inner->OnExtReply(privIndex, error, data, size, handle);
    }
    int OnMCast(uint32_t privIndex, uint32_t type, const QVMCastResult* result, uint32_t mcast,
                uint32_t peer) override
    {
        return m_inner->OnMCast(privIndex, type, result, mcast, peer);
    }
    int OnReceive(uint32_t privIndex, uint32_t prio, uint32_t method, uint32_t param, uint32_t flag,
                  uint32_t peer) override
    {
        return m_inner->OnReceive(privIndex, prio, method, param, flag, peer);
    }
    uint32_t OnDisp(uint32_t privIndex, uint32_t flags) override
    {
        return m_inner->OnDisp(privIndex, flags);
    }
    void OnNotify(uint32_t privIndex, uint32_t type, uint32_t param, uint32_t flag) override
    {
        m_inner->OnNotify(privIndex, type, param, flag);
    }
    void OnExtend(uint32_t instHandle, uint32_t sub, uint32_t type, uint32_t param,
                  uint32_t privIndex) override
    {
        m_inner->OnExtend(instHandle, sub, type, param, privIndex);
    }
    void OnTimer(uint32_t seconds) override { m_inner->OnTimer(seconds); }
    const char* GetName() override { return m_inner->GetName(); }

private:
    ~CQVHostRawClass() override = default;
    int SendRaw(uint32_t object, const void* data, uint32_t size);
    // The peer a raw message goes to: the named peer object, else the
    // object's group object when that is a peer object; 0 when none.
    uint32_t PeerOf(uint32_t object, const char* name);

    IQVClass* m_inner;
    IQVClassProc* m_proc = nullptr;
    std::map<uint32_t, uint32_t> m_objects; // private index -> object handle
};

// The bytes of a text of hex digit pairs (at most kSizeMax bytes); false
// for an odd count, another character or too many.
bool qvHostRawHex(const char* hex, std::vector<uint8_t>* out);
