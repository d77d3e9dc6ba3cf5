#include "CQVString.h"

#include "qvAlloc.h"

char CQVString::GetAt(uint32_t position) const
{
    return m_buf.GetAt(position);
}

const char* CQVString::Str() const
{
    return m_buf.Str();
}

uint32_t CQVString::Length() const
{
    return m_buf.Length();
}

int CQVString::Set(const char* text)
{
    return m_buf.Assign(text);
}

int CQVString::SetN(const char* text, uint32_t maximum)
{
    return m_buf.Assign(text, maximum);
}

int CQVString::Append(const char* text)
{
    return m_buf.Append(text);
}

int CQVString::Replace(uint32_t position, uint32_t length, const char* text)
{
    return m_buf.Replace(position, length, text);
}

int CQVString::FindChar(char character, uint32_t start) const
{
    return FindOneOfChar(character, start);
}

int CQVString::Find(const char* text, uint32_t start) const
{
    return m_buf.Find(text, start);
}

int CQVString::FindOneOfChar(char character, uint32_t start) const
{
    const char set[2] = {character, 0};
    return m_buf.FindOneOf(set, start);
}

int CQVString::FindOneOf(const char* set, uint32_t start) const
{
    return m_buf.FindOneOf(set, start);
}

int CQVString::ReverseFindOneOfChar(char character, uint32_t start) const
{
    const char set[2] = {character, 0};
    return m_buf.ReverseFindOneOf(set, start);
}

int CQVString::ReverseFindOneOf(const char* set, uint32_t start) const
{
    return m_buf.ReverseFindOneOf(set, start);
}

IQVString* CQVString::Mid(uint32_t position, uint32_t maximum) const
{
    CQVString* result = new (std::nothrow) CQVString;
    if (!result)
        return nullptr;
    if (!m_buf.Mid(position, maximum, result->m_buf)) {
        result->Delete();
        return nullptr;
    }
    return result;
}

int CQVString::Compare(uint32_t position, uint32_t count, const char* text) const
{
    return m_buf.CompareAt(position, count, text);
}

void CQVString::Delete()
{
    delete this;
}

void* CQVString::operator new(size_t size)
{
    void* block = qvAlloc(size);
    if (!block)
        throw std::bad_alloc();
    return block;
}

void* CQVString::operator new(size_t size, const std::nothrow_t&) noexcept
{
    return qvAlloc(size);
}

void CQVString::operator delete(void* block) noexcept
{
    qvFree(block);
}

void CQVString::operator delete(void* block, const std::nothrow_t&) noexcept
{
    qvFree(block);
}

IQVString* qvStringNew(const char* text)
{
    CQVString* result = new (std::nothrow) CQVString;
    if (!result)
        return nullptr;
    if (!result->Set(text)) {
        result->Delete();
        return nullptr;
    }
    return result;
}
