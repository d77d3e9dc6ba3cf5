// The video module's camera table and camera settings memory.
#include "CQVVideoCameras.h"

#include <ctime>

#include "qvDebug.h"
#include "qvHandle.h"

// Keeps the camera entries and the remembered settings, and turns a camera number into an id that
// can be checked later. FindOrCreate looks the number up, takes a free entry when there is none
// and fills it from what OptMemStore kept. An id joins the entry's index and cookie, so Of turns
// away an id whose cookie Free has since replaced. Nothing here takes a lock, so callers must hold
// the module lock across a lookup and the use of the pointer it gives.
QVVideoCameraEntry* CQVVideoCameras::Of(uint32_t id, uint32_t* index)
{
    const uint32_t i = id >> 16;
    if (i >= kCameras || !m_cameras[i].state || m_cameras[i].cookie != (id & 0xFFFF))
        return nullptr;
    if (index)
        *index = i;
    return &m_cameras[i];
}

QVVideoCameraEntry* CQVVideoCameras::ByNumber(uint32_t number)
{
    // A device may run under another number than the one asked for, so numberInUse is compared
    // too, but just while a device is set. Released entries also match, which lets FindOrCreate
    // take them up again.
    for (QVVideoCameraEntry& c : m_cameras)
        if (c.state && (c.number == number || (c.device && c.numberInUse == number)))
            return &c;
    return nullptr;
}

// The entry must lie in m_cameras, since the index comes from its address. Index 3 with cookie 5
// gives 0x00030005, which Of splits again.
uint32_t CQVVideoCameras::IdOf(const QVVideoCameraEntry* cam) const
{
    return uint32_t(cam - m_cameras) << 16 | cam->cookie;
}

QVVideoOptMem* CQVVideoCameras::OptMemFind(uint32_t number)
{
    for (QVVideoOptMem& m : m_optMem)
        if (m.number == int32_t(number)) {
            m.time = uint32_t(std::time(nullptr));
            return &m;
        }
    return nullptr;
}

void CQVVideoCameras::OptMemStore(uint32_t number, const int32_t values[7])
{
    QVVideoOptMem* e = nullptr;
    for (QVVideoOptMem& m : m_optMem)
        if (m.number == int32_t(number))
            e = &m;
    // An empty slot is taken only when the number has none yet, so a number never fills two slots.
    for (uint32_t i = 0; !e && i < kCameras; ++i)
        if (m_optMem[i].number == -1)
            e = &m_optMem[i];
    if (!e) {
        e = &m_optMem[0];
        for (QVVideoOptMem& m : m_optMem)
            if (m.time > e->time)
                e = &m;
        *e = QVVideoOptMem{};
    }
    e->number = int32_t(number);
    e->time = uint32_t(std::time(nullptr));
    // Merges into what is there: storing {30, -1, ...} and later {-1, 90, ...} leaves rate 30 and
    // rotation 90.
    for (uint32_t i = 0; i < 7; ++i)
        if (values[i] >= 0)
            e->values[i] = values[i];
}

uint32_t CQVVideoCameras::FindOrCreate(uint32_t number, CQVVideoStreams& streams, IQVSys* sys)
{
    QVVideoCameraEntry* cam = ByNumber(number);
    if (cam && cam->state == 1)
        return IdOf(cam);
    if (!cam) {
        for (QVVideoCameraEntry& c : m_cameras)
            if (!c.state) {
                cam = &c;
                break;
            }
        if (!cam)
            return 0;
        // The cookie is drawn before the reset, which would put it back to 1 and could make an old
        // id match again.
        const uint16_t cookie = qvRand16(cam->cookie);
        *cam = QVVideoCameraEntry{};
        cam->cookie = cookie;
        cam->number = number;
        cam->openNumber = number;
        if (QVVideoOptMem* mem = OptMemFind(number)) {
            const int32_t* v = mem->values;
            // Both -1 (never given) and 0 fall back to 40 here.
            cam->rate = v[0] >= 1 ? uint32_t(v[0]) : 40;
            cam->rotation = v[1] >= 1 ? uint32_t(v[1]) : 0;
            cam->format = v[2] >= 1 ? uint32_t(v[2]) : 0;
            cam->cvtMode = v[3] >= 1 ? uint32_t(v[3]) : 255;
            cam->cvtWidth = v[4] >= 1 ? uint32_t(v[4]) : 0;
            cam->cvtHeight = v[5] >= 1 ? uint32_t(v[5]) : 0;
            // Kept to quarter turns from 0 to 3, so a stored 5 becomes 1. The value in effect
            // starts equal to the requested one, so encoders made before the first open already
            // have the turned size.
            cam->imgRotateReq = cam->imgRotate = v[6] >= 1 ? uint32_t(v[6]) & 3 : 0;
        }
    } else if (cam->device) {
        // A released camera whose close is still queued: the queued close
        // runs first and the new user's camera init opens it again, so the
        // device handle stays for that close.
        cam->state = 1;
        return IdOf(cam);
    }
    // Reached by a new entry and by a released one whose device is closed. What belongs to the
    // last open is cleared, while a released entry keeps its id and settings.
    cam->device = 0;
    cam->reopen = cam->reopenAtOpen = 0;
    cam->mode = cam->modeTry = 32;
    cam->numberInUse = 0xFFFF;
    cam->devRotation = cam->mirror = 0;
    for (uint32_t m = 0; m < kModes; ++m) {
        cam->modeState[m] = 0;
        if (cam->modeBuf[m])
            streams.ModeBufFree(sys, cam->modeBuf[m]);
        cam->modeBuf[m] = 0;
    }
    qvVideoBufFree(cam->rotBuf);
    cam->state = 1;
    return IdOf(cam);
}

