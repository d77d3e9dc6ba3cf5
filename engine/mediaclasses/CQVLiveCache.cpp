#include "CQVLiveCache.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "qvAlloc.h"
#include "qvBigEndian.h"
#include "qvDebug.h"

using qvbe::GetU32;

namespace {

CQVLiveCache::Frm* FrmOf(QVListLink* l)
{
    return l ? reinterpret_cast<CQVLiveCache::Frm*>(reinterpret_cast<char*>(l) -
                                                    offsetof(CQVLiveCache::Frm, link))
             : nullptr;
}

void FrmDelete(CQVLiveCache::Frm* f)
{
    qvFree(f->buf);
    delete f;
}

bool IsKey(const CQVLiveCache::Frm* f)
{
    return f->kind == 1 && f->key;
}

} // namespace

uint32_t CQVLiveCache::Capacity(uint32_t cacheSize, bool source)
{
    if (cacheSize == 0)
        return 0;
    uint64_t cap = source ? uint64_t(cacheSize) + 15 : uint64_t(cacheSize) + 40;
    if (!source && cap < 60)
        cap = 60;
    return cap > kRingMax ? 0 : static_cast<uint32_t>(cap);
}

int CQVLiveCache::Init(uint32_t id, uint32_t cacheSize, bool source, bool keep, uint32_t media)
{
    Clean();
    const uint32_t cap = Capacity(cacheSize, source);
    if (!cap || m_ring.Init(cap) != 0)
        return 0;
    m_id = id;
    m_source = source;
    m_keep = keep;
    m_media = media;
    m_stats = Stats();
    return 1;
}

void CQVLiveCache::Clean()
{
    Frm* f = nullptr;
    while (m_ring.IsInit() && m_ring.Pop(&f) == 0)
        if (f)
            FrmDelete(f);
    while (QVListLink* l = qvListPopFront(&m_freeKey))
        FrmDelete(FrmOf(l));
    while (QVListLink* l = qvListPopFront(&m_freeOther))
        FrmDelete(FrmOf(l));
    m_ring.Release();
    for (Slot& s : m_slot)
        s = Slot();
    m_keyItems = 0;
    m_playSlot = 0;
}

int CQVLiveCache::SlotAdd(uint32_t cookie)
{
    if (!cookie)
        return -1;
    const int at = SlotOf(cookie);
    if (at >= 0)
        return at;
    for (uint32_t i = 0; i < kSlots; i++)
        if (!m_slot[i].cookie) {
            m_slot[i] = Slot();
            m_slot[i].cookie = cookie;
            return static_cast<int>(i);
        }
    return -1;
}

int CQVLiveCache::SlotOf(uint32_t cookie) const
{
    for (uint32_t i = 0; cookie && i < kSlots; i++)
        if (m_slot[i].cookie == cookie)
            return static_cast<int>(i);
    return -1;
}

uint64_t CQVLiveCache::CountBefore(uint32_t slot) const
{
    uint64_t n = 0;
    for (uint32_t i = 0; i < slot; i++)
        n += m_slot[i].count;
    return n;
}

// The position of frame f of a slot, without changing it: -1 before the
// slot's first frame or while it has none.
int64_t CQVLiveCache::PosOf(uint32_t slot, uint32_t f) const
{
    const Slot& s = m_slot[slot];
    if (!s.first || f < s.first)
        return -1;
    return static_cast<int64_t>(CountBefore(slot) + (f - s.first));
}

// The position a frame takes: the slot's first frame fixes its First.
// Frame numbers count from 1, so frame 0 has none.
int64_t CQVLiveCache::FrmPos(uint32_t slot, uint32_t f, bool* older)
{
    Slot& s = m_slot[slot];
    *older = false;
    if (!f)
        return -1;
    if (!s.first)
        s.first = f;
    else if (f < s.first)
        return -1;
    else
        *older = f < s.last;
    return PosOf(slot, f);
}

void CQVLiveCache::FrmLast(uint32_t slot, uint32_t f, uint32_t kind, uint32_t capStamp)
{
    Slot& s = m_slot[slot];
    if (f <= s.last)
        return;
    s.last = f;
    if (m_media == 2 && capStamp)
        (kind == 0 ? s.audioCache : s.videoCache) = capStamp;
    s.count = f - s.first + 1;
}

void CQVLiveCache::Count(uint32_t slot, uint32_t f, uint32_t kind, uint32_t length,
                         uint32_t capStamp)
{
    m_stats.bytes += length;
    m_stats.frames++;
    if (m_media == 2)
        (kind == 0 ? m_stats.audioFrames : m_stats.videoFrames)++;
    FrmLast(slot, f, kind, capStamp);
}

