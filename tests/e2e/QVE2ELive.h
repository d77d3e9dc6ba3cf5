// The page steps of a Live broadcast between real engines (qvhost pages):
// Live objects on a group opened as the source
// or as viewers, the control that starts sending or playing, and what the
// pages read back: status event 35, the per-peer event 39 of a source, and
// the engine's debug lines of the frames a viewer passed at their turn.
// Each step has a bounded wait and a failure text that says what the page
// saw.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "QVE2EMedia.h"

namespace e2e {

// A Live object on the group with the given object flag (bit 3: event 39
// every second on a source).
inline ::testing::AssertionResult LiveAdd(Page& page, const std::string& object,
                                          const std::string& group, uint32_t flag)
{
    if (Call(page,
             "ObjectAdd " + object + " QV_CLASS_Live " + group + " " + std::to_string(flag)) != "1")
        return ::testing::AssertionFailure() << page.Name() << ": no Live object\n" << page.Tail();
    return ::testing::AssertionSuccess();
}

// ReqSetParam (request 2) item to value.
inline std::string LiveSet(Page& page, const std::string& object, uint32_t item, uint32_t value)
{
    return Call(page,
                "ObjectRequest " + object + " 2 param (Item){" + std::to_string(item) +
                    "}(Value){" + std::to_string(value) + "}");
}

// ReqOpen (request 32) with a status event every second; param is the
// open's own text: a source's codec ("(Code){2}(Mode){2}(Rate){40}"), a
// viewer's window ("(Wnd){...}") or nothing; `want` the answer expected.
inline ::testing::AssertionResult LiveOpen(Page& page, const std::string& object, bool source,
                                           uint32_t media, uint32_t delay, uint32_t cacheSize,
                                           const std::string& param, const std::string& want = "0")
{
    const std::string line = "ObjectRequest " + object + " 32 open (Source){" +
        std::to_string(source ? 1 : 0) + "}(Media){" + std::to_string(media) + "}(Delay){" +
        std::to_string(delay) + "}(CacheSize){" + std::to_string(cacheSize) +
        "}(MaxPart){8}(TimerVal){1}(Param){" + param + "}";
    const std::string got = Call(page, line);
    if (got != want)
        return ::testing::AssertionFailure() << page.Name() << ": " << line << " = " << got << "\n"
                                             << page.Tail();
    return ::testing::AssertionSuccess();
}

// ReqCtrl (request 34): Action 1 starts a source's sending or a viewer's
// play-out, 0 stops it.
inline ::testing::AssertionResult LiveCtrl(Page& page, const std::string& object, uint32_t action)
{
    const std::string got = Call(page,
                                 "ObjectRequest " + object + " 34 ctrl (Action){" +
                                     std::to_string(action) + "}(Param){0}");
    if (got != "0")
        return ::testing::AssertionFailure()
            << page.Name() << ": control " << action << " = " << got << "\n"
            << page.Tail();
    return ::testing::AssertionSuccess();
}

// One status event 35.
struct LiveStatus {
    bool ok = false;
    uint32_t bitRate = 0, frmRate = 0, frmPlay = 0, frmCache = 0, frmTotal = 0, keyCount = 0;
    size_t index = 0; // the page's line index
};

// The page's last status event of the object among lines [from, to).
inline LiveStatus LiveLastStatus(Page& page, const std::string& object, size_t from = 0,
                                 size_t to = SIZE_MAX)
{
    static const std::regex re(
        "^OnExtRequest object=([^ ]+) method=35 data=\\(BitRate\\)\\{([0-9]+)\\}\\(FrmRate\\)\\{"
        "([0-9]+)\\}\\(FrmPlay\\)\\{([0-9]+)\\}\\(FrmCache\\)\\{([0-9]+)\\}\\(FrmTotal\\)\\{([0-9]+"
        ")"
        "\\}\\(FrmKeyCount\\)\\{([0-9]+)\\}");
    LiveStatus st;
    const std::vector<Line> lines = page.Lines();
    for (size_t i = from; i < lines.size() && i < to; ++i) {
        std::smatch m;
        if (!std::regex_search(lines[i].text, m, re) || m[1].str() != object)
            continue;
        st.ok = true;
        st.bitRate = uint32_t(std::stoul(m[2].str()));
        st.frmRate = uint32_t(std::stoul(m[3].str()));
        st.frmPlay = uint32_t(std::stoul(m[4].str()));
        st.frmCache = uint32_t(std::stoul(m[5].str()));
        st.frmTotal = uint32_t(std::stoul(m[6].str()));
        st.keyCount = uint32_t(std::stoul(m[7].str()));
        st.index = i;
    }
    return st;
}

// Waits for a status event of the object (from line index `from` on) that
// satisfies ok; the event, or one with ok false at the bound.
template <class Pred>
LiveStatus LiveAwaitStatus(Page& page, const std::string& object, size_t from, uint32_t ms,
                           Pred pred)
{
    const std::regex re("^OnExtRequest object=" + object + " method=35 ");
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    size_t at = from;
    while (Clock::now() < end) {
        size_t index = 0;
        if (!page.Await(re, 2000, nullptr, at, &index))
            continue;
        at = index + 1;
        const LiveStatus st = LiveLastStatus(page, object, index, index + 1);
        if (st.ok && pred(st))
            return st;
    }
    return LiveStatus{};
}

// The Total of each peer in a source's events 39 among lines [from, to):
// the last one seen per peer.
inline std::map<std::string, uint64_t> LiveTotals(Page& page, const std::string& object,
                                                  size_t from = 0, size_t to = SIZE_MAX)
{
    const std::regex re("^OnExtRequest object=" + object +
                        " method=39 data=\\(Peer\\)\\{([^}]+)\\}\\(Total\\)\\{([0-9]+)\\}");
    std::map<std::string, uint64_t> totals;
    const std::vector<Line> lines = page.Lines();
    for (size_t i = from; i < lines.size() && i < to; ++i) {
        std::smatch m;
        if (std::regex_search(lines[i].text, m, re))
            totals[m[1].str()] = std::stoull(m[2].str());
    }
    return totals;
}

// The entry index (uPrivID) of the page's Live object of the given media,
// from the media open's debug line; -1 when it did not open.
inline int LivePrivId(const Page& page, uint32_t media)
{
    const std::string text = ErrText(page);
    const std::regex re(
        "HelperInitOpen uPrivID=([0-9]+), szPath=[^,]*, uMedia=" + std::to_string(media) + ",");
    std::smatch m;
    if (!std::regex_search(text, m, re))
        return -1;
    return std::stoi(m[1].str());
}

// The frame numbers the object (by uPrivID) passed at their turn without
// playing them (the cache's debug line of each).
inline std::set<uint32_t> LiveSkipped(const Page& page, int privId)
{
    const std::string text = ErrText(page);
    const std::regex re("CachePlay, skip\\. uPrivID=" + std::to_string(privId) +
                        ", uFrmNo=([0-9]+)");
    std::set<uint32_t> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it)
        out.insert(uint32_t(std::stoul((*it)[1].str())));
    return out;
}

