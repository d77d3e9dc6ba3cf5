// The Live class's frame on one node "me" of the media class bench: entries,
// requests, states, events and the two peer messages byte for byte. The
// peers are plain peer objects of that node; the test hands their messages
// over as hand-built bytes and runs the deferred work by hand.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CQVClassLive.h"
#include "CQVSandbox.h"
#include "QVDebugCapture.h"
#include "QVMediaBench.h"
#include "qvClassNew.h"
#include "qvDebug.h"

namespace {

using Live = CQVClassLive;
// Eight part-state bytes of 255, the mark for a part that is not held. The wire carries a depth
// and the receiver stores it plus one, but 255 stays 255, so a message built with this reports no
// parts at all.
const std::vector<uint8_t> kNone(8, 255);

// A command message: the 24-byte header and its payload, big-endian.
std::vector<uint8_t> QVLiveCmd(uint32_t cmd, uint32_t loadFree, uint32_t cookie,
                               const std::vector<uint8_t>& partState, uint32_t partMask,
                               const std::vector<uint8_t>& payload = {})
{
    // Starts from 24 zero bytes and fills fixed offsets: command at 0, LoadFree at 2, cookie at 4,
    // part states at 8, part mask at 16 and payload length at 20. Command and LoadFree are cut to
    // 16 bits. The length is taken from the payload, so a test that needs a wrong length has to
    // patch byte 23 or add and cut bytes afterwards.
    std::vector<uint8_t> m(24);
    m[0] = uint8_t(cmd >> 8);
    m[1] = uint8_t(cmd);
    m[2] = uint8_t(loadFree >> 8);
    m[3] = uint8_t(loadFree);
    for (int i = 0; i < 4; i++) {
        // The shift runs 24, 16, 8, 0, so the highest byte goes first: cookie 0xAABBCCDD becomes
        // AA BB CC DD at offsets 4 to 7.
        m[4 + i] = uint8_t(cookie >> (24 - 8 * i));
        m[16 + i] = uint8_t(partMask >> (24 - 8 * i));
        m[20 + i] = uint8_t(payload.size() >> (24 - 8 * i));
    }
    // Bytes beyond the eighth are ignored, and missing ones keep the value 0. That 0 is a real
    // depth and not "none", so a caller who means no parts must pass kNone and not an empty
    // vector.
    for (size_t i = 0; i < 8 && i < partState.size(); i++)
        m[8 + i] = partState[i];
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

// A frame message: the 16-byte header, the info bytes and the data.
std::vector<uint8_t> QVLiveFrame(uint32_t frmNo, uint32_t stamp, uint32_t cookie, uint32_t dataSize)
{
    // The whole message is first filled with 0x5A; the header words then overwrite the first 16
    // bytes, which leaves the filler as info bytes and data.
    std::vector<uint8_t> m(16 + 8 + dataSize, 0x5A);
    // The last word is the length behind the header and counts the 8 info bytes too. With dataSize
    // 4 it is 12 and the message is 16 + 12 = 28 bytes long.
    const uint32_t words[4] = {frmNo, stamp, cookie, 8 + dataSize};
    for (int w = 0; w < 4; w++)
        for (int i = 0; i < 4; i++)
            m[4 * w + i] = uint8_t(words[w] >> (24 - 8 * i));
    return m;
}

// The node "me" with the real Live class and the group "room" whose near
// window the test fills; short names for what the tests read.
struct LiveNode {
    // textMode goes to the bench and decides whether events and replies come as text or as binary
    // records. Requests do not follow it: tests send text and records to the same node.
    explicit LiveNode(uint32_t textMode = 1)
        : bench(textMode),
          me(bench.Add("me")),
          live(new CQVClassLive),
          option(me.option),
          sent(bench.sent),
          freed(me.freed),
          syncs(me.syncs),
          events(me.events),
          replies(me.replies),
          disp(me.PendingDisp())
    {
        // The class has to be registered with the node before AddLive makes an object of it. From
        // here on the node owns the pointer and the fixture just keeps using it.
        me.AddClass(QV_CLASS_Live, live);
        room = me.Group("room", {"me"});
    }

    // A Live object in the room; its private index.
    uint32_t AddLive(uint32_t flag = 0, const std::string& n = "show")
    {
        // AddObject yields an object id, while the class's own methods take the private index that
        // Priv looks up. Most helpers here expect the index; Word and the disp map expect the
        // object id, which ObjectOf gives back.
        return me.Priv(me.AddObject(n, QV_CLASS_Live, room, flag));
    }
    uint32_t ObjectOf(uint32_t priv) { return live->EntryAt(priv)->object; }
    // Dereferences without a check. EntryAt gives a null pointer for a freed entry, so neither
    // this nor ObjectOf may be used with an index after its OnDelete.
    Live::Entry& E(uint32_t priv) { return *live->EntryAt(priv); }
    int Req(uint32_t priv, uint32_t method, const char* text, uint32_t handle = 1)
    {
        // Text goes in with size 0, whereas ReqBin passes the size of its record. The handle
        // matters for requests that answer later: it comes back in the reply.
        return live->OnRequest(priv, method, text, 0, handle);
    }
    template <class R>
    int ReqBin(uint32_t priv, uint32_t method, const R& rec, uint32_t size = sizeof(R))
    {
        // size defaults to the whole record; a test can pass a smaller one to check that a record
        // of the wrong size is refused.
        return live->OnRequest(priv, method, &rec, size, 1);
    }
    // A member of the room, appended to its near window when near.
    uint32_t Member(const std::string& n, bool near = true)
    {
        // Membership and nearness are separate: with near false the peer belongs to the group but
        // stays out of the near window, which is how the refusal of a distant member is tested.
        me.objs[room].members.push_back(n);
        if (near) {
            // The current window is copied, extended at its end and handed back whole through
            // me.Near. Near positions thus follow the order of the Member calls, which the test of
            // the 16 nearest peers depends on.
            std::vector<std::string> window = me.objs[room].near;
            window.push_back(n);
            me.Near(room, window);
        }
        return me.Peer(n);
    }
    uint32_t Peer(const std::string& n) { return me.Peer(n); }
    // Hands a message from the peer to the object.
    void Recv(uint32_t priv, const std::string& from, uint32_t method, uint32_t secondId,
              const std::vector<uint8_t>& data)
    {
        // The message names its object by name, as a peer would, and not by index. Method 0
        // carries commands and method 1 frames. The second id means something else in each: for a
        // command it is stored as longInit, while for a frame the value 17 marks a resend.
        QVBenchMsg msg;
        msg.from = from;
        msg.to = "me";
        msg.object = me.objs[ObjectOf(priv)].name;
        msg.cls = QV_CLASS_Live;
        msg.method = method;
        msg.secondId = secondId;
        msg.flags = 4;
        msg.data = data;
        me.Receive(msg);
    }
    // Runs the deferred work and notifications until none is left.
    void RunDisp()
    {
        // Stops as soon as Serve reports nothing done. The limit of 8 rounds keeps a test from
        // hanging when deferred work keeps posting new work.
        for (int round = 0; round < 8 && me.Serve(); round++) { }
    }
    uint32_t Word(uint32_t object) { return me.objs[object].word[1]; }
    // Sent messages hold the receiver's name; this turns it into the peer id so that it can be
    // compared with what Member and Peer return.
    uint32_t To(const QVBenchMsg& m) { return me.Peer(m.to); }

    // The order of these members matters, since they are initialised in declaration order: me
    // comes from bench, and the references below bind to fields of both. Moving bench or me
    // further down would bind references to objects not yet set up.
    QVMediaBench bench;
    QVMediaNode& me;
    CQVClassLive* live; // owned by the node
    uint32_t room = 0;
    // A reference into the node, so writing to it changes the node's own option and takes effect
    // on the next request.
    uint32_t& option;
    std::vector<QVBenchMsg>& sent;
    std::vector<uint32_t>& freed;
    std::vector<uint32_t>& syncs;
    std::vector<QVBenchEvent>& events;
    std::vector<QVBenchReply>& replies;
    // Maps an object id, not a private index, to its pending work bits. Reading a missing key with
    // [] inserts a zero entry, so a test that checks for empty() must not have looked up an idle
    // object before.
    std::map<uint32_t, uint32_t>& disp;
};

// A viewer of audio, opened (state 2).
const char* kViewerAudio =
    "(Source){0}(Media){0}(Delay){0}(CacheSize){0}(MaxPart){8}(TimerVal){0}(Param){}";

// Delay 1000 and CacheSize 50 are deliberately non-zero: a viewer must not keep them, and a test
// can see that they were dropped. param is placed inside the braces of Param as it is and has to
// fit, with the other fields, into 511 characters.
std::string OpenText(uint32_t source, uint32_t media, const std::string& param,
                     uint32_t maxPart = 8)
{
    char t[512];
    snprintf(t, sizeof(t),
             "(Source){%u}(Media){%u}(Delay){1000}(CacheSize){50}(MaxPart){%u}(TimerVal){0}"
             "(Param){%s}",
             source, media, maxPart, param.c_str());
    return t;
}

// ---- entries, requests, states ----

TEST(CQVClassLive, AddSetsDefaultsAndTheNearPeerCount)
{
    LiveNode n;
    // The flag 0x08 is passed so that the check below shows the given value being stored and not a
    // default.
    const uint32_t priv = n.AddLive(0x08);
    const Live::Entry& e = n.E(priv);
    EXPECT_EQ(e.state, 1u);
    // 0xFFFF marks media as not set, because 0 already means audio. The extension, camera,
    // microphone and speaker numbers start with the same mark.
    EXPECT_EQ(e.media, 0xFFFFu);
    EXPECT_EQ(e.partNum, 1u);
    for (uint32_t s : e.partState)
        EXPECT_EQ(s, 255u);
    EXPECT_EQ(e.extNo, 0xFFFFu);
    EXPECT_EQ(e.reqTimeout, 5u);
    EXPECT_EQ(e.cameraNo, 0xFFFFu);
    EXPECT_EQ(e.micNo, 0xFFFFu);
    EXPECT_EQ(e.speakerNo, 0xFFFFu);
    EXPECT_EQ(e.relayBits, 16u);
    EXPECT_EQ(e.maxPart, 8u);
    EXPECT_EQ(e.flag, 0x08u);
    // The object's word and relayBits both start at 16, yet they are separate values: parameter
    // item 1 changes the word and item 0 changes relayBits.
    EXPECT_EQ(n.Word(n.ObjectOf(priv)), 16u);
    EXPECT_EQ(n.live->BufSize(), 256u * 1024);

    // The checks run from the outside in: an index beyond the table is a parameter error, an
    // unused entry an object error, and an unknown method is reported once the entry is known to
    // exist.
    EXPECT_EQ(n.Req(16, QV_LREQ_STATUS, ""), QV_ERR_PARAM); // outside the table
    EXPECT_EQ(n.Req(3, QV_LREQ_STATUS, ""), QV_ERR_OBJECT); // free entry
    EXPECT_EQ(n.Req(priv, 99, ""), QV_ERR_METHOD);
    // After the deletion the index behaves like one that was not in use, so a late request gets
    // the object error.
    n.live->OnDelete(priv);
    EXPECT_EQ(n.live->EntryAt(priv), nullptr);
    EXPECT_EQ(n.Req(priv, QV_LREQ_STATUS, ""), QV_ERR_OBJECT);
}

TEST(CQVClassLive, TheFactoryMakesTheLiveClass)
{
    // The factory hands out the base pointer; the cast proves that the object behind it has the
    // right type, which the name alone would not.
    IQVClass* cls = qvClassNew(QV_CLASS_Live);
    CQVClassLive* live = dynamic_cast<CQVClassLive*>(cls);
    ASSERT_NE(live, nullptr);
    EXPECT_STREQ(cls->GetName(), "QV_CLASS_Live");
    QVMediaBench bench;
    QVMediaNode& me = bench.Add("me");
    me.AddClass(QV_CLASS_Live, cls); // the node releases it
    const uint32_t room = me.Group("room", {"me"});
    const uint32_t show = me.AddObject("show", QV_CLASS_Live, room, 0);
    // This request goes through the node by object id and not straight into OnRequest, so it also
    // covers the lookup from the object to its class and entry.
    EXPECT_EQ(me.Request(show, QV_LREQ_OPEN, kViewerAudio), 0);
    EXPECT_EQ(live->EntryAt(me.Priv(show))->state, 2u);
}

TEST(CQVClassLive, OpenNormalisesMaxPartAndTakesTextValuesModulo65536)
{
    // Pairs of requested and stored MaxPart: 0 is raised to 1, an odd number above 1 drops to the
    // even one below it (3 gives 2, 7 gives 6), and everything above 8 becomes 8.
    const uint32_t in[] = {0, 1, 3, 7, 9, 100};
    const uint32_t out[] = {1, 1, 2, 6, 8, 8};
    for (int i = 0; i < 6; i++) {
        // Each value needs its own node, because an object that has been opened refuses a second
        // open.
        LiveNode n;
        const uint32_t priv = n.AddLive();
        ASSERT_EQ(n.Req(priv, QV_LREQ_OPEN, OpenText(0, 0, "", in[i]).c_str()), 0);
        EXPECT_EQ(n.E(priv).maxPart, out[i]) << in[i];
    }

    LiveNode n;
    const uint32_t priv = n.AddLive();
    // Some text values keep their low 16 bits: 65537 becomes 1, 65536 becomes 0, 66536 becomes
    // 1000 and 65540 becomes 4. CacheSize and TimerVal are the exceptions here and keep 70000 in
    // full.
    ASSERT_EQ(n.Req(priv, QV_LREQ_OPEN,
                    "(Source){65537}(Media){65536}(Delay){66536}(CacheSize){70000}"
                    "(MaxPart){65540}(TimerVal){70000}(Param){(Code){1}(Mode){0}}"),
              0);
    const Live::Entry& e = n.E(priv);
    EXPECT_EQ(e.source, 1u);
    EXPECT_EQ(e.media, 0u);
    EXPECT_EQ(e.delay, 1000u);
    EXPECT_EQ(e.cacheSize, 70000u);
    EXPECT_EQ(e.maxPart, 4u);
    EXPECT_EQ(e.timerVal, 70000u);
    EXPECT_EQ(e.mediaParam[0], 1u);
    EXPECT_EQ(e.state, 2u);
    // The request itself just checks and stores the values and moves to state 2. The real opening
    // is left as a pending bit until the deferred work runs.
    EXPECT_EQ(n.disp[n.ObjectOf(priv)], Live::kDispOpen);

    // A second open, opening or running, changes nothing.
    EXPECT_EQ(n.Req(priv, QV_LREQ_OPEN, OpenText(0, 1, "", 2).c_str()), QV_ERR_SEND);
    // Puts the entry into the running state without media modules, which this bench does not have.
    // The two zeros mean that it holds no audio and no video multicast.
    n.live->ForceRunning(priv, 0, 0);
    EXPECT_EQ(n.Req(priv, QV_LREQ_OPEN, OpenText(0, 1, "", 2).c_str()), QV_ERR_SEND);
    // The refused opens asked for media 1 and MaxPart 2. Finding the old values shows that the
    // state is checked before anything is stored.
    EXPECT_EQ(e.maxPart, 4u);
    EXPECT_EQ(e.media, 0u);
}

TEST(CQVClassLive, OpenChecksItsSideAndMediaParameters)
{
    // A node that may not be a source refuses one, not a viewer.
    {
        LiveNode n;
        // With this option bit set, opening as a source is answered with the busy error. The entry
        // must stay in state 1, since the viewer's open below uses the same object.
        n.option = 0x80;
        const uint32_t priv = n.AddLive();
        EXPECT_EQ(n.Req(priv, QV_LREQ_OPEN, OpenText(1, 0, "(Code){0}(Mode){0}").c_str()),
                  QV_ERR_BUSY);
        EXPECT_EQ(n.E(priv).state, 1u);
        EXPECT_EQ(n.Req(priv, QV_LREQ_OPEN, OpenText(0, 1, "(Wnd){(Handle){7}}").c_str()), 0);
    }
    // A viewer keeps no Delay or CacheSize, and a window in 16-bit fields.
    {
        LiveNode n;
        const uint32_t priv = n.AddLive();
        ASSERT_EQ(n.Req(priv, QV_LREQ_OPEN,
                        OpenText(0, 1,
                                 "(Wnd){(PosX){65537}(PosY){2}(SizeX){320}(SizeY){240}"
                                 "(Handle){4242}}")
                            .c_str()),
                  0);
        // The text asked for Delay 1000 and CacheSize 50. A viewer stores 0 for both, because it
        // takes these values later from the init set of a peer. PosX 65537 is cut to 16 bits and
        // becomes 1.
        const Live::Entry& e = n.E(priv);
        EXPECT_EQ(e.delay, 0u);
        EXPECT_EQ(e.cacheSize, 0u);
        EXPECT_EQ(e.wndPosX, 1u);
        EXPECT_EQ(e.wndSizeY, 240u);
        EXPECT_EQ(e.wndHandle, 4242u);
    }
    // A video viewer without a window plays nothing only with flag bit 0.
    {
        LiveNode n;
        // The two objects differ in the flag alone. Without it, video and media files are both
        // refused for lack of a window handle, and the refusal leaves the object closed.
        const uint32_t shown = n.AddLive();
        const uint32_t hidden = n.AddLive(QV_LIVEF_NOPLAY, "quiet");
        EXPECT_EQ(n.Req(shown, QV_LREQ_OPEN, OpenText(0, 1, "").c_str()), QV_ERR_PARAM);
        EXPECT_EQ(n.Req(shown, QV_LREQ_OPEN, OpenText(0, 2, "").c_str()), QV_ERR_PARAM);
        EXPECT_EQ(n.E(shown).state, 1u);
        EXPECT_EQ(n.Req(hidden, QV_LREQ_OPEN, OpenText(0, 1, "").c_str()), 0);
    }
    // Source parameters by media.
    struct Case {
        // The cases sit on both sides of each limit. Audio takes Code up to 2 with Mode 0; video
        // takes Code 1 to 4, Mode up to 31 and needs a Rate; media 3 does not exist; a file source
        // needs a file that is there. A missing field is an error and is not read as 0.
        uint32_t media;
        const char* param;
        int result;
    } cases[] = {
        {0, "(Code){2}(Mode){0}", 0},
        {0, "(Code){3}(Mode){0}", QV_ERR_PARAM},
        {0, "(Code){0}(Mode){1}", QV_ERR_PARAM},
        {0, "(Code){0}", QV_ERR_PARAM},
        {1, "(Code){4}(Mode){31}(Rate){40}", 0},
        {1, "(Code){0}(Mode){0}(Rate){40}", QV_ERR_PARAM},
        {1, "(Code){5}(Mode){0}(Rate){40}", QV_ERR_PARAM},
        {1, "(Code){1}(Mode){32}(Rate){40}", QV_ERR_PARAM},
        {1, "(Code){1}(Mode){0}", QV_ERR_PARAM},
        {3, "(Code){1}(Mode){0}", QV_ERR_PARAM},
        {2, "(Path){/nonexistent/clip.avi}", QV_ERR_PARAM},
    };
    for (const Case& c : cases) {
        // A new node for each case keeps a successful open from turning the next case into a state
        // error.
        LiveNode n;
        const uint32_t priv = n.AddLive();
        EXPECT_EQ(n.Req(priv, QV_LREQ_OPEN, OpenText(1, c.media, c.param).c_str()), c.result)
            << c.media << " " << c.param;
    }
}

TEST(CQVClassLive, MediaFileSourceMustLieInsideTheSandbox)
{
    char root[512];
    ASSERT_EQ(qvSandboxGetRoot(root, sizeof(root)), 1);
    const std::string inside = std::string(root) + "/clip.avi";
    // HOME has to be set and writable for this test, as a null result from getenv cannot be turned
    // into a string.
    const std::string outside = std::string(getenv("HOME")) + "/clip.avi";
    const std::string empty = std::string(root) + "/empty.avi";
    // Both files exist and have content, so the refusal of the outer one can come from its
    // location and not from a missing or empty file.
    for (const std::string& p : {inside, outside}) {
        FILE* f = fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr) << p;
        fputs("RIFF", f);
        fclose(f);
    }
    // Opening for writing and closing at once leaves a file of zero bytes. It lies inside the
    // sandbox and is still refused, so being in the right place is not enough.
    fclose(fopen(empty.c_str(), "wb"));
    struct {
        std::string path;
        int result;
    } cases[] = {{inside, 0},
                 {outside, QV_ERR_PARAM},
                 {empty, QV_ERR_PARAM},
                 {std::string(root) + "/../clip.avi", QV_ERR_PARAM}};
    // The last path begins with the sandbox root but leaves it through "..", so comparing the
    // start of the text would not be enough to refuse it.
    for (auto& c : cases) {
        LiveNode n;
        const uint32_t priv = n.AddLive();
        EXPECT_EQ(n.Req(priv, QV_LREQ_OPEN, OpenText(1, 2, "(Path){" + c.path + "}").c_str()),
                  c.result)
            << c.path;
        // An accepted path is kept in the entry exactly as it was given.
        if (c.result == 0) {
            EXPECT_STREQ(n.E(priv).path, inside.c_str());
        }
    }
}

TEST(CQVClassLive, OpenTakesTheExactRecord)
{
    LiveNode n;
    const uint32_t priv = n.AddLive();
    QVLiveOpen rec{};
    rec.source = 1;
    rec.media = 0;
    rec.delay = 70000; // the record's values are taken whole
    rec.cacheSize = 9;
    rec.maxPart = 5;
    snprintf(rec.param, sizeof(rec.param), "(Code){1}(Mode){0}");
    // One byte less than the record is refused: the size has to match and a shorter record is not
    // filled up.
    EXPECT_EQ(n.ReqBin(priv, QV_LREQ_OPEN, rec, sizeof(rec) - 1), QV_ERR_PARAM);
    QVLiveOpen bad = rec;
    // Filling the whole array leaves no terminating zero. Such a text must be refused and not read
    // beyond its end.
    memset(bad.param, 'x', sizeof(bad.param));
    EXPECT_EQ(n.ReqBin(priv, QV_LREQ_OPEN, bad), QV_ERR_PARAM);
    EXPECT_EQ(n.live->OnRequest(priv, QV_LREQ_OPEN, nullptr, 0, 1), QV_ERR_PARAM);
    EXPECT_EQ(n.Req(priv, QV_LREQ_OPEN, "(Source){1}(Media){0}"), QV_ERR_PARAM);
    // This open succeeds on the same object, which shows that the four refused requests before it
    // left the state alone.
    ASSERT_EQ(n.ReqBin(priv, QV_LREQ_OPEN, rec), 0);
    // Cut to 16 bits, as the text form does it, 70000 would have become 4464. MaxPart is still
    // normalised in a record, so 5 becomes 4.
    EXPECT_EQ(n.E(priv).delay, 70000u);
    EXPECT_EQ(n.E(priv).maxPart, 4u);
}

TEST(CQVClassLive, SetParamItemsAndLimits)
{
    LiveNode n;
    const uint32_t priv = n.AddLive();
    const uint32_t obj = n.ObjectOf(priv);
    const Live::Entry& e = n.E(priv);
    // Good and bad values alternate on one closed object, so the checks after the loop also show
    // that a refused value leaves the earlier one in place: item 0 keeps 3 although "x" and a
    // missing Value follow.
    struct Case {
        const char* text;
        int result;
    } cases[] = {
        {"(Item){0}(Value){3}", 0},
        {"(Item){1}(Value){5}", 0},
        {"(Item){2}(Value){2}", 0},
        {"(Item){3}(Value){45}", QV_ERR_PARAM},
        {"(Item){3}(Value){270}", 0},
        {"(Item){4}(Value){3}", QV_ERR_PARAM},
        {"(Item){4}(Value){2}", 0},
        {"(Item){5}(Value){65536}", QV_ERR_PARAM},
        {"(Item){6}(Value){65536}", QV_ERR_PARAM},
        {"(Item){5}(Value){65535}", 0},
        {"(Item){6}(Value){7}", 0},
        {"(Item){7}(Value){1}", QV_ERR_PARAM},
        {"(Item){0}(Value){x}", QV_ERR_PARAM},
        {"(Item){0}", QV_ERR_PARAM},
    };
    for (const Case& c : cases)
        EXPECT_EQ(n.Req(priv, QV_LREQ_PARAM, c.text), c.result) << c.text;
    // Item 0 counts in units of eight bits, so the value 3 is stored as 3 * 8 = 24.
    EXPECT_EQ(e.relayBits, 24u);
    // Item 1 has a lower limit: the 5 given above was raised to 16. The record below meets the
    // upper limit, where 1000 becomes 256, and a value in between such as 40 is kept.
    EXPECT_EQ(n.Word(obj), 16u);
    EXPECT_EQ(e.cameraNo, 2u);
    // The angle is given in degrees and stored in quarter turns, 270 / 90 = 3. An angle that is no
    // multiple of 90, such as 45, is refused.
    EXPECT_EQ(e.outRotate, 3u);
    EXPECT_EQ(e.outMirror, 2u);
    EXPECT_EQ(e.micNo, 65535u);
    EXPECT_EQ(e.speakerNo, 7u);

    QVLiveParam rec{};
    rec.item = 1;
    snprintf(rec.value, sizeof(rec.value), "1000");
    EXPECT_EQ(n.ReqBin(priv, QV_LREQ_PARAM, rec), 0);
    EXPECT_EQ(n.Word(obj), 256u);
    // The value of a record is text as well; without a terminating zero it is refused, although
    // its digits are valid.
    memset(rec.value, '1', sizeof(rec.value));
    EXPECT_EQ(n.ReqBin(priv, QV_LREQ_PARAM, rec), QV_ERR_PARAM);
}

TEST(CQVClassLive, StatusFormulas)
{
    // Rates are rounded to the nearest whole number per second. 7400 bytes in 300 seconds are
    // 24.67, rounded to 25 and times 8 gives 200; rounding after the multiplication would give
    // 197. In the same way 25 frames in 10 seconds give 3 and 24 give 2. With 0 seconds both rates
    // are 0, which avoids a division by zero.
    struct Case {
        Live::StatusIn in;
        uint32_t bitRate, frmRate, frmPlay, frmCache;
    } cases[] = {
        {{10, 5000, 0, 0, 0, 0, 0, 0}, 4000, 0, 0, 0},
        {{300, 7400, 0, 0, 0, 0, 0, 0}, 200, 0, 0, 0},
        {{10, 0, 25, 0, 0, 0, 0, 0}, 0, 3, 0, 0},
        {{10, 0, 24, 0, 0, 0, 0, 0}, 0, 2, 0, 0},
        {{0, 5000, 25, 4, 9, 0, 0, 0}, 0, 0, 4, 9},
        // The file has ended: everything counts as played.
        {{10, 0, 0, 40, 40, 3, 900, 0}, 0, 0, 900, 900},
        {{10, 0, 0, 39, 40, 3, 900, 0}, 0, 0, 39, 40},
        {{10, 0, 0, 40, 40, 1, 900, 0}, 0, 0, 40, 40},
    };
    for (const Case& c : cases) {
        // The formulas live in a static function of plain inputs, so they can be tested without a
        // node or an open object.
        const QVLiveStatus s = Live::StatusValues(c.in);
        EXPECT_EQ(s.bitRate, c.bitRate) << c.in.tickCount << " " << c.in.bytes;
        EXPECT_EQ(s.frmRate, c.frmRate) << c.in.frameCount;
        EXPECT_EQ(s.frmPlay, c.frmPlay);
        EXPECT_EQ(s.frmCache, c.frmCache);
        EXPECT_EQ(s.frmTotal, c.in.frmTotal);
    }
}

TEST(CQVClassLive, StatusRequestPostsEvent35WhileRunning)
{
    for (uint32_t textMode : {1u, 0u}) {
        LiveNode n(textMode);
        const uint32_t priv = n.AddLive();
        // Status is refused both while the object is closed and while it is still opening; it
        // needs the running state.
        EXPECT_EQ(n.Req(priv, QV_LREQ_STATUS, ""), QV_ERR_STATE);
        ASSERT_EQ(n.Req(priv, QV_LREQ_OPEN, kViewerAudio), 0);
        EXPECT_EQ(n.Req(priv, QV_LREQ_STATUS, ""), QV_ERR_STATE);
        n.RunDisp(); // the open: a viewer waits for its init set
        EXPECT_EQ(n.E(priv).state, 2u);
        n.live->ForceRunning(priv, 0, 0);
        Live::Entry& e = n.E(priv);
        e.media = 1;
        e.cookie = 77;
        // Fills the cache slot that belongs to video, with the same cookie as the entry. The event
        // must report 101 as played and 130 as cached from it.
        e.cache.SlotAt(1) = {77, 30, 130, 100, 101, 0, 0, 0, 0};
        // Together with the counters below this gives round numbers: 5000 bytes in 10 seconds are
        // 4000 bits per second, and 25 frames in 10 seconds round up to 3.
        e.tickCount = 10;
        e.cache.Stat().bytes = 5000;
        e.cache.Stat().frames = 25;
        e.frmTotal = 0;
        e.cache.Stat().keyCount = 4;
        // The request just answers 0. The event is looked for after the deferred work has run, not
        // right after the call.
        EXPECT_EQ(n.Req(priv, QV_LREQ_STATUS, ""), 0);
        n.RunDisp();
        ASSERT_EQ(n.events.size(), 1u);
        EXPECT_EQ(n.events[0].method, QV_LEV_STATUS);
        // The same status arrives either as text fields or as the raw record. The record is copied
        // out with memcpy because the bytes in the vector have no type or alignment of their own.
        if (textMode) {
            EXPECT_EQ(n.events[0].text,
                      "(BitRate){4000}(FrmRate){3}(FrmPlay){101}(FrmCache){130}"
                      "(FrmTotal){0}(FrmKeyCount){4}");
        } else {
            ASSERT_EQ(n.events[0].data.size(), sizeof(QVLiveStatus));
            QVLiveStatus s;
            memcpy(&s, n.events[0].data.data(), sizeof(s));
            EXPECT_EQ(s.bitRate, 4000u);
            EXPECT_EQ(s.frmPlay, 101u);
            EXPECT_EQ(s.frmKeyCount, 4u);
        }
    }
}

TEST(CQVClassLive, TimerRaisesTicksAndThePeriodicStatus)
{
    LiveNode n;
    const uint32_t priv = n.AddLive();
    ASSERT_EQ(n.Req(priv, QV_LREQ_OPEN,
                    "(Source){0}(Media){0}(Delay){0}(CacheSize){0}(MaxPart){8}(TimerVal){3}"
                    "(Param){}"),
              0);
    // Works off the pending open first, so that the later run is left with the status that the
    // timer asked for.
    n.RunDisp();
    n.live->ForceRunning(priv, 0, 0);
    // With TimerVal 3 the periods end at seconds 3 and 6. No deferred work runs in between, so the
    // second status falls on one that is still waiting.
    for (uint32_t s = 1; s <= 6; s++)
        n.live->OnTimer(s);
    n.RunDisp();
    EXPECT_EQ(n.E(priv).tickCount, 6u);
    EXPECT_EQ(n.events.size(), 1u); // the two periods meet in one pending status
    EXPECT_EQ(n.live->Now(), 6u);
}

TEST(CQVClassLive, RelayListAndItsReply)
{
    for (uint32_t textMode : {1u, 0u}) {
        LiveNode n(textMode);
        const uint32_t priv = n.AddLive();
        const char* alice = "(Flag){0}(Action){1}(Direction){0}(Peer){alice}";
        // The list belongs to a broadcast, so a closed object refuses even a well-formed change.
        // The same text is accepted once the object is open.
        EXPECT_EQ(n.Req(priv, QV_LREQ_RELAY, alice), QV_ERR_STATE);
        ASSERT_EQ(n.Req(priv, QV_LREQ_OPEN, kViewerAudio), 0);
        EXPECT_EQ(n.Req(priv, QV_LREQ_RELAY, alice), 0);
        EXPECT_EQ(n.Req(priv, QV_LREQ_RELAY, "(Flag){0}(Action){1}(Direction){5}(Peer){carol}"), 0);
        EXPECT_EQ(n.Req(priv, QV_LREQ_RELAY, "(Flag){0}(Action){1}(Direction){0}(Peer){}"),
                  QV_ERR_PARAM);
        // Action 0 takes carol out again. The list in the reply must therefore hold alice and bob
        // with their directions and no trace of her.
        EXPECT_EQ(n.Req(priv, QV_LREQ_RELAY, "(Flag){0}(Action){0}(Direction){0}(Peer){carol}"), 0);
        EXPECT_EQ(n.Req(priv, QV_LREQ_RELAY, "(Flag){1}(Action){1}(Direction){1}(Peer){bob}", 9),
                  QV_ERR_LATER);
        // The three successful changes with Flag 0 produced no reply. Flag 1 asks for the list:
        // the call returns the "later" code and the list comes with handle 9, which differs from
        // the default 1 so that a mix-up would show.
        ASSERT_EQ(n.replies.size(), 1u);
        EXPECT_EQ(n.replies[0].handle, 9u);
        EXPECT_EQ(n.replies[0].error, 0);
        if (textMode) {
            EXPECT_EQ(n.replies[0].text, "(PeerSize){2}(PeerList){(alice){0}(bob){1}}");
        } else {
            // The binary list is a 4-byte count followed by 128 bytes for each peer, each starting
            // with the name. The second name is thus at 4 + 128 = 132.
            ASSERT_EQ(n.replies[0].data.size(), 4u + 2 * 128);
            uint32_t count = 0;
            memcpy(&count, n.replies[0].data.data(), 4);
            EXPECT_EQ(count, 2u);
            EXPECT_STREQ(reinterpret_cast<const char*>(n.replies[0].data.data() + 4), "alice");
            EXPECT_STREQ(reinterpret_cast<const char*>(n.replies[0].data.data() + 132), "bob");
        }
    }
    LiveNode n(0);
    const uint32_t priv = n.AddLive();
    // The object is opened first so that the refusal below is due to the empty name and not to the
    // state.
    ASSERT_EQ(n.Req(priv, QV_LREQ_OPEN, kViewerAudio), 0);
    QVLiveRelay rec{};
    rec.action = 1;
    EXPECT_EQ(n.ReqBin(priv, QV_LREQ_RELAY, rec), QV_ERR_PARAM); // empty Peer
}

TEST(CQVClassLive, ControlRecordAndSnapshotChecks)
{
    LiveNode n;
    const uint32_t src = n.AddLive();
    const uint32_t view = n.AddLive(0, "other");
    EXPECT_EQ(n.Req(src, QV_LREQ_CTRL, "(Action){1}(Param){0}"), QV_ERR_STATE);
    EXPECT_EQ(n.Req(src, QV_LREQ_RECORD, "(Path){a.avi}"), QV_ERR_STATE);
    // From here src is a video source and view an audio viewer. The two are needed because the
    // same control action is handled differently on each side.
    ASSERT_EQ(n.Req(src, QV_LREQ_OPEN, OpenText(1, 1, "(Code){1}(Mode){0}(Rate){40}").c_str()), 0);
    ASSERT_EQ(n.Req(view, QV_LREQ_OPEN, kViewerAudio), 0);
    // A source stores its action for the deferred source step.
    EXPECT_EQ(n.Req(src, QV_LREQ_CTRL, "(Action){3}(Param){500}"), 0);
    EXPECT_EQ(n.E(src).action, 3u);
    EXPECT_EQ(n.E(src).actionParam, 500u);
    // The pending open is still recorded for this object, so the action bit is masked out and not
    // compared with the whole value.
    EXPECT_EQ(n.disp[n.ObjectOf(src)] & Live::kDispAction, Live::kDispAction);
    // A viewer plays or stops; other actions change nothing.
    EXPECT_EQ(n.Req(view, QV_LREQ_CTRL, "(Action){1}(Param){0}"), 0);
    EXPECT_EQ(n.E(view).play, 1u);
    EXPECT_EQ(n.Req(view, QV_LREQ_CTRL, "(Action){7}(Param){0}"), 0);
    EXPECT_EQ(n.E(view).play, 1u);
    // Action 4 needs an init set and video.
    EXPECT_EQ(n.Req(src, QV_LREQ_CTRL, "(Action){4}(Param){80}"), QV_ERR_STATE);
    // The init set is marked valid by hand. With that hurdle gone, the viewer is refused because
    // it carries audio, which gives the parameter error and not the state error.
    n.E(view).initValid = 1;
    EXPECT_EQ(n.Req(view, QV_LREQ_CTRL, "(Action){4}(Param){80}"), QV_ERR_PARAM);
    n.E(src).initValid = 1;
    EXPECT_EQ(n.Req(src, QV_LREQ_CTRL, "(Action){4}(Param){80}"), QV_ERR_STATE); // refused
    // Recording and snapshot paths.
    EXPECT_EQ(n.Req(src, QV_LREQ_RECORD, "(Path){clip.wmv}"), QV_ERR_PARAM);
    char root[512];
    ASSERT_EQ(qvSandboxGetRoot(root, sizeof(root)), 1);
    EXPECT_EQ(n.Req(src, QV_LREQ_RECORD, "(Path){clip.MP4}"), QV_ERR_PARAM); // outside the sandbox
    // The upper-case ending shows that the file type is compared without regard to case; the same
    // name without the sandbox path was refused just before.
    const std::string clip = std::string("(Path){") + root + "/clip.MP4}";
    EXPECT_EQ(n.Req(src, QV_LREQ_RECORD, clip.c_str()), QV_ERR_LATER); // waits for the open
    EXPECT_EQ(n.Req(src, QV_LREQ_CAMERA, "(Path){shot.jpg}"), QV_ERR_STATE);
    // A snapshot needs the running state, which the check before this line shows. After it the
    // checks go on to the file type, where .png is refused.
    n.live->ForceRunning(src, 0, 0);
    EXPECT_EQ(n.Req(src, QV_LREQ_CAMERA, "(Path){shot.png}"), QV_ERR_PARAM);
    EXPECT_EQ(n.Req(src, QV_LREQ_CAMERA, "(Path){shot.jpeg}"), QV_ERR_PARAM); // no video module
}

TEST(CQVClassLive, DelayAnswersTheLinkedAudioObject)
{
    LiveNode n;
    const uint32_t priv = n.AddLive();
    QVLiveOpen rec{};
    rec.source = 1;
    rec.delay = 1500;
    snprintf(rec.param, sizeof(rec.param), "(Code){0}(Mode){0}");
    ASSERT_EQ(n.ReqBin(priv, QV_LREQ_OPEN, rec), 0);
    // The audio object stands alone: the node holds no Audio class here.
    const uint32_t talk = n.me.AddObj("talk", QV_CLASS_Audio, n.room, 0);
    // Notification 5 carries the id of the audio object that asks. The answer goes to that object
    // as notification 6 with this object's Delay, 1500, as its last value.
    n.live->OnNotify(priv, 5, 0, talk);
    ASSERT_EQ(n.me.notes.size(), 1u);
    EXPECT_EQ(n.me.notes[0][0], talk);
    EXPECT_EQ(n.me.notes[0][1], 6u);
    EXPECT_EQ(n.me.notes[0][3], 1500u);
    // A notification of an unknown kind sends nothing, so the count stays at 1.
    n.live->OnNotify(priv, 9, 0, 0);
    EXPECT_EQ(n.me.notes.size(), 1u);
}

TEST(CQVClassLive, CloseResetsTheBroadcastAndKeepsTheSettings)
{
    LiveNode n;
    const uint32_t priv = n.AddLive();
    const uint32_t bob = n.Member("bob");
    EXPECT_EQ(n.Req(priv, QV_LREQ_CLOSE, ""), 0); // closed: nothing happens
    EXPECT_TRUE(n.disp.empty());
    // The settings are made before the open, each with a value other than its default, so that
    // keeping them can be told apart from setting them back.
    for (const char* item : {"(Item){0}(Value){1}", "(Item){1}(Value){40}", "(Item){2}(Value){1}",
                             "(Item){3}(Value){90}", "(Item){4}(Value){1}", "(Item){5}(Value){3}",
                             "(Item){6}(Value){4}"})
        ASSERT_EQ(n.Req(priv, QV_LREQ_PARAM, item), 0) << item;
    ASSERT_EQ(n.Req(priv, QV_LREQ_OPEN,
                    OpenText(0, 1,
                             "(Wnd){(PosX){3}(PosY){4}(SizeX){64}(SizeY){48}(Handle){5}}"
                             "(Code){2}(Mode){7}(Rate){25}(ImgRotate){1}",
                             4)
                        .c_str()),
              0);
    n.RunDisp(); // the peer list: bob, asked for the init set
    // Drops the init query that the open sent to bob; what is counted later is then the message of
    // the close alone.
    n.sent.clear();
    ASSERT_NE(n.live->PeerRecord(priv, bob), nullptr);
    ASSERT_EQ(n.Req(priv, QV_LREQ_RELAY, "(Flag){0}(Action){1}(Direction){0}(Peer){bob}"), 0);
    // 201 becomes the audio multicast and 202 the video multicast. The close must give both back
    // to the node.
    n.live->ForceRunning(priv, 201, 202);
    Live::Entry& e = n.E(priv);
    // The fields below are given non-zero values by hand. A field that was 0 all along would pass
    // the reset check even if the close forgot it.
    e.delay = 800;
    e.cacheSize = 40;
    e.frmTotal = 9;
    e.initValid = 1;
    e.initPeer = bob;
    e.initTime = 3;
    e.cookie = 55;
    e.play = 1;
    e.action = 2;
    e.actionParam = 6;
    e.endMask = 3;
    e.tickCount = 4;
    e.timerVal = 2;
    e.partNum = 4;
    e.partState[2] = 1;
    e.mediaParam[0] = 2;

    // The fields a close keeps (an entry, holding its frame cache, is not
    // copied).
    struct Kept {
        uint32_t delay, cameraNo, outRotate, outMirror, micNo, speakerNo, relayBits, maxPart;
        uint32_t wndPosX, wndPosY, wndSizeX, wndSizeY, flag, object, group, reqTimeout;
        uint32_t mediaParam[8];
    } before = {e.delay,     e.cameraNo, e.outRotate, e.outMirror,  e.micNo,    e.speakerNo,
                e.relayBits, e.maxPart,  e.wndPosX,   e.wndPosY,    e.wndSizeX, e.wndSizeY,
                e.flag,      e.object,   e.group,     e.reqTimeout, {}};
    // The braces left this array at zero. It has to be copied before the close, or the comparison
    // at the end would have nothing to compare with.
    memcpy(before.mediaParam, e.mediaParam, sizeof(before.mediaParam));
    // The capture has to exist before the close, because the line it looks for is written while
    // the close runs.
    QVDebugCapture capture;
    // The close works in two steps: the release goes out to the peer during the request, and the
    // entry is cleaned up when the deferred work runs.
    EXPECT_EQ(n.Req(priv, QV_LREQ_CLOSE, ""), 0);
    ASSERT_EQ(n.sent.size(), 1u); // the release to bob
    EXPECT_EQ(n.sent[0].data[1], Live::kCmdRelease);
    n.RunDisp();
    EXPECT_EQ(e.state, 1u);
    for (uint32_t v : {e.frmTotal, e.cacheSize, e.initValid, e.initPeer, e.initTime, e.cookie,
                       e.play, e.action, e.actionParam, e.endMask, e.source, e.tickCount,
                       e.timerVal, e.audioMCast, e.videoMCast, e.extHandle})
        EXPECT_EQ(v, 0u);
    // Media and extension number go back to 0xFFFF and the part count to 1, as after adding the
    // object. Zero would be wrong here, since media 0 is audio.
    EXPECT_EQ(e.media, 0xFFFFu);
    EXPECT_EQ(e.extNo, 0xFFFFu);
    EXPECT_EQ(e.partNum, 1u);
    for (uint32_t s : e.partState)
        EXPECT_EQ(s, 255u);
    // The peer and relay lists must both be empty, or records of the old broadcast would turn up
    // in the next one.
    EXPECT_EQ(e.peers.head, nullptr);
    EXPECT_EQ(e.relay.head, nullptr);
    const std::array<uint32_t, 3> bobVideo = {bob, 2, 202}; // bob's queued video
    ASSERT_EQ(n.me.sendDrops.size(), 1u);
    EXPECT_EQ(n.me.sendDrops[0], bobVideo);
    // Both multicasts are freed exactly once, audio before video.
    EXPECT_EQ(n.freed, (std::vector<uint32_t>{201, 202}));
    char line[64];
    snprintf(line, sizeof(line), "CQVClassLive::HelperClose, uPrivID=%u", priv);
    EXPECT_NE(capture.Text().find(line), std::string::npos) << capture.Text();
    // What outlives a close: Delay, the settings, RelayBits, MaxPart, the
    // window and the media parameters, each as it was.
    EXPECT_EQ(e.delay, 800u);
    EXPECT_EQ(n.Word(n.ObjectOf(priv)), 40u);
    EXPECT_EQ(e.relayBits, 8u);
    EXPECT_EQ(e.maxPart, 4u);
    const uint32_t kept[][2] = {{e.delay, before.delay},         {e.cameraNo, before.cameraNo},
                                {e.outRotate, before.outRotate}, {e.outMirror, before.outMirror},
                                {e.micNo, before.micNo},         {e.speakerNo, before.speakerNo},
                                {e.relayBits, before.relayBits}, {e.maxPart, before.maxPart},
                                {e.wndPosX, before.wndPosX},     {e.wndPosY, before.wndPosY},
                                {e.wndSizeX, before.wndSizeX},   {e.wndSizeY, before.wndSizeY},
                                {e.flag, before.flag},           {e.object, before.object},
                                {e.group, before.group},         {e.reqTimeout, before.reqTimeout}};
    for (const auto& k : kept)
        EXPECT_EQ(k[0], k[1]);
    // Checks the saved values themselves. Without this, settings that were not taken in the first
    // place would still count as kept.
    EXPECT_EQ(before.cameraNo, 1u);
    EXPECT_EQ(before.outRotate, 1u); // quarter turns
    EXPECT_EQ(before.outMirror, 1u);
    EXPECT_EQ(before.micNo, 3u);
    EXPECT_EQ(before.speakerNo, 4u);
    EXPECT_EQ(before.wndSizeY, 48u);
    EXPECT_EQ(e.wndHandle, 5u);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(e.mediaParam[i], before.mediaParam[i]) << i;
    EXPECT_EQ(e.mediaParam[0], 2u);
}

TEST(CQVClassLive, FrameStatisticsEachSecondForThePeersServed)
{
    for (uint32_t textMode : {1u, 0u}) {
        LiveNode n(textMode);
        const uint32_t priv = n.AddLive(QV_LIVEF_FRMSTAT);
        // The name holds brackets on purpose. They delimit fields in the text form, so they must
        // come out as &A and &B there, while the record carries the name unchanged.
        const uint32_t bob = n.Member("b(o)b");
        n.Member("carol");
        ASSERT_EQ(n.Req(priv, QV_LREQ_OPEN, kViewerAudio), 0);
        n.RunDisp();
        n.live->ForceRunning(priv, 0, 0);
        // A send relation with bob only (carol sends to us).
        Live::PeerCtl* b = n.live->PeerRecord(priv, bob);
        Live::PeerCtl* c = n.live->PeerRecord(priv, n.Peer("carol"));
        ASSERT_TRUE(b && c);
        Live::Entry& e = n.E(priv);
        // Relation, counters and list links are set by hand because no peer has been granted
        // parts. carol is put in front of bob, so the walk has to pass over a receive relation and
        // go on to the next record.
        b->relation = Live::kRelSend;
        b->total = 5;
        b->drop = 1;
        c->relation = Live::kRelRecv;
        qvListAppend(&e.relation, &c->linkRelation);
        qvListAppend(&e.relation, &b->linkRelation);
        // The event is there right after the timer call, without a run of the deferred work.
        n.live->OnTimer(1);
        ASSERT_EQ(n.events.size(), 1u);
        EXPECT_EQ(n.events[0].method, QV_LEV_FRMSTAT);
        if (textMode) {
            EXPECT_EQ(n.events[0].text, "(Peer){b&Ao&Bb}(Total){5}(Drop){1}");
        } else {
            ASSERT_EQ(n.events[0].data.size(), sizeof(QVLiveFrmStat));
            QVLiveFrmStat s;
            memcpy(&s, n.events[0].data.data(), sizeof(s));
            EXPECT_STREQ(s.peer, "b(o)b");
            EXPECT_EQ(s.total, 5u);
            EXPECT_EQ(s.drop, 1u);
        }
    }
}

TEST(CQVClassLive, BufferGrowsInStepsUpToOneMebibyte)
{
    LiveNode n;
    const uint32_t priv = n.AddLive();
    n.Member("bob");
    ASSERT_EQ(n.Req(priv, QV_LREQ_OPEN, kViewerAudio), 0);
    // The message has 24 + 1100000 bytes and exceeds 1 MiB, so it does not fit however often it is
    // sent again.
    const std::vector<uint8_t> big = QVLiveCmd(0, 0, 0, kNone, 0, std::vector<uint8_t>(1100000));
    const uint32_t sizes[] = {512, 768, 1024, 1024};
    for (uint32_t kib : sizes) {
        // Each arrival that is too large adds 256 KiB to the buffer, from the initial 256 up to
        // 1024. The fourth one finds the limit reached and changes nothing.
        n.Recv(priv, "bob", 0, 1, big);
        EXPECT_EQ(n.live->BufSize(), kib * 1024);
    }
    // A message that fits now is read.
    n.Recv(priv, "bob", 0, 1, QVLiveCmd(0, 0, 0, kNone, 0, std::vector<uint8_t>(600000)));
    ASSERT_NE(n.live->PeerRecord(priv, n.Peer("bob")), nullptr);
    EXPECT_EQ(n.live->PeerRecord(priv, n.Peer("bob"))->work, CQVClassLive::kWorkSendInit);
}

// ---- peer messages ----

// A viewer in state 2 with bob's record.
struct Viewer {
    LiveNode n;
    uint32_t priv = 0;
    uint32_t bob = 0;
    // The default flag lets a video viewer open without a window, so the peer tests work for audio
    // and video alike.
    explicit Viewer(uint32_t media = 0, uint32_t flag = QV_LIVEF_NOPLAY)
    {
        // The order matters: bob has to be in the near window before the deferred open runs,
        // because that step builds the peer records from the window.
        priv = n.AddLive(flag);
        bob = n.Member("bob");
        EXPECT_EQ(n.Req(priv, QV_LREQ_OPEN, OpenText(0, media, "").c_str()), 0);
        n.RunDisp();
        n.sent.clear(); // the init set asked of bob
    }
    // Looks the record up anew at each call and gives a null pointer if there is none.
    Live::PeerCtl* Bob() { return n.live->PeerRecord(priv, bob); }
};

TEST(CQVClassLive, CommandsByteForByte)
{
    Viewer v(1);
    Live::Entry& e = v.n.E(v.priv);
    // Without an init set: the 12-byte init payload, Media 0xFFFF.
    ASSERT_EQ(v.n.live->SendCmd(v.priv, Live::kCmdInit, 0, v.bob, 1), 1);
    ASSERT_EQ(v.n.sent.size(), 1u);
    // Read from the front: command 1, LoadFree 16, cookie 0, eight parts not held, no mask and
    // length 12. The payload is the media word 0xFFFF followed by ten zero bytes.
    const std::vector<uint8_t> none = {0,    1,    0,   16,  0, 0, 0, 0, 255, 255, 255, 255,
                                       255,  255,  255, 255, 0, 0, 0, 0, 0,   0,   0,   12,
                                       0xFF, 0xFF, 0,   0,   0, 0, 0, 0, 0,   0,   0,   0};
    EXPECT_EQ(v.n.sent[0].data, none);
    EXPECT_EQ(v.n.sent[0].secondId, 1u);
    EXPECT_EQ(v.n.sent[0].method, 0u);
    EXPECT_EQ(v.n.sent[0].prio, 0u);
    EXPECT_EQ(v.n.me.mcasts.at(v.n.sent[0].mcast).timeout, 5u);
    EXPECT_EQ(v.n.To(v.n.sent[0]), v.bob);
    EXPECT_EQ(v.n.me.mcasts.at(v.n.sent[0].mcast).owner, v.n.ObjectOf(v.priv));
    EXPECT_TRUE(v.n.freed.empty()); // the node frees it when finished
    // A report that names a peer is answered with 0; the one with peer 0, which speaks for the
    // whole multicast, is answered with 1.
    EXPECT_EQ(v.n.live->OnMCast(v.priv, 0, nullptr, v.n.sent[0].mcast, v.bob), 0);
    EXPECT_EQ(v.n.live->OnMCast(v.priv, 0, nullptr, v.n.sent[0].mcast, 0), 1);
    // Commands 2 to 6 and 8 wait for the running state.
    EXPECT_EQ(v.n.live->SendCmd(v.priv, Live::kCmdStatus, 0, v.bob, 0), 1);
    // The call before returned 1 although nothing was sent. A result of 1 therefore means "no
    // failure" and does not prove that a message left.
    EXPECT_EQ(v.n.sent.size(), 1u);

    v.n.live->ForceRunning(v.priv, 0, 0);
    e.initValid = 1;
    // Every byte of these numbers differs from its neighbours, so a swapped byte order or a
    // shifted field shows up in the comparison.
    e.cookie = 0x01020304;
    e.partState[0] = 0;
    e.partState[7] = 3;
    e.relayBits = 300;
    e.media = 0;
    e.cacheSize = 0x12345;
    e.delay = 0x0A0B0C0D;
    e.frmTotal = 0x11223344;
    e.mediaParam[0] = 2;
    e.mediaParam[1] = 0;
    e.mediaParam[2] = 99; // not carried for audio
    // The common start of the messages that follow, with LoadFree 300 as 01 2C. It has 23 bytes:
    // the lowest byte of the payload length is missing and each case appends its own.
    const std::vector<uint8_t> head = {0,   1,   0x01, 0x2C, 1, 2, 3, 4, 0, 255, 255, 255,
                                       255, 255, 255,  3,    0, 0, 0, 0, 0, 0,   0};
    // Builds the expected init message from the head, the length byte, the 12 fixed payload bytes
    // and the media parameters. CacheSize is sent in 16 bits, so 0x12345 arrives as 23 45. Byte 25
    // is the lower half of the media word and is filled in last.
    auto expect = [&](std::vector<uint8_t> tail, uint32_t len) {
        std::vector<uint8_t> m = head;
        m.push_back(static_cast<uint8_t>(len));
        m.insert(m.end(), {0, 0, 0x23, 0x45, 0x0A, 0x0B, 0x0C, 0x0D, 0x11, 0x22, 0x33, 0x44});
        m[25] = static_cast<uint8_t>(e.media);
        m.insert(m.end(), tail.begin(), tail.end());
        return m;
    };
    struct Case {
        uint32_t media, longForm, length;
        std::vector<uint8_t> tail;
    };
    // The long form adds one more parameter byte and 19 zero bytes. For video that is 12 + 4 + 1 +
    // 19 = 36, for a file 12 + 8 + 1 + 19 = 40. Audio has no long form of its own and stays at 16.
    std::vector<uint8_t> z19(19, 0);
    std::vector<uint8_t> videoLong = {1, 31, 0x01, 0x90, 3};
    videoLong.insert(videoLong.end(), z19.begin(), z19.end());
    std::vector<uint8_t> fileLong = {1, 2, 3, 4, 5, 6, 0x03, 0xE8, 9};
    fileLong.insert(fileLong.end(), z19.begin(), z19.end());
    const Case cases[] = {
        {0, 0, 16, {2, 0, 0, 0}},
        {0, 1, 16, {2, 0, 0, 0}},
        {1, 0, 16, {1, 31, 0x01, 0x90}},
        {1, 1, 36, videoLong},
        {2, 0, 20, {1, 2, 3, 4, 5, 6, 0x03, 0xE8}},
        {2, 1, 40, fileLong},
    };
    for (const Case& c : cases) {
        e.media = c.media;
        if (c.media == 1) {
            // The third value, 400, travels in two bytes as 01 90, and the fourth appears in the
            // long form alone. Audio needs no values here because it runs first, on those set
            // further up.
            const uint32_t p[8] = {1, 31, 400, 3, 0, 0, 0, 0};
            memcpy(e.mediaParam, p, sizeof(p));
        } else if (c.media == 2) {
            const uint32_t p[8] = {1, 2, 3, 4, 5, 6, 1000, 9};
            memcpy(e.mediaParam, p, sizeof(p));
        }
        v.n.sent.clear();
        ASSERT_EQ(v.n.live->SendCmd(v.priv, Live::kCmdInit, 0, v.bob, c.longForm), 1);
        ASSERT_EQ(v.n.sent.size(), 1u);
        EXPECT_EQ(v.n.sent[0].data, expect(c.tail, c.length)) << c.media << "/" << c.longForm;
        EXPECT_EQ(v.n.sent[0].data.size(), 24 + c.length);
    }
    // No init form for another media: nothing is sent.
    e.media = 3;
    v.n.sent.clear();
    EXPECT_EQ(v.n.live->SendCmd(v.priv, Live::kCmdInit, 0, v.bob, 0), 1);
    EXPECT_TRUE(v.n.sent.empty());

    // A part request with its mask; then a loss report with second id 0.
    ASSERT_EQ(v.n.live->SendCmd(v.priv, Live::kCmdPartReq, 0xF0, v.bob, 0), 1);
    // The mask is a 32-bit number, so its low byte is at offset 19. The final 0 completes the
    // length: this command has no payload.
    std::vector<uint8_t> req = head;
    req[1] = 2;
    req[19] = 0xF0;
    req.push_back(0);
    EXPECT_EQ(v.n.sent.back().data, req);
    EXPECT_EQ(v.n.sent.back().secondId, 1u);
    // Every other command is the header alone, with its part mask.
    const uint32_t bare[][2] = {{Live::kCmdInitQuery, 0}, {Live::kCmdPartReply, 0x0C},
                                {Live::kCmdRelease, 0},   {Live::kCmdStatusQuery, 0},
                                {Live::kCmdStatus, 0},    {Live::kCmdMediaEnd, 0},
                                {Live::kCmdPartReply, 0}};
    for (const auto& c : bare) {
        ASSERT_EQ(v.n.live->SendCmd(v.priv, c[0], c[1], v.bob, 0), 1);
        std::vector<uint8_t> m = head;
        m[1] = static_cast<uint8_t>(c[0]);
        m[19] = static_cast<uint8_t>(c[1]);
        m.push_back(0);
        EXPECT_EQ(v.n.sent.back().data, m) << c[0];
        EXPECT_EQ(v.n.sent.back().secondId, 1u);
        EXPECT_EQ(v.n.sent.back().method, 0u);
    }
    // The second number uses its highest byte, so that all four bytes are checked. The payload is
    // the count 2 and two numbers, 4 + 2 * 4 = 12 bytes.
    const uint32_t lost[] = {7, 0x01000002};
    ASSERT_EQ(v.n.live->SendLoss(v.priv, v.bob, lost, 2), 1);
    std::vector<uint8_t> loss = head;
    loss[1] = 7;
    loss.push_back(12);
    loss.insert(loss.end(), {0, 0, 0, 2, 0, 0, 0, 7, 1, 0, 0, 2});
    EXPECT_EQ(v.n.sent.back().data, loss);
    EXPECT_EQ(v.n.sent.back().secondId, 0u);
    EXPECT_EQ(v.n.live->SendCmd(v.priv, Live::kCmdLoss, 0, v.bob, 0), 1); // only as a report
    EXPECT_EQ(v.n.live->SendCmd(v.priv, 9, 0, v.bob, 0), 1);
    // Still the loss report from before: neither the plain loss command nor the unknown command 9
    // was sent, though both calls returned 1.
    EXPECT_EQ(v.n.sent.back().data, loss);

    // A failed send frees its multicast at once.
    const size_t mcasts = v.n.me.mcasts.size(), freed = v.n.freed.size();
    v.n.me.sendFail = 1;
    EXPECT_EQ(v.n.live->SendCmd(v.priv, Live::kCmdStatus, 0, v.bob, 0), 0);
    EXPECT_EQ(v.n.freed.size(), freed + 1);
    EXPECT_EQ(v.n.me.mcasts.size(), mcasts);
    // The other way to fail: no multicast can be made in the first place, and the call reports 0
    // again.
    v.n.me.mcastFail = 1;
    EXPECT_EQ(v.n.live->SendCmd(v.priv, Live::kCmdStatus, 0, v.bob, 0), 0);
}

TEST(CQVClassLive, LoadFreeCountsTheGrantedPartBits)
{
    Viewer v;
    // A status command is sent in the running state alone, so without this there would be no
    // message to read LoadFree from.
    v.n.live->ForceRunning(v.priv, 0, 0);
    v.n.Member("carol");
    // carol joined after the deferred open had built the records, so hers has to be added by hand.
    Live::PeerCtl* carol = v.n.live->PeerRecordAdd(v.priv, v.n.Peer("carol"));
    ASSERT_NE(carol, nullptr);
    v.Bob()->relation = Live::kRelSend;
    v.Bob()->sendMask = 0x0F;
    carol->relation = Live::kRelSend;
    carol->sendMask = 0xFF;
    ASSERT_EQ(v.n.live->SendCmd(v.priv, Live::kCmdStatus, 0, v.bob, 0), 1);
    EXPECT_EQ(v.n.sent.back().data[3], 4); // 16 - 12
    carol->sendMask = 0xFF;
    // Now both peers hold eight parts: 16 - (8 + 8) leaves 0.
    v.Bob()->sendMask = 0xFF;
    ASSERT_EQ(v.n.live->SendCmd(v.priv, Live::kCmdStatus, 0, v.bob, 0), 1);
    EXPECT_EQ(v.n.sent.back().data[3], 0); // never below 0
}

// Every field of a record, for "nothing changed".
std::vector<uint32_t> Fields(const Live::PeerCtl& r)
{
    // Lists the plain values one by one because the record also contains links and the pointer to
    // the loss list. The numbers in that list are not compared, just their count.
    std::vector<uint32_t> f = {r.work,     r.relation,    r.wait,      r.sendState, r.peer,
                               r.loadFree, r.loadFreeMax, r.cookie,    r.sendMask,  r.recvMask,
                               r.recvTime, r.sendTime,    r.lossCount, r.syncTime,  r.longInit};
    f.insert(f.end(), r.partState, r.partState + 8);
    return f;
}

TEST(CQVClassLive, MalformedCommandsChangeNothing)
{
    Viewer v;
    Live::PeerCtl* bob = v.Bob();
    ASSERT_NE(bob, nullptr);
    const std::vector<uint32_t> before = Fields(*bob);
    // The header values all differ from those of the new record. If a malformed message were
    // stored even in part, the comparison would notice.
    std::vector<uint8_t> m = QVLiveCmd(0, 5, 9, {0, 1, 2, 3, 4, 5, 6, 7}, 0);
    m.push_back(0); // one byte more than its length says
    v.n.Recv(v.priv, "bob", 0, 0, m);
    m.resize(23); // shorter than the header
    v.n.Recv(v.priv, "bob", 0, 0, m);
    std::vector<uint8_t> init =
        QVLiveCmd(1, 5, 9, kNone, 0, {0, 0, 0, 50, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0});
    // The payload has 16 bytes. Lengths of 15 and 17 are both refused, so the stated length must
    // be exact and not merely within the message.
    init[23] = 15; // length one below the payload
    v.n.Recv(v.priv, "bob", 0, 0, init);
    init[23] = 17;
    v.n.Recv(v.priv, "bob", 0, 0, init);
    v.n.Recv(v.priv, "bob", 0, 0, QVLiveCmd(9, 5, 9, kNone, 0)); // unknown command
    EXPECT_EQ(Fields(*bob), before);
    EXPECT_EQ(v.n.E(v.priv).media, 0u);
    EXPECT_TRUE(v.n.disp.empty());

    // A closed object reads nothing.
    LiveNode n;
    const uint32_t priv = n.AddLive();
    n.Member("bob");
    n.Recv(priv, "bob", 0, 0, QVLiveCmd(0, 5, 9, kNone, 0));
    EXPECT_EQ(n.live->PeerRecord(priv, n.Peer("bob")), nullptr);
}

TEST(CQVClassLive, CommandsComeOnlyFromTheNearWindow)
{
    Viewer v;
    // Makes the peer known to the node without putting it into the room, so it has an id and a
    // name but no right to send commands.
    v.n.Peer("mallory");
    QVDebugCapture capture;
    v.n.Recv(v.priv, "mallory", 0, 1, QVLiveCmd(0, 5, 9, kNone, 0));
    EXPECT_EQ(v.n.live->PeerRecord(v.priv, v.n.Peer("mallory")), nullptr);
    EXPECT_TRUE(v.n.disp.empty());
    char line[160];
    snprintf(line, sizeof(line),
             "CQVClassLive: RecvCmd search peer no found, uPrivID=%u, uPeer=%u, szPeer=mallory, "
             "Cmd=0",
             v.priv, v.n.Peer("mallory"));
    EXPECT_NE(capture.Text().find(line), std::string::npos) << capture.Text();

    // A peer that came into the near window after the records were made
    // gets one on its first command.
    const uint32_t carol = v.n.Member("carol");
    v.n.Recv(v.priv, "carol", 0, 1, QVLiveCmd(0, 5, 9, kNone, 0));
    ASSERT_NE(v.n.live->PeerRecord(v.priv, carol), nullptr);
    EXPECT_EQ(v.n.live->PeerRecord(v.priv, carol)->work, Live::kWorkSendInit);
    // The single pending bit shows that the command was filed on the new record and left for the
    // deferred step.
    EXPECT_EQ(v.n.disp[v.n.ObjectOf(v.priv)], Live::kDispPeerWork);

    // A member of the group beyond the 16 nearest is dropped with the line,
    // as is one that is no near peer at all.
    for (int i = 0; i < 14; i++)
        v.n.Member("near" + std::to_string(i));
    const uint32_t far = v.n.Member("far");            // the 17th near peer
    const uint32_t aside = v.n.Member("aside", false); // a member, not near
    // carol's command left a pending entry. It has to go, or the check for an empty map at the end
    // would fail for a reason of its own.
    v.n.disp.clear();
    for (const char* who : {"far", "aside"}) {
        v.n.Recv(v.priv, who, 0, 1, QVLiveCmd(5, 0, 9, kNone, 0));
        snprintf(line, sizeof(line),
                 "CQVClassLive: RecvCmd search peer no found, uPrivID=%u, uPeer=%u, szPeer=%s, "
                 "Cmd=5",
                 v.priv, v.n.Peer(who), who);
        EXPECT_NE(capture.Text().find(line), std::string::npos) << who;
    }
    EXPECT_EQ(v.n.live->PeerRecord(v.priv, far), nullptr);
    EXPECT_EQ(v.n.live->PeerRecord(v.priv, aside), nullptr);
    EXPECT_TRUE(v.n.disp.empty());
}

TEST(CQVClassLive, HeaderValuesAreStoredWithTheDepthsPlusOne)
{
    Viewer v;
    Live::PeerCtl* bob = v.Bob();
    // Starts the record as released and with a known maximum, so that both the clearing of the
    // mark and the keeping of the maximum can be seen.
    bob->relation = Live::kRelReleased;
    bob->loadFreeMax = 40;
    v.n.Recv(v.priv, "bob", 0, 1,
             QVLiveCmd(0, 0, 0xAABBCCDD, {254, 255, 0, 7, 255, 255, 255, 255}, 0));
    // Expected depths after adding one: 0 gives 1 and 7 gives 8. 254 gives 255 and so counts as
    // not held, while 255 stays as it is and does not wrap around to 0.
    const uint32_t depths[8] = {255, 255, 1, 8, 255, 255, 255, 255};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(bob->partState[i], depths[i]) << i;
    EXPECT_EQ(bob->relation, 0u); // a part came to be held: no longer released
    EXPECT_EQ(bob->cookie, 0xAABBCCDDu);
    EXPECT_EQ(bob->longInit, 1u);
    EXPECT_EQ(bob->loadFreeMax, 40u);

    // Without a newly held part the mark stays, unless LoadFree is non-zero.
    const std::vector<uint8_t> same = {255, 255, 4, 4, 255, 255, 255, 255};
    bob->relation = Live::kRelReleased;
    // Parts 2 and 3 were held before and just change their depth from 1 and 8 to 5, so nothing is
    // newly held and the mark stays.
    v.n.Recv(v.priv, "bob", 0, 0, QVLiveCmd(0, 0, 1, same, 0));
    EXPECT_EQ(bob->relation, Live::kRelReleased);
    EXPECT_EQ(bob->longInit, 0u);
    v.n.Recv(v.priv, "bob", 0, 0, QVLiveCmd(0, 50, 1, same, 0));
    EXPECT_EQ(bob->relation, 0u);
    EXPECT_EQ(bob->loadFree, 50u);
    // The maximum follows the larger value: the earlier LoadFree of 0 left it at 40, and 50 raises
    // it.
    EXPECT_EQ(bob->loadFreeMax, 50u);
}

TEST(CQVClassLive, InitSetsAreTakenIntoWorkFlags)
{
    const std::vector<uint8_t> noSet = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Read as media 1, CacheSize 60, Delay 0x07D0 = 2000, total 0, then Code 2, Mode 3 and Rate
    // 0x0190 = 400.
    const std::vector<uint8_t> video = {0, 1, 0, 60, 0, 0, 0x07, 0xD0,
                                        0, 0, 0, 0,  2, 3, 0x01, 0x90};
    // A peer without an init set: the next one is asked, unless a set of
    // this peer is being taken.
    {
        Viewer v;
        // Moves the clock away from 0, so that the time of the query can be recognised in
        // initTime.
        v.n.live->OnTimer(12);
        v.n.Recv(v.priv, "bob", 0, 1, QVLiveCmd(1, 0, 0, kNone, 0, noSet));
        EXPECT_EQ(v.Bob()->work, Live::kWorkInitInvalid);
        EXPECT_EQ(v.n.E(v.priv).initTime, 12u);
        v.Bob()->work = Live::kWorkInitAccept;
        v.n.live->OnTimer(13); // asks the first peer again
        // The timer itself may have sent a query and changed the time. The value is therefore read
        // after it, and the answer at second 14 must leave it alone.
        const uint32_t asked = v.n.E(v.priv).initTime;
        v.n.live->OnTimer(14);
        v.n.Recv(v.priv, "bob", 0, 1, QVLiveCmd(1, 0, 0, kNone, 0, noSet));
        EXPECT_EQ(v.Bob()->work, Live::kWorkInitAccept);
        EXPECT_EQ(v.n.E(v.priv).initTime, asked);
    }
    // A set: stored, to be accepted while opening.
    {
        Viewer v;
        v.n.live->OnTimer(20);
        v.n.Recv(v.priv, "bob", 0, 1, QVLiveCmd(1, 0, 77, kNone, 0, video));
        const Live::Entry& e = v.n.E(v.priv);
        EXPECT_EQ(v.Bob()->work, Live::kWorkInitAccept);
        EXPECT_EQ(e.cookie, 77u);
        EXPECT_EQ(e.media, 1u);
        EXPECT_EQ(e.cacheSize, 60u);
        EXPECT_EQ(e.delay, 2000u);
        EXPECT_EQ(e.mediaParam[0], 2u);
        EXPECT_EQ(e.mediaParam[1], 3u);
        EXPECT_EQ(e.mediaParam[2], 400u);
        EXPECT_EQ(e.initPeer, v.bob);
        EXPECT_EQ(e.initTime, 20u);
        // Running, the same set again is a switch and a new one an accept.
        v.n.live->ForceRunning(v.priv, 0, 0);
        // The deferred work does not run here, so the flag is cleared by hand; otherwise the old
        // accept flag would mix with the new one.
        v.Bob()->work = 0;
        v.n.Recv(v.priv, "bob", 0, 1, QVLiveCmd(1, 0, 77, kNone, 0, video));
        EXPECT_EQ(v.Bob()->work, Live::kWorkInitSwitch);
        v.Bob()->work = 0;
        // The cookie tells the sets apart: 77 was already known and led to a switch, while 78 is a
        // new set that has to be accepted, though the payload is the same.
        v.n.Recv(v.priv, "bob", 0, 1, QVLiveCmd(1, 0, 78, kNone, 0, video));
        EXPECT_EQ(v.Bob()->work, Live::kWorkInitAccept);
        // An object with a valid set ignores them.
        v.n.E(v.priv).initValid = 1;
        v.Bob()->work = 0;
        v.n.Recv(v.priv, "bob", 0, 1, QVLiveCmd(1, 0, 79, kNone, 0, video));
        EXPECT_EQ(v.Bob()->work, 0u);
        EXPECT_EQ(v.n.E(v.priv).cookie, 78u);
    }
    // Too few media parameters, or a payload shorter than 12 bytes.
    {
        Viewer v;
        // A file set needs 12 + 8 payload bytes and this one has 19. The audio set below has 15
        // where 16 are needed. Both are dropped before any field is stored, so the cookie stays 0.
        std::vector<uint8_t> file = {0, 2, 0, 60, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7};
        v.n.Recv(v.priv, "bob", 0, 1, QVLiveCmd(1, 0, 77, kNone, 0, file));
        std::vector<uint8_t> audio(video.begin(), video.begin() + 15);
        audio[1] = 0;
        v.n.Recv(v.priv, "bob", 0, 1, QVLiveCmd(1, 0, 77, kNone, 0, audio));
        v.n.Recv(v.priv, "bob", 0, 1, QVLiveCmd(1, 0, 77, kNone, 0, {0xFF, 0xFF}));
        EXPECT_EQ(v.Bob()->work, 0u);
        EXPECT_EQ(v.n.E(v.priv).cookie, 0u);
        // The twentieth byte completes the set. Its last two bytes, 7 and 8, form the one 16-bit
        // parameter, 0x0708; the eighth parameter comes with the long form and stays 0.
        file.push_back(8);
        v.n.Recv(v.priv, "bob", 0, 1, QVLiveCmd(1, 0, 77, kNone, 0, file));
        EXPECT_EQ(v.Bob()->work, Live::kWorkInitAccept);
        EXPECT_EQ(v.n.E(v.priv).mediaParam[6], 0x0708u);
        EXPECT_EQ(v.n.E(v.priv).mediaParam[7], 0u);
    }
}

TEST(CQVClassLive, CommandsThatNeedAnInitSet)
{
    Viewer v;
    Live::Entry& e = v.n.E(v.priv);
    // Without one they are dropped, and a part request is refused once
    // running.
    for (uint32_t cmd = 3; cmd <= 7; cmd++)
        v.n.Recv(v.priv, "bob", 0, 1, QVLiveCmd(cmd, 0, 0, kNone, 0, {0, 0, 0, 0}));
    v.n.Recv(v.priv, "bob", 0, 1, QVLiveCmd(2, 0, 0, kNone, 0x0F));
    EXPECT_EQ(v.Bob()->work, 0u);
    EXPECT_TRUE(v.n.sent.empty()); // not running: nothing to refuse with
    v.n.live->ForceRunning(v.priv, 0, 0);
    v.n.Recv(v.priv, "bob", 0, 1, QVLiveCmd(2, 0, 0, kNone, 0x0F));
    ASSERT_EQ(v.n.sent.size(), 1u);
    // The refusal is command 3 with an empty mask. It is sent straight from the receive path,
    // which is why the record shows no work.
    EXPECT_EQ(v.n.sent[0].data, QVLiveCmd(3, 16, 0, kNone, 0));
    EXPECT_EQ(v.Bob()->work, 0u);
    v.n.me.sendFail = 1;
    v.n.Recv(v.priv, "bob", 0, 1, QVLiveCmd(2, 0, 0, kNone, 0x0F));
    // When the refusal cannot be sent it is remembered as waiting, so that it can be tried again.
    // The bench clears sendFail after one failure, as the next check confirms.
    EXPECT_EQ(v.Bob()->wait, Live::kWaitCmd3);
    EXPECT_EQ(v.n.me.sendFail, 0);

    // With one, each becomes its work flag.
    e.initValid = 1;
    // Command 3 is judged against these bits: mask 0x0F lies within them and counts as granted,
    // while 0xF0 has none of them and counts as refused.
    v.Bob()->recvMask = 0x0F;
    struct Case {
        uint32_t cmd, mask, work;
    } cases[] = {{2, 0xF0, Live::kWorkPartReq},  {3, 0x0F, Live::kWorkGranted},
                 {3, 0xF0, Live::kWorkRefused},  {4, 0, Live::kWorkReleased},
                 {5, 0, Live::kWorkStatusQuery}, {6, 0, Live::kWorkStatus},
                 {0, 0, Live::kWorkSendInit}};
    for (const Case& c : cases) {
        // The flags add up in the record, so each case starts from 0 to see its own alone.
        v.Bob()->work = 0;
        v.n.Recv(v.priv, "bob", 0, 1, QVLiveCmd(c.cmd, 0, 0, kNone, c.mask));
        EXPECT_EQ(v.Bob()->work, c.work) << c.cmd;
    }
    // Media end: both streams ended, no work.
    v.Bob()->work = 0;
    v.n.Recv(v.priv, "bob", 0, 1, QVLiveCmd(8, 0, 0, kNone, 0));
    EXPECT_EQ(e.endMask, 3u);
    EXPECT_EQ(v.Bob()->work, 0u);
}

TEST(CQVClassLive, LossReportsAreBoundByTheirLength)
{
    Viewer v;
    // Loss reports are dropped without a valid init set; without this line the checks would pass
    // for the wrong reason.
    v.n.E(v.priv).initValid = 1;
    // The count is given apart from the numbers so that the two can disagree. The length in the
    // header still fits the payload, which leaves the count as the one thing that is wrong.
    auto report = [](uint32_t count, std::vector<uint32_t> numbers) {
        std::vector<uint8_t> p = {uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8),
                                  uint8_t(count)};
        for (uint32_t f : numbers)
            p.insert(p.end(), {uint8_t(f >> 24), uint8_t(f >> 16), uint8_t(f >> 8), uint8_t(f)});
        return QVLiveCmd(7, 0, 0, kNone, 0, p);
    };
    Live::PeerCtl* bob = v.Bob();
    v.n.Recv(v.priv, "bob", 0, 0, report(3, {10, 11})); // count past the message
    // In 32 bits 4 + 4 * 0xFFFFFFFF comes to 0, which would fit into a message of any size. The
    // count must therefore be checked in a way that does not overflow.
    v.n.Recv(v.priv, "bob", 0, 0, report(0xFFFFFFFF, {10}));
    v.n.Recv(v.priv, "bob", 0, 0, report(0, {})); // shorter than 8
    EXPECT_EQ(bob->work, 0u);
    EXPECT_EQ(bob->lossCount, 0u);
    v.n.Recv(v.priv, "bob", 0, 0, report(2, {10, 11, 12})); // extra numbers unread
    EXPECT_EQ(bob->work, Live::kWorkLoss);
    ASSERT_EQ(bob->lossCount, 2u);
    EXPECT_EQ(bob->lossCap, 16u);
    // 11 is already on the list and is not added again, so two new numbers raise the count from 2
    // to 3.
    v.n.Recv(v.priv, "bob", 0, 0, report(2, {11, 13}));
    EXPECT_EQ(std::vector<uint32_t>(bob->lossList, bob->lossList + bob->lossCount),
              (std::vector<uint32_t>{10, 11, 13}));
    // More than 256 numbers: the first 256 are taken.
    std::vector<uint32_t> many;
    for (uint32_t i = 0; i < 300; i++)
        many.push_back(1000 + i);
    v.n.Recv(v.priv, "bob", 0, 0, report(300, many));
    // The three earlier numbers stay and 256 are added. The last one taken is 1000 + 255 = 1255,
    // and the list grows in steps of 16 entries.
    EXPECT_EQ(bob->lossCount, 3u + 256);
    EXPECT_EQ(bob->lossList[bob->lossCount - 1], 1255u);
    EXPECT_EQ(bob->lossCap % 16, 0u);
}

