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
#include "CQVExtStub.h"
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
const int kPinned = qvTestPinFFmpegDeps();

TEST(ExtNew, EveryModuleInitialisesCleansTwiceAndReleases)
{
    // The audio and video modules take the process's system object.
    CQVSysCommon sys;
    (void)kPinned;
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

TEST(ExtNew, TheBuiltModulesAreRealAndTheOthersRefuseEveryOpen)
{
    IQVExt* audioModule = qvExtNew(QV_EXT_Audio);
    EXPECT_NE(dynamic_cast<CQVExtAudio*>(audioModule), nullptr);
    audioModule->Release();
    IQVExt* file = qvExtNew(QV_EXT_File);
    EXPECT_NE(dynamic_cast<CQVExtFile*>(file), nullptr);
    file->Release();
    IQVExt* http = qvExtNew(QV_EXT_Http);
    EXPECT_NE(dynamic_cast<CQVExtHttp*>(http), nullptr);
    http->Release();
    IQVExt* screen = qvExtNew(QV_EXT_Screen);
    EXPECT_NE(dynamic_cast<CQVExtScreen*>(screen), nullptr);
    screen->Release();

    IQVExt* board = qvExtNew(QV_EXT_Board);
    EXPECT_NE(dynamic_cast<CQVExtBoard*>(board), nullptr);
    board->Release();

    CountingSink sink;
    for (uint32_t number : kModules) {
        if (number == QV_EXT_File || number == QV_EXT_Http || number == QV_EXT_Board ||
            number == QV_EXT_Screen || number == QV_EXT_Audio)
            continue;
        IQVExt* ext = qvExtNew(number);
        if (number == QV_EXT_Avi) {
            EXPECT_NE(dynamic_cast<CQVExtAvi*>(ext), nullptr);
            ext->Release();
            continue;
        }
        if (number == QV_EXT_Video) {
            EXPECT_NE(dynamic_cast<CQVExtVideo*>(ext), nullptr);
            ext->Release();
            continue;
        }
        auto* stub = dynamic_cast<CQVExtStub*>(ext);
        ASSERT_NE(stub, nullptr) << number;
        EXPECT_EQ(stub->Number(), number);
        ASSERT_EQ(ext->OnInitialize(nullptr, &sink, 32767), 1);
        void* instance = &sink;
        EXPECT_EQ(ext->OnOpen(&instance, "name", "(Option){(Mode){1}}", 0, 0x10001, &sink), 0);
        EXPECT_EQ(instance, nullptr);
        uint32_t size = 4;
        uint8_t data[4] = {};
        EXPECT_EQ(ext->OnRead(nullptr, 0, data, &size, 0), 0);
        EXPECT_EQ(ext->OnWrite(nullptr, 0, data, &size, 0), 0);
        EXPECT_EQ(ext->OnCtrl(nullptr, 0, data, 4, nullptr, nullptr), 0);
        ext->OnClose(nullptr, 0);
        ext->Release();
    }
    EXPECT_EQ(sink.events, 0);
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
