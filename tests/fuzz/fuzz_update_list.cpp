// What an update location answers the update checker: the HTTP answers for
// the update list, its signature and the installer, and the list's own
// texts (Ver, Setup, Digest), through the real checker on its own thread
// against a loopback HTTP server (the checker tests' server). The list is
// signed with a throw-away key that the checker is given, so the list's
// texts are read as a genuine list's would be. Runs in the fuzz jail
// (QVFuzzJail.h: the checker writes into the sandbox and Downloads) and in
// a network namespace of its own (QVFuzzNetns.h: the checker looks up and
// downloads from whatever host the list's Setup names).
//
// Input: byte 0 bit 0 the list chunk is the whole HTTP answer (else it is
// the body of a 200 answer, signed), bit 1 the signature chunk is the whole
// HTTP answer (else the list's real signature is served), bit 2 run the
// download step when the list offers one; then chunks: the list, the
// signature answer, the installer answer. "@L" in the list stands for
// the server's address, as in "(Setup){@L/dl/setup.run}".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "CQVUpdate.h"
#include "QVFuzzInput.h"
#include "QVFuzzJail.h"
#include "QVFuzzNetns.h"
#include "QVTestHttpServer.h"
#include "qvDebug.h"
#include "qvSign.h"

namespace {

class Checker : public CQVUpdate {
public:
    ~Checker() override { Clean(); }
    void Notify(uint32_t step, uint32_t flag, const char*, const char*) override
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_step = step;
            m_flag = flag;
            ++m_notes;
        }
        m_changed.notify_all();
    }
    // Waits for the n-th notice (bounded): its flag, or 99 after 10 s.
    uint32_t Wait(int n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_notes >= n; }))
            return 99;
        return m_flag;
    }
    std::atomic<uint32_t> now{1700000000};

protected:
    uint32_t Now() override { return now.load(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_notes = 0;
    uint32_t m_step = 0, m_flag = 0;
};

std::string g_pem, g_pub;
QVTestHttpServer* g_server = nullptr;
uint32_t g_now = 1700000000;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvDebugSet(0);
    qvFuzzJail();
    qvFuzzOwnNetns();
    if (!qvSignMakeKey(g_pem) || !qvSignPublicText(g_pem, g_pub))
        abort();
    g_server = new QVTestHttpServer;
    if (!g_server->Start())
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    QVFuzzInput in(pData, uSize);
    const uint8_t mode = in.Byte();
    std::vector<uint8_t> c;
    in.Chunk(&c);
    std::string list(c.begin(), c.end());
    const std::string base = g_server->Location("");
    const std::string host = base.substr(0, base.size() - 1);
    for (size_t at = list.find("@L"); at != std::string::npos; at = list.find("@L", at + 1))
        list.replace(at, 2, host);
    c.clear();
    in.Chunk(&c);
    const std::string sigAnswer(c.begin(), c.end());
    c.clear();
    in.Chunk(&c);
    const std::string setupAnswer(c.begin(), c.end());
    std::string sig;
    if (!(mode & 1) && !qvSignData(g_pem, list.data(), list.size(), sig))
        return 0;
    g_server->Set("update/linux.txt", (mode & 1) ? list : QVTestHttpServer::Ok(list));
    g_server->Set("update/linux.txt.sig",
                  (mode & 2) ? sigAnswer : QVTestHttpServer::Ok(sig + "\n"));
    g_server->Set("dl/setup.run", setupAnswer);
    {
        Checker update;
        // Two days on for every input: the one-day pause never holds a check.
        g_now += 2 * 86400;
        update.now = g_now;
        const std::string location = g_server->Location("update/linux.txt");
        const char* locations[1] = {location.c_str()};
        update.SetLocations(locations, 1);
        update.SetPublicKey(g_pub.c_str());
        update.SetCheckDelay(0);
        if (update.Initialize(7) == 1) {
            update.RunStep(0);
            if (update.Wait(1) == 0 && (mode & 4)) {
                update.RunStep(0);
                update.Wait(2);
            }
        }
    }
    g_server->ClearRequests();
    return 0;
}
