// The browser control linked into the test, in the container the
// qvatxhost program uses (tools/atxhost): the control module's application
// object made once for the test program (QVATXEnv, on the headless window
// layer), and per test a rig with its loop, page window, site, script
// functions and a control made through the module's class factory.
//
// Threads: the test's thread is the container's thread.
#pragma once
#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CQVATXApp.h"
#include "CQVATXContainer.h"
#include "CQVATXCtrl.h"
#include "CQVATXFactory.h"
#include "CQVATXFunction.h"
#include "CQVATXSite.h"
#include "CQVPageEngine.h"
#include "CQVPagePrompt.h"
#include "QVFakeNode.h"
#include "qvATXTypeLib.h"
#include "qvOsGui.h"

// The control's update checker looks for a new version at its built-in
// locations after the first Start of a process: unless a test program asks
// for it (updates), the environment counts one as started already, so no
// test reaches beyond the machine.
inline void qvTestATXNoUpdates()
{
    CQVPagePrompt::MarkStarted();
}

class QVATXEnv : public ::testing::Environment {
public:
    explicit QVATXEnv(bool updates = false) : m_updates(updates) { }
    void SetUp() override
    {
        ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::Headless));
        ASSERT_TRUE(qvATXAppInit());
        if (!m_updates)
            qvTestATXNoUpdates();
    }
    void TearDown() override
    {
        qvATXAppExit();
        qvOsGuiShutdown();
    }

private:
    const bool m_updates;
};

// While it lives, the controls' engine modules run on node stand-ins: the
// given ones in turn, the last one again when they run out.
class QVATXFakeNodes {
public:
    explicit QVATXFakeNodes(std::vector<QVFakeNode*> nodes)
    {
        s_nodes = std::move(nodes);
        s_next = 0;
        CQVPageModule::s_newNode = &Next;
    }
    ~QVATXFakeNodes()
    {
        CQVPageModule::s_newNode = nullptr;
        s_nodes.clear();
    }
    // The stand-in the next module gets.
    static void Rewind(size_t index = 0) { s_next = index; }

private:
    static IQVNode* Next() { return s_nodes[std::min(s_next++, s_nodes.size() - 1)]; }
    static inline std::vector<QVFakeNode*> s_nodes;
    static inline size_t s_next = 0;
};

inline VARIANT qvTestText(const char* utf8)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = qvBstrFromUtf8(utf8);
    return v;
}

inline VARIANT qvTestUnits(const std::u16string& units)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(units.data(), uint32_t(units.size()));
    return v;
}

inline VARIANT qvTestInt(int32_t n)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = n;
    return v;
}

// A dispatch result: the HRESULT, the value and the argument index.
struct QVATXResult {
    HRESULT hr = E_FAIL;
    VARIANT value{};
    uint32_t argError = 0xFFFFFFFF;
    QVATXResult() { VariantInit(&value); }
    ~QVATXResult() { VariantClear(&value); }
    QVATXResult(const QVATXResult&) = delete;
    QVATXResult& operator=(const QVATXResult&) = delete;
    std::string Text() const { return qvBstrToUtf8(value.bstrVal); }
};

class QVATXRig {
public:
    QVATXRig() = default;
    ~QVATXRig() { Drop(); }
    QVATXRig(const QVATXRig&) = delete;
    QVATXRig& operator=(const QVATXRig&) = delete;

    // A new control through the module's class factory (one reference, the
    // caller's), null when that failed.
    static IOleObject* NewControl()
    {
        void* p = nullptr;
        if (FAILED(qvATXGetClassObject(CLSID_qvATX, IID_IClassFactory, &p)))
            return nullptr;
        auto* factory = static_cast<IClassFactory*>(p);
        p = nullptr;
        const HRESULT hr = factory->CreateInstance(nullptr, IID_IOleObject, &p);
        factory->Release();
        return SUCCEEDED(hr) ? static_cast<IOleObject*>(p) : nullptr;
    }

