// The control's font list (faces escaped, '@' faces dropped, each name
// once), its settings dialog through the scripted dialog provider (the
// fields the settings file gives, OK writing the four keys into a 0600 file
// and applying the proxy again, Cancel writing nothing, Browse choosing the
// home folder), the control menu's Setting and About, and its property
// page.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "CDlgSetting.h"
#include "CQVATXPropPage.h"
#include "CQVATXTool.h"
#include "CQVDevicePermit.h"
#include "CQVSetting.h"
#include "CQVSysNet.h"
#include "QVATXToolRig.h"
#include "qvOsGuiDialog.h"
#include "qvOsGuiForm.h"

namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new QVATXEnv);

// Has the value of Win32's WM_RBUTTONUP. The menu test posts it straight to the control's window
// instead of going through the input calls.
constexpr uint32_t QV_WM_RBUTTONUP_ = 0x0205;

// The buffer starts empty, so the result is a valid string even if the call writes nothing into
// it.
std::string SettingsPath()
{
    char path[1024] = "";
    qvDefSettingPath(path, sizeof path);
    return path;
}

// Read in binary so that two reads compare byte for byte. A file that can't be opened gives an
// empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream closes at the end of its statement, so the text is in the file before the
// mode changes. The mode is set to 0644 on purpose: a later check for 0600 then proves that saving
// narrowed it.
void WriteSettings(const std::string& text)
{
    std::ofstream(SettingsPath(), std::ios::binary | std::ios::trunc) << text;
    chmod(SettingsPath().c_str(), 0644);
}

struct Proxy {
    std::string host, user, pass;
    // Compares host, user and password together, so one EXPECT_EQ covers the whole proxy.
    bool operator==(const Proxy&) const = default;
};

Proxy CurrentProxy()
{
    // The "?" marks a buffer that ProxyGet left alone. Without it, an untouched buffer would look
    // like the empty host some tests expect.
    char host[256] = "?", user[256] = "?", pass[256] = "?";
    CQVSysNet::Instance().ProxyGet(0, host, sizeof host, user, sizeof user, pass, sizeof pass);
    return Proxy{host, user, pass};
}

// Keeps the form's field order: home folder, proxy host, user, password. The scripted answers use
// the same positions, so {2, "bob"} types the user.
std::vector<std::string> Values(const QVOsForm& form)
{
    std::vector<std::string> v;
    for (const QVOsFormField& f : form.fields)
        v.push_back(f.value);
    return v;
}

class ATXDialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvOsGuiDialogSetProvider(QVOsDialogProvider::Scripted);
        // Reading the requests also empties the list. Forms left by an earlier test are dropped
        // here, so the counts in each test start from zero.
        qvOsGuiFormRequests();
        qvOsGuiMsgBoxRequests();
        remove(SettingsPath().c_str());
    }
    void TearDown() override
    {
        // The control goes first, while the state it ran with is still in place. The font hook and
        // the proxy are shared by the whole process, and the proxy is loaded again only after the
        // file is removed, so that this test's values don't come back from it.
        t.rig.Drop();
        CQVATXTool::s_fontFamilies = nullptr;
        remove(SettingsPath().c_str());
        CQVSysNet::Instance().LoadProxySetting(nullptr);
    }
    QVATXToolRig t;
};

TEST_F(ATXDialogs, FontListEscapedOnceWithoutVerticalFaces)
{
    ASSERT_TRUE(t.rig.Make());
    // Before any Start (no parser needed).
    CQVATXTool::s_fontFamilies = [](std::vector<std::string>* faces) {
        *faces = {"Arial Black", "Arial", "@Vertical", "Arial", "A (b) & {c}", "Arial Black", ""};
        return true;
    };
    // Order of first appearance is kept, without sorting. The second "Arial" and "Arial Black",
    // the '@' face and the empty name are gone. In "A (b) & {c}" the brackets become &A and &B,
    // the ampersand &G and the braces &E and &F.
    EXPECT_EQ(t.Util("ListFont", ""), "(Arial Black){}(Arial){}(A &Ab&B &G &Ec&F){}");
    CQVATXTool::s_fontFamilies = [](std::vector<std::string>*) { return false; };
    // A failing font source gives an empty answer, and the command name is matched in lower case
    // too.
    EXPECT_EQ(t.Util("listfont", ""), "");
    // The installed fonts: DejaVu Sans at least, and only elements.
    CQVATXTool::s_fontFamilies = nullptr;
    const std::string list = t.Util("ListFont", "");
    EXPECT_NE(list.find("(DejaVu Sans){}"), std::string::npos) << list;
    EXPECT_EQ(list.find('@'), std::string::npos);
}

