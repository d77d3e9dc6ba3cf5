// A page's screen capture, owned by the page that started it: the host
// command CapScreen (Full present, Path present, under 256 bytes and inside
// the sandbox: checked before anything shows), its end when the page goes
// (the page's Stop cancels a capture it started), and the report of a
// finished capture to the page that asked while its window is still
// registered. The system object's own rules stand behind it: one capture
// at a time, only right after the user pressed a button or a key in the
// page's browser window (the binding's PageWindow), Escape ends it and
// only a new press there allows the next (CQVSysCapScreen.h).
//
// Threads: the page's thread (the capture runs on its message loop).
#pragma once
#include <cstdint>
#include <string>

#include "CQVSysCommon.h"
#include "IQVOMLParser.h"

class IQVPageBinding;

class CQVPageCapture {
public:
    explicit CQVPageCapture(IQVPageBinding& binding) : m_binding(binding) { }
    ~CQVPageCapture() = default;
    CQVPageCapture(const CQVPageCapture&) = delete;
    CQVPageCapture& operator=(const CQVPageCapture&) = delete;

    // CapScreen's answer: "1" when the capture window is up, else "0".
    std::string Command(IQVOMLParser* parser, const char* param);
    // Ends a capture this page started and that is still open.
    void Cancel();

private:
    IQVPageBinding& m_binding;
    bool m_started = false;
};

// The hosts' system object: the engine's device routing, with a finished
// capture reported to the page that asked (report, given the page's value,
// the param of its window) only while that window is still registered.
class CQVPageSys final : public CQVSysCommon {
public:
    using Report = void (*)(uintptr_t param, const char* path);
    explicit CQVPageSys(Report report) : m_report(report) { }
    ~CQVPageSys() override = default;

    void OnCapScreen(const char* path, uintptr_t param) override;

private:
    const Report m_report;
};