// On a viewer, slot 0 goes once it spans no position, unless it is the
// slot of the frame being added (*slot 0): that slot stays, so the index
// the caller holds stays valid. The slots behind move down.
void CQVLiveCache::SlotsDown(int* slot)
{
    while (!m_source && *slot > 0 && !m_slot[0].count) {
        for (uint32_t i = 0; i + 1 < kSlots; i++)
            m_slot[i] = m_slot[i + 1];
        m_slot[kSlots - 1] = Slot();
        (*slot)--;
    }
}

// The oldest position leaves slot 0 (the item there went back to its free
// list). An own slot that spans nothing moves its First on all the same.
void CQVLiveCache::FrmPop(int* slot)
{
    SlotsDown(slot);
    Slot& s = m_slot[0];
    if (s.count) {
        s.first++;
        s.count--;
    } else if (*slot == 0) {
        s.first++;
    }
    SlotsDown(slot);
}

// Pops the oldest positions until the frame's position lies within the
// ring. Once nothing cached is left, the older slots go at once and the
// frame's slot starts over with the frame at the last position, so a jump
// in frame numbers costs no loop over the numbers skipped.
bool CQVLiveCache::MakeRoom(int* slot, uint32_t f, int64_t* pos)
{
    const int64_t cap = m_ring.Capacity();
    while (*pos >= cap) {
        // The oldest position is slot 0's First: not played yet once the
        // viewer plays (Next set) and Next has not passed it.
        const Slot& oldest = m_slot[0];
        const bool unplayed =
            !m_source && oldest.count && oldest.next && oldest.first >= oldest.next;
        Frm* item = nullptr;
        if (m_ring.Pop(&item) == 0) {
            m_stats.behind += unplayed ? 1 : 0;
            if (item) {
                m_keyItems -= IsKey(item) ? 1 : 0;
                Give(item);
            }
            FrmPop(slot);
        } else {
            for (uint32_t i = 0; i < static_cast<uint32_t>(*slot); i++)
                m_slot[i].count = 0;
            SlotsDown(slot);
            if (*slot != 0)
                return false;
            Slot& s = m_slot[0];
            const int64_t own = PosOf(0, f);
            if (own >= cap) {
                const uint64_t skip = static_cast<uint64_t>(own - (cap - 1));
                s.first += static_cast<uint32_t>(skip);
                s.count = s.count > skip ? s.count - static_cast<uint32_t>(skip) : 0;
            }
        }
        *pos = PosOf(static_cast<uint32_t>(*slot), f);
        if (*pos < 0)
            return false;
    }
    return true;
}

// A source that caches its frames keeps its only key frame while the ring
// is full: a frame that is not a key frame is then only counted.
bool CQVLiveCache::KeepsKey(const uint8_t* frame, uint32_t kind) const
{
    if (kind == 1 && frame[kHead])
        return false;
    Frm* oldest = nullptr;
    return m_ring.Peek(0, &oldest) == 0 && oldest && IsKey(oldest) && m_keyItems == 1;
}

CQVLiveCache::Frm* CQVLiveCache::Take(uint32_t length, bool key)
{
    CQVList* list = key ? &m_freeKey : &m_freeOther;
    Frm* f = FrmOf(qvListPopFront(list));
    if (!f && !(f = new (std::nothrow) Frm()))
        return nullptr;
    const uint64_t need = uint64_t(length) + kHead;
    if (f->bufSize < need) {
        const uint64_t size = (need + 255) & ~uint64_t(255);
        uint8_t* buf = size <= UINT32_MAX ? static_cast<uint8_t*>(qvAlloc(size)) : nullptr;
        if (!buf) {
            qvListAppend(list, &f->link);
            return nullptr;
        }
        qvFree(f->buf);
        f->buf = buf;
        f->bufSize = static_cast<uint32_t>(size);
    }
    return f;
}

void CQVLiveCache::Give(Frm* item)
{
    qvListAppend(IsKey(item) ? &m_freeKey : &m_freeOther, &item->link);
}

// Stores the item at pos; the positions between the ring's end and pos
// become empty.
int CQVLiveCache::Place(int64_t pos, Frm* item)
{
    for (int64_t p = m_ring.Count(); p < pos; p++)
        if (m_ring.PutAt(static_cast<uint32_t>(p), nullptr) != 0)
            return 0;
    return m_ring.PutAt(static_cast<uint32_t>(pos), item) == 0;
}

