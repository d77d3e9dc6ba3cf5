// A 640 x 480 VP8 video call between two engines on this machine: two
// qvhost pages (pattern cameras at 25 frames a second, headless view
// windows of 640 x 480) logged into a qvloginsrv on loopback; alice calls
// bob, bob's page answers. Over QV_BENCH_SECONDS (10) of the call it
// measures, for each engine, the frames it sends a second (event 40's
// Total) and its CPU (user + system time of the qvhost process, % of one
// core); and at bob's window, every 100 ms, the delay from capture to
// display: the instant of the shot less the capture tick of the frame it
// shows (both on the monotonic clock, one machine), with the Y PSNR of the
// picture (tools/callcheck). The view draws on the page's thread (no draw
// thread of its own), which serves a script line when it next wakes, at
// the latest for the next picture; the shot is taken just before its
// answer, whose instant counts as the shot's. Only shots whose stamp
// agrees with the camera's grid (tick = base + 40 x frame) count: the
// coder loses some of the stamp's cells. Beside it, the codec's own cost on
// the same kind of frames: 640 x 480 pattern frames encoded and decoded by
// libvpx called directly with the module's settings (512 kbit/s, real
// time, a key frame every 75 frames) and through the engine's VP8 codec
// object, in ms a frame. Prints figures, asserts nothing; without the
// programs it says so.
//
// The same call with audio (the second benchmark, AudioVideoCall):
// Audio objects beside the Video ones, A-law, no play-out delay asked by
// the pages, the virtual microphones playing espeak-ng speech and the
// speakers written to files. Beside the figures above it prints each
// engine's CPU less its test devices' threads (the virtual microphone,
// speaker and camera, named "qvdev-..."), the engines' resident memory
// before the call, at the end of the measured window and 3 s after the
// call closed, and the mouth-to-ear delay of alice's speech at bob's
// speakers (tools/callcheck) beside what the engine's own buffering
// gives: the 40 ms frame, the canceller's frame, the
// play-out queue's start at five frames (160 to 200 ms for a frame) and
// the speaker's three buffers (80 to 120 ms), 320 to 400 ms in all.
//
// QV_BENCH_KEEP=1 keeps the pages' files (their output, their engines'
// debug lines, the speaker files) and says where.
//
// Run it pinned on quiet cores from a release build with the benchmarks:
//   taskset -c 2-4 build/bench/bench/video_call_bench
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <libyuv.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CQVCameraPattern.h"
#include "CQVExtVideoCodeVPX.h"
#include "QVTestFiles.h"
#include "qvCallCheck.h"
#include "qvDebug.h"
#include "qvImg.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kW = 640, kH = 480, kKbps = 512, kFps = 25, kKeyEvery = 75;

double NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// ---- the codec alone ----

std::vector<std::vector<uint8_t>> PatternFrames(uint32_t count)
{
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> bgr(size_t(kW) * kH * 3);
    for (uint32_t i = 0; i < count; ++i) {
        CQVCameraPattern::Paint(bgr.data(), kW, kH, i, 40 * i);
        std::vector<uint8_t> i420(qvImgSizeI420(kW, kH));
        uint8_t* y = i420.data();
        uint8_t* u = y + kW * kH;
        uint8_t* v = u + (kW / 2) * (kH / 2);
        // Bottom-up BGR24 rows: a negative height turns them over.
        libyuv::RGB24ToI420(bgr.data(), int(kW) * 3, y, int(kW), u, int(kW / 2), v, int(kW / 2),
                            int(kW), -int(kH));
        out.push_back(std::move(i420));
    }
    return out;
}

