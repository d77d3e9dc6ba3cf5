// Two or more engines' socket stacks in a network lab, each on a thread
// that entered its host's network namespace (the threads the stack starts
// inherit it, so its sockets live there): the host thread, a reader that
// hashes the bulk it receives at priority 2, and the engine wrapper that
// takes the sockets its peers open. The parts are those of QVProcEngine.h.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CQVLog.h"
#include "QVDebugCapture.h"
#include "QVLab.h"
#include "QVProcEngine.h"
#include "QVTestFiles.h"
#include "qvDebug.h"

namespace stacklab {

using qvproc::Bytes;
using qvproc::Clock;
using qvproc::Digest;
using qvproc::Reader;
using qvproc::Sha256;
using qvproc::WaitUntil;

// The path of lab host `host`'s network namespace.
inline std::string HostNs(const QVLab& lab, const char* host)
{
    return "/run/netns/" + lab.Name() + "-" + host;
}

// A thread inside one lab host that runs the tasks given to Run, each to
// its end.
class HostThread : public qvproc::TaskThread {
public:
    HostThread(const QVLab& lab, const std::string& host)
        : TaskThread([&lab, host] { return lab.Enter(host); })
    {
    }
};

// One engine on a lab host; new sockets announced by clients are taken.
struct Engine : qvproc::StackEngine {
    HostThread host;

    Engine(const QVLab& lab, const std::string& name) : host(lab, name) { }
    // Every socket taken counts, one for a peer announced again too.
    size_t Added() { return Takes(); }
};

// What the engines wrote during one phase of a case (their debug lines,
// switched on for it, and their log, opened in a folder of the test's
// own), for the message of a failure: a case that prints no engine output
// cannot be read after the fact. End (or the destructor) puts the debug
// switch back as QVTimerEnv set it and closes the log; the text stays.
class EngineLog {
public:
    EngineLog() : m_dir(qvTestTempDir("enginelog"))
    {
        m_capture.emplace();
        if (!m_dir.empty())
            qvLogOpen(0xFFFF, m_dir.c_str(), "eng", 0, 0);
        qvDebugSet(1);
    }
    ~EngineLog() { End(); }
    EngineLog(const EngineLog&) = delete;
    EngineLog& operator=(const EngineLog&) = delete;

    void End()
    {
        if (!m_capture)
            return;
        qvDebugSet(getenv("QV_DEBUG") != nullptr ? 1 : 0);
        CQVLog::Instance().Close();
        m_lines = m_capture->Take();
        m_capture.reset();
    }
    // The debug lines and the log, each cut to its first and last
    // `keep` lines.
    std::string Text(size_t keep = 300)
    {
        const std::vector<std::string> debug = m_capture ? m_capture->Lines() : m_lines;
        std::string out = "--- engine debug lines (" + std::to_string(debug.size()) + ")\n";
        out += Cut(debug, keep);
        std::vector<std::string> log;
        std::string all = qvTestReadLogs(m_dir);
        for (size_t at = 0; at < all.size();) {
            const size_t end = std::min(all.find('\n', at), all.size() - 1);
            log.push_back(all.substr(at, end + 1 - at));
            at = end + 1;
        }
        out += "--- engine log (" + std::to_string(log.size()) + " lines)\n";
        return out + Cut(log, keep);
    }

private:
    static std::string Cut(const std::vector<std::string>& lines, size_t keep)
    {
        std::string out;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i == keep && lines.size() > 2 * keep) {
                out += "...\n";
                i = lines.size() - keep;
            }
            out += lines[i];
        }
        return out;
    }

    std::string m_dir;
    std::optional<QVDebugCapture> m_capture;
    std::vector<std::string> m_lines;
};

// n bytes of a fixed pseudo-random pattern, different for each seed.
inline Bytes MakeBulk(size_t n, uint32_t uSeed)
{
    Bytes bulk(n);
    std::mt19937 rng(uSeed);
    for (uint8_t& b : bulk)
        b = static_cast<uint8_t>(rng());
    return bulk;
}

// Streams bulk from sock at priority 2, as fast as the socket takes it,
// until reader has all of it (counting from what it held at the start);
// fails the test when the transfer stalls past limit.
inline void SendBulk(CQVSocket& sa, uint32_t sock, const Bytes& bulk, Reader& reader,
                     std::chrono::seconds limit)
{
    size_t queued = 0;
    const size_t base = reader.Bulk();
    const auto deadline = Clock::now() + limit;
    while (reader.Bulk() - base < bulk.size()) {
        ASSERT_LT(Clock::now(), deadline) << "bulk stalled at " << reader.Bulk() - base << " bytes";
        if (queued < bulk.size()) {
            const int n = qvproc::SendBulkPiece(sa, sock, bulk, &queued);
            ASSERT_GE(n, 0);
            if (n > 0)
                continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace stacklab
