// What the page core (CQVPageCore) asks of the binding of a component
// model: the browser control (a dispatch interface of the component model)
// or the plug-in (a scriptable object of the browser's plug-in interface).
// The binding turns the model's values into UTF-8 texts and integers and
// back, carries messages to the page's thread, calls the page's functions
// with its model's conventions, and owns the page's window.
//
// Threads: PostToPage on any thread (engine threads, the update checker's);
// everything else on the page's thread.
#pragma once
#include <cstdint>
#include <string>

class CQVSysCommon;

// Messages the core has carried to the page's thread, in the order they
// were posted; the binding hands them back to CQVPageCore::OnPageMessage.
constexpr uint32_t QV_PAGE_WM_MODULE = 0x0C00;  // wParam the unit index, lParam the module's serial
constexpr uint32_t QV_PAGE_WM_UPDATE = 0x0C01;  // wParam the step, lParam the flag
constexpr uint32_t QV_PAGE_WM_DEVICES = 0x0C03; // the device question (CQVPagePermit.h)

// The update prompt's texts in the binding's words (UTF-8; newVersion
// with "%s" for the version).
struct QVPagePromptTexts {
    std::string caption;
    std::string newVersion;
    std::string downloaded;
};

// What tells the two hosts apart where the core acts alike.
struct QVPageTraits {
    const char* logTag;     // the prefix of the core's log lines ("qvATX")
    const char* logFolder;  // the log's sandbox folder ("ATXLog")
    const char* logName;    // the log's default name ("atx")
    bool commandsUnstarted; // utilCmd's host commands run without an engine module
    const char* unknown;    // utilCmd's answer to a command nobody knows
};

class IQVPageBinding {
public:
    // Any thread: carries a message to the page's thread behind the ones
    // posted before. 1, or 0 when it is refused (the page is gone).
    virtual int PostToPage(uint32_t message, uint32_t wParam, uint32_t lParam) = 0;
    // The page's functions, with the model's conventions for their answers:
    // OnExtRequest's answer (0 or more: answered at once, -1: later through
    // ObjectExtReply), OnReply's (not used).
    virtual int CallExtRequest(const char* object, uint32_t method, const char* data,
                               uint32_t handle, const char* peer) = 0;
    virtual int CallReply(const char* object, int32_t error, const char* data,
                          const char* param) = 0;

    // The members that are the binding's: Start with the model's own steps
    // around CQVPageCore::Start, utilGetWndRect, PumpMessage (0 where the
    // model has none) and the host commands beyond CapScreen (false when
    // the name is none of them).
    virtual int StartPage() = 0;
    virtual std::string WndRect() = 0;
    virtual int PumpMessage(uint32_t loop) = 0;
    virtual bool HostCommand(const char* name, const char* param, std::string* result) = 0;

    // Start's steps: the Control keys of the model (the control's Timer,
    // the plug-in's PumpMessage; 0 fails Start) and the engine module's
    // client text (false fails Start).
    virtual int ApplyHostOptions(const char* control) = 0;
    virtual bool ClientText(std::string* text) = 0;

    // The system object, and the value it knows the page by (the param of
    // the page's window): the screen capture's owner.
    virtual CQVSysCommon* System() = 0;
    virtual uintptr_t SysParam() = 0;
    // A native window of the browser's window that shows the page: the
    // user's presses in its top-level window allow a screen capture (0:
    // none known, no capture starts).
    virtual uintptr_t PageWindow() = 0;
    virtual QVPagePromptTexts PromptTexts(bool chinese) = 0;
    // The page's host name, whose device permission the page's engine
    // takes ("" when the model cannot tell, as for a local file).
    virtual std::string DeviceHost() = 0;

protected:
    ~IQVPageBinding() = default;
};