TEST(CQVClassLive, FramesAreCheckedAgainstTheSenderAndItsParts)
{
    Viewer v;
    // With a clock error noted for bob and the last sync at second 50, the first frame accepted at
    // second 100 must lead to a new sync.
    v.n.me.offsetError[v.bob] = 5;
    v.n.live->OnTimer(100);
    v.n.live->ForceRunning(v.priv, 301, 302);
    Live::PeerCtl* bob = v.Bob();
    bob->syncTime = 50;
    // A stranger's frame is answered with a release.
    const uint32_t eve = v.n.Peer("eve");
    v.n.Recv(v.priv, "eve", 1, 1, QVLiveFrame(13, 1, 2, 4));
    ASSERT_EQ(v.n.sent.size(), 1u);
    EXPECT_EQ(v.n.To(v.n.sent[0]), eve);
    EXPECT_EQ(v.n.sent[0].data, QVLiveCmd(4, 16, 0, kNone, 0));
    // So is a near member's while it has none: frames make no records.
    const uint32_t carol = v.n.Member("carol");
    v.n.Recv(v.priv, "carol", 1, 1, QVLiveFrame(13, 1, 2, 4));
    ASSERT_EQ(v.n.sent.size(), 2u);
    EXPECT_EQ(v.n.To(v.n.sent[1]), carol);
    EXPECT_EQ(v.n.sent[1].data, QVLiveCmd(4, 16, 0, kNone, 0));
    EXPECT_EQ(v.n.live->PeerRecord(v.priv, carol), nullptr);
    v.n.sent.clear();
    // Frame 13 is part bit 5: dropped outside the receive mask, taken
    // resent whatever the mask.
    bob->recvMask = 0x0F;
    // 13 modulo 8 is 5, so the frame needs bit 0x20, which 0x0F lacks. A dropped frame neither
    // counts as a sign of life nor starts a sync.
    v.n.Recv(v.priv, "bob", 1, 1, QVLiveFrame(13, 1, 2, 4));
    EXPECT_EQ(bob->recvTime, 0u);
    EXPECT_TRUE(v.n.syncs.empty());
    v.n.Recv(v.priv, "bob", 1, 17, QVLiveFrame(13, 1, 2, 4));
    EXPECT_EQ(bob->recvTime, 0u); // a resend is no sign of the live stream
    EXPECT_EQ(v.n.syncs, std::vector<uint32_t>{v.bob});
    EXPECT_EQ(bob->syncTime, 100u);
    // Bit 5 alone now admits the same frame as part of the live stream, and this time recvTime is
    // set.
    bob->recvMask = 0x20;
    v.n.live->OnTimer(110);
    v.n.Recv(v.priv, "bob", 1, 0, QVLiveFrame(13, 1, 2, 4));
    EXPECT_EQ(bob->recvTime, 110u);
    EXPECT_EQ(v.n.syncs.size(), 1u); // synced 10 s ago
    // Malformed frames: a length off by one, no info bytes.
    bob->recvTime = 0;
    std::vector<uint8_t> f = QVLiveFrame(13, 1, 2, 4);
    f.push_back(0);
    v.n.Recv(v.priv, "bob", 1, 0, f);
    v.n.Recv(v.priv, "bob", 1, 0, std::vector<uint8_t>(f.begin(), f.begin() + 15));
    // The length word says 4 and four bytes do follow, so the length is right; the frame is
    // refused because it cannot hold the 8 info bytes.
    std::vector<uint8_t> bare = QVLiveFrame(13, 1, 2, 0);
    bare.resize(20);
    bare[15] = 4;
    v.n.Recv(v.priv, "bob", 1, 0, bare);
    EXPECT_EQ(bob->recvTime, 0u);
    // A source takes no frames.
    v.n.E(v.priv).source = 1;
    v.n.Recv(v.priv, "bob", 1, 0, QVLiveFrame(13, 1, 2, 4));
    EXPECT_EQ(bob->recvTime, 0u);
}

