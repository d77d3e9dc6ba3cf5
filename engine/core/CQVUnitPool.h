// Fixed table of units addressed by handle (index << 16 | cookie), the shape
// every table of the engine shares: objects, multicasts, waiters, extension
// instances, timers, windows, devices, sockets, parameters.
//
// Init allocates all N units at once; there is no later growth. Free units
// wait on a free list, units in use on a used list. Alloc hands out a free
// unit (which one: QVUnitReuse) and gives it a new cookie (qvRand16 of its
// previous one), so a handle kept after its unit was released is refused. A
// pool made with `renewAtRelease` draws a new cookie at release too, for
// owners that must refuse a stale handle at once. A pool made with names
// keeps a string hash of N buckets over the units' names (SetName,
// FindName).
//
// Tables addressed by index alone (their index travels in a message) use
// AllocIndex/AtIndex/ReleaseIndex: the same lists, the cookie unused.
//
// Threads: not thread-safe. The owner holds its own lock around every call
// and around every use of a unit pointer it got from the pool. Exhaustion is
// reported as 0 (or -1); the owner logs its own text for it.
// T must be default-constructible; a unit's T is reset to T() when the unit
// is released, so each allocation starts from a cleared unit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "CQVList.h"
#include "CQVStrBuf.h"
#include "CQVStrHash.h"
#include "qvAlloc.h"
#include "qvHandle.h"

// Which free unit Alloc hands out. Fresh units go out in index order in
// every mode.
enum class QVUnitReuse : uint8_t {
    LastFreed,   // the most recently freed unit first (released to the front)
    FirstFreed,  // the longest free unit first (released to the end)
    LowestIndex, // the free unit with the lowest index
};

struct QVUnitPoolOptions {
    bool names = false;          // keep a name hash of N buckets
    bool renewAtRelease = false; // a released unit's handle is stale at once
    QVUnitReuse reuse = QVUnitReuse::LastFreed;
};

template <class T>
class CQVUnitPool {
public:
    static constexpr uint32_t kMaxUnits = 0x10000; // the index has 16 bits

    CQVUnitPool() = default;
    CQVUnitPool(const CQVUnitPool&) = delete;
    CQVUnitPool& operator=(const CQVUnitPool&) = delete;
    ~CQVUnitPool() { Clean(); }

    // Allocates `count` units (1..65536), all free, in index order. Returns 1,
    // or 0 when count is out of range or memory runs out (the pool then stays
    // empty). A pool that was initialised before is cleaned first.
    int Init(uint32_t count, bool withNames = false, bool renewAtRelease = false)
    {
        return Init(count, QVUnitPoolOptions{withNames, renewAtRelease, QVUnitReuse::LastFreed});
    }
    int Init(uint32_t count, const QVUnitPoolOptions& options)
    {
        Clean();
        if (count == 0 || count > kMaxUnits)
            return 0;
        void* block = qvAlloc(sizeof(Unit) * size_t(count));
        if (!block)
            return 0;
        if (options.names && !qvHashInit(&m_names, count)) {
            qvFree(block);
            return 0;
        }
        m_units = static_cast<Unit*>(block);
        for (uint32_t i = 0; i < count; ++i) {
            std::construct_at(&m_units[i]);
            qvListAppend(&m_free, &m_units[i].link);
        }
        m_count = count;
        m_renewAtRelease = options.renewAtRelease;
        m_reuse = options.reuse;
        return 1;
    }

    // Gives a pool made without names its name hash, for owners that report
    // a failing table and a failing hash apart. 1, or 0 when memory runs out
    // (the pool then stays without names).
    int InitNames()
    {
        if (m_names.buckets)
            return 1;
        return m_count && qvHashInit(&m_names, m_count) ? 1 : 0;
    }

    // Frees the units (and the name hash). Call after every thread that uses
    // the pool has stopped.
    void Clean()
    {
        for (uint32_t i = 0; i < m_count; ++i)
            std::destroy_at(&m_units[i]);
        qvFree(m_units);
        m_units = nullptr;
        m_count = 0;
        m_used = 0;
        m_free = CQVList();
        m_usedList = CQVList();
        qvHashClean(&m_names);
    }

