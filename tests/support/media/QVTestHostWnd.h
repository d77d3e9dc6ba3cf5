// The window procedure of a test's host window: as the host does, every
// message goes to the system object's window table, and a paint is taken.
#pragma once
#include <cstdint>

#include "qvOsGui.h"
#include "qvSys.h"

inline intptr_t qvTestHostWndProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    const uint32_t hWnd = uint32_t(qvOsGuiUserData(wnd));
    QVSysWndMsg msg{message, wParam, lParam, 0};
    if (hWnd && qvSysGet())
        qvSysGet()->WndDispatch(hWnd, &msg);
    if (message == QV_WM_PAINT) {
        QVOsRect r;
        qvOsGuiTakeInvalid(wnd, &r);
    }
    return qvOsGuiDefProc(wnd, message, wParam, lParam);
}
