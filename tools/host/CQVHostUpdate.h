// The Linux host's update checker. Notify, on the checker's thread, hands
// the notice to the host (CQVHostModule::PostUpdate), which keeps its text
// and moves it to the host's own thread as message 0x0C01 (wParam = step,
// lParam = flag). There the host reports the offer; the next step runs only
// when the host says so (UpdateNext), and a downloaded installer is never
// started by the host: on Linux the user starts it.
//
// Threads: made, started and cleaned on the host's thread; Notify on the
// checker's thread. Ownership: the host module owns it and cleans it before
// its queue closes.
#pragma once
#include "CQVUpdate.h"

class CQVHostModule;

class CQVHostUpdate : public CQVUpdate {
public:
    explicit CQVHostUpdate(CQVHostModule& host) : m_host(host) { }
    ~CQVHostUpdate() override { Clean(); }

    void Notify(uint32_t step, uint32_t flag, const char* text1, const char* text2) override;

private:
    CQVHostModule& m_host;
};
