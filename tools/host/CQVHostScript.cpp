/*
 * Turns script lines into calls on a CQVHostModule and prints what comes back. RunLine offers a
 * line to three handlers in turn, for objects, the host and the desktop; a handler answers -1 when
 * the call is not its own, which passes the line on, and otherwise 1 for done or 0 for failed. Run
 * and RunLive feed it lines and pump the host after each one, so the callbacks set by the
 * constructor print between results. The handlers share the parsed Line and the list of view
 * windows.
 */
#include "CQVHostScript.h"

#include "CQVHostStream.h"
#include "CQVHostWindow.h"

#include <cstdint>
#include <sstream>
#include <vector>

namespace {

// "<bytes> error=<last result> sha256=<hex>" of a stream line.
std::string StreamText(const QVHostStreamResult& r)
{
    return std::to_string(r.bytes) + " error=" + std::to_string(r.lastError) +
        " sha256=" + r.sha256;
}

} // namespace

// The lambdas capture this and stay stored in the host, so the script object has to outlive any
// pumping of the host.
CQVHostScript::CQVHostScript(CQVHostModule& host, std::ostream& out) : m_host(host), m_out(out)
{
    m_host.callbacks.onReply = [this](const char* object, int32_t error, const char* data,
                                      const char* param) {
        m_out << "OnReply object=" << object << " error=" << error << " data=" << data
              << " param=" << param << std::endl;
    };
    m_host.callbacks.onExtRequest = [this](const char* object, uint32_t method, const char* data,
                                           uint32_t handle,
                                           const char* peer) -> std::optional<int32_t> {
        m_out << "OnExtRequest object=" << object << " method=" << method << " data=" << data
              << " handle=" << handle << " peer=" << peer << " answer=";
        if (answer)
            m_out << *answer;
        else
            m_out << "none";
        m_out << std::endl;
        return answer;
    };
    m_host.callbacks.onUpdate = [this](uintptr_t step, uintptr_t flag, const char* text) {
        m_out << "OnUpdate step=" << step << " flag=" << flag << " text=" << text << std::endl;
    };
}

int CQVHostScript::Fail(const std::string& line, const char* why)
{
    m_out << "error: " << why << ": " << line << std::endl;
    return 0;
}

// The call itself is word 0, hence count + 1. For "ObjectAdd a B g 1", Words(l, 2, true) leaves w
// as ObjectAdd, a, B and rest as "g 1". Callers test the result before they index l.w.
bool CQVHostScript::Words(Line& l, size_t count, bool withRest)
{
    return qvHostSplit(l.text, count + 1, &l.w, withRest ? &l.rest : nullptr);
}

// The line counts as done whatever the result says: a host call that answers an error number is
// printed like a success.
int CQVHostScript::Print(const Line& l, const std::string& result)
{
    m_out << l.call << " = " << result << std::endl;
    return 1;
}