// The audio frames the object (by uPrivID) passed as they would have been
// heard late, from its frame cache's last line ("?" before it closed).
inline std::string LivePassedLate(const Page& page, int privId)
{
    const std::string text = ErrText(page);
    const std::regex re("CacheClean, uPrivID=" + std::to_string(privId) +
                        ", played=[0-9]+, skipped=[0-9]+, late=([0-9]+)");
    std::string late = "?";
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it)
        late = (*it)[1].str();
    return late;
}

// Frames a viewer passed between two status events: how many came to their
// turn and how many of them were skipped (FrmPlay is the next frame to play);
// none when the object's uPrivID is unknown (-1).
struct LivePlayed {
    uint32_t passed = 0, skipped = 0;
    double Share() const { return passed ? double(passed - skipped) / passed : 0; }
};
inline LivePlayed LivePlayedBetween(const Page& page, int privId, const LiveStatus& a,
                                    const LiveStatus& b)
{
    LivePlayed out;
    if (privId < 0 || !a.ok || !b.ok || b.frmPlay < a.frmPlay)
        return out;
    out.passed = b.frmPlay - a.frmPlay;
    for (uint32_t f : LiveSkipped(page, privId))
        out.skipped += f >= a.frmPlay && f < b.frmPlay;
    return out;
}

} // namespace e2e