// libvpx directly, with the settings of the engine's VP8 encoder
// (engine/media/codec/CQVExtVideoCodeVPX.cpp): CBR, quantizers 31 to 63 are its
// own choice too, real-time deadline; ms per frame of encode + decode.
double DirectVp8(const std::vector<std::vector<uint8_t>>& frames)
{
    vpx_codec_enc_cfg_t cfg;
    if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK)
        return 0;
    cfg.g_w = kW;
    cfg.g_h = kH;
    cfg.g_timebase.num = 1;
    cfg.g_timebase.den = kFps;
    cfg.rc_target_bitrate = kKbps;
    cfg.rc_end_usage = VPX_CBR;
    cfg.rc_min_quantizer = 31;
    cfg.rc_max_quantizer = 63;
    cfg.g_lag_in_frames = 0;
    cfg.kf_mode = VPX_KF_DISABLED;
    vpx_codec_ctx_t enc, dec;
    if (vpx_codec_enc_init(&enc, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK)
        return 0;
    if (vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), nullptr, 0) != VPX_CODEC_OK) {
        vpx_codec_destroy(&enc);
        return 0;
    }
    std::vector<double> ms;
    for (uint32_t i = 0; i < frames.size(); ++i) {
        vpx_image_t img;
        vpx_img_wrap(&img, VPX_IMG_FMT_I420, kW, kH, 1, const_cast<uint8_t*>(frames[i].data()));
        const double t0 = NowMs();
        vpx_codec_encode(&enc, &img, i, 1, i % kKeyEvery == 0 ? VPX_EFLAG_FORCE_KF : 0,
                         VPX_DL_REALTIME);
        vpx_codec_iter_t it = nullptr;
        while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&enc, &it)) {
            if (pkt->kind != VPX_CODEC_CX_FRAME_PKT)
                continue;
            vpx_codec_decode(&dec, static_cast<const uint8_t*>(pkt->data.frame.buf),
                             static_cast<unsigned>(pkt->data.frame.sz), nullptr, 0);
            vpx_codec_iter_t dit = nullptr;
            while (vpx_codec_get_frame(&dec, &dit)) { }
        }
        ms.push_back(NowMs() - t0);
    }
    vpx_codec_destroy(&dec);
    vpx_codec_destroy(&enc);
    return Median(ms);
}

// The engine's VP8 codec object (two contexts: an encoder, a decoder).
double OursVp8(const std::vector<std::vector<uint8_t>>& frames)
{
    CQVExtVideoCodeVPX vpx;
    void* enc = nullptr;
    void* dec = nullptr;
    if (!vpx.Init(&enc, kW, kH, 1, kKbps, kFps, kKeyEvery, 0) ||
        !vpx.Init(&dec, kW, kH, 0, 0, 0, 0, 0)) {
        vpx.Free(enc);
        return 0;
    }
    std::vector<uint8_t> coded(size_t(kW) * kH * 3), out(qvImgSizeI420(kW, kH));
    std::vector<double> ms;
    for (const auto& f : frames) {
        const double t0 = NowMs();
        uint32_t size = uint32_t(coded.size()), key = 0;
        if (vpx.Encode(enc, f.data(), uint32_t(f.size()), kW, kH, coded.data(), &size, &key)) {
            uint32_t outSize = uint32_t(out.size()), w = 0, h = 0;
            vpx.Decode(dec, coded.data(), size, key, out.data(), &outSize, &w, &h);
        }
        ms.push_back(NowMs() - t0);
    }
    vpx.Free(enc);
    vpx.Free(dec);
    return Median(ms);
}

// ---- the programs ----

// Removes a call's folder when the call ends, after its programs stopped
// (declared before them), unless QV_BENCH_KEEP asks to keep it.
struct TempRemover {
    std::string dir;
    ~TempRemover()
    {
        if (getenv("QV_BENCH_KEEP") != nullptr) {
            std::printf("(the pages' files are kept in %s)\n", dir.c_str());
            return;
        }
        const std::string rm = "rm -rf '" + dir + "'";
        if (std::system(rm.c_str()) != 0)
            std::printf("(could not remove %s)\n", dir.c_str());
    }
};

