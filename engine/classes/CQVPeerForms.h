// The Peer class's request forms: the fields of requests 2 (parameter
// item and value), 32 and 43 (login and agent login), 44 (agent logout)
// and 45 (agent message), read from their text form ("(Key){value}") or
// their fixed binary form, each field checked for its terminator and its
// room. The part owns the request reader the text forms go through and
// knows nothing of the class; the class checks who may send a request
// and acts on the fields.
//
// Threads and locks: no lock of its own; every call comes from the class's
// threads with the node lock held (CQVClassPeer.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "CQVClassText.h"
#include "CQVPeerEntry.h"

// Fixed form of requests 32 and 43.
struct QVPeerLoginForm {
    char user[128];
    char pass[128];
    char param[256];
};

class CQVPeerForms {
public:
    static constexpr uint32_t kValueSize = 256; // request 2's value, NUL included

    CQVPeerForms() = default;
    CQVPeerForms(const CQVPeerForms&) = delete;
    CQVPeerForms& operator=(const CQVPeerForms&) = delete;

    // User, Pass and Param of requests 32 and 43 (QV_OK, or the request's
    // error); the password does not stay in the reader's text.
    int Login(const void* data, uint32_t size, QVPeerLoginForm* out);
    // User of request 44 (QV_PEER_NAME bytes): QV_OK or the error.
    int AgentLogout(const void* data, uint32_t size, char* user);
    // Peer (QV_PEER_NAME bytes) and Data of request 45. Fixed form: the
    // 128-byte Peer field, then the Data text and its NUL (at least 129
    // bytes, the last one NUL). *text lies in the request or in the
    // reader's text, valid until the next read.
    int AgentMessage(const void* data, uint32_t size, char* peerName, const char** text);
    // Item and Value (kValueSize bytes) of request 2: QV_OK or the error.
    int Param(const void* data, uint32_t size, uint32_t* item, char* value);

    // Zeroes memory that held a password (not optimised away).
    static void Wipe(void* data, size_t size);

private:
    CQVReqText m_req;
};
