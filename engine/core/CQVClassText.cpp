#include "CQVClassText.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "IQVOMLParser.h"
#include "IQVString.h"
#include "qvOML.h"
#include "qvUtil.h"

CQVReqText::~CQVReqText()
{
    if (m_raw)
        m_raw->Delete();
    if (m_text)
        m_text->Delete();
    if (m_parser)
        m_parser->Delete();
}

int CQVReqText::Set(const char* text)
{
    if (!m_parser && !(m_parser = qvOMLNew()))
        return 0;
    if (!m_text)
        return (m_text = qvStringNew(text ? text : "")) != nullptr;
    return m_text->Set(text ? text : "");
}

const char* CQVReqText::Get(const char* key)
{
    if (!m_parser || !m_text || !key)
        return nullptr;
    return m_parser->GetContent(m_text, key);
}

const char* CQVReqText::GetRaw(const char* key)
{
    if (!m_parser || !m_text || !key)
        return nullptr;
    IQVString* element = m_parser->GetEle(m_text, key, 1, 0);
    if (!element)
        return nullptr;
    const char* text = element->Str();
    const uint32_t len = element->Length();
    const char* open = strchr(text, '{');
    IQVString* content = nullptr;
    if (open && len >= 2 && text[len - 1] == '}') {
        const uint32_t start = static_cast<uint32_t>(open - text) + 1;
        content = element->Mid(start, len - 1 - start);
    }
    element->Delete();
    if (!content)
        return nullptr;
    if (m_raw)
        m_raw->Delete();
    m_raw = content;
    return m_raw->Str();
}

int CQVReqText::GetUInt(const char* key, uint32_t* value)
{
    return qvTextToU32(Get(key), value);
}

int CQVReqText::GetInt(const char* key, int32_t* value)
{
    const char* text = Get(key);
    if (!text || !*text)
        return 0;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (errno || *end || end == text || v < INT32_MIN || v > INT32_MAX)
        return 0;
    *value = static_cast<int32_t>(v);
    return 1;
}

int CQVEventText::Fail()
{
    m_text.Free();
    return 0;
}

int CQVEventText::Add(const char* key, const char* value)
{
    CQVStrBuf escaped(value ? value : "");
    if (value && *value && escaped.Empty())
        return Fail();
    if (!qvOMLEncode(escaped))
        return Fail();
    return AddRaw(key, escaped.Str());
}

int CQVEventText::AddRaw(const char* key, const char* oml)
{
    if (!m_text.Append("(") || !m_text.Append(key ? key : "") || !m_text.Append("){") ||
        !m_text.Append(oml ? oml : "") || !m_text.Append("}"))
        return Fail();
    return 1;
}

int CQVEventText::AddUInt(const char* key, uint32_t value)
{
    char text[16];
    snprintf(text, sizeof(text), "%u", value);
    return AddRaw(key, text);
}

int CQVEventText::AddInt(const char* key, int32_t value)
{
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    return AddRaw(key, text);
}
