/*
 * Looks up keys in request texts on demand and assembles event texts. The reader keeps the whole
 * text and has the parser search it on each lookup, so Set must succeed before a key can be found.
 * It owns the raw content and the current child it last cut out, and replaces them on later calls.
 * The builder appends elements to one buffer: numbers and ready OML go in directly, other values
 * are escaped first.
 */
#include "CQVClassText.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "IQVClass.h"
#include "IQVOMLParser.h"
#include "IQVString.h"
#include "qvOML.h"
#include "qvUtil.h"

CQVReqText::~CQVReqText()
{
    if (m_child)
        m_child->Delete();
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
    // The stored walk holds positions in the old text, which mean nothing in the new one.
    m_walk.valid = false;
    if (!m_text)
        return (m_text = qvStringNew(text ? text : "")) != nullptr;
    return m_text->Set(text ? text : "");
}

int CQVReqText::Open(const void* data, uint32_t size, void* record, uint32_t recordSize,
                     bool* isText)
{
    *isText = qvReqIsText(data, size);
    // The text branch passes no length on, so the data must end in a NUL; record is left
    // untouched.
    if (*isText)
        return Set(static_cast<const char*>(data)) ? QV_OK : QV_ERR_SYSTEM;
    if (qvReqCheckFixed(data, size, recordSize) != QV_OK)
        return QV_ERR_PARAM;
    memcpy(record, data, recordSize);
    return QV_OK;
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
    // For the element "(A){xyz}" of 8 characters the brace is at 3, so start is 4 and 8 - 1 - 4 =
    // 3 characters are taken: "xyz".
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
    // strtoll sets errno only on failure, so an older error must be cleared first. The range is
    // tested on the wider type before narrowing, and a rest such as the x in "12x" is refused
    // through *end.
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (errno || *end || end == text || v < INT32_MIN || v > INT32_MAX)
        return 0;
    *value = static_cast<int32_t>(v);
    return 1;
}

int CQVReqText::ToUIntOrAll(const char* text, uint32_t* value)
{
    if (text && strcmp(text, "-1") == 0) {
        *value = 0xFFFFFFFF;
        return 1;
    }
    return qvTextToU32(text, value);
}

int CQVReqText::GetUIntOrAll(const char* key, uint32_t* value)
{
    return ToUIntOrAll(Get(key), value);
}

uint32_t CQVReqText::ChildCount(const char* list, uint32_t most)
{
    if (!m_parser || !m_text || !list)
        return 0;
    uint32_t n = 0;
    // With most = 2 and five children the scan ends at the third and the answer is 3, so a caller
    // recognises a list that is too long by n > most.
    qvOMLForEach(m_text->Str(), m_text->Length(), list,
                 [&](uint32_t, uint32_t) { return ++n <= most; });
    return n;
}

int CQVReqText::ChildAt(const char* list, uint32_t i)
{
    if (m_child)
        m_child->Delete();
    m_child = nullptr;
    if (!m_parser || !m_text || !list)
        return 0;
    const char* text = m_text->Str();
    const uint32_t length = m_text->Length();
    // Children taken in order continue where the last one ended, so a list
    // read child by child is scanned once.
    if (!m_walk.valid || !m_walk.list.Equal(list) || i < m_walk.index) {
        // After child 1 was taken the stored index is 2, so asking for child 1 again starts over
        // from the beginning of the list.
        m_walk.valid = false;
        const int found = qvOMLFindPath(text, length, list);
        if (found < 0 || !m_walk.list.Assign(list))
            return 0;
        m_walk.index = 0;
        m_walk.pos = uint32_t(found);
        m_walk.valid = true;
    }
    uint32_t end = 0;
    for (;;) {
        end = qvOMLElementEnd(text, length, m_walk.pos);
        if (end == 0) {
            m_walk.valid = false;
            return 0;
        }
        if (m_walk.index == i)
            break;
        m_walk.pos = end;
        ++m_walk.index;
    }
    m_child = m_text->Mid(m_walk.pos, end - m_walk.pos);
    m_walk.pos = end;
    ++m_walk.index;
    return m_child != nullptr;
}

const char* CQVReqText::ChildName()
{
    return m_child ? m_parser->GetName(m_child, "") : nullptr;
}

const char* CQVReqText::ChildContent()
{
    return m_child ? m_parser->GetContent(m_child, "") : nullptr;
}

int CQVEventText::Fail()
{
    // No half-written element may remain. A later Add starts from an empty text, so each answer
    // has to be checked.
    m_text.Free();
    return 0;
}

int CQVEventText::Add(const char* key, const char* value)
{
    CQVStrBuf escaped(value ? value : "");
    // An empty copy of a non-empty value means the copy failed; without this test the element
    // would go out with its value missing.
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
    // Ten digits and the NUL fit, and digits need no escaping, so AddRaw takes them directly.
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
