/*
 * Runs an operation's steps from a modal loop and keeps the texts and the bar that a view draws.
 * SetTexts comes before DoModal, which copies the stored texts into the shown ones. The start
 * button calls the first step directly; later ones arrive through PostMessage and wait in the
 * queue.
 */
#include "CQVUpdateDlg.h"

#include "CQVSetup.h"
#include "IQVUpdateView.h"
#include "qvUpdateTexts.h"

void CQVUpdateDlg::SetTexts(const std::string& startText, const std::string& status, uint32_t mode)
{
    m_startText = startText;
    m_statusText = status;
    m_mode = mode;
    m_nextStep = 0;
}

intptr_t CQVUpdateDlg::DoModal()
{
    m_modal = 1;
    m_ended = false;
    m_queue.clear();
    OnInitDialog();
    m_view.Show(*this);
    if (m_view.WaitStart(*this))
        OnClickedOK();
    else
        OnClickedCancel();
    // Each step runs to its end before the next queued one is taken; the
    // exit button is looked at between steps, as a window's messages are
    // served between them.
    while (!m_ended) {
        if (m_view.ExitPressed()) {
            OnClickedCancel();
            break;
        }
        if (!m_queue.empty()) {
            // Copied out before the pop, since the step it runs can push to the queue or, through
            // End, clear it.
            const Message message = m_queue.front();
            m_queue.pop_front();
            OnStepMessage(message.wParam, message.lParam);
            continue;
        }
        m_view.WaitClose(*this);
        OnClickedCancel();
    }
    m_view.Hide(*this);
    m_queue.clear();
    m_modal = 0;
    return QV_IDCANCEL;
}

void CQVUpdateDlg::OnInitDialog()
{
    m_title = qvLoadText(QV_TEXT_TITLE);
    m_status = m_statusText;
    m_startShown = m_startText;
    m_startEnabled = true;
    m_exitText = qvLoadText(QV_TEXT_EXIT);
    m_position = m_lower;
}

void CQVUpdateDlg::OnClickedOK()
{
    m_startEnabled = false;
    m_exitText = qvLoadText(QV_TEXT_CANCEL);
    Notify();
    // Zero, also the result when no operation is set, turns the exit button back from Cancel to
    // Exit.
    const int done = m_operation ? m_operation->OnStep(m_mode, m_nextStep) : 0;
    if (!done) {
        m_exitText = qvLoadText(QV_TEXT_EXIT);
        Notify();
    }
}

void CQVUpdateDlg::OnClickedCancel()
{
    End();
}

intptr_t CQVUpdateDlg::OnStepMessage(uintptr_t wParam, intptr_t lParam)
{
    if (m_operation)
        m_operation->OnStep(uint32_t(wParam), uint32_t(lParam));
    return 0;
}

void CQVUpdateDlg::End()
{
    m_ended = true;
    m_queue.clear();
    if (m_operation) {
        m_operation->SetDialog(nullptr);
        m_operation = nullptr;
    }
}

void CQVUpdateDlg::SetStatus(const std::string& text, uint32_t percent)
{
    if (!m_modal)
        return;
    m_status = text;
    // Zero percent leaves the bar where it is. With a range of 50 to 250, 40 percent gives 50 +
    // 200 * 40 / 100 = 130; the product is formed in 64 bits.
    if (percent != 0)
        m_position = m_lower + int32_t(int64_t(m_upper - m_lower) * percent / 100);
    Notify();
}

void CQVUpdateDlg::SetExitText(int flag)
{
    if (!flag)
        return;
    m_exitText = qvLoadText(QV_TEXT_EXIT);
    Notify();
}

bool CQVUpdateDlg::PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    // m_modal stays set until the view has been hidden, so m_ended is what refuses steps posted
    // after End.
    if (!m_modal || m_ended || message != QV_WM_STEP)
        return false;
    m_queue.push_back({wParam, lParam});
    return true;
}

void CQVUpdateDlg::SetRange(int32_t lower, int32_t upper)
{
    m_lower = lower;
    m_upper = upper;
}

void CQVUpdateDlg::Notify()
{
    if (m_modal)
        m_view.Changed(*this);
}
