#include "CQVTextConv.h"

#include <cstring>
#include <string>

#include "qvAlloc.h"
#include "qvOsUtf.h"

namespace {

// The empty text: two zero bytes, so it reads as "" as char and as char16_t.
alignas(char16_t) const char16_t kEmpty[2] = {0, 0};

size_t UnitsOf(const void* text, int form)
{
    if (form == CQVTextConv::kUtf16)
        return std::char_traits<char16_t>::length(static_cast<const char16_t*>(text));
    return std::strlen(static_cast<const char*>(text));
}

size_t UnitSize(int form)
{
    return form == CQVTextConv::kUtf16 ? sizeof(char16_t) : 1;
}

// A qvAlloc copy of `units` code units plus a NUL; null when memory runs out.
void* CopyText(const void* text, size_t units, size_t unitSize)
{
    void* block = qvAlloc((units + 1) * unitSize);
    if (!block)
        return nullptr;
    std::memcpy(block, text, units * unitSize);
    std::memset(static_cast<char*>(block) + units * unitSize, 0, unitSize);
    return block;
}

bool IsForm(int form)
{
    return form == CQVTextConv::kUtf8 || form == CQVTextConv::kAnsi || form == CQVTextConv::kUtf16;
}

} // namespace

CQVTextConv::CQVTextConv(const void* text, int form, int copy)
{
    if (text && form)
        Set(text, form, copy);
}

CQVTextConv::~CQVTextConv()
{
    Free();
}

const void*& CQVTextConv::Slot(int form)
{
    if (form == kUtf16)
        return m_utf16;
    if (form == kAnsi)
        return m_ansi;
    return m_utf8;
}

int CQVTextConv::Set(const void* text, int form, int copy)
{
    if (!IsForm(form) || !text)
        return 0;
    // A text that is one of this object's own blocks is copied before they
    // are freed, even when the caller asked for no copy.
    bool ours = text == m_utf8 || text == m_ansi || text == m_utf16;
    const void* kept = text;
    bool owned = copy || ours;
    if (owned) {
        kept = CopyText(text, UnitsOf(text, form), UnitSize(form));
        if (!kept) {
            Free();
            return 0;
        }
    }
    Free();
    Slot(form) = kept;
    m_owned = owned ? 1 : 0;
    m_source = form;
    m_present = 1u << form;
    return 1;
}

bool CQVTextConv::MakeUtf16()
{
    if (m_present & (1u << kUtf16))
        return true;
    if (!m_source)
        return false;
    // UTF-8 and ANSI sources alike: the system code page is UTF-8 here.
    const char* source = static_cast<const char*>(Slot(m_source));
    std::u16string wide;
    if (!qvOsUtf8ToUtf16(source, std::strlen(source), wide))
        return false;
    void* block = CopyText(wide.data(), wide.size(), sizeof(char16_t));
    if (!block)
        return false;
    m_utf16 = block;
    m_present |= 1u << kUtf16;
    return true;
}

bool CQVTextConv::MakeNarrow(int form)
{
    if (!MakeUtf16())
        return false;
    const char16_t* wide = static_cast<const char16_t*>(m_utf16);
    std::string narrow;
    if (!qvOsUtf16ToUtf8(wide, std::char_traits<char16_t>::length(wide), narrow))
        return false;
    void* block = CopyText(narrow.data(), narrow.size(), 1);
    if (!block)
        return false;
    Slot(form) = block;
    m_present |= 1u << form;
    return true;
}

const void* CQVTextConv::Get(int form)
{
    if (!IsForm(form) || !m_source)
        return kEmpty;
    if (!(m_present & (1u << form))) {
        bool made = form == kUtf16 ? MakeUtf16() : MakeNarrow(form);
        if (!made)
            return kEmpty;
    }
    return Slot(form);
}

void CQVTextConv::Free()
{
    for (int form = kUtf8; form <= kUtf16; ++form) {
        const void*& slot = Slot(form);
        bool borrowed = form == m_source && !m_owned;
        if (!borrowed)
            qvFree(const_cast<void*>(slot));
        slot = nullptr;
    }
    m_owned = 0;
    m_source = 0;
    m_present = 0;
}
