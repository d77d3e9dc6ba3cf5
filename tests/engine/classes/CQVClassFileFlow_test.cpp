// File class data flow through the node on a fake socket layer (the test
// plays the peer bob and its transport's acknowledgements): loads and
// pieces of a sending session, the pacing shares of two sessions to one
// peer, the receive and save loop, status with speed, keep-alives, the stop
// rules with and without flag bit 1, and a resume into an existing file.
#include "QVFileFixture.h"

namespace {

using namespace qvfile;

class FileFlow : public QVFileTest {
protected:
    // A peer's get accepted by our host: the session sends `path`.
    uint32_t Sender(const char* name, const std::string& path, uint32_t session, uint32_t size = 0)
    {
        const uint32_t f = AddFile(name);
        ToFile(f, QV_FMSG_STARTREQUEST, StartRequest(0, size, 0, "want"), session);
        EXPECT_EQ(Answer(f, 0, path), QV_OK);
        EXPECT_EQ(EntryOf(f)->state, QV_FILE_TRANSFER);
        return f;
    }
    std::vector<QVFakeSocketLayer::Msg> Pieces(uint32_t session)
    {
        std::vector<QVFakeSocketLayer::Msg> out;
        for (const auto& m : ToBob(QV_FMSG_DATA))
            if (m.param == session)
                out.push_back(m);
        return out;
    }
    // Acknowledges every piece of a session sent since the last call.
    bool AckAll(uint32_t session, size_t* seen)
    {
        auto pieces = Pieces(session);
        uint32_t bytes = 0;
        for (size_t i = *seen; i < pieces.size(); i++)
            bytes += static_cast<uint32_t>(pieces[i].data.size());
        *seen = pieces.size();
        if (!bytes)
            return false;
        Delivered(pieces.back().handle, bytes);
        return true;
    }
    // Our get of `size` bytes accepted by bob.
    uint32_t Receiver(const char* name, uint32_t flag, const std::string& path, uint32_t offset,
                      uint32_t size, uint32_t timerVal = 0)
    {
        const uint32_t f = AddFile(name, flag);
        EXPECT_EQ(PutGet(f, QV_FREQ_GET, PutText(path, "there", offset, size, timerVal)),
                  QV_ERR_LATER);
        ToFile(f, QV_FMSG_STARTREPLY, U32(size), EntryOf(f)->session);
        Serve();
        EXPECT_EQ(EntryOf(f)->state, QV_FILE_TRANSFER);
        return f;
    }
    void Data(uint32_t f, const Bytes& bytes, uint32_t from, uint32_t to)
    {
        ToFile(f, QV_FMSG_DATA, Bytes(bytes.begin() + from, bytes.begin() + to),
               EntryOf(f)->session, 0, 3);
    }
};

TEST_F(FileFlow, SendingSessionLoadsTheBufferAndSendsPieces)
{
    StartFile();
    const Bytes content = Pattern(100000);
    WriteFile(Path("big.bin"), content);
    // A 65 KB buffer: the first load ends inside the fifth piece.
    uint32_t f0 = AddFile("p");
    ASSERT_EQ(node->ObjectRequest(f0, QV_FREQ_PARAM, "(Item){0}(Value){65}", 0, 1), QV_OK);
    EXPECT_EQ(node->ObjectRequest(f0, QV_FREQ_PARAM, "(Item){1}(Value){65}", 0, 1), QV_ERR_PARAM);
    EXPECT_EQ(file.BufferSize(), 65u * 1024);
    const uint32_t f = Sender("s", Path("big.bin"), 0x100);
    size_t seen = 0;
    for (int i = 0; i < 50 && AckAll(0x100, &seen); i++) { }
    auto pieces = Pieces(0x100);
    std::vector<size_t> sizes;
    Bytes got;
    for (const auto& m : pieces) {
        sizes.push_back(m.data.size());
        got.insert(got.end(), m.data.begin(), m.data.end());
        EXPECT_EQ(m.prio, 3u);
        EXPECT_EQ(m.flags & 2, 2u) << "stream";
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{16384, 16384, 16384, 16384, 1024, 16384, 16384, 672}));
    EXPECT_EQ(got, content);
    // Everything acknowledged: the Stop tells bob the size, the host gets
    // the final status.
    auto stops = ToBob(QV_FMSG_STOP);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].data, U32(100000));
    EXPECT_EQ(stops[0].param, 0x100u);
    EXPECT_EQ(EntryOf(f)->state, QV_FILE_IDLE);
    auto status = EventsOn(f, QV_FEV_STATUS);
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.back(),
              "(Path){" + Path("big.bin") +
                  "}(PeerPath){want}(Speed){0}(Status){3}(Request){0}(Side){1}"
                  "(Offset){0}(ReqSize){100000}(CurSize){100000}");
}

