// The installer's dialog as a model: the window title, the status line, a
// progress bar with a range, the start button (its text, enabled or not)
// and the exit button (its text). Pressing the start button runs the first
// step of the operation; each step that succeeds posts the next one to the
// dialog as message QV_WM_STEP (wParam the mode, lParam the step), which
// the dialog's modal run takes from its queue after the current step has
// returned. Either button ending the dialog detaches it from the operation,
// so steps still queued find no dialog and do nothing.
//
// A view (IQVUpdateView.h) shows the model and brings back the buttons.
//
// Threads: the installer's only thread.
#pragma once
#include <cstdint>
#include <deque>
#include <string>

class CQVSetup;
class IQVUpdateView;

constexpr uint32_t QV_WM_STEP = 0x0800;
constexpr intptr_t QV_IDOK = 1;
constexpr intptr_t QV_IDCANCEL = 2;

class CQVUpdateDlg {
public:
    explicit CQVUpdateDlg(IQVUpdateView& view) : m_view(view) { }
    CQVUpdateDlg(const CQVUpdateDlg&) = delete;
    CQVUpdateDlg& operator=(const CQVUpdateDlg&) = delete;

    // The operation whose steps the buttons and messages run (null: none).
    void SetOperation(CQVSetup* operation) { m_operation = operation; }

    // Stores the start button's and the status line's texts and the mode
    // for the coming modal run; the next step becomes 0.
    void SetTexts(const std::string& startText, const std::string& status, uint32_t mode);
    // Runs the dialog until a button ends it: QV_IDCANCEL when the exit
    // button or a closed dialog ended it. The modal flag is set meanwhile.
    intptr_t DoModal();
    // Only while modal: the status line shows the text; a non-zero percent
    // sets the bar to lower + (upper - lower) * percent / 100.
    void SetStatus(const std::string& text, uint32_t percent);
    // A non-zero flag gives the exit button text 1 ("Exit").
    void SetExitText(int flag);
    // Queues a message for the modal run: false when the dialog is not
    // modal (or has ended) or the message is not QV_WM_STEP.
    bool PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);
    bool IsModal() const { return m_modal != 0; }

    // The message handlers (DoModal calls them as the buttons and the
    // queue ask; tests call them directly).
    void OnInitDialog();
    void OnClickedOK();
    void OnClickedCancel();
    intptr_t OnStepMessage(uintptr_t wParam, intptr_t lParam);

    // The bar's range (0 to 100 unless set).
    void SetRange(int32_t lower, int32_t upper);

    // What the dialog shows.
    const std::string& Title() const { return m_title; }
    const std::string& Status() const { return m_status; }
    const std::string& StartText() const { return m_startShown; }
    bool StartEnabled() const { return m_startEnabled; }
    const std::string& ExitText() const { return m_exitText; }
    int32_t Position() const { return m_position; }
    int32_t Lower() const { return m_lower; }
    int32_t Upper() const { return m_upper; }
    // Queued step messages not yet served.
    size_t Queued() const { return m_queue.size(); }

private:
    struct Message {
        uintptr_t wParam;
        intptr_t lParam;
    };
    void Notify();
    void End();

    IQVUpdateView& m_view;
    CQVSetup* m_operation = nullptr;
    uint32_t m_modal = 0;
    bool m_ended = false;
    std::string m_startText; // stored for the modal run
    std::string m_statusText;
    uint32_t m_mode = 255;
    uint32_t m_nextStep = 255;
    std::deque<Message> m_queue;

    std::string m_title;
    std::string m_status;
    std::string m_startShown;
    bool m_startEnabled = true;
    std::string m_exitText;
    int32_t m_lower = 0;
    int32_t m_upper = 100;
    int32_t m_position = 0;
};
