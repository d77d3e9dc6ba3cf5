// The control module's application object, factories and registration:
// the live-control list (the first control starts the system layer and
// applies the proxy, the second does not again, the last cleans it; the
// list grows by four and reuses a freed slot), the proxy switched off by an
// empty PROXY.Host, the class objects and the unload answer, and the
// registry after register and unregister with the failure codes of each
// step.
#include <gtest/gtest.h>

#include "CQVRegistry.h"
#include "CQVSetting.h"
#include "IQVSysNet.h"
#include "QVATXRig.h"
#include "qvATXRegister.h"
#include "qvTimer.h"

namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new QVATXEnv);

class NoTimer final : public IQVTimerProc {
public:
    void OnTimer(uint32_t, uintptr_t) override { }
};

// Whether the system layer runs: its timer service takes a timer.
bool SystemLayerRuns()
{
    static NoTimer proc;
    const uint32_t timer = qvTimerAdd(60000, &proc, 0);
    if (timer)
        qvTimerDelete(timer);
    return timer != 0;
}

IOleObject* NewControl()
{
    void* p = nullptr;
    if (FAILED(qvATXGetClassObject(CLSID_qvATX, IID_IClassFactory, &p)))
        return nullptr;
    auto* factory = static_cast<IClassFactory*>(p);
    p = nullptr;
    factory->CreateInstance(nullptr, IID_IOleObject, &p);
    factory->Release();
    return static_cast<IOleObject*>(p);
}

void WriteProxy(const char* host, const char* user)
{
    char path[1024];
    ASSERT_TRUE(qvDefSettingPath(path, sizeof path));
    CQVSetting setting;
    ASSERT_TRUE(setting.Load(path));
    setting.Set("PROXY.Host", host);
    setting.Set("PROXY.User", user);
    setting.Set("PROXY.Pass", "secret");
    ASSERT_TRUE(setting.Save());
}

std::string ProxyHost()
{
    char host[256] = "?", user[256] = "?", pass[256] = "?";
    EXPECT_TRUE(
        qvSysNetGet()->ProxyGet(0, host, sizeof host, user, sizeof user, pass, sizeof pass));
    return std::string(host) + "|" + user;
}

TEST(ATXApp, LiveControlsStartAndCleanTheSystemLayerOnce)
{
    CQVATXApp* app = qvATXGetApp();
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(app->CtrlCount(), 0u);
    EXPECT_FALSE(SystemLayerRuns());
    WriteProxy("", "user-without-host");
    IOleObject* first = NewControl();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(SystemLayerRuns());
    EXPECT_EQ(ProxyHost(), "|"); // an empty host switches the proxy off
    EXPECT_EQ(app->SlotCount(), 4u);
    // The second control does not start the layer or apply the proxy again.
    WriteProxy("proxy.example:8080", "u");
    IOleObject* second = NewControl();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ProxyHost(), "|");
    EXPECT_EQ(app->CtrlCount(), 2u);
    // The first going leaves the layer running.
    first->Release();
    EXPECT_TRUE(SystemLayerRuns());
    // Five live controls grow the list from 4 to 8 slots; a slot freed in
    // the middle is reused, so eight live controls still fit in 8.
    std::vector<IOleObject*> more;
    for (int i = 0; i < 4; ++i)
        more.push_back(NewControl());
    EXPECT_EQ(app->CtrlCount(), 5u);
    EXPECT_EQ(app->SlotCount(), 8u);
    more[1]->Release();
    more.erase(more.begin() + 1);
    for (int i = 0; i < 4; ++i)
        more.push_back(NewControl());
    EXPECT_EQ(app->CtrlCount(), 8u);
    EXPECT_EQ(app->SlotCount(), 8u);
    for (IOleObject* c : more)
        c->Release();
    EXPECT_TRUE(SystemLayerRuns());
    second->Release();
    EXPECT_EQ(app->CtrlCount(), 0u);
    EXPECT_FALSE(SystemLayerRuns());
    // A later first control starts it again, with the proxy of now.
    IOleObject* again = NewControl();
    EXPECT_TRUE(SystemLayerRuns());
    EXPECT_EQ(ProxyHost(), "proxy.example:8080|u");
    again->Release();
    EXPECT_EQ(qvATXCanUnloadNow(), S_OK);
}