TEST_F(FileFlow, SessionsToOnePeerShareItsFreeSlots)
{
    StartFile();
    WriteFile(Path("a.bin"), Pattern(60000, 1));
    WriteFile(Path("b.bin"), Pattern(60000, 2));
    // 8 free slots: alone a session may send 8 KB, two send 4 KB each.
    socket.queueFree = 8;
    Sender("a", Path("a.bin"), 0xA);
    EXPECT_EQ(Pieces(0xA).size(), 1u);
    EXPECT_EQ(Pieces(0xA)[0].data.size(), 8192u);
    Sender("b", Path("b.bin"), 0xB);
    ASSERT_EQ(Pieces(0xB).size(), 1u);
    EXPECT_EQ(Pieces(0xB)[0].data.size(), 4096u);
    size_t seen = 0;
    AckAll(0xA, &seen);
    auto a = Pieces(0xA);
    ASSERT_GT(a.size(), 2u);
    for (size_t i = 1; i + 1 < a.size(); i++)
        EXPECT_EQ(a[i].data.size(), 4096u) << i;

    // 1 free slot for two sessions: the share is 0, and each may send 1 KB
    // only when everything it sent has been acknowledged.
    socket.queueFree = 1;
    WriteFile(Path("c.bin"), Pattern(60000, 3));
    WriteFile(Path("d.bin"), Pattern(60000, 4));
    Sender("c", Path("c.bin"), 0xC);
    Sender("d", Path("d.bin"), 0xD);
    ASSERT_EQ(Pieces(0xD).size(), 1u);
    EXPECT_EQ(Pieces(0xD)[0].data.size(), 1024u);
    const size_t c0 = Pieces(0xC).size();
    Seconds(2); // nothing acknowledged: nothing more
    EXPECT_EQ(Pieces(0xC).size(), c0);
    EXPECT_EQ(Pieces(0xD).size(), 1u);
    size_t seenD = 0;
    AckAll(0xD, &seenD);
    ASSERT_EQ(Pieces(0xD).size(), 2u);
    EXPECT_EQ(Pieces(0xD)[1].data.size(), 1024u);
}

TEST_F(FileFlow, ReceivingSessionWritesStatusSpeedAndKeepAlive)
{
    StartFile();
    const Bytes content = Pattern(100000, 9);
    const uint32_t f = Receiver("r", 0, Path("in.bin"), 0, 100000, 2);
    // 20,000 bytes a second for two seconds, then a status with Speed.
    Data(f, content, 0, 20000);
    Seconds(1);
    Data(f, content, 20000, 40000);
    Seconds(1);
    auto status = EventsOn(f, QV_FEV_STATUS);
    ASSERT_GE(status.size(), 2u); // at start, then after 2 s
    EXPECT_NE(status.back().find("(Speed){20000}(Status){2}(Request){0}(Side){0}"),
              std::string::npos)
        << status.back();
    EXPECT_NE(status.back().find("(CurSize){"), std::string::npos);
    // Five seconds without data: a keep-alive.
    EXPECT_TRUE(ToBob(QV_FMSG_KEEPALIVE).empty());
    Seconds(5);
    auto keep = ToBob(QV_FMSG_KEEPALIVE);
    ASSERT_EQ(keep.size(), 1u);
    EXPECT_EQ(keep[0].data, Bytes(16, 0));
    // The rest in pieces of 16,384: written, and bob hears the Stop.
    for (uint32_t at = 40000; at < 100000; at += 16384)
        Data(f, content, at, std::min<uint32_t>(at + 16384, 100000));
    EXPECT_EQ(EntryOf(f)->state, QV_FILE_IDLE);
    EXPECT_EQ(ReadFile(Path("in.bin")), content);
    auto stops = ToBob(QV_FMSG_STOP);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].data, U32(100000));
}

