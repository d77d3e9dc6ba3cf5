/*
 * Hands the container a static factory for the class it asks for, and through it new objects. One
 * atomic counter gathers factory references, server locks and what other code reports through
 * qvATXObjectCount, and the unload answer reads it. Each increment needs its matching decrement,
 * or the module stays loaded or can go while still in use.
 */
#include "CQVATXFactory.h"

#include <atomic>
#include <new>

#include "CQVATXApp.h"
#include "CQVATXCtrl.h"
#include "CQVATXPropPage.h"
#include "qvATXTypeLib.h"

namespace {

std::atomic<int32_t> g_uses{0};

// A class factory: a static object whose references and locks count as
// uses of the module.
class CQVATXFactory final : public IClassFactory {
public:
    using Creator = HRESULT (*)(REFIID iid, void** object);
    CQVATXFactory(const CLSID& clsid, Creator create) : m_clsid(clsid), m_create(create) { }

    const CLSID& Clsid() const { return m_clsid; }

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_IClassFactory)
            return E_NOINTERFACE;
        // Taken before the pointer is handed out: with no other uses the count goes from 0 to 1,
        // and qvATXCanUnloadNow answers S_FALSE until the matching Release.
        AddRef();
        *object = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    uint32_t AddRef() override
    {
        // The factory is static and never deleted, so the returned 2 here and 1 in Release are
        // fixed values, not real counts.
        qvATXObjectCount(+1);
        return 2;
    }
    uint32_t Release() override
    {
        qvATXObjectCount(-1);
        return 1;
    }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        return m_create(iid, object);
    }
    HRESULT LockServer(int32_t lock) override
    {
        qvATXObjectCount(lock ? +1 : -1);
        return S_OK;
    }

private:
    // Held by reference, so the CLSID passed in must outlive the factory.
    const CLSID& m_clsid;
    const Creator m_create;
};

CQVATXFactory g_ctrlFactory(CLSID_qvATX, &CQVATXCtrl::Create);
CQVATXFactory g_pageFactory(CLSID_qvATXPropPage, &CQVATXPropPage::Create);

} // namespace

void qvATXObjectCount(int delta)
{
    g_uses.fetch_add(delta);
}

uint32_t qvATXUseCount()
{
    const int32_t uses = g_uses.load();
    // A negative count reads as 0; the bare cast would turn -1 into 4294967295.
    return uses > 0 ? uint32_t(uses) : 0;
}

HRESULT qvATXGetClassObject(REFCLSID clsid, REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (!qvATXAppReady())
        return CLASS_E_CLASSNOTAVAILABLE;
    for (CQVATXFactory* factory : {&g_ctrlFactory, &g_pageFactory})
        if (factory->Clsid() == clsid) {
            qvATXGetApp()->OpenLog();
            return factory->QueryInterface(iid, object);
        }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT qvATXCanUnloadNow()
{
    // An open capture window runs the module's code on the container's
    // thread.
    const CQVATXApp* app = qvATXGetApp();
    return qvATXUseCount() == 0 && !(app && app->Sys().CapScreenOpen()) ? S_OK : S_FALSE;
}
