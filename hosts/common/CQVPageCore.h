// The page core: what a web page sees of the engine through either browser
// host, kept once. A binding of a component model (the control, the
// plug-in) owns one core per page object and hands it the page's calls as
// UTF-8 texts and integers; the core answers from the page's vocabulary
// (QVPageVocabulary.h), including the answers without an engine module.
//
// Owned parts:
//   - the option texts and the Control option text's common keys (Type,
//     Debug and Sandbox, the log in the host's folder, the resolver);
//   - the OML helper of the oml methods;
//   - the engine module with its named lifetime (CQVPageEngine.h);
//   - the screen capture the page started (CQVPageCapture.h);
//   - the update prompt (CQVPagePrompt.h);
//   - the device prompt (CQVPagePermit.h): the page's engine opens a
//     camera, a microphone or the screen only as far as the user allowed
//     the page's host.
// What is the binding's (IQVPageBinding.h): the model's values, the page's
// functions and their answers, the window, the delivery of messages to the
// page's thread, Start's own steps, utilGetWndRect, PumpMessage and the
// host commands beyond CapScreen.
//
// Events reach the page in the order their messages were posted: the
// module's reports (QV_PAGE_WM_MODULE, with the serial of the module that
// posted it; one of a module that is no longer the running one is dropped)
// the update notices (QV_PAGE_WM_UPDATE) and the device question
// (QV_PAGE_WM_DEVICES); the binding carries them and
// hands them back to OnPageMessage. Host events of the page's own (a tray
// click, a finished capture) go through the module's queue and are dropped
// without one; mouse actions call OnExtRequest at once.
//
// Threads: the page's thread, except PostModule (engine threads).
#pragma once
#include <cstdint>
#include <string>

#include "CQVOMLHelper.h"
#include "CQVPageCapture.h"
#include "CQVPageEngine.h"
#include "CQVPagePermit.h"
#include "CQVPagePrompt.h"
#include "CQVStrBuf.h"
#include "IQVPageBinding.h"
#include "QVPageVocabulary.h"

// The answer of a method.
struct QVPageAnswer {
    QVPageResult kind = QVPageResult::Void;
    std::string text;
    int32_t value = 0;
};

class CQVPageCore {
public:
    // Host events of the page.
    static constexpr uint32_t kEventCapture = 32;
    static constexpr uint32_t kEventMouse = 260;

    CQVPageCore(IQVPageBinding& binding, const QVPageTraits& traits);
    ~CQVPageCore();
    CQVPageCore(const CQVPageCore&) = delete;
    CQVPageCore& operator=(const CQVPageCore&) = delete;

    IQVPageBinding& Binding() { return m_binding; }

    // ---- properties: the six option texts (read at Start) ----
    // The text of an option property; null for a callback.
    CQVStrBuf* Text(QVPageProp prop)
    {
        return size_t(prop) < kQVPageTexts ? &m_texts[size_t(prop)] : nullptr;
    }

    // ---- methods ----
    // Carries a method out: the texts and the integers of its arguments,
    // each in their order. The answer's kind is the method's result.
    void Call(const QVPageMethod& method, const char* const* texts, const int32_t* ints,
              QVPageAnswer* answer);
    std::string UtilCmd(const char* command, const char* param);

    // ---- start and stop ----
    // The common part of Start: the running engine stopped, the Control
    // options applied, the parser and (Control Type bit 0) an engine module
    // made, the update checker started. 1, or 0 (the caller stops).
    int Start();
    // The Control option text's common keys, the binding's between them.
    int ApplyControl(const char* control);
    // Ends the page's capture and its engine (the callbacks are the
    // binding's).
    void Stop();
    uint32_t Type() const { return m_type; }

    // ---- events ----
    // Engine threads: a report of module `serial` to the page's thread.
    int PostModule(uint32_t unit, uint32_t serial);
    // A message the binding carried, on the page's thread.
    void OnPageMessage(uint32_t message, uint32_t wParam, uint32_t lParam);
    // A host event through the module's queue: its answer, 0 without a
    // module.
    int HostEvent(uint32_t code, const char* data);
    // Event 260 "(Action){%s}(X){%d}(Y){%d}", straight to OnExtRequest.
    void MouseAction(const char* action, int32_t x, int32_t y);
    // A finished capture of this page: event 32 "(Path){...}".
    void ReportCapture(const char* path);

    // ---- parts ----
    CQVPageEngine& Engine() { return m_engine; }
    CQVModule* Module() const { return m_engine.Module(); }
    IQVOMLParser* Parser() const { return m_engine.Parser(); }
    CQVPageCapture& Capture() { return m_capture; }
    CQVPagePrompt& Prompt() { return m_prompt; }
    CQVPagePermit& Permit() { return m_permit; }

private:
    void CallOml(const QVPageMethod& method, const char* const* t, const int32_t* n,
                 QVPageAnswer* answer);
    void CallObject(const QVPageMethod& method, const char* const* t, const int32_t* n,
                    QVPageAnswer* answer);
    int StartModule();

    IQVPageBinding& m_binding;
    const QVPageTraits& m_traits;
    CQVStrBuf m_texts[kQVPageTexts];
    uint32_t m_type = 0;
    CQVOMLHelper m_oml;
    CQVPageEngine m_engine{*this};
    CQVPageCapture m_capture{m_binding};
    CQVPagePrompt m_prompt{m_binding};
    CQVPagePermit m_permit{m_binding};
};