TEST(ATXApp, ClassObjectsAndTheUnloadAnswer)
{
    void* p = nullptr;
    EXPECT_EQ(qvATXGetClassObject(IID_IDispatch, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(p, nullptr);
    ASSERT_EQ(qvATXGetClassObject(CLSID_qvATX, IID_IUnknown, &p), S_OK);
    auto* factory = static_cast<IClassFactory*>(p);
    EXPECT_EQ(qvATXCanUnloadNow(), S_FALSE); // a factory reference is held
    void* object = nullptr;
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_IUnknown, &object),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &object), S_OK);
    factory->LockServer(1);
    factory->Release();
    static_cast<IDispatch*>(object)->Release();
    EXPECT_EQ(qvATXCanUnloadNow(), S_FALSE); // locked
    factory->LockServer(0);
    EXPECT_EQ(qvATXCanUnloadNow(), S_OK);
    // The property page class is there too (its identity only, for now).
    ASSERT_EQ(qvATXGetClassObject(CLSID_qvATXPropPage, IID_IClassFactory, &p), S_OK);
    factory = static_cast<IClassFactory*>(p);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &object), S_OK);
    factory->Release();
    EXPECT_EQ(qvATXCanUnloadNow(), S_FALSE);
    static_cast<IUnknown*>(object)->Release();
    EXPECT_EQ(qvATXCanUnloadNow(), S_OK);
    // The control's embedding answers.
    IOleObject* c = NewControl();
    uint32_t misc = 0;
    EXPECT_EQ(c->GetMiscStatus(DVASPECT_CONTENT, &misc), S_OK);
    EXPECT_EQ(misc, 0x20191u);
    CLSID clsid{};
    EXPECT_EQ(c->GetUserClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_qvATX);
    c->Release();
}

class ATXRegister : public ::testing::Test {
protected:
    void TearDown() override { qvRegSetFault(nullptr); }
    CQVRegTree Store()
    {
        CQVRegTree t;
        EXPECT_TRUE(CQVRegistry(CQVRegistry::UserPath()).Read(t));
        return t;
    }
    std::string Text(const CQVRegTree& t, const std::string& key, const std::string& name = "")
    {
        const QVRegValue* v = t.Get(key, name);
        return v ? v->text : "<absent>";
    }
    const std::string root = "HKEY_CLASSES_ROOT\\";
    const std::string ctrl = root + "CLSID\\" + qvGuidText(CLSID_qvATX);
    const std::string page = root + "CLSID\\" + qvGuidText(CLSID_qvATXPropPage);
    const std::string lib = root + "TypeLib\\" + qvGuidText(LIBID_QVATXLib);
    const std::string scripting = qvGuidText(CATID_SafeForScripting);
    const std::string initializing = qvGuidText(CATID_SafeForInitializing);
};

