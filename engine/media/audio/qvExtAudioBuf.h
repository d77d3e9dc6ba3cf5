// The audio module's words in a pool buffer (QVSysBuf): the four cleared
// words carry code, sequence number, flag and time; the first user word
// the speaker identifier of a direct-playback buffer. The pool's link is
// free for the module's own lists.
#pragma once
#include <cstdint>

#include "CQVList.h"
#include "IQVSys.h"

inline uint32_t& qvAbCode(QVSysBuf* b)
{
    return b->cleared[0];
}
inline uint32_t& qvAbSeq(QVSysBuf* b)
{
    return b->cleared[1];
}
inline uint32_t& qvAbFlag(QVSysBuf* b)
{
    return b->cleared[2];
}
inline uint32_t& qvAbTime(QVSysBuf* b)
{
    return b->cleared[3];
}
inline uintptr_t& qvAbSpeaker(QVSysBuf* b)
{
    return b->user[0];
}
inline QVSysBuf* qvAbOf(QVListLink* link)
{
    return reinterpret_cast<QVSysBuf*>(link);
}
inline int16_t* qvAbSamples(QVSysBuf* b)
{
    return reinterpret_cast<int16_t*>(b->data);
}
