/*
 * Answers a control's questions about the page around it, as far as the configured kind allows.
 * The host name is reached by a chain: GetContainer, the document from the container's
 * QueryInterface, its location, then that object's hostname. The parts are members of one site and
 * share its m_refs, so a reference to one keeps all alive.
 */
#include "CQVATXSite.h"

#include <new>

namespace {

bool SameName(const OLECHAR* a, const char16_t* b)
{
    if (!a)
        return false;
    size_t i = 0;
    for (; b[i]; ++i)
        if (a[i] != b[i])
            return false;
    // The loop stopped at the end of b, so a has to end here too: "location2" is not "location".
    return a[i] == 0;
}

} // namespace

CQVATXSite* CQVATXSite::New(const Config& config)
{
    return new (std::nothrow) CQVATXSite(config);
}

uint32_t CQVATXSite::Release()
{
    // Kept in a local because m_refs is gone after delete.
    const uint32_t left = --m_refs;
    if (left == 0)
        delete this;
    return left;
}

HRESULT CQVATXSite::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    const bool fail = m_config.kind == Kind::Fail;
    if (iid == IID_IUnknown || iid == IID_IOleClientSite)
        *object = static_cast<IOleClientSite*>(this);
    else if (!fail && (iid == IID_IOleInPlaceSite || iid == IID_IOleWindow))
        *object = static_cast<IOleInPlaceSite*>(&m_inPlace);
    else if (!fail && iid == IID_IQVHostLoop && m_config.loop)
        return m_config.loop->QueryInterface(iid, object);
    else
        return E_NOINTERFACE;
    // The loop branch returned earlier, since the loop counts its own references; one added here
    // would never be released.
    AddRef();
    return S_OK;
}

HRESULT CQVATXSite::GetContainer(IOleContainer** container)
{
    if (!container)
        return E_POINTER;
    *container = nullptr;
    if (m_config.kind != Kind::Page)
        return E_NOINTERFACE;
    AddRef();
    *container = &m_container;
    return S_OK;
}

HRESULT CQVATXSite::InPlace::GetWindow(uintptr_t* window)
{
    if (!window)
        return E_POINTER;
    *window = 0;
    // None hides the window even when the config has one.
    if (m_site.m_config.kind == Kind::None || !m_site.m_config.pageWindow)
        return E_FAIL;
    *window = m_site.m_config.pageWindow;
    return S_OK;
}

HRESULT CQVATXSite::Container::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IOleContainer)
        *object = static_cast<IOleContainer*>(this);
    else if (iid == IID_IHTMLDocument2 || iid == IID_IDispatch)
        *object = static_cast<IDispatch*>(&m_site.m_document);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

HRESULT CQVATXSite::Property::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDispatch)
        return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IDispatch*>(this);
    return S_OK;
}

HRESULT CQVATXSite::Property::GetTypeInfoCount(uint32_t* count)
{
    if (count)
        *count = 0;
    return S_OK;
}

HRESULT CQVATXSite::Property::GetIDsOfNames(REFIID, LPOLESTR* names, uint32_t count, LCID,
                                            DISPID* ids)
{
    if (!names || !ids || count == 0)
        return E_INVALIDARG;
    if (!SameName(names[0], m_name))
        return DISP_E_UNKNOWNNAME;
    // The one id that Invoke accepts.
    ids[0] = 1;
    return S_OK;
}

HRESULT CQVATXSite::Property::Invoke(DISPID id, REFIID, LCID, uint16_t flags, DISPPARAMS*,
                                     VARIANT* result, EXCEPINFO*, uint32_t*)
{
    if (id != 1 || !(flags & DISPATCH_PROPERTYGET) || !result)
        return DISP_E_MEMBERNOTFOUND;
    VariantInit(result);
    // Document and location share this class, so the address tells them apart. The document hands
    // out the location with a reference for the caller; the location gives the host text.
    if (this == &m_site.m_document) {
        result->vt = VT_DISPATCH;
        result->pdispVal = &m_site.m_location;
        m_site.AddRef();
        return S_OK;
    }
    const std::u16string& host = m_site.m_config.host;
    result->vt = VT_BSTR;
    result->bstrVal = SysAllocStringLen(host.data(), uint32_t(host.size()));
    return result->bstrVal ? S_OK : E_OUTOFMEMORY;
}
