// The control's property page (dialog 200, class
// {16D18B50-2613-41DE-A431-102CB7EEF005}): a page of one static text under
// the caption "General" (string 200) that the container shows through the
// control's ISpecifyPropertyPages. It edits nothing: Apply changes nothing
// and the page is never dirty.
//
// Ownership: reference counted; its class factory makes it.
// Threads: the container's thread.
#pragma once
#include <cstdint>

#include "qvComPropPage.h"
#include "qvOsGui.h"

class CQVATXPropPage final : public IPropertyPage {
public:
    // The class factory's creation: a new page, asked for iid.
    static HRESULT Create(REFIID iid, void** object);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    uint32_t AddRef() override { return ++m_refs; }
    uint32_t Release() override;

    HRESULT SetPageSite(IPropertyPageSite* site) override;
    HRESULT Activate(uintptr_t parent, const RECT* rect, int32_t modal) override;
    HRESULT Deactivate() override;
    HRESULT GetPageInfo(PROPPAGEINFO* info) override;
    HRESULT SetObjects(uint32_t count, IUnknown** objects) override;
    HRESULT Show(uint32_t command) override;
    HRESULT Move(const RECT* rect) override;
    HRESULT IsPageDirty() override { return S_FALSE; }
    HRESULT Apply() override { return S_OK; }
    HRESULT Help(const OLECHAR*) override { return E_NOTIMPL; }
    HRESULT TranslateAccelerator(void*) override { return S_FALSE; }

    // The page's window while it is active (tests).
    QVOsWnd Window() const { return m_wnd; }

private:
    CQVATXPropPage();
    ~CQVATXPropPage();
    CQVATXPropPage(const CQVATXPropPage&) = delete;
    CQVATXPropPage& operator=(const CQVATXPropPage&) = delete;

    static intptr_t PageProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

    uint32_t m_refs = 1;
    IPropertyPageSite* m_site = nullptr; // kept, not called
    QVOsWnd m_wnd = 0;
};
