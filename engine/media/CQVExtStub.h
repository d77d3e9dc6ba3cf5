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

    void Release() override;
    void Link(IQVExt* other, uint32_t otherNumber) override;
    int OnInitialize(IQVSys* sys, IQVExtProc* sink, uint32_t param) override;
    void OnClean() override;
    int OnOpen(void** instance, const char* name, const char* option, uint32_t param,
               uint32_t instHandle, IQVExtProc* sink) override;
    void OnClose(void* instance, uint32_t flag) override;
    int OnWrite(void* instance, uint32_t flag, void* data, uint32_t* size,
                uint32_t offset) override;
    int OnRead(void* instance, uint32_t flag, void* data, uint32_t* size, uint32_t offset) override;
    int OnCtrl(void* instance, uint32_t code, void* in, uint32_t inSize, void* out,
               uint32_t* outSize) override;

private:
    ~CQVExtStub() override = default;
    bool KeepsLink(uint32_t otherNumber) const;

    const uint32_t m_number;
    IQVSys* m_sys = nullptr;
    IQVExtProc* m_sink = nullptr;
    bool m_initialized = false;
    IQVExt* m_links[16] = {};
};