    uint32_t Count() const { return m_count; }
    uint32_t UsedCount() const { return m_used; }

    // Hands out a unit: its handle, or 0 when none is free. `unit` (optional)
    // receives the unit's value.
    uint32_t Alloc(T** unit = nullptr)
    {
        Unit* u = Take();
        if (!u)
            return 0;
        u->cookie = qvRand16(u->cookie);
        if (unit)
            *unit = &u->value;
        return qvHandleMake(IndexOf(u), u->cookie);
    }

    // The unit the handle names, or null when its index is N or above, its
    // cookie is stale, the unit is free or the handle is 0.
    T* Find(uint32_t handle)
    {
        Unit* u = UnitOf(handle);
        return u ? &u->value : nullptr;
    }

    // Returns the unit to the free list (and out of its name bucket).
    // Returns 1, or 0 when the handle is refused.
    int Release(uint32_t handle)
    {
        Unit* u = UnitOf(handle);
        if (!u)
            return 0;
        Give(u, m_reuse == QVUnitReuse::FirstFreed);
        return 1;
    }

    // Returns a unit whose set-up failed right after Alloc to the front of
    // the free list, whatever the pool's reuse order, so it is the next one
    // handed out. Returns 1, or 0 when the handle is refused.
    int GiveBack(uint32_t handle)
    {
        Unit* u = UnitOf(handle);
        if (!u)
            return 0;
        Give(u, false);
        return 1;
    }

    // Whether `value` is the value of one of the pool's units, free or in use.
    bool Holds(const T* value) const { return FromValue(value) != nullptr; }

    // The handle of the unit in use that holds `value`, 0 when `value` is
    // not the value of a unit in use of this pool.
    uint32_t HandleOf(const T* value) const
    {
        const Unit* u = FromValue(value);
        return u && u->used ? qvHandleMake(IndexOf(u), u->cookie) : 0;
    }

    // Index-addressed tables: the unit's index, or -1 when none is free.
    int AllocIndex(T** unit = nullptr)
    {
        Unit* u = Take();
        if (!u)
            return -1;
        if (unit)
            *unit = &u->value;
        return static_cast<int>(IndexOf(u));
    }
    // The unit at the index when it is in use, else null.
    T* AtIndex(uint32_t index)
    {
        return index < m_count && m_units[index].used ? &m_units[index].value : nullptr;
    }
    int ReleaseIndex(uint32_t index)
    {
        if (!AtIndex(index))
            return 0;
        Give(&m_units[index], m_reuse == QVUnitReuse::FirstFreed);
        return 1;
    }

    // The handle of the unit in use at the index, 0 when it is free.
    uint32_t HandleAt(uint32_t index) const
    {
        if (index >= m_count || !m_units[index].used)
            return 0;
        return qvHandleMake(index, m_units[index].cookie);
    }

    // Names (pools made withNames only). SetName replaces the unit's name and
    // moves it to the name's bucket; returns 1, or 0 when the handle is
    // refused, the pool has no names or memory runs out (the unit then has no
    // name). FindName gives the handle of a unit in use with exactly that
    // name, 0 when none.
    int SetName(uint32_t handle, const char* name)
    {
        Unit* u = UnitOf(handle);
        if (!u || !m_names.buckets)
            return 0;
        qvHashRemove(&m_names, &u->nameLink, u->name.Str());
        if (!u->name.Assign(name))
            return 0;
        qvHashAdd(&m_names, &u->nameLink, u->name.Str());
        return 1;
    }
    uint32_t FindName(const char* name) const
    {
        for (QVListLink* l = qvHashFind(&m_names, name ? name : ""); l; l = l->next) {
            const Unit* u = FromNameLink(l);
            if (u->name.Equal(name))
                return qvHandleMake(IndexOf(u), u->cookie);
        }
        return 0;
    }
    // The unit's name ("" when it has none), null when the handle is refused.
    const char* NameOf(uint32_t handle)
    {
        Unit* u = UnitOf(handle);
        return u ? u->name.Str() : nullptr;
    }

