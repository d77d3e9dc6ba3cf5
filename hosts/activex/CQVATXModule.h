// The control's engine module. Post turns a report the engine queued into
// window message 0x0C00 (wParam = handle unit index) on the control's
// window; the control's window procedure hands it back to OnMessage on the
// control's thread, which calls EventReply or EventExtRequest, and the
// control invokes the page's OnReply or OnExtRequest.
//
// Threads: Post on any engine thread (it only asks whether the window
// exists and posts to it); everything else on the control's thread. The
// window is fixed at construction: the control stops the module before its
// window goes.
#pragma once
#include <cstdint>

#include "CQVModule.h"
#include "qvOsGui.h"

class CQVATXCtrl;

class CQVATXModule final : public CQVModule {
public:
    CQVATXModule(CQVATXCtrl& ctrl, QVOsWnd wnd) : m_ctrl(ctrl), m_wnd(wnd) { }
    ~CQVATXModule() override;

    int Post(uint32_t unit, uint32_t hostFlag) override;
    int EventReply(const char* object, int32_t error, const char* data, const char* param) override;
    int EventExtRequest(const char* object, uint32_t method, const char* data, uint32_t handle,
                        const char* peer) override;

    // Test seam: makes the node in place of the engine's own (null: the
    // engine's). Set while no control starts.
    static IQVNode* (*s_newNode)();

protected:
    IQVNode* NewNode() override;

private:
    CQVATXCtrl& m_ctrl;
    const QVOsWnd m_wnd;
};

// The window message that carries a queued engine report.
constexpr uint32_t QV_WM_MODULE = 0x0C00;
constexpr uint32_t QV_WM_UPDATE = 0x0C01;
constexpr uint32_t QV_WM_TRAY = 0x0C02;
