// Reads the option text an extension instance is opened with: an OML text
// "(Option){...}" whose values are read by dotted path ("Option.Mode",
// "Option.Audio.Code", "Option.Wnd.Handle").
//
// Rules every module follows: an absent element keeps the key's default;
// numbers are decimal (leading white space, an optional sign, then digits;
// anything else ends the number and no digits read 0); a text value is
// taken only when it is shorter than the key's limit, a longer one is
// ignored and the key stays empty.
//
// Ownership: the object holds its own copy of the text and its own parser,
// both freed by the destructor. Threads: one caller at a time (a module
// reads its options inside OnOpen).
#pragma once
#include <cstdint>

class IQVString;
class IQVOMLParser;

class CQVExtOption {
public:
    CQVExtOption() = default;
    ~CQVExtOption();
    CQVExtOption(const CQVExtOption&) = delete;
    CQVExtOption& operator=(const CQVExtOption&) = delete;

    // Takes a copy of the option text (null reads as "") and makes the
    // parser. 1, or 0 when memory runs out (the open must then fail).
    int Parse(const char* option);

    // True when the element at the path exists.
    bool Has(const char* path);
    // The element's content read as a decimal number, clamped to the 32-bit
    // range; def when the element is absent.
    int32_t Int(const char* path, int32_t def = 0);
    // As Int, without clamping to 32 bits.
    int64_t Number(const char* path, int64_t def = 0);
    // Copies the element's content into out (size bytes, the key's limit)
    // when it is shorter than size; 1 then. 0 with out empty when the
    // element is absent or its text is too long. size 0 copies nothing.
    int Text(const char* path, char* out, uint32_t size);

    // The decimal reading rule on its own: leading white space, an optional
    // '+' or '-', then digits up to the first other byte; no digits give 0.
    // Values beyond the 64-bit range stop at its ends.
    static int64_t ReadNumber(const char* text);
    // ReadNumber clamped to the 32-bit range.
    static int32_t ReadInt(const char* text);

private:
    // The content at the path (owned by the parser until its next call),
    // or null when absent or before a successful Parse.
    const char* Content(const char* path);

    IQVString* m_text = nullptr;
    IQVOMLParser* m_parser = nullptr;
};
