/*
 * Passes the checker's notices to the host, dropping the second text.
 */
#include "CQVHostUpdate.h"

#include "CQVHostModule.h"

void CQVHostUpdate::Notify(uint32_t step, uint32_t flag, const char* text1, const char*)
{
    m_host.PostUpdate(step, flag, text1);
}
