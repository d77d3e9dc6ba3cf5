/*
 * Ends the collecting of notes and turns them into debug or log lines. Put fills the notes while
 * packets are handled, the outermost End copies them out and resets the count, and Write formats
 * them from that copy.
 */
#include "CQVSockNotes.h"

#include "CQVLog.h"
#include "qvDebug.h"

namespace {

// The texts are the system's own; the values are passed in their order, the
// unused ones trail (printf ignores them).
template <class... A>
void Out(const QVSockNote& n, A... args)
{
    if (n.level < 0)
        qvDebugOut(n.fmt, args...);
    else
        qvLog(static_cast<uint32_t>(n.level), n.fmt, args...);
}

} // namespace

uint32_t CQVSockNotes::End(QVSockNote* out)
{
    // An End without a Begin answers 0 and leaves the depth at 0 instead of wrapping.
    if (m_uDepth == 0 || --m_uDepth != 0)
        return 0;
    const uint32_t n = m_uCount;
    for (uint32_t i = 0; i < n; ++i)
        out[i] = m_notes[i];
    m_uCount = 0;
    return n;
}

void CQVSockNotes::Write(const QVSockNote* notes, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        const QVSockNote& n = notes[i];
        const uint32_t* v = n.v;
        const char* s = n.name;
        // The name takes the place of the value at its position: uStrAt 2 passes v[0], the name,
        // then v[2] onwards.
        switch (n.uStrAt) {
        case 1:
            Out(n, s, v[1], v[2], v[3], v[4], v[5]);
            break;
        case 2:
            Out(n, v[0], s, v[2], v[3], v[4], v[5]);
            break;
        case 3:
            Out(n, v[0], v[1], s, v[3], v[4], v[5]);
            break;
        case 4:
            Out(n, v[0], v[1], v[2], s, v[4], v[5]);
            break;
        case 5:
            Out(n, v[0], v[1], v[2], v[3], s, v[5]);
            break;
        case 6:
            Out(n, v[0], v[1], v[2], v[3], v[4], s);
            break;
        default:
            Out(n, v[0], v[1], v[2], v[3], v[4], v[5]);
            break;
        }
    }
}
