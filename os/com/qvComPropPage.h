// Property pages, in the component model's slot order: a control names its
// pages (ISpecifyPropertyPages, class ids), the container makes each page
// through its class factory and shows it in a frame of its own
// (IPropertyPage: the page's window inside the frame's, its title and size,
// the objects it edits, Apply). Results the caller frees come from the
// task allocator (CoTaskMemAlloc, CoTaskMemFree).
//
// Threads: the container's thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qvComOle.h"

constexpr GUID IID_ISpecifyPropertyPages = {
    0xB196B28B, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
constexpr GUID IID_IPropertyPageSite = {
    0xB196B28C, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
constexpr GUID IID_IPropertyPage = {
    0xB196B28D, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

constexpr uint32_t SW_HIDE = 0;
constexpr uint32_t SW_SHOW = 5;

// The task allocator (malloc and free here).
void* CoTaskMemAlloc(size_t bytes);
void CoTaskMemFree(void* memory);

// Counted class ids; pElems from CoTaskMemAlloc.
struct CAUUID {
    uint32_t cElems;
    GUID* pElems;
};

// What a page tells its frame; the texts from CoTaskMemAlloc (null for
// none).
struct PROPPAGEINFO {
    uint32_t cb;
    LPOLESTR pszTitle;
    SIZEL size; // pixels
    LPOLESTR pszDocString;
    LPOLESTR pszHelpFile;
    uint32_t dwHelpContext;
};

class ISpecifyPropertyPages : public IUnknown {
public:
    virtual HRESULT GetPages(CAUUID* pages) = 0;

protected:
    ~ISpecifyPropertyPages() = default;
};

// The frame's side (not built here: a page only keeps it).
class IPropertyPageSite;

class IPropertyPage : public IUnknown {
public:
    virtual HRESULT SetPageSite(IPropertyPageSite* site) = 0;
    // parent: a native window of the frame; rect: the page's place in it.
    virtual HRESULT Activate(uintptr_t parent, const RECT* rect, int32_t modal) = 0;
    virtual HRESULT Deactivate() = 0;
    virtual HRESULT GetPageInfo(PROPPAGEINFO* info) = 0;
    virtual HRESULT SetObjects(uint32_t count, IUnknown** objects) = 0;
    virtual HRESULT Show(uint32_t command) = 0;
    virtual HRESULT Move(const RECT* rect) = 0;
    virtual HRESULT IsPageDirty() = 0;
    virtual HRESULT Apply() = 0;
    virtual HRESULT Help(const OLECHAR* helpFolder) = 0;
    virtual HRESULT TranslateAccelerator(void* message) = 0;

protected:
    ~IPropertyPage() = default;
};

// A copy of a UTF-8 text as UTF-16 from the task allocator, null when
// memory runs out.
LPOLESTR qvComTaskText(const char* utf8);
