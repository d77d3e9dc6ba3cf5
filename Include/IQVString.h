// Abstract text object passed across interfaces (OML texts in and out of the
// parser, texts between the module and the host). The operations keep this
// fixed order.
//
// Ownership: a string returned by an operation (parser results, Mid,
// qvStringNew) belongs to the receiver, who frees it with Delete. Nothing in
// the engine frees a string it was given as an argument.
// Threads: not thread-safe; one owner at a time.
// Positions and lengths are byte counts; a maximum length of 0xFFFFFFFF
// (QV_ALL) means "all". Position results are -1 when there is none.
#pragma once
#include <cstdint>

class IQVString {
public:
    // 0: the byte at the position; 0 when the position is not inside the text.
    virtual char GetAt(uint32_t position) const = 0;
    // 1: the text ("" when empty), valid until the next change of the object.
    virtual const char* Str() const = 0;
    // 2: length in bytes.
    virtual uint32_t Length() const = 0;
    // 3: 1; 0 when memory runs out. Null text reads as "".
    virtual int Set(const char* text) = 0;
    // 4: as Set, keeping at most `maximum` bytes.
    virtual int SetN(const char* text, uint32_t maximum) = 0;
    // 5: 1; 0 when memory runs out (the text is then unchanged).
    virtual int Append(const char* text) = 0;
    // 6: replaces [position, position + length) by the text. 1, also when the
    // range is outside the text (which leaves it unchanged); 0 when memory
    // runs out.
    virtual int Replace(uint32_t position, uint32_t length, const char* text) = 0;
    // 7: first occurrence of the character at or after start, -1 when none.
    virtual int FindChar(char character, uint32_t start) const = 0;
    // 8: first occurrence of the text at or after start, -1 when none (an empty
    // text at start == Length() answers Length()).
    virtual int Find(const char* text, uint32_t start) const = 0;
    // 9: as FindOneOf with a one-character set.
    virtual int FindOneOfChar(char character, uint32_t start) const = 0;
    // 10: first position at or after start whose byte is in the set, -1 when
    // none or when the set is empty.
    virtual int FindOneOf(const char* set, uint32_t start) const = 0;
    // 11: as ReverseFindOneOf with a one-character set.
    virtual int ReverseFindOneOfChar(char character, uint32_t start) const = 0;
    // 12: last position at or before start whose byte is in the set (a start
    // at or beyond Length() is taken as Length() - 1), -1 when none.
    virtual int ReverseFindOneOf(const char* set, uint32_t start) const = 0;
    // 13: a new string with at most `maximum` bytes from the position (empty
    // when the position is not below Length()), or null when memory runs out.
    virtual IQVString* Mid(uint32_t position, uint32_t maximum) const = 0;
    // 14: position < Length(): strncmp of the text at the position with `text`
    // over `count` bytes; position == Length(): 0 when `text` is empty, else
    // -1; beyond: -1.
    virtual int Compare(uint32_t position, uint32_t count, const char* text) const = 0;
    // 15: destroys the object.
    virtual void Delete() = 0;
    // 16
    virtual ~IQVString() = default;
};

// A new string holding a copy of the text (null gives ""), or null when
// memory runs out. The caller frees it with Delete.
IQVString* qvStringNew(const char* text);
