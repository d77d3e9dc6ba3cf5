// The video module's instances: what each open instance asked for in its
// option text, the camera it uses, its receiving and drawing state, its
// window, snapshot and recording; and the list of open instances, found by
// id or by address.
//
// Owns: the list links; the instances themselves are made by the module's
// OnOpen and deleted by its close.
//
// Threads and locks: the list and an instance's fields are under the
// module lock (the module holds this part as guarded by it), except the
// picture an instance drew last, which is under the instance's own lock:
// the window procedures draw it holding only that lock. Order: module lock,
// then a mode buffer's (a preview), then an instance's lock.
#pragma once
#include <atomic>
#include <cstdint>

#include "IQVExtProc.h"
#include "QVVideoBuf.h"
#include "qvOsLock.h"

struct QVVideoInstance {
    QVVideoInstance* prev = nullptr;
    QVVideoInstance* next = nullptr;
    IQVExtProc* sink = nullptr;
    uint32_t hExt = 0;
    uint32_t direct = 0, flag = 0, mode = 32, rate = 0, code = 5;
    uint32_t imgRotate = 0, outRotate = 0, outMirror = 0;
    uint32_t cameraNo = 0xFFFF;
    uint32_t id = 0, camera = 0, lastEvent = 0;
    CQVLock lock;
    // Output side.
    QVVideoBuf work1, work2, latest;
    QVVideoBuf drawn QV_GUARDED_BY(lock);
    QVVideoNodeList pending, spare;
    uint32_t nodes = 0, nodeLimit = 16, lastSeq = 0, dispRotate = 0, newFrame = 0;
    std::atomic<uint32_t> drawPending{0}; // counted down by draws outside the module lock
    // Window.
    uint32_t posX = 0, posY = 0, sizeX = 0, sizeY = 0, wnd = 0;
    // Snapshot and recording.
    uint32_t snapParam = 0;
    char snapPath[256] = {};
    uint32_t recHandle = 0;
    void* recInstance = nullptr;
    uint32_t recParam = 0;
    char recPath[256] = {};
    // The last recording's result (7 when it wrote no frame), kept with its
    // value and path for control code 4.
    uint32_t recResult = 0;
    uint32_t force = 0, timer = 0, tickPeriod = 0, drawMode = 0, ownThread = 0;
    void* drawCtx = nullptr;
    void* decoder = nullptr;
    bool bound = false;
};

class CQVVideoInstances {
public:
    CQVVideoInstances() = default;
    CQVVideoInstances(const CQVVideoInstances&) = delete;
    CQVVideoInstances& operator=(const CQVVideoInstances&) = delete;

    // The first instance (oldest); follow ->next.
    QVVideoInstance* Head() const { return m_head; }
    QVVideoInstance* Find(uint32_t id) const;
    bool Contains(const QVVideoInstance* inst) const;
    // A random non-zero id no open instance has.
    uint32_t NewId() const;
    void Add(QVVideoInstance* inst);
    void Remove(QVVideoInstance* inst);
    // Whether an instance that uses a camera uses `camera` (in that mode
    // and codec; -1 for any).
    bool CaptureUses(uint32_t camera, int32_t mode, int32_t codec) const;
    // Whether an instance with a Direct value uses size mode `mode`.
    bool ModeUsed(uint32_t mode) const;

private:
    QVVideoInstance* m_head = nullptr;
    QVVideoInstance* m_tail = nullptr;
};