// A keep-alive of a session the sender no longer runs (its Stop was lost
// with the link) is answered with a Stop of nothing delivered, so the
// receiving side ends and its page can resume; one of the running session
// is not.
TEST_F(FileFlow, KeepAliveOfASessionNoLongerSentIsAnsweredWithAStop)
{
    StartFile();
    WriteFile(Path("k.bin"), Pattern(100000, 7));
    socket.queueFree = 1;
    const uint32_t f = Sender("k", Path("k.bin"), 0x200);
    ToFile(f, QV_FMSG_KEEPALIVE, Bytes(16, 0), 0x200);
    EXPECT_TRUE(ToBob(QV_FMSG_STOP).empty()) << "the running session";
    ToFile(f, QV_FMSG_KEEPALIVE, Bytes(16, 0), 0x1FF);
    auto stops = ToBob(QV_FMSG_STOP);
    ASSERT_EQ(stops.size(), 1u) << "a session this entry does not run";
    EXPECT_EQ(stops[0].param, 0x1FFu);
    EXPECT_EQ(stops[0].data, U32(0));
    EXPECT_EQ(EntryOf(f)->state, QV_FILE_TRANSFER) << "its own session goes on";
    const uint32_t idle = AddFile("gone");
    ToFile(idle, QV_FMSG_KEEPALIVE, Bytes(16, 0), 0x300);
    stops = ToBob(QV_FMSG_STOP);
    ASSERT_EQ(stops.size(), 2u) << "an entry whose session ended";
    EXPECT_EQ(stops[1].param, 0x300u);
}

