// Reading HTTP/1.x heads: where a head ends in a buffer, its lines one by
// one, the last line that begins with a given text, and a header field
// split into its name and value. The update checker's download, the local
// HTTP server of the extension module, the engine's relay tunnels and the
// relay server and proxy all read their heads with these.
//
// A head is a run of lines each ending in "\r\n", closed by an empty line.
// Only complete lines are looked at; nothing here reads past the given
// length, and no function needs a NUL after the data. Each caller keeps its
// own limits (how long a head may grow, which lines it takes).
//
// Plain functions on caller buffers: usable on any thread without a lock.
#pragma once
#include <cstdint>

// Lines longer than this are never taken by qvHttpHeadLine.
constexpr uint32_t QV_HTTP_LINE_MAX = 256;

// The length of the head at the start of data (up to and including its
// first empty line, which may be the very first line), or 0 when that
// empty line has not arrived yet.
uint32_t qvHttpHeadEnd(const char* data, uint32_t len);

// The line that starts at *pPos in the first len bytes of data: 1 with the
// line (without its "\r\n") in *ppLine and *pLen, 0 at an empty line, both
// moving *pPos past the line; -1, *pPos unchanged, when no complete line
// is left.
int qvHttpHeadNext(const char* data, uint32_t len, uint32_t* pPos, const char** ppLine,
                   uint32_t* pLen);

// The last line of the head (the first headLen bytes of data, up to its
// empty line) that begins with prefix and is shorter than lineMax bytes, in
// *ppLine (pointing into data) and *pLen. caseless non-zero compares the
// prefix without regard to case (header names). 1 found, 0 none.
int qvHttpHeadFind(const char* data, uint32_t headLen, const char* prefix, int caseless,
                   uint32_t lineMax, const char** ppLine, uint32_t* pLen);

// The same line shorter than QV_HTTP_LINE_MAX, copied without its "\r\n"
// into out as a string; a longer line, or one that does not fit out, is
// passed over. 1 found, 0 none.
int qvHttpHeadLine(const char* data, uint32_t headLen, const char* prefix, int caseless, char* out,
                   uint32_t outSize);

// A header field line "Name: value": the name without the blanks (space,
// tab) around it, the value everything after the first ':'.
struct QVHttpField {
    const char* name;
    uint32_t nameLen;
    const char* value;
    uint32_t valueLen;
};

// Splits a line at its first ':'. 1, or 0 when it has none.
int qvHttpFieldSplit(const char* line, uint32_t len, QVHttpField* pField);

// 1 when the field's name is name, regardless of case.
int qvHttpFieldIs(const QVHttpField* pField, const char* name);