TEST_F(ATXDialogs, SettingsDialogReadsWritesAndAppliesTheProxy)
{
    ASSERT_TRUE(t.Start("Type=0"));
    // Only PROXY.Host in the file: that field filled, the others empty.
    WriteSettings("(PROXY){(Host){proxy.example:3128}}");
    CQVSysNet::Instance().LoadProxySetting(nullptr);
    // Only user and password are typed; the host must come back from the value the form was filled
    // with.
    qvOsGuiFormScript(QVOsFormAnswer::Ok, {{2, "bob"}, {3, "s3cret"}});
    EXPECT_EQ(t.Util("Setting", ""), "1");
    std::vector<QVOsForm> shown = qvOsGuiFormRequests();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Quovanta control setting");
    EXPECT_EQ(Values(shown[0]), (std::vector<std::string>{"", "proxy.example:3128", "", ""}));
    EXPECT_TRUE(shown[0].fields[3].password);
    EXPECT_EQ(shown[0].extraButton, "Browse");
    // OK wrote all four keys, the file is the user's alone, and the proxy is
    // applied again.
    CQVSetting settings;
    ASSERT_TRUE(settings.Load(SettingsPath().c_str()));
    EXPECT_STREQ(settings.Get("SANDBOX.Home"), "");
    EXPECT_STREQ(settings.Get("PROXY.Host"), "proxy.example:3128");
    EXPECT_STREQ(settings.Get("PROXY.User"), "bob");
    EXPECT_STREQ(settings.Get("PROXY.Pass"), "s3cret");
    struct stat st;
    ASSERT_EQ(stat(SettingsPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(CurrentProxy(), (Proxy{"proxy.example:3128", "bob", "s3cret"}));

    // Cancel after changes writes nothing and applies nothing.
    const std::string before = ReadFile(SettingsPath());
    WriteSettings(before);
    // Clears the live proxy while the file still names one. If Cancel applied the settings, the
    // host would be filled again.
    CQVSysNet::Instance().ProxySet(0, 0, "", "", "");
    qvOsGuiFormScript(QVOsFormAnswer::Cancel, {{1, "other"}});
    EXPECT_EQ(t.Util("setting", ""), "1");
    EXPECT_EQ(ReadFile(SettingsPath()), before);
    EXPECT_EQ(CurrentProxy().host, "");
    EXPECT_EQ(qvOsGuiFormRequests().size(), 1u);

    // Browse picks the home folder; the form opens again with it.
    const std::string home = std::string(getenv("HOME")) + "/newhome";
    mkdir(home.c_str(), 0700);
    // The answers are queued in the order they are used: Browse on the first form, the folder for
    // the picker, then OK on the form that opens again.
    qvOsGuiFormScript(QVOsFormAnswer::Extra);
    qvOsGuiDialogScript(true, home);
    qvOsGuiFormScript(QVOsFormAnswer::Ok);
    EXPECT_EQ(t.Util("Setting", ""), "1");
    shown = qvOsGuiFormRequests();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].fields[0].value, home);
    const std::vector<QVOsFileDlg> picked = qvOsGuiDialogRequests();
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0].mode, 2u);
    EXPECT_EQ(picked[0].title, "请选择一个目录：");
    ASSERT_TRUE(settings.Load(SettingsPath().c_str()));
    EXPECT_EQ(std::string(settings.Get("SANDBOX.Home")), home);
    // The password was not typed this time, so it has survived both forms.
    EXPECT_STREQ(settings.Get("PROXY.Pass"), "s3cret");
}

