// Events of an instance: the core's messages served on the browser's
// plug-in thread, the page's functions with the plug-in's return
// conventions, and the window given by the browser.
#include "CQVNppClass.h"

#include "CQVLog.h"
#include "qvNppBrowser.h"
#include "qvNppVariant.h"

int CQVNppClass::PostToPage(uint32_t message, uint32_t wParam, uint32_t lParam)
{
    return m_delivery.Post(message, wParam, lParam);
}

void CQVNppClass::OnMsg(uint32_t message, uint32_t wParam, uint32_t lParam)
{
    // A plug-in thread call serves the oldest queued message, whatever it
    // is; a window message carries its own.
    if (message == CQVNppDelivery::kQueued) {
        QVNppMessage msg{};
        if (!m_delivery.Take(&msg))
            return;
        message = msg.message;
        wParam = msg.wParam;
        lParam = msg.lParam;
    }
    m_page.OnPageMessage(message, wParam, lParam);
}

void CQVNppClass::SetWnd(const NPWindow* window)
{
    qvLog(3, "CQVNppClass::SetWnd, lpWindow=0x%lx", static_cast<unsigned long>(uintptr_t(window)));
    if (window && m_window.Set(*window))
        return;
    // The window goes: the update checker with it.
    m_page.Prompt().End();
    m_window.Detach();
}

// Calls a page function with the arguments and reads its result as a
// number (`def` when it gives none, and when the call fails or an argument
// text could not be copied); the argument texts, the browser's memory, are
// released.
int CQVNppClass::CallPage(NPObject* function, NPVariant* args, uint32_t count, int32_t def)
{
    NPP npp = m_delivery.Instance();
    bool copied = true;
    for (uint32_t i = 0; i < count; i++)
        if (args[i].type == NPVariantType_String && !args[i].value.stringValue.UTF8Characters)
            copied = false;
    int answer = def;
    NPVariant result;
    qvNppVariantSetVoid(&result);
    if (copied && npp && qvNpnInvokeDefault(npp, function, args, count, &result)) {
        answer = qvNppVariantToInt(&result, def);
        qvNpnReleaseVariantValue(&result);
    }
    for (uint32_t i = 0; i < count; i++)
        if (args[i].type == NPVariantType_String)
            qvNpnReleaseVariantValue(&args[i]);
    return answer;
}

int CQVNppClass::CallExtRequest(const char* object, uint32_t method, const char* data,
                                uint32_t handle, const char* peer)
{
    if (!m_onExtRequest)
        return 1;
    NPVariant args[5];
    qvNppVariantSetString(&args[0], object);
    qvNppVariantSetInt(&args[1], int32_t(method));
    qvNppVariantSetString(&args[2], data);
    qvNppVariantSetInt(&args[3], int32_t(handle));
    qvNppVariantSetString(&args[4], peer);
    // Nothing, or anything but a number or a numeric text, answers 1.
    return CallPage(m_onExtRequest, args, 5, 1);
}

int CQVNppClass::CallReply(const char* object, int32_t error, const char* data, const char* param)
{
    if (!m_onReply)
        return 0;
    NPVariant args[4];
    qvNppVariantSetString(&args[0], object);
    qvNppVariantSetInt(&args[1], error);
    qvNppVariantSetString(&args[2], data);
    qvNppVariantSetString(&args[3], param);
    return CallPage(m_onReply, args, 4, 0);
}
