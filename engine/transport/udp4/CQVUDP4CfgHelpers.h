// The server's configured helpers: up to 8 addresses the operator gives
// (SetOption type 3), handed to clients before any external proxy. A new
// list takes effect on the next second; a helper that clients report
// unanswered too often rests until its address changes.
//
// Owns: the list in use with each entry's failure count, the list waiting
// to be applied and the rotation of the choice.
//
// Threads and lock: the manager's thread (Set) and the select thread (the
// rest), under the driver's main lock, which guards the object.
#pragma once
#include <cstdint>

#include "qvSockUDP4Msg.h"

class CQVUDP4CfgHelpers {
public:
    static constexpr uint32_t kCount = 8;
    static constexpr uint32_t kFailMax = 15; // with this many failures a helper rests

    // The list to apply: kCount addresses, the first count in use.
    void Set(const QVNetAddr4* list, uint32_t count);
    // Once a second: a list set since takes effect; an entry whose address
    // changed starts without failures.
    void Apply();
    // No list in use and none waiting (the failures stay).
    void Reset();
    // No list in use; every entry zero.
    void Clear();
    // A client reported that a helper of address a did not answer.
    void Fail(const QVNetAddr4& a);
    // The address of entry i; false when i is not in use.
    bool Addr(uint32_t i, QVNetAddr4* addr) const;
    // Fills slots first up to (not including) end with the entries that
    // have not failed too often, in turn: index[s] is the entry of slot s.
    // The slot after the last one filled.
    uint32_t Choose(uint32_t first, uint32_t end, uint32_t* index);

private:
    struct Entry {
        QVNetAddr4 addr;
        uint32_t failures;
    };
    Entry m_cfg[kCount]{};
    uint32_t m_uCount = 0;
    uint32_t m_uRotate = 0;
    QVNetAddr4 m_new[kCount]{};
    uint32_t m_uNewCount = 0;
    uint32_t m_bChanged = 0;
};
