#include "CQVOMLParser.h"

#include <cstring>

#include "qvAlloc.h"
#include "qvDebug.h"
#include "qvOML.h"

namespace {

// Where an element lies: `end` is the scanner's end, which counts the bytes
// after an element without content to it; [first, last) runs from its first
// to just past its last bracket, which is what a rebuild replaces, so the
// bytes between elements stay where they are.
struct ElementSpan {
    uint32_t first = 0;
    uint32_t last = 0;
    uint32_t end = 0;
};

bool LocateAt(const char* text, uint32_t length, int position, ElementSpan& span)
{
    if (position < 0)
        return false;
    uint32_t end = qvOMLElementEnd(text, length, uint32_t(position));
    if (end == 0)
        return false;
    span.first = qvOMLNextStructural(text, length, uint32_t(position));
    span.end = end;
    span.last = end;
    while (span.last > span.first + 1 && !qvOMLIsStructural(text[span.last - 1]))
        --span.last;
    return true;
}

bool LocateElement(const IQVString& text, const char* path, ElementSpan& span)
{
    return LocateAt(text.Str(), text.Length(), qvOMLFindPath(text.Str(), text.Length(), path),
                    span);
}

// Position after skipping up to `count` elements of the list at `from`;
// `complete` tells whether all of them were there.
uint32_t SkipElements(const char* text, uint32_t length, uint32_t from, uint32_t count,
                      bool& complete)
{
    uint32_t current = from;
    complete = true;
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t end = qvOMLElementEnd(text, length, current);
        if (end == 0) {
            complete = false;
            break;
        }
        current = end;
    }
    return current;
}

// The range [begin, end) of up to `count` elements that start `position`
// elements after the element the path names; false when there is none.
bool LocateRange(const IQVString& text, const char* path, uint32_t count, uint32_t position,
                 uint32_t& begin, uint32_t& end)
{
    if (count == 0)
        return false;
    const char* s = text.Str();
    uint32_t length = text.Length();
    int found = qvOMLFindPath(s, length, path);
    if (found < 0)
        return false;
    bool complete = false;
    begin = SkipElements(s, length, uint32_t(found), position, complete);
    if (!complete)
        return false;
    end = SkipElements(s, length, begin, count, complete);
    return end > begin;
}

// `value` escaped into `result`.
int EncodedCopy(const char* value, CQVStrBuf& result)
{
    return result.Assign(value) && qvOMLEncode(result);
}

// The composed element with its three parts escaped.
int ComposeEncoded(const char* name, const char* cls, const char* content, CQVStrBuf& result)
{
    CQVStrBuf n, c, t;
    return EncodedCopy(name, n) && EncodedCopy(cls, c) && EncodedCopy(content, t) &&
        qvOMLCompose(n.Str(), c.Str(), t.Str(), result);
}

void ReportFailure(const char* line)
{
    if (line)
        qvDebugOut("%s", line);
}

} // namespace

// Replace, unlike Set, leaves the text as it was when memory runs out.
int CQVOMLParser::Encode(IQVString* text)
{
    if (!text)
        return 0;
    CQVStrBuf work;
    return work.Assign(text->Str()) && qvOMLEncode(work) &&
        text->Replace(0, text->Length(), work.Str());
}

int CQVOMLParser::Decode(IQVString* text)
{
    if (!text)
        return 0;
    CQVStrBuf work;
    return work.Assign(text->Str()) && qvOMLDecode(work) &&
        text->Replace(0, text->Length(), work.Str());
}

int CQVOMLParser::SetName(IQVString* text, const char* path, const char* name)
{
    return SetPart(text, path, name, Part::kName, "CQVOMLParser::SetName exception");
}

int CQVOMLParser::SetClass(IQVString* text, const char* path, const char* cls)
{
    return SetPart(text, path, cls, Part::kClass, "CQVOMLParser::SetClass exception");
}

int CQVOMLParser::SetConntent(IQVString* text, const char* path, const char* content)
{
    // This operation has no failure line of its own.
    return SetPart(text, path, content, Part::kContent, nullptr);
}

// Rebuilds the element with all three brackets, one part replaced by the
// escaped value and the other two kept raw; child elements are not kept
// (their content reads as empty). The bytes before the element's first
// bracket stay where they are.
int CQVOMLParser::SetPart(IQVString* text, const char* path, const char* value, Part part,
                          const char* failureLine)
{
    if (!text || !path || !value)
        return 0;
    ElementSpan span;
    if (!LocateElement(*text, path, span))
        return 0;
    const char* element = text->Str() + span.first;
    uint32_t elementLength = span.last - span.first;
    CQVStrBuf name, cls, content, rebuilt;
    CQVStrBuf& replaced = part == Part::kName ? name : part == Part::kClass ? cls : content;
    bool ok = qvOMLGetPart(element, elementLength, '(', ')', name) &&
        qvOMLGetPart(element, elementLength, '[', ']', cls) &&
        qvOMLGetPart(element, elementLength, '{', '}', content) && EncodedCopy(value, replaced) &&
        qvOMLCompose(name.Str(), cls.Str(), content.Str(), rebuilt) &&
        text->Replace(span.first, elementLength, rebuilt.Str());
    if (!ok) {
        ReportFailure(failureLine);
        return 0;
    }
    return 1;
}

