// The Live class's frame cache (CQVLiveCache) on its own, and on the media
// class bench with the class around it: play-out, loss reports and resends,
// the loss-driven release, capture and forwarding with the key-frame
// start, and a broadcast over lossy links. Every clock is driven by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CQVClassLive.h"
#include "CQVLiveCache.h"
#include "QVMediaBench.h"
#include "qvBigEndian.h"

namespace {

using Live = CQVClassLive;
using Cache = CQVLiveCache;
using qvbe::GetU32;
using qvbe::PutU32;

// A frame message: header, info bytes (key, Code, Mode, rotation, capture
// stamp) and four data bytes, the first the frame's own number.
std::vector<uint8_t> Frame(uint32_t frmNo, uint32_t stamp, uint32_t cookie, uint8_t key = 0,
                           uint8_t code = 1, uint32_t capStamp = 0)
{
    std::vector<uint8_t> m(16 + 8 + 4, 0);
    PutU32(m.data(), frmNo);
    PutU32(m.data() + 4, stamp);
    PutU32(m.data() + 8, cookie);
    PutU32(m.data() + 12, 12);
    m[16] = key;
    m[17] = code;
    PutU32(m.data() + 20, capStamp);
    m[24] = uint8_t(frmNo);
    return m;
}

int Add(Cache& c, uint32_t f, uint32_t stamp, uint32_t cookie, uint32_t current, uint32_t kind = 1,
        uint8_t key = 0)
{
    const std::vector<uint8_t> m = Frame(f, stamp, cookie, key);
    return c.Add(m.data(), static_cast<uint32_t>(m.size()), kind, current);
}

bool Cached(const Cache& c, uint32_t cookie, uint32_t f)
{
    Cache::Frm* item = nullptr;
    return c.Find(cookie, f, &item) == 1 && item && item->frmNo == f;
}

// The frames PlayDue gives at now, each played.
std::vector<uint32_t> Play(Cache& c, uint32_t now, uint32_t delay)
{
    std::vector<uint32_t> out;
    while (const Cache::Frm* f = c.PlayDue(now, delay)) {
        out.push_back(f->frmNo);
        c.PlayDone(f);
    }
    return out;
}

// ---- the cache alone ----

TEST(CQVLiveCache, RingCapacities)
{
    struct Case {
        uint32_t cacheSize;
        bool source;
        uint32_t capacity; // 0: the open fails
    } cases[] = {
        {10, false, 60},     {100, false, 140},     {20, false, 60},
        {21, false, 61},     {10, true, 25},        {51, true, 66},
        {0, false, 0},       {0, true, 0},          {0xFFFF, false, 0xFFFF + 40},
        {0x10000, false, 0}, {0xFFFFFFFF, true, 0},
    };
    for (const Case& c : cases) {
        Cache cache;
        EXPECT_EQ(Cache::Capacity(c.cacheSize, c.source), c.capacity) << c.cacheSize;
        EXPECT_EQ(cache.Init(0, c.cacheSize, c.source, false, 1), c.capacity ? 1 : 0)
            << c.cacheSize;
        EXPECT_EQ(cache.RingCapacity(), c.capacity);
    }
}

TEST(CQVLiveCache, OutOfOrderFramesArePlayedInOrderOrPassedAtTheirTurn)
{
    Cache c;
    ASSERT_EQ(c.Init(0, 10, false, false, 1), 1);
    ASSERT_EQ(c.SlotAdd(7), 0);
    for (uint32_t f : {1, 2, 4})
        EXPECT_EQ(Add(c, f, 1000, 7, 7), 1);
    Cache::Frm* hole = nullptr;
    EXPECT_EQ(c.Find(7, 3, &hole), 1); // position 2 is empty
    EXPECT_EQ(hole, nullptr);
    EXPECT_EQ(c.RingCount(), 4u);
    EXPECT_EQ(Add(c, 3, 1000, 7, 7), 1);
    EXPECT_TRUE(Cached(c, 7, 3));
    // Frame 2 again: present, nothing changes.
    EXPECT_EQ(Add(c, 2, 1000, 7, 7), 1);
    EXPECT_EQ(c.Stat().frames, 4u);
    EXPECT_EQ(Play(c, 1100, 100), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(c.Stat().skipped, 0u);

    // Frame 3 still missing when its turn comes: passed at once, while
    // frame 4 waits for its delay; frame 3 arriving late is kept, not played.
    Cache d;
    ASSERT_EQ(d.Init(0, 10, false, false, 1), 1);
    d.SlotAdd(7);
    Add(d, 1, 1000, 7, 7);
    Add(d, 2, 1000, 7, 7);
    Add(d, 4, 1080, 7, 7);
    EXPECT_EQ(Play(d, 1100, 100), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(d.Stat().skipped, 1u);
    EXPECT_EQ(d.SlotAt(0).next, 4u);
    EXPECT_EQ(Add(d, 3, 1000, 7, 7), 1);
    EXPECT_EQ(Play(d, 1180, 100), (std::vector<uint32_t>{4}));
    // Frame numbers count from 1; a frame below First is refused.
    EXPECT_EQ(Add(d, 0, 1000, 7, 7), 0);
    EXPECT_EQ(d.SlotAt(0).first, 1u);
}

// A viewer that falls behind: its ring (60 positions) lets go of frames
// 3 to 10 before their turn, and play-out goes on at 11. They count as
// not played (behind), as do frames passed late; the played ones only as
// played.
TEST(CQVLiveCache, FramesLetGoBeforeTheirTurnCountAsNotPlayed)
{
    Cache c;
    ASSERT_EQ(c.Init(0, 10, false, false, 1), 1);
    ASSERT_EQ(c.SlotAdd(7), 0);
    for (uint32_t f = 1; f <= 2; f++)
        Add(c, f, 1000, 7, 7);
    EXPECT_EQ(Play(c, 1100, 100), (std::vector<uint32_t>{1, 2}));
    for (uint32_t f = 3; f <= 70; f++)
        EXPECT_EQ(Add(c, f, 1050, 7, 7), 1);
    EXPECT_EQ(c.Stat().behind, 8u);
    EXPECT_EQ(c.SlotAt(0).first, 11u);
    const Cache::Frm* due = c.PlayDue(1150, 100);
    ASSERT_NE(due, nullptr);
    EXPECT_EQ(due->frmNo, 11u);
    c.PlayDone(due, true); // passed late
    EXPECT_EQ(Play(c, 1150, 100).size(), 59u);
    EXPECT_EQ(c.Stat().played, 61u);
    EXPECT_EQ(c.Stat().late, 1u);
    EXPECT_EQ(c.Stat().NotPlayed(), 9u);
}

TEST(CQVLiveCache, PlayOutAtTheDelay)
{
    struct Case {
        uint32_t stamp, now;
        bool plays;
    } cases[] = {
        {1000, 1999, false},
        {1000, 2000, true},
        {0xFFFFFF00, 0xFFFFFF00 + 999, false},
        {0xFFFFFF00, 0xFFFFFF00 + 1001, true}, // across the wrap: one less
        // A stamp ahead of the clock is age 0, never a wrapped huge age.
        {1000, 999, false},
        {0x80001000, 0x1001, false},
        {5, 0xFFFFFFF0, false},
    };
    for (const Case& k : cases) {
        Cache c;
        ASSERT_EQ(c.Init(0, 10, false, false, 1), 1);
        c.SlotAdd(7);
        Add(c, 1, k.stamp, 7, 7);
        EXPECT_EQ(!Play(c, k.now, 1000).empty(), k.plays) << k.stamp << " " << k.now;
    }
}

TEST(CQVLiveCache, TwoInitSetsByCookie)
{
    Cache c;
    ASSERT_EQ(c.Init(0, 10, false, false, 1), 1); // 60 positions
    c.SlotAdd(7);
    for (uint32_t f : {1, 2, 4, 5})
        Add(c, f, 1000, 7, 7);
    // The current set is now 9: its frames follow set 7's positions.
    EXPECT_EQ(Add(c, 1, 1000, 9, 9), 1);
    EXPECT_EQ(Add(c, 2, 1000, 9, 9), 1);
    EXPECT_EQ(c.SlotOf(9), 1);
    EXPECT_EQ(c.RingCount(), 7u);
    // Set 7 fills its gap but is never extended; an unknown set is refused.
    EXPECT_EQ(Add(c, 3, 1000, 7, 9), 1);
    EXPECT_TRUE(Cached(c, 7, 3));
    EXPECT_EQ(Add(c, 6, 1000, 7, 9), 0);
    EXPECT_EQ(c.SlotAt(0).last, 5u);
    EXPECT_EQ(c.SlotAt(0).count, 5u);
    EXPECT_EQ(Add(c, 1, 1000, 11, 9), 0);
    EXPECT_EQ(c.SlotOf(11), -1);
    {
        Cache p;
        ASSERT_EQ(p.Init(0, 10, false, false, 1), 1);
        p.SlotAdd(7);
        for (uint32_t f : {1, 2, 3})
            Add(p, f, 1000, 7, 7);
        Add(p, 1, 1000, 9, 9);
        Add(p, 2, 1000, 9, 9);
        // Set 7 is played out first, then set 9.
        std::vector<uint32_t> order;
        while (const Cache::Frm* f = p.PlayDue(2000, 100)) {
            order.push_back(f->cookie * 100 + f->frmNo);
            p.PlayDone(f);
        }
        EXPECT_EQ(order, (std::vector<uint32_t>{701, 702, 703, 901, 902}));
    }
    // Set 9 grows past the ring: set 7's positions go one by one and its
    // slot with its last one.
    for (uint32_t f = 3; f <= 55; f++)
        Add(c, f, 1000, 9, 9);
    EXPECT_EQ(c.RingCount(), 60u);
    EXPECT_EQ(c.SlotOf(7), 0);
    Add(c, 56, 1000, 9, 9);
    EXPECT_EQ(c.SlotAt(0).first, 2u);
    EXPECT_EQ(c.SlotAt(0).count, 4u);
    for (uint32_t f = 57; f <= 60; f++)
        Add(c, f, 1000, 9, 9);
    EXPECT_EQ(c.SlotOf(7), -1);
    EXPECT_EQ(c.SlotOf(9), 0);
    EXPECT_EQ(c.SlotAt(1).cookie, 0u);
    EXPECT_TRUE(Cached(c, 9, 1));
    EXPECT_TRUE(Cached(c, 9, 60));
    EXPECT_EQ(c.RingCount(), 60u);
}

TEST(CQVLiveCache, AJumpInFrameNumbersStartsTheSetOver)
{
    // One set, then two: the frame's own slot stays slot 0 and the frame
    // takes the last position, without a loop over the numbers skipped.
    for (bool twoSets : {false, true}) {
        Cache c;
        ASSERT_EQ(c.Init(0, 10, false, false, 1), 1);
        c.SlotAdd(7);
        for (uint32_t f = 1; f <= 10; f++)
            Add(c, f, 1000, 7, 7);
        uint32_t cookie = 7;
        if (twoSets) {
            cookie = 9;
            Add(c, 1, 1000, 9, 9);
        }
        EXPECT_EQ(Add(c, 4000000000u, 1000, cookie, cookie), 1);
        EXPECT_EQ(c.SlotOf(cookie), 0);
        EXPECT_TRUE(Cached(c, cookie, 4000000000u));
        EXPECT_EQ(c.SlotAt(0).first, 4000000000u - 59);
        EXPECT_EQ(Add(c, 4000000001u, 1000, cookie, cookie), 1);
        EXPECT_TRUE(Cached(c, cookie, 4000000001u));
        EXPECT_EQ(c.RingCount(), 60u);
    }
}

TEST(CQVLiveCache, SourceKeepsItsOnlyKeyFrameWhileTheRingIsFull)
{
    struct Case {
        uint32_t nextKey;     // the frame number of the next key frame
    } cases[] = {{40}, {61}}; // deltas skipped: fewer, more than the ring holds
    for (const Case& k : cases) {
        Cache c;
        ASSERT_EQ(c.Init(0, 10, true, true, 1), 1); // 25 positions
        c.SlotAdd(7);
        Add(c, 1, 1000, 7, 7, 1, 1);
        for (uint32_t f = 2; f < k.nextKey; f++)
            EXPECT_EQ(Add(c, f, 1000, 7, 7), 1);
        // Frames 26 on are counted, not cached: key frame 1 stays.
        EXPECT_EQ(c.RingCount(), 25u);
        EXPECT_TRUE(Cached(c, 7, 1));
        EXPECT_FALSE(Cached(c, 7, 26));
        EXPECT_EQ(c.SlotAt(0).last, k.nextKey - 1);
        EXPECT_EQ(c.Stat().frames, k.nextKey - 1);
        // The next key frame is cached (also after more than a ring of
        // skipped frames), and the frames after it.
        EXPECT_EQ(Add(c, k.nextKey, 1000, 7, 7, 1, 1), 1);
        EXPECT_TRUE(Cached(c, 7, k.nextKey)) << k.nextKey;
        EXPECT_EQ(Add(c, k.nextKey + 1, 1000, 7, 7), 1);
        EXPECT_TRUE(Cached(c, 7, k.nextKey + 1));
        uint32_t keyPos = 0;
        const Cache::Frm* start = c.KeyFind(7, &keyPos);
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(keyPos, k.nextKey);
    }
    // A source without flag bit 5 only counts its frames.
    Cache n;
    ASSERT_EQ(n.Init(0, 10, true, false, 1), 1);
    n.SlotAdd(7);
    Add(n, 1, 1000, 7, 7, 1, 1);
    Add(n, 2, 1000, 7, 7);
    EXPECT_EQ(n.RingCount(), 0u);
    EXPECT_EQ(n.Stat().frames, 2u);
    EXPECT_EQ(n.SlotAt(0).last, 2u);
    uint32_t keyPos = 0;
    EXPECT_EQ(n.KeyFind(7, &keyPos), nullptr);
}

// ---- the class around it, on one node "me" ----

// A running Live object "show" on node "me" in the room {me, bob, carol}:
// its frame multicasts, its cache (Cookie 7) and a recording module as
// its media instance. The peers bob and carol are plain peer objects.
struct Me {
    explicit Me(bool source, uint32_t flag = 0, uint32_t media = 1, uint32_t delay = 1000,
                uint32_t cacheSize = 10)
        : me(bench.Add("me")), live(new CQVClassLive)
    {
        me.AddClass(QV_CLASS_Live, live);
        me.AttachExt(1, &module);
        me.AttachExt(2, &module);
        me.AttachExt(5, &module);
        room = me.Group("room", {"me", "bob", "carol"});
        object = me.AddObject("show", QV_CLASS_Live, room, flag);
        priv = me.Priv(object);
        bob = me.Peer("bob");
        carol = me.Peer("carol");
        Live::Entry& e = E();
        e.source = source ? 1 : 0;
        e.media = media;
        e.delay = delay;
        e.cacheSize = cacheSize;
        e.cookie = 7;
        e.initValid = 1;
        e.play = 1;
        live->ForceRunning(priv, me.MCastAlloc(object, 1, 1, nullptr, 0, 0, 0, 0),
                           me.MCastAlloc(object, 1, 2, nullptr, 0, 0, 0, 0));
        e.extNo = media == 0 ? 1 : media == 1 ? 2 : 5;
        e.extHandle = me.ExtOpen(e.extNo, "", "", 0, priv, QV_CLASS_Live);
        EXPECT_EQ(live->CacheOpen(priv), 1);
    }
    Live::Entry& E() { return *live->EntryAt(priv); }
    Cache& C() { return E().cache; }
    Live::PeerCtl* Record(uint32_t peer)
    {
        Live::PeerCtl* rec = live->PeerRecordAdd(priv, peer);
        EXPECT_NE(rec, nullptr);
        return rec;
    }
    // A neighbour this object sends the mask to (a new grant: key-frame start).
    Live::PeerCtl* Serve(uint32_t peer, uint32_t mask, uint32_t sendState = 4)
    {
        Live::PeerCtl* rec = Record(peer);
        rec->relation |= Live::kRelSend;
        rec->sendMask = mask;
        rec->sendState = sendState;
        rec->loadFree = 8;
        qvListAppend(&E().relation, &rec->linkRelation);
        return rec;
    }
    // A neighbour this object receives the mask from.
    Live::PeerCtl* From(uint32_t peer, uint32_t mask)
    {
        Live::PeerCtl* rec = Record(peer);
        rec->relation |= Live::kRelRecv;
        rec->recvMask = mask;
        qvListAppend(&E().relation, &rec->linkRelation);
        return rec;
    }
    void Recv(const std::string& from, uint32_t method, uint32_t secondId,
              const std::vector<uint8_t>& data)
    {
        QVBenchMsg msg;
        msg.from = from;
        msg.to = "me";
        msg.object = "show";
        msg.cls = QV_CLASS_Live;
        msg.method = method;
        msg.secondId = secondId;
        msg.flags = 4;
        msg.data = data;
        me.Receive(msg);
    }
    // The source's module gives a frame, announced as captured.
    void Capture(uint8_t key, uint8_t code, uint32_t capStamp = 0, uint32_t streams = 0)
    {
        QVExtAudioFrame f{};
        f.flag = key;
        f.codec = code;
        f.time = bench.nowMs;
        module.frames[E().extHandle].push_back({f, {uint8_t(++captured), 0, 0, 0}});
        live->OnExtend(E().extHandle, streams, 2, capStamp, priv);
    }
    void PlayStep() { live->OnExtend(E().extHandle, 0, 1, 0, priv); }
    // The frames sent to a peer: {FrmNo, second id, data byte 0}.
    std::vector<std::array<uint32_t, 3>> FramesTo(const std::string& peer)
    {
        std::vector<std::array<uint32_t, 3>> out;
        for (const QVBenchMsg& m : bench.sent)
            if (m.method == 1 && m.to == peer)
                out.push_back(
                    {GetU32(m.data.data()), m.secondId, m.data.size() > 24 ? m.data[24] : 0u});
        return out;
    }
    std::vector<QVBenchMsg> CmdsTo(const std::string& peer, uint32_t cmd)
    {
        std::vector<QVBenchMsg> out;
        for (const QVBenchMsg& m : bench.sent)
            if (m.method == 0 && m.to == peer && m.data.size() >= 24 &&
                uint32_t(m.data[0] << 8 | m.data[1]) == cmd)
                out.push_back(m);
        return out;
    }
    // A loss report as a peer sends it.
    std::vector<uint8_t> Report(const std::vector<uint32_t>& frames)
    {
        std::vector<uint8_t> m(24 + 4 + 4 * frames.size(), 0);
        m[1] = 7;
        PutU32(m.data() + 4, 7);
        memset(m.data() + 8, 1, 8);
        PutU32(m.data() + 20, static_cast<uint32_t>(4 + 4 * frames.size()));
        PutU32(m.data() + 24, static_cast<uint32_t>(frames.size()));
        for (size_t i = 0; i < frames.size(); i++)
            PutU32(m.data() + 28 + 4 * i, frames[i]);
        return m;
    }
    void RunDisp()
    {
        for (int round = 0; round < 8 && me.Serve(); round++) { }
    }

    QVRecordingExt module;
    QVMediaBench bench;
    QVMediaNode& me;
    CQVClassLive* live; // owned by the node
    uint32_t room = 0, object = 0, priv = 0, bob = 0, carol = 0;
    uint32_t captured = 0;
};

std::vector<uint32_t> Numbers(const QVBenchMsg& m)
{
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < GetU32(m.data.data() + 24); i++)
        out.push_back(GetU32(m.data.data() + 28 + 4 * i));
    return out;
}

TEST(CQVLiveCache, TheMediaOpenMakesTheRing)
{
    struct Case {
        bool source;
        uint32_t cacheSize, capacity;
    } cases[] = {{false, 10, 60}, {false, 100, 140}, {true, 51, 66}};
    for (const Case& c : cases) {
        Me n(c.source, 0, 1, 1000, c.cacheSize);
        EXPECT_EQ(n.C().RingCapacity(), c.capacity);
        EXPECT_EQ(n.C().SlotOf(7), 0);
    }
    Me n(false);
    n.E().cacheSize = 0;
    EXPECT_EQ(n.live->CacheOpen(n.priv), 0);
}

// bob's clock offset estimated 200 ms long (a late sync answer): his
// frames' converted stamps lie ahead of this clock, and each still waits
// the whole Delay from its stamp instead of playing as it arrives.
TEST(CQVLiveCache, AFrameStampedAheadOfThisClockWaitsTheDelayFromItsStamp)
{
    Me n(false, 0, 1, 1000);
    n.me.offsetError[n.bob] = 200;
    n.From(n.bob, 0xFF);
    const uint32_t t = n.bench.nowMs;
    n.Recv("bob", 1, 1, Frame(1, t, 7, 1, 3));
    n.bench.nowMs = t + 10;
    n.Recv("bob", 1, 1, Frame(2, t + 10, 7, 0, 3));
    n.PlayStep();
    EXPECT_TRUE(n.module.writes.empty());
    n.bench.nowMs = t + 1199;
    n.PlayStep();
    EXPECT_TRUE(n.module.writes.empty());
    n.bench.nowMs = t + 1200;
    n.PlayStep();
    ASSERT_EQ(n.module.writes.size(), 1u);
    EXPECT_EQ(n.module.writes[0].desc.time, t + 200);
    n.bench.nowMs = t + 1210;
    n.PlayStep();
    EXPECT_EQ(n.module.writes.size(), 2u);
}

// A media-file viewer hands its frames over sooner by what its module holds
// a picture back for the sound beside it (media-file control code 8), and
// an audio viewer by its module's lead (QV_AUDIO_CTL_PLAY_LEAD): both kinds
// then come at the Delay. A video viewer asks nothing.
TEST(CQVLiveCache, ViewersHandTheirFramesOverSoonerByWhatTheirModuleHolds)
{
    const struct {
        uint32_t media, code, lead, secondId;
    } cases[] = {{2, QV_AVI_CTL_PICTURE_HOLD, 300, 1},
                 {2, QV_AVI_CTL_PICTURE_HOLD, 300, 0},
                 {0, QV_AUDIO_CTL_PLAY_LEAD, 380, 0},
                 {1, QV_AUDIO_CTL_PLAY_LEAD, 380, 1}};
    for (const auto& c : cases) {
        Me n(false, 0, c.media, 1000);
        n.From(n.bob, 0xFF);
        std::vector<uint8_t> lead(4);
        memcpy(lead.data(), &c.lead, 4);
        n.module.ctlOut[c.code] = lead;
        const uint32_t t = n.bench.nowMs;
        n.Recv("bob", 1, c.secondId, Frame(1, t, 7, 1, 3));
        const uint32_t early = c.media == 1 ? 0 : c.lead;
        n.bench.nowMs = t + 999 - early;
        n.PlayStep();
        EXPECT_TRUE(n.module.writes.empty()) << c.media << " " << c.secondId;
        n.bench.nowMs = t + 1000 - early;
        n.PlayStep();
        EXPECT_EQ(n.module.writes.size(), 1u) << c.media << " " << c.secondId;
    }
}

TEST(CQVLiveCache, PlayOutWritesDueFramesAndCountsKeyFrames)
{
    Me n(false, 0, 1, 1000);
    n.From(n.bob, 0xFF);
    const uint32_t t = n.bench.nowMs;
    n.Recv("bob", 1, 1, Frame(1, t, 7, 1, 3, 0x1234));
    n.bench.nowMs = t + 999;
    n.PlayStep();
    EXPECT_TRUE(n.module.writes.empty());
    n.bench.nowMs = t + 1000;
    n.PlayStep();
    ASSERT_EQ(n.module.writes.size(), 1u);
    EXPECT_EQ(n.module.writes[0].desc.flag, 1u); // the key byte
    EXPECT_EQ(n.module.writes[0].desc.codec, 3u);
    EXPECT_EQ(n.module.writes[0].desc.time, t);
    EXPECT_EQ(n.module.writes[0].seq, 0x1234u); // the capture stamp
    EXPECT_EQ(n.module.writes[0].data, (std::vector<uint8_t>{1, 0, 0, 0}));
    // The first key frame tells the page.
    n.RunDisp();
    EXPECT_EQ(n.me.EventsOf(QV_LEV_STATUS).size(), 1u);
    // Play 0: frames still go by and key frames are counted, nothing written.
    n.E().play = 0;
    n.Recv("bob", 1, 1, Frame(2, t, 7, 1, 3));
    n.Recv("bob", 1, 1, Frame(3, t, 7, 0, 3));
    n.PlayStep();
    EXPECT_EQ(n.module.writes.size(), 1u);
    EXPECT_EQ(n.C().SlotAt(0).next, 4u);
    EXPECT_EQ(n.C().Stat().keyCount, 2u);
    n.RunDisp();
    EXPECT_EQ(n.me.EventsOf(QV_LEV_STATUS).size(), 1u);
}

TEST(CQVLiveCache, LossReportsCoverTheNewerHalfThenRepeatWhileMissing)
{
    Me n(false, 0, 1, 60000);
    Live::PeerCtl* bob = n.From(n.bob, 0x0F);
    Live::PeerCtl* carol = n.From(n.carol, 0xF0);
    const uint32_t t = n.bench.nowMs;
    for (uint32_t f = 1; f <= 40; f++)
        if (f != 5 && f != 25 && f != 30 && f != 35)
            n.C().Add(Frame(f, t, 7).data(), 28, 1, 7);
    n.PlayStep(); // Next 1: the newer half is 20 to 39
    n.live->OnDisp(n.priv, Live::kDispLoss);
    // Frame 30 is part bit 6, carol's; 25 and 35 are bob's. The new losses
    // come from the newer half; then the frames missing in the older half
    // (5, carol's), which are reported in every round until played.
    auto toBob = n.CmdsTo("bob", 7);
    auto toCarol = n.CmdsTo("carol", 7);
    ASSERT_EQ(toBob.size(), 1u);
    ASSERT_EQ(toCarol.size(), 1u);
    EXPECT_EQ(Numbers(toBob[0]), (std::vector<uint32_t>{25, 35}));
    EXPECT_EQ(toBob[0].secondId, 0u);
    EXPECT_EQ(Numbers(toCarol[0]), (std::vector<uint32_t>{30, 5}));
    EXPECT_EQ(bob->lossRounds, 1u);
    EXPECT_EQ(bob->lossLast, 35u);
    // Nothing new: the frames still missing go again, and the rounds
    // (which count new losses) start again.
    n.live->OnDisp(n.priv, Live::kDispLoss);
    toBob = n.CmdsTo("bob", 7);
    ASSERT_EQ(toBob.size(), 2u);
    EXPECT_EQ(Numbers(toBob[1]), (std::vector<uint32_t>{25, 35}));
    EXPECT_EQ(bob->lossRounds, 0u);
    EXPECT_EQ(bob->lossLast, 35u);
    // Frame 25 arrives and frame 41 is lost: 35 again, then the new 41.
    n.C().Add(Frame(25, t, 7).data(), 28, 1, 7);
    for (uint32_t f = 41; f <= 60; f++)
        if (f != 41)
            n.C().Add(Frame(f, t, 7).data(), 28, 1, 7);
    n.live->OnDisp(n.priv, Live::kDispLoss);
    toBob = n.CmdsTo("bob", 7);
    ASSERT_EQ(toBob.size(), 3u);
    EXPECT_EQ(Numbers(toBob[2]), (std::vector<uint32_t>{41, 35}));
    EXPECT_EQ(bob->lossRounds, 1u);
    EXPECT_EQ(bob->lossLast, 41u);
    EXPECT_EQ(Numbers(n.CmdsTo("carol", 7).back()), (std::vector<uint32_t>{5, 30}));
    // Frames played (Next 36) are not reported any more.
    n.C().SlotAt(0).next = 36;
    n.live->OnDisp(n.priv, Live::kDispLoss);
    EXPECT_EQ(Numbers(n.CmdsTo("bob", 7).back()), (std::vector<uint32_t>{41}));
    EXPECT_EQ(n.CmdsTo("carol", 7).size(), 3u);
    (void)carol;

    // Before the first play step (Next 0) the older half counts from First.
    Me k(false, 0, 1, 60000);
    k.From(k.carol, 0xF0);
    for (uint32_t f = 1; f <= 40; f++)
        if (f != 5 && f != 30)
            k.C().Add(Frame(f, t, 7).data(), 28, 1, 7);
    k.live->OnDisp(k.priv, Live::kDispLoss);
    ASSERT_EQ(k.CmdsTo("carol", 7).size(), 1u);
    EXPECT_EQ(Numbers(k.CmdsTo("carol", 7)[0]), (std::vector<uint32_t>{30, 5}));

    // 325 missing frames in the newer half: the report keeps 256.
    Me m(false, 0, 1, 60000, 620);
    m.From(m.bob, 0xFF);
    m.C().Add(Frame(1, t, 7).data(), 28, 1, 7);
    m.C().Add(Frame(650, t, 7).data(), 28, 1, 7);
    m.PlayStep();
    m.live->OnDisp(m.priv, Live::kDispLoss);
    auto big = m.CmdsTo("bob", 7);
    ASSERT_EQ(big.size(), 1u);
    const std::vector<uint32_t> numbers = Numbers(big[0]);
    ASSERT_EQ(numbers.size(), 256u);
    EXPECT_EQ(numbers.front(), 325u);
    EXPECT_EQ(numbers.back(), 580u);
}

// A neighbour that grants parts hears at once of the frames of those parts
// still missing and not played: they count as reported, not as losses of
// its own.
TEST(CQVLiveCache, ANewSourceHearsAtOnceOfTheFramesStillMissing)
{
    Me n(false, 0, 1, 60000);
    const uint32_t t = n.bench.nowMs;
    // Missing: 3 (played), 10 and 33 (bits 2 and 1), 13 and 36 (bits 5, 4).
    for (uint32_t f = 1; f <= 40; f++)
        if (f != 3 && f != 10 && f != 13 && f != 33 && f != 36)
            n.C().Add(Frame(f, t, 7).data(), 28, 1, 7);
    n.C().SlotAt(0).next = 4;
    // carol was asked for 0x0F and grants it (command 3).
    Live::PeerCtl* carol = n.From(n.carol, 0x0F);
    std::vector<uint8_t> grant(24, 0);
    grant[1] = 3;
    grant[3] = 8;
    PutU32(grant.data() + 4, 7);
    memset(grant.data() + 8, 1, 8);
    PutU32(grant.data() + 16, 0x0F);
    n.Recv("carol", 0, 1, grant);
    n.RunDisp();
    auto toCarol = n.CmdsTo("carol", 7);
    ASSERT_EQ(toCarol.size(), 1u);
    EXPECT_EQ(Numbers(toCarol[0]), (std::vector<uint32_t>{10, 33}));
    EXPECT_EQ(carol->lossLast, 33u);
    // The next round repeats them but counts no new loss.
    n.live->OnDisp(n.priv, Live::kDispLoss);
    toCarol = n.CmdsTo("carol", 7);
    ASSERT_EQ(toCarol.size(), 2u);
    EXPECT_EQ(Numbers(toCarol[1]), (std::vector<uint32_t>{10, 33}));
    EXPECT_EQ(carol->lossRounds, 0u);
}

TEST(CQVLiveCache, ReleaseAfterLossRoundsCountedAgainstTheDelay)
{
    struct Case {
        uint32_t delay, roundsBefore, relayBits, served;
        bool released;
        uint32_t partNum;
    } cases[] = {
        {3000, 4, 16, 0, false, 1},
        {3000, 5, 16, 0, true, 1},
        {9500, 8, 16, 0, false, 1},
        {9500, 9, 16, 0, true, 1},
        {500, 4, 16, 0, false, 1},
        {500, 5, 16, 0, true, 1},
        // Parts this object could not serve itself: more parts instead,
        // when enough served peers could send them.
        {3000, 5, 0, 2, false, 2},
        {3000, 5, 0, 1, false, 1},
    };
    for (const Case& c : cases) {
        Me n(false, 0, 1, c.delay);
        n.E().relayBits = c.relayBits;
        for (uint32_t& s : n.E().partState)
            s = 1;
        Live::PeerCtl* bob = n.From(n.bob, 0xFF);
        bob->lossRounds = c.roundsBefore;
        if (c.served >= 1)
            n.Serve(n.carol, 0x01, 0);
        if (c.served >= 2)
            n.Serve(n.me.Peer("dave"), 0x02, 0);
        for (uint32_t f = 1; f <= 10; f++)
            if (f != 8)
                n.C().Add(Frame(f, n.bench.nowMs, 7).data(), 28, 1, 7);
        n.PlayStep();
        n.live->OnDisp(n.priv, Live::kDispLoss);
        EXPECT_EQ(n.CmdsTo("bob", 7).size(), 1u);
        EXPECT_EQ(n.CmdsTo("bob", 4).size(), c.released ? 1u : 0u)
            << c.delay << " " << c.roundsBefore;
        EXPECT_EQ(bob->recvMask, c.released ? 0u : 0xFFu);
        EXPECT_EQ((bob->relation & Live::kRelReleased) != 0, c.released);
        EXPECT_EQ(n.E().partState[0], c.released ? 255u : 1u);
        EXPECT_EQ(n.E().partNum, c.partNum) << c.served;
    }
}

TEST(CQVLiveCache, ResendsArePacedByTheFramesSent)
{
    Me n(true, QV_LIVEF_SRCCACHE, 0, 1000, 10);
    Live::PeerCtl* carol = n.Serve(n.carol, 0x0F, 0);
    for (int i = 0; i < 3; i++)
        n.Capture(0, 1); // frames 1, 2, 3: part bits 1 to 3
    n.Recv("carol", 0, 0, n.Report({2, 3}));
    ASSERT_EQ(carol->lossCount, 2u);
    // Frame 4 (bit 4) is not carol's: as good as sent, so a resend follows;
    // frame 5 brings the next.
    n.Capture(0, 1);
    n.Capture(0, 1);
    using F = std::array<uint32_t, 3>;
    EXPECT_EQ(n.FramesTo("carol"),
              (std::vector<F>{{1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {2, 16, 2}, {3, 16, 3}}));

    // A failed live frame holds the resends back for the next live frame.
    n.bench.sent.clear();
    for (int i = 0; i < 2; i++)
        n.Capture(0, 1); // 6, 7: not carol's
    n.Recv("carol", 0, 0, n.Report({1, 2}));
    n.me.sendFail = 1;
    n.Capture(0, 1); // 8, bit 0: fails
    EXPECT_EQ(carol->lossCredit, 1u);
    n.Capture(0, 1); // 9: sent, no resend
    EXPECT_EQ(carol->lossCredit, 0u);
    n.Capture(0, 1); // 10: sent, resend of 1
    EXPECT_EQ(n.FramesTo("carol"), (std::vector<F>{{9, 0, 9}, {10, 0, 10}, {1, 16, 1}}));
    // A failed resend does the same.
    n.Capture(0, 1); // 11: sent, with the resend of 2
    n.Capture(0, 1); // 12: not carol's, nothing left to resend
    n.Recv("carol", 0, 0, n.Report({9, 10, 11}));
    n.bench.sent.clear();
    n.Capture(0, 1); // 13, not carol's: the resend of 9
    EXPECT_EQ(n.FramesTo("carol"), (std::vector<F>{{9, 16, 9}}));
    n.bench.sent.clear();
    n.me.sendFail = 1;
    n.Capture(0, 1); // 14, not carol's: the resend of 10 fails
    EXPECT_EQ(carol->lossCredit, 1u);
    n.Capture(0, 1); // 15, not carol's: no resend
    EXPECT_EQ(carol->lossCredit, 0u);
    n.Capture(0, 1); // 16: sent, with the resend of 11
    EXPECT_EQ(n.FramesTo("carol"), (std::vector<F>{{16, 0, 16}, {11, 16, 11}}));
    // A reported frame the peer can no longer play (Delay old) is passed over.
    n.Recv("carol", 0, 0, n.Report({16}));
    n.bench.nowMs += 1000;
    n.bench.sent.clear();
    n.Capture(0, 1); // 17
    n.Capture(0, 1); // 18
    EXPECT_EQ(n.FramesTo("carol"), (std::vector<F>{{17, 0, 17}, {18, 0, 18}}));
    EXPECT_EQ(carol->lossPos, carol->lossCount);
}

TEST(CQVLiveCache, ANewNeighbourStartsOnAKeyFrame)
{
    struct Case {
        uint32_t flag, code;
        std::vector<std::array<uint32_t, 2>> sent; // {FrmNo, the frame's own number}
    } cases[] = {
        // From the cache: the newest key frame and the frames after it,
        // each under a live number, until a live key frame comes.
        {QV_LIVEF_SRCCACHE, 3, {{4, 1}, {5, 2}, {6, 3}, {7, 4}, {8, 8}, {9, 9}}},
        {0, 3, {{8, 8}, {9, 9}}}, // nothing before it
        {QV_LIVEF_SRCCACHE, 1, {{4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}}}, // JPEG at once
    };
    for (const Case& c : cases) {
        Me n(true, c.flag, 1, 1000, 10);
        n.Capture(1, uint8_t(c.code));
        n.Capture(0, uint8_t(c.code));
        n.Capture(0, uint8_t(c.code));
        n.Serve(n.carol, 0xFF); // a new grant: key-frame start
        for (uint8_t key : {0, 0, 0, 0, 1, 0})
            n.Capture(key, uint8_t(c.code));
        std::vector<std::array<uint32_t, 2>> sent;
        for (const auto& f : n.FramesTo("carol")) {
            EXPECT_EQ(f[1], 1u); // second id: video
            sent.push_back({f[0], f[2]});
        }
        EXPECT_EQ(sent, c.sent) << c.flag << " " << c.code;
        // The first frame of a start from the cache is the key frame, under
        // the current Cookie.
        for (const QVBenchMsg& m : n.bench.sent) {
            if (m.method == 1 && m.to == "carol") {
                EXPECT_EQ(GetU32(m.data.data() + 8), 7u);
            }
        }
        EXPECT_EQ(n.C().Stat().keyCount, 2u);
    }
}

TEST(CQVLiveCache, AFailedDependentSendSkipsToTheNextKeyFrame)
{
    struct Case {
        uint32_t queueUsed;
        size_t keyRequests;
    } cases[] = {{0, 1}, {600000, 0}}; // drained queue; one still full
    for (const Case& c : cases) {
        Me n(true, 0, 1, 1000, 10);
        Live::PeerCtl* carol = n.Serve(n.carol, 0xFF, 0);
        n.me.queueUsed = c.queueUsed;
        n.Capture(1, 3); // 1 sent
        n.me.sendFail = 1;
        n.Capture(0, 3); // 2 fails
        EXPECT_EQ(carol->sendState & 1, 1u);
        n.Capture(0, 3); // 3, 4 skipped; one key-frame request
        n.Capture(0, 3);
        EXPECT_EQ(n.module.CtlsOf(QV_VIDEO_CTL_KEY_FRAME).size(), c.keyRequests);
        n.Capture(1, 3); // 5 sent, normal sending again
        n.Capture(0, 3); // 6 sent
        std::vector<uint32_t> sent;
        for (const auto& f : n.FramesTo("carol"))
            sent.push_back(f[0]);
        EXPECT_EQ(sent, (std::vector<uint32_t>{1, 5, 6}));
        EXPECT_EQ(carol->sendState, 0u);
        EXPECT_EQ(carol->total, 4u);
        EXPECT_EQ(carol->drop, 1u);
        // The frame in flight is watched.
        EXPECT_EQ(carol->wait & Live::kWaitFrame, Live::kWaitFrame);
    }
}

TEST(CQVLiveCache, ARelayForwardsWhatItReceivesOnce)
{
    Me n(false, 0, 0, 1000, 10);
    n.From(n.bob, 0xFF);
    n.Serve(n.carol, 0x03, 0);
    const uint32_t t = n.bench.nowMs;
    // Carol has part bits 0 and 1: of these, frame 1.
    for (uint32_t f : {1, 2, 3, 5, 4})
        n.Recv("bob", 1, 0, Frame(f, t, 7));
    // A late duplicate (resent) is cached already: not forwarded again.
    n.Recv("bob", 1, 16, Frame(1, t, 7));
    // A frame of an unknown set is neither forwarded nor cached.
    n.Recv("bob", 1, 0, Frame(9, t, 11));
    using F = std::array<uint32_t, 3>;
    EXPECT_EQ(n.FramesTo("carol"), (std::vector<F>{{1, 0, 1}}));
    n.Recv("bob", 1, 0, Frame(8, t, 7));
    n.Recv("bob", 1, 0, Frame(9, t, 7));
    EXPECT_EQ(n.FramesTo("carol"), (std::vector<F>{{1, 0, 1}, {8, 0, 8}, {9, 0, 9}}));
    EXPECT_EQ(n.C().SlotOf(11), -1);
    // A relay whose instance is the audio module sends on AudioMCast.
    for (const QVBenchMsg& m : n.bench.sent) {
        if (m.method == 1) {
            EXPECT_EQ(m.mcast, n.E().audioMCast);
        }
    }
}

TEST(CQVLiveCache, ARelayStartsANewNeighbourFromItsCacheAndSkipsWithoutAsking)
{
    Me n(false, QV_LIVEF_SRCCACHE, 1, 1000, 10);
    n.From(n.bob, 0xFF);
    const uint32_t t = n.bench.nowMs;
    n.Recv("bob", 1, 1, Frame(1, t, 7, 1, 3));
    n.Recv("bob", 1, 1, Frame(2, t, 7, 0, 3));
    n.Recv("bob", 1, 1, Frame(3, t, 7, 0, 3));
    Live::PeerCtl* carol = n.Serve(n.carol, 0xFF);
    // Each frame is sent on before it is cached: the start runs one frame
    // behind the relay's own cache.
    for (uint32_t f = 4; f <= 9; f++)
        n.Recv("bob", 1, 1, Frame(f, t, 7, f == 8 ? 1 : 0, 3));
    using F = std::array<uint32_t, 3>;
    EXPECT_EQ(n.FramesTo("carol"),
              (std::vector<F>{{4, 1, 1}, {5, 1, 2}, {6, 1, 3}, {7, 1, 4}, {8, 1, 8}, {9, 1, 9}}));
    // A failed send: the dependent frames after it are skipped, and a
    // relay asks no video module for a key frame.
    n.bench.sent.clear();
    n.me.sendFail = 1;
    n.Recv("bob", 1, 1, Frame(10, t, 7, 0, 3));
    n.Recv("bob", 1, 1, Frame(11, t, 7, 0, 3));
    n.Recv("bob", 1, 1, Frame(12, t, 7, 1, 3));
    EXPECT_EQ(n.FramesTo("carol"), (std::vector<F>{{12, 1, 12}}));
    EXPECT_TRUE(n.module.CtlsOf(QV_VIDEO_CTL_KEY_FRAME).empty());
    EXPECT_EQ(carol->drop, 1u);
}

TEST(CQVLiveCache, AMediaFileSourceSendsItsAudioOnTheVideoMulticast)
{
    Me n(true, 0, 2, 1000, 10);
    n.Serve(n.carol, 0xFF, 0);
    n.Capture(1, 2, 0x4242, 1); // the audio stream of the file
    const auto sent = n.FramesTo("carol");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][1], 0u); // second id: audio
    for (const QVBenchMsg& m : n.bench.sent) {
        if (m.method == 1) {
            EXPECT_EQ(m.mcast, n.E().videoMCast);
        }
    }
    EXPECT_EQ(n.C().SlotAt(0).audioPlay, 0x4242u);
    EXPECT_EQ(n.C().Stat().audioFrames, 1u);
    EXPECT_EQ(n.module.readSeqs, std::vector<uint32_t>{0x4242}); // read with the capture stamp
}

// ---- a broadcast over lossy links ----

// Five nodes: the source "src" serves v1, v2 and v4, v1 serves v3, each
// with all eight part bits (a fixed relay); every frame on every link is
// lost with 5 % probability. Audio at 25 frames a second, Delay 3000.
struct Lossy {
    struct Node {
        QVMediaNode* node;
        CQVClassLive* live;
        uint32_t priv;
    };

