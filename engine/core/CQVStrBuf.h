// Growable NUL-terminated byte buffer: the member type of every text field of
// the engine and the working buffer of the OML parser.
//
// Ownership: the holder owns the buffer; copying makes a new buffer.
// Threads: not thread-safe; the holder's lock covers it.
// Memory: every block comes from qvAlloc (engine/core/qvAlloc.h), so tests can
// make allocations fail. An operation that fails to allocate returns 0 and
// leaves the buffer as it was (Assign excepted: it frees the old text first).
//
// Texts are UTF-8; positions and lengths are byte counts. A maximum length of
// QV_ALL (-1) means "all of the text". Operations whose result is a position
// answer an int, -1 for "none".
#pragma once
#include <cstdint>

constexpr uint32_t QV_ALL = 0xFFFFFFFFu;

class CQVStrBuf {
public:
    CQVStrBuf() = default;
    CQVStrBuf(const CQVStrBuf& other);
    CQVStrBuf(CQVStrBuf&& other) noexcept;
    // Copies at most `maximum` bytes of `text` (null reads as "").
    explicit CQVStrBuf(const char* text, uint32_t maximum = QV_ALL);
    ~CQVStrBuf();

    CQVStrBuf& operator=(const CQVStrBuf& other); // AssignBuf
    CQVStrBuf& operator=(CQVStrBuf&& other) noexcept;
    CQVStrBuf& operator=(const char* text); // Assign(text, QV_ALL)

    // Back to the empty state: data null, length and capacity 0.
    void Free();

    // Makes the capacity hold length + 1 bytes. When it already does, nothing
    // happens; otherwise the new capacity is length + 1 rounded up to a
    // multiple of 32, the old text is copied when `keep` is set (else the
    // buffer then reads as "" with its new block) and the old block is freed.
    // Returns 1, or 0 with the buffer unchanged when allocation fails.
    int Reserve(uint32_t length, int keep);

    // Frees the old block first, then copies min(maximum, strlen(text)) bytes.
    // An empty result allocates nothing. Null text reads as "". Returns 1, or 0
    // when allocation fails (the buffer is then empty).
    int Assign(const char* text, uint32_t maximum = QV_ALL);
    int AssignBuf(const CQVStrBuf& other);

    // Appends at most `maximum` bytes of the text; the capacity grows in
    // multiples of 32 and never shrinks. Returns 1, or 0 with the buffer
    // unchanged when allocation fails.
    int Append(const char* text, uint32_t maximum = QV_ALL);
    int AppendBuf(const CQVStrBuf& other);
    int AppendChar(char character);

    // Exact byte comparison; an empty buffer equals only "" (and null).
    bool Equal(const char* text) const;

    // position < Length(): strncmp of the text at the position with `text`
    // over `count` bytes (negative, 0 or positive); position == Length(): 0
    // when `text` is empty, else -1; beyond: -1.
    int CompareAt(uint32_t position, uint32_t count, const char* text) const;

    // start < Length(): first occurrence at or after start, or -1;
    // start == Length(): Length() when `text` is empty, else -1; beyond: -1.
    int Find(const char* text, uint32_t start) const;
    // First position at or after start whose byte is in `set`; -1 when start
    // is not below Length() or the set is empty.
    int FindOneOf(const char* set, uint32_t start) const;
    // Last position at or before start whose byte is in `set`; a start at or
    // beyond Length() is taken as Length() - 1; -1 for an empty buffer.
    int ReverseFindOneOf(const char* set, uint32_t start) const;

    // Replaces the range [position, position + length) by `count` copies of
    // `character`. A range that does not lie inside the text (its end beyond
    // Length()) changes nothing. An empty range at Length() inserts at the end.
    // Returns 1 (also for a range outside), 0 when allocation fails (buffer
    // unchanged).
    int Insert(uint32_t position, uint32_t length, uint32_t count, char character);
    // Replaces the range by `text` (null reads as ""); same range rule and
    // results as Insert.
    int Replace(uint32_t position, uint32_t length, const char* text);

    // The text from `position`, at most `maximum` bytes; empty when position is
    // not below Length(). The first form reports allocation failure (1/0, the
    // result is then empty); the second gives an empty buffer on failure.
    int Mid(uint32_t position, uint32_t maximum, CQVStrBuf& result) const;
    CQVStrBuf Mid(uint32_t position, uint32_t maximum = QV_ALL) const;

    // The text, never null ("" when empty); valid until the next change.
    const char* Str() const { return m_data ? m_data : ""; }
    uint32_t Length() const { return m_length; }
    uint32_t Capacity() const { return m_capacity; }
    // The block itself (null when empty). A caller that writes into it keeps
    // the NUL inside the capacity and then calls SetLength.
    char* Data() { return m_data; }
    const char* Data() const { return m_data; }
    // The byte at a position; 0 when the position is not inside the text.
    char GetAt(uint32_t position) const { return position < m_length ? m_data[position] : 0; }
    bool Empty() const { return m_length == 0; }
    // Sets the length after the holder wrote bytes into Data(): writes the NUL
    // at `length`. Refused (0) when length + 1 exceeds the capacity.
    int SetLength(uint32_t length);

private:
    // Makes [position, position + length) into a hole of `insert` bytes and
    // returns it; null (buffer unchanged) when allocation fails.
    char* Splice(uint32_t position, uint32_t length, uint32_t insert);

    char* m_data = nullptr;
    uint32_t m_length = 0;
    uint32_t m_capacity = 0;
};

// Concatenation into a new buffer; on allocation failure the result is empty.
CQVStrBuf operator+(const CQVStrBuf& left, const CQVStrBuf& right);
CQVStrBuf operator+(const CQVStrBuf& left, const char* right);
CQVStrBuf operator+(const char* left, const CQVStrBuf& right);
