// Events of an instance: posting the engine's reports (window or queue
// mode), serving them on the browser's plug-in thread, the page's callbacks
// with the plug-in's return conventions, mouse actions, the capture report
// and the update prompt.
#include "CQVNppClass.h"

#include <cstdio>
#include <new>
#include <string>

#include "CQVLog.h"
#include "CQVNPPUpdate.h"
#include "CQVNppModule.h"
#include "qvHostControl.h"
#include "qvHostUpdate.h"
#include "qvNppBrowser.h"
#include "qvNppLive.h"
#include "qvNppVariant.h"
#include "qvOsGuiDialog.h"
#include "qvOsLocale.h"

namespace {

constexpr size_t kActionSize = 128;
constexpr uint32_t kHostEventCapture = 32;
constexpr uint32_t kHostEventMouse = 260;

} // namespace

// ---- Posting (any thread) -----------------------------------------------------------

bool CQVNppClass::WindowMode() const
{
    return m_windowed && m_wnd && !m_pumpMessage;
}

int CQVNppClass::PostMsg(uint32_t message, uint32_t wParam, uint32_t lParam)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_npp)
        return 0;
    // A report of a module that is no longer the instance's is refused.
    if (message == QV_NPP_WM_MODULE && (!m_moduleSerial || lParam != m_moduleSerial))
        return 0;
    if (WindowMode())
        return qvOsGuiPost(m_wnd, message, wParam, lParam);
    auto* msg = reinterpret_cast<MSG_S*>(qvListPopFront(&m_freeMsgs));
    if (!msg)
        msg = new (std::nothrow) MSG_S{};
    if (!msg)
        return 0;
    msg->message = message;
    msg->wParam = wParam;
    msg->lParam = lParam;
    qvListAppend(&m_pendingMsgs, &msg->link);
    // Under the lock: NPP_Destroy cannot end the instance meanwhile.
    qvNpnAsyncCall(m_npp, qvNppAsyncCall, reinterpret_cast<void*>(uintptr_t(m_serial)));
    return 1;
}

bool CQVNppClass::TakePending(MSG_S* out)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    QVListLink* link = qvListPopFront(&m_pendingMsgs);
    if (!link)
        return false;
    *out = *reinterpret_cast<MSG_S*>(link);
    qvListAppend(&m_freeMsgs, link);
    return true;
}

// ---- Serving (the browser's plug-in thread) ------------------------------------------

void CQVNppClass::OnMsg(uint32_t message, uint32_t wParam, uint32_t lParam)
{
    // A plug-in thread call serves the oldest queued message; a window
    // message carries its own.
    if (message == QV_NPP_MSG_QUEUED) {
        MSG_S msg{};
        if (!TakePending(&msg))
            return;
        message = msg.message;
        wParam = msg.wParam;
        lParam = msg.lParam;
    }
    if (message == QV_NPP_WM_MODULE) {
        if (m_module && lParam == m_moduleSerial)
            m_module->OnMessage(wParam);
    } else if (message == QV_NPP_WM_UPDATE) {
        OnUpdateMessage(wParam, lParam);
    }
}

// Calls a page function with the arguments and reads its result as a
// number (`def` when it gives none, and when the call fails or an argument
// text could not be copied); the argument texts, the browser's memory, are
// released.
int CQVNppClass::CallPage(NPObject* function, NPVariant* args, uint32_t count, int32_t def)
{
    NPP npp = Instance();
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

int CQVNppClass::FireExtRequest(const char* object, uint32_t method, const char* data,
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

int CQVNppClass::FireReply(const char* object, int32_t error, const char* data, const char* param)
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

void CQVNppClass::MouseAction(const char* action, int32_t x, int32_t y)
{
    char text[kActionSize];
    snprintf(text, sizeof(text), "(Action){%s}(X){%d}(Y){%d}", action, x, y);
    FireExtRequest("", kHostEventMouse, text, 0, "");
}

void CQVNppClass::ReportCapPath(const char* path)
{
    CQVStrBuf text;
    if (m_module && qvHostCaptureReport(m_parser, path, text))
        m_module->HostExtRequest(0, kHostEventCapture, text.Str(), 0, 0);
}

// ---- Update prompt -------------------------------------------------------------------

void CQVNppClass::UpdateNotice(uint32_t step, uint32_t flag, const char* text)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_update)
        return;
    m_updateText.Assign(text);
    m_updateStep = step;
    m_updateFlag = flag;
    PostMsg(QV_NPP_WM_UPDATE, step, flag);
}

void CQVNppClass::OnUpdateMessage(uint32_t step, uint32_t flag)
{
    if (!m_update)
        return;
    std::string text;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        text = m_updateText.Str();
    }
    const bool chinese = qvOsSystemLangId() == QV_OS_LANG_CHINESE;
    QVOsMsgBox box;
    box.caption = chinese ? "Quovanta提示" : "Quovanta info";
    box.buttons = QVOsMsgButtons::YesNo;
    box.icon = QVOsMsgIcon::Question;
    if (flag == 0 && step == CQVUpdate::kStepCheck) {
        box.text = qvHostPromptFormat(chinese ? "Quovanta客户端有新版本：%s，是否下载安装？"
                                              : "Quovanta client has a new version: %s, download "
                                                "and install ?",
                                      text);
        if (qvOsGuiMessageBox(box) == QVOsMsgAnswer::Yes) {
            m_update->RunStep(0); // on to the download
            return;
        }
    } else if (flag == 0 && step == CQVUpdate::kStepDownload) {
        box.text = chinese ? "Quovanta客户端下载完成，是否安装？"
                           : "Quovanta client is complete download, whether install it ?";
        if (qvOsGuiMessageBox(box) == QVOsMsgAnswer::Yes)
            qvHostRunInstaller(*m_update, text.c_str());
    }
    UpdateEnd();
}
