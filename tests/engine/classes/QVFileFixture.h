// A node with the real Peer and File classes and the real file extension
// on the fake socket layer, served by hand on a manual clock: the logged-in
// client "me" holds the static peer "bob" (synced) and file objects
// associated with bob and synced with bob's objects of the same name. The
// test plays bob: it injects bob's messages and reads what the File class
// sent him. Files live in a folder inside the sandbox.
#pragma once
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "CQVClassFile.h"
#include "CQVExtFile.h"
#include "CQVSandbox.h"
#include "QVFileBytes.h"
#include "QVPeerClient.h"

namespace qvfile {

using qvpeer::GetU32;
using qvpeer::PutU32;

inline Bytes U32(uint32_t v)
{
    Bytes b(4);
    PutU32(b.data(), v);
    return b;
}

// StartRequest as a requester's node sends it.
inline Bytes StartRequest(uint32_t offset, uint32_t size, uint8_t kind, const std::string& path)
{
    Bytes b(44, 0);
    PutU32(&b[0], offset);
    PutU32(&b[4], size);
    b[8] = kind;
    qvpeer::Append(b, path);
    return b;
}

class QVFileTest : public qvpeer::QVPeerClientTest {
protected:
    static constexpr uint32_t kBobSession = 0xB0B;
    CQVClassFile file;
    CQVExtFile* ext = new CQVExtFile;
    uint32_t bob = 0, bobEntry = 0;
    std::string dir;
    uint32_t remote = 0x70100;

    void TearDown() override
    {
        QVPeerClientTest::TearDown();
        ext->Release();
    }

    // The client with the File class (8 objects) and the file extension,
    // bob synced, and a folder for the test's files inside the sandbox.
    void StartFile()
    {
        beforeInit = [this] {
            ASSERT_EQ(node->ClassAttach(&file, QV_CLASS_File, 8), 1);
            ASSERT_EQ(node->ExtAttach(ext, 0, 1), 1);
        };
        StartClient();
        bob = AddPeer("bob", QV_PEERF_STATIC, &bobEntry);
        ASSERT_EQ(Request(bob, QV_PREQ_ADDR, "(Addr){198.51.100.70:5000}(Proxy){}"), QV_OK);
        Serve();
        FromBob(QV_PMSG_SYNCUPDATE,
                qvpeer::SyncReport(0x70001, "bob", "", 1, kBobSession, proc()->GetTickTime()));
        ASSERT_EQ(peer.Entry(bobEntry)->status, QV_PEER_SYNCED);
        char root[512];
        ASSERT_EQ(qvSandboxGetRoot(root, sizeof(root)), 1);
        dir = std::string(root) + "/files";
        mkdir(dir.c_str(), 0700);
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }

    // A file object associated with bob and synced with bob's object.
    uint32_t AddFile(const char* name, uint32_t flag = 0, uint32_t* bobObject = nullptr)
    {
        const uint32_t object = node->ObjectAdd(name, QV_CLASS_File, bob, flag);
        EXPECT_NE(object, 0u);
        Serve();
        FromBob(QV_PMSG_SYNCREPORT, qvpeer::SyncReport(++remote, name));
        EXPECT_EQ(proc()->ObjSyncValue(object, bob), remote);
        if (bobObject)
            *bobObject = remote;
        return object;
    }
    const CQVClassFile::Entry* EntryOf(uint32_t object)
    {
        return file.EntryAt(QVPeerTest::EntryOf(object));
    }
    uint32_t BobSock() { return peer.Entry(bobEntry)->sock; }
    void FromBob(uint32_t method, const Bytes& bytes)
    {
        Deliver(bobEntry, method, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    // A message of bob's file object to ours.
    int ToFile(uint32_t object, uint32_t method, const Bytes& bytes, uint32_t param,
               uint32_t secondId = 0, uint32_t prio = 0)
    {
        socket.Inject(BobSock(), method, bytes.data(), static_cast<uint32_t>(bytes.size()), object,
                      prio, param, secondId);
        const int r = socket.Event(QV_SOCKEV_RECEIVED, prio, method, object, param, bobEntry << 16);
        Serve();
        return r;
    }
    // What our file objects sent bob with a method.
    std::vector<QVFakeSocketLayer::Msg> ToBob(uint32_t method)
    {
        std::vector<QVFakeSocketLayer::Msg> out;
        for (const auto& m : socket.SentOf(BobSock(), method))
            if (m.object != 0) // not the Peer class's own messages
                out.push_back(m);
        return out;
    }
    // The transport reports bytes of a multicast delivered to bob.
    void Delivered(uint32_t mcast, uint32_t bytes)
    {
        socket.Event(QV_SOCKEV_DELIVERED, 3, 1, bytes, mcast, bobEntry << 16);
        Serve();
    }
    int PutGet(uint32_t object, uint32_t method, const std::string& text)
    {
        return node->ObjectRequest(object, method, text.c_str(), 0, ++handle);
    }
    std::string PutText(const std::string& path, const std::string& peerPath, uint32_t offset,
                        uint32_t size, uint32_t timerVal = 0)
    {
        return "(Path){" + path + "}(PeerPath){" + peerPath + "}(TimerVal){" +
            std::to_string(timerVal) + "}(Offset){" + std::to_string(offset) + "}(Size){" +
            std::to_string(size) + "}";
    }
    std::vector<QVPeerHost::Item> Replies(uint32_t object)
    {
        std::vector<QVPeerHost::Item> out;
        for (const auto& r : host.replies)
            if (r.object == object)
                out.push_back(r);
        return out;
    }
    // The host's answer to event 32 or 33 (handle = the event's handle).
    int Answer(uint32_t object, int32_t error, const std::string& path, uint32_t timerVal = 0,
               bool serve = true)
    {
        uint32_t h = 0;
        for (const auto& e : host.events)
            if (e.object == object && (e.code == QV_FEV_PUT || e.code == QV_FEV_GET))
                h = e.handle;
        const std::string text = "(Path){" + path + "}(TimerVal){" + std::to_string(timerVal) + "}";
        const int r = node->ObjectExtReply(object, error, text.c_str(), 0, h);
        if (serve)
            Serve();
        return r;
    }
};

} // namespace qvfile