TEST_F(ATXDialogs, AMissingSettingsFileGivesEmptyFields)
{
    ASSERT_TRUE(t.Start("Type=0"));
    qvOsGuiFormScript(QVOsFormAnswer::Ok, {{1, "p:8080"}});
    EXPECT_EQ(t.Util("Setting", ""), "1");
    const std::vector<QVOsForm> shown = qvOsGuiFormRequests();
    ASSERT_EQ(shown.size(), 1u);
    // Four empty strings, one for each field.
    EXPECT_EQ(Values(shown[0]), (std::vector<std::string>(4, "")));
    // The file is made (0600) with the four keys.
    CQVSetting settings;
    ASSERT_TRUE(settings.Load(SettingsPath().c_str()));
    EXPECT_STREQ(settings.Get("PROXY.Host"), "p:8080");
    EXPECT_STREQ(settings.Get("PROXY.Pass"), "");
    struct stat st;
    ASSERT_EQ(stat(SettingsPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(CurrentProxy().host, "p:8080");
}

// The pages' device permissions: listed in a fifth field while there are
// any; left as they are they stay, blanks clear them all (in the file too).
TEST_F(ATXDialogs, SettingsDialogClearsDevicePermissions)
{
    CQVDevicePermit table(SettingsPath());
    // The dialog now works on this local table, kept in the same settings file. The previous table
    // is put back at the end, before the local one is destroyed.
    CQVDevicePermit* previous = CQVDevicePermit::UseForTests(&table);
    ASSERT_TRUE(t.Start("Type=0"));
    // The check has to come before the answer: Answer takes no device, so the camera it allows is
    // the one asked about here.
    ASSERT_EQ(table.Check("example.com", QV_SYS_DEVICE_Camera, 0), CQVDevicePermit::Verdict::Ask);
    table.Answer("example.com", true, true, 0);
    qvOsGuiFormScript(QVOsFormAnswer::Ok);
    EXPECT_EQ(t.Util("Setting", ""), "1");
    std::vector<QVOsForm> shown = qvOsGuiFormRequests();
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_EQ(shown[0].fields.size(), 5u);
    EXPECT_EQ(shown[0].fields[4].value, "example.com: camera allowed");
    EXPECT_EQ(table.Allowed("example.com"), uint32_t{QV_SYS_DEVICE_Camera});
    qvOsGuiFormScript(QVOsFormAnswer::Ok, {{4, ""}});
    EXPECT_EQ(t.Util("Setting", ""), "1");
    EXPECT_EQ(table.HostCount(), 0u);
    // A fresh table reads the file again, which shows that the clearing was saved and not just
    // done in memory.
    EXPECT_EQ(CQVDevicePermit(SettingsPath()).HostCount(), 0u);
    // None left: the four fields alone.
    qvOsGuiFormScript(QVOsFormAnswer::Cancel);
    EXPECT_EQ(t.Util("Setting", ""), "1");
    shown = qvOsGuiFormRequests();
    // Two forms, because the one that cleared the permissions was not read out before.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].fields.size(), 4u);
    CQVDevicePermit::UseForTests(previous);
}

TEST_F(ATXDialogs, ControlMenuSettingAndAbout)
{
    ASSERT_TRUE(t.Start("Type=0;Popup=1"));
    const QVOsWnd wnd = t.Window();
    // A right click gives the control menu at the pointer; its third row is
    // About.
    qvOsGuiInputMove(300, 300);
    qvOsGuiPost(wnd, QV_WM_RBUTTONUP_, 0, qvOsGuiMakeLParam(1, 1));
    QVOsWnd menu = 0;
    int32_t x = 0, y = 0;
    // Turns the client origin (0, 0) into screen coordinates, the base for the point probed below.
    qvOsGuiClientToScreen(wnd, &x, &y);
    ASSERT_TRUE(t.rig.Serve(5000, [&] {
        // Until the menu opens, this point belongs to the control or its page, so both are ruled
        // out.
        menu = qvOsGuiWindowFromPoint(x + 5, y + 5);
        return menu != 0 && menu != wnd && menu != t.rig.container.Page();
    }));
    QVOsRect m{};
    ASSERT_EQ(qvOsGuiWindowRect(menu, &m), 1);
    // Skips a 24 pixel row and a 9 pixel separator, then goes 12 pixels down to the middle of the
    // next row: 45 below the menu's top.
    qvOsGuiInputMove(m.left + 50, m.top + 24 + 9 + 12);
    qvOsGuiInputButton(1, 1);
    qvOsGuiInputButton(1, 0);
    std::vector<QVOsMsgBox> boxes;
    ASSERT_TRUE(t.rig.Serve(5000, [&] {
        // Each read empties the list, so the boxes are gathered outside the lambda to outlast the
        // polling.
        for (const QVOsMsgBox& b : qvOsGuiMsgBoxRequests())
            boxes.push_back(b);
        return !boxes.empty();
    }));
    EXPECT_EQ(boxes[0].caption, "About qvATX Control");
    // A position of 0 means the text begins with this; what follows is left open.
    EXPECT_EQ(boxes[0].text.find("Quovanta ActiveX Control Module, Version 1.7.5"), 0u);
    EXPECT_EQ(boxes[0].buttons, QVOsMsgButtons::Ok);
    // Setting from the menu (its command id) shows the settings dialog.
    t.rig.ctrl->Tool().OnMenuItem(CQVATXTool::kMenuSetting);
    EXPECT_EQ(qvOsGuiFormRequests().size(), 1u);
}

TEST_F(ATXDialogs, PropertyPageChangesNothing)
{
    ASSERT_TRUE(t.rig.Make());
    void* p = nullptr;
    ASSERT_EQ(t.rig.object->QueryInterface(IID_ISpecifyPropertyPages, &p), S_OK);
    auto* specify = static_cast<ISpecifyPropertyPages*>(p);
    CAUUID pages{};
    ASSERT_EQ(specify->GetPages(&pages), S_OK);
    ASSERT_EQ(pages.cElems, 1u);
    EXPECT_EQ(pages.pElems[0], CLSID_qvATXPropPage);
    // By COM's rules the caller frees the array, and releases the interface it got from
    // QueryInterface.
    CoTaskMemFree(pages.pElems);
    specify->Release();

    void* f = nullptr;
    ASSERT_EQ(qvATXGetClassObject(CLSID_qvATXPropPage, IID_IClassFactory, &f), S_OK);
    auto* factory = static_cast<IClassFactory*>(f);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPropertyPage, &p), S_OK);
    factory->Release();
    auto* page = static_cast<IPropertyPage*>(p);
    PROPPAGEINFO info{};
    ASSERT_EQ(page->GetPageInfo(&info), S_OK);
    EXPECT_EQ(std::u16string(info.pszTitle), u"General");
    EXPECT_EQ(info.size.cx, 375);
    EXPECT_EQ(info.size.cy, 101);
    CoTaskMemFree(info.pszTitle);
    IUnknown* objects[] = {t.rig.object};
    EXPECT_EQ(page->SetObjects(1, objects), S_OK);
    const RECT place{10, 10, 260, 110};
    ASSERT_EQ(page->Activate(t.rig.container.Page(), &place, 1), S_OK);
    // IPropertyPage has no call that gives its window, hence the cast. The handle is taken now so
    // that it can be tested after Deactivate.
    const QVOsWnd pageWnd = static_cast<CQVATXPropPage*>(page)->Window();
    QVOsRect r{};
    ASSERT_EQ(qvOsGuiClientRect(pageWnd, &r), 1);
    // The width comes from the rectangle passed to Activate, 260 - 10 = 250, and not from the 375
    // the page asks for.
    EXPECT_EQ(r.right, 250);
    // S_FALSE means there is nothing to apply; Apply still succeeds.
    EXPECT_EQ(page->IsPageDirty(), S_FALSE);
    EXPECT_EQ(page->Apply(), S_OK);
    EXPECT_EQ(page->Show(SW_HIDE), S_OK);
    EXPECT_EQ(page->Deactivate(), S_OK);
    EXPECT_EQ(qvOsGuiIsWindow(pageWnd), 0);
    // Deactivate destroyed the window, so there is nothing left to show and the call must fail.
    EXPECT_EQ(page->Show(SW_SHOW), E_UNEXPECTED);
    page->Release();
}

} // namespace
