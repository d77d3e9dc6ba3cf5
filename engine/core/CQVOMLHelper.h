// Script-side wrapper behind the hosts' oml* script methods: one operation
// per script method, UTF-8 texts in and out.
//
// Ownership: each host script object holds one helper. The helper owns one
// parser, made on first use by Init and released by Release (or the
// destructor). Each operation answers a text that belongs to the helper and
// stays valid until its next operation; it is never null, and any failure
// (a text that is not found, a malformed element, a null argument, memory)
// gives "".
// Threads: one thread at a time (the host's script thread).
// Counts and positions come from the script as numbers; they are unsigned
// here, so a script's -1 reads as "as many as there are".
#pragma once
#include <cstdint>

#include "CQVStrBuf.h"
#include "IQVOMLParser.h"

class CQVOMLHelper {
public:
    CQVOMLHelper() = default;
    CQVOMLHelper(const CQVOMLHelper&) = delete;
    CQVOMLHelper& operator=(const CQVOMLHelper&) = delete;
    ~CQVOMLHelper();

    // Makes the parser when there is none yet. 1, 0 when memory runs out.
    int Init();
    // Frees the parser and the last result.
    void Release();

    const char* omlEncode(const char* text);
    const char* omlDecode(const char* text);
    const char* omlNewEle(const char* name, const char* cls, const char* content);
    // GetEle's text, "" when there is none.
    const char* omlGetEle(const char* text, const char* path, uint32_t count, uint32_t position);
    // GetName's, GetClass's and GetContent's results, "" when not found.
    const char* omlGetName(const char* text, const char* path);
    const char* omlGetClass(const char* text, const char* path);
    const char* omlGetContent(const char* text, const char* path);
    // The changed text; "" when the change failed.
    const char* omlSetName(const char* text, const char* path, const char* name);
    const char* omlSetClass(const char* text, const char* path, const char* cls);
    const char* omlSetContent(const char* text, const char* path, const char* content);
    // The text after the insertion, unchanged when nothing was inserted.
    const char* omlInsertEle(const char* text, const char* path, uint32_t position,
                             const char* name, const char* cls, const char* content);
    // The text after the deletion.
    const char* omlDeleteEle(const char* text, const char* path, uint32_t count, uint32_t position);

private:
    // Clears the result, makes sure of the parser, wraps `text` in a new
    // string, runs `use` on it and frees the string.
    template <typename Use>
    void WithString(const char* text, Use use);
    // Takes a copy of `text` as the result (null or a failed copy give "").
    void Keep(const char* text);
    // Takes a returned string as the result and frees it.
    void KeepString(IQVString* string);

    IQVOMLParser* m_parser = nullptr;
    CQVStrBuf m_result;
};
