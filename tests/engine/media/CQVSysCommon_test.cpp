/*
 * Checks that the common system object sends device, control, dialog and capture calls to the
 * native side or to the side that works through host callbacks, chosen by a final flag or by bit
 * 31 of a device number. The fixture builds a fresh object for each test and compares exact debug
 * lines; taking them empties the capture, so a call's lines are taken before the next call is
 * judged. The capture rule, the filter conversion and the file dialog are tested as free
 * functions. Media backends, allocation failure, log and dialog provider outlive a test, so tests
 * that change them undo it.
 */
#include "CQVSysCommon.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CQVLog.h"
#include "CQVSysCapScreen.h"
#include "QVDebugCapture.h"
#include "QVTestFiles.h"
#include "qvAlloc.h"
#include "qvMediaBackends.h"
#include "qvOsDebug.h"
#include "qvOsGuiDialog.h"
#include "qvSys.h"
#include "qvSysFileDlg.h"

namespace {

// A host's system object, with the device sides in reach of the tests.
class CommonTestSys : public CQVSysCommon {
public:
    CQVSysCommonDevice& Device() { return m_device; }
};

class SysCommonTest : public ::testing::Test {
protected:
    // Returns the lines captured since the last call, without stamp and line end, so that tests
    // can compare whole lists. A call whose result is ignored just discards what earlier steps
    // wrote.
    std::vector<std::string> Take()
    {
        std::vector<std::string> out;
        for (const std::string& l : capture.Take()) {
            // Drop the time stamp "YYYY-MM-DD,hh:mm:ss.mmm: " and "\r\n".
            size_t start = l.find(": ");
            // The colons inside the time have no space after them, so the first ": " ends the
            // stamp and later ones in the message stay. A line without one is kept whole.
            std::string text = start == std::string::npos ? l : l.substr(start + 2);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            out.push_back(text);
        }
        return out;
    }

