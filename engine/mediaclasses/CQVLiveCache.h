// The frame cache of one Live object: a ring of positions that follows the
// frame numbers of up to four init sets (slots) back to back, with empty
// positions for frames not (yet) received. A viewer plays each frame once
// it is Delay milliseconds old and skips a missing one when its turn comes;
// both sides find in it the frames a neighbour reports missing and the
// frames that start a new neighbour on a key frame.
//
// Positions: the position of frame f of slot i is the sum of Count over
// the slots before i plus f - First of slot i; position 0 is the oldest
// entry of the ring. Each slot's Next is its play cursor (on a source, the
// number of the last frame sent).
//
// Owns: the ring (`CQVTQue` of item pointers), every item in it or on its
// two free lists (video key frames apart) with their buffers, the four
// slots and the statistics of the frames added. Items are deleted only by
// Clean (or the destructor). The Live class (CQVClassLive) keeps one per
// object entry and does everything that reaches the node: sends, writes to
// the media instance, events.
// Threads: the node's dispatch thread, under the node lock (the Live
// class's operations); no lock of its own.
#pragma once
#include <cstdint>

#include "CQVList.h"
#include "CQVTQue.h"

class CQVLiveCache {
public:
    static constexpr uint32_t kSlots = 4;
    static constexpr uint32_t kHead = 16; // frame header: FrmNo, stamp, Cookie, length
    static constexpr uint32_t kInfo = 8;  // key, Code, Mode, rotation, capture stamp
    // The largest ring: a viewer's with the largest CacheSize an init set
    // carries (16 bits).
    static constexpr uint32_t kRingMax = 0xFFFF + 40;

    // One init set in the ring.
    struct Slot {
        uint32_t cookie = 0; // 0: slot empty; used slots are the first ones
        uint32_t count = 0;  // positions spanned: Last - First + 1
        uint32_t last = 0;   // the newest frame added
        uint32_t next = 0;   // the next frame to play (source: the last sent)
        uint32_t first = 0;  // the oldest position's frame; 0 before any frame
        // Media 2: capture stamps of the newest added and last played frames.
        uint32_t audioCache = 0;
        uint32_t audioPlay = 0;
        uint32_t videoCache = 0;
        uint32_t videoPlay = 0;
    };

    // One cached frame, kept as it travels (header, info bytes, data).
    struct Frm {
        QVListLink link; // a free list
        uint8_t* buf = nullptr;
        uint32_t bufSize = 0; // a multiple of 256
        uint32_t length = 0;  // bytes after the header: 8 + data
        uint32_t stamp = 0;   // this node's millisecond tick
        uint32_t kind = 0;    // 0 audio, 1 video
        uint32_t key = 0;     // the key byte of a video frame
        uint32_t cookie = 0;
        uint32_t frmNo = 0;
    };

    // Counted since Init (Bytes and Frames of every frame added, the audio
    // and video frames of a media file) and the key frames played or sent.
    struct Stats {
        uint32_t bytes = 0;
        uint32_t frames = 0;
        uint32_t audioFrames = 0;
        uint32_t videoFrames = 0;
        uint32_t keyCount = 0;
        uint32_t played = 0;  // frames handed to play-out
        uint32_t skipped = 0; // empty positions passed at their turn
        uint32_t late = 0;    // audio frames passed as they would be heard late
        // Frames a full ring let go before their turn (a viewer that fell
        // behind), received or not.
        uint32_t behind = 0;
        // Every frame not played: skipped, late or let go behind.
        uint32_t NotPlayed() const { return skipped + late + behind; }
    };

    // A frame's age at now by its stamp (this node's clock); a stamp ahead
    // of now counts as age 0.
    static uint32_t AgeOf(uint32_t now, uint32_t stamp);

    CQVLiveCache() = default;
    ~CQVLiveCache() { Clean(); }
    CQVLiveCache(const CQVLiveCache&) = delete;
    CQVLiveCache& operator=(const CQVLiveCache&) = delete;