// A program with its standard input from a pipe (or /dev/null) and its
// standard output in a file (its standard error beside it, or in the same
// file); ended with SIGTERM (SIGKILL after 5 s).
struct Prog {
    pid_t pid = -1;
    int in = -1;
    std::string out;
    bool Start(const std::vector<std::string>& argv, const std::string& home,
               const std::string& outPath, bool input, bool errToOut = false)
    {
        out = outPath;
        int fds[2] = {-1, -1};
        if (input && pipe2(fds, O_CLOEXEC) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            setenv("HOME", home.c_str(), 1);
            setenv("TMPDIR", home.c_str(), 1);
            unsetenv("DISPLAY");
            const int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e =
                errToOut ? o : open((outPath + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int i = input ? fds[0] : open("/dev/null", O_RDONLY);
            if (o < 0 || e < 0 || i < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
                _exit(127);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        if (input) {
            close(fds[0]);
            in = fds[1];
        }
        return pid > 0;
    }
    bool Send(const std::string& line)
    {
        const std::string l = line + "\n";
        return in >= 0 && write(in, l.data(), l.size()) == ssize_t(l.size());
    }
    std::vector<std::string> Lines() const
    {
        std::ifstream f(out);
        std::vector<std::string> lines;
        for (std::string l; std::getline(f, l);)
            lines.push_back(l);
        return lines;
    }
    // The first line from index `from` on matching re within ms; its index
    // in *at. false at the bound.
    bool Await(const std::regex& re, uint32_t ms, std::string* line = nullptr, size_t from = 0,
               size_t* at = nullptr) const
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        do {
            const std::vector<std::string> lines = Lines();
            for (size_t i = from; i < lines.size(); ++i)
                if (std::regex_search(lines[i], re)) {
                    if (line)
                        *line = lines[i];
                    if (at)
                        *at = i;
                    return true;
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (Clock::now() < end);
        return false;
    }
    // user + system seconds of the process.
    double CpuSeconds() const
    {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), {});
        const size_t close = s.rfind(')');
        if (close == std::string::npos)
            return 0;
        std::vector<std::string> fields;
        size_t at = close + 2;
        while (at < s.size()) {
            size_t sp = s.find(' ', at);
            fields.push_back(s.substr(at, sp - at));
            if (sp == std::string::npos)
                break;
            at = sp + 1;
        }
        if (fields.size() < 13)
            return 0;
        return double(std::stoull(fields[11]) + std::stoull(fields[12])) /
            double(sysconf(_SC_CLK_TCK));
    }
    // Resident memory of the process in KiB (VmRSS), 0 when gone.
    uint64_t RssKiB() const
    {
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        for (std::string l; std::getline(f, l);)
            if (l.rfind("VmRSS:", 0) == 0)
                return std::stoull(l.substr(6));
        return 0;
    }
    // user + system seconds of the threads whose name starts with prefix.
    double ThreadCpuSeconds(const std::string& prefix) const
    {
        const std::string dir = "/proc/" + std::to_string(pid) + "/task";
        double total = 0;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.')
                    continue;
                std::ifstream c(dir + "/" + e->d_name + "/comm");
                std::string name;
                std::getline(c, name);
                if (name.rfind(prefix, 0) == 0)
                    total += StatCpu(dir + "/" + e->d_name + "/stat");
            }
            closedir(d);
        }
        return total;
    }
    static double StatCpu(const std::string& path)
    {
        std::ifstream f(path);
        std::string s((std::istreambuf_iterator<char>(f)), {});
        const size_t close = s.rfind(')');
        if (close == std::string::npos)
            return 0;
        std::istringstream in(s.substr(close + 2));
        std::string field;
        uint64_t utime = 0, stime = 0;
        for (int i = 0; i < 13 && in >> field; ++i) {
            if (i == 11)
                utime = std::stoull(field);
            if (i == 12)
                stime = std::stoull(field);
        }
        return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    void Stop()
    {
        if (in >= 0)
            close(in);
        in = -1;
        if (pid <= 0)
            return;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            if (i == 30)
                kill(pid, SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~Prog() { Stop(); }
};

uint16_t FreePort(std::mt19937& rng)
{
    // Ports from a random range; a clash only fails the bench's run.
    return uint16_t(20000 + rng() % 30000);
}

std::string Call(Prog& p, const std::string& line)
{
    const size_t seen = p.Lines().size();
    const std::string call = line.substr(0, line.find(' '));
    std::string got;
    if (!p.Send(line) || !p.Await(std::regex("^" + call + " = "), 30000, &got, seen))
        return "";
    return got.substr(call.size() + 3);
}

// The caller opens a call on `object` (asking again while its peer is
// not known yet), the callee's page answers the question with `answer`:
// null once the caller's open succeeded, else why not.
const char* OpenCall(Prog& caller, Prog& callee, const std::string& object,
                     const std::string& request, const std::string& answer)
{
    std::string ask;
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until && ask.empty()) {
        const std::string r = Call(caller, "ObjectRequest " + object + " 32 open " + request);
        if (r == "-1" || r == "0")
            callee.Await(
                std::regex("^OnExtRequest object=" + object + " method=32 .*handle=[0-9]+ "), 30000,
                &ask);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::smatch m;
    if (!std::regex_search(ask, m, std::regex(" handle=([0-9]+) ")))
        return "the callee was not asked";
    callee.Send("ObjectExtReply " + object + " 0 " + m[1].str() + " " + answer);
    if (!caller.Await(std::regex("^OnReply object=" + object + " error=0 .*param=open"), 30000))
        return "the call did not open";
    return nullptr;
}

struct Side {
    double fps = 0, cpu = 0, devices = 0;
    uint64_t rssIdle = 0, rssCall = 0, rssAfter = 0;
};

// Speech for the microphones (two voices at two speeds, about 30 s, looped
// by the room), as the main job makes it. false without espeak-ng.
bool MakeSpeech(const std::string& dir)
{
    static const char kSpeech[] =
        "The quick brown fox jumps over the lazy dog. Peter Piper picked a peck of pickled "
        "peppers. She sells sea shells by the sea shore, and the shells she sells are surely sea "
        "shells. How much wood would a woodchuck chuck if a woodchuck could chuck wood? Seven "
        "silver swans swam silently seaward. A large fawn jumped quickly over white zinc boxes, "
        "while five wizards boxed quickly in the dark.";
    const std::string text = std::string(kSpeech) + " " + kSpeech;
    const std::string a =
        "espeak-ng -v en -s 140 -w '" + dir + "/alice.mic.wav' '" + text + "' >/dev/null 2>&1";
    const std::string b =
        "espeak-ng -v en+f3 -s 190 -w '" + dir + "/bob.mic.wav' '" + text + "' >/dev/null 2>&1";
    return std::system(a.c_str()) == 0 && std::system(b.c_str()) == 0;
}

// The wall-clock instant (us) of a page's audio room frame 0, from its
// standard error; 0 when not found.
int64_t RoomStart(const std::string& errPath)
{
    std::ifstream f(errPath);
    const std::regex re("audio room frame 0 at ([0-9]+) us");
    for (std::string l; std::getline(f, l);) {
        std::smatch m;
        if (std::regex_search(l, m, re))
            return std::stoll(m[1].str());
    }
    return 0;
}

int64_t WallUs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Runs one call and prints its figures: an empty text, or why the call
// failed (and nothing printed).
std::string RunCall(double seconds, bool audio)
{
    // A fresh folder for this call, removed when it ends.
    const std::string dir = qvTestTempDir("qvvideobench.");
    if (dir.empty())
        return "no temporary folder";
    TempRemover remover{dir};
    for (const char* bin : {QV_BENCH_HOST_BIN, QV_BENCH_LOGIN_BIN})
        if (access(bin, X_OK) != 0)
            return std::string(bin) + " is missing (build qvhost and qvloginsrv)";
    std::mt19937 rng(std::random_device{}());
    const std::string srvAddr = "127.0.0.1:" + std::to_string(FreePort(rng));
    {
        std::ofstream conf(dir + "/server.conf");
        conf << "Name=server\nAddr=" << srvAddr << "\nAccounts=" << dir
             << "/accounts\nVersion=bench\nLogDir=" << dir << "\n";
    }
    const std::string pass = "bench" + std::to_string(rng());
    for (const char* user : {"alice", "bob"}) {
        const std::string cmd = std::string("printf '%s\\n' ") + pass + " | HOME=" + dir + " " +
            QV_BENCH_LOGIN_BIN + " --config " + dir + "/server.conf --add-user " + user +
            " --type 1 >/dev/null";
        if (std::system(cmd.c_str()) != 0)
            return "the accounts were not made";
    }
    Prog server, alice, bob;
    server.Start({QV_BENCH_LOGIN_BIN, "--config", dir + "/server.conf"}, dir, dir + "/server.out",
                 false, true);
    if (!server.Await(std::regex("serving"), 10000))
        return "the login server did not start";
    if (audio && !MakeSpeech(dir))
        return "espeak-ng made no speech (scripts/deps.sh installs it)";
    auto start = [&](Prog& p, const char* name) {
        const std::string home = dir + "/" + name;
        mkdir(home.c_str(), 0700);
        std::vector<std::string> argv = {QV_BENCH_HOST_BIN,
                                         "--node",
                                         "MaxPeer=32",
                                         "--local",
                                         "Addr=127.0.0.1:" + std::to_string(FreePort(rng)),
                                         "--server",
                                         "Name=server;Addr=" + srvAddr,
                                         "--class",
                                         audio ? "QV_CLASS_Audio:16;QV_CLASS_Video:16"
                                               : "QV_CLASS_Video:16",
                                         "--client",
                                         name,
                                         "--answer",
                                         "0",
                                         "--gui",
                                         "headless",
                                         "--camera-pattern",
                                         "bars",
                                         "--camera-period",
                                         "40",
                                         "--live",
                                         "-"};
        const std::vector<std::string> devices = audio
            ? std::vector<std::string>{"--mic-wav", dir + "/" + name + ".mic.wav", "--speaker-wav",
                                       dir + "/" + name + ".speaker.wav"}
            : std::vector<std::string>{"--audio", "none"};
        argv.insert(argv.end() - 2, devices.begin(), devices.end());
        return p.Start(argv, home, home + ".out", true);
    };
    if (!start(alice, "alice") || !start(bob, "bob"))
        return "qvhost did not start";
    for (auto [p, name] : {std::pair{&alice, "alice"}, std::pair{&bob, "bob"}}) {
        p->Send(std::string("ObjectAdd ") + name + " QV_CLASS_Peer - 1");
        p->Send(std::string("ObjectRequest server 32 login (User){") + name + "}(Pass){" + pass +
                "}(Param){}");
    }
    if (!alice.Await(std::regex("OnReply object=server error=0 .*param=login"), 30000) ||
        !bob.Await(std::regex("OnReply object=server error=0 .*param=login"), 30000))
        return "a page did not log in";
    const std::string wndA = Call(alice, "ViewWindow 0 0 640 480");
    const std::string wndB = Call(bob, "ViewWindow 0 0 640 480");
    alice.Send("ObjectAdd bob QV_CLASS_Peer");
    bob.Send("ObjectAdd alice QV_CLASS_Peer");
    Call(alice, "ObjectAdd cam QV_CLASS_Video bob 16");
    Call(bob, "ObjectAdd cam QV_CLASS_Video alice 16");
    Call(bob, "Answer none");
    Side a, b;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    a.rssIdle = alice.RssKiB();
    b.rssIdle = bob.RssKiB();
    if (audio) {
        Call(alice, "ObjectAdd talk QV_CLASS_Audio bob");
        Call(bob, "ObjectAdd talk QV_CLASS_Audio alice");
        const std::string talk = "(Code){1}(Mode){0}";
        if (const char* why = OpenCall(alice, bob, "talk", talk, talk))
            return why;
    }
    const std::string open = "(Code){2}(Mode){3}(Rate){40}";
    auto wnd = [](const std::string& h) {
        return "(Wnd){(PosX){0}(PosY){0}(SizeX){640}(SizeY){480}(Handle){" + h + "}}";
    };
    if (const char* why = OpenCall(alice, bob, "cam", open + wnd(wndA), open + wnd(wndB)))
        return why;
    // Two seconds to settle, then the measured window.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto totals = [](const Prog& p, const std::string& peer) {
        int64_t total = -1;
        const std::regex re("method=40 data=\\(Peer\\)\\{" + peer + "\\}\\(Total\\)\\{([0-9]+)\\}");
        for (const std::string& l : p.Lines()) {
            std::smatch t;
            if (std::regex_search(l, t, re))
                total = std::stoll(t[1].str());
        }
        return total;
    };
    const int64_t sentA0 = totals(alice, "bob"), sentB0 = totals(bob, "alice");
    const double cpuA0 = alice.CpuSeconds(), cpuB0 = bob.CpuSeconds();
    const double devA0 = alice.ThreadCpuSeconds("qvdev-"), devB0 = bob.ThreadCpuSeconds("qvdev-");
    const double t0 = NowMs();
    struct Sample {
        uint32_t at, frame, tick;
    };
    std::vector<Sample> samples;
    std::vector<double> psnrs;
    uint32_t shots = 0, stale = 0;
    while (NowMs() - t0 < seconds * 1000) {
        const std::string path = dir + "/shot.ppm";
        // The page's thread serves the line when it next wakes (at the
        // latest with the next picture to draw), so the shot is taken just
        // before its answer: the answer's instant (read every millisecond)
        // is the shot's, at most a millisecond or two late.
        const bool shot = Call(bob, "WindowShot " + wndB + " " + path) == "1";
        const double at = NowMs();
        QVCallPicture pic;
        if (shot && qvCallReadPpm(path, &pic)) {
            const QVCallShot s = qvCallCheckShot(pic);
            shots++;
            if (s.ok && s.psnrY >= 30) {
                samples.push_back({uint32_t(uint64_t(at)), s.frame, s.tick});
                psnrs.push_back(s.psnrY);
            } else {
                stale++;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double span = (NowMs() - t0) / 1000;
    // The camera stamps frame k with its grid tick, base + 40 k: a shot
    // whose number and tick agree with the most common base read both
    // right (the coder loses some of the stamp's cells now and then,
    // tools/callcheck/README.md); the others are left out.
    std::vector<uint32_t> bases;
    for (const Sample& x : samples)
        bases.push_back(x.tick - 40 * x.frame);
    uint32_t base = 0;
    size_t best = 0;
    for (uint32_t b0 : bases) {
        const size_t n = size_t(std::count(bases.begin(), bases.end(), b0));
        if (n > best) {
            best = n;
            base = b0;
        }
    }
    std::vector<double> delays;
    for (const Sample& x : samples)
        if (x.tick - 40 * x.frame == base)
            delays.push_back(double(int32_t(x.at - x.tick)));
    a.cpu = 100 * (alice.CpuSeconds() - cpuA0) / span;
    b.cpu = 100 * (bob.CpuSeconds() - cpuB0) / span;
    a.devices = 100 * (alice.ThreadCpuSeconds("qvdev-") - devA0) / span;
    b.devices = 100 * (bob.ThreadCpuSeconds("qvdev-") - devB0) / span;
    a.rssCall = alice.RssKiB();
    b.rssCall = bob.RssKiB();
    // event 40 comes once a second: the Totals at the end of the window.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    a.fps = double(totals(alice, "bob") - sentA0) / (span + 1.1);
    b.fps = double(totals(bob, "alice") - sentB0) / (span + 1.1);
    Call(alice, "ObjectRequest cam 33 close");
    if (audio)
        Call(alice, "ObjectRequest talk 33 close");
    const int64_t callEndUs = WallUs();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    a.rssAfter = alice.RssKiB();
    b.rssAfter = bob.RssKiB();
    alice.Stop();
    bob.Stop();
    server.Stop();
    std::printf("\n%s call, VP8 640 x 480 at 25 frames a second (camera), 512 kbit/s, loopback, "
                "%.0f s:\n",
                audio ? "audio (A-law, virtual devices) and video" : "video", span);
    std::printf("| engine | frames sent a second | CPU (%% of one core) | of it the test devices | "
                "CPU less the devices | RSS before / in / after the call (MiB) |\n"
                "|---|---|---|---|---|---|\n");
    for (auto [side, name] : {std::pair{&a, "alice"}, std::pair{&b, "bob"}})
        std::printf("| %s | %.1f | %.0f | %.0f | %.0f | %.1f / %.1f / %.1f |\n", name, side->fps,
                    side->cpu, side->devices, side->cpu - side->devices, side->rssIdle / 1024.0,
                    side->rssCall / 1024.0, side->rssAfter / 1024.0);
    if (audio) {
        const std::vector<int16_t> mic = qvCallReadWav(dir + "/alice.mic.wav");
        std::vector<int16_t> spk = qvCallReadWav(dir + "/bob.speaker.wav");
        const int64_t micStart = RoomStart(dir + "/alice.out.err");
        const int64_t spkStart = RoomStart(dir + "/bob.out.err");
        // The speakers up to the call's end (they play silence after it).
        const int64_t keep = (callEndUs - spkStart) * 11025 / 1000000;
        if (keep > 0 && size_t(keep) < spk.size())
            spk.resize(size_t(keep));
        const QVCallDelay d = qvCallFindDelay(mic, micStart, spk, spkStart);
        std::printf("mouth to ear, alice to bob: %.0f ms (correlation %.2f); the engine's "
                    "buffering gives 320 to 400 ms: %.0f to %.0f ms more\n",
                    d.delay * 1000, d.r, d.delay * 1000 - 400, d.delay * 1000 - 320);
    }
    std::printf("capture to display at bob's window (%zu of %u shots with a whole stamp, %u "
                "without a picture): median %.0f ms, p90 %.0f ms, worst %.0f ms; Y PSNR median "
                "%.1f dB, worst %.1f dB\n",
                delays.size(), shots, stale, Median(delays), Quantile(delays, 0.9),
                Quantile(delays, 1.0), Median(psnrs), Quantile(psnrs, 0.0));
    return std::string();
}

double BenchSeconds()
{
    const char* s = getenv("QV_BENCH_SECONDS");
    return s ? std::max(1.0, std::atof(s)) : 10.0;
}

void VideoCall(benchmark::State& state)
{
    qvDebugSet(0);
    const std::vector<std::vector<uint8_t>> frames = PatternFrames(150);
    for (auto _ : state) {
        const double direct = DirectVp8(frames);
        const double ours = OursVp8(frames);
        if (const std::string why = RunCall(BenchSeconds(), false); !why.empty()) {
            state.SkipWithError(("video call: " + why).c_str());
            break;
        }
        std::printf("codec alone on 150 pattern frames of 640 x 480 (median ms a frame, encode + "
                    "decode): libvpx directly %.2f ms, the engine's VP8 codec %.2f ms (ratio "
                    "%.2f)\n",
                    direct, ours, direct > 0 ? ours / direct : 0);
    }
}

void AudioVideoCall(benchmark::State& state)
{
    qvDebugSet(0);
    for (auto _ : state)
        if (const std::string why = RunCall(BenchSeconds(), true); !why.empty()) {
            state.SkipWithError(("audio and video call: " + why).c_str());
            break;
        }
}

BENCHMARK(VideoCall)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(AudioVideoCall)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
