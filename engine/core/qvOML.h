// OML text helpers: escapes, element composition and the scanner that finds
// element ends, first children and paths.
//
// An OML element is "(" name ")" "[" class "]" "{" content "}"; the class and
// content are optional. Only ( ) [ ] { } are structural; inside a name, class
// or content they and the escape character & are written as codes:
//   & "&G"   ( "&A"   ) "&B"   [ "&C"   ] "&D"   { "&E"   } "&F"
//
// The scanners work on plain bytes (a pointer and a length); they never read
// outside [text, text + length), never recurse and never allocate, so any
// input, however malformed or deeply nested, is safe to give them.
// Positions and lengths are byte counts.
#pragma once
#include <cstddef>
#include <cstdint>

#include "CQVStrBuf.h"

// Replaces, from left to right, each of & ( ) [ ] { } by its code; inserted
// codes are not scanned again. Returns 1, or 0 with the text unchanged when
// memory runs out.
int qvOMLEncode(CQVStrBuf& text);

// Replaces, from left to right, each of the seven codes by its character and
// continues after the produced character ("&GA" gives "&A"). An & that is not
// followed by one of G A B C D E F ends the decoding: the rest of the text,
// that & included, stays as it is. Never allocates; returns 1.
int qvOMLDecode(CQVStrBuf& text);

// result = "(" name ")[" cls "]{" content "}", without escaping (null parts
// read as ""). Returns 1, or 0 with an empty result when memory runs out.
int qvOMLCompose(const char* name, const char* cls, const char* content, CQVStrBuf& result);

// The raw (still escaped) part of one element text between `open` and
// `close`: finds the first `open`; there is no part when there is none, when
// a '{' comes before it, or when the next structural character after it is
// not `close`. With '(' ')' this is the name, with '[' ']' the class and with
// '{' '}' the plain content (none when the content holds elements).
// A missing part gives an empty result. Returns 1, or 0 with an empty result
// when memory runs out.
int qvOMLGetPart(const char* element, uint32_t length, char open, char close, CQVStrBuf& result);

// Position just past the element that begins at the first structural
// character at or after `start`, or 0 when the text there is malformed.
uint32_t qvOMLElementEnd(const char* text, uint32_t length, uint32_t start);

// For the element at `position`, the position of the first structural
// character after its '{' when that lies before the element's closing '}';
// else 0 (no content, plain content or malformed).
uint32_t qvOMLFirstChild(const char* text, uint32_t length, uint32_t position);

// Start position of the element a path names, or -1 when there is none.
// Segments are separated by '.', or, when the path starts with a line feed
// and has at least two bytes, by its second byte (the segments then start at
// the third). A segment is compared byte for byte with the decoded element
// names; an empty segment takes the element at the current position without
// comparing; a path that ends with the separator names the first child; the
// empty path names position 0. The position is where the scan for the
// element began (the end of the previous sibling or the start of the list),
// so bytes between the previous sibling and the element's '(' belong to it.
int qvOMLFindPath(const char* text, uint32_t length, const char* path);
// As qvOMLFindPath with a path of `pathLength` bytes that need not end in a
// NUL.
int qvOMLFindPathN(const char* text, uint32_t length, const char* path, size_t pathLength);

// Walks the list that a path names (as IQVOMLParser::GetEle takes it: ""
// the top-level elements, "X." the children of X) front to back, calling
// visit(begin, end) with the span of each element, the same spans GetEle
// gives for positions 0, 1, 2, ...; visit answers false to stop. The walk
// ends at the first malformed element. Each element is scanned once, so a
// whole list costs time linear in its length (reading element i through
// GetEle scans the i elements before it).
template <typename Visit>
void qvOMLForEach(const char* text, uint32_t length, const char* path, Visit visit)
{
    int found = qvOMLFindPath(text, length, path);
    if (found < 0)
        return;
    for (uint32_t current = uint32_t(found);;) {
        uint32_t end = qvOMLElementEnd(text, length, current);
        if (end == 0 || !visit(current, end))
            return;
        current = end;
    }
}

inline bool qvOMLIsStructural(char c)
{
    return c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}';
}

// Position of the first structural character at or after `start`, or
// `length` when there is none.
uint32_t qvOMLNextStructural(const char* text, uint32_t length, uint32_t start);

// The bytes that qvOMLElementEnd and qvOMLNextStructural examined on the
// calling thread so far: tests compare it across texts of different lengths
// to check that a walk's cost grows in proportion to its text.
uint64_t qvOMLScanCount();

// Buffer forms of the scanners.
inline uint32_t qvOMLElementEnd(const CQVStrBuf& text, uint32_t start)
{
    return qvOMLElementEnd(text.Str(), text.Length(), start);
}
inline uint32_t qvOMLFirstChild(const CQVStrBuf& text, uint32_t position)
{
    return qvOMLFirstChild(text.Str(), text.Length(), position);
}
inline int qvOMLFindPath(const CQVStrBuf& text, const char* path)
{
    return qvOMLFindPath(text.Str(), text.Length(), path);
}
