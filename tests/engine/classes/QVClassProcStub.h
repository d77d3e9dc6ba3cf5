// The class services of a node for stand-ins that run one real class on
// the test's thread: every answer inert (0, or nothing done), except that
// class timers are taken (SetTimer 1), no class has a name (0xFFFF), every
// peer is synced (status 3), the table holds 64 peers and PeerSend sends
// nothing (-1). A stand-in derives from it and gives its own object table,
// messages and events: the calls it leaves pure (GetSelfPeer, PeerReceive,
// ObjDisp, ObjSync, ObjNotify, ObjGetHandle, ObjGetName, ObjGetInfo,
// ObjExtRequest, MCastAlloc, MCastSend), and any other it answers otherwise.
#pragma once
#include <cstdint>

#include "IQVClassProc.h"

class QVClassProcStub : public IQVClassProc {
public:
    uint32_t GetTick() override { return 0; }
    uint32_t GetTickTime() override { return 0; }
    uint32_t GetOption() override { return 0; }
    int Reserved3() override { return 0; }
    int SetTimer(uint32_t, uint32_t) override { return 1; }
    uint32_t GetClassByName(const char*) override { return 0xFFFF; }
    uint32_t GetPeerMax() override { return 64; }
    uint32_t GetPeerStatus(uint32_t) override { return 3; }
    int GetPeerAddr(uint32_t, QVNetAddr*) override { return 0; }
    uint32_t GetPeerValue(uint32_t, uint32_t) override { return 0; }
    void PeerSyncTime(uint32_t) override { }
    int PeerSend(uint32_t, uint32_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*,
                 const void*, uint32_t, uint32_t) override
    {
        return -1;
    }
    int PeerSendQueueFree(uint32_t, uint32_t) override { return 0; }
    int PeerRecvCheck(uint32_t, uint32_t*) override { return 0; }
    int PeerSendQueueSize(uint32_t, uint32_t, uint32_t*, uint32_t*) override { return 0; }
    int PeerRecvQueueSize(uint32_t, uint32_t, uint32_t*, uint32_t*) override { return 0; }
    int PeerSendDrop(uint32_t, uint32_t, uint32_t) override { return 0; }
    int PeerDigestMake(uint32_t, const void*, uint32_t, void*, uint32_t*) override { return 0; }
    int PeerDigestCheck(uint32_t, const void*, uint32_t, const void*, uint32_t) override
    {
        return 0;
    }
    int Reserved21() override { return 0; }
    int GroupMemberList(uint32_t, uint32_t*, uint32_t*) override { return 0; }
    int GroupNearPeers(uint32_t, uint32_t*, uint32_t*) override { return 0; }
    int GroupIsMember(uint32_t, uint32_t, uint32_t) override { return 0; }
    uint32_t GroupGetInfo(uint32_t) override { return 0; }
    uint32_t ObjAdd(const char*, uint32_t, uint32_t, uint32_t, IQVNodeProc*) override { return 0; }
    void ObjDelete(uint32_t) override { }
    int ObjIsSynced(uint32_t, uint32_t, uint32_t*) override { return 0; }
    int ObjSetFlag(uint32_t, uint32_t, uint32_t) override { return 0; }
    int ObjGetFlag(uint32_t, uint32_t, uint32_t*) override { return 0; }
    int ObjMCastFree(uint32_t) override { return 0; }
    int ObjSyncReset(uint32_t) override { return 0; }
    uint32_t ObjSyncValue(uint32_t, uint32_t) override { return 0; }
    int ObjRequest(uint32_t, uint32_t, const void*, uint32_t, uint32_t) override { return 0; }
    int ObjReply(uint32_t, int32_t, const void*, uint32_t, uint32_t, uint32_t) override
    {
        return 0;
    }
    int ObjExtReply(uint32_t, int32_t, const void*, uint32_t, uint32_t) override { return 0; }
    int Reserved44(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
    void MCastFree(uint32_t) override { }
    int MCastRebuild(uint32_t, const uint32_t*, uint32_t, uint32_t) override { return 0; }
    void MCastReset(uint32_t, uint32_t) override { }
    uint32_t MCastNext(uint32_t, uint32_t) override { return 0; }
    int MCastPeers(uint32_t, uint32_t*, uint32_t*) override { return 0; }
    int MCastResults(uint32_t, uint32_t*, QVMCastResult*, uint32_t*, uint32_t) override
    {
        return 0;
    }
    int MCastInfo(uint32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*) override
    {
        return 0;
    }
    uint32_t WaiterAlloc(uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
    uint32_t WaiterTake(uint32_t, uint32_t*, uint32_t*) override { return 0; }
    uint32_t ExtOpen(uint32_t, const char*, const char*, uint32_t, uint32_t, uint32_t) override
    {
        return 0;
    }
    void ExtClose(uint32_t, uint32_t) override { }
    int ExtWrite(uint32_t, uint32_t, void*, uint32_t*, uint32_t) override { return 0; }
    int ExtRead(uint32_t, uint32_t, void*, uint32_t*, uint32_t) override { return 0; }
    int ExtCtrl(uint32_t, uint32_t, void*, uint32_t, void*, uint32_t*) override { return 0; }
    int ExtPostEvent(uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
};
