// The engine's OML parser: IQVOMLParser over the text helpers of qvOML.h.
//
// Ownership: made by qvOMLNew on the qvAlloc heap and freed with Delete.
// Holds the result buffers of GetName, GetClass and GetContent; each stays
// valid until the next call of the same operation or Delete.
// Threads: one thread at a time; the parser keeps no other state, so any
// number of parsers may work side by side.
// Failure: a path that is not found or a malformed element gives the failure
// value quietly; running out of memory gives it too and writes the debug
// line "CQVOMLParser::<operation> exception". Editing operations change the
// text only when they succeed.
#pragma once
#include <cstddef>
#include <new>

#include "CQVStrBuf.h"
#include "IQVOMLParser.h"

class CQVOMLParser final : public IQVOMLParser {
public:
    CQVOMLParser() = default;
    CQVOMLParser(const CQVOMLParser&) = delete;
    CQVOMLParser& operator=(const CQVOMLParser&) = delete;

    int Encode(IQVString* text) override;
    int Decode(IQVString* text) override;
    int SetName(IQVString* text, const char* path, const char* name) override;
    int SetClass(IQVString* text, const char* path, const char* cls) override;
    int SetConntent(IQVString* text, const char* path, const char* content) override;
    IQVString* NewEle(const char* name, const char* cls, const char* content) override;
    IQVString* GetEle(IQVString* text, const char* path, uint32_t count,
                      uint32_t position) override;
    int InsertEle(IQVString* text, const char* path, uint32_t position, const char* name,
                  const char* cls, const char* content) override;
    void DeleteEle(IQVString* text, const char* path, uint32_t count, uint32_t position) override;
    const char* GetName(IQVString* text, const char* path) override;
    const char* GetClass(IQVString* text, const char* path) override;
    const char* GetContent(IQVString* text, const char* path) override;
    void Delete() override;
    ~CQVOMLParser() override = default;

    // Heap objects come from qvAlloc, so the allocation-failure seam covers
    // them; the nothrow form answers null instead of throwing.
    static void* operator new(size_t size);
    static void* operator new(size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* block) noexcept;
    static void operator delete(void* block, const std::nothrow_t&) noexcept;

private:
    enum class Part {
        kName,
        kClass,
        kContent
    };
    int SetPart(IQVString* text, const char* path, const char* value, Part part,
                const char* failureLine);
    const char* GetPart(IQVString* text, const char* path, char open, char close, CQVStrBuf& result,
                        const char* failureLine);

    CQVStrBuf m_name;
    CQVStrBuf m_class;
    CQVStrBuf m_content;
};
