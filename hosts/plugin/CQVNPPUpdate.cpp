/*
 * Hands the checker's notices to the owning instance, dropping the second text.
 */
#include "CQVNPPUpdate.h"

#include "CQVNppClass.h"

void CQVNPPUpdate::Notify(uint32_t step, uint32_t flag, const char* text1, const char*)
{
    m_owner->UpdateNotice(step, flag, text1);
}
