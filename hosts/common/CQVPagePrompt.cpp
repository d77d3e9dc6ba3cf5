/*
 * Carries the update checker's notices from its own thread to the page's thread and turns them
 * into Yes/No boxes. Notify hands a notice to Notice, which keeps the text and posts step and
 * flag; OnMessage picks the text up again and either runs the next step or ends the checker. The
 * lock covers the checker's pointer and the text, while boxes, steps and the delete run with it
 * released.
 */
#include "CQVPagePrompt.h"

#include <atomic>
#include <new>

#include "IQVPageBinding.h"
#include "qvHostUpdate.h"
#include "qvOsGuiDialog.h"
#include "qvOsLocale.h"

namespace {

std::atomic<bool> g_started{false};

} // namespace

void CQVPageUpdate::Notify(uint32_t step, uint32_t flag, const char* text1, const char*)
{
    m_prompt.Notice(step, flag, text1);
}

bool CQVPagePrompt::Started()
{
    return g_started.load();
}

void CQVPagePrompt::MarkStarted()
{
    g_started.store(true);
}

void CQVPagePrompt::Start(uint32_t flag, uintptr_t context)
{
    if (flag == 0 || Started() || Running())
        return;
    auto* update = new (std::nothrow) CQVPageUpdate(*this);
    if (!update)
        return;
    if (!update->Initialize(context)) {
        delete update; // the count stays: a later Start tries again
        return;
    }
    MarkStarted();
    {
        CQVMutexGuard guard(m_lock);
        // The pointer is set before step 0 runs, because Notice drops whatever arrives while it is
        // null.
        m_update = update;
    }
    update->RunStep(0);
}

bool CQVPagePrompt::Running()
{
    CQVMutexGuard guard(m_lock);
    return m_update != nullptr;
}

void CQVPagePrompt::Notice(uint32_t step, uint32_t flag, const char* text)
{
    CQVMutexGuard guard(m_lock);
    if (!m_update)
        return;
    m_text = text ? text : "";
    m_binding.PostToPage(QV_PAGE_WM_UPDATE, step, flag);
}

bool CQVPagePrompt::AskYes(const std::string& caption, const std::string& question)
{
    QVOsMsgBox box;
    box.caption = caption;
    box.text = question;
    box.buttons = QVOsMsgButtons::YesNo;
    box.icon = QVOsMsgIcon::Question;
    return qvOsGuiMessageBox(box) == QVOsMsgAnswer::Yes;
}

void CQVPagePrompt::OnMessage(uintptr_t step, uintptr_t flag)
{
    // Only this thread starts and ends the checker, so it stays while the
    // prompts below run without the lock.
    CQVPageUpdate* update = nullptr;
    std::string text;
    {
        CQVMutexGuard guard(m_lock);
        update = m_update;
        text = m_text;
    }
    if (!update)
        return;
    const QVPagePromptTexts texts = m_binding.PromptTexts(qvOsSystemLangId() == QV_OS_LANG_CHINESE);
    if (flag == 0 && step == CQVUpdate::kStepCheck) {
        if (AskYes(texts.caption, qvHostPromptFormat(texts.newVersion, text))) {
            // This return is the one path that keeps the checker for another notice; even a
            // started installer falls through to End.
            update->RunStep(0); // on to the download
            return;
        }
    } else if (flag == 0 && step == CQVUpdate::kStepDownload) {
        if (AskYes(texts.caption, texts.downloaded))
            qvHostRunInstaller(*update, text.c_str());
    }
    End();
}

void CQVPagePrompt::End()
{
    CQVPageUpdate* update = nullptr;
    {
        CQVMutexGuard guard(m_lock);
        update = m_update;
        // Clearing the pointer first makes later notices and a second End do nothing. The lock is
        // released before the end step, since a Notify still running needs it to finish.
        m_update = nullptr;
    }
    if (!update)
        return;
    update->RunStep(CQVUpdate::kStepEnd); // Clean: the thread ends, no notice follows
    delete update;
}
