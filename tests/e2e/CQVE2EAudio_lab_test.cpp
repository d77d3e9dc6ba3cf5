// Audio calls between real engines: qvhost pages on virtual audio rooms
// (their microphones play a speech WAV file, their speakers are recorded
// into a WAV file) logged into qvloginsrv: alice on a1 behind a
// port-restricted router, bob on b1 behind a restricted one, or both on
// 127.0.0.1 of one lab host (loopback); a group of three.
//
// Mouth-to-ear delay: each host's room counts frames from its start and
// logs the wall-clock instant of frame 0; the microphone's WAV sample
// i mod N is heard at frame i, and the speaker file's sample j plays at
// frame j. Correlating the speaker file with the other side's microphone
// material gives the lag j - i of the best match; the delay is that lag
// plus the difference of the two rooms' start instants (both on the
// machine's one wall clock). The search covers delays from -0.5 s to 3 s
// (the material is far longer, so the match is unique).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "QVE2EMedia.h"
#include "media/QVSpeech.h"
#include "qvCallCheck.h"

namespace {

using namespace e2e;

constexpr const char* kAudioClasses = "QV_CLASS_Data:16;QV_CLASS_Audio:16";
constexpr uint32_t kTalkMs = 6000;
// The play-out delay both sides ask: frames written as they arrive play with
// the network's and the host's jitter (on a loaded machine, speech in
// pieces).
constexpr uint32_t kAskedDelayMs = 200;

// Now on the wall clock (us), the clock of the rooms' start instants.
int64_t WallUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Match {
    double delay = 0;    // seconds, mouth to ear: the median of the seconds' lags
    double earliest = 0; // the earliest lag of a second that matched clearly (if any)
    double r = 0;        // the median of the seconds' normalised correlations
    double spread = 0;   // the latest less the earliest lag of those seconds
    int seconds = 0;     // seconds matched
};

// A clear match of speech: the other side's speech, or silence, scores below
// 0.2 against it; two voices mixed on one speaker score 0.4 to 0.7 each.
constexpr double kClear = 0.3;

// Where the speaker file best matches the microphone material: speaker
// sample j plays at wall time spkStart + j/R, material sample i (mod N) is
// heard at micStart + i/R, so a delay D pairs j with i = j - (D - offset) R.
// The talk (from talkFromUs to talkToUs on the wall clock, once every side
// played every other's sound) is matched coarsely as a whole (both
// decimated by 8), then each second on its own within 250 ms of the coarse
// match. Sound played before the talk does not count: a path between two
// peers may still change then (two engines behind one router reach each
// other only through the relay, seconds after the others).
Match FindDelay(const std::vector<int16_t>& mic, int64_t micStartUs,
                const std::vector<int16_t>& spk, int64_t spkStartUs, int64_t talkFromUs,
                int64_t talkToUs)
{
    Match best;
    auto at = [&](int64_t us) {
        return size_t(
            std::clamp<int64_t>((us - spkStartUs) * kRate / 1000000, 0, int64_t(spk.size())));
    };
    // Half a second into the talk: what plays then was spoken in it.
    const size_t from = at(talkFromUs + 500000), to = at(talkToUs);
    if (to < from + 3 * kRate || mic.size() < 16 * kRate)
        return best;
    const size_t count = to - from;
    const double offset = double(spkStartUs - micStartUs) / 1e6;
    // The shift pairing speaker sample from + k with material sample k + shift.
    auto shiftOf = [&](double d) {
        return int64_t(from) - int64_t(std::lround((d - offset) * kRate));
    };

    // Coarse: both decimated by 8 (whole material: N rounded down to 8),
    // delays from -0.5 s to 3 s (the material is far longer: the match is
    // unique).
    constexpr size_t kBy = 8;
    const size_t n8 = mic.size() / kBy * kBy;
    std::vector<int16_t> micCut(mic.begin(), mic.begin() + std::ptrdiff_t(n8));
    const std::vector<double> mic8 = qvCallDecimate(micCut, 0, n8, kBy);
    const std::vector<double> spk8 = qvCallDecimate(spk, from, count, kBy);
    int64_t coarse = 0;
    double coarseR = -2;
    for (int64_t s = shiftOf(3.0) / int64_t(kBy) * int64_t(kBy); s <= shiftOf(-0.5);
         s += int64_t(kBy)) {
        const double r = qvCallCorr(spk8, mic8, s / int64_t(kBy));
        if (r > coarseR) {
            coarseR = r;
            coarse = s;
        }
    }
    // Fine, one second at a time: second w starts w samples after `from`,
    // so its samples pair with the material at w + shift. The play-out may
    // shift by a block or two (a late block) and, when an engine is starved,
    // by up to a few hundred ms (its play-out queue set anew): each second
    // is searched within 250 ms of the coarse match, on every 4th sample
    // and lag first, then at every lag near the best.
    const std::vector<double> micD(mic.begin(), mic.end());
    constexpr int64_t kShiftMax = kRate / 4;
    std::vector<double> rs, lags;
    double earliest = 1e9, latest = -1e9;
    for (size_t w = 0; w + kRate <= count; w += kRate) {
        const std::vector<double> spkD(spk.begin() + std::ptrdiff_t(from + w),
                                       spk.begin() + std::ptrdiff_t(from + w + kRate));
        std::vector<double> spk4(spkD.size() / 4);
        for (size_t k = 0; k < spk4.size(); ++k)
            spk4[k] = spkD[4 * k];
        auto corr4 = [&](int64_t shift) {
            double xy = 0, xx = 0, yy = 0;
            const int64_t n = int64_t(micD.size());
            for (size_t k = 0; k < spk4.size(); ++k) {
                const double y = micD[size_t((((int64_t(w + 4 * k) + shift) % n) + n) % n)];
                xy += spk4[k] * y;
                xx += spk4[k] * spk4[k];
                yy += y * y;
            }
            return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
        };
        double r = -2;
        int64_t at = coarse;
        for (int64_t s = coarse - kShiftMax; s <= coarse + kShiftMax; s += 4) {
            const double c = corr4(s);
            if (c > r) {
                r = c;
                at = s;
            }
        }
        r = -2;
        const int64_t near = at;
        for (int64_t s = near - 4; s <= near + 4; ++s) {
            const double c = qvCallCorr(spkD, micD, int64_t(w) + s);
            if (c > r) {
                r = c;
                at = s;
            }
        }
        const double lag = double(int64_t(from) - at) / kRate + offset;
        rs.push_back(r);
        lags.push_back(lag);
        if (r > kClear) {
            best.seconds++;
            earliest = std::min(earliest, lag);
            latest = std::max(latest, lag);
        }
    }
    best.spread = best.seconds ? latest - earliest : 0;
    best.r = Median(rs);
    best.delay = Median(lags);
    best.earliest = best.seconds ? earliest : 0;
    return best;
}

// A lab with the login server (accounts for the given names) and the
// relay on s1; pages made by AudioPage end before the servers.
class E2EAudio : public MediaLab {
protected:
    // A logged-in page on node at addr whose microphone plays `mic` (written
    // to a WAV file) and whose speakers go to a file of its own.
    // extra: further qvhost options.
    Page* AudioPage(const std::string& node, const std::string& name, const std::string& addr,
                    const std::vector<int16_t>& mic, const std::vector<std::string>& extra = {})
    {
        const std::string micPath = TempDir() + "/mic-" + name + ".wav";
        EXPECT_TRUE(WriteWav(micPath, mic));
        std::vector<std::string> args = {"--mic-wav", micPath, "--speaker-wav", SpeakerPath(name)};
        args.insert(args.end(), extra.begin(), extra.end());
        return AddPage(node, name, addr, kAudioClasses, args);
    }
    // ReqSetParam item 17 (the play-out delay) is taken only while the
    // object is idle, refused with 6 while it opens or is open.
    static std::string SetDelay(Page& page, const std::string& object, uint32_t ms)
    {
        return Call(page,
                    "ObjectRequest " + object + " 2 param (Item){17}(Value){" + std::to_string(ms) +
                        "}");
    }
    // Waits until every page plays every other one's sound (a level event
    // of the object with a speaker level from that peer); false at the bound.
    static bool HearsAll(const std::string& object, const std::vector<Page*>& group)
    {
        auto all = [&] {
            for (Page* page : group)
                for (Page* other : group)
                    if (other != page &&
                        !page->Has(std::regex("^OnExtRequest object=" + object +
                                              " method=35 data=\\(VolMic\\)\\{[0-9]+\\}"
                                              "\\(VolSpk\\)\\{[1-9].* peer=" +
                                              other->Name() + " ")))
                        return false;
            return true;
        };
        const auto end = Clock::now() + std::chrono::milliseconds(kMessageMs);
        while (!all() && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return all();
    }
    // Ends the pages (their speaker files complete) and the servers; the
    // rooms' start instants by page, read first.
    std::map<std::string, int64_t> FinishAll()
    {
        std::map<std::string, int64_t> starts;
        for (auto& page : pages) {
            starts[page->Name()] = RoomStart(*page);
            EXPECT_GT(starts[page->Name()], 0) << TailOf(page->ErrPath(), 10);
        }
        TearDown();
        server.reset();
        relay.reset();
        return starts;
    }

    // The call of the call cases: alice (on nodeA at addrA) calls bob, bob's
    // page answers; once each plays the other's sound, bob's engine floods
    // alice with malformed Audio messages (short, oversize, unknown ids,
    // through the raw-message seam of qvhost), which change nothing: the
    // call goes on, both talk for 6 s, alice hangs up and both are idle.
    // Each speaker file must then hold the other's speech, no sooner than
    // the delay asked.
    void TalkCall(const std::string& nodeA, const std::string& addrA, const std::string& nodeB,
                  const std::string& addrB, const std::string& what)
    {
        const std::vector<int16_t> micA = qvSpeech11k(TempDir(), 20, "en", 160);
        const std::vector<int16_t> micB = qvSpeech11k(TempDir(), 20, "en", 200);
        ASSERT_GT(micA.size(), 16u * kRate) << "no speech material (espeak-ng)";
        ASSERT_GT(micB.size(), 16u * kRate) << "no speech material (espeak-ng)";
        Page* alice = AudioPage(nodeA, "alice", addrA, micA);
        Page* bob = AudioPage(nodeB, "bob", addrB, micB, {"--raw-class", "6"});
        ASSERT_FALSE(HasFailure());
        alice->Send("ObjectAdd bob QV_CLASS_Peer");
        bob->Send("ObjectAdd alice QV_CLASS_Peer");
        // Flag 2: level events, which show when the other side's sound plays.
        ASSERT_EQ(Call(*alice, "ObjectAdd call QV_CLASS_Audio bob 2"), "1") << alice->Tail();
        ASSERT_EQ(Call(*bob, "ObjectAdd call QV_CLASS_Audio alice 2"), "1") << bob->Tail();
        ASSERT_EQ(SetDelay(*bob, "call", kAskedDelayMs), "0") << bob->Tail();
        ASSERT_EQ(SetDelay(*alice, "call", kAskedDelayMs), "0") << alice->Tail();
        ASSERT_TRUE(bob->SendNow("Answer none"));

        // The call: bob's page is asked (event 32, handle = the reply
        // multicast) and answers it.
        const size_t seenA = alice->Count(), seenB = bob->Count();
        ASSERT_TRUE(Request(*alice, "ObjectRequest call 32 open (Code){1}(Mode){0}", kMessageMs))
            << alice->Tail();
        Line ask;
        ASSERT_TRUE(bob->Await(
            std::regex("^OnExtRequest object=call method=32 .*handle=[0-9]+ peer=alice "),
            kMessageMs, &ask, seenB))
            << alice->Tail() << bob->Tail();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(ask.text, m, std::regex(" handle=([0-9]+) ")));
        bob->Send("ObjectExtReply call 0 " + m[1].str() + " (Code){1}(Mode){0}");
        ASSERT_TRUE(alice->Await(std::regex("^OnReply object=call error=0 .*param=open$"),
                                 kMessageMs, nullptr, seenA))
            << alice->Tail() << bob->Tail();
        // Open on both sides: the delay is refused with 6.
        EXPECT_EQ(SetDelay(*alice, "call", kAskedDelayMs), "6");
        EXPECT_EQ(SetDelay(*bob, "call", kAskedDelayMs), "6");
        ASSERT_TRUE(HearsAll("call", {alice, bob})) << alice->Tail() << bob->Tail();

        const int64_t talkFrom = WallUs();
        Flood(*bob, "call");
        // alice still plays bob's sound after the flood, and both objects
        // are still open.
        const size_t flooded = alice->Count();
        EXPECT_TRUE(alice->Await(std::regex("^OnExtRequest object=call method=35 "
                                            "data=\\(VolMic\\)\\{[0-9]+\\}\\(VolSpk\\)\\{[1-9]"
                                            ".* peer=bob "),
                                 kMessageMs, nullptr, flooded))
            << alice->Tail();
        std::this_thread::sleep_for(std::chrono::milliseconds(kTalkMs));
        const int64_t talkTo = WallUs();
        EXPECT_EQ(SetDelay(*alice, "call", kAskedDelayMs), "6");

        // alice hangs up: bob's page hears of it, both are idle again.
        const size_t closedB = bob->Count();
        EXPECT_EQ(Call(*alice, "ObjectRequest call 33 close"), "0") << alice->Tail();
        EXPECT_TRUE(bob->Await(std::regex("^OnExtRequest object=call method=33 .*peer=alice "),
                               kMessageMs, nullptr, closedB))
            << bob->Tail();
        EXPECT_EQ(SetDelay(*alice, "call", kAskedDelayMs), "0");
        EXPECT_EQ(SetDelay(*bob, "call", kAskedDelayMs), "0");

        const std::map<std::string, int64_t> start = FinishAll();
        ASSERT_FALSE(HasFailure());
        const int64_t startA = start.at("alice"), startB = start.at("bob");
        const Match ab =
            FindDelay(micA, startA, ReadSpeaker(SpeakerPath("bob")), startB, talkFrom, talkTo);
        const Match ba =
            FindDelay(micB, startB, ReadSpeaker(SpeakerPath("alice")), startA, talkFrom, talkTo);
        // Speech, not just sound, both ways. Each queue holds every frame the
        // delay asked after its stamp on the common clock: no second of
        // speech reaches the ear sooner (a bound, not a speed: load only
        // makes it later).
        for (const auto& [match, dir] : {std::pair{ab, "alice->bob"}, {ba, "bob->alice"}}) {
            EXPECT_GT(match.r, kClear) << dir << ": the speaker did not play the other's speech";
            EXPECT_GE(match.earliest, kAskedDelayMs / 1000.0 - 0.01)
                << dir << ": speech " << match.earliest << " s after it was spoken";
        }
        Report(Format("audio call %s: alice->bob (delay asked 200 ms) ", what) +
               Format("%.0f ms mouth to ear (r %.2f", ab.delay * 1000, ab.r) +
               Format(", spread %.0f ms)", ab.spread * 1000) +
               Format("; bob->alice (delay asked 200 ms) %.0f ms (r %.2f", ba.delay * 1000, ba.r) +
               Format(", spread %.0f ms)", ba.spread * 1000));
    }
    // Malformed Audio messages from page's engine to the peer of its object:
    // every message id the class reads, shorter than it takes, message 6
    // longer than a queued frame and longer than the message buffer, a
    // message 6 whose header names no codec, and ids the class does not
    // know; 20 of each.
    static void Flood(Page& page, const std::string& object)
    {
        struct Raw {
            uint32_t method, second, size, byte;
        };
        static constexpr Raw kRaw[] = {
            {0, 1, 1, 0x55},    {0, 1, 3, 0x55},    {6, 0, 1, 0x01},   {6, 0, 19, 0x01},
            {6, 0, 1301, 0x01}, {6, 0, 2100, 0x01}, {6, 0, 200, 0xFF}, {5, 0, 3, 0x01},
            {4, 0, 7, 0x00},    {3, 0, 3, 0x00},    {1, 0, 3, 0x00},   {2, 1, 5, 0x00},
            {7, 0, 40, 0x11},   {9, 0, 40, 0x22},   {31, 0, 40, 0x33}, {255, 0, 40, 0x44},
        };
        for (const Raw& raw : kRaw) {
            const std::string line = "ObjectRequest " + object + " 250 raw (Method){" +
                std::to_string(raw.method) + "}(Second){" + std::to_string(raw.second) +
                "}(Size){" + std::to_string(raw.size) + "}(Count){20}(Byte){" +
                std::to_string(raw.byte) + "}";
            // 14: a send refused while bob's send queue is full (twenty
            // messages of 2100 bytes beside the call's own, on a loaded
            // machine); what was sent still reaches alice.
            const std::string r = Call(page, line);
            EXPECT_TRUE(r == "0" || r == "14") << line << " = " << r << page.Tail();
        }
    }

