/*
 * Passes engine reports on to the control: Post only queues a handle index, and the control
 * receives the fields through the Event calls.
 */
#include "CQVATXModule.h"

#include "CQVATXCtrl.h"

IQVNode* (*CQVATXModule::s_newNode)() = nullptr;

CQVATXModule::~CQVATXModule()
{
    // Cleaned here because virtual calls made during the base destructor no longer reach this
    // class's overrides.
    Clean();
}

int CQVATXModule::Post(uint32_t unit, uint32_t)
{
    if (!qvOsGuiIsWindow(m_wnd))
        return 0;
    return qvOsGuiPost(m_wnd, QV_WM_MODULE, unit, 0);
}

int CQVATXModule::EventReply(const char* object, int32_t error, const char* data, const char* param)
{
    m_ctrl.FireReply(object, error, data, param);
    return 0;
}

int CQVATXModule::EventExtRequest(const char* object, uint32_t method, const char* data,
                                  uint32_t handle, const char* peer)
{
    return m_ctrl.FireExtRequest(object, method, data, handle, peer);
}

IQVNode* CQVATXModule::NewNode()
{
    return s_newNode ? s_newNode() : CQVModule::NewNode();
}