void CQVVideoCameras::Free(uint32_t index, CQVVideoStreams& streams, IQVSys* sys)
{
    // Expects the device to be closed already: the handle is not looked at here, and FreeReleased
    // checks it first.
    QVVideoCameraEntry& c = m_cameras[index];
    for (uint32_t m = 0; m < kModes; ++m)
        if (c.modeBuf[m])
            ModeBufDrop(&c, m, streams, sys);
    qvVideoBufFree(c.rotBuf);
    c.cookie = qvRand16(c.cookie);
    c.state = 0;
}

void CQVVideoCameras::FreeReleased(CQVVideoStreams& streams, IQVSys* sys)
{
    for (uint32_t i = 0; i < kCameras; ++i)
        if (m_cameras[i].state == 2 && !m_cameras[i].device &&
            m_cameras[i].number != kDefaultCamera)
            Free(i, streams, sys);
}

void CQVVideoCameras::ModeBufDrop(QVVideoCameraEntry* cam, uint32_t mode, CQVVideoStreams& streams,
                                  IQVSys* sys)
{
    streams.ModeBufFree(sys, cam->modeBuf[mode]);
    cam->modeBuf[mode] = 0;
}

bool CQVVideoCameras::Apply(QVVideoCameraEntry* cam, uint32_t number, const int32_t v[7])
{
    bool reopen = false;
    if (v[2] >= 0 && uint32_t(v[2]) != cam->format) {
        cam->format = uint32_t(v[2]);
        qvDebugOut("CQVExtVideo::CameraOptChanged, set camera format: uNo=%u, iFormat=%d", number,
                   v[2]);
        reopen = true;
    }
    // Other angles, such as 45 or -1, leave the rotation as it is.
    if ((v[1] == 0 || v[1] == 90 || v[1] == 180 || v[1] == 270) &&
        uint32_t(v[1]) != cam->rotation) {
        cam->rotation = uint32_t(v[1]);
        qvDebugOut("CQVExtVideo::CameraOptChanged, set camera rotate: uNo=%u, iRotate=%d", number,
                   v[1]);
        reopen = true;
    }
    // The three conversion values count only together: a valid mode with a width of 0 changes
    // nothing.
    if (v[3] >= 0 && v[3] <= 31 && v[4] > 0 && v[5] > 0 &&
        (uint32_t(v[3]) != cam->cvtMode || uint32_t(v[4]) != cam->cvtWidth ||
         uint32_t(v[5]) != cam->cvtHeight)) {
        cam->cvtMode = uint32_t(v[3]);
        cam->cvtWidth = uint32_t(v[4]);
        cam->cvtHeight = uint32_t(v[5]);
        qvDebugOut("CQVExtVideo::CameraOptChanged, set camera mode convert: uNo=%u, iCvtMode=%d, "
                   "iCvtWidth=%d, iCvtHeight=%d",
                   number, v[3], v[4], v[5]);
        reopen = true;
    }
    if (v[0] >= 0 && uint32_t(v[0]) != cam->rate) {
        cam->rate = uint32_t(v[0]);
        qvDebugOut("CQVExtVideo::CameraOptChanged, set camera rate: uNo=%u, uCameraRate=%d", number,
                   v[0]);
        reopen = true;
    }
    // Does not ask for a reopen. The request waits in imgRotateReq and is handed to the device at
    // its next open, after which imgRotate follows.
    if (v[6] >= 0 && (uint32_t(v[6]) & 3) != cam->imgRotateReq) {
        cam->imgRotateReq = uint32_t(v[6]) & 3;
        qvDebugOut("CQVExtVideo::CameraOptChanged, set camera local rotate: uNo=%u, "
                   "iImageRotate=%d",
                   number, v[6]);
    }
    return reopen;
}
