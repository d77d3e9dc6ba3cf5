/*
 * Asks the user whether a page's host may use the camera, the microphone or the screen. Ask notes
 * the host and posts a message, OnMessage shows the box on the page's thread, and the result goes
 * to the process's CQVDevicePermit. m_posted, guarded by m_lock together with m_host, marks the
 * one question under way, from Ask until OnMessage or End clears it.
 */
#include "CQVPagePermit.h"

#include "IQVPageBinding.h"
#include "qvOsGuiDialog.h"
#include "qvOsLocale.h"
#include "qvOsTime.h"

namespace {

std::string ChineseWords(uint32_t kinds)
{
    std::string text;
    for (const auto& [kind, word] :
         {std::pair<uint32_t, const char*>{QV_SYS_DEVICE_Camera, "摄像头"},
          {QV_SYS_DEVICE_Microphone, "麦克风"},
          {QV_SYS_DEVICE_Screen, "屏幕"}}) {
        if (!(kinds & kind))
            continue;
        // The joining word goes before every word but the first: camera and microphone give
        // "摄像头和麦克风".
        if (!text.empty())
            text += "和";
        text += word;
    }
    return text;
}

} // namespace

std::string CQVPagePermit::Question(const std::string& host, uint32_t kinds, bool chinese)
{
    if (chinese)
        return (host.empty() ? std::string("本地网页") : host) + "想要使用您的" +
            ChineseWords(kinds) + "。";
    return (host.empty() ? std::string("A local page") : host) + " wants to use your " +
        qvDeviceKindWords(kinds) + ".";
}

void CQVPagePermit::Ask(const char* host)
{
    const std::string name = host ? host : "";
    bool post = false;
    {
        CQVMutexGuard guard(m_lock);
        if (!m_posted) {
            m_posted = true;
            m_host = name;
            post = true;
        }
    }
    // One question at a time is the page's; another (a host the page does
    // not show now) ends unanswered.
    if (post && m_binding.PostToPage(QV_PAGE_WM_DEVICES, 0, 0))
        return;
    if (post) {
        CQVMutexGuard guard(m_lock);
        // The message was not posted, so the mark is taken back; otherwise every later question
        // would be turned away.
        m_posted = false;
    }
    CQVDevicePermit::Instance().Answer(name.c_str(), false, false, qvOsTickMs());
}

void CQVPagePermit::OnMessage()
{
    std::string host;
    {
        CQVMutexGuard guard(m_lock);
        // End may have closed the question while its message was still queued; the message then
        // does nothing.
        if (!m_posted)
            return;
        // Copied so that the lock is not held while the box waits for the user.
        host = m_host;
    }
    const uint32_t kinds = CQVDevicePermit::Instance().Question(host.c_str());
    // With no kinds left to ask about, no box appears and only the mark is cleared.
    if (kinds) {
        QVOsMsgBox box;
        box.caption = "Quovanta";
        box.text = Question(host, kinds, qvOsSystemLangId() == QV_OS_LANG_CHINESE);
        box.buttons = QVOsMsgButtons::AllowDeny;
        box.icon = QVOsMsgIcon::Question;
        // A box that could not be shown is no answer: nothing is kept.
        bool answered = false;
        const bool allow = qvOsGuiMessageBox(box, &answered) == QVOsMsgAnswer::Yes;
        CQVDevicePermit::Instance().Answer(host.c_str(), answered, allow, qvOsTickMs());
    }
    CQVMutexGuard guard(m_lock);
    m_posted = false;
}

void CQVPagePermit::End()
{
    std::string host;
    {
        CQVMutexGuard guard(m_lock);
        if (!m_posted)
            return;
        m_posted = false;
        host = m_host;
    }
    // Reported as unanswered, so closing the page does not count as the user's refusal.
    CQVDevicePermit::Instance().Answer(host.c_str(), false, false, qvOsTickMs());
}
