// Stand-in for the media session classes that this engine does not carry
// yet (audio, video, board, live, screen): the class factory makes one per
// index so the engine module can enable these classes. Objects can be
// added and deleted; every request is refused as an unknown method, and
// the class never sends anything.
//
// Entries: a unit pool of maxObjects entries made at OnInitialize (the
// lowest free index is handed out), each with an empty text buffer and a
// cleared 32-byte block, freed at OnClean.
// Threads: as IQVClass (host's thread for OnInitialize/OnClean/Release,
// under the node lock for the rest).
#pragma once
#include <cstdint>

#include "CQVClassBase.h"
#include "CQVStrBuf.h"
#include "CQVUnitPool.h"

class CQVClassStub final : public CQVClassBase<> {
public:
    explicit CQVClassStub(uint32_t index) : m_index(index) { }
    CQVClassStub(const CQVClassStub&) = delete;
    CQVClassStub& operator=(const CQVClassStub&) = delete;

    uint32_t Index() const { return m_index; }
    uint32_t EntryCount() const { return m_entries.Count(); }

    // IQVClass.
    QV_DECL_IQVCLASS_ENTRY;
    const char* GetName() override;

private:
    ~CQVClassStub() override;

    struct Entry {
        uint32_t object = 0;
        CQVStrBuf text;
        uint8_t block[32] = {};
    };

    const uint32_t m_index;
    CQVUnitPool<Entry> m_entries;
};