    Lossy()
    {
        const std::vector<std::string> names = {"src", "v1", "v2", "v3", "v4"};
        for (const std::string& name : names) {
            QVMediaNode& node = bench.Add(name);
            auto* live = new CQVClassLive;
            node.AddClass(QV_CLASS_Live, live);
            modules.push_back(std::make_unique<QVRecordingExt>());
            node.AttachExt(1, modules.back().get());
            const uint32_t room = node.Group("room", names);
            const uint32_t object = node.AddObject(
                "show", QV_CLASS_Live, room, name == "src" ? uint32_t(QV_LIVEF_SRCCACHE) : 0u);
            Node n{&node, live, node.Priv(object)};
            Live::Entry& e = *live->EntryAt(n.priv);
            e.source = name == "src" ? 1 : 0;
            e.media = 0;
            e.delay = 3000;
            e.cacheSize = 101; // (3000 + 1000) / 40 + 1
            e.cookie = 0x5EED;
            e.initValid = 1;
            e.play = e.source;
            live->ForceRunning(n.priv, node.MCastAlloc(object, 1, 1, nullptr, 0, 0, 0, 0),
                               node.MCastAlloc(object, 1, 2, nullptr, 0, 0, 0, 0));
            e.extNo = 1;
            e.extHandle = node.ExtOpen(1, "", "", 0, n.priv, QV_CLASS_Live);
            EXPECT_EQ(live->CacheOpen(n.priv), 1);
            nodes.push_back(n);
        }
        Link(0, 1);
        Link(0, 2);
        Link(1, 3);
        Link(0, 4);
    }
    void Link(int from, int to)
    {
        Node& a = nodes[from];
        Node& b = nodes[to];
        Live::PeerCtl* s = a.live->PeerRecordAdd(a.priv, a.node->Peer(b.node->name));
        s->relation |= Live::kRelSend;
        s->sendMask = 0xFF;
        s->sendState = 0;
        qvListAppend(&a.live->EntryAt(a.priv)->relation, &s->linkRelation);
        Live::PeerCtl* r = b.live->PeerRecordAdd(b.priv, b.node->Peer(a.node->name));
        r->relation |= Live::kRelRecv;
        r->recvMask = 0xFF;
        qvListAppend(&b.live->EntryAt(b.priv)->relation, &r->linkRelation);
    }
    // Carries the queued messages, losing frames; runs the local work.
    void Pump()
    {
        for (int round = 0; round < 10000; round++) {
            bool any = false;
            for (auto& n : bench.nodes)
                any = n->Serve() || any;
            if (bench.queue.empty()) {
                if (!any)
                    return;
                continue;
            }
            QVBenchMsg msg = bench.queue.front();
            bench.queue.pop_front();
            if (msg.method == 1 && loss(rng) < 0.05) {
                lost++;
                continue;
            }
            QVMediaNode* to = bench.Node(msg.to);
            if (!to)
                continue;
            to->Receive(msg);
            if (QVMediaNode* from = bench.Node(msg.from))
                from->Delivered(msg.mcast, msg.to);
        }
        ADD_FAILURE() << "the lossy bench did not settle";
    }
    // One frame period: the source captures a frame, the viewers play.
    void Step()
    {
        Node& s = nodes[0];
        const uint32_t ext = s.live->EntryAt(s.priv)->extHandle;
        QVExtAudioFrame f{};
        f.flag = 1;
        f.codec = 1;
        f.time = bench.nowMs;
        modules[0]->frames[ext].push_back({f, std::vector<uint8_t>(40, 0x33)});
        s.live->OnExtend(ext, 0, 2, 0, s.priv);
        Pump();
        for (size_t i = 1; i < nodes.size(); i++)
            nodes[i].live->OnExtend(0, 0, 1, 0, nodes[i].priv);
        bench.nowMs += 40;
        if (bench.nowMs % 1000 < 40) {
            bench.seconds++;
            for (Node& n : nodes)
                n.node->Timer(bench.seconds);
            for (size_t i = 1; i < nodes.size(); i++)
                nodes[i].live->OnDisp(nodes[i].priv, Live::kDispLoss);
            Pump();
        }
    }

