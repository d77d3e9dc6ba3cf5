/*
 * Passes the engine module's calls straight to the owning instance and returns its result
 * unchanged.
 */
#include "CQVNppModule.h"

#include "CQVNppClass.h"

// The second argument is ignored; the serial tells which module posted.
int CQVNppModule::Post(uint32_t unit, uint32_t)
{
    return m_owner->PostMsg(QV_NPP_WM_MODULE, unit, m_serial);
}

int CQVNppModule::EventReply(const char* object, int32_t error, const char* data, const char* param)
{
    return m_owner->FireReply(object, error, data, param);
}

int CQVNppModule::EventExtRequest(const char* object, uint32_t method, const char* data,
                                  uint32_t handle, const char* peer)
{
    return m_owner->FireExtRequest(object, method, data, handle, peer);
}