    // Positions of the ring: a source's CacheSize + 15, a viewer's the
    // larger of CacheSize + 40 and 60; 0 when CacheSize is 0 or the ring
    // would pass kRingMax.
    static uint32_t Capacity(uint32_t cacheSize, bool source);
    // Makes the ring for an object (id for the log lines); keep: a source
    // that caches its own frames; media 2 counts audio and video apart.
    // Clears the slots and statistics. 1 done, 0 refused or no memory.
    int Init(uint32_t id, uint32_t cacheSize, bool source, bool keep, uint32_t media);
    // Deletes every item, frees the ring and clears the slots.
    void Clean();
    bool IsInit() const { return m_ring.IsInit(); }
    uint32_t RingCapacity() const { return m_ring.Capacity(); }
    uint32_t RingCount() const { return m_ring.Count(); }

    // The slot holding cookie, else the first empty one, which takes it;
    // -1 when all four hold others.
    int SlotAdd(uint32_t cookie);
    int SlotOf(uint32_t cookie) const;
    const Slot& SlotAt(uint32_t i) const { return m_slot[i]; }
    Slot& SlotAt(uint32_t i) { return m_slot[i]; }
    const Stats& Stat() const { return m_stats; }
    Stats& Stat() { return m_stats; }

    // Adds a frame (header, info bytes and data, the stamp already in this
    // node's clock) of the given kind; current is the object's Cookie.
    // 1 taken or already present, 0 refused.
    int Add(const uint8_t* frame, uint32_t size, uint32_t kind, uint32_t current);

    // Play-out: the next frame at least delay ms old at now (a stamp ahead
    // of now is age 0), passing the empty positions before it; null when
    // none is due.
    const Frm* PlayDue(uint32_t now, uint32_t delay);
    // The frame PlayDue gave is done with: its slot's Next moves on. It
    // counts as played, or (passed) as passed late.
    void PlayDone(const Frm* f, bool passed = false);

    // The next lost frame above *from (or from the middle between Next and
    // Last) of the set, among the part bits of mask; 0 when none.
    uint32_t LossScan(uint32_t cookie, uint32_t mask, uint32_t* from) const;
    // The next frame above *from still missing among the frames not played
    // yet (Next up to below Last) that lie in the older half or not above
    // upTo (the last reported), among the bits of mask: a lost frame not
    // repaired yet; 0 when none.
    uint32_t LossRescan(uint32_t cookie, uint32_t mask, uint32_t* from, uint32_t upTo) const;
    // Frame f of the set in the ring: 1 with *item (null for an empty
    // position), 0 not within the ring, -1 no position (below First, or
    // the set unknown).
    int Find(uint32_t cookie, uint32_t f, Frm** item) const;
    // A late duplicate: f is older than the set's newest frame and cached.
    bool Holds(uint32_t cookie, uint32_t f) const;
    // The next cached frame of a key-frame start: with *keyPos 0 the
    // newest cached video key frame, else the first video frame after
    // *keyPos; *keyPos becomes its number. Null when none (or keep is off).
    Frm* KeyFind(uint32_t cookie, uint32_t* keyPos) const;

private:
    int64_t PosOf(uint32_t slot, uint32_t f) const;
    const Slot* LossSlot(uint32_t cookie, uint32_t* at, uint32_t* middle) const;
    uint32_t FirstMissing(uint32_t at, uint32_t mask, uint32_t begin, uint32_t end,
                          uint32_t* from) const;
    uint64_t CountBefore(uint32_t slot) const;
    int64_t FrmPos(uint32_t slot, uint32_t f, bool* older);
    bool MakeRoom(int* slot, uint32_t f, int64_t* pos);
    void SlotsDown(int* slot);
    void FrmPop(int* slot);
    void FrmLast(uint32_t slot, uint32_t f, uint32_t kind, uint32_t capStamp);
    void Count(uint32_t slot, uint32_t f, uint32_t kind, uint32_t length, uint32_t capStamp);
    bool KeepsKey(const uint8_t* frame, uint32_t kind) const;
    Frm* Take(uint32_t length, bool key);
    int Place(int64_t pos, Frm* item);
    void Give(Frm* item);

    CQVTQue<Frm> m_ring;
    CQVList m_freeKey;
    CQVList m_freeOther;
    Slot m_slot[kSlots];
    Stats m_stats;
    uint32_t m_id = 0;
    uint32_t m_media = 0;
    uint32_t m_keyItems = 0; // video key frames in the ring
    uint32_t m_playSlot = 0; // the slot of the frame PlayDue gave
    bool m_source = false;
    bool m_keep = false;
};
