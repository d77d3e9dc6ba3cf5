// File class sessions through the node on a fake socket layer (the test
// plays the peer bob): the put and get checks with the StartRequest they
// send, the responder's event and its refusals, the host's sandbox-checked
// answer, StartReply, Cancel and the responder's time-out.
#include "QVFileFixture.h"

namespace {

using namespace qvfile;

class FileSession : public QVFileTest { };

TEST_F(FileSession, PutAndGetChecksAndTheStartRequestTheySend)
{
    StartFile();
    WriteFile(Path("empty.bin"), {});
    WriteFile(Path("k.bin"), Pattern(1000));
    const struct {
        const char* what;
        uint32_t method;
        std::string text;
        int result;
        uint32_t reqSize; // in the StartRequest
    } cases[] = {
        {"empty file", QV_FREQ_PUT, PutText(Path("empty.bin"), "x", 0, 0), QV_ERR_NOFILE, 0},
        {"missing file", QV_FREQ_PUT, PutText(Path("none.bin"), "x", 0, 0), QV_ERR_NOFILE, 0},
        {"offset at the end", QV_FREQ_PUT, PutText(Path("k.bin"), "x", 1000, 0), QV_ERR_PARAM, 0},
        {"outside the sandbox", QV_FREQ_PUT, PutText("/etc/hostname", "x", 0, 0), QV_ERR_BUSY, 0},
        {"climbs out", QV_FREQ_GET, PutText(dir + "/../../../x", "x", 0, 0), QV_ERR_BUSY, 0},
        {"empty path", QV_FREQ_GET, PutText("", "x", 0, 0), QV_ERR_PARAM, 0},
        {"no Size", QV_FREQ_GET, "(Path){" + Path("g") + "}(PeerPath){}(TimerVal){0}(Offset){0}",
         QV_ERR_PARAM, 0},
        {"range past 4 GiB", QV_FREQ_GET, PutText(Path("g"), "x", 0xFFFFFF00u, 0x1000),
         QV_ERR_PARAM, 0},
        {"rest of the file", QV_FREQ_PUT, PutText(Path("k.bin"), "", 100, 0), QV_ERR_LATER, 900},
        {"cut to the end", QV_FREQ_PUT, PutText(Path("k.bin"), "y", 100, 5000), QV_ERR_LATER, 900},
        {"get needs no file", QV_FREQ_GET, PutText(Path("new.bin"), "z", 0, 0), QV_ERR_LATER, 0},
    };
    uint32_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t f = AddFile(("f" + std::to_string(n++)).c_str());
        const size_t before = ToBob(QV_FMSG_STARTREQUEST).size();
        EXPECT_EQ(PutGet(f, c.method, c.text), c.result);
        auto sent = ToBob(QV_FMSG_STARTREQUEST);
        if (c.result != QV_ERR_LATER) {
            EXPECT_EQ(sent.size(), before);
            EXPECT_EQ(EntryOf(f)->state, QV_FILE_IDLE);
            node->ObjectDelete(f);
            continue;
        }
        ASSERT_EQ(sent.size(), before + 1);
        const Bytes& b = sent.back().data;
        ASSERT_GE(b.size(), 52u);
        EXPECT_EQ(GetU32(&b[4]), c.reqSize);
        EXPECT_EQ(b[8], c.method == QV_FREQ_PUT ? 1 : 0);
        EXPECT_EQ(sent.back().param, EntryOf(f)->session);
        EXPECT_EQ(sent.back().prio, 0u);
        EXPECT_EQ(EntryOf(f)->state, QV_FILE_REQUESTING);
        // A second request on the busy object.
        EXPECT_EQ(PutGet(f, c.method, c.text), QV_ERR_STATE);
        node->ObjectDelete(f);
    }
    // PeerPath defaults to the file's name and extension.
    const uint32_t f = AddFile("named");
    ASSERT_EQ(PutGet(f, QV_FREQ_PUT, PutText(Path("k.bin"), "", 0, 0)), QV_ERR_LATER);
    EXPECT_EQ(ToBob(QV_FMSG_STARTREQUEST).back().data, StartRequest(0, 1000, 1, "k.bin"));
    // A binary request of the wrong size.
    char raw[100] = {};
    EXPECT_EQ(node->ObjectRequest(AddFile("bin"), QV_FREQ_PUT, raw, sizeof(raw), 1), QV_ERR_PARAM);
}

