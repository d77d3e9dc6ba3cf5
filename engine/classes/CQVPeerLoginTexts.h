// The texts of the Peer class's login to the server: the user, the
// password and the login's Param, as the script's login request gave them.
// They are kept for the relogins; the password is cleared before its
// memory is freed, and is never logged.
//
// Owns: the three copies. It knows nothing of the Peer class.
//
// Threads and locks: a part of the Peer class, called only by it, so on
// the node's dispatch thread (or a host thread inside an IQVNode call)
// with the node lock held. No lock of its own.
#pragma once

class CQVPeerLoginTexts {
public:
    CQVPeerLoginTexts() = default;
    ~CQVPeerLoginTexts() { Clear(); }
    CQVPeerLoginTexts(const CQVPeerLoginTexts&) = delete;
    CQVPeerLoginTexts& operator=(const CQVPeerLoginTexts&) = delete;

    // Copies the three texts in place of the kept ones; 1, or 0 when
    // memory runs out (the kept ones stay).
    int Set(const char* user, const char* pass, const char* param);
    // Frees the texts (the password cleared first).
    void Clear();

    // The kept texts, null while none are kept.
    const char* User() const { return m_pUser; }
    const char* Pass() const { return m_pPass; }
    const char* Param() const { return m_pParam; }

private:
    char* m_pUser = nullptr;
    char* m_pPass = nullptr;
    char* m_pParam = nullptr;
};