IQVString* CQVOMLParser::NewEle(const char* name, const char* cls, const char* content)
{
    if (!name || !cls || !content)
        return nullptr;
    CQVStrBuf element;
    IQVString* result = nullptr;
    if (ComposeEncoded(name, cls, content, element))
        result = qvStringNew(element.Str());
    if (!result)
        ReportFailure("CQVOMLParser::NewEle exception");
    return result;
}

IQVString* CQVOMLParser::GetEle(IQVString* text, const char* path, uint32_t count,
                                uint32_t position)
{
    if (!text || !path)
        return nullptr;
    uint32_t begin = 0, end = 0;
    if (!LocateRange(*text, path, count, position, begin, end))
        return nullptr;
    IQVString* result = text->Mid(begin, end - begin);
    if (!result)
        ReportFailure("CQVOMLParser::GetEle exception");
    return result;
}

int CQVOMLParser::InsertEle(IQVString* text, const char* path, uint32_t position, const char* name,
                            const char* cls, const char* content)
{
    if (!text || !path || !name || !cls || !content)
        return 0;
    const char* s = text->Str();
    uint32_t length = text->Length();
    CQVStrBuf element;

    int found = qvOMLFindPath(s, length, path);
    if (found >= 0) {
        bool complete = false;
        uint32_t at = SkipElements(s, length, uint32_t(found), position, complete);
        if (!ComposeEncoded(name, cls, content, element) || !text->Replace(at, 0, element.Str())) {
            ReportFailure("CQVOMLParser::InsertEle exception");
            return 0;
        }
        return 1;
    }

    // Not found: a path ending with its separator adds the first child to the
    // element the rest names, whose empty or plain content gives way.
    size_t pathLength = std::strlen(path);
    char separator = pathLength >= 2 && path[0] == '\n' ? path[1] : '.';
    if (pathLength == 0 || path[pathLength - 1] != separator)
        return 0;
    ElementSpan parent;
    if (!LocateAt(s, length, qvOMLFindPathN(s, length, path, pathLength - 1), parent))
        return 0;
    const char* parentText = s + parent.first;
    uint32_t parentLength = parent.last - parent.first;
    CQVStrBuf parentName, parentClass, rebuilt;
    bool ok = qvOMLGetPart(parentText, parentLength, '(', ')', parentName) &&
        qvOMLGetPart(parentText, parentLength, '[', ']', parentClass) &&
        ComposeEncoded(name, cls, content, element) &&
        qvOMLCompose(parentName.Str(), parentClass.Str(), element.Str(), rebuilt) &&
        text->Replace(parent.first, parentLength, rebuilt.Str());
    if (!ok) {
        ReportFailure("CQVOMLParser::InsertEle exception");
        return 0;
    }
    return 1;
}

void CQVOMLParser::DeleteEle(IQVString* text, const char* path, uint32_t count, uint32_t position)
{
    if (!text || !path)
        return;
    uint32_t begin = 0, end = 0;
    if (!LocateRange(*text, path, count, position, begin, end))
        return;
    if (!text->Replace(begin, end - begin, ""))
        ReportFailure("CQVOMLParser::DeleteEle exception");
}

const char* CQVOMLParser::GetName(IQVString* text, const char* path)
{
    return GetPart(text, path, '(', ')', m_name, "CQVOMLParser::GetName exception");
}

const char* CQVOMLParser::GetClass(IQVString* text, const char* path)
{
    return GetPart(text, path, '[', ']', m_class, "CQVOMLParser::GetClass exception");
}

const char* CQVOMLParser::GetContent(IQVString* text, const char* path)
{
    return GetPart(text, path, '{', '}', m_content, "CQVOMLParser::GetContent exception");
}

const char* CQVOMLParser::GetPart(IQVString* text, const char* path, char open, char close,
                                  CQVStrBuf& result, const char* failureLine)
{
    result.Free();
    if (!text || !path)
        return nullptr;
    ElementSpan span;
    if (!LocateElement(*text, path, span))
        return nullptr;
    if (!qvOMLGetPart(text->Str() + span.first, span.last - span.first, open, close, result)) {
        ReportFailure(failureLine);
        return nullptr;
    }
    qvOMLDecode(result);
    return result.Str();
}

void CQVOMLParser::Delete()
{
    delete this;
}

void* CQVOMLParser::operator new(size_t size)
{
    void* block = qvAlloc(size);
    if (!block)
        throw std::bad_alloc();
    return block;
}

void* CQVOMLParser::operator new(size_t size, const std::nothrow_t&) noexcept
{
    return qvAlloc(size);
}

void CQVOMLParser::operator delete(void* block) noexcept
{
    qvFree(block);
}

void CQVOMLParser::operator delete(void* block, const std::nothrow_t&) noexcept
{
    qvFree(block);
}

IQVOMLParser* qvOMLNew()
{
    return new (std::nothrow) CQVOMLParser;
}