    // Opens the loop and the page window, makes a control and gives it a
    // site of the kind (with the host name).
    bool Make(CQVATXSite::Kind kind = CQVATXSite::Kind::Page,
              const std::u16string& host = u"example.com")
    {
        if (!container.Open() || !container.OpenPage(320, 240))
            return false;
        object = NewControl();
        if (!object)
            return false;
        ctrl = static_cast<CQVATXCtrl*>(object);
        disp = ctrl->Dispatch();
        CQVATXSite::Config config;
        config.kind = kind;
        config.pageWindow = container.Page();
        config.host = host;
        config.loop = &container;
        site = CQVATXSite::New(config);
        return site && SUCCEEDED(object->SetClientSite(site));
    }

    // Releases the control (and what the rig holds).
    void Drop()
    {
        if (object) {
            object->Close(OLECLOSE_NOSAVE);
            object->Release();
            object = nullptr;
            ctrl = nullptr;
            disp = nullptr;
        }
        if (site) {
            site->Release();
            site = nullptr;
        }
        for (auto& [name, f] : functions)
            f->Release();
        functions.clear();
        container.Close();
    }

    CQVATXFunction* Func(const std::string& name)
    {
        CQVATXFunction*& f = functions[name];
        if (!f)
            f = CQVATXFunction::New(name, std::this_thread::get_id());
        return f;
    }

    // Invoke with the arguments left to right (cleared afterwards); with
    // put the last one is the named put argument.
    void Invoke(DISPID id, uint16_t flags, std::vector<VARIANT> args, QVATXResult& r,
                const IID& iid = IID_NULL)
    {
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS params{reversed.data(), nullptr, uint32_t(reversed.size()), 0};
        if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) && !reversed.empty()) {
            params.rgdispidNamedArgs = &named;
            params.cNamedArgs = 1;
        }
        VariantClear(&r.value);
        r.argError = 0xFFFFFFFF;
        r.hr = disp->Invoke(id, iid, 0, flags, &params, &r.value, nullptr, &r.argError);
        for (VARIANT& v : args)
            VariantClear(&v);
    }
    HRESULT Call(DISPID id, std::vector<VARIANT> args, QVATXResult& r)
    {
        Invoke(id, DISPATCH_METHOD, std::move(args), r);
        return r.hr;
    }
    HRESULT Put(DISPID id, VARIANT value)
    {
        QVATXResult r;
        Invoke(id, DISPATCH_PROPERTYPUT, {value}, r);
        return r.hr;
    }
    // Puts a script function into a callback property (PUT or PUTREF).
    HRESULT PutFunction(DISPID id, CQVATXFunction* f, uint16_t flags = DISPATCH_PROPERTYPUT)
    {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_DISPATCH;
        v.pdispVal = f;
        f->AddRef(); // the argument's own reference, released with it
        QVATXResult r;
        Invoke(id, flags, {v}, r);
        return r.hr;
    }
    // The Control text, and a local address and a server any engine module
    // takes.
    void Options(const std::string& control)
    {
        EXPECT_EQ(Put(6, qvTestText(control.c_str())), S_OK);
        EXPECT_EQ(Put(2, qvTestText("Addr=127.0.0.1:7000")), S_OK);
        EXPECT_EQ(Put(3, qvTestText("Name=server;Addr=10.0.0.1:8000")), S_OK);
    }
    int32_t StartWith(const std::string& control)
    {
        Options(control);
        return Start();
    }
    // Start with an integer; its result (or -1 when the call failed).
    int32_t Start()
    {
        QVATXResult r;
        return Call(28, {qvTestInt(0)}, r) == S_OK ? r.value.lVal : -1;
    }
    // Serves the loop for ms or until ready().
    bool Serve(
        uint32_t ms, const std::function<bool()>& ready = [] { return false; })
    {
        return container.RunUntil(ready, ms);
    }

    CQVATXContainer container;
    IOleObject* object = nullptr;
    CQVATXCtrl* ctrl = nullptr;
    IDispatch* disp = nullptr;
    CQVATXSite* site = nullptr;
    std::map<std::string, CQVATXFunction*> functions;
};
