// Reads and edits OML texts held in IQVString objects. The operations keep
// this fixed order.
//
// Paths name nested elements from the top level down, joined by '.'
// ("Option.Wnd.Handle"); a path that starts with a line feed uses its second
// byte as the separator ("\n/x/a.b"). An empty segment takes the element at
// the current position without comparing its name; a path ending with the
// separator names the first child; the empty path names position 0.
//
// Ownership: texts and paths are the caller's and stay so; the editing
// operations change the given text in place. A string returned by NewEle or
// GetEle belongs to the caller (free it with Delete). A text returned by
// GetName, GetClass or GetContent belongs to the parser and stays valid
// until the next call of the same operation on this parser or its Delete.
// Threads: a parser is used by one thread at a time; every engine component
// holds its own.
// Every operation answers its failure value when a required pointer
// argument is null, and never changes a text it fails on.
#pragma once
#include <cstdint>

#include "IQVString.h"

class IQVOMLParser {
public:
    // 0: escapes & ( ) [ ] { } in the whole text. 1, 0 when memory runs out.
    virtual int Encode(IQVString* text) = 0;
    // 1: decodes the whole text. 1, 0 when memory runs out.
    virtual int Decode(IQVString* text) = 0;
    // 2: rebuilds the element as "(" name ")[" class "]{" content "}" with the
    // escaped new name, its class and its plain content (child elements are
    // dropped). 1; 0 when the path is not found, the element is malformed or
    // memory runs out.
    virtual int SetName(IQVString* text, const char* path, const char* name) = 0;
    // 3: as SetName, replacing the class.
    virtual int SetClass(IQVString* text, const char* path, const char* cls) = 0;
    // 4: as SetName, replacing the content with the escaped text.
    virtual int SetConntent(IQVString* text, const char* path, const char* content) = 0;
    // 5: a new string "(" name ")[" class "]{" content "}" with the three parts
    // escaped; null on failure.
    virtual IQVString* NewEle(const char* name, const char* cls, const char* content) = 0;
    // 6: a new string with up to `count` consecutive elements, starting
    // `position` elements after the element the path names; null when the path
    // is not found, count is 0 or no element is there.
    virtual IQVString* GetEle(IQVString* text, const char* path, uint32_t count,
                              uint32_t position) = 0;
    // 7: inserts a new element with the escaped parts `position` elements after
    // the element the path names (a position past the end of the list appends).
    // When the path is not found but ends with its separator and the rest names
    // an element, that element is rebuilt with the new element as its only
    // content. 1 when inserted, else 0.
    virtual int InsertEle(IQVString* text, const char* path, uint32_t position, const char* name,
                          const char* cls, const char* content) = 0;
    // 8: removes up to `count` consecutive elements starting `position`
    // elements after the element the path names; nothing when count is 0, the
    // path is not found or no element is there.
    virtual void DeleteEle(IQVString* text, const char* path, uint32_t count,
                           uint32_t position) = 0;
    // 9: the decoded name, "" when it has none; null when the path is not
    // found, the element is malformed or memory runs out.
    virtual const char* GetName(IQVString* text, const char* path) = 0;
    // 10: the decoded class, "" when absent; null as GetName.
    virtual const char* GetClass(IQVString* text, const char* path) = 0;
    // 11: the decoded plain content; "" when absent or when the content holds
    // elements; null as GetName.
    virtual const char* GetContent(IQVString* text, const char* path) = 0;
    // 12: destroys the parser.
    virtual void Delete() = 0;
    // 13
    virtual ~IQVOMLParser() = default;
};

// A new parser, or null when memory runs out. Free it with Delete.
IQVOMLParser* qvOMLNew();
