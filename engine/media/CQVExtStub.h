// Stand-in for the extension modules this engine does not carry yet
// (audio, video, board, media file, screen): it
// initialises, cleans and keeps its links like the real module of its
// number, but refuses every open with 0, so the engine module can start and
// every caller sees a plain failure. The real modules replace it number by
// number in qvExtNew.
//
// Links kept: the media-file module (5) keeps 1 and 2, the audio (1) and
// video (2) modules keep 5; everything else is ignored.
//
// Threads: Link, OnInitialize and OnClean on the host's thread; the rest
// touches no state.
#pragma once
#include <cstdint>

#include "IQVExt.h"

class CQVExtStub final : public IQVExt {
public:
    explicit CQVExtStub(uint32_t number) : m_number(number) { }
    CQVExtStub(const CQVExtStub&) = delete;
    CQVExtStub& operator=(const CQVExtStub&) = delete;

    uint32_t Number() const { return m_number; }
    // The module linked at that number, or null.
    IQVExt* Linked(uint32_t number) const { return number < 16 ? m_links[number] : nullptr; }
    bool Initialized() const { return m_initialized; }

    // IQVExt.
    QV_DECL_IQVEXT_MODULE;
    QV_DECL_IQVEXT_INSTANCE;

private:
    ~CQVExtStub() override = default;
    bool KeepsLink(uint32_t otherNumber) const;

    const uint32_t m_number;
    IQVSys* m_sys = nullptr;
    IQVExtProc* m_sink = nullptr;
    bool m_initialized = false;
    IQVExt* m_links[16] = {};
};