int CQVLiveCache::Add(const uint8_t* frame, uint32_t size, uint32_t kind, uint32_t current)
{
    if (!m_ring.IsInit() || !frame || size < kHead + kInfo)
        return 0;
    const uint32_t f = GetU32(frame);
    const uint32_t cookie = GetU32(frame + 8);
    const uint32_t length = size - kHead;
    const uint32_t capStamp = GetU32(frame + kHead + 4);
    if (m_source && !m_keep) {
        Count(0, f, kind, length, capStamp);
        return 1;
    }
    int slot = m_source ? 0 : SlotOf(cookie);
    if (slot < 0 && cookie == current)
        slot = SlotAdd(cookie);
    if (slot < 0) {
        qvDebugOut("ClassLive: CacheFrmAdd, invalid uCookie, uPrivID=%u, uCookie=%u, uFrmNo=%u",
                   m_id, cookie, f);
        return 0;
    }
    bool older = false;
    int64_t pos = FrmPos(static_cast<uint32_t>(slot), f, &older);
    if (pos < 0) {
        qvDebugOut("ClassLive: CacheFrmAdd, invalid frame no, uPrivID=%u, uFrmNo=%u", m_id, f);
        return 0;
    }
    // A stale set's frames only fill its gaps.
    if (cookie != current && !older)
        return 0;
    if (m_source && pos >= m_ring.Capacity() && KeepsKey(frame, kind)) {
        Count(static_cast<uint32_t>(slot), f, kind, length, capStamp);
        return 1;
    }
    if (!MakeRoom(&slot, f, &pos)) {
        qvDebugOut("ClassLive: CacheFrmAdd, Pos index pop. uPrivID=%u, uFrmNo=%u", m_id, f);
        return 0;
    }
    Frm* at = nullptr;
    if (m_ring.Peek(static_cast<uint32_t>(pos), &at) == 0 && at) {
        qvDebugOut("ClassLive: CacheFrmAdd, Frame exist in cache, uPrivID=%u, uFrmNo=%u", m_id, f);
        return 1;
    }
    const bool key = kind == 1 && frame[kHead];
    Frm* item = Take(length, key);
    if (!item)
        return 0;
    memcpy(item->buf, frame, size);
    item->length = length;
    item->stamp = GetU32(frame + 4);
    item->kind = kind;
    item->key = kind == 1 ? frame[kHead] : 0;
    item->cookie = cookie;
    item->frmNo = f;
    if (!Place(pos, item)) {
        Give(item);
        qvDebugOut("ClassLive: CacheFrmAdd, add to cache failed, uPrivID=%u, uFrmNo=%u", m_id, f);
        return 0;
    }
    m_keyItems += key ? 1 : 0;
    Count(static_cast<uint32_t>(slot), f, kind, length, capStamp);
    return 1;
}

// A stamp ahead of this clock counts as age 0: the sender's clock offset,
// estimated from a round trip, may put a converted stamp in the future (an
// answer that came late makes the offset long by half its lateness), and as
// an unsigned age such a frame would play at once, with no delay at all. It
// waits Delay from its stamp. A clock that wrapped below the stamp counts one
// less.
uint32_t CQVLiveCache::AgeOf(uint32_t now, uint32_t stamp)
{
    if (static_cast<int32_t>(now - stamp) < 0)
        return 0;
    return now < stamp ? now - stamp - 1 : now - stamp;
}

const CQVLiveCache::Frm* CQVLiveCache::PlayDue(uint32_t now, uint32_t delay)
{
    for (;;) {
        // The set being played: the first, in slot order, with frames left.
        int at = -1;
        for (uint32_t i = 0; i < kSlots && m_slot[i].cookie && at < 0; i++)
            if (m_slot[i].count && m_slot[i].last >= m_slot[i].next)
                at = static_cast<int>(i);
        if (at < 0)
            return nullptr;
        Slot& s = m_slot[at];
        if (s.next < s.first)
            s.next = s.first;
        const int64_t pos = PosOf(static_cast<uint32_t>(at), s.next);
        Frm* item = nullptr;
        if (pos < 0 || pos >= m_ring.Count() || m_ring.Peek(static_cast<uint32_t>(pos), &item))
            return nullptr;
        if (!item) {
            // A missing frame is passed at its turn (a debug line each: the
            // only sign outside the engine of what a viewer did not play).
            qvDebugOut("ClassLive: CachePlay, skip. uPrivID=%u, uFrmNo=%u", m_id, s.next);
            s.next++;
            m_stats.skipped++;
            continue;
        }
        if (AgeOf(now, item->stamp) < delay)
            return nullptr;
        m_playSlot = static_cast<uint32_t>(at);
        return item;
    }
}

void CQVLiveCache::PlayDone(const Frm* f, bool passed)
{
    Slot& s = m_slot[m_playSlot];
    s.next++;
    (passed ? m_stats.late : m_stats.played)++;
    const uint32_t capStamp = GetU32(f->buf + kHead + 4);
    if (m_media == 2 && capStamp)
        (f->kind == 0 ? s.audioPlay : s.videoPlay) = capStamp;
}

