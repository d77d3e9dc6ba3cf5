// Interface of every extension module (file, audio, video, board, local web
// server, media file, screen). A module lends its resource out as instances,
// opened by name with an OML option text beginning "(Option){".
//
// Ownership: the engine module creates and releases module objects; the
// node only attaches them (ExtAttach), links them (ExtLink), initialises
// them in its Initialize and cleans them in its Clean.
// Threads: OnInitialize, OnClean and Link run on the host's thread; the
// instance operations run on whichever thread the caller is on (the node's
// dispatch thread for class objects). Modules report events from their own
// threads through IQVExtProc.
#pragma once
#include <cstdint>

#include "IQVBase.h"

class IQVSys;
class IQVExtProc;

// Extension module numbers (the factory's argument and the node's attach
// index). No module has number 6.
enum : uint32_t {
    QV_EXT_File = 0,
    QV_EXT_Audio = 1,
    QV_EXT_Video = 2,
    QV_EXT_Board = 3,
    QV_EXT_Http = 4,
    QV_EXT_Avi = 5,
    QV_EXT_Screen = 7,
};

class IQVExt : public IQVBase {
public:
    // 0: Release (IQVBase): OnClean, then the module deletes itself.
    // 1: keeps `other` as the module of extension number otherNumber.
    virtual void Link(IQVExt* other, uint32_t otherNumber) = 0;
    // 2: 1 ready, 0 failed (the module cleaned itself). sink receives the
    // events of instances opened without a sink of their own.
    virtual int OnInitialize(IQVSys* sys, IQVExtProc* sink, uint32_t param) = 0;
    // 3: stops the module's threads and frees its resources; a second call
    // does nothing.
    virtual void OnClean() = 0;
    // 4: opens an instance; non-zero with *instance set on success, 0
    // otherwise. instHandle comes back as the first value of every event;
    // sink, when not null, receives this instance's events.
    virtual int OnOpen(void** instance, const char* name, const char* option, uint32_t param,
                       uint32_t instHandle, IQVExtProc* sink) = 0;
    // 5: closes an instance.
    virtual void OnClose(void* instance, uint32_t flag) = 0;
    // 6: 0 failed, 1 cannot take data now, 3 written; *size = bytes taken.
    virtual int OnWrite(void* instance, uint32_t flag, void* data, uint32_t* size,
                        uint32_t offset) = 0;
    // 7: 0 failed, 1 nothing now, 2 last or whole unit, 3 data; *size = bytes
    // delivered.
    virtual int OnRead(void* instance, uint32_t flag, void* data, uint32_t* size,
                       uint32_t offset) = 0;
    // 8: a control code; a null instance addresses the module itself.
    virtual int OnCtrl(void* instance, uint32_t code, void* in, uint32_t inSize, void* out,
                       uint32_t* outSize) = 0;
    // 9
    virtual ~IQVExt() = default;
};
