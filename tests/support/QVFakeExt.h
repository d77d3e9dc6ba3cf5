// An extension module stand-in that records its calls in a call log
// (tag given at construction) and answers as the test sets.
#pragma once
#include <cstdio>
#include <string>

#include "IQVExt.h"
#include "QVRecordingClass.h"

// Link and the On callbacks up to OnClose leave an entry in the log; OnWrite, OnRead and OnCtrl
// answer fixed values and leave none.
class QVFakeExt : public IQVExt {
public:
    QVFakeExt(std::string tag, QVCallLog* log) : m_tag(std::move(tag)), m_log(log) { }

    void Release() override { Log("Release()"); }
    void Link(IQVExt* other, uint32_t number) override
    {
        linked = other;
        Log("Link(" + std::to_string(number) + ")");
    }
    int OnInitialize(IQVSys*, IQVExtProc* sink, uint32_t param) override
    {
        // The parameter hides the member of the same name, hence this->. The sink is kept even
        // when initResult is 0.
        this->sink = sink;
        Log("OnInitialize(" + std::to_string(param) + ")");
        return initResult;
    }
    void OnClean() override { Log("OnClean()"); }
    // name must not be null, since it is added to a std::string.
    int OnOpen(void** instance, const char* name, const char*, uint32_t, uint32_t handle,
               IQVExtProc*) override
    {
        // The fake is its own instance, so two opens yield the same pointer, and it is set even
        // when openResult reports a failure.
        Log(std::string("OnOpen(") + name + "," + std::to_string(handle) + ")");
        *instance = this;
        return openResult;
    }
    void OnClose(void*, uint32_t flag) override { Log("OnClose(" + std::to_string(flag) + ")"); }
    int OnWrite(void*, uint32_t, void*, uint32_t*, uint32_t) override { return 3; }
    int OnRead(void*, uint32_t, void*, uint32_t*, uint32_t) override { return 1; }
    int OnCtrl(void*, uint32_t, void*, uint32_t, void*, uint32_t*) override { return 1; }

    int initResult = 1;
    int openResult = 1;
    IQVExt* linked = nullptr;
    IQVExtProc* sink = nullptr;

private:
    // A null log makes the fake silent. With the tag A, Release() is logged as A.Release().
    void Log(const std::string& text)
    {
        if (m_log)
            m_log->Add(m_tag + "." + text);
    }
    std::string m_tag;
    QVCallLog* m_log;
};
