// The figures of a call between two test hosts, from what they leave
// behind: the picture a page window showed (a qvhost WindowShot file) and
// the sound its speakers played (a qvhost speaker file).
//
// Picture: the pattern camera (engine/media/devices/CQVCameraPattern.h)
// writes its frame counter and capture tick into rows 8 to 15 of every
// frame, and its colour bars move one bar (an eighth of the width) per
// frame. The shown picture's cells give the counter back, the camera's
// frame of that number is painted again, and the luma PSNR of the shown
// picture against it is the picture's quality. The VP8 coder in real time
// leaves a macroblock row whose change is small (the counter's few cells
// beside the moving bars) unrefreshed in some frames and loses single cells
// now and then, so the number may be old, in whole or in part: of the
// frames from the counter's number on, the one whose bars the picture
// shows (one of eight) is taken as the picture's frame, and the PSNR
// leaves out the counter's 8 rows (the rest of the picture depends only on
// the frame number modulo 8, so the PSNR is exact where the number is not). Luma: BT.601 studio
// range from R, G, B on both sides.
//
// Sound: each host's virtual room logs the wall-clock instant of its frame
// 0; a microphone's WAV sample i (mod its length) is heard at frame i and
// the speaker file's sample j plays at frame j. Correlating the speaker
// file with the other side's microphone material gives the lag of the best
// match; the mouth-to-ear delay is that lag plus the difference of the two
// rooms' start instants (one wall clock on one machine). The search covers
// -0.5 s to 3 s.
//
// Threads: any; nothing is shared.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct QVCallPicture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb; // R, G, B, top row first
};

// Reads a binary PPM (P6, maxval 255). false when it is not one.
bool qvCallReadPpm(const std::string& path, QVCallPicture* out);

// The pattern's frame counter and capture tick from the cells of a shown
// picture (at least 256 x 16).
bool qvCallReadStamp(const QVCallPicture& pic, uint32_t* counter, uint32_t* tick);

// The camera's picture of a counter and tick at the given size.
QVCallPicture qvCallPattern(uint32_t width, uint32_t height, uint32_t counter, uint32_t tick);

// Writes `frames` pictures of the camera (counter 0, 1, ..., tick
// counter x periodMs) as raw R, G, B rows, top row first, one after the
// other: the material of a media file made with the ffmpeg program
// ("-f rawvideo -pix_fmt rgb24"). false when the file cannot be written.
bool qvCallWritePatternRaw(const std::string& path, uint32_t width, uint32_t height,
                           uint32_t frames, uint32_t periodMs);

// Luma PSNR (dB, 99 when equal) of b against a, both the same size,
// leaving out the rows from skipFrom up to skipTo.
double qvCallPsnrY(const QVCallPicture& a, const QVCallPicture& b, uint32_t skipFrom = 0,
                   uint32_t skipTo = 0);

struct QVCallShot {
    bool ok = false;      // a stamp was read
    uint32_t counter = 0; // the frame number the cells show
    uint32_t tick = 0;    // the capture tick the cells show
    uint32_t frame = 0;   // the picture's frame (counter, or a few after)
    double psnrY = 0;     // against that frame, the counter's rows left out
};
// The shown picture against the camera's frame of its own number.
QVCallShot qvCallCheckShot(const QVCallPicture& shown);

// A 16-bit PCM WAV file's first channel at `rate` Hz (the nearest earlier
// sample for other rates, as qvhost's microphone plays it); empty when it
// cannot be read.
std::vector<int16_t> qvCallReadWav(const std::string& path, uint32_t rate = 11025);

// Normalised correlation of x with mic at mic index (j + shift) for x's
// sample j (mic taken as a loop).
double qvCallCorr(const std::vector<double>& x, const std::vector<double>& mic, int64_t shift);

// s from `from` on (wrapping round), `count` samples averaged in groups of `by`.
std::vector<double> qvCallDecimate(const std::vector<int16_t>& s, size_t from, size_t count,
                                   size_t by);

struct QVCallDelay {
    double delay = 0;    // seconds, mouth to ear
    double r = 0;        // normalised correlation at the best lag
    std::string refused; // why nothing was measured (delay and r 0); empty when measured
};
// The material is played as a loop, so a lag and the same lag plus the
// material's length match alike: the delays searched (-0.5 to 3 s) are
// told apart only when the material is longer than their span. Shorter
// material is refused.
constexpr double kQVCallMicMinSeconds = 4.0;
// The mouth-to-ear delay of the speaker file spk (its room's frame 0 at
// spkStartUs) against the microphone material mic (its room's frame 0 at
// micStartUs), both at `rate` Hz. Refused (with the reason) when the
// speaker file holds less than 3 s of sound or the material less than
// kQVCallMicMinSeconds.
QVCallDelay qvCallFindDelay(const std::vector<int16_t>& mic, int64_t micStartUs,
                            const std::vector<int16_t>& spk, int64_t spkStartUs,
                            uint32_t rate = 11025);
