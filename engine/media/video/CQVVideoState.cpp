// Look-ups across the video module's tables.
#include "CQVVideoState.h"

// Follows an instance's camera to its mode buffer and on to its codec's stream id; a missing step
// or a code outside 1 to 4 (the default is 5) gives 0.
uint32_t CQVVideoState::StreamIdOf(const QVVideoInstance* inst)
{
    QVVideoCameraEntry* cam = cameras.Of(inst->camera);
    if (!cam || inst->code < 1 || inst->code > 4)
        return 0;
    QVVideoModeBuf* mb = ModeBufOf(cam, inst->mode);
    return mb ? mb->stream[inst->code] : 0;
}

QVVideoModeBuf* CQVVideoState::ModeBufOf(const QVVideoCameraEntry* cam, uint32_t mode)
{
    if (!cam || mode >= CQVVideoCameras::kModes)
        return nullptr;
    return streams.ModeBufOf(cam->modeBuf[mode]);
}
