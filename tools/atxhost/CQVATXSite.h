// The container's side of an embedded control: the client site, with the
// in-place site that gives the page window, the container object whose
// document gives the page's host name (document.location.hostname, by
// name through IDispatch, as a page document answers), and the loop the
// container lends (IQVHostLoop).
//
// Kinds of site a script chooses:
//   page  a page window and a document with a host name (UTF-16, so a test
//         can give one that is not valid)
//   bare  a page window, no document (the host-name question fails)
//   none  no page window (GetWindow fails), no document
//   fail  every question fails: QueryInterface answers only IUnknown and
//         IOleClientSite, and GetContainer fails
//
// Ownership: reference counted (the container holds the first reference,
// the control one more). Threads: the container's thread.
#pragma once
#include <cstdint>
#include <string>

#include "qvComOle.h"
#include "qvComVariant.h"

class CQVATXSite final : public IOleClientSite {
public:
    enum class Kind {
        Page,
        Bare,
        None,
        Fail,
    };
    struct Config {
        Kind kind = Kind::Page;
        uintptr_t pageWindow = 0;
        std::u16string host;
        IQVHostLoop* loop = nullptr; // lent to the control when set
    };

    // A new site (one reference, the caller's).
    static CQVATXSite* New(const Config& config);

    uint32_t Refs() const { return m_refs; }

    HRESULT QueryInterface(REFIID iid, void** object) override;
    uint32_t AddRef() override { return ++m_refs; }
    uint32_t Release() override;
    HRESULT SaveObject() override { return E_NOTIMPL; }
    HRESULT GetMoniker(uint32_t, uint32_t, void**) override { return E_NOTIMPL; }
    HRESULT GetContainer(IOleContainer** container) override;
    HRESULT ShowObject() override { return S_OK; }
    HRESULT OnShowWindow(int32_t) override { return S_OK; }
    HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }

private:
    // The in-place site: its window is the page window.
    class InPlace final : public IOleInPlaceSite {
    public:
        explicit InPlace(CQVATXSite& site) : m_site(site) { }
        HRESULT QueryInterface(REFIID iid, void** object) override
        {
            return m_site.QueryInterface(iid, object);
        }
        uint32_t AddRef() override { return m_site.AddRef(); }
        uint32_t Release() override { return m_site.Release(); }
        HRESULT GetWindow(uintptr_t* window) override;
        HRESULT ContextSensitiveHelp(int32_t) override { return E_NOTIMPL; }
        HRESULT CanInPlaceActivate() override { return S_OK; }
        HRESULT OnInPlaceActivate() override { return S_OK; }
        HRESULT OnUIActivate() override { return S_OK; }
        HRESULT GetWindowContext(void**, void**, RECT*, RECT*, void*) override { return E_NOTIMPL; }
        HRESULT Scroll(SIZEL) override { return E_NOTIMPL; }
        HRESULT OnUIDeactivate(int32_t) override { return S_OK; }
        HRESULT OnInPlaceDeactivate() override { return S_OK; }
        HRESULT DiscardUndoState() override { return E_NOTIMPL; }
        HRESULT DeactivateAndUndo() override { return E_NOTIMPL; }
        HRESULT OnPosRectChange(const RECT*) override { return S_OK; }

    private:
        CQVATXSite& m_site;
    };

    // A dispatch object with one property by name (the document's
    // "location", the location's "hostname").
    class Property final : public IDispatch {
    public:
        Property(CQVATXSite& site, const char16_t* name) : m_site(site), m_name(name) { }
        HRESULT QueryInterface(REFIID iid, void** object) override;
        uint32_t AddRef() override { return m_site.AddRef(); }
        uint32_t Release() override { return m_site.Release(); }
        HRESULT GetTypeInfoCount(uint32_t* count) override;
        HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
        HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, uint32_t count, LCID locale,
                              DISPID* ids) override;
        HRESULT Invoke(DISPID id, REFIID iid, LCID locale, uint16_t flags, DISPPARAMS* params,
                       VARIANT* result, EXCEPINFO* exception, uint32_t* argError) override;

    private:
        CQVATXSite& m_site;
        const char16_t* m_name;
    };

    // The container object: it answers the document's interface.
    class Container final : public IOleContainer {
    public:
        explicit Container(CQVATXSite& site) : m_site(site) { }
        HRESULT QueryInterface(REFIID iid, void** object) override;
        uint32_t AddRef() override { return m_site.AddRef(); }
        uint32_t Release() override { return m_site.Release(); }
        HRESULT ParseDisplayName(void*, LPOLESTR, uint32_t*, void**) override { return E_NOTIMPL; }
        HRESULT EnumObjects(uint32_t, void**) override { return E_NOTIMPL; }
        HRESULT LockContainer(int32_t) override { return S_OK; }

    private:
        CQVATXSite& m_site;
    };

    explicit CQVATXSite(const Config& config) : m_config(config) { }
    ~CQVATXSite() = default;

    const Config m_config;
    uint32_t m_refs = 1;
    InPlace m_inPlace{*this};
    Container m_container{*this};
    Property m_document{*this, u"location"};
    Property m_location{*this, u"hostname"};
};
