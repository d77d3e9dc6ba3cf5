// Key agreement between two socket layers joined in memory and driven by
// hand: an encrypted transfer goes on across a handshake restart of either
// end.
#include "CQVSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "QVSocketPair.h"
#include "qvUtil.h"

namespace {

struct CQVSocketKeys : CQVSocketPair, ::testing::WithParamInterface<bool> {
    // Moves 1 MiB encrypted (and compressed) from a to b in numbered 4 KiB
    // messages (param = offset: a restart of the writer sends again what
    // was delivered but not acknowledged, and the reader skips those); at a
    // third of it the end `restarter` calls Add on its connected peer's
    // address. Answers the ticks from the restart to the last byte read.
    int TransferAcrossRestart(End& restarter)
    {
        const Bytes bulk = Pattern(1 << 20, 3);
        Bytes got, buf(64 * 1024);
        size_t queued = 0;
        int restartTick = -1;
        for (int tick = 0; tick < 6000 && got.size() < bulk.size(); ++tick) {
            while (queued < bulk.size()) {
                QVSockMsg m{};
                m.prio = 2;
                m.object = 1;
                m.method = 2;
                m.data = const_cast<uint8_t*>(bulk.data() + queued);
                m.size = uint32_t(std::min<size_t>(bulk.size() - queued, 4096));
                m.param = uint32_t(queued);
                const int n = a->sock.Send(uint32_t(sa), &m, QV_SEND_ENCRYPT | QV_SEND_COMPRESS);
                if (n <= 0)
                    break;
                queued += size_t(n);
            }
            if (restartTick < 0 && got.size() > bulk.size() / 3) {
                QVNetAddr to = &restarter == a.get() ? addrB : addrA;
                EXPECT_EQ(restarter.sock.Add(&to, 0, 9, 1), &restarter == a.get() ? sa : sb);
                restartTick = tick;
            }
            Tick();
            for (;;) {
                QVSockMsg r{};
                r.prio = 4;
                r.method = 0xFFFF;
                r.data = buf.data();
                r.size = uint32_t(buf.size());
                const int n = b->sock.Receive(uint32_t(sb), &r);
                if (n <= 0)
                    break;
                if (r.param < got.size())
                    continue; // sent again after the writer's restart
                EXPECT_EQ(r.param, got.size()) << "a message was lost";
                got.insert(got.end(), buf.begin(), buf.begin() + n);
            }
        }
        EXPECT_EQ(got.size(), bulk.size());
        EXPECT_TRUE(got == bulk) << "the data arrived changed";
        EXPECT_GE(restartTick, 0);
        return int(now) - restartTick;
    }
    void ExpectNoPathFailure()
    {
        EXPECT_EQ(a->proc.m_failed.load(), 0);
        EXPECT_EQ(b->proc.m_failed.load(), 0);
        EXPECT_EQ(Count(a->node.Events(), QV_SOCKEV_REPORT, 1), 0);
        EXPECT_EQ(Count(b->node.Events(), QV_SOCKEV_REPORT, 1), 0);
    }
};

// One end restarts its handshake in the middle of an encrypted transfer.
// The reader (param false) closes its key while the writer keeps its own and
// goes on encrypting: the first block the reader cannot decrypt for want of
// a key starts a new agreement, so the transfer goes on at once; before, the
// reader dropped the blocks silently until the writer's common-try limit
// (18 s) declared a path failure that was not real. The writer (param true)
// holds its blocks until a new key is agreed, then sends them.
TEST_P(CQVSocketKeys, RestartDoesNotStallAnEncryptedTransfer)
{
    Make();
    Connect();
    const int ticks = TransferAcrossRestart(GetParam() ? *a : *b);
    EXPECT_LT(ticks, 400) << "stalled " << ticks * 10 << " ms after the restart";
    ExpectNoPathFailure();
}

INSTANTIATE_TEST_SUITE_P(Ends, CQVSocketKeys, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "Writer" : "Reader");
                         });

} // namespace
