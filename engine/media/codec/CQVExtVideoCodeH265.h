// Codec 4: HEVC through libx265 (see CQVExtVideoCodeH264.h for the shared
// operations).
#pragma once
#include "CQVExtVideoCodeH264.h"

class CQVExtVideoCodeH265 : public CQVExtVideoCodeFF {
protected:
    uint32_t Index() const override { return CQVCodecVideo::kHevc; }
    const char* Name() const override { return "CQVExtVideoCodeH265"; }
};