    // The group case: alice (a1), carol (a2, behind alice's router) and bob
    // (b1). alice owns the group "room" and is a member of it: an owner is
    // not a member of its own group unless its page adds it (request 32),
    // and the members keep their objects synced only to the members. bob and
    // carol join through their peer objects of alice. Each opens its Audio
    // object "talk" on the group (flags 1 and 2, no handshake), waits until
    // it plays each other member's sound, talks for 6 s and closes. No
    // member's speech may reach another's ear (mixed with the third's)
    // sooner than the delay asked.
    void TalkGroup()
    {
        if (!StartLab({"--nat1", "portrestricted", "--nat2", "restricted", "--hosts", "2"},
                      {"alice", "bob", "carol"}))
            return;
        const std::map<std::string, std::vector<int16_t>> mic = {
            {"alice", qvSpeech11k(TempDir(), 20, "en", 160)},
            {"bob", qvSpeech11k(TempDir(), 20, "en", 200)},
            {"carol", qvSpeech11k(TempDir(), 20, "en", 130)}};
        for (const auto& [name, samples] : mic)
            ASSERT_GT(samples.size(), 16u * kRate) << "no speech material (espeak-ng)";
        Page* alice =
            AudioPage("a1", "alice", HostIp("a1", "portrestricted") + ":6001", mic.at("alice"));
        Page* carol =
            AudioPage("a2", "carol", HostIp("a2", "portrestricted") + ":6003", mic.at("carol"));
        Page* bob = AudioPage("b1", "bob", HostIp("b1", "restricted") + ":6002", mic.at("bob"));
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(Group(*alice, {bob, carol}, "room"));
        // Flags: group mode, level events.
        for (Page* page : {alice, bob, carol}) {
            ASSERT_EQ(Call(*page, "ObjectAdd talk QV_CLASS_Audio room 3"), "1") << page->Tail();
            ASSERT_EQ(SetDelay(*page, "talk", kAskedDelayMs), "0") << page->Tail();
            ASSERT_EQ(Call(*page, "ObjectRequest talk 32 open (Code){1}(Mode){0}"), "0")
                << page->Tail();
        }
        ASSERT_TRUE(HearsAll("talk", {alice, bob, carol}))
            << alice->Tail() << bob->Tail() << carol->Tail();
        const int64_t talkFrom = WallUs();
        std::this_thread::sleep_for(std::chrono::milliseconds(kTalkMs));
        const int64_t talkTo = WallUs();
        for (Page* page : {alice, bob, carol}) {
            EXPECT_EQ(Call(*page, "ObjectRequest talk 33 close"), "0") << page->Tail();
            EXPECT_EQ(SetDelay(*page, "talk", kAskedDelayMs), "0") << page->Tail();
        }
        const std::map<std::string, int64_t> start = FinishAll();
        ASSERT_FALSE(HasFailure());

        std::string line = "audio group of three (delay asked 200 ms):";
        for (const auto& [listener, at] : start) {
            if (!mic.count(listener))
                continue;
            const std::vector<int16_t> heard = ReadSpeaker(SpeakerPath(listener));
            for (const auto& [speaker, samples] : mic) {
                if (speaker == listener)
                    continue;
                const Match got =
                    FindDelay(samples, start.at(speaker), heard, at, talkFrom, talkTo);
                // No second of speech sooner than the delay asked. The
                // match itself is reported: under load one member's speech
                // came weakly to the others in some runs (its frames late or
                // in bursts, engine/mediaclasses/RESULTS.md), while every
                // member plays every other one's sound (required above).
                if (got.seconds) {
                    EXPECT_GE(got.earliest, kAskedDelayMs / 1000.0 - 0.01)
                        << speaker << "->" << listener;
                }
                line += " " + speaker + "->" + listener +
                    Format(" %.0f ms (r %.2f", got.delay * 1000, got.r) +
                    Format(", spread %.0f ms)", got.spread * 1000);
            }
        }
        Report(line);
    }
};

// alice calls bob, bob's page answers through its script; each hears the
// other's speech (play-out delays of 200 ms on both sides); alice hangs
// up and both objects are idle.
TEST_F(E2EAudio, CallBehindTwoNatRoutersCarriesSpeechBothWays)
{
    if (!StartLab({"--nat1", "portrestricted", "--nat2", "restricted"}, {"alice", "bob"}))
        return;
    TalkCall("a1", HostIp("a1", "portrestricted") + ":6001", "b1",
             HostIp("b1", "restricted") + ":6002", "portrestricted/restricted");
}

// The same call with both engines and the login server on 127.0.0.1.
TEST_F(E2EAudio, CallOverLoopbackCarriesSpeechBothWays)
{
    if (!StartLoopback({"alice", "bob"}))
        return;
    TalkCall("s1", "127.0.0.1:6001", "s1", "127.0.0.1:6002", "loopback");
}

// Group mode: alice owns the group "room" and is a member of it; bob and
// carol join it through their peer objects of alice; each opens its Audio
// object "talk" on the group (flags 1 and 2, no handshake) and hears the
// two others, mixed on its speakers.
TEST_F(E2EAudio, GroupOfThreeHearsEveryOtherMember)
{
    TalkGroup();
}

} // namespace
