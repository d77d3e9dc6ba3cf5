// Debug and log lines of the packet path, written after the socket lock.
//
// A received packet is handled under the socket lock. The lines it causes
// (duplicates, cookie mismatches, unknown types, short packets, ...) are
// collected there as notes, with their values, and the receiving thread
// formats and writes them after it released the lock, so that other threads
// never wait on the lock for a text to be formatted.
//
// A note keeps the text's format (a string literal) and up to six integer
// values; a text that names the peer gets a copy of the name. Use
// QV_SOCK_NOTE / QV_SOCK_LOG: they also have the compiler check the format
// against the values, as qvDebugOut and qvLog do.
//
// Threads: Begin, End and Add are called under the socket lock (or, with no
// collector, by a caller that writes at once); Write needs no lock.
#pragma once
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "qvSockPacket.h"

struct QVSockNote {
    const char* fmt; // a string literal
    int level;       // -1 a debug line, else the log level
    uint32_t uStrAt; // 1-based position of the name among the values, 0 none
    uint32_t v[6];
    char name[QV_SOCK_NAME_SIZE];
};

class CQVSockNotes {
public:
    static constexpr uint32_t kMax = 8; // notes of one packet; more are dropped

    // Starts collecting. Nested Begin/End pairs collect into the outer one.
    void Begin() { ++m_uDepth; }
    // Ends collecting: the outermost End moves the notes into out (kMax
    // entries) and answers their count; an inner one answers 0.
    uint32_t End(QVSockNote* out);

    // Collects one line, or writes it at once when notes is null or not
    // collecting. Values are integers; at most one is a name (const char*).
    template <class... A>
    static void Put(CQVSockNotes* notes, int level, const char* fmt, A... args)
    {
        static_assert(sizeof...(A) <= 6, "at most six values");
        QVSockNote n{};
        n.fmt = fmt;
        n.level = level;
        uint32_t i = 0;
        (Store(n, i++, args), ...);
        if (notes == nullptr || notes->m_uDepth == 0)
            Write(&n, 1);
        else if (notes->m_uCount < kMax)
            notes->m_notes[notes->m_uCount++] = n;
    }

    static void Write(const QVSockNote* notes, uint32_t count);

private:
    static void Store(QVSockNote& n, uint32_t i, const char* name)
    {
        n.uStrAt = i + 1;
        const size_t len = name != nullptr ? strnlen(name, QV_SOCK_NAME_SIZE - 1) : 0;
        if (len != 0)
            memcpy(n.name, name, len);
        n.name[len] = 0;
    }
    template <class U>
    static void Store(QVSockNote& n, uint32_t i, U value)
    {
        if constexpr (std::is_convertible_v<U, const char*>) {
            Store(n, i, static_cast<const char*>(value));
        } else {
            static_assert(std::is_integral_v<U>, "values are integers or the name");
            n.v[i] = static_cast<uint32_t>(value);
        }
    }

    uint32_t m_uDepth = 0;
    uint32_t m_uCount = 0;
    QVSockNote m_notes[kMax];
};

// A debug line (qvDebugOut) or a log line (qvLog at a level) of the packet
// path through the collector p (may be null). The dead call lets the
// compiler check the format; it is never run.
#define QV_SOCK_NOTE(p, ...)                                                                       \
    do {                                                                                           \
        if (false)                                                                                 \
            qvDebugOut(__VA_ARGS__);                                                               \
        CQVSockNotes::Put(p, -1, __VA_ARGS__);                                                     \
    } while (0)
#define QV_SOCK_LOG(p, level, ...)                                                                 \
    do {                                                                                           \
        if (false)                                                                                 \
            qvLog(level, __VA_ARGS__);                                                             \
        CQVSockNotes::Put(p, level, __VA_ARGS__);                                                  \
    } while (0)
