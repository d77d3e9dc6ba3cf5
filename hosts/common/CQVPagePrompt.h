// The update prompt of a page: the engine's update checker (CQVUpdate),
// started at the end of a successful Start with the Control option Update
// (1 when absent) by the first page of the process that asks (at most one
// checker per process, ever; a checker that cannot start leaves the count,
// and a later Start tries again). Its notices are kept and carried to the
// page's thread (QV_PAGE_WM_UPDATE), where the prompt asks the user with
// Yes/No message boxes in the binding's words (Chinese with the system
// language 2052): Yes to a new version goes on to the download; Yes to the
// finished download starts the installer (qvHostRunInstaller: its digest
// checked again, an argument vector, no shell). Any other answer, step or
// flag ends the checker.
//
// Threads: the page's thread, except CQVPageUpdate::Notify (the checker's
// thread, never after its Clean returned), which takes m_lock to keep the
// notice and post it.
#pragma once
#include <cstdint>
#include <string>

#include "CQVUpdate.h"
#include "qvOsLock.h"

class CQVPagePrompt;
class IQVPageBinding;

class CQVPageUpdate final : public CQVUpdate {
public:
    explicit CQVPageUpdate(CQVPagePrompt& prompt) : m_prompt(prompt) { }
    ~CQVPageUpdate() override { Clean(); }

    void Notify(uint32_t step, uint32_t flag, const char* text1, const char* text2) override;

private:
    CQVPagePrompt& m_prompt;
};

class CQVPagePrompt {
public:
    explicit CQVPagePrompt(IQVPageBinding& binding) : m_binding(binding) { }
    ~CQVPagePrompt() { End(); }
    CQVPagePrompt(const CQVPagePrompt&) = delete;
    CQVPagePrompt& operator=(const CQVPagePrompt&) = delete;

    // Starts the checker when flag is non-zero and none was started in the
    // process (context: the checker's value for the page).
    void Start(uint32_t flag, uintptr_t context);
    // The checker's notice (its thread): kept, then posted.
    void Notice(uint32_t step, uint32_t flag, const char* text);
    // The posted notice on the page's thread: the prompt.
    void OnMessage(uintptr_t step, uintptr_t flag);
    // Ends the checker without a box (the page closes).
    void End();
    bool Running();

    // The process's one checker, ever (a test counts one as started).
    static bool Started();
    static void MarkStarted();

private:
    bool AskYes(const std::string& caption, const std::string& question);

    IQVPageBinding& m_binding;
    CQVMutex m_lock;
    CQVPageUpdate* m_update QV_GUARDED_BY(m_lock) = nullptr;
    std::string m_text QV_GUARDED_BY(m_lock);
};
