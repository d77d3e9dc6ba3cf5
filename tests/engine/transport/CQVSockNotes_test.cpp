#include "CQVSockNotes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvDebug.h"
#include "qvOsDebug.h"

namespace {

struct Capture {
    std::vector<std::string> lines;
    QVOsDebugSink old;
    Capture()
    {
        qvDebugSet(1);
        old = qvOsDebugSetSink([this](const char* l) { lines.emplace_back(l); });
    }
    ~Capture() { qvOsDebugSetSink(old); }
    bool Has(const std::string& text) const
    {
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
};

// Collected notes are written only after the outermost End, with their
// values and the name in place; without a collector a line goes out at once.
TEST(CQVSockNotes, CollectedThenWrittenInOrder)
{
    Capture cap;
    CQVSockNotes notes;
    QV_SOCK_NOTE(nullptr, "direct %u", 5u);
    EXPECT_TRUE(cap.Has("direct 5"));
    notes.Begin();
    notes.Begin();
    QV_SOCK_NOTE(&notes, "first Sock=%u, Name=%s, ulCookie0=%u", 3u, "peer-name", 77u);
    QV_SOCK_NOTE(&notes, "second Sock=%u, iAck=%d, Name=%s", 4u, -2, "");
    QVSockNote out[CQVSockNotes::kMax];
    EXPECT_EQ(notes.End(out), 0u); // inner
    EXPECT_FALSE(cap.Has("first"));
    const uint32_t n = notes.End(out);
    ASSERT_EQ(n, 2u);
    EXPECT_FALSE(cap.Has("first"));
    CQVSockNotes::Write(out, n);
    EXPECT_TRUE(cap.Has("first Sock=3, Name=peer-name, ulCookie0=77"));
    EXPECT_TRUE(cap.Has("second Sock=4, iAck=-2, Name="));
    // More than kMax notes of one packet: the rest are dropped.
    notes.Begin();
    for (uint32_t i = 0; i < CQVSockNotes::kMax + 3; ++i)
        QV_SOCK_NOTE(&notes, "many %u", i);
    EXPECT_EQ(notes.End(out), CQVSockNotes::kMax);
    qvDebugSet(0);
}

} // namespace
