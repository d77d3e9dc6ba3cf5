// The control module as a library: it exports exactly its four entry
// points; loaded, it holds the running mutex (seen from another process),
// registers its own file, runs a control with a real engine in a container
// whose window layer is not its own (the container lends its loop), and
// unloads completely (its mapping goes, the mutex with it, and the leak
// check at exit finds nothing it left); a process that exits with it still
// loaded ends cleanly.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "CQVATXContainer.h"
#include "CQVATXFunction.h"
#include "CQVATXLoader.h"
#include "CQVATXSite.h"
#include "CQVRegistry.h"
#include "qvComVariant.h"
#include "qvOsGui.h"
#include "qvOsNamedMutex.h"

namespace {

constexpr GUID kControl = {
    0xFFC9369F, 0xA8D9, 0x4598, {0x8E, 0x22, 0xED, 0x07, 0xC7, 0x62, 0x8B, 0xFC}};

std::string Library()
{
    char path[PATH_MAX];
    return realpath(QV_ATX_LIB, path) ? std::string(path) : std::string(QV_ATX_LIB);
}

// Whether another process sees the running mutex.
bool HeldForAnotherProcess()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(qvOsNamedMutexHeld("_QV_ATX_RUNNING_") ? 1 : 0);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

bool Mapped(const std::string& path)
{
    std::ifstream maps("/proc/self/maps");
    std::stringstream s;
    s << maps.rdbuf();
    return s.str().find(path) != std::string::npos;
}

TEST(LibQvATX, ExportsExactlyItsFourEntryPoints)
{
    FILE* nm = popen(("nm -D --defined-only " + Library()).c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> symbols;
    char line[512];
    while (fgets(line, sizeof line, nm)) {
        std::istringstream fields(line);
        std::string address, kind, name;
        fields >> address >> kind >> name;
        if (!name.empty())
            symbols.insert(name);
    }
    EXPECT_EQ(pclose(nm), 0);
    EXPECT_EQ(symbols,
              (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                     "DllUnregisterServer"}));
}

HRESULT Invoke(IDispatch* d, const char16_t* name, uint16_t flags, VARIANT* args, uint32_t count,
               VARIANT* result)
{
    std::u16string n = name;
    OLECHAR* names[1] = {n.data()};
    DISPID id = 0;
    HRESULT hr = d->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (FAILED(hr))
        return hr;
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{args, nullptr, count, 0};
    if (flags & DISPATCH_PROPERTYPUT) {
        params.rgdispidNamedArgs = &put;
        params.cNamedArgs = 1;
    }
    VariantInit(result);
    hr = d->Invoke(id, IID_NULL, 0, flags, &params, result, nullptr, nullptr);
    for (uint32_t i = 0; i < count; ++i)
        VariantClear(&args[i]);
    return hr;
}

HRESULT PutText(IDispatch* d, const char16_t* name, const char* text)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = qvBstrFromUtf8(text);
    VARIANT r;
    const HRESULT hr = Invoke(d, name, DISPATCH_PROPERTYPUT, &v, 1, &r);
    VariantClear(&r);
    return hr;
}

// utilCmd(command, param): the answer, "failed" when the call failed.
std::string UtilCmd(IDispatch* d, const char* command, const char* param)
{
    VARIANT args[2]; // right to left
    for (VARIANT& a : args) {
        VariantInit(&a);
        a.vt = VT_BSTR;
    }
    args[0].bstrVal = qvBstrFromUtf8(param);
    args[1].bstrVal = qvBstrFromUtf8(command);
    VARIANT r;
    const HRESULT hr = Invoke(d, u"utilCmd", DISPATCH_METHOD, args, 2, &r);
    const std::string answer = hr == S_OK && r.vt == VT_BSTR ? qvBstrToUtf8(r.bstrVal) : "failed";
    VariantClear(&r);
    return answer;
}

int32_t Start(IDispatch* d)
{
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_I4;
    VARIANT r;
    const HRESULT hr = Invoke(d, u"Start", DISPATCH_METHOD, &arg, 1, &r);
    return hr == S_OK && r.vt == VT_I4 ? r.lVal : -1;
}

