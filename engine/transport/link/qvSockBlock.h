// Reading the Data header of a block held in a packet buffer: the link's
// source files share these for the blocks of their queues. Every queued
// block holds at least the 24-byte Data header (the link writes or checks
// it before queueing).
// Threads: none; the caller holds the socket lock over the buffer.
#pragma once
#include <cstdint>

#include "CQVSockBufPool.h"
#include "qvSockPacket.h"

// The flags byte of the block's Data header.
inline uint8_t qvBlockFlags(const QVSockBuf* buf)
{
    return buf->Packet()[2];
}

// The block's Data header.
inline QVDataHeader qvBlockHeader(const QVSockBuf* buf)
{
    QVDataHeader h{};
    qvDataHeaderRead(buf->Packet(), buf->length, &h);
    return h;
}
