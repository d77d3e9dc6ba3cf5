// Request reading and event text building for the object classes. A request
// in text mode is an OML text of elements "(Key){value}"; an event or reply
// in text mode is built the same way, each value escaped so that a name or
// text from a peer or the page cannot add elements of its own.
//
// Threads: none of these lock; each object belongs to one class, used on
// the node's dispatch thread.
#pragma once
#include <cstdint>

#include "CQVStrBuf.h"

class IQVOMLParser;
class IQVString;

// Reads one request: the keys of its text, or its fixed binary record. Every
// class reads its requests with it.
class CQVReqText {
public:
    CQVReqText() = default;
    ~CQVReqText();
    CQVReqText(const CQVReqText&) = delete;
    CQVReqText& operator=(const CQVReqText&) = delete;

    // Takes the request text (null reads as ""). 1, or 0 when memory runs out.
    int Set(const char* text);
    // Opens a request: with size 0 and data given, the text is taken for
    // the keys (*isText true); otherwise the data must be a record of
    // exactly recordSize bytes, copied to `record` (*isText false). QV_OK,
    // QV_ERR_PARAM for a missing buffer or another size, QV_ERR_SYSTEM when
    // memory runs out.
    int Open(const void* data, uint32_t size, void* record, uint32_t recordSize, bool* isText);
    // The decoded content of the top-level element `key` (a path such as
    // "Option.Mode" reaches deeper), valid until the next call; null when
    // the key is missing or the text is malformed.
    const char* Get(const char* key);
    // A decimal value: 1 with *value set, 0 when the key is missing or its
    // content is not a decimal number of at most 32 bits.
    // The content of the element `key` as it stands in the text (child
    // elements kept, nothing decoded), valid until the next call; null when
    // the key is missing or the element is malformed.
    const char* GetRaw(const char* key);
    int GetUInt(const char* key, uint32_t* value);
    int GetInt(const char* key, int32_t* value);
    // A decimal value of at most 32 bits, or "-1" for all ones: 1 with
    // *value set, else 0 (the text form and the key's content).
    static int ToUIntOrAll(const char* text, uint32_t* value);
    int GetUIntOrAll(const char* key, uint32_t* value);

    // The child elements of `list` (a key ending in '.', such as
    // "ValList."): ChildCount counts them and stops once it passes `most`;
    // ChildAt takes child i (1, or 0 when there is none), whose element name
    // and decoded content ChildName and ChildContent give (null when
    // malformed), each valid until the next call. Both scan a list once:
    // ChildAt for i = 0, 1, 2, ... goes on from the child before.
    uint32_t ChildCount(const char* list, uint32_t most);
    int ChildAt(const char* list, uint32_t i);
    const char* ChildName();
    const char* ChildContent();

private:
    IQVOMLParser* m_parser = nullptr;
    IQVString* m_text = nullptr;
    IQVString* m_raw = nullptr;
    IQVString* m_child = nullptr;
    // Where ChildAt stopped: the list, the index of the next child and the
    // position where that child begins.
    struct Walk {
        CQVStrBuf list;
        uint32_t index = 0;
        uint32_t pos = 0;
        bool valid = false;
    } m_walk;
};

// Builds "(Key){value}(Key2){value2}..." with escaped values.
class CQVEventText {
public:
    // Each answers 1, or 0 when memory runs out (the text is then cleared).
    int Add(const char* key, const char* value);
    int AddUInt(const char* key, uint32_t value);
    int AddInt(const char* key, int32_t value);
    // Appends an element whose content is already OML (nested elements).
    int AddRaw(const char* key, const char* oml);
    const char* Str() const { return m_text.Str(); }
    uint32_t Length() const { return m_text.Length(); }
    void Clear() { m_text.Free(); }

private:
    int Fail();
    CQVStrBuf m_text;
};