TEST_F(FileSession, RequesterHearsTheRefusalAndIgnoresOtherSessions)
{
    StartFile();
    WriteFile(Path("k.bin"), Pattern(1000));
    const uint32_t f = AddFile("f");
    ASSERT_EQ(PutGet(f, QV_FREQ_PUT, PutText(Path("k.bin"), "", 0, 0)), QV_ERR_LATER);
    const uint32_t session = EntryOf(f)->session;
    const uint32_t asked = handle;
    // Another session's refusal and a malformed one change nothing.
    ToFile(f, QV_FMSG_STARTREPLY, U32(15), session + 1, 1);
    ToFile(f, QV_FMSG_STARTREPLY, Bytes(3), session, 1);
    EXPECT_TRUE(Replies(f).empty());
    ToFile(f, QV_FMSG_STARTREPLY, U32(15), session, 1);
    Serve();
    auto r = Replies(f);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, 15u);
    EXPECT_EQ(r[0].handle, asked);
    EXPECT_EQ(EntryOf(f)->state, QV_FILE_IDLE);

    // The request's waiter expires (the node notifies type 4 with the
    // request handle): reply 12 and an idle session.
    ASSERT_EQ(PutGet(f, QV_FREQ_PUT, PutText(Path("k.bin"), "", 0, 0)), QV_ERR_LATER);
    proc()->ObjNotify(f, QV_NOTIFY_WAITER, 0, handle);
    Serve();
    r = Replies(f);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].code, QV_ERR_TIMEOUT);
    EXPECT_EQ(r[1].handle, handle);
    EXPECT_EQ(EntryOf(f)->state, QV_FILE_IDLE);
    // Status on request: event 34 of the idle object.
    EXPECT_EQ(node->ObjectRequest(f, QV_FREQ_STATUS, "", 0, 1), QV_OK);
    Serve();
    auto status = EventsOn(f, QV_FEV_STATUS);
    ASSERT_FALSE(status.empty());
    EXPECT_NE(status.back().find("(Status){3}"), std::string::npos) << status.back();
    EXPECT_EQ(node->ObjectRequest(f, 100, "", 0, 1), QV_ERR_METHOD);
}

TEST_F(FileSession, ResponderAsksTheHostAndRefusesWhatItCannotTake)
{
    StartFile();
    uint32_t bobF = 0;
    const uint32_t f = AddFile("f", 0, &bobF);
    // Too short, or a PeerPath of 256 bytes: ignored.
    ToFile(f, QV_FMSG_STARTREQUEST, Bytes(48, 0), 0x51);
    ToFile(f, QV_FMSG_STARTREQUEST, StartRequest(0, 10, 1, std::string(256, 'p')), 0x51);
    EXPECT_EQ(EntryOf(f)->state, QV_FILE_IDLE);
    EXPECT_TRUE(host.events.empty() || EventsOn(f, QV_FEV_PUT).empty());

    ToFile(f, QV_FMSG_STARTREQUEST, StartRequest(5, 10, 1, "a{b}.txt"), 0x51);
    Serve();
    auto asks = EventsOn(f, QV_FEV_PUT);
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0], "(PeerPath){a&Eb&F.txt}(Offset){5}(Size){10}") << "escaped";
    EXPECT_EQ(EntryOf(f)->session, 0x51u);
    // A second requester meets a busy object: 15, with its own session.
    ToFile(f, QV_FMSG_STARTREQUEST, StartRequest(0, 10, 1, "b"), 0x52);
    auto replies = ToBob(QV_FMSG_STARTREPLY);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].secondId, 1u);
    EXPECT_EQ(replies[0].param, 0x52u);
    EXPECT_EQ(replies[0].data, U32(QV_ERR_SEND));
    EXPECT_EQ(replies[0].object, bobF);

    // The host names a path outside the sandbox: 13 to the host, nothing to
    // the peer; the session waits, and after a minute the peer hears 12.
    EXPECT_EQ(Answer(f, 0, "/etc/passwd"), QV_ERR_BUSY);
    EXPECT_EQ(ToBob(QV_FMSG_STARTREPLY).size(), 1u);
    EXPECT_EQ(EntryOf(f)->state, QV_FILE_REQUESTING);
    Seconds(61);
    replies = ToBob(QV_FMSG_STARTREPLY);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].data, U32(QV_ERR_TIMEOUT));
    EXPECT_EQ(replies[1].param, 0x51u);
    EXPECT_EQ(EntryOf(f)->state, QV_FILE_IDLE);
}

