// The plug-in's update checker: its notices go to the instance that started
// it (kept there, then posted as 0x0C01 with the step and the flag), whose
// update prompt asks the user on the browser's thread.
// Threads: made, run and deleted on the browser's plug-in thread; Notify on
// the checker's thread (never after Clean returned).
#pragma once
#include "CQVUpdate.h"

class CQVNppClass;

class CQVNPPUpdate : public CQVUpdate {
public:
    explicit CQVNPPUpdate(CQVNppClass* owner) : m_owner(owner) { }
    ~CQVNPPUpdate() override { Clean(); }

    void Notify(uint32_t step, uint32_t flag, const char* text1, const char* text2) override;

private:
    CQVNppClass* m_owner;
};
