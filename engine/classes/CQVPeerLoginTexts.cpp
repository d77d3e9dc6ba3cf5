// The texts of the Peer class's login (CQVPeerLoginTexts.h).
#include "CQVPeerLoginTexts.h"

#include <cstdlib>
#include <cstring>

namespace {

char* DupText(const char* text)
{
    const size_t len = strlen(text);
    char* copy = static_cast<char*>(malloc(len + 1));
    if (copy)
        memcpy(copy, text, len + 1);
    return copy;
}

// Frees a text that may hold a password, clearing it first.
void FreeSecret(char* text)
{
    if (text) {
        volatile char* p = text;
        while (*p)
            *p++ = 0;
        free(text);
    }
}

} // namespace

int CQVPeerLoginTexts::Set(const char* user, const char* pass, const char* param)
{
    char* u = DupText(user);
    char* p = DupText(pass);
    char* a = DupText(param);
    if (!u || !p || !a) {
        free(u);
        FreeSecret(p);
        free(a);
        return 0;
    }
    Clear();
    m_pUser = u;
    m_pPass = p;
    m_pParam = a;
    return 1;
}

void CQVPeerLoginTexts::Clear()
{
    free(m_pUser);
    FreeSecret(m_pPass);
    free(m_pParam);
    m_pUser = m_pPass = m_pParam = nullptr;
}