    // Declared before capture, so it is built before capturing starts and destroyed after it ends;
    // lines written at those moments do not reach a test.
    CommonTestSys sys;
    QVDebugCapture capture;
};

using Lines = std::vector<std::string>;

TEST_F(SysCommonTest, IsTheProcessSystemObject)
{
    // Constructing the object is enough to register it; Initialize has not been called here. The
    // cast gives the interface pointer that qvSysGet returns.
    EXPECT_EQ(qvSysGet(), static_cast<IQVSys*>(&sys));
}

TEST_F(SysCommonTest, InitializeCreatesTheBlockPoolOnce)
{
    ASSERT_EQ(sys.Initialize(), 1);
    EXPECT_TRUE(sys.Device().PoolCreated());
    EXPECT_EQ(sys.VideoSizeWidth(3), 640u);
    ASSERT_EQ(sys.Initialize(), 1);
    EXPECT_TRUE(sys.Device().PoolCreated());
    ASSERT_NE(sys.BufAlloc(10), nullptr);
    // Clean drops the pool and the buffers, but the object stays usable: the Initialize below
    // creates the pool again.
    sys.Clean();
    EXPECT_FALSE(sys.Device().PoolCreated());
    EXPECT_EQ(sys.BufFind(1), nullptr);
    ASSERT_EQ(sys.Initialize(), 1);
    EXPECT_TRUE(sys.Device().PoolCreated());
}

TEST_F(SysCommonTest, PoolFailureFailsInitializeAndCleans)
{
    std::string dir = qvTestTempDir("qvsyscommon");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(qvLogOpen(0xF, dir.c_str(), "sc", 0, 0), 1);
    // Taken before allocations start to fail, so that the empty BufFind below shows a cleanup and
    // not merely a buffer that never existed.
    ASSERT_NE(sys.BufAlloc(10), nullptr);
    // With 0 the very next allocation fails; -1 ends the failures. The result is kept in a
    // variable so that normal allocation is back before any expectation runs.
    qvAllocFailAfter(0);
    int result = sys.Initialize();
    qvAllocFailAfter(-1);
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(sys.Device().PoolCreated());
    EXPECT_EQ(sys.BufFind(1), nullptr); // the object's Clean ran

    std::string log = qvTestReadLogs(dir);
    EXPECT_NE(log.find("SysCommonDevice::Initialize: init buffer pool failed."), std::string::npos);
    // The log is one instance for the whole process, so it is closed here, before its folder is
    // removed, and does not stay open for later tests.
    CQVLog::Instance().Close();
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST_F(SysCommonTest, OpensOnTheCallbackSideAnswerZeroWithTheirLines)
{
    ASSERT_EQ(sys.Initialize(), 1);
    // Discards what Initialize wrote, so that the first comparison sees the lines of
    // AudioInputOpen alone.
    Take();
    uint32_t index = 0;
    uint32_t words[2] = {0, 0};
    uint32_t camera[10] = {};
    EXPECT_EQ(sys.AudioInputOpen(16, 8000, 1, 320, nullptr, 42, &index, 1), 0u);
    EXPECT_EQ(Take(),
              (Lines{"CQVSysCommonDevice::AudioInputOpen: uParam=42",
                     "CQVSysCommonDevice::AudioInputOpen: call back function is null."}));
    EXPECT_EQ(sys.AudioOutputOpen(16, 8000, 1, 320, nullptr, 7, words, 1), 0u);
    EXPECT_EQ(Take(),
              (Lines{"CQVSysCommonDevice::AudioOutputOpen: uParam=7",
                     "CQVSysCommonDevice::AudioOutputOpen: call back function is null."}));
    EXPECT_EQ(sys.VideoInputOpen(3, 320, 240, 66, nullptr, 0, camera, 0, 1), 0u);
    EXPECT_EQ(Take(),
              (Lines{"CQVSysCommonDevice::VideoInputOpen",
                     "CQVSysCommonDevice::VideoInputOpen: call back function is null."}));
    // A native side without backends answers 0 too, quietly.
    qvMediaSetBackends(nullptr, nullptr);
    // The final 0 picks the native side. With the backends removed the answer does not depend on
    // the devices of the machine running the test.
    EXPECT_EQ(sys.AudioInputOpen(16, 8000, 1, 320, nullptr, 42, &index, 0), 0u);
    EXPECT_EQ(sys.AudioOutputOpen(16, 8000, 1, 320, nullptr, 7, words, 0), 0u);
    EXPECT_EQ(sys.VideoInputOpen(3, 320, 240, 66, nullptr, 0, camera, 0, 0), 0u);
    EXPECT_TRUE(Take().empty());
    // The backends were set through a free function, not on sys, so they would stay removed for
    // later tests.
    qvMediaUseDefaultBackends();
}

TEST_F(SysCommonTest, DeviceNumbersRouteByBit31)
{
    // The unit is the upper half and its top bit marks the callback side: (1 | 0x8000) << 16 gives
    // 0x80010000, and the low 1 makes 0x80010001, the 2147549185 in the lines below. The native
    // number is the same without that bit, 0x00010001.
    const uint32_t callbackDev = ((1u | 0x8000u) << 16) | 1u; // 2147549185
    const uint32_t nativeDev = (1u << 16) | 1u;
    QVSysBuf* buf = sys.BufAlloc(64);
    ASSERT_NE(buf, nullptr);
    // A recognizable length: it must still be 5 after the refused calls on both sides, which shows
    // that they left the buffer alone.
    buf->length = 5;
    Take();

    // Without a callback, adding an input buffer fails silently, while adding an output buffer
    // writes a line.
    EXPECT_EQ(sys.AudioInputAddBuf(callbackDev, buf), 0);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(buf->length, 5u);
    EXPECT_EQ(sys.AudioOutputAddBuf(callbackDev, buf), 0);
    EXPECT_EQ(Take(),
              (Lines{"CQVSysCommonDevice::AudioOutputAddBuf: call back function is null."}));
    sys.AudioInputDelBuf(callbackDev, buf);
    sys.AudioOutputDelBuf(callbackDev, buf);
    EXPECT_TRUE(Take().empty());

    // A close without a callback still runs to its end, so the finish line follows the complaint.
    sys.AudioInputClose(callbackDev);
    EXPECT_EQ(Take(),
              (Lines{"CQVSysCommonDevice::AudioInputClose: uDevID=2147549185",
                     "CQVSysCommonDevice::AudioInputClose: call back function is null.",
                     "CQVSysCommonDevice::AudioInputClose: finish. uDevID=2147549185"}));
    sys.AudioOutputClose(callbackDev);
    EXPECT_EQ(Take().size(), 3u);
    sys.VideoInputClose(callbackDev);
    EXPECT_EQ(Take(),
              (Lines{"CQVSysCommonDevice::VideoInputClose: uDevID=2147549185",
                     "CQVSysCommonDevice::VideoInputClose: call back function is null.",
                     "CQVSysCommonDevice::VideoInputClose: finish. uDevID=2147549185"}));
    // The call answers 0 although the finish line reports -1: the callback's missing result is
    // logged but not passed on. The complaint also has no full stop here, unlike those of the
    // other calls.
    EXPECT_EQ(sys.VideoInputCtrl(callbackDev, 4, 1), 0);
    EXPECT_EQ(
        Take(),
        (Lines{"CQVSysCommonDevice::VideoInputCtrl: uDevID=2147549185, uCtrl=4",
               "CQVSysCommonDevice::VideoInputCtrl: call back function is null",
               "CQVSysCommonDevice::VideoInputCtrl: finish. uDevID=2147549185, iDevCallback=-1"}));

    // The native side refuses numbers of devices it never opened, except
    // VideoInputCtrl, which answers 1 for any number.
    EXPECT_EQ(sys.AudioInputAddBuf(nativeDev, buf), 0);
    EXPECT_EQ(sys.AudioOutputAddBuf(nativeDev, buf), 0);
    sys.AudioInputClose(nativeDev);
    sys.AudioOutputClose(nativeDev);
    sys.VideoInputClose(nativeDev);
    // The mask clears bit 31 and leaves 0x7FFF0000, which goes to the native side with unit 32767,
    // far beyond the units it can have open. Such a number must be refused without a line.
    sys.VideoInputClose(0xFFFF0000u & 0x7FFFFFFFu);
    EXPECT_EQ(sys.VideoInputCtrl(nativeDev, 4, 1), 1);
    EXPECT_EQ(sys.VideoInputCtrl(0x7FFFFFFFu, 4, 1), 1);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(buf->length, 5u);
}

TEST_F(SysCommonTest, ControlsDialogsAndCaptureRouteByFlag)
{
    char result[512] = {};
    // The last argument picks the side. Of the calls in this test only AudioCtrl answers
    // differently on the two, 0 native and 1 callback; the others check just the answer.
    EXPECT_EQ(sys.AudioCtrl(1, nullptr, 0, 0), 0);
    EXPECT_EQ(sys.AudioCtrl(1, nullptr, 0, 1), 1);
    EXPECT_EQ(sys.VideoCtrl(1, nullptr, 0, 0), 1);
    EXPECT_EQ(sys.VideoCtrl(1, nullptr, 0, 1), 1);
    EXPECT_EQ(sys.FileDialog(0, 0, "", "", "", result, 0, 0), 0);
    EXPECT_EQ(sys.FileDialog(2, 0, "", "", "", result, 0, 1), 0);
    EXPECT_EQ(sys.CapScreen(0, "/tmp/x.png", 5, 0), 0);
    EXPECT_EQ(sys.CapScreen(0, "/tmp/x.png", 5, 1), 0);
    sys.OnCapScreen("", 5); // nothing in the common object
}

// A capture starts only right after the user's press in the page's window,
// and after an Escape only with a press there that came after that key.
TEST(SysCapScreen, OnlyAFreshPressInThePagesWindowStartsACapture)
{
    // Two conditions must hold together. The age must be below 5000, so 4999 passes and 5000 does
    // not; after an Escape the serial must also be above the one noted then, so with 4 noted a
    // press 4 fails and 5 passes, but not at age 6000.
    const struct {
        bool pressed; // any press in the page's window
        uint32_t age;
        uint64_t serial;
        bool escaped;
        uint64_t escapeSerial; // the last press anywhere at Escape
        bool allows;
    } cases[] = {
        {false, 0, 0, false, 0, false}, // input elsewhere, or only moves
        {true, 0, 1, false, 0, true},
        {true, 4999, 1, false, 0, true},
        {true, 5000, 1, false, 0, false},
        {true, 60000, 1, false, 0, false},
        // Escape: the press before it no longer counts, a later one does.
        {true, 10, 4, true, 4, false},
        {true, 10, 3, true, 4, false},
        {true, 0, 5, true, 4, true},
        {true, 6000, 5, true, 4, false},
        {false, 0, 0, true, 4, false},
    };
    for (const auto& c : cases) {
        // The press takes its serial first and then its age, the reverse of the table. A null
        // pointer stands for no press in the page's window.
        const QVOsPress press{c.serial, c.age};
        EXPECT_EQ(qvCapScreenInputAllows(c.pressed ? &press : nullptr, c.escaped, c.escapeSerial),
                  c.allows)
            << c.age << " " << c.serial << " " << c.escaped << " " << c.escapeSerial;
    }
}

TEST(SysFileDialog, FilterNotationBecomesTheList)
{
    using namespace std::string_literals;
    struct Case {
        const char* filter;
        // A std::string with the s suffix keeps the embedded zeros, so the comparison covers the
        // whole list; a plain C string would end at the first zero.
        std::string list;
    } cases[] = {
        {"A|P||B|Q||", "A\0P\0B\0Q\0\0"s},
        {"A|P||B|Q", "A\0P\0B\0Q\0\0"s},
        {"||A|P||", "\0"s},
        {"", "\0"s},
        {"NoBar", "\0"s},
        {"Images|*.png;*.jpg||", "Images\0*.png;*.jpg\0\0"s},
    };
    // Each name and pattern gets a closing zero, and one more zero ends the list, whether or not
    // the last pair has its bars. Reading stops at an empty entry, so a leading "||" hides the
    // pair after it. An entry without a bar yields an empty list, and the answer is still 1.
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(qvFileDlgFilter(c.filter, out), 1);
        EXPECT_EQ(out, c.list) << c.filter;
    }
}

TEST(SysFileDialog, ScriptedAnswersTheFieldsAndCutsOnCharacterBoundaries)
{
    qvOsGuiDialogSetProvider(QVOsDialogProvider::Scripted);
    // Two fields of 256 bytes: the path at the start, the file name at offset 256.
    char result[512];
    // Open: the name after the last '/' goes into the file field; the
    // filter reaches the provider as pairs.
    qvOsGuiDialogScript(true, "/home/u/pics/a b.png");
    EXPECT_EQ(qvSysFileDialog(0, "/home/u/start.png", "Png|*.png||All|*.*||", "png", result), 1);
    EXPECT_STREQ(result, "/home/u/pics/a b.png");
    EXPECT_STREQ(result + 256, "a b.png");
    // Reading the requests also empties them, which is why later checks again expect exactly one.
    std::vector<QVOsFileDlg> requests = qvOsGuiDialogRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].mode, 0u);
    EXPECT_EQ(requests[0].file, "start.png");
    ASSERT_EQ(requests[0].filters.size(), 2u);
    EXPECT_EQ(requests[0].filters[1], (std::pair<std::string, std::string>("All", "*.*")));
    EXPECT_EQ(qvOsGuiZenityArgs(requests[0]),
              (std::vector<std::string>{"--file-selection", "--filename=/home/u/start.png",
                                        "--file-filter=Png | *.png", "--file-filter=All | *.*"}));
    // Save, a name without a folder goes into the file field whole.
    qvOsGuiDialogScript(false, "");
    // The scripted false is a user who cancels: the answer is 0, but the request is still recorded
    // and can be checked.
    EXPECT_EQ(qvSysFileDialog(1, "name.txt", "", "", result), 0);
    requests = qvOsGuiDialogRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].mode, 1u);
    EXPECT_EQ(requests[0].file, "name.txt");
    // Folder picker: its fixed title, only the path written.
    qvOsGuiDialogScript(true, "/home/u/dir");
    // Filled with x so that the zero at 256 below must come from the call and not from an earlier
    // result.
    memset(result, 'x', sizeof(result));
    EXPECT_EQ(qvSysFileDialog(2, "/ignored", "", "", result), 1);
    EXPECT_STREQ(result, "/home/u/dir");
    EXPECT_EQ(result[256], 0);
    requests = qvOsGuiDialogRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].title, "请选择一个目录：");
    // A 300-byte path of three-byte characters comes back cut to 255 bytes
    // at a character boundary (85 characters).
    std::string longPath = "/";
    for (int i = 0; i < 100; i++)
        longPath += "请";
    qvOsGuiDialogScript(true, longPath);
    EXPECT_EQ(qvSysFileDialog(0, "", "", "", result), 1);
    // The path is 1 + 100 * 3 = 301 bytes. Its slash takes one byte, so the last boundary within
    // 255 is 1 + 84 * 3 = 253. The name has no slash and fills the field exactly, 85 * 3 = 255.
    EXPECT_EQ(strlen(result), 253u);
    EXPECT_EQ(std::string(result), longPath.substr(0, 253));
    EXPECT_EQ(strlen(result + 256), 255u);
    // Empties the recorded requests so that the count after the refusals starts at zero.
    qvOsGuiDialogRequests();
    // The character occupies bytes 2 to 4. A limit of 4 would split it, so the cut goes back to 2;
    // a limit of 5 holds it whole.
    EXPECT_EQ(qvUtf8CutLength("ab\xe8\xaf\xb7", 4), 2u);
    EXPECT_EQ(qvUtf8CutLength("ab\xe8\xaf\xb7", 5), 5u);
    // Refused before any dialog: another type, a filter list or a file
    // name that does not fit its buffer.
    EXPECT_EQ(qvSysFileDialog(3, "", "", "", result), 0);
    EXPECT_EQ(qvSysFileDialog(0, "", ("A|" + std::string(260, 'p')).c_str(), "", result), 0);
    EXPECT_EQ(qvSysFileDialog(1, ("/d/" + std::string(256, 'n')).c_str(), "", "", result), 0);
    // A name of 255 bytes and its closing zero just fit in 256, so this one reaches the provider
    // and gets 0 only because no answer is queued. The return value is the same as for the
    // refusals; the request count tells them apart.
    EXPECT_EQ(qvSysFileDialog(1, ("/d/" + std::string(255, 'n')).c_str(), "", "", result), 0);
    EXPECT_EQ(qvOsGuiDialogRequests().size(), 1u); // only the last one asked
    // No answer queued: cancelled. No provider: cancelled.
    EXPECT_EQ(qvSysFileDialog(0, "", "", "", result), 0);
    qvOsGuiDialogSetProvider(QVOsDialogProvider::None);
    qvOsGuiDialogScript(true, "/x");
    EXPECT_EQ(qvSysFileDialog(0, "", "", "", result), 0);
    qvOsGuiDialogSetProvider(QVOsDialogProvider::Auto);
    qvOsGuiDialogRequests();
}

} // namespace