// The slot of `cookie` when it has frames between Next and Last, with its
// index and the middle of that span; null otherwise.
const CQVLiveCache::Slot* CQVLiveCache::LossSlot(uint32_t cookie, uint32_t* at,
                                                 uint32_t* middle) const
{
    const int i = SlotOf(cookie);
    if (i < 0 || m_slot[i].next >= m_slot[i].last)
        return nullptr;
    const Slot& s = m_slot[i];
    *at = static_cast<uint32_t>(i);
    *middle = s.next + (s.last - s.next) / 2;
    return &s;
}

uint32_t CQVLiveCache::LossScan(uint32_t cookie, uint32_t mask, uint32_t* from) const
{
    uint32_t at = 0, middle = 0;
    const Slot* s = LossSlot(cookie, &at, &middle);
    if (!s)
        return 0;
    return FirstMissing(at, mask, *from >= middle ? *from + 1 : middle, s->last, from);
}

uint32_t CQVLiveCache::LossRescan(uint32_t cookie, uint32_t mask, uint32_t* from,
                                  uint32_t upTo) const
{
    uint32_t at = 0, middle = 0;
    const Slot* slot = LossSlot(cookie, &at, &middle);
    if (!slot)
        return 0;
    const Slot& s = *slot;
    // The older half (below the middle) is all reported: its missing
    // frames went missing while other frames passed them.
    const uint32_t to = upTo >= middle || middle == 0 ? upTo : middle - 1;
    if (*from >= to)
        return 0;
    const uint32_t end = to < s.last ? to + 1 : s.last;
    // Nothing below First is held (Next is 0 before the first play step).
    const uint32_t low = s.next > s.first ? s.next : s.first;
    return FirstMissing(at, mask, *from >= low ? *from + 1 : low, end, from);
}

// The first frame number f in [begin, end) with bit (f & 7) set in mask
// that is not held, stored in *from; 0 when there is none or the ring
// cannot say.
uint32_t CQVLiveCache::FirstMissing(uint32_t at, uint32_t mask, uint32_t begin, uint32_t end,
                                    uint32_t* from) const
{
    for (uint32_t f = begin; f < end; f++) {
        if (!(mask & (1u << (f & 7))))
            continue;
        const int64_t pos = PosOf(at, f);
        Frm* item = nullptr;
        if (pos < 0 || pos >= m_ring.Capacity() || pos >= m_ring.Count() ||
            m_ring.Peek(static_cast<uint32_t>(pos), &item))
            return 0;
        if (!item) {
            *from = f;
            return f;
        }
    }
    return 0;
}

int CQVLiveCache::Find(uint32_t cookie, uint32_t f, Frm** item) const
{
    *item = nullptr;
    const int at = SlotOf(cookie);
    const int64_t pos = at < 0 ? -1 : PosOf(static_cast<uint32_t>(at), f);
    if (pos < 0)
        return -1;
    if (pos >= m_ring.Count())
        return 0;
    return m_ring.Peek(static_cast<uint32_t>(pos), item) == 0 ? 1 : 0;
}

bool CQVLiveCache::Holds(uint32_t cookie, uint32_t f) const
{
    const int at = SlotOf(cookie);
    Frm* item = nullptr;
    return at >= 0 && f < m_slot[at].last && Find(cookie, f, &item) == 1 && item;
}

CQVLiveCache::Frm* CQVLiveCache::KeyFind(uint32_t cookie, uint32_t* keyPos) const
{
    const int at = SlotOf(cookie);
    if (!m_keep || at < 0 || !m_slot[at].first)
        return nullptr;
    const Slot& s = m_slot[at];
    const uint64_t before = CountBefore(static_cast<uint32_t>(at));
    const uint64_t count = m_ring.Count();
    Frm* item = nullptr;
    auto itemAt = [&](uint32_t g) {
        const uint64_t pos = before + (g - s.first);
        item = nullptr;
        return pos < count && m_ring.Peek(static_cast<uint32_t>(pos), &item) == 0 && item &&
            item->kind == 1;
    };
    if (*keyPos == 0) {
        // The newest cached key frame, from below the newest position down.
        uint64_t present = count > before ? count - before : 0;
        present = present < s.count ? present : s.count;
        uint64_t g = s.first + present < s.last ? s.first + present : s.last;
        if (g > s.first)
            g--;
        for (;; g--) {
            if (itemAt(static_cast<uint32_t>(g)) && item->key) {
                *keyPos = static_cast<uint32_t>(g);
                return item;
            }
            if (g <= s.first)
                return nullptr;
        }
    }
    if (*keyPos < s.first)
        return nullptr;
    for (uint64_t g = uint64_t(*keyPos) + 1; g <= s.last && before + (g - s.first) < count; g++)
        if (itemAt(static_cast<uint32_t>(g))) {
            *keyPos = static_cast<uint32_t>(g);
            return item;
        }
    return nullptr;
}
