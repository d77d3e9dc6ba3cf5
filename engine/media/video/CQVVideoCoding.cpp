// The video module's codecs and coding values.
#include "CQVVideoCoding.h"

#include <algorithm>

// Maps codec numbers 1 to 4 to codec objects and turns the stored coding values into encoder
// settings. A (mode, codec) entry overrides a module default wherever it is not 0, and the setters
// skip zeros, so a value once set can be replaced but not cleared. EncoderOpen reads both layers
// through Values and passes the result to the codec. Values and option bits share m_lock; the
// codec table is read without it.
CQVVideoCoding::CQVVideoCoding()
{
    m_codec[1] = &m_jpeg;
    m_codec[2] = &m_vpx;
    m_codec[3] = &m_h264;
    m_codec[4] = &m_h265;
}

void CQVVideoCoding::SetCodec(uint32_t codec, IQVExtVideoCode* code)
{
    if (codec >= 1 && codec <= 4 && code)
        m_codec[codec] = code;
}

void CQVVideoCoding::SetDefaults(const uint32_t values[4])
{
    CQVMutexGuard guard(m_lock);
    for (uint32_t i = 0; i < 4; ++i)
        if (values[i])
            m_defaults[i] = values[i];
}

uint32_t CQVVideoCoding::Default(uint32_t index)
{
    CQVMutexGuard guard(m_lock);
    return index < 4 ? m_defaults[index] : 0;
}

int CQVVideoCoding::SetEntry(uint32_t codec, uint32_t mode, const uint32_t values[4])
{
    if (codec >= kCodecs || mode >= kModes)
        return 0;
    CQVMutexGuard guard(m_lock);
    uint32_t* e = m_table[mode][codec];
    for (uint32_t i = 0; i < 4; ++i)
        if (values[i])
            e[i] = values[i];
    return 1;
}

void CQVVideoCoding::Values(uint32_t mode, uint32_t codec, uint32_t values[4])
{
    CQVMutexGuard guard(m_lock);
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t v = (mode < kModes && codec < kCodecs) ? m_table[mode][codec][i] : 0;
        values[i] = v ? v : m_defaults[i];
    }
}

void CQVVideoCoding::AddOption(uint32_t word)
{
    CQVMutexGuard guard(m_lock);
    m_option |= word ? 2 : 1;
}

uint32_t CQVVideoCoding::Option()
{
    CQVMutexGuard guard(m_lock);
    return m_option;
}

int CQVVideoCoding::EncoderOpen(uint32_t mode, uint32_t codec, uint32_t w, uint32_t h,
                                uint32_t cameraRate, void** ctx)
{
    uint32_t v[4];
    // Values takes m_lock itself, so this call stays outside the guarded block below.
    Values(mode, codec, v);
    uint32_t interval = 0, option = 0;
    {
        CQVMutexGuard guard(m_lock);
        const uint32_t tableInterval =
            (mode < kModes && codec < kCodecs) ? m_table[mode][codec][1] : 0;
        // Without an entry, the longer of the camera's and the default interval counts: 66 ms and
        // 0 give 66, so 1000 / 66 = 15 frames a second.
        interval = tableInterval ? tableInterval : std::max(cameraRate, m_defaults[1]);
        option = m_option;
    }
    // A camera rate and minimum interval both 0 would divide by zero: the
    // encoder then counts one frame a second.
    uint32_t frameRate = interval ? 1000 / interval : 1;
    if (!frameRate)
        frameRate = 1;
    // Converts ms to frames: 15 a second and 3000 ms give 45. The 64-bit product cannot overflow.
    uint32_t keyInterval = uint32_t(uint64_t(frameRate) * v[2] / 1000);
    if (!keyInterval)
        keyInterval = 1;
    *ctx = nullptr;
    if (!m_codec[codec]->Init(ctx, w, h, 1, v[0], frameRate, keyInterval, (option & 2) ? 4 : 0)) {
        *ctx = nullptr;
        return 0;
    }
    return 1;
}

int CQVVideoCoding::Usable(uint32_t codec)
{
    if (codec == 1 || codec == 2)
        return 1;
    if (codec != 3 && codec != 4)
        return 0;
    void* ctx = nullptr;
    if (!m_codec[codec]->Init(&ctx, 320, 240, 0, 0, 0, 0, 0))
        return 0;
    m_codec[codec]->Free(ctx);
    return 1;
}
