// What the two browser hosts (the control and the plug-in) share of the
// page's Control option text and of the screen-capture command.
//
// The Control text: items "key=value" separated by ';', read with
// qvOptionGet ('=' between key and value), integers as C's atoi reads them.
// Each host applies its keys in its own order; the steps they share are
// here: Debug and Sandbox, the log, the resolver.
//
// The Sandbox key may only choose a folder inside the default sandbox root
// (qvSandboxSetRoot refuses any other; an empty value goes back to the
// default root): a page cannot move the engine's files elsewhere.
//
// Threads: the host's thread (the log and the sandbox lock for themselves).
#pragma once
#include <cstdint>
#include <string>

#include "CQVStrBuf.h"
#include "IQVOMLParser.h"
#include "IQVString.h"

// A string object of the engine (qvStringNew of a text), freed with its
// holder; s is null when memory ran out.
struct QVHostString {
    explicit QVHostString(const char* text) : s(qvStringNew(text ? text : "")) { }
    ~QVHostString()
    {
        if (s)
            s->Delete();
    }
    QVHostString(const QVHostString&) = delete;
    QVHostString& operator=(const QVHostString&) = delete;
    IQVString* const s;
};

// The integer of a key: true when the key is present (value then as atoi
// reads it, 0 for no digits).
bool qvHostOptionInt(const char* text, const char* key, uint32_t* value);
// The value of a key that is present and not empty.
bool qvHostOptionText(const char* text, const char* key, CQVStrBuf& value);

// Debug (qvDebugSet, and the echo of the lines to standard error,
// qvHostDebug.h) and Sandbox (qvSandboxSetRoot), each when present.
void qvHostApplyDebugSandbox(const char* text);
// Opens the log (qvLogOpen) in the sandbox sub-folder `folder`, made when
// missing. A folder the sandbox refuses (a link out of it) or cannot make
// does not stop the host: the log goes to the engine's folder "Log" when
// that one can be had, else nowhere, and the host says so once per process
// in that log, else once on standard error. 0 only when the log refuses the
// arguments (a prefix that is not one safe name) or memory runs out.
int qvHostOpenLog(uint32_t mask, const char* folder, const char* prefix, uint32_t maxSize,
                  uint32_t maxCount);
// Reopens the log in the sandbox sub-folder `folder` (qvHostOpenLog)
// with the levels LogLevel0 to LogLevel3 (a level not switched on is off),
// LogName (defaultName when absent or empty), LogFileSize and LogFileNum
// (0: the log's defaults). 1, or 0 when the log refuses them.
int qvHostApplyLog(const char* text, const char* folder, const char* defaultName);
// DnsRandom, then DnsUseIPv4 and DnsUseIPv6, each only when present and not
// empty: IPv4 on gives 2 (both) when IPv6 is on too, else 0 (IPv4 only);
// IPv6 alone gives 1; neither on leaves the resolver's family as it is.
void qvHostApplyDns(const char* text);

// The screen-capture command's parameters (an OML text read with the host's
// parser): Full must be present (its value is not used) and Path present
// and shorter than 256 bytes. True with the path.
bool qvHostCapScreenPath(IQVOMLParser* parser, const char* param, CQVStrBuf& path);
// The capture report's data "(Path){%s}" with the path escaped, cut to
// 511 bytes on a character boundary (the hosts' 512-byte buffer). False
// when memory runs out.
bool qvHostCaptureReport(IQVOMLParser* parser, const char* path, CQVStrBuf& text);
// The longest prefix of text of at most max bytes that does not end inside
// a UTF-8 character.
uint32_t qvHostUtf8Cut(const char* text, uint32_t max);
// The longest prefix of a UTF-8 text that a buffer of `units` UTF-16 units
// holds with its terminator (a character beyond U+FFFF takes two units),
// never ending inside a character; "" for units 0.
std::string qvHostCutToUnits(const std::string& text, uint32_t units);
