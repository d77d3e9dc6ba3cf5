// The engine's string object: IQVString over one CQVStrBuf.
//
// Objects made by qvStringNew and Mid live on the qvAlloc heap and are freed
// with Delete. A CQVString may also live in a holder's own storage; it must
// then not be Deleted.
#pragma once
#include <cstddef>
#include <new>

#include "CQVStrBuf.h"
#include "IQVString.h"

class CQVString final : public IQVString {
public:
    CQVString() = default;
    CQVString(const CQVString&) = delete;
    CQVString& operator=(const CQVString&) = delete;

    char GetAt(uint32_t position) const override;
    const char* Str() const override;
    uint32_t Length() const override;
    int Set(const char* text) override;
    int SetN(const char* text, uint32_t maximum) override;
    int Append(const char* text) override;
    int Replace(uint32_t position, uint32_t length, const char* text) override;
    int FindChar(char character, uint32_t start) const override;
    int Find(const char* text, uint32_t start) const override;
    int FindOneOfChar(char character, uint32_t start) const override;
    int FindOneOf(const char* set, uint32_t start) const override;
    int ReverseFindOneOfChar(char character, uint32_t start) const override;
    int ReverseFindOneOf(const char* set, uint32_t start) const override;
    IQVString* Mid(uint32_t position, uint32_t maximum) const override;
    int Compare(uint32_t position, uint32_t count, const char* text) const override;
    void Delete() override;
    ~CQVString() override = default;

    // The buffer itself, for engine code that builds the text in place.
    CQVStrBuf& Buf() { return m_buf; }
    const CQVStrBuf& Buf() const { return m_buf; }

    // Heap objects come from qvAlloc, so the allocation-failure seam covers
    // them too; the nothrow form answers null instead of throwing.
    static void* operator new(size_t size);
    static void* operator new(size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* block) noexcept;
    static void operator delete(void* block, const std::nothrow_t&) noexcept;

private:
    CQVStrBuf m_buf;
};