int CQVHostScript::RunObjectCall(Line& l)
{
    // A reference, because Words refills l.w later; a copy taken here would keep the words from
    // before the split.
    const std::vector<std::string>& w = l.w;
    long long n1 = 0, n2 = 0;
    if (l.call == "ObjectAdd") {
        if (!Words(l, 2, true))
            return Fail(l.text, "ObjectAdd NAME CLASS [GROUP [FLAG]]");
        std::string group, flag;
        // GROUP and FLAG are optional, so they are read from the rest instead of being counted as
        // words. A missing one stays empty, which gives group "" and flag 0.
        std::istringstream tail(l.rest);
        tail >> group >> flag;
        if (group == "-")
            group.clear();
        long long f = 0;
        if (!flag.empty() && !qvHostParseNumber(flag, &f))
            return Fail(l.text, "bad FLAG");
        return Print(l,
                     std::to_string(
                         m_host.ObjectAdd(w[1].c_str(), w[2].c_str(), group.c_str(), uint32_t(f))));
    }
    if (l.call == "ObjectDelete") {
        if (!Words(l, 1, false))
            return Fail(l.text, "ObjectDelete NAME");
        return Print(l, std::to_string(m_host.ObjectDelete(w[1].c_str())));
    }
    if (l.call == "ObjectEnum") {
        if (!Words(l, 2, false))
            return Fail(l.text, "ObjectEnum NAME CLASS");
        return Print(l, m_host.ObjectEnum(w[1].c_str(), w[2].c_str()).Str());
    }
    if (l.call == "ObjectGetClass") {
        if (!Words(l, 1, false))
            return Fail(l.text, "ObjectGetClass NAME");
        return Print(l, m_host.ObjectGetClass(w[1].c_str()).Str());
    }
    if (l.call == "ObjectSetGroup") {
        if (!Words(l, 2, false))
            return Fail(l.text, "ObjectSetGroup NAME GROUP");
        return Print(l, std::to_string(m_host.ObjectSetGroup(w[1].c_str(), w[2].c_str())));
    }
    if (l.call == "ObjectGetGroup") {
        if (!Words(l, 1, false))
            return Fail(l.text, "ObjectGetGroup NAME");
        return Print(l, m_host.ObjectGetGroup(w[1].c_str()).Str());
    }
    if (l.call == "ObjectSync") {
        if (!Words(l, 3, false) || !qvHostParseNumber(w[3], &n1))
            return Fail(l.text, "ObjectSync NAME PEER ACTION");
        return Print(l,
                     std::to_string(m_host.ObjectSync(w[1].c_str(), w[2].c_str(), uint32_t(n1))));
    }
    if (l.call == "ObjectRequest") {
        // PARAM is a single word and stands first in the line because TEXT runs to its end; the
        // host takes them the other way round.
        if (!Words(l, 3, true) || !qvHostParseNumber(w[2], &n1))
            return Fail(l.text, "ObjectRequest NAME METHOD PARAM TEXT");
        return Print(l,
                     std::to_string(m_host.ObjectRequest(w[1].c_str(), uint32_t(n1), l.rest.c_str(),
                                                         w[3].c_str())));
    }
    if (l.call == "ObjectExtReply") {
        if (!Words(l, 3, true) || !qvHostParseNumber(w[2], &n1) || !qvHostParseNumber(w[3], &n2))
            return Fail(l.text, "ObjectExtReply NAME ERROR HANDLE TEXT");
        return Print(l,
                     std::to_string(m_host.ObjectExtReply(w[1].c_str(), int32_t(n1), l.rest.c_str(),
                                                          uint32_t(n2))));
    }
    if (l.call == "UtilCmd") {
        if (!Words(l, 1, true))
            return Fail(l.text, "UtilCmd COMMAND TEXT");
        CQVStrBuf result;
        if (!m_host.UtilCmd(w[1].c_str(), l.rest.c_str(), result))
            return Fail(l.text, "not a util command of the engine");
        return Print(l, result.Str());
    }
    return -1;
}

