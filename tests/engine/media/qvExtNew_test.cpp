#include "qvExtNew.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CQVExtAudio.h"
#include "CQVExtAvi.h"
#include "CQVExtBoard.h"
#include "CQVExtFile.h"
#include "CQVExtHttp.h"
#include "CQVExtScreen.h"
#include "CQVExtVideo.h"
#include "CQVSysCommon.h"
#include "IQVExtProc.h"
#include "QVTestFFmpeg.h"

namespace {

const uint32_t kModules[] = {QV_EXT_File, QV_EXT_Audio, QV_EXT_Video, QV_EXT_Board,
                             QV_EXT_Http, QV_EXT_Avi,   QV_EXT_Screen};

class CountingSink final : public IQVExtProc {
public:
    int OnExtEvent(uint32_t, uint32_t, uint32_t, uint32_t) override
    {
        ++events;
        return 1;
    }
    int events = 0;
};

TEST(ExtNew, NumbersWithoutAModuleGiveNull)
{
    for (uint32_t number : {6u, 8u, 9u, 15u, 16u, 99u, 255u, 0xFFFFFFFFu})
        EXPECT_EQ(qvExtNew(number), nullptr) << number;
}

// The audio module (its AAC codec) and the video module bind FFmpeg when
// they start: keep the libraries FFmpeg pulls in loaded (QVTestFFmpeg.h).

TEST(ExtNew, EveryModuleInitialisesCleansTwiceAndReleases)
{
    // The audio and video modules take the process's system object.
    CQVSysCommon sys;
    (void)kQVFFmpegDepsPinned;
    CountingSink sink;
    for (uint32_t number : kModules) {
        IQVExt* ext = qvExtNew(number);
        ASSERT_NE(ext, nullptr) << number;
        EXPECT_EQ(ext->OnInitialize(nullptr, &sink, 32767), 1) << number;
        ext->OnClean();
        // The engine module releases after the node's Clean: OnClean runs again.
        ext->Release();
    }
    // Released without ever being initialised, too.
    for (uint32_t number : kModules)
        qvExtNew(number)->Release();
    EXPECT_EQ(sink.events, 0);
}

// Every module number gives its own class: no number falls back to a
// stand-in that refuses every open.
TEST(ExtNew, EveryNumberGivesItsOwnModule)
{
    struct Case {
        uint32_t number;
        bool (*isOwnClass)(IQVExt*);
    };
    const Case cases[] = {
        {QV_EXT_File, [](IQVExt* e) { return dynamic_cast<CQVExtFile*>(e) != nullptr; }},
        {QV_EXT_Audio, [](IQVExt* e) { return dynamic_cast<CQVExtAudio*>(e) != nullptr; }},
        {QV_EXT_Video, [](IQVExt* e) { return dynamic_cast<CQVExtVideo*>(e) != nullptr; }},
        {QV_EXT_Board, [](IQVExt* e) { return dynamic_cast<CQVExtBoard*>(e) != nullptr; }},
        {QV_EXT_Http, [](IQVExt* e) { return dynamic_cast<CQVExtHttp*>(e) != nullptr; }},
        {QV_EXT_Avi, [](IQVExt* e) { return dynamic_cast<CQVExtAvi*>(e) != nullptr; }},
        {QV_EXT_Screen, [](IQVExt* e) { return dynamic_cast<CQVExtScreen*>(e) != nullptr; }},
    };
    std::vector<uint32_t> checked;
    for (const Case& c : cases) {
        IQVExt* ext = qvExtNew(c.number);
        ASSERT_NE(ext, nullptr) << c.number;
        EXPECT_TRUE(c.isOwnClass(ext)) << c.number;
        ext->Release();
        checked.push_back(c.number);
    }
    // The table covers every module number, each once.
    EXPECT_EQ(checked, std::vector<uint32_t>(std::begin(kModules), std::end(kModules)));
}

// The engine module's link order over all modules: each keeps only the
// numbers it has a use for.
TEST(ExtNew, LinksFollowTheEngineOrder)
{
    IQVExt* mods[16] = {};
    for (uint32_t number : kModules)
        mods[number] = qvExtNew(number);
    std::vector<std::pair<uint32_t, uint32_t>> order;
    for (const QVExtLinkPair& link : QV_EXT_LINKS) {
        order.emplace_back(link.module, link.other);
        mods[link.module]->Link(mods[link.other], link.other);
    }
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{5, 1}, {1, 5}, {5, 2}, {2, 5}};
    EXPECT_EQ(order, want);

    auto* avi = dynamic_cast<CQVExtAvi*>(mods[QV_EXT_Avi]);
    auto* audio = dynamic_cast<CQVExtAudio*>(mods[QV_EXT_Audio]);
    auto* video = dynamic_cast<CQVExtVideo*>(mods[QV_EXT_Video]);
    EXPECT_EQ(avi->Linked(QV_EXT_Audio), mods[QV_EXT_Audio]);
    EXPECT_EQ(avi->Linked(QV_EXT_Video), mods[QV_EXT_Video]);
    EXPECT_EQ(audio->Linked(QV_EXT_Avi), mods[QV_EXT_Avi]);
    EXPECT_EQ(video->Linked(QV_EXT_Avi), mods[QV_EXT_Avi]);

    // Numbers a module has no use for are ignored.
    audio->Link(mods[QV_EXT_Video], QV_EXT_Video);
    EXPECT_EQ(audio->Linked(QV_EXT_Video), nullptr);
    avi->Link(mods[QV_EXT_Http], QV_EXT_Http);
    EXPECT_EQ(avi->Linked(QV_EXT_Http), nullptr);
    mods[QV_EXT_Board]->Link(mods[QV_EXT_Avi], QV_EXT_Avi);
    avi->Link(mods[QV_EXT_Audio], 300);
    EXPECT_EQ(avi->Linked(300), nullptr);

    for (IQVExt* ext : mods)
        if (ext)
            ext->Release();
}

// Modules check the size argument against these records: on this 64-bit
// build the pointer makes both 24 bytes.
TEST(ExtFrames, SizesOfThe64BitRecords)
{
    static_assert(sizeof(void*) == 8);
    EXPECT_EQ(sizeof(QVExtAudioFrame), 24u);
    EXPECT_EQ(sizeof(QVExtVideoFrame), 24u);
    EXPECT_EQ(offsetof(QVExtAudioFrame, data), 16u);
    EXPECT_EQ(offsetof(QVExtVideoFrame, data), 16u);
}

} // namespace
