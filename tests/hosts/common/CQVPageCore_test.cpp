// The page core both hosts bind, with a binding of the test's own and the
// engine module on the node stand-in: every method's answer without an
// engine (ObjectRequest 1, not 0), utilCmd's host commands with the two
// hosts' traits, the capture's Path checked before the system object sees
// it, Start's steps and their failures, and a module's reports carried with
// its serial, those of a module stopped since refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CQVDevicePermit.h"
#include "CQVPageCore.h"
#include "CQVSandbox.h"
#include "QVFakeNode.h"
#include "qvOsGuiDialog.h"

namespace {

// The system object: records the captures asked for, with the page's
// window where the user's presses count.
class RecordingSys : public CQVSysCommon {
public:
    int CapScreenFor(const char* path, uintptr_t param, uintptr_t pageWnd) override
    {
        captures.push_back(std::string(path) + " " + std::to_string(param) + " " +
                           std::to_string(pageWnd));
        return 1;
    }
    uint32_t AudioInputOpen(uint32_t, uint32_t, uint32_t, uint32_t, IQVSysAudioIn*, uintptr_t,
                            uint32_t*, uint32_t) override
    {
        ++mics;
        return 0x10001;
    }
    std::vector<std::string> captures;
    int mics = 0;
};

class Binding : public IQVPageBinding {
public:
    int PostToPage(uint32_t message, uint32_t wParam, uint32_t lParam) override
    {
        posts.push_back({message, wParam, lParam});
        return 1;
    }
    int CallExtRequest(const char*, uint32_t method, const char* data, uint32_t,
                       const char*) override
    {
        requests.push_back(std::to_string(method) + " " + data);
        return 0;
    }
    int CallReply(const char*, int32_t, const char*, const char*) override { return 0; }
    int StartPage() override { return 7; }
    std::string WndRect() override { return "rect"; }
    int PumpMessage(uint32_t loop) override { return int(loop) + 1; }
    bool HostCommand(const char* name, const char*, std::string* result) override
    {
        if (std::string(name) != "Wnd")
            return false;
        *result = "wnd";
        return true;
    }
    int ApplyHostOptions(const char*) override
    {
        steps.push_back("host options");
        return hostOptions;
    }
    bool ClientText(std::string* text) override
    {
        steps.push_back("client text");
        *text = "client=test;";
        return clientText;
    }
    CQVSysCommon* System() override { return &sys; }
    uintptr_t SysParam() override { return 42; }
    uintptr_t PageWindow() override { return 7; }
    QVPagePromptTexts PromptTexts(bool) override { return {}; }
    std::string DeviceHost() override { return deviceHost; }

