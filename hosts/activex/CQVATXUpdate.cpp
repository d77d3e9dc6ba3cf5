// The update checker of a control and the tool's update prompt.
#include "CQVATXUpdate.h"

#include <new>
#include <string>

#include "CQVATXApp.h"
#include "CQVATXCtrl.h"
#include "CQVATXModule.h"
#include "CQVATXTool.h"
#include "CQVLog.h"
#include "qvATXResource.h"
#include "qvHostUpdate.h"
#include "qvOsGuiDialog.h"
#include "qvOsLocale.h"

namespace {

// Asks the question with Yes and No; true for Yes.
bool AskYes(const std::string& question)
{
    QVOsMsgBox box;
    box.caption = kQVATXAppTitle;
    box.text = question;
    box.buttons = QVOsMsgButtons::YesNo;
    box.icon = QVOsMsgIcon::Question;
    return qvOsGuiMessageBox(box) == QVOsMsgAnswer::Yes;
}

} // namespace

void CQVATXUpdate::Notify(uint32_t step, uint32_t flag, const char* text1, const char*)
{
    m_tool.UpdateNotify(step, flag, text1);
}

std::string qvATXLoadPrompt(uint32_t index)
{
    if (index > 1)
        return "";
    const bool chinese = qvOsSystemLangId() == QV_OS_LANG_CHINESE;
    return qvATXString((chinese ? 300 : 401) + index);
}

void CQVATXTool::UpdateStart(uint32_t flag)
{
    CQVATXApp* app = qvATXGetApp();
    if (flag == 0 || !Window() || !app || app->UpdateIsRunning())
        return;
    {
        CQVMutexGuard guard(m_updateLock);
        if (m_update)
            return;
    }
    auto* update = new (std::nothrow) CQVATXUpdate(*this);
    if (!update)
        return;
    if (!update->Initialize(reinterpret_cast<uintptr_t>(&m_owner))) {
        delete update; // the count stays: a later Start tries again
        return;
    }
    app->UpdateSetRunning(true);
    {
        CQVMutexGuard guard(m_updateLock);
        m_update = update;
    }
    update->RunStep(0);
}

bool CQVATXTool::UpdateRunning()
{
    CQVMutexGuard guard(m_updateLock);
    return m_update != nullptr;
}

void CQVATXTool::UpdateNotify(uint32_t step, uint32_t flag, const char* text)
{
    CQVMutexGuard guard(m_updateLock);
    if (!m_update)
        return;
    m_updateText = text ? text : "";
    qvOsGuiPost(Window(), QV_WM_UPDATE, step, intptr_t(flag));
}

void CQVATXTool::OnUpdateMessage(uintptr_t step, uintptr_t flag)
{
    // Only this thread starts and ends the checker, so it stays while the
    // prompts below run without the lock.
    CQVATXUpdate* update = nullptr;
    std::string text;
    {
        CQVMutexGuard guard(m_updateLock);
        update = m_update;
        text = m_updateText;
    }
    if (!update)
        return;
    if (flag == 0 && step == CQVUpdate::kStepCheck) {
        if (AskYes(qvHostPromptFormat(qvATXLoadPrompt(0), text))) {
            update->RunStep(0); // on to the download
            return;
        }
    } else if (flag == 0 && step == CQVUpdate::kStepDownload) {
        if (AskYes(qvATXLoadPrompt(1)))
            qvHostRunInstaller(*update, text.c_str());
    }
    EndUpdate();
}

void CQVATXTool::UpdateEnd()
{
    EndUpdate();
}

void CQVATXTool::EndUpdate()
{
    CQVATXUpdate* update = nullptr;
    {
        CQVMutexGuard guard(m_updateLock);
        update = m_update;
        m_update = nullptr;
    }
    if (!update)
        return;
    update->RunStep(CQVUpdate::kStepEnd); // Clean: the thread ends, no notice follows
    delete update;
}