    std::vector<std::unique_ptr<QVRecordingExt>> modules; // outlive the nodes
    QVMediaBench bench;
    std::vector<Node> nodes;
    std::mt19937 rng{52};
    std::uniform_real_distribution<double> loss{0.0, 1.0};
    uint32_t lost = 0;
};

TEST(CQVLiveCache, LossyLinksAreRepairedBeforePlayOut)
{
    Lossy b;
    for (int i = 0; i < 4500; i++) // three minutes
        b.Step();
    uint32_t resent = 0;
    for (const QVBenchMsg& m : b.bench.sent)
        resent += m.method == 1 && (m.secondId >> 4) == 1 ? 1 : 0;
    EXPECT_GT(b.lost, 500u);
    EXPECT_GT(resent, 500u);
    // A lost frame is reported each round until it arrives or its turn
    // comes, so a lost resend or a relay that lacked the frame at the first
    // report costs nothing: every viewer, one hop down or two, skips well
    // below 0.5 % of its frames.
    for (size_t i = 1; i < b.nodes.size(); i++) {
        const Cache::Stats& s = b.nodes[i].live->EntryAt(b.nodes[i].priv)->cache.Stat();
        const uint32_t turns = s.played + s.skipped;
        const uint32_t per1000 = 5;
        EXPECT_GT(turns, 4000u) << b.nodes[i].node->name;
        EXPECT_LT(s.skipped * 1000, turns * per1000)
            << b.nodes[i].node->name << ": " << s.skipped << " skipped of " << turns;
        printf("%s: %u played, %u skipped\n", b.nodes[i].node->name.c_str(), s.played, s.skipped);
    }
}

} // namespace