    struct Post {
        uint32_t message, wParam, lParam;
    };
    std::vector<Post> posts;
    std::vector<std::string> requests;
    std::vector<std::string> steps;
    int hostOptions = 1;
    bool clientText = true;
    std::string deviceHost = "example.com";
    RecordingSys sys;
};

const QVPageTraits kControl = {"test", "TestLog", "test", true, "0"};
const QVPageTraits kPlugin = {"test", "TestLog", "test", false, ""};

QVPageAnswer Call(CQVPageCore& core, const char* name, std::vector<const char*> texts = {},
                  std::vector<int32_t> ints = {})
{
    texts.resize(kQVPageMaxTexts, "");
    ints.resize(kQVPageMaxInts, 0);
    QVPageAnswer answer;
    const QVPageMethod* method = qvPageMethod(name);
    EXPECT_NE(method, nullptr) << name;
    if (method)
        core.Call(*method, texts.data(), ints.data(), &answer);
    return answer;
}

TEST(PageCore, WithoutAnEngineEachMethodHasItsAnswer)
{
    const struct {
        const char* name;
        QVPageResult kind;
        int32_t value;
    } methods[] = {
        {"ObjectAdd", QVPageResult::Int, 0},
        {"ObjectDelete", QVPageResult::Void, 0},
        {"ObjectEnum", QVPageResult::Text, 0},
        {"ObjectGetClass", QVPageResult::Text, 0},
        {"ObjectSetGroup", QVPageResult::Int, 0},
        {"ObjectGetGroup", QVPageResult::Text, 0},
        {"ObjectSync", QVPageResult::Int, 0},
        // 0 would say that the request was taken.
        {"ObjectRequest", QVPageResult::Int, 1},
        {"ObjectExtReply", QVPageResult::Int, 0},
    };
    for (const QVPageTraits* traits : {&kControl, &kPlugin}) {
        Binding binding;
        CQVPageCore core(binding, *traits);
        for (const auto& m : methods) {
            const QVPageAnswer a = Call(core, m.name, {"obj", "x", "y"}, {32, 0});
            EXPECT_EQ(a.kind, m.kind) << m.name;
            EXPECT_EQ(a.value, m.value) << m.name;
            EXPECT_EQ(a.text, "") << m.name;
        }
        // The oml methods need no engine; the binding's members are its own.
        EXPECT_EQ(Call(core, "omlNewEle", {"n", "c", "t"}).text, "(n)[c]{t}");
        EXPECT_EQ(Call(core, "Start").value, 7);
        EXPECT_EQ(Call(core, "utilGetWndRect").text, "rect");
        EXPECT_EQ(Call(core, "PumpMessage", {}, {1}).value, 2);
    }
    // What only the control has is marked so.
    for (const char* name : {"omlSetName", "omlInsertEle", "PumpMessage"})
        EXPECT_FALSE(qvPageMethod(name)->plugin) << name;
    EXPECT_EQ(qvPageMethod("objectrequest"), nullptr);
}

TEST(PageCore, HostCommandsAndTheCaptureOwner)
{
    char root[1024];
    ASSERT_EQ(qvSandboxGetRoot(root, sizeof(root)), 1);
    const std::string inside = std::string(root) + "/c.png";
    const std::string param = "(Full){1}(Path){" + inside + "}";

    Binding plugin;
    CQVPageCore unstarted(plugin, kPlugin);
    // The plug-in without an engine: nothing runs.
    EXPECT_EQ(unstarted.UtilCmd("CapScreen", param.c_str()), "");
    EXPECT_EQ(unstarted.UtilCmd("Wnd", ""), "");

    Binding control;
    CQVPageCore core(control, kControl);
    // The control: its host commands also without an engine, once the
    // parser is there (Start).
    core.Text(QVPageProp::Control)->Assign("Type=0;Update=0");
    ASSERT_EQ(core.Start(), 1);
    EXPECT_EQ(core.UtilCmd("Wnd", ""), "wnd");
    EXPECT_EQ(core.UtilCmd("NoSuchCommand", ""), "0");
    // The Path is checked before anything shows.
    const struct {
        std::string param;
        const char* answer;
    } captures[] = {
        {"(Full){1}(Path){/tmp/c.png}", "0"},
        {"(Full){1}(Path){" + std::string(root) + "/../c.png}", "0"},
        {"(Path){" + inside + "}", "0"},
        {param, "1"},
    };
    for (const auto& c : captures)
        EXPECT_EQ(core.UtilCmd("capscreen", c.param.c_str()), c.answer) << c.param;
    EXPECT_EQ(control.sys.captures, (std::vector<std::string>{inside + " 42 7"}));
    // A finished capture is event 32 through the module's queue: dropped
    // without one.
    core.ReportCapture(inside.c_str());
    EXPECT_TRUE(control.posts.empty());
}

TEST(PageCore, StartStepsAndTheModulesSerials)
{
    QVCallLog calls;
    QVFakeNode first{&calls};
    QVFakeNode second{&calls};
    std::vector<QVFakeNode*> nodes = {&first, &second};
    static std::vector<QVFakeNode*>* s_nodes = nullptr;
    s_nodes = &nodes;
    CQVPageModule::s_newNode = [] {
        QVFakeNode* n = s_nodes->front();
        s_nodes->erase(s_nodes->begin());
        return static_cast<IQVNode*>(n);
    };
    Binding binding;
    CQVPageCore core(binding, kPlugin);
    core.Text(QVPageProp::Local)->Assign("Addr=127.0.0.1:7000");
    core.Text(QVPageProp::Server)->Assign("Name=server;Addr=10.0.0.1:8000");

    // The binding's keys between the common ones; a failure stops Start.
    core.Text(QVPageProp::Control)->Assign("Type=1;Update=0");
    binding.hostOptions = 0;
    EXPECT_EQ(core.Start(), 0);
    EXPECT_EQ(binding.steps, (std::vector<std::string>{"host options"}));
    binding.hostOptions = 1;
    binding.clientText = false;
    EXPECT_EQ(core.Start(), 0);
    EXPECT_EQ(core.Module(), nullptr);
    binding.clientText = true;

    ASSERT_EQ(core.Start(), 1);
    ASSERT_NE(core.Module(), nullptr);
    const uint32_t serial = core.Engine().Current();
    EXPECT_NE(serial, 0u);
    EXPECT_EQ(core.PostModule(3, serial), 1);
    ASSERT_EQ(binding.posts.size(), 1u);
    EXPECT_EQ(binding.posts[0].message, QV_PAGE_WM_MODULE);
    EXPECT_EQ(binding.posts[0].wParam, 3u);
    EXPECT_EQ(binding.posts[0].lParam, serial);
    // A second Start stops the first engine: its reports are refused.
    ASSERT_EQ(core.Start(), 1);
    EXPECT_NE(core.Engine().Current(), serial);
    EXPECT_EQ(core.PostModule(4, serial), 0);
    EXPECT_EQ(binding.posts.size(), 1u);
    // Without a module the same methods answer as before Start.
    core.Stop();
    EXPECT_EQ(Call(core, "ObjectRequest", {"obj", "x", "y"}, {32}).value, 1);
    EXPECT_EQ(core.PostModule(5, 0), 0);
    CQVPageModule::s_newNode = nullptr;
}

// The device prompt: a request that meets the microphone of a host never
// allowed answers 13 and posts one question; on the page's thread it shows
// one Allow/Deny box naming the host and the device; Allow lets the next
// request open it, Deny is kept and never asked again, a box that cannot be
// shown keeps nothing; a page that goes before its question is shown ends
// it.
TEST(PageCore, TheDevicePromptAsksOnceAndKeepsTheAnswer)
{
    CQVDevicePermit table("");
    CQVDevicePermit* previous = CQVDevicePermit::UseForTests(&table);
    const QVOsDialogProvider provider = qvOsGuiDialogProvider();
    qvOsGuiDialogSetProvider(QVOsDialogProvider::Scripted);
    qvOsGuiMsgBoxRequests();
    QVCallLog calls;
    static QVFakeNode* s_node = nullptr;
    QVFakeNode node{&calls};
    s_node = &node;
    CQVPageModule::s_newNode = [] { return static_cast<IQVNode*>(s_node); };
    Binding binding;
    CQVPageCore core(binding, kPlugin);
    core.Text(QVPageProp::Local)->Assign("Addr=127.0.0.1:7000");
    core.Text(QVPageProp::Server)->Assign("Name=server;Addr=10.0.0.1:8000");
    core.Text(QVPageProp::Control)->Assign("Type=1;Update=0");

    // One page host per case: the answer the box gets, what the table keeps
    // and the next request's answer.
    const struct {
        const char* host;
        bool script;
        QVOsMsgAnswer answer;
        uint32_t allowed, denied;
        int next;
    } cases[] = {
        {"allow.example", true, QVOsMsgAnswer::Yes, QV_SYS_DEVICE_Microphone, 0, 0},
        {"deny.example", true, QVOsMsgAnswer::No, 0, QV_SYS_DEVICE_Microphone, 13},
        {"", false, QVOsMsgAnswer::No, 0, 0, 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        binding.deviceHost = c.host;
        binding.posts.clear();
        ASSERT_EQ(core.Start(), 1);
        IQVSys* gate = node.sys();
        ASSERT_NE(gate, nullptr);
        ASSERT_EQ(Call(core, "ObjectAdd", {"talk", "QV_CLASS_Audio", ""}, {0}).value, 1);
        node.onRequest = [gate](uint32_t, uint32_t, const char*, uint32_t) {
            uint32_t words[2] = {0, 0};
            return gate->AudioInputOpen(16, 11025, 1, 882, nullptr, 0, words, 0) ? 0 : 6;
        };
        const int mics = binding.sys.mics;
        EXPECT_EQ(Call(core, "ObjectRequest", {"talk", "(Code){1}", ""}, {32}).value, 13);
        EXPECT_EQ(Call(core, "ObjectRequest", {"talk", "(Code){1}", ""}, {32}).value, 13);
        EXPECT_EQ(binding.sys.mics, mics);
        ASSERT_EQ(binding.posts.size(), 1u);
        EXPECT_EQ(binding.posts[0].message, QV_PAGE_WM_DEVICES);
        if (c.script)
            qvOsGuiMsgBoxScript(c.answer);
        core.OnPageMessage(QV_PAGE_WM_DEVICES, 0, 0);
        const std::vector<QVOsMsgBox> boxes = qvOsGuiMsgBoxRequests();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].buttons, QVOsMsgButtons::AllowDeny);
        EXPECT_EQ(boxes[0].text,
                  std::string(*c.host ? c.host : "A local page") +
                      " wants to use your microphone.");
        EXPECT_EQ(table.Allowed(c.host), c.allowed);
        EXPECT_EQ(table.Denied(c.host), c.denied);
        EXPECT_EQ(Call(core, "ObjectRequest", {"talk", "(Code){1}", ""}, {32}).value, c.next);
        // No second box: allowed, denied, or quiet after no answer.
        core.OnPageMessage(QV_PAGE_WM_DEVICES, 0, 0);
        EXPECT_TRUE(qvOsGuiMsgBoxRequests().empty());
        EXPECT_EQ(binding.posts.size(), 1u);
        core.Stop();
        node.Reset();
    }
    EXPECT_EQ(binding.sys.mics, 1);

    // A page that goes before its question shows ends it: the host is quiet,
    // not waiting for a box that never comes.
    binding.deviceHost = "gone.example";
    ASSERT_EQ(core.Start(), 1);
    IQVSys* gate = node.sys();
    uint32_t words[2] = {0, 0};
    EXPECT_EQ(gate->AudioInputOpen(16, 11025, 1, 882, nullptr, 0, words, 0), 0u);
    EXPECT_EQ(table.Question("gone.example"), QV_SYS_DEVICE_Microphone);
    core.Stop();
    EXPECT_EQ(table.Question("gone.example"), 0u);
    core.OnPageMessage(QV_PAGE_WM_DEVICES, 0, 0);
    EXPECT_TRUE(qvOsGuiMsgBoxRequests().empty());

    CQVPageModule::s_newNode = nullptr;
    qvOsGuiDialogSetProvider(provider);
    CQVDevicePermit::UseForTests(previous);
}

} // namespace
