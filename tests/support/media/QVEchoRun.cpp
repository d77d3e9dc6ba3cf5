#include "QVEchoRun.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "CQVAudioProc.h"
#include "CQVAudioRoom.h"
#include "CQVExtAudioAec.h"
#include "IQVSys.h"
#include "QVSpeech.h"

namespace {

constexpr uint32_t kSamples = 441;
constexpr uint32_t kBytes = 882;

int16_t At(const std::vector<int16_t>* v, size_t i)
{
    return v && i < v->size() ? (*v)[i] : 0;
}

} // namespace

QVEchoResult qvEchoRun(IQVSys* sys, const QVEchoSetup& s)
{
    QVEchoResult r;
    CQVAudioRoom room(CQVAudioRoom::Clock::Manual);
    room.SetEcho(s.delayMs, s.gain, s.response);
    const std::vector<int16_t>* near = s.near;
    room.SetNearSource([near](int64_t t) { return At(near, size_t(t)); });
    QVAudioFormat format;
    QVAudioError error;
    std::unique_ptr<IQVAudioPcm> spk(
        room.OpenPrimary(QVAudioDir::Playback, 0xFFFF, format, kBytes, &error));
    std::unique_ptr<IQVAudioPcm> mic(
        room.OpenPrimary(QVAudioDir::Capture, 0xFFFF, format, kBytes, &error));
    if (!spk || !mic || spk->Start() != 0 || mic->Start() != 0)
        return r;

    CQVExtAudioAec unit;
    CQVAudioProc proc;
    CQVAudioProc* tapped = &proc;
    if (s.path == QVEchoSetup::Path::Unit) {
        if (!unit.Start(sys, s.aecMobile, s.mobile, -1, -1, -1, -1))
            return r;
        unit.SetFixedDelay(s.fixedMs);
        tapped = &unit.Proc();
    } else if (!proc.Initialize(1, s.aecMobile, s.mobile, -1, -1, -1, -1)) {
        return r;
    } else {
        proc.SetLibraryDelay(true);
    }
    tapped->SetTap([&r](const int16_t*, const int16_t* p, uint32_t n) {
        r.tapped.insert(r.tapped.end(), p, p + n);
    });

    uint32_t frames = s.seconds * 25;
    uint32_t literal = s.hintMs;
    uint32_t literalCount = 0;
    bool literalMeasured = false;
    int16_t play[kSamples];
    for (uint32_t f = 0; f < frames; ++f) {
        bool farEnd = false;
        for (uint32_t i = 0; i < kSamples; ++i) {
            play[i] = At(s.far, size_t(f) * kSamples + i);
            farEnd = farEnd || play[i] != 0;
        }
        if (spk->Write(reinterpret_cast<uint8_t*>(play), kBytes) != int(kBytes))
            return r;
        room.Advance(kSamples);
        QVSysBuf* cap = sys->BufAlloc(kBytes);
        QVSysBuf* ren = sys->BufAlloc(kBytes);
        if (!cap || !ren)
            return r;
        cap->length = ren->length = kBytes;
        memcpy(ren->data, play, kBytes);
        if (mic->Read(cap->data, kBytes) != int(kBytes))
            return r;
        if (s.path == QVEchoSetup::Path::Unit) {
            unit.RenderPut(ren, farEnd);
            QVSysBuf* take = unit.RenderTake(cap);
            auto* c = reinterpret_cast<int16_t*>(cap->data);
            r.mic.insert(r.mic.end(), c, c + kSamples);
            unit.Process(cap, take, s.hintMs);
            r.measured.push_back(unit.MeasuredDelay());
        } else {
            auto* c = reinterpret_cast<int16_t*>(cap->data);
            r.mic.insert(r.mic.end(), c, c + kSamples);
            uint32_t told = s.toldMs;
            if (s.path == QVEchoSetup::Path::ProcLiteralRule) {
                told = literal;
                if (farEnd || literalCount)
                    ++literalCount;
                int median = 0;
                if (literalCount >= 50) {
                    literalCount = 0;
                    if (proc.GetDelayResidual(&median) == 0 && median >= 0) {
                        uint32_t d = uint32_t(median) + 120;
                        literal = literalMeasured ? (d + literal) >> 1 : d;
                        literalMeasured = true;
                    }
                }
            }
            proc.ProcessBoth(ren->data, kBytes, cap->data, kBytes, told);

            r.measured.push_back(told);
            sys->BufFree(ren, 0);
        }
        auto* c = reinterpret_cast<int16_t*>(cap->data);
        if (f == 0)
            for (uint32_t i = 0; i < kSamples; ++i)
                r.firstFrameNonZero += c[i] != 0;
        r.gated.insert(r.gated.end(), c, c + kSamples);
        sys->BufFree(cap, 0);
    }
    tapped->SetTap(nullptr);
    unit.Stop();
    r.ok = true;
    return r;
}

uint32_t qvEchoConvergeMs(const QVEchoResult& r, double db)
{
    constexpr size_t kSecond = 11025;
    size_t end = std::min(r.mic.size(), r.tapped.size());
    for (size_t s = 0; (s + 1) * kSecond <= end; ++s)
        if (qvErleDb(r.mic, r.tapped, r.mic, s * kSecond) >= db)
            return uint32_t(s * 1000);
    return uint32_t(end * 1000 / kSecond);
}
