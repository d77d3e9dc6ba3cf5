/*
 * Runs each script operation as a fresh round trip: the input text is wrapped in a temporary
 * string, the parser reads or edits that string, and the outcome is copied into one shared result
 * buffer. The buffer is emptied before the parser is called, so an operation that stops early
 * answers the empty text instead of the previous result. The parser is created on demand and
 * reused until release, after which the next operation makes a new one.
 */
#include "CQVOMLHelper.h"

CQVOMLHelper::~CQVOMLHelper()
{
    Release();
}

int CQVOMLHelper::Init()
{
    if (!m_parser)
        m_parser = qvOMLNew();
    return m_parser != nullptr;
}

void CQVOMLHelper::Release()
{
    if (m_parser)
        m_parser->Delete();
    m_parser = nullptr;
    m_result.Free();
}

template <typename Use>
void CQVOMLHelper::WithString(const char* text, Use use)
{
    m_result.Free();
    if (!Init())
        return;
    IQVString* string = qvStringNew(text);
    if (!string)
        return;
    use(string);
    string->Delete();
}

void CQVOMLHelper::Keep(const char* text)
{
    if (!text || !m_result.Assign(text))
        m_result.Free();
}

void CQVOMLHelper::KeepString(IQVString* string)
{
    if (!string)
        return;
    // The copy must come first, because the text belongs to the string freed next.
    Keep(string->Str());
    string->Delete();
}

const char* CQVOMLHelper::omlEncode(const char* text)
{
    WithString(text, [&](IQVString* s) {
        if (m_parser->Encode(s))
            Keep(s->Str());
    });
    return m_result.Str();
}

const char* CQVOMLHelper::omlDecode(const char* text)
{
    WithString(text, [&](IQVString* s) {
        if (m_parser->Decode(s))
            Keep(s->Str());
    });
    return m_result.Str();
}

const char* CQVOMLHelper::omlNewEle(const char* name, const char* cls, const char* content)
{
    m_result.Free();
    // There is no input text to wrap, so the clearing and parser check of WithString are done here
    // directly.
    if (Init())
        KeepString(m_parser->NewEle(name, cls, content));
    return m_result.Str();
}

const char* CQVOMLHelper::omlGetEle(const char* text, const char* path, uint32_t count,
                                    uint32_t position)
{
    // With three sibling elements and a path naming the first, position 1 and count 0xFFFFFFFF
    // give the second and third, as the parser stops at the list's end. A position past the end
    // gives "".
    WithString(text, [&](IQVString* s) { KeepString(m_parser->GetEle(s, path, count, position)); });
    return m_result.Str();
}

const char* CQVOMLHelper::omlGetName(const char* text, const char* path)
{
    // The parser answers from its own buffer, so the text is copied but not freed, unlike GetEle's
    // string.
    WithString(text, [&](IQVString* s) { Keep(m_parser->GetName(s, path)); });
    return m_result.Str();
}

const char* CQVOMLHelper::omlGetClass(const char* text, const char* path)
{
    WithString(text, [&](IQVString* s) { Keep(m_parser->GetClass(s, path)); });
    return m_result.Str();
}

const char* CQVOMLHelper::omlGetContent(const char* text, const char* path)
{
    WithString(text, [&](IQVString* s) { Keep(m_parser->GetContent(s, path)); });
    return m_result.Str();
}

const char* CQVOMLHelper::omlSetName(const char* text, const char* path, const char* name)
{
    WithString(text, [&](IQVString* s) {
        if (m_parser->SetName(s, path, name))
            Keep(s->Str());
    });
    return m_result.Str();
}

const char* CQVOMLHelper::omlSetClass(const char* text, const char* path, const char* cls)
{
    // The parser rebuilds the element from its three parts, so its child elements are lost.
    WithString(text, [&](IQVString* s) {
        if (m_parser->SetClass(s, path, cls))
            Keep(s->Str());
    });
    return m_result.Str();
}

const char* CQVOMLHelper::omlSetContent(const char* text, const char* path, const char* content)
{
    WithString(text, [&](IQVString* s) {
        if (m_parser->SetConntent(s, path, content))
            Keep(s->Str());
    });
    return m_result.Str();
}

const char* CQVOMLHelper::omlInsertEle(const char* text, const char* path, uint32_t position,
                                       const char* name, const char* cls, const char* content)
{
    // Nothing inserted still answers the text as it was.
    WithString(text, [&](IQVString* s) {
        // A position past the last sibling appends.
        m_parser->InsertEle(s, path, position, name, cls, content);
        Keep(s->Str());
    });
    return m_result.Str();
}

const char* CQVOMLHelper::omlDeleteEle(const char* text, const char* path, uint32_t count,
                                       uint32_t position)
{
    WithString(text, [&](IQVString* s) {
        m_parser->DeleteEle(s, path, count, position);
        Keep(s->Str());
    });
    return m_result.Str();
}
