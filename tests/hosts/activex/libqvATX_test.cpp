// The control module as a library: it exports exactly its four entry
// points; loaded, it holds the running mutex (seen from another process),
// registers its own file, runs a control with a real engine in a container
// whose window layer is not its own (the container lends its loop), and
// unloads completely (its mapping goes, the mutex with it, and the leak
// check at exit finds nothing it left).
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

TEST(LibQvATX, LoadsRegistersRunsAControlAndUnloadsCompletely)
{
    const std::string lib = Library();
    EXPECT_FALSE(HeldForAnotherProcess());
    ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::Headless));
    {
        CQVATXContainer container;
        ASSERT_TRUE(container.Open());
        ASSERT_NE(container.OpenPage(200, 100), 0u);
        CQVATXLoader loader;
        std::string why;
        ASSERT_TRUE(loader.Load(lib, &why)) << why;
        EXPECT_TRUE(Mapped(lib));
        EXPECT_TRUE(HeldForAnotherProcess());

        // It registers its own file.
        ASSERT_EQ(loader.Entries().registerServer(), S_OK);
        std::string registered;
        ASSERT_TRUE(CQVATXLoader::RegisteredPath(kControl, &registered, &why)) << why;
        EXPECT_EQ(registered, lib);

        // A control in this container, on a real engine.
        void* p = nullptr;
        ASSERT_EQ(loader.Entries().getClassObject(kControl, IID_IClassFactory, &p), S_OK);
        auto* factory = static_cast<IClassFactory*>(p);
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IOleObject, &p), S_OK);
        factory->Release();
        auto* object = static_cast<IOleObject*>(p);
        ASSERT_EQ(object->QueryInterface(IID_IDispatch, &p), S_OK);
        auto* disp = static_cast<IDispatch*>(p);
        CQVATXSite::Config config;
        config.pageWindow = container.Page();
        config.host = u"example.com";
        config.loop = &container;
        CQVATXSite* site = CQVATXSite::New(config);
        ASSERT_EQ(object->SetClientSite(site), S_OK);
        EXPECT_EQ(container.Watched(), 1u); // the module's layer asked for the loop
        CQVATXFunction* ext = CQVATXFunction::New("ext", std::this_thread::get_id());
        VARIANT f;
        VariantInit(&f);
        f.vt = VT_DISPATCH;
        f.pdispVal = ext;
        ext->AddRef();
        VARIANT r;
        ASSERT_EQ(Invoke(disp, u"OnExtRequest", DISPATCH_PROPERTYPUT, &f, 1, &r), S_OK);
        ASSERT_EQ(PutText(disp, u"Control", "Type=1;Timer=30;Update=0"), S_OK);
        ASSERT_EQ(PutText(disp, u"Local", "Addr=127.0.0.1:0"), S_OK);
        ASSERT_EQ(PutText(disp, u"Server", "Name=server;Addr=127.0.0.1:9"), S_OK);
        ASSERT_EQ(Start(disp), 1);
        // The script timer's events come through the lent loop.
        EXPECT_TRUE(container.RunUntil([&] { return ext->CallCount() >= 3; }, 10000));
        for (const QVATXCall& c : ext->Calls())
            EXPECT_TRUE(c.hostThread);
        EXPECT_EQ(loader.Entries().canUnloadNow(), S_FALSE);
        // Its network check loads libqvsensapi.so by name: found beside the
        // module.
        EXPECT_EQ(UtilCmd(disp, "DetectNet", "(Flag){1}"), "1");
        EXPECT_EQ(UtilCmd(disp, "DetectNet", "(Flag){0}"), "1");

        ASSERT_EQ(loader.Entries().unregisterServer(), S_OK);
        EXPECT_FALSE(CQVATXLoader::RegisteredPath(kControl, &registered, &why));
        object->Close(OLECLOSE_NOSAVE);
        EXPECT_EQ(container.Watched(), 0u);
        disp->Release();
        EXPECT_EQ(object->Release(), 0u);
        site->Release();
        EXPECT_EQ(ext->Refs(), 1u);
        ext->Release();
        EXPECT_EQ(loader.Unload(), S_OK);
        EXPECT_FALSE(Mapped(lib));
        EXPECT_FALSE(HeldForAnotherProcess());
        container.Close();
    }
    qvOsGuiShutdown();
}

} // namespace