TEST_F(FileSession, HostAnswersToAGet)
{
    StartFile();
    WriteFile(Path("k.bin"), Pattern(1000));
    WriteFile(Path("empty.bin"), {});
    const struct {
        const char* what;
        uint32_t offset, size;
        std::string path;
        int32_t hostError;
        uint32_t sub, value; // the StartReply
    } cases[] = {
        {"offset at the end", 1000, 0, Path("k.bin"), 0, 1, QV_ERR_PARAM},
        {"missing file", 0, 0, Path("none.bin"), 0, 1, QV_ERR_NOFILE},
        {"empty file", 0, 0, Path("empty.bin"), 0, 1, QV_ERR_NOFILE},
        {"host refuses", 0, 0, Path("k.bin"), 13, 1, 13},
        {"whole file", 0, 0, Path("k.bin"), 0, 0, 1000},
        {"cut to the end", 400, 5000, Path("k.bin"), 0, 0, 600},
    };
    uint32_t n = 0, session = 0x600;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t f = AddFile(("g" + std::to_string(n++)).c_str());
        ToFile(f, QV_FMSG_STARTREQUEST, StartRequest(c.offset, c.size, 0, "want"), ++session);
        ASSERT_EQ(EventsOn(f, QV_FEV_GET).size(), 1u);
        EXPECT_EQ(Answer(f, c.hostError, c.path, 0, false), QV_OK);
        if (c.sub) { // free as the refusal leaves: the peer may ask again at once
            EXPECT_EQ(EntryOf(f)->state, QV_FILE_IDLE);
        }
        Serve();
        auto replies = ToBob(QV_FMSG_STARTREPLY);
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ(replies.back().param, session);
        EXPECT_EQ(replies.back().secondId, c.sub);
        EXPECT_EQ(replies.back().data, U32(c.value));
        EXPECT_EQ(EntryOf(f)->state, c.sub ? QV_FILE_IDLE : QV_FILE_TRANSFER);
        node->ObjectDelete(f);
        Serve();
    }
}

TEST_F(FileSession, NodeThatRefusesTransfersAnswers13)
{
    option.option = 0x80;
    StartFile();
    const uint32_t f = AddFile("f");
    ToFile(f, QV_FMSG_STARTREQUEST, StartRequest(0, 10, 1, "x"), 0x77);
    auto replies = ToBob(QV_FMSG_STARTREPLY);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].data, U32(QV_ERR_BUSY));
    EXPECT_TRUE(EventsOn(f, QV_FEV_PUT).empty());
}

TEST_F(FileSession, CancelNeedsTheSessionAndItsPeer)
{
    StartFile();
    const uint32_t f = AddFile("f");
    ToFile(f, QV_FMSG_STARTREQUEST, StartRequest(0, 100, 1, "x"), 0x90);
    ASSERT_EQ(Answer(f, 0, Path("in.bin")), QV_OK);
    ASSERT_EQ(EntryOf(f)->state, QV_FILE_TRANSFER);
    ToFile(f, QV_FMSG_CANCEL, U32(0), 0x91);
    ToFile(f, QV_FMSG_CANCEL, Bytes(8), 0x90);
    EXPECT_EQ(EntryOf(f)->state, QV_FILE_TRANSFER);
    EXPECT_TRUE(EventsOn(f, QV_FEV_CANCEL).empty());
    ToFile(f, QV_FMSG_CANCEL, U32(0), 0x90);
    Serve();
    EXPECT_EQ(EntryOf(f)->state, QV_FILE_IDLE);
    EXPECT_EQ(EventsOn(f, QV_FEV_CANCEL).size(), 1u);
    // The session ended on the peer's word: no Stop goes back.
    EXPECT_TRUE(ToBob(QV_FMSG_STOP).empty());
}

} // namespace