TEST_F(ATXRegister, RegisterWritesTheStandardKeysAndUnregisterRemovesThem)
{
    ASSERT_EQ(qvATXRegisterServer(), S_OK);
    CQVRegTree t = Store();
    const std::string module = qvATXModulePath();
    EXPECT_EQ(Text(t, ctrl), "qvATX Control");
    EXPECT_EQ(Text(t, ctrl + "\\InprocServer32"), module);
    EXPECT_EQ(Text(t, ctrl + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(Text(t, ctrl + "\\ProgID"), "qvATX.qvATXCtrl");
    EXPECT_EQ(Text(t, ctrl + "\\MiscStatus\\1"), "131473");
    EXPECT_EQ(Text(t, ctrl + "\\TypeLib"), qvGuidText(LIBID_QVATXLib));
    EXPECT_TRUE(t.HasKey(ctrl + "\\Control"));
    EXPECT_TRUE(t.HasKey(ctrl + "\\Implemented Categories\\" + scripting));
    EXPECT_TRUE(t.HasKey(ctrl + "\\Implemented Categories\\" + initializing));
    EXPECT_EQ(Text(t, root + "Component Categories\\" + scripting, "409"),
              "Controls that are safely scriptable");
    EXPECT_EQ(Text(t, root + "Component Categories\\" + initializing, "409"),
              "Controls safely initializable from persistent data");
    EXPECT_EQ(Text(t, root + "qvATX.qvATXCtrl\\CLSID"), qvGuidText(CLSID_qvATX));
    EXPECT_EQ(Text(t, lib + "\\1.0"), "qvATX ActiveX Control module");
    EXPECT_EQ(Text(t, lib + "\\1.0\\FLAGS"), "2");
    EXPECT_EQ(Text(t, lib + "\\1.0\\0\\linux"), module);
    EXPECT_EQ(Text(t, root + "Interface\\" + qvGuidText(DIID__DqvATX)), "_DqvATX");
    EXPECT_EQ(Text(t, page), "qvATX Property Page");
    EXPECT_EQ(Text(t, page + "\\InprocServer32"), module);
    EXPECT_EQ(Text(t, root + "QVATX.qvATXPropPage\\CLSID"), qvGuidText(CLSID_qvATXPropPage));

    // Registering again changes nothing.
    const std::string before = t.Dump();
    ASSERT_EQ(qvATXRegisterServer(), S_OK);
    EXPECT_EQ(Store().Dump(), before);

    ASSERT_EQ(qvATXUnregisterServer(), S_OK);
    t = Store();
    for (const std::string& gone :
         {ctrl, page, lib, root + "qvATX.qvATXCtrl", root + "QVATX.qvATXPropPage",
          root + "Interface\\" + qvGuidText(DIID__DqvATX)})
        EXPECT_FALSE(t.HasKey(gone)) << gone;
    // Categories stay defined for other controls.
    EXPECT_TRUE(t.HasKey(root + "Component Categories\\" + scripting));
}

TEST_F(ATXRegister, EachFailingStepAnswersItsCodeAndStopsThere)
{
    const struct {
        const char* what;
        std::string refused; // a path fragment whose change fails
        HRESULT hr;
        bool classWritten;
    } cases[] = {
        {"type library", "TypeLib", SELFREG_E_TYPELIB, false},
        {"scripting category", "Component Categories\\" + scripting, SELFREG_E_CLASS, false},
        {"initialising category", "Implemented Categories\\" + initializing, SELFREG_E_CLASS,
         false},
        {"control class", qvGuidText(CLSID_qvATX) + "\\ToolboxBitmap32", SELFREG_E_CLASS, false},
        {"property page", qvGuidText(CLSID_qvATXPropPage), SELFREG_E_CLASS, true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(qvATXUnregisterServer(), S_OK) << c.what;
        const std::string refused = c.refused;
        qvRegSetFault(
            [refused](const std::string& path) { return path.find(refused) != std::string::npos; });
        EXPECT_EQ(qvATXRegisterServer(), c.hr) << c.what;
        qvRegSetFault(nullptr);
        EXPECT_EQ(Store().HasKey(ctrl + "\\InprocServer32"), c.classWritten) << c.what;
    }
    // A category that will not go keeps the class registered.
    ASSERT_EQ(qvATXRegisterServer(), S_OK);
    qvRegSetFault([](const std::string& path) {
        return path.find("Implemented Categories") != std::string::npos;
    });
    EXPECT_EQ(qvATXUnregisterServer(), SELFREG_E_CLASS);
    EXPECT_TRUE(Store().HasKey(ctrl + "\\InprocServer32"));
    qvRegSetFault(
        [](const std::string& path) { return path.find("TypeLib") != std::string::npos; });
    EXPECT_EQ(qvATXUnregisterServer(), SELFREG_E_TYPELIB);
    qvRegSetFault(nullptr);
    EXPECT_EQ(qvATXUnregisterServer(), S_OK);
}

} // namespace