TEST_F(FileFlow, StopBelowTheSizeEndsOrAborts)
{
    StartFile();
    const Bytes content = Pattern(100000, 5);
    const struct {
        uint32_t flag;
        const char* curSize;
    } cases[] = {{QV_FILEF_ENDSTOP, "(CurSize){50000}"}, {0, "(CurSize){0}"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        const std::string path = Path("stop" + std::to_string(n) + ".bin");
        const uint32_t f = Receiver(("r" + std::to_string(n++)).c_str(), c.flag, path, 0, 100000);
        const uint32_t session = EntryOf(f)->session;
        // The Stop overtakes the last piece before 50,000.
        Data(f, content, 0, 40000);
        ToFile(f, QV_FMSG_STOP, U32(50000), session);
        if (c.flag) {
            EXPECT_EQ(EntryOf(f)->state, QV_FILE_TRANSFER) << "waits for the bytes up to the stop";
            Data(f, content, 40000, 60000);
            EXPECT_EQ(EntryOf(f)->state, QV_FILE_IDLE);
            EXPECT_EQ(ReadFile(path), Bytes(content.begin(), content.begin() + 50000));
        } else {
            EXPECT_EQ(EntryOf(f)->state, QV_FILE_IDLE) << "aborted at once";
        }
        auto status = EventsOn(f, QV_FEV_STATUS);
        ASSERT_FALSE(status.empty());
        EXPECT_NE(status.back().find(c.curSize), std::string::npos) << status.back();
        EXPECT_TRUE(ToBob(QV_FMSG_STOP).empty()) << "the peer stopped: no Stop back";
        // A timer report queued before the stop and served after it is
        // dropped: the final status stays the last one.
        proc()->ObjDisp(f, QV_FDISP_TICK);
        Serve();
        EXPECT_EQ(EventsOn(f, QV_FEV_STATUS).size(), status.size());
    }
}

TEST_F(FileFlow, ResumeWritesIntoTheExistingFileAtTheOffset)
{
    StartFile();
    const Bytes content = Pattern(100000, 11);
    WriteFile(Path("part.bin"), Bytes(content.begin(), content.begin() + 40000));
    const uint32_t f = Receiver("r", 0, Path("part.bin"), 40000, 60000);
    for (uint32_t at = 40000; at < 100000; at += 16384)
        Data(f, content, at, std::min<uint32_t>(at + 16384, 100000));
    EXPECT_EQ(EntryOf(f)->state, QV_FILE_IDLE);
    EXPECT_EQ(ReadFile(Path("part.bin")), content);
    // With flag bit 3 the file is truncated first.
    const uint32_t g = Receiver("t", QV_FILEF_TRUNCATE, Path("part.bin"), 0, 1000);
    Data(g, content, 0, 1000);
    EXPECT_EQ(ReadFile(Path("part.bin")), Bytes(content.begin(), content.begin() + 1000));
}

TEST_F(FileFlow, EarlyDataWaitsAndOtherSessionsDataIsDropped)
{
    StartFile();
    const Bytes content = Pattern(20000, 17);
    const uint32_t f = AddFile("r");
    ASSERT_EQ(PutGet(f, QV_FREQ_GET, PutText(Path("early.bin"), "x", 0, 20000)), QV_ERR_LATER);
    const uint32_t session = EntryOf(f)->session;
    // Data before the StartReply waits; data of another session is refused
    // (the transport drops it).
    EXPECT_EQ(
        ToFile(f, QV_FMSG_DATA, Bytes(content.begin(), content.begin() + 8000), session, 0, 3), 1);
    EXPECT_EQ(ToFile(f, QV_FMSG_DATA, Bytes(100, 0xEE), session + 1, 0, 3), 0);
    socket.socks[BobSock()].recv.pop_back(); // as the transport drops a refused message
    ToFile(f, QV_FMSG_STARTREPLY, U32(20000), session);
    Serve();
    ToFile(f, QV_FMSG_DATA, Bytes(content.begin() + 8000, content.end()), session, 0, 3);
    EXPECT_EQ(EntryOf(f)->state, QV_FILE_IDLE);
    EXPECT_EQ(ReadFile(Path("early.bin")), content);
}

// Flag bit 2: the peer's sync going off stops the session unless the peer
// itself is still synced.
TEST_F(FileFlow, SyncOffStopsASessionWithFlagBit2)
{
    StartFile();
    const Bytes content = Pattern(100000, 19);
    for (uint32_t flag : {0u, QV_FILEF_SYNCSTOP}) {
        SCOPED_TRACE(flag);
        const std::string name = "s" + std::to_string(flag);
        const uint32_t f = Receiver(name.c_str(), flag, Path(name + ".bin"), 0, 100000);
        Data(f, content, 0, 10000);
        proc()->ObjNotify(f, QV_NOTIFY_SYNC, bob, 0); // bob still synced: nothing
        Serve();
        EXPECT_EQ(EntryOf(f)->state, QV_FILE_TRANSFER);
        peer.ForceStatus(bobEntry, QV_PEER_AUTH);
        proc()->ObjNotify(f, QV_NOTIFY_SYNC, bob, 0);
        Serve();
        EXPECT_EQ(EntryOf(f)->state, flag ? QV_FILE_IDLE : QV_FILE_TRANSFER);
        peer.ForceStatus(bobEntry, QV_PEER_SYNCED);
        node->ObjectDelete(f);
        Serve();
    }
}

TEST_F(FileFlow, LocalCancelTellsThePeerAndEndsTheSession)
{
    StartFile();
    const Bytes content = Pattern(100000, 13);
    const uint32_t f = Receiver("r", 0, Path("c.bin"), 0, 100000);
    // Four pieces fill the buffer, which is then written.
    for (uint32_t at = 0; at < 65536; at += 16384)
        Data(f, content, at, at + 16384);
    EXPECT_EQ(node->ObjectRequest(f, QV_FREQ_CANCEL, "", 0, 1), QV_OK);
    Serve();
    auto cancels = ToBob(QV_FMSG_CANCEL);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].data, U32(65536)) << "the bytes written";
    EXPECT_EQ(EntryOf(f)->state, QV_FILE_IDLE);
    EXPECT_TRUE(ToBob(QV_FMSG_STOP).empty());
    EXPECT_EQ(node->ObjectRequest(f, QV_FREQ_CANCEL, "", 0, 1), QV_OK) << "idle";
}

} // namespace