    // Walk of the units in use, in the order they were allocated.
    uint32_t First() const { return HandleOfLink(m_usedList.head); }
    uint32_t Next(uint32_t handle)
    {
        Unit* u = UnitOf(handle);
        return u ? HandleOfLink(u->link.next) : 0;
    }
    // Calls f(handle, value) for every unit in use; f may release the unit it
    // was given (the next one is fetched first).
    template <class F>
    void ForEach(F f)
    {
        QVListLink* next;
        for (QVListLink* l = m_usedList.head; l; l = next) {
            next = l->next;
            Unit* u = FromLink(l);
            f(qvHandleMake(IndexOf(u), u->cookie), u->value);
        }
    }

private:
    struct Unit {
        QVListLink link;     // on the free list or the used list
        QVListLink nameLink; // in the name bucket while named
        CQVStrBuf name;
        uint16_t cookie = 0;
        bool used = false;
        T value{};
    };

    uint32_t IndexOf(const Unit* u) const { return static_cast<uint32_t>(u - m_units); }

    // A link's unit is found from its address inside the array.
    Unit* FromLink(QVListLink* l) const
    {
        uintptr_t offset =
            reinterpret_cast<uintptr_t>(l) - reinterpret_cast<uintptr_t>(&m_units[0].link);
        return &m_units[offset / sizeof(Unit)];
    }
    const Unit* FromNameLink(const QVListLink* l) const
    {
        uintptr_t offset =
            reinterpret_cast<uintptr_t>(l) - reinterpret_cast<uintptr_t>(&m_units[0].nameLink);
        return &m_units[offset / sizeof(Unit)];
    }
    const Unit* FromValue(const T* value) const
    {
        if (!m_units)
            return nullptr;
        uintptr_t first = reinterpret_cast<uintptr_t>(&m_units[0].value);
        uintptr_t at = reinterpret_cast<uintptr_t>(value);
        if (at < first)
            return nullptr;
        uintptr_t offset = at - first;
        if (offset % sizeof(Unit) != 0 || offset / sizeof(Unit) >= m_count)
            return nullptr;
        return &m_units[offset / sizeof(Unit)];
    }
    uint32_t HandleOfLink(QVListLink* l) const
    {
        if (!l)
            return 0;
        const Unit* u = FromLink(l);
        return qvHandleMake(IndexOf(u), u->cookie);
    }

    Unit* UnitOf(uint32_t handle) const
    {
        if (handle == 0)
            return nullptr;
        uint32_t index = qvHandleIndex(handle);
        if (index >= m_count)
            return nullptr;
        Unit* u = &m_units[index];
        if (!u->used || u->cookie != qvHandleCookie(handle))
            return nullptr;
        return u;
    }

    Unit* Take()
    {
        Unit* u = m_reuse == QVUnitReuse::LowestIndex ? LowestFree() : FromFree();
        if (!u)
            return nullptr;
        u->used = true;
        qvListAppend(&m_usedList, &u->link);
        ++m_used;
        return u;
    }

    Unit* FromFree()
    {
        QVListLink* l = qvListPopFront(&m_free);
        return l ? FromLink(l) : nullptr;
    }
    // Tables of a few dozen units: a walk of the array is cheap enough.
    Unit* LowestFree()
    {
        if (m_used == m_count)
            return nullptr;
        for (uint32_t i = 0; i < m_count; ++i) {
            if (!m_units[i].used) {
                qvListRemove(&m_free, &m_units[i].link);
                return &m_units[i];
            }
        }
        return nullptr;
    }

    void Give(Unit* u, bool toEnd)
    {
        qvListRemove(&m_usedList, &u->link);
        qvHashRemove(&m_names, &u->nameLink, u->name.Str());
        u->name.Free();
        u->used = false;
        std::destroy_at(&u->value);
        std::construct_at(&u->value);
        if (m_renewAtRelease)
            u->cookie = qvRand16(u->cookie);
        if (toEnd)
            qvListAppend(&m_free, &u->link);
        else
            qvListPushFront(&m_free, &u->link);
        --m_used;
    }

    Unit* m_units = nullptr;
    uint32_t m_count = 0;
    uint32_t m_used = 0;
    bool m_renewAtRelease = false;
    QVUnitReuse m_reuse = QVUnitReuse::LastFreed;
    CQVList m_free;
    CQVList m_usedList;
    CQVStrHash m_names;
};