TEST(CQVClassLive, SourceActionsStartAndStopTheBroadcast)
{
    LiveNode n;
    const uint32_t priv = n.AddLive();
    const uint32_t bob = n.Member("bob");
    ASSERT_EQ(n.Req(priv, QV_LREQ_OPEN, OpenText(1, 0, "(Code){0}(Mode){0}").c_str()), 0);
    n.RunDisp();
    EXPECT_EQ(n.E(priv).state, 2u); // no audio module: the media open fails
    n.live->ForceRunning(priv, 0, 0);
    ASSERT_EQ(n.Req(priv, QV_LREQ_CTRL, "(Action){1}(Param){0}"), 0);
    n.RunDisp();
    const Live::Entry& e = n.E(priv);
    EXPECT_EQ(e.play, 1u);
    EXPECT_EQ(e.initValid, 1u);
    ASSERT_EQ(n.sent.size(), 1u);
    // A started source reports depth 0 for all eight parts, since it holds everything itself. It
    // asks each known peer for its status, and here that is bob alone.
    EXPECT_EQ(n.sent[0].data, QVLiveCmd(5, 16, 0, std::vector<uint8_t>(8, 0), 0));
    // A peer that comes now is asked for its status at once; a failure
    // waits for the retry.
    n.me.sendFail = 1;
    const uint32_t carol = n.Member("carol");
    // Notification 2 with 1 at the end announces the new peer. Her record is made during the call
    // and the status query is tried at once.
    n.live->OnNotify(priv, 2, carol, 1);
    ASSERT_NE(n.live->PeerRecord(priv, carol), nullptr);
    EXPECT_EQ(n.live->PeerRecord(priv, carol)->wait, Live::kWaitCmd5);
    EXPECT_EQ(n.me.sendFail, 0);
    ASSERT_EQ(n.Req(priv, QV_LREQ_CTRL, "(Action){0}(Param){0}"), 0);
    n.RunDisp();
    EXPECT_EQ(e.play, 0u);
    EXPECT_EQ(e.initValid, 0u);
    // After the stop the parts read 255 again, and the peers get a status message, so they can
    // tell that nothing is to be had here any more. carol, who came last, is served last.
    EXPECT_EQ(n.sent.back().data, QVLiveCmd(6, 16, 0, kNone, 0));
    EXPECT_EQ(n.To(n.sent.back()), carol);
    // The status query still waits for its retry.
    EXPECT_EQ(n.live->PeerRecord(priv, carol)->wait, Live::kWaitCmd5);
    (void)bob;
}

// Peers that sync an object which was never opened get records too; the
// object's deletion frees them (the leak check of the sanitizer build
// watches the rest).
TEST(CQVClassLive, RecordsOfAnObjectNeverOpenedGoWithIt)
{
    LiveNode n;
    const uint32_t priv = n.AddLive();
    const uint32_t bob = n.Member("bob");
    // The notification makes a record although the object is still closed, so the clean-up cannot
    // be left to the close alone.
    n.live->OnNotify(priv, 2, bob, 1);
    ASSERT_NE(n.live->PeerRecord(priv, bob), nullptr);
    EXPECT_EQ(n.E(priv).state, Live::kAdded);
    // The record goes with the object: the sanitizer build's leak check
    // fails the case when it stays allocated.
    n.live->OnDelete(priv);
    const uint32_t again = n.AddLive();
    // The freed entry has to be handed out again, or the next check would look at an entry that
    // had no peers in the first place.
    ASSERT_EQ(again, priv);
    EXPECT_EQ(n.E(again).peers.head, nullptr);
}

} // namespace
