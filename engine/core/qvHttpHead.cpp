/*
 * Walks CRLF-ended lines in a caller's buffer and hands out pointers into it. One line stepper
 * drives both the search for the head's end and the search for a prefix, and only the string form
 * copies a line out. Field splitting works on a single line already found, and its result stays
 * valid only as long as that line's buffer.
 */
#include "qvHttpHead.h"

#include <cstring>
#include <strings.h>

namespace {

bool Blank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

int qvHttpHeadNext(const char* data, uint32_t len, uint32_t* pPos, const char** ppLine,
                   uint32_t* pLen)
{
    if (data == nullptr || pPos == nullptr)
        return -1;
    const uint32_t uStart = *pPos;
    // Testing i + 1 keeps the two-byte comparison inside the data; a '\r' that is the last byte
    // received leaves the line incomplete.
    for (uint32_t i = uStart; i + 1 < len; ++i) {
        if (data[i] != '\r' || data[i + 1] != '\n')
            continue;
        *pPos = i + 2;
        if (ppLine != nullptr)
            *ppLine = data + uStart;
        if (pLen != nullptr)
            *pLen = i - uStart;
        return i == uStart ? 0 : 1;
    }
    return -1;
}

uint32_t qvHttpHeadEnd(const char* data, uint32_t len)
{
    uint32_t uPos = 0;
    int r;
    while ((r = qvHttpHeadNext(data, len, &uPos, nullptr, nullptr)) > 0) { }
    // The loop also ends on -1, when uPos stands after the last complete line; that position must
    // not pass for a head length.
    return r == 0 ? uPos : 0;
}

int qvHttpHeadFind(const char* data, uint32_t headLen, const char* prefix, int caseless,
                   uint32_t lineMax, const char** ppLine, uint32_t* pLen)
{
    if (data == nullptr || prefix == nullptr || ppLine == nullptr || pLen == nullptr)
        return 0;
    const size_t uPrefix = strlen(prefix);
    int found = 0;
    uint32_t uPos = 0;
    const char* pLine = nullptr;
    uint32_t uLen = 0;
    while (qvHttpHeadNext(data, headLen, &uPos, &pLine, &uLen) > 0) {
        const bool bMatch = uLen >= uPrefix &&
            (caseless ? strncasecmp(pLine, prefix, uPrefix) == 0
                      : strncmp(pLine, prefix, uPrefix) == 0);
        // The walk goes on after a match, so a later one replaces it; an overlong match leaves the
        // earlier one standing.
        if (bMatch && uLen < lineMax) {
            *ppLine = pLine;
            *pLen = uLen;
            found = 1;
        }
    }
    return found;
}

int qvHttpHeadLine(const char* data, uint32_t headLen, const char* prefix, int caseless, char* out,
                   uint32_t outSize)
{
    if (out == nullptr || outSize == 0)
        return 0;
    const char* pLine = nullptr;
    uint32_t uLen = 0;
    // The search takes lines strictly shorter than this, which leaves room for the NUL: a 16-byte
    // out gets at most 15 characters.
    const uint32_t uMax = outSize < QV_HTTP_LINE_MAX ? outSize : QV_HTTP_LINE_MAX;
    if (!qvHttpHeadFind(data, headLen, prefix, caseless, uMax, &pLine, &uLen))
        return 0;
    memcpy(out, pLine, uLen);
    out[uLen] = 0;
    return 1;
}

int qvHttpFieldSplit(const char* line, uint32_t len, QVHttpField* pField)
{
    if (line == nullptr || pField == nullptr)
        return 0;
    const char* colon = static_cast<const char*>(memchr(line, ':', len));
    if (colon == nullptr)
        return 0;
    const char* name = line;
    uint32_t nameLen = static_cast<uint32_t>(colon - line);
    while (nameLen > 0 && Blank(*name)) {
        ++name;
        --nameLen;
    }
    while (nameLen > 0 && Blank(name[nameLen - 1]))
        --nameLen;
    pField->name = name;
    pField->nameLen = nameLen;
    pField->value = colon + 1;
    // For "Host: a" the colon is at 4, so the value has 7 - 4 - 1 = 2 bytes, its leading blank
    // included.
    pField->valueLen = len - static_cast<uint32_t>(colon - line) - 1;
    return 1;
}

int qvHttpFieldIs(const QVHttpField* pField, const char* name)
{
    // Equal lengths are required first, so "Hos" does not match a field named "Host".
    return pField != nullptr && name != nullptr && strlen(name) == pField->nameLen &&
            strncasecmp(pField->name, name, pField->nameLen) == 0
        ? 1
        : 0;
}
