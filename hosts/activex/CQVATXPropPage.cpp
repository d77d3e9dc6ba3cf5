/*
 * Implements a read-only COM property page that paints one line of text in a child window. Create
 * hands out the page with a single reference; the container then sets a site, activates the page
 * with a parent window, and shows or moves it until Deactivate. Show and Move need the window that
 * Activate makes. The last Release deletes the page, and the destructor drops whatever window and
 * site are still held.
 */
#include "CQVATXPropPage.h"

#include <new>

#include "CQVATXFactory.h"
#include "qvATXResource.h"

namespace {

constexpr uint32_t kTextPx = 13;
constexpr int32_t kTextLeft = 12;
constexpr int32_t kTextTop = 12;
constexpr uint32_t kBack = 0xF0F0F0, kInk = 0x000000;

} // namespace

HRESULT CQVATXPropPage::Create(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    auto* page = new (std::nothrow) CQVATXPropPage;
    if (!page)
        return E_OUTOFMEMORY;
    const HRESULT hr = page->QueryInterface(iid, object);
    // A new page starts with one reference and a successful QueryInterface makes it two, so this
    // leaves the caller's one. If the interface was refused, the count falls from 1 to 0 and the
    // page is deleted here.
    page->Release();
    return hr;
}

CQVATXPropPage::CQVATXPropPage()
{
    qvATXObjectCount(+1);
}

CQVATXPropPage::~CQVATXPropPage()
{
    Deactivate();
    SetPageSite(nullptr);
    qvATXObjectCount(-1);
}

HRESULT CQVATXPropPage::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IPropertyPage)
        return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IPropertyPage*>(this);
    return S_OK;
}

uint32_t CQVATXPropPage::Release()
{
    // The count is copied first, since m_refs must not be read after delete this.
    const uint32_t left = --m_refs;
    if (left == 0)
        delete this;
    return left;
}

HRESULT CQVATXPropPage::SetPageSite(IPropertyPageSite* site)
{
    // The frame's site is an object of the container: only its reference
    // is kept.
    auto* unknown = reinterpret_cast<IUnknown*>(site);
    // The new site gains its reference before the old one loses its own, so setting the same site
    // again cannot drop it to zero in between. Null just lets the old site go.
    if (unknown)
        unknown->AddRef();
    if (m_site)
        reinterpret_cast<IUnknown*>(m_site)->Release();
    m_site = site;
    return S_OK;
}

intptr_t CQVATXPropPage::PageProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (message != QV_WM_PAINT)
        return qvOsGuiDefProc(wnd, message, wParam, lParam);
    qvOsGuiTakeInvalid(wnd, nullptr);
    QVOsRect client{};
    QVOsDC* dc = qvOsGuiGetDC(wnd);
    if (dc && qvOsGuiClientRect(wnd, &client)) {
        qvOsGuiFill(dc, client, kBack);
        qvOsGuiDrawText(dc, QVOsRect{kTextLeft, kTextTop, client.right, kTextTop + 20},
                        kQVATXPageText, kInk, kTextPx, QV_TEXT_LEFT);
    }
    qvOsGuiReleaseDC(dc);
    return 0;
}

HRESULT CQVATXPropPage::Activate(uintptr_t parent, const RECT* rect, int32_t)
{
    // One window at a time: a second Activate fails until Deactivate has cleared m_wnd.
    if (m_wnd)
        return E_UNEXPECTED;
    if (!parent || !rect)
        return E_INVALIDARG;
    QVOsWndCreate c;
    c.parent = parent;
    c.style = QV_WS_VISIBLE;
    c.x = rect->left;
    c.y = rect->top;
    // RECT holds edges while the window call takes a size: left 10 and right 310 give width 300.
    c.width = rect->right - rect->left;
    c.height = rect->bottom - rect->top;
    c.proc = &CQVATXPropPage::PageProc;
    m_wnd = qvOsGuiCreate(c);
    return m_wnd ? S_OK : E_FAIL;
}

HRESULT CQVATXPropPage::Deactivate()
{
    if (m_wnd)
        qvOsGuiDestroy(m_wnd);
    m_wnd = 0;
    return S_OK;
}

HRESULT CQVATXPropPage::GetPageInfo(PROPPAGEINFO* info)
{
    if (!info)
        return E_POINTER;
    *info = PROPPAGEINFO{};
    info->cb = sizeof(PROPPAGEINFO);
    // The title is task memory that passes to the caller, who frees it.
    info->pszTitle = qvComTaskText(qvATXString(200));
    info->size = SIZEL{kQVATXPageWidth, kQVATXPageHeight};
    return info->pszTitle ? S_OK : E_OUTOFMEMORY;
}

HRESULT CQVATXPropPage::SetObjects(uint32_t count, IUnknown** objects)
{
    // Nothing to edit: the objects are not kept.
    return count && !objects ? E_POINTER : S_OK;
}

HRESULT CQVATXPropPage::Show(uint32_t command)
{
    if (!m_wnd)
        return E_UNEXPECTED;
    qvOsGuiShow(m_wnd, command != SW_HIDE);
    return S_OK;
}

HRESULT CQVATXPropPage::Move(const RECT* rect)
{
    if (!m_wnd)
        return E_UNEXPECTED;
    if (!rect)
        return E_POINTER;
    qvOsGuiMove(m_wnd, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
    return S_OK;
}
