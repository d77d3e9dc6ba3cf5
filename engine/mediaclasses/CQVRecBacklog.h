// The record backlog of a media class: ReqRecord requests that name a peer
// whose module instance is not open yet. The class starts a waiting
// recording when the peer's instance opens, and answers the waiting
// requests of an object that closes. Every object of the class shares one
// backlog; a request is known by its object and the peer's name.
#pragma once
#include <cstdint>

#include "CQVList.h"

// A ReqRecord of a peer whose instance is not open yet.
struct QVRecWait {
    QVListLink link;
    uint32_t object = 0;
    uint32_t handle = 0;   // the request's
    uint32_t hasOther = 0; // the request's flag of the other medium (HasVideo, HasAudio)
    char peer[128] = {};
    char path[256] = {};
};

class CQVRecBacklog {
public:
    CQVRecBacklog() = default;
    ~CQVRecBacklog();
    CQVRecBacklog(const CQVRecBacklog&) = delete;
    CQVRecBacklog& operator=(const CQVRecBacklog&) = delete;

    // The object's waiting request for `peer`, or null.
    QVRecWait* Find(uint32_t object, const char* peer);
    // The object's first waiting request, or null.
    QVRecWait* FindObject(uint32_t object);
    // Puts a request at the end (peer and path NUL-terminated inside their
    // widths); null when memory runs out.
    QVRecWait* Add(uint32_t object, uint32_t handle, uint32_t hasOther, const char* peer,
                   const char* path);
    // Takes a request out and frees it.
    void Free(QVRecWait* w);
    // Frees every request (the class cleans up).
    void Clear();
    uint32_t Count() const { return qvListCount(&m_list); }

private:
    CQVList m_list; // QVRecWait of every object
};