int CQVHostScript::RunHostCall(Line& l)
{
    std::vector<std::string>& w = l.w;
    long long n1 = 0;
    if (l.call == "Answer") {
        if (!Words(l, 1, false))
            return Fail(l.text, "Answer NUMBER|none");
        if (w[1] == "none") {
            answer.reset();
        } else if (qvHostParseNumber(w[1], &n1) && n1 <= INT32_MAX) {
            answer = int32_t(n1);
        } else {
            return Fail(l.text, "Answer NUMBER|none");
        }
        return 1;
    }
    if (l.call == "Update") {
        std::vector<std::string> locations;
        std::string key;
        // The longest form is tried first, then one location, then none. The last case fills in
        // two empty words so that w[1] exists below; an empty location leaves the list empty.
        if (Words(l, 2, false)) {
            key = w[2];
        } else if (!Words(l, 1, false)) {
            w.assign(2, "");
        }
        if (!w[1].empty())
            locations.push_back(w[1]);
        return Print(l, std::to_string(m_host.UpdateStart(locations, key)));
    }
    if (l.call == "UpdateNext")
        return Print(l, std::to_string(m_host.UpdateNext()));
    if (l.call == "UpdateStop") {
        m_host.UpdateStop();
        return 1;
    }
    if (l.call == "StreamWrite") {
        long long bytes = 0, seed = 0, ms = 0;
        // Words comes first so that w is not indexed on a short line. The channel is 0 to 3, BYTES
        // is capped at 1 << 30 because the whole pattern is built in memory, and SEED and MS must
        // fit the uint32_t casts below.
        if (!Words(l, 5, false) || !qvHostParseNumber(w[2], &n1) || n1 < 0 || n1 > 3 ||
            !qvHostParseNumber(w[3], &bytes) || bytes < 0 || bytes > (1LL << 30) ||
            !qvHostParseNumber(w[4], &seed) || seed < 0 || seed > UINT32_MAX ||
            !qvHostParseNumber(w[5], &ms) || ms < 0 || ms > UINT32_MAX)
            return Fail(l.text, "StreamWrite NAME CHANNEL BYTES SEED MS");
        return Print(l,
                     StreamText(qvHostStreamWrite(m_host, w[1].c_str(), uint32_t(n1),
                                                  uint64_t(bytes), uint32_t(seed), uint32_t(ms))));
    }
    if (l.call == "StreamRead") {
        long long bytes = 0, ms = 0;
        if (!Words(l, 3, false) || !qvHostParseNumber(w[2], &bytes) || bytes < 0 ||
            bytes > (1LL << 30) || !qvHostParseNumber(w[3], &ms) || ms < 0 || ms > UINT32_MAX)
            return Fail(l.text, "StreamRead NAME BYTES MS");
        return Print(
            l, StreamText(qvHostStreamRead(m_host, w[1].c_str(), uint64_t(bytes), uint32_t(ms))));
    }
    if (l.call == "ViewWindow") {
        long long r[4] = {};
        // Taking the rest and requiring it to be empty refuses extra words. The loop stops at the
        // first bad number, and since ok starts from Words, no missing word is read.
        bool ok = Words(l, 4, true) && l.rest.empty();
        for (int k = 0; ok && k < 4; ++k)
            ok = qvHostParseNumber(w[size_t(k) + 1], &r[k]) && r[k] >= 0 && r[k] <= 8192;
        if (!ok || r[2] == 0 || r[3] == 0)
            return Fail(l.text, "ViewWindow X Y W H");
        auto view = std::make_unique<CQVHostWindow>();
        // Without a page window, or when Open fails, the answer is 0 but the line is still done;
        // the unique_ptr then drops the unused view.
        if (!window ||
            !view->Open(int32_t(r[2]), int32_t(r[3]), window, int32_t(r[0]), int32_t(r[1])))
            return Print(l, "0");
        // m_views owns the view until CloseViews, and WindowOf looks up its handle there.
        m_views.push_back(std::move(view));
        return Print(l, std::to_string(m_views.back()->Handle()));
    }
    if (l.call == "WindowShot") {
        if (!Words(l, 2, true) || !l.rest.empty() || !qvHostWindowWord(w[1]))
            return Fail(l.text, "WindowShot WND FILE");
        return Print(l, std::to_string(qvHostWindowShot(WindowOf(w[1]), w[2])));
    }
    if (l.call == "RoomStall") {
        if (!Words(l, 1, false) || !qvHostParseNumber(w[1], &n1) || n1 < 0 || n1 > 60000)
            return Fail(l.text, "RoomStall MS");
        if (room)
            room->Stall(uint32_t(n1));
        return Print(l, room ? "1" : "0");
    }
    if (l.call == "Wait") {
        if (!Words(l, 1, false) || !qvHostParseNumber(w[1], &n1) || n1 < 0)
            return Fail(l.text, "Wait MS");
        // The condition is false throughout, so the wait runs its full time, and reports that come
        // in meanwhile are printed.
        m_host.PumpUntil([] { return false; }, uint32_t(n1));
        return 1;
    }
    return -1;
}

int CQVHostScript::RunLine(const std::string& raw)
{
    Line l;
    l.text = raw;
    if (!qvHostScriptLine(l.text, &l.w, &l.rest))
        return 1;
    l.call = l.w[0];
    // A negative answer moves on to the next group. A 0 has already printed its error line, so it
    // must not reach the "unknown call" message as well.
    int r = RunObjectCall(l);
    if (r < 0)
        r = RunHostCall(l);
    if (r < 0)
        r = RunDesktopCall(l);
    return r < 0 ? Fail(l.text, "unknown call") : r;
}

int CQVHostScript::Run(std::istream& in)
{
    int failed = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (!RunLine(line))
            failed++;
        // Reports that came in during the call are shown before the next.
        m_host.Pump(0);
    }
    return failed;
}

int CQVHostScript::RunLive(std::istream& in)
{
    // The first function keeps the host served while no line has come, the second runs a line. Its
    // result is stored before the pump, so that reports caused by the line are printed ahead of
    // the next one.
    return qvHostRunLive(
        in, [&](const std::function<bool()>& ready, uint32_t ms) { m_host.PumpUntil(ready, ms); },
        [&](const std::string& line) {
            const bool ok = RunLine(line) != 0;
            m_host.Pump(0);
            return ok;
        });
}