// A control of the loaded module in the container's page, started on a
// real engine with the script timer, whose events come through the lent
// loop.
class EmbeddedControl {
public:
    // Fatal failures end the calling case.
    void Start(CQVATXLoader& loader, CQVATXContainer& container)
    {
        void* p = nullptr;
        ASSERT_EQ(loader.Entries().getClassObject(kControl, IID_IClassFactory, &p), S_OK);
        auto* factory = static_cast<IClassFactory*>(p);
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IOleObject, &p), S_OK);
        factory->Release();
        m_object = static_cast<IOleObject*>(p);
        ASSERT_EQ(m_object->QueryInterface(IID_IDispatch, &p), S_OK);
        m_disp = static_cast<IDispatch*>(p);
        CQVATXSite::Config config;
        config.pageWindow = container.Page();
        config.host = u"example.com";
        config.loop = &container;
        m_site = CQVATXSite::New(config);
        ASSERT_EQ(m_object->SetClientSite(m_site), S_OK);
        EXPECT_EQ(container.Watched(), 1u); // the module's layer asked for the loop
        m_ext = CQVATXFunction::New("ext", std::this_thread::get_id());
        VARIANT f;
        VariantInit(&f);
        f.vt = VT_DISPATCH;
        f.pdispVal = m_ext;
        m_ext->AddRef();
        VARIANT r;
        ASSERT_EQ(Invoke(m_disp, u"OnExtRequest", DISPATCH_PROPERTYPUT, &f, 1, &r), S_OK);
        ASSERT_EQ(PutText(m_disp, u"Control", "Type=1;Timer=30;Update=0"), S_OK);
        ASSERT_EQ(PutText(m_disp, u"Local", "Addr=127.0.0.1:0"), S_OK);
        ASSERT_EQ(PutText(m_disp, u"Server", "Name=server;Addr=127.0.0.1:9"), S_OK);
        ASSERT_EQ(::Start(m_disp), 1);
        EXPECT_TRUE(container.RunUntil([&] { return m_ext->CallCount() >= 3; }, 10000))
            << "calls " << m_ext->CallCount();
        for (const QVATXCall& c : m_ext->Calls())
            EXPECT_TRUE(c.hostThread);
    }

    // Closes and releases the control, and checks that nothing of the
    // container is still held.
    void Close(CQVATXContainer& container)
    {
        if (m_object)
            m_object->Close(OLECLOSE_NOSAVE);
        EXPECT_EQ(container.Watched(), 0u);
        if (m_disp)
            m_disp->Release();
        if (m_object) {
            EXPECT_EQ(m_object->Release(), 0u);
        }
        if (m_site)
            m_site->Release();
        if (m_ext) {
            EXPECT_EQ(m_ext->Refs(), 1u);
            m_ext->Release();
        }
        *this = EmbeddedControl();
    }

    IDispatch* Dispatch() const { return m_disp; }

private:
    IOleObject* m_object = nullptr;
    IDispatch* m_disp = nullptr;
    CQVATXSite* m_site = nullptr;
    CQVATXFunction* m_ext = nullptr;
};

// The container's loop and page window on the headless window layer, and
// the module loaded into it.
struct LoadedModule {
    // Fatal failures end the calling case.
    void Open(const std::string& lib)
    {
        ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::Headless));
        ASSERT_TRUE(container.Open());
        ASSERT_NE(container.OpenPage(200, 100), 0u);
        std::string why;
        ASSERT_TRUE(loader.Load(lib, &why)) << why;
    }

    CQVATXContainer container;
    CQVATXLoader loader;
};

TEST(LibQvATX, LoadsRegistersRunsAControlAndUnloadsCompletely)
{
    const std::string lib = Library();
    EXPECT_FALSE(HeldForAnotherProcess());
    {
        LoadedModule module;
        ASSERT_NO_FATAL_FAILURE(module.Open(lib));
        CQVATXContainer& container = module.container;
        CQVATXLoader& loader = module.loader;
        std::string why;
        EXPECT_TRUE(Mapped(lib));
        EXPECT_TRUE(HeldForAnotherProcess());

        // It registers its own file.
        ASSERT_EQ(loader.Entries().registerServer(), S_OK);
        std::string registered;
        ASSERT_TRUE(CQVATXLoader::RegisteredPath(kControl, &registered, &why)) << why;
        EXPECT_EQ(registered, lib);

        EmbeddedControl control;
        control.Start(loader, container);
        if (HasFatalFailure())
            control.Close(container);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(loader.Entries().canUnloadNow(), S_FALSE);
        // Its network check loads libqvsensapi.so by name: found beside the
        // module.
        EXPECT_EQ(UtilCmd(control.Dispatch(), "DetectNet", "(Flag){1}"), "1");
        EXPECT_EQ(UtilCmd(control.Dispatch(), "DetectNet", "(Flag){0}"), "1");

        ASSERT_EQ(loader.Entries().unregisterServer(), S_OK);
        EXPECT_FALSE(CQVATXLoader::RegisteredPath(kControl, &registered, &why));
        control.Close(container);
        EXPECT_EQ(loader.Unload(), S_OK);
        EXPECT_FALSE(Mapped(lib));
        EXPECT_FALSE(HeldForAnotherProcess());
        container.Close();
    }
    qvOsGuiShutdown();
}

// Run only as children of the case below: a control of the module runs in
// the container, and the process exits with the module and both window
// layers still running, as a browser that exits without its unused-library
// sweep does: with the control freed, or still running on its engine.
void RunControlAndExit(bool closeControl)
{
    LoadedModule module;
    ASSERT_NO_FATAL_FAILURE(module.Open(Library()));
    EmbeddedControl control;
    control.Start(module.loader, module.container);
    if (closeControl)
        control.Close(module.container);
    fflush(nullptr);
    exit(testing::Test::HasFailure() ? 3 : 0);
}

TEST(LibQvATX, DISABLED_ExitAfterAControl)
{
    RunControlAndExit(true);
}

TEST(LibQvATX, DISABLED_ExitWithAControlRunning)
{
    RunControlAndExit(false);
}

// A process that exits with the module loaded ends cleanly: the module's
// unload touches nothing the process's exit has already ended (the
// sanitizers' reports at exit make the child fail).
TEST(LibQvATX, ProcessExitsCleanlyWithTheModuleLoaded)
{
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    for (const char* child : {"ExitAfterAControl", "ExitWithAControlRunning"}) {
        const std::string filter = std::string("--gtest_filter=LibQvATX.DISABLED_") + child;
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execl(exe, exe, "--gtest_also_run_disabled_tests", filter.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << child << ": " << (WIFSIGNALED(status) ? "signal " : "exit ")
            << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    }
}

} // namespace
