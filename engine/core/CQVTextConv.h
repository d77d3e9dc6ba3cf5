// One text held in UTF-8, "ANSI" or UTF-16, converted to the other forms on
// demand: the short-lived object at every boundary that wants a text in
// another form (file paths, the script side).
//
// Forms: 1 UTF-8, 2 ANSI, 3 UTF-16 (char16_t). On Linux the system's
// multi-byte code page is UTF-8, so ANSI is UTF-8 text; it is still made by
// way of UTF-16, as every converted form is, so an ANSI result is always
// valid UTF-8.
//
// Ownership: with copy set, Set keeps a private copy; otherwise it keeps the
// caller's pointer, which must stay valid until Free, the next Set or the
// destructor. Converted forms belong to the object and live until then; Get
// returns the same pointer for a form on every later call (each form is
// converted at most once). Memory comes from qvAlloc.
// Threads: not thread-safe; one owner at a time.
#pragma once
#include <cstdint>

class CQVTextConv {
public:
    enum Form {
        kUtf8 = 1,
        kAnsi = 2,
        kUtf16 = 3
    };

    CQVTextConv() = default;
    // Set(text, form, copy) when a text and a form are given.
    CQVTextConv(const void* text, int form, int copy = 0);
    CQVTextConv(const CQVTextConv&) = delete;
    CQVTextConv& operator=(const CQVTextConv&) = delete;
    ~CQVTextConv();

    // Frees whatever was held and takes the text (NUL-terminated, in `form`)
    // as the source. Returns 1; 0 when the form is not 1..3 or the text is
    // null (nothing changes then), or when copy is set and memory runs out
    // (the object is then empty).
    int Set(const void* text, int form, int copy = 0);

    // The text in that form, converted once and kept. Conversion failure,
    // memory failure, an empty object or an unknown form give an empty text
    // that reads as "" in either width; never null.
    const void* Get(int form);
    const char* Utf8() { return static_cast<const char*>(Get(kUtf8)); }
    const char* Ansi() { return static_cast<const char*>(Get(kAnsi)); }
    const char16_t* Utf16() { return static_cast<const char16_t*>(Get(kUtf16)); }

    // Frees the source when owned and every converted form; back to empty.
    void Free();

private:
    const void*& Slot(int form);
    bool MakeUtf16();
    bool MakeNarrow(int form);

    int m_owned = 0;        // 1 when the source is a private copy
    int m_source = 0;       // form of the source, 0 when empty
    uint32_t m_present = 0; // bit (1 << form) for each form held
    const void* m_utf16 = nullptr;
    const void* m_ansi = nullptr;
    const void* m_utf8 = nullptr;
};
